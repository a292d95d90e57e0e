// Dialog base of the dialog service: the virtual operations every dialog
// class overrides, the shared helpers, the life cycle that all dialogs follow
// and the mutex that keeps one dialog window at a time.
#ifndef DIALOGSERVICE_GUIBASE_H
#define DIALOGSERVICE_GUIBASE_H

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CConfig.h"
#include "KvTypes.h"
#include "UiParam.h"

class GUIBase {
 public:
  GUIBase(const u8* request, CConfig* config);
  virtual ~GUIBase();
  GUIBase(const GUIBase&) = delete;
  GUIBase& operator=(const GUIBase&) = delete;

  virtual u32 run();
  virtual u32 stop();
  virtual u32 update(const u8* data, u32 length);
  virtual u32 GetResponse(u8* out, u32* length);
  virtual u32 IsFinished();
  virtual u32 SetWidgetFont(GtkWidget* widget, const char* family, u32 points, EnBool onChild);
  virtual u32 Set_BG_Color(GtkWidget* widget);
  virtual void FocusEvent(GdkDrawable* window);
  virtual void SetInputFoucs(GtkWidget* widget);

  // The program's directory from /proc/self/exe.
  static u32 GetModuleFileName(char* buffer, u32 size);

  // Held by a dialog's run from before its window is built until its GTK
  // loop has ended: one dialog window at a time in the service. Lock order:
  // s_GuiMutex, then the GDK lock, then a dialog's m_copyMutex.
  static GMutex s_GuiMutex;

  // Callbacks shared by the dialogs; user data is the dialog.
  static void destroy_callback(GtkWidget* widget, gpointer dialog);
  static void OnCancle_callback(GtkWidget* widget, gpointer dialog);
  static gboolean Copypaste_callback(GtkWidget* widget, GdkEvent* event, gpointer dialog);

 protected:
  // The common steps of run around a dialog's own building.
  // Finds the resource directory and takes s_GuiMutex and the GDK lock;
  // false (nothing taken) when the program's directory is unknown.
  bool BeginRun(char* resourceDir, u32 size);
  // Background, keep-above, show, window functions, keyboard focus on
  // `focus` once the window is mapped; then the GTK loop; then releases the
  // GDK lock and s_GuiMutex.
  void ShowAndRun(GtkWidget* focus, bool setBackground = true,
                  GdkWMFunction functions = static_cast<GdkWMFunction>(GDK_FUNC_MOVE |
                                                                      GDK_FUNC_CLOSE));
  // For dialogs that wait before they take s_GuiMutex: waits ms, or less
  // once RequestStop was called.
  void PauseUnlessStopped(u32 ms);
  // The common start of run for a window file of res/: the program's
  // directory, a wait of pauseMs first (0: none; PauseUnlessStopped),
  // BeginRun, and the file loaded into a new builder. Null when the run ends
  // here, with *result: 0xE0600003 for an unknown directory, 0 after
  // EndStopped for a dialog stopped before its window was built.
  GtkBuilder* StartRun(const char* file, char* dir, u32 size, u32 pauseMs, u32* result);
  // Sets the stop flag and ends a pause.
  void RequestStop();
  // A run stopped before its window was built (BeginRun done): nothing is
  // shown, the dialog is finished with status 5, and what BeginRun took is
  // released. Returns 0.
  u32 EndStopped();
  // For dialogs without a 50 ms timer of their own: a timer that closes the
  // window within 50 ms once the stop flag is set, from the dialog's own
  // loop (a quit from another thread before that loop runs would be lost).
  void WatchStop();
  // Leaves a run whose window cannot be built: releases what BeginRun took.
  u32 AbortRun();
  // A PIN entry: hidden text, no paste route, storage wiped on change.
  void MakePinEntry(GtkWidget* entry, u32 maxLength);
  // Destroys the window and forgets it (GDK lock held).
  void CloseWindow();
  // Writes the status into the request copy.
  void SetStatus(u32 status);
  // The window's "destroy", and OK and Cancel "pressed" and "activate".
  void ConnectButtons(GtkWidget* ok, GtkWidget* cancel, GCallback onOk,
                      GCallback onCancel = G_CALLBACK(OnCancle_callback));
  // A step of the dialog's timer, inside the GDK lock: a stop closes the
  // window; else update follows the entries of the shown window.
  template <typename Update>
  void Tick(Update update) {
    gdk_threads_enter();
    if (m_stop && m_window)
      CloseWindow();
    else if (m_window)
      update();
    gdk_threads_leave();
  }

  // The private copy of the request that becomes the answer; written by the
  // dialog's thread, read by status polls: guarded by m_copyMutex.
  std::mutex m_copyMutex;
  u8 m_request[kUiParamSize];
  CConfig* m_config;          // not owned
  GtkWidget* m_window = nullptr;  // dialog thread, GDK lock
  GtkWidget* m_focus = nullptr;   // dialog thread, GDK lock
  guint m_timer = 0;              // dialog thread, GDK lock
  guint m_stopWatch = 0;          // dialog thread, GDK lock
  std::atomic<u32> m_finished{0};
  std::atomic<u32> m_stop{0};

 private:
  static gboolean MapCallback(GtkWidget* widget, GdkEvent* event, gpointer dialog);
  static void RefusePaste(GtkEntry* entry, gpointer dialog);
  static gboolean StopWatchCallback(gpointer dialog);

  std::mutex m_pauseMutex;  // with m_pauseWake, for PauseUnlessStopped
  std::condition_variable m_pauseWake;
};

#endif
