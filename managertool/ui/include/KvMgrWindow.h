// The manager tool's window toolkit: the window base built from a compiled
// window definition, the tree view, combo box, tooltips and status icon that
// the windows share, and the program's directory that every resource path
// is made against. Every operation runs on the GTK thread.
#ifndef KV_MGR_WINDOW_H
#define KV_MGR_WINDOW_H

#include <gtk/gtk.h>

#include <atomic>

#include "KvTypes.h"

// The program's directory with its final "/", filled once at start-up.
constexpr u32 KV_MGR_PATH_MAX = 4096;
extern char g_szExePath[KV_MGR_PATH_MAX];

// The directory of the running program into buffer, with its final "/";
// 0, or -1 when /proc/self/exe cannot be read or does not fit.
int GetExePath(char* buffer, int size);

// Cuts a program path just after its last "/" (the "/" stays); a path
// without "/" stays whole.
void KeepDirectory(char* path);

// The absolute path of a resource ("res/DEV.ico") below g_szExePath, or the
// relative path unchanged while g_szExePath is empty; false when the path
// with its NUL does not fit the 4096 bytes.
bool MakeResourcePath(const char* relPath, char (&out)[KV_MGR_PATH_MAX]);

// A font of the family at the size in points; null when none can be made.
// The caller frees it with pango_font_description_free.
PangoFontDescription* NewFont(const char* family, u32 points);

class CWindow {
 public:
  CWindow();
  CWindow(int definitionIndex, GtkWindow* parent);
  // Removes the timer; the widgets belong to GTK. Not virtual: a derived
  // window is destroyed through its own type.
  ~CWindow();
  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;

  virtual bool Create(int definitionIndex, GtkWindow* parent);
  virtual u32 OnInit();
  virtual u32 DoModal(EnBool keepAbove);
  virtual u32 Show();
  // Non-zero keeps the widgets when the user closes the window.
  virtual u32 DoDelete();
  virtual void DoDestroy();
  // Zero stops the window's timer.
  virtual u32 DoTimer();

  bool SetTitle(const char* text);
  bool SetWindoIcon(const char* relPath);
  bool SetImageFromFile(const char* id, const char* relPath);
  bool SetButtonImage(const char* id, const char* relPath);
  bool SetButtonLabel(const char* id, const char* text);
  bool SetLabelText(const char* id, const char* text);
  bool SetTextData(const char* id, const char* text, u32 length);
  bool SetWidgetFont(const char* id, const char* family, u32 points, EnBool onChild);
  bool SetWidgetEnable(const char* id, EnBool enable);
  void SetWidgetShow(const char* id, EnBool show);
  bool SetWidgetSize(const char* id, int width, int height);
  bool SetEnvent(const char* id, const char* signal, GCallback handler, void* data);
  bool SetNoteBookPage(const char* id, u32 page);
  bool SetScrolledBarShow(const char* id, EnBool show);
  // With lockGdk 1 (callers on other threads) the request is only noted and
  // the window's timer carries it out on the GTK thread, unless a show or
  // hide on the GTK thread comes first.
  u32 SetWindowShow(EnBool show, EnBool lockGdk);
  void SetWindowMaxSize();
  void SetWindowSize(int width, int height);
  u32 SetTimer(GSourceFunc callback, u32 intervalMs, void* data);
  u32 ShowMessage(int type, const char* text, const char* title);
  GtkBuilder* GetBuilder() const { return builder_; }
  bool WcharToChar(const wchar_t* text, u32 count, char* out);

  GtkWidget* GetWindow() const { return window_; }
  bool IsCreated() const { return created_ == 1; }

  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void OnDestroyEvent(GtkWidget* widget, gpointer data);
  static gboolean OnTimerCallBackFun(gpointer data);

 protected:
  GtkWidget* FindWidget(const char* id) const;
  void RemoveTimer();

  GtkWindow* parent_ = nullptr;
  GtkBuilder* builder_ = nullptr;
  u32 created_ = 0;
  int definitionIndex_ = -1;
  u32 timer_ = 0;
  GtkWidget* window_ = nullptr;

 private:
  void ApplyShowRequest();
  void DropShowRequest();
  void ShowBuilt(bool modal, EnBool keepAbove, bool transient);

  // Show (2) or hide (1) asked from another thread; 0 for none.
  std::atomic<u32> showRequest_{0};
};

// A tree view with its store: the device tree (icon, text, id, level) or the
// key/value table (icon, key, value).
class CTreeView {
 public:
  bool Create(GtkBuilder* builder, const char* id, const char* ignored);
  bool CreatKVTable(GtkBuilder* builder, const char* id, const char* ignored);
  bool InsertItem(GtkTreeIter* parent, GtkTreeIter* iter, const char* iconRelPath, const char* text,
                  u32 id, u32 level);
  bool InsertItemKV(GtkTreeIter* parent, GtkTreeIter* iter, const char* iconRelPath,
                    const char* key, const char* value);
  bool DeleteAllItems();
  bool GetSelectedIter(GtkTreeIter* iter);
  bool GetSelectedItemText(char* out, u32 capacity);
  bool GetSelectedItemId(u32* out);
  bool SetSelectedItem(GtkTreeIter* iter);
  bool SetSelectedChangeEnvent(GCallback handler, void* data);
  bool SetEvent(const char* signal, GCallback handler, void* data);
  bool GetFirstIter(GtkTreeIter* out);
  bool GetNextIter(GtkTreeIter* iter);
  bool GetChildernIter(GtkTreeIter* parent, GtkTreeIter* child);
  bool GetParentIter(GtkTreeIter* parent, GtkTreeIter* child);
  bool GetIntegerData(GtkTreeIter* iter, u32 column, u32* out);
  bool GetTextData(GtkTreeIter* iter, u32 column, char* out, u32 capacity);
  static bool ExpandOrCollapseSelectedRow(GtkTreeView* view);
  static bool SelectedRowIsLeaf(GtkTreeView* view);
  bool SetScrollToSelectPath();
  bool RestScrollBar();
  GtkTreeView* GetView() const { return view_; }

 private:
  GtkTreeStore* Store() const;
  GtkTreeView* view_ = nullptr;
};

// Device-tree columns.
enum EnTreeColumn : u32 { KV_TREE_ICON = 0, KV_TREE_TEXT = 1, KV_TREE_ID = 2, KV_TREE_LEVEL = 3 };

class CComboBox {
 public:
  bool Create(GtkBuilder* builder, const char* id);
  bool InsertItem(const char* text, u32 id);
  bool GetSelectedItemId(u32* out);
  bool SetChangeEnvent(GCallback handler, void* data);
  bool SetFont(const char* family, u32 points);
  bool SetSelectItem(u32 index);

 private:
  GtkComboBox* combo_ = nullptr;
  GtkTreeStore* list_ = nullptr;
  GtkCellRenderer* renderer_ = nullptr;
};

class CToolTips {
 public:
  CToolTips() = default;
  CToolTips(const CToolTips&) = delete;
  CToolTips& operator=(const CToolTips&) = delete;
  ~CToolTips();
  bool Create();
  bool SetTip(GtkBuilder* builder, const char* id, const char* text);

 private:
  GtkTooltips* tips_ = nullptr;
};

// A status-area icon with its popup menu; no window of this build makes one.
class CTrayIcon {
 public:
  bool Creat(const char* relIconPath);
  bool SetTip(const char* text);
  bool SetEnvent(const char* signal, GCallback handler, void* data);
  bool AddMenuItem(const char* label, GCallback handler, void* data);

 private:
  static void OnPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer menu);
  GtkStatusIcon* icon_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

#endif
