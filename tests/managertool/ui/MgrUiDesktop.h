// The manager tool's windows in the test's process, on the dialog suites'
// desktop (their X server and screenshots): GTK runs on the test's own
// thread, which turns the GTK loop while it waits.
#ifndef MGR_UI_DESKTOP_H
#define MGR_UI_DESKTOP_H

#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <string>

#include "InProcessDialog.h"
#include "KvMgrWindow.h"

namespace mgrtest {

// GTK in the test's process as the tool starts it, once: without GDK's
// thread lock, since no other thread calls GTK.
inline bool StartGtk() {
  if (!dlgtest::XServer::Get().ok()) return false;
  static const bool started = gtk_init_check(nullptr, nullptr) == TRUE;
  return started;
}

// Turns the GTK loop until the condition holds (bounded).
inline bool PumpUntil(const std::function<bool()>& condition) {
  return kvtest::WaitUntil([&] {
    while (gtk_events_pending()) (void)gtk_main_iteration_do(FALSE);
    return condition();
  });
}

// Turns the GTK loop until nothing is pending and every window is drawn.
inline void Settle() {
  for (int round = 0; round < 3; ++round) {
    while (gtk_events_pending()) (void)gtk_main_iteration_do(FALSE);
    gdk_window_process_all_updates();
    gdk_flush();
  }
}

inline bool Viewable(GtkWidget* window) {
  return window != nullptr && gtk_widget_get_visible(window) && window->window != nullptr &&
         gdk_window_is_viewable(window->window);
}

// Waits until the window is on screen and drawn, then captures it into the
// artifacts folder: the picture's bytes, or empty.
inline std::string Capture(GtkWidget* window, const std::string& name) {
  if (!PumpUntil([&] { return Viewable(window); })) return {};
  Settle();
  return dlgtest::Screenshot(std::to_string(GDK_WINDOW_XID(window->window)), name);
}

// The resources beside the program are found through g_szExePath, which the
// tests point at the build tree's copy.
inline void UseBuildResources() {
  std::string directory = KV_MGR_RES_DIR;
  directory = directory.substr(0, directory.rfind('/') + 1);  // ".../managertool/"
  std::memset(g_szExePath, 0, sizeof g_szExePath);
  std::memcpy(g_szExePath, directory.data(), directory.size());
}

}  // namespace mgrtest

#endif
