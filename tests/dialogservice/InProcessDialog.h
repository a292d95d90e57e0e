// A dialog of the service run in the test's process: GTK started as the
// service starts it, the shown dialog's widgets found by their builder ids,
// and the window captured into the artifacts folder.
#ifndef DIALOG_IN_PROCESS_H
#define DIALOG_IN_PROCESS_H

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CConfig.h"
#include "DialogServiceFixture.h"
#include "GUIBase.h"

// Last: Xlib's macros would clash with GoogleTest's names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

// GTK keeps caches for the life of the process (fonts, types, the X
// connection): only those libraries' allocations are let go. Defined here,
// not inline (the sanitizer looks the symbol up): one source file of a
// program includes this header.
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

// Holds the dialog's GTK loop at its next turn, ahead of any timer that is
// due: while held no timer of the dialog runs, so the test reads and drives
// the dialog between two ticks. Held before the dialog runs, the loop stops
// at its first turn: the window is built and no tick has run yet.
class LoopGate {
 public:
  LoopGate() : state_(std::make_shared<State>()) {}
  ~LoopGate() { Release(); }
  LoopGate(const LoopGate&) = delete;
  LoopGate& operator=(const LoopGate&) = delete;

  void Hold() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = false;
      state_->held = false;
    }
    // The state outlives the gate while the loop may still come to it.
    (void)g_idle_add_full(G_PRIORITY_HIGH, Block, new std::shared_ptr<State>(state_), Drop);
  }
  // Until the loop has stopped at the gate.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->wake.wait_for(lock, std::chrono::milliseconds(kvtest::kHangGuardMs),
                                 [&] { return state_->held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->open = true;
    }
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false, open = false;
  };
  static gboolean Block(gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    std::unique_lock<std::mutex> lock(state.mutex);
    state.held = true;
    state.wake.notify_all();
    (void)state.wake.wait_for(lock, std::chrono::milliseconds(kvtest::kHangGuardMs),
                              [&] { return state.open; });
    return FALSE;
  }
  static void Drop(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> state_;
};

// A dialog of the service on a thread of the test, over the built-in
// configuration table or a table of the test.
class DialogInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(XServer::Get().ok()) << XServer::Get().why();
    ASSERT_TRUE(StartGtk()) << "GTK cannot open the test's display";
    ASSERT_EQ(KvCommonLibInit(), KV_OK);
  }
  void TearDown() override {
    if (thread_.valid()) {
      dialog_->stop();
      EXPECT_EQ(thread_.wait_for(std::chrono::milliseconds(kvtest::kHangGuardMs)),
                std::future_status::ready);
    }
    dialog_.reset();
    config_.reset();
    (void)KvCommonLibRelease();
  }

  // Runs a dialog of the request on a thread, over the built-in table or the
  // table given; the dialog, which the fixture owns.
  template <typename Dialog>
  Dialog* Start(const Request& request, const std::vector<u8>& table = {}, bool stopFirst = false) {
    dialog_.reset();
    table_ = table.empty() ? std::vector<u8>(KvConfigData(), KvConfigData() + KvConfigDataLen())
                           : table;
    config_ = std::make_unique<CConfig>(table_.data(), static_cast<u32>(table_.size()));
    config_->SetLanguage(0);
    auto dialog = std::make_unique<Dialog>(request.block, config_.get());
    Dialog* shown = dialog.get();
    dialog_ = std::move(dialog);
    if (stopFirst) dialog_->stop();
    thread_ = std::async(std::launch::async, [this] { return dialog_->run(); });
    return shown;
  }
  // Waits until the window is shown with the keyboard focus.
  bool WaitShown(const char* windowId) {
    return kvtest::WaitUntil([&] { return !(xid_ = ShownXid(windowId)).empty(); }) &&
           !WaitForWindow(getpid()).empty();
  }
  // The answer once the dialog has ended.
  std::vector<u8> Answer() {
    EXPECT_EQ(thread_.wait_for(std::chrono::milliseconds(kvtest::kHangGuardMs)),
              std::future_status::ready);
    std::vector<u8> out(kBlock);
    u32 length = kBlock;
    EXPECT_EQ(dialog_->GetResponse(out.data(), &length), 0u);
    return out;
  }
  // The label comes to show the table's text of an item.
  static bool ShowsText(const char* label, u32 item) {
    return kvtest::WaitUntil([&] { return LabelText(label) == TableText(item); });
  }
  static std::string LabelText(const char* id) {
    GdkLock lock;
    GtkWidget* label = FindWidget(id);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "<none>";
  }
  static std::string EntryText(const char* id) {
    GdkLock lock;
    GtkWidget* entry = FindWidget(id);
    return entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "<none>";
  }
  static bool Visible(const char* id) {
    GdkLock lock;
    GtkWidget* widget = FindWidget(id);
    return widget && gtk_widget_get_visible(widget);
  }
  // The window's focus widget is the entry.
  static bool Focused(const char* windowId, const char* entryId) {
    GdkLock lock;
    GtkWidget* window = FindWidget(windowId);
    return window && gtk_window_get_focus(GTK_WINDOW(window)) == FindWidget(entryId);
  }
  static std::string Counted(int count) {
    std::string text = TableText(0x00210085);
    text.replace(text.find("%d"), 2, std::to_string(count));
    return text;
  }
  // A text's counter shows its count: the keys typed before have been
  // handled.
  static bool CounterShows(const char* id, int count) {
    return kvtest::WaitUntil([&] { return LabelText(id) == Counted(count); });
  }

  std::vector<u8> table_;
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<GUIBase> dialog_;
  std::future<u32> thread_;
  std::string xid_;
};

}  // namespace dlgtest

#endif
