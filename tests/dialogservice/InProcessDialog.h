// A dialog in the test's process: GTK started as the service starts it, the
// dialog run on a thread of its own under the test's X server, and its
// widgets read by their builder ids.
#ifndef IN_PROCESS_DIALOG_H
#define IN_PROCESS_DIALOG_H

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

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

// A widget of the shown dialog (GDK lock held).
inline GtkWidget* DialogWidget(const char* id) {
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

// A test of one dialog class run in the test's process.
class InProcessDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(XServer::Get().ok()) << XServer::Get().why();
    ASSERT_TRUE(StartGtk()) << "GTK cannot open the test's display";
    ASSERT_EQ(KvCommonLibInit(), KV_OK);
    config_.SetLanguage(0);
  }
  void TearDown() override {
    if (thread_.valid()) {
      dialog_->stop();
      EXPECT_EQ(thread_.wait_for(std::chrono::milliseconds(kvtest::kHangGuardMs)),
                std::future_status::ready);
    }
    dialog_.reset();
    (void)KvCommonLibRelease();
  }
  // Runs the dialog on a thread.
  void Run(std::unique_ptr<GUIBase> dialog) {
    dialog_ = std::move(dialog);
    thread_ = std::async(std::launch::async, [this] { return dialog_->run(); });
  }
  // Waits until the window of that id is shown and has the keyboard focus.
  bool WaitShown(const char* windowId) {
    return kvtest::WaitUntil([&] {
      GdkLock lock;
      GtkWidget* window = DialogWidget(windowId);
      if (!window || !gtk_widget_get_visible(window) || !window->window) return false;
      xid_ = std::to_string(GDK_WINDOW_XID(window->window));
      return true;
    }) && !WaitForWindow(getpid()).empty();
  }
  std::string LabelText(const char* id) {
    GdkLock lock;
    GtkWidget* label = DialogWidget(id);
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "<none>";
  }
  // The answer once the dialog's run has returned.
  std::vector<u8> Answer() {
    EXPECT_EQ(thread_.wait_for(std::chrono::milliseconds(kvtest::kHangGuardMs)),
              std::future_status::ready);
    std::vector<u8> out(kBlock);
    u32 length = kBlock;
    EXPECT_EQ(dialog_->GetResponse(out.data(), &length), 0u);
    return out;
  }

  CConfig config_{KvConfigData(), KvConfigDataLen()};
  std::unique_ptr<GUIBase> dialog_;
  std::future<u32> thread_;
  std::string xid_;
};

}  // namespace dlgtest

#endif
