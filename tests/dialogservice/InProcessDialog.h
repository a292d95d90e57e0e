// A dialog of the service run in the test's process: GTK started as the
// service starts it, the shown dialog's widgets found by their builder ids,
// and the window captured into the artifacts folder.
#ifndef DIALOG_IN_PROCESS_H
#define DIALOG_IN_PROCESS_H

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DialogServiceFixture.h"

// Last: Xlib's macros would clash with GoogleTest's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

// GTK keeps caches for the life of the process (fonts, types, the X
// connection): only those libraries' allocations are let go.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-x11-2.0.so\n"
         "leak:libgdk-x11-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libpango\n"
         "leak:libfontconfig.so\n"
         "leak:libX11.so\n";
}

namespace dlgtest {

// The GDK lock for the test's reads and writes of the dialog's widgets.
struct GdkLock {
  GdkLock() { gdk_threads_enter(); }
  ~GdkLock() { gdk_threads_leave(); }
};

struct WidgetSearch {
  const char* id;
  GtkWidget* found;
};
inline void FindById(GtkWidget* widget, gpointer data) {
  WidgetSearch* search = static_cast<WidgetSearch*>(data);
  if (search->found) return;
  const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
  if (name && std::strcmp(name, search->id) == 0) {
    search->found = widget;
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), FindById, data);
}

// A widget of the shown dialogs by its builder id (GDK lock held).
inline GtkWidget* FindWidget(const char* id) {
  WidgetSearch search{id, nullptr};
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) FindById(GTK_WIDGET(w->data), &search);
  g_list_free(windows);
  return search.found;
}

// GTK in the test's process as the service starts it, once.
inline bool StartGtk() {
  if (!XServer::Get().ok()) return false;
  static bool started = [] {
    XInitThreads();
    gdk_threads_init();
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return started;
}

// The X id of a shown window, once it is mapped; empty until then.
inline std::string ShownXid(const char* windowId) {
  GdkLock lock;
  GtkWidget* window = FindWidget(windowId);
  if (!window || !gtk_widget_get_visible(window) || !window->window) return {};
  return std::to_string(GDK_WINDOW_XID(window->window));
}

// Captures a window into the artifacts folder: the picture's bytes, or empty.
inline std::string Screenshot(const std::string& xid, const std::string& name) {
  const std::string dir = KV_DIALOG_ARTIFACTS;
  (void)mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  int status = 0;
  (void)RunProgram({"/usr/bin/import", "-window", xid, path}, &status);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : std::string();
}

}  // namespace dlgtest

#endif
