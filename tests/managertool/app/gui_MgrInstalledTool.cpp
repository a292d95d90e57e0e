// The installed manager tool: the staged QELManagerTool runs in a mount
// namespace of the suite's own in which the staged token library and dialog
// service stand at their built-in paths, on a virtual token, the suite's X
// server and openbox. A library that cannot be loaded ends the tool with
// status 0 and no window; a second start exits 0, shows no window of its own
// and brings the first instance's window back; closing the window ends the
// tool with status 0. A certificate whose issuer has no common name,
// double-clicked into after one that has, shows nothing of that one.
// The dialog services the tool starts outlive it: the suite ends them.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "InProcessDialog.h"
#include "DialogDesktop.h"
#include "MgrCertMaker.h"
#include "MgrOneToken.h"
#include "SlotApi.h"
#include "VtBench.h"

// Last: Xlib's macros (None, Bool, Status) would clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

// What the suite's display shows while a watch runs, from the X server's own
// structure events on the root window: the top-level windows made during the
// watch, and which of them were shown (mapped on the screen, or taken into a
// frame by the window manager). It only reads events and asks nothing about
// any window, so a program that has ended since leaves its record whole.
class ScreenWatch {
 public:
  ScreenWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    width_ = DisplayWidth(display_, DefaultScreen(display_));
    height_ = DisplayHeight(display_, DefaultScreen(display_));
    XSelectInput(display_, root_, SubstructureNotifyMask);
    XSync(display_, False);  // in force before the watched program starts
  }
  ~ScreenWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Waits (bounded) until every window made during the watch and still on
  // the root window has been destroyed. The server destroys a client's
  // windows when it closes the client's connection, after the last request
  // the client sent: once an ended program's windows are gone, the events
  // read tell everything it did on the screen. A program that made no
  // top-level window showed none.
  bool Settle() {
    return kvtest::WaitUntil([&] {
      Read();
      return onRoot_.empty();
    });
  }
  // The windows shown so far, one description each.
  const std::vector<std::string>& Shown() const { return shown_; }

 private:
  struct Place {
    int x, y, width, height;
  };

  void Note(Window window, const char* how) {
    char text[96];
    std::snprintf(text, sizeof text, "0x%lx %s", window, how);
    shown_.push_back(text);
  }

  void Read() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case CreateNotify:
          if (event.xcreatewindow.parent == root_) {
            const XCreateWindowEvent& made = event.xcreatewindow;
            made_[made.window] = {made.x, made.y, made.width, made.height};
            onRoot_.insert(made.window);
          }
          break;
        case ConfigureNotify: {
          const auto it = made_.find(event.xconfigure.window);
          if (event.xconfigure.event == root_ && it != made_.end())
            it->second = {event.xconfigure.x, event.xconfigure.y, event.xconfigure.width,
                          event.xconfigure.height};
          break;
        }
        case MapNotify: {
          const auto it = made_.find(event.xmap.window);
          if (event.xmap.event == root_ && it != made_.end() && OnScreen(it->second))
            Note(it->first, "mapped on the screen");
          break;
        }
        case ReparentNotify: {
          const XReparentEvent& moved = event.xreparent;
          if (made_.count(moved.window) == 0) break;
          if (moved.parent == root_) {
            onRoot_.insert(moved.window);
          } else if (moved.event == root_) {
            // Its frame, made during the watch too, now stands for it.
            onRoot_.erase(moved.window);
            Note(moved.window, "taken into a frame by the window manager");
          }
          break;
        }
        case DestroyNotify:
          if (event.xdestroywindow.event == root_) onRoot_.erase(event.xdestroywindow.window);
          break;
        default:
          break;
      }
    }
  }

  bool OnScreen(const Place& place) const {
    return place.width > 0 && place.height > 0 && place.x < width_ && place.y < height_ &&
           place.x + place.width > 0 && place.y + place.height > 0;
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  int width_ = 0, height_ = 0;
  std::map<Window, Place> made_;
  std::set<Window> onRoot_;
  std::vector<std::string> shown_;
};

constexpr int kCannotMount = 77;

bool Exited0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The whole of a small file of /proc; empty when it cannot be read.
std::string ReadProcFile(int dirFd, const char* name) {
  std::string data;
  const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return data;
}

// True when the process's environment, as it was started, holds the entry.
bool CarriesEntry(int procDirFd, const std::string& entry) {
  const std::string environment = ReadProcFile(procDirFd, "environ");
  for (size_t at = 0; at < environment.size();) {
    const size_t end = environment.find('\0', at);
    const size_t stop = end == std::string::npos ? environment.size() : end;
    if (environment.compare(at, stop - at, entry) == 0) return true;
    at = stop + 1;
  }
  return false;
}

// True once the process watched by the descriptor has ended.
bool EndsWithin(int pidFd, int timeoutMs) {
  pollfd pfd{pidFd, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Ends every process of this user that carries the entry in its environment
// (the tools the suite started and the dialog services those started), and
// collects those that became the suite's children. Each process is held by
// a pidfd before its environment is read, so a reused id never draws the
// signal. False when one of them does not end.
bool EndProcessesCarrying(const std::string& entry) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool allEnded = true;
  while (const dirent* item = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(item->d_name, &end, 10);
    if (id <= 0 || *end != '\0' || id == getpid()) continue;
    const pid_t pid = static_cast<pid_t>(id);
    const int pidFd = kvtest::PidfdOpen(pid);
    if (pidFd < 0) continue;
    const int dirFd = openat(dirfd(proc), item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    const bool ours = dirFd >= 0 && fstat(dirFd, &st) == 0 && st.st_uid == geteuid() &&
                      CarriesEntry(dirFd, entry);
    if (dirFd >= 0) close(dirFd);
    if (ours) {
      (void)syscall(SYS_pidfd_send_signal, pidFd, SIGTERM, nullptr, 0);
      if (!EndsWithin(pidFd, 5000)) {
        (void)syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
        allEnded = EndsWithin(pidFd, 5000) && allEnded;
      }
      (void)waitpid(pid, nullptr, WNOHANG);  // when the suite is its reaper
    }
    close(pidFd);
  }
  closedir(proc);
  return allEnded;
}

class MgrInstalledTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
    static dlgtest::WindowManager manager;
    ASSERT_TRUE(manager.ok()) << manager.why();
    ASSERT_EQ(access(KV_STAGED_TOOL, X_OK), 0) << KV_STAGED_TOOL << " is not staged";
    // The namespace needs root and mount rights; without them the suite
    // cannot put the staged files at the built-in paths.
    int status = -1;
    const std::string why = dlgtest::RunProgram(
        {KV_MGR_NSRUN, scratch_.path(), "--", "/bin/true"}, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount)
      GTEST_SKIP() << "no mount namespace of the suite's own can be made (" << why
                   << "): the installed tool cannot be run at its built-in paths";
    ASSERT_TRUE(Exited0(status)) << why;
    // A dialog service whose tool has ended becomes the suite's child, so
    // that the suite can collect it once it has ended it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
  }
  void TearDown() override {
    EXPECT_TRUE(EndProcessesCarrying(mark_)) << "a process the suite started did not end";
    EXPECT_TRUE(bench_.Stop());
  }

  // Whether the loader can load the library that the tool binds.
  enum class Load { kLoads, kFails };

  std::unique_ptr<kvtest::Peer> Start(const std::string& library, Load load = Load::kLoads,
                                      const std::string& moreLeakOptions = "") {
    scratches_.push_back(std::make_unique<kvtest::TempDir>());
    // The tool is a sanitizer build: GTK's and fontconfig's caches for the
    // life of the process are not its leaks. The leak check at its end leaves
    // thread-local storage out: the sanitizer's record of a thread's dynamic
    // TLS may by then point at nothing (the loader has reused the slot of
    // an unloaded module), and reading it now and then crashes the check.
    // Blocks that the loader makes for itself and keeps through thread-local
    // storage are then not its leaks either; the functions named make them
    // and run no code of a loaded library. dlerror's record of a failed load
    // is kept the same way, but the function that makes it also runs the
    // constructors of every library it loads: it is left out only where the
    // library cannot be loaded, so that no code of ours has run beneath it.
    std::string list =
        "leak:libgtk-x11-2.0.so\nleak:libgdk-x11-2.0.so\nleak:libglib-2.0.so\n"
        "leak:libgobject-2.0.so\nleak:libpango\nleak:libfontconfig.so\nleak:libX11.so\n"
        "leak:_dl_map_object_deps\nleak:_dl_exception_create\n";
    if (load == Load::kFails) list += "leak:_dlerror_run\n";
    const std::string suppressions =
        scratch_.Write(load == Load::kFails ? "lsan-unloadable.supp" : "lsan.supp", list);
    return std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"LSAN_OPTIONS=use_tls=0:print_suppressions=0:suppressions=" +
                                     suppressions +
                                     (moreLeakOptions.empty() ? "" : ":" + moreLeakOptions),
                                 mark_, KV_MGR_NSRUN, scratches_.back()->path(), "--bind", library,
                                 KV_LIBRARY_PATH, "--bind", KV_STAGED_UI_SERVICE,
                                 KV_UI_SERVICE_PATH, "--", KV_STAGED_TOOL},
        "/usr/bin/env");
  }

  // A token with an RSA certificate, prepared through the staged library in
  // this process; the binding ends before the tool starts.
  void PrepareToken() {
    mgrtest::CertMaker maker;
    const mgrtest::MadeCert made = maker.Make("RSA", "/CN=Installed Holder", 30 * 86400L);
    ASSERT_TRUE(maker.ok());
    mgrtest::OneToken token;
    ASSERT_NO_FATAL_FAILURE(token.Bind(bench_, &device_));
    ASSERT_NO_FATAL_FAILURE(token.MakeApplication());
    ASSERT_EQ(SlotVerifyPin(token.app, 1, mgrtest::P(mgrtest::kUser), 6), 0u);
    u32 cnt = 0;
    ASSERT_EQ(SlotCntCreate(token.app, "rsa", &cnt), 0u);
    ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
    ASSERT_EQ(SlotCntWriteCert(cnt, 2, made.der.data(), static_cast<u32>(made.der.size())), 0u);
    token.End();
  }

  kvtest::TempDir scratch_;
  // The environment entry of every process this test starts, which the
  // processes those start inherit.
  const std::string mark_ = "KVTEST_MGR_SUITE=" + scratch_.path();
  std::vector<std::unique_ptr<kvtest::TempDir>> scratches_;
  vt::Bench bench_;
  uint32_t device_ = 0;
};

TEST_F(MgrInstalledTool, LibraryThatCannotBeLoadedEndsWithStatus0AndNoWindow) {
  kvtest::TempDir dir;
  const std::string broken = dir.Write("libKvZarnQel.so", std::string("not a library\n"));
  ScreenWatch screen;
  ASSERT_TRUE(screen.ok());
  std::unique_ptr<kvtest::Peer> tool = Start(broken, Load::kFails);
  const int status = tool->Wait();
  EXPECT_TRUE(Exited0(status)) << status;
  EXPECT_TRUE(screen.Settle()) << "a window made while the tool ran is still there";
  EXPECT_EQ(screen.Shown(), std::vector<std::string>{}) << "the tool showed a window";
  EXPECT_EQ(tool->ReadLine(100), "");
}

// The leak check at the tool's end still sees a leak that code of the loaded
// library makes while it loads, also where every allocation's whole chain of
// calls is recorded: no suppression reaches into the loaded library's code.
TEST_F(MgrInstalledTool, ALeakMadeWhileTheLibraryLoadsIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the tool of this build has no leak check";
#endif
  const std::string prefix = "leaks";
  std::unique_ptr<kvtest::Peer> tool =
      Start(KV_MGR_LEAK_AT_LOAD, Load::kLoads,
            "fast_unwind_on_malloc=0:log_path=" + scratch_.Path(prefix));
  EXPECT_FALSE(Exited0(tool->Wait())) << "the leak check found nothing";
  std::string reports;
  DIR* dir = opendir(scratch_.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* item = readdir(dir)) {
    if (std::string(item->d_name).rfind(prefix + ".", 0) != 0) continue;
    const std::vector<unsigned char> data = scratch_.Read(item->d_name);
    reports.append(data.begin(), data.end());
  }
  closedir(dir);
  EXPECT_NE(reports.find("Direct leak of 4321 byte(s)"), std::string::npos) << reports;
}

TEST_F(MgrInstalledTool, SecondStartExits0AndBringsTheFirstWindowBack) {
  ASSERT_NO_FATAL_FAILURE(PrepareToken());
  (void)bench_.CommandLog(device_, true);
  std::unique_ptr<kvtest::Peer> first = Start(KV_STAGED_LIBRARY);
  // The tool bound the staged library at its built-in path and reads the token.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !bench_.CommandLog(device_).empty(); }))
      << "the installed tool did not reach the token";
  std::string window;
  (void)kvtest::WaitUntil([&] {
    const std::vector<std::string> shown = dlgtest::WindowsOf(first->pid());
    if (shown.size() == 1) window = shown[0];
    return !window.empty();
  });
  if (window.empty()) {
    const std::vector<std::string> shown = dlgtest::WindowsOf(first->pid());
    const int status = first->Wait(1000);
    FAIL() << "the tool shows no window (" << shown.size() << " found; status " << status << ")";
  }
  ASSERT_TRUE(dlgtest::WindowManager::WaitManaged(window));
  EXPECT_FALSE(dlgtest::Screenshot(window, "installed-main.png").empty());

  // Minimised, the window is no longer visible; the second start brings it back.
  ASSERT_EQ(dlgtest::Xdotool({"windowminimize", "--sync", window}), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return dlgtest::WindowsOf(first->pid()).empty(); }));
  ScreenWatch screen;
  ASSERT_TRUE(screen.ok());
  std::unique_ptr<kvtest::Peer> second = Start(KV_STAGED_LIBRARY);
  EXPECT_TRUE(Exited0(second->Wait()));
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    const std::vector<std::string> shown = dlgtest::WindowsOf(first->pid());
    return shown.size() == 1 && shown[0] == window;
  })) << "the first instance's window did not come back";
  // The first window was made before the watch: only a new one is counted.
  EXPECT_TRUE(screen.Settle()) << "a window made while the second start ran is still there";
  EXPECT_EQ(screen.Shown(), std::vector<std::string>{})
      << "the second start showed a window of its own";

  ASSERT_TRUE(dlgtest::WindowManager::Close(window));
  EXPECT_TRUE(Exited0(first->Wait()));
}

// An instance that was killed leaves nothing that keeps the next start from
// showing its window.
TEST_F(MgrInstalledTool, StartAfterAKilledInstanceShowsItsWindow) {
  ASSERT_NO_FATAL_FAILURE(PrepareToken());
  const auto shownBy = [](kvtest::Peer& tool, std::string* window) {
    return kvtest::WaitUntil([&] {
      const std::vector<std::string> shown = dlgtest::WindowsOf(tool.pid());
      if (shown.size() == 1) *window = shown[0];
      return shown.size() == 1;
    });
  };
  std::string window;
  std::unique_ptr<kvtest::Peer> first = Start(KV_STAGED_LIBRARY);
  ASSERT_TRUE(shownBy(*first, &window));
  first->Kill(SIGKILL);
  (void)first->Wait();
  std::unique_ptr<kvtest::Peer> second = Start(KV_STAGED_LIBRARY);
  ASSERT_TRUE(shownBy(*second, &window)) << "the tool took the killed instance for a running one";
  ASSERT_TRUE(dlgtest::WindowManager::WaitManaged(window));
  ASSERT_TRUE(dlgtest::WindowManager::Close(window));
  EXPECT_TRUE(Exited0(second->Wait()));
}

}  // namespace

namespace {

// A window as the X server shows it, as rows of RGB pixels (the binary
// form of the picture format that ImageMagick's import writes).
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  bool ok() const { return width > 0 && height > 0; }
  const unsigned char* At(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
  bool Is(int x, int y, const GdkColor& colour) const {
    const unsigned char* p = At(x, y);
    return p[0] == colour.red >> 8 && p[1] == colour.green >> 8 && p[2] == colour.blue >> 8;
  }
  bool Dark(int x, int y) const {
    const unsigned char* p = At(x, y);
    return p[0] + p[1] + p[2] < 3 * 100;
  }
  // The dark pixels in columns left to right - 1 of rows top to bottom - 1.
  int Ink(int left, int right, int top, int bottom) const {
    int count = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, height); ++y)
      for (int x = std::max(left, 0); x < std::min(right, width); ++x) count += Dark(x, y) ? 1 : 0;
    return count;
  }
  int Ink() const { return Ink(0, width, 0, height); }
  bool operator==(const Picture& other) const {
    return width == other.width && height == other.height && rgb == other.rgb;
  }
};

// The window's picture through a picture file at path.
Picture Shot(const std::string& window, const std::string& path) {
  int status = -1;
  (void)dlgtest::RunProgram(
      {"/usr/bin/import", "-window", window, "-depth", "8", "ppm:" + path}, &status);
  Picture picture;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return picture;
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int depth = 0;
  if (!(in >> magic >> picture.width >> picture.height >> depth) || magic != "P6" || depth != 255 ||
      picture.width <= 0 || picture.height <= 0 || picture.width > 4096 || picture.height > 4096)
    return {};
  (void)in.get();  // the one white space before the pixels
  picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
  if (!in.read(reinterpret_cast<char*>(picture.rgb.data()),
               static_cast<std::streamsize>(picture.rgb.size())))
    return {};
  return picture;
}

// The window's picture once two in a row are the same (drawing has ended).
Picture SettledShot(const std::string& window, const std::string& path) {
  Picture last, now;
  (void)kvtest::WaitUntil([&] {
    last = now;
    now = Shot(window, path);
    return now.ok() && now == last;
  });
  return now;
}

// The colour GTK gives a selected row of a tree that does not hold the
// focus (the tool's tree never takes it), in the theme the tool runs with.
GdkColor SelectedRowColour() {
  GtkWidget* view = gtk_tree_view_new();
  g_object_ref_sink(view);
  gtk_widget_ensure_style(view);
  const GdkColor colour = gtk_widget_get_style(view)->base[GTK_STATE_ACTIVE];
  gtk_widget_destroy(view);
  g_object_unref(view);
  return colour;
}

// The colour as #rrggbb.
std::string ColourText(const GdkColor& colour) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red >> 8, colour.green >> 8,
                      colour.blue >> 8);
  return text;
}

// The rows of a tree whose first row is selected: the selected band gives
// the rows' left and right ends, the first row's top and the rows' height.
struct TreeRows {
  int left = 0, right = 0, top = 0, height = 0;
  int Middle(int row) const { return top + row * height + height / 2; }
  int Ink(const Picture& picture, int row) const {
    return picture.Ink(left, right, top + row * height, top + (row + 1) * height);
  }
};

bool FindSelectedFirstRow(const Picture& picture, const GdkColor& colour, TreeRows* rows) {
  int top = -1, bottom = -1;
  for (int y = 0; y < picture.height && bottom < 0; ++y) {
    int run = 0, longest = 0, start = 0;
    for (int x = 0; x < picture.width; ++x) {
      run = picture.Is(x, y, colour) ? run + 1 : 0;
      if (run > longest) {
        longest = run;
        start = x - run + 1;
      }
    }
    const bool band = longest >= 100;
    if (band && top < 0) {
      top = y;
      rows->left = start;
      rows->right = start + longest;
    }
    if (!band && top >= 0) bottom = y;
  }
  if (top < 0 || bottom < 0 || bottom - top < 10) return false;
  rows->top = top;
  rows->height = bottom - top;
  return true;
}

// A certificate whose issuer has no common name shows empty issuer and
// validity labels, also when a certificate with common names throughout
// was viewed just before: the installed tool, double-clicked into its tree
// with xdotool. The tree's rows are found in the main window's picture;
// which certificate row is which, by the length of its text. The
// certificate's window viewed first and viewed after the other certificate
// must look the same.
TEST_F(MgrInstalledTool, CertificateWithoutIssuerCommonNameShowsNothingOfTheOneViewedBefore) {
  ASSERT_TRUE(dlgtest::StartGtk());
  mgrtest::CertMaker maker;
  mgrtest::CertMaker namelessCa("/C=CN/O=Example Trust/OU=Class 3 Test CA");
  const mgrtest::MadeCert alice = maker.Make("RSA", "/CN=Alice/O=Korvane", 400 * 86400L);
  const mgrtest::MadeCert nameless =
      namelessCa.Make("RSA", "/CN=Erin Holder With A Longer Name", 10 * 86400L);
  ASSERT_TRUE(maker.ok());
  ASSERT_TRUE(namelessCa.ok());
  mgrtest::OneToken token;
  ASSERT_NO_FATAL_FAILURE(token.Bind(bench_, &device_));
  ASSERT_NO_FATAL_FAILURE(token.MakeApplication());
  ASSERT_EQ(SlotVerifyPin(token.app, 1, mgrtest::P(mgrtest::kUser), 6), 0u);
  for (const mgrtest::MadeCert* made : {&alice, &nameless}) {
    u32 cnt = 0;
    ASSERT_EQ(SlotCntCreate(token.app, made == &alice ? "alice" : "nameless", &cnt), 0u);
    ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
    ASSERT_EQ(SlotCntWriteCert(cnt, 2, made->der.data(), static_cast<u32>(made->der.size())), 0u);
  }
  token.End();

  std::unique_ptr<kvtest::Peer> tool = Start(KV_STAGED_LIBRARY);
  std::string main;
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    const std::vector<std::string> shown = dlgtest::WindowsOf(tool->pid());
    if (shown.size() == 1) main = shown[0];
    return !main.empty();
  })) << "the tool shows no window";
  ASSERT_TRUE(dlgtest::WindowManager::WaitManaged(main));
  // The tree: the token's row, selected, and its two certificates' rows.
  const GdkColor selected = SelectedRowColour();
  TreeRows rows;
  Picture tree;
  const bool found = kvtest::WaitUntil([&] {
    tree = Shot(main, scratch_.Path("main.ppm"));
    return FindSelectedFirstRow(tree, selected, &rows) && rows.Ink(tree, 2) > 0;
  });
  // Kept also when the rows were not found: it shows the tree as the tool's
  // theme draws it.
  EXPECT_FALSE(dlgtest::Screenshot(main, "installed-two-certificates.png").empty());
  ASSERT_TRUE(found) << "no band of the selected row's colour (" << ColourText(selected)
                     << ") over the token's row with two certificate rows below it in "
                     << (tree.ok() ? "" : "an unreadable ") << "installed-two-certificates.png";
  const int namelessRow = rows.Ink(tree, 1) > rows.Ink(tree, 2) ? 1 : 2;
  const int aliceRow = 3 - namelessRow;

  // Double-clicks a certificate row, waits for the certificate window and
  // keeps its picture; the window is closed again.
  const auto view = [&](int row, const std::string& name, Picture* picture) {
    std::string cert;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return dlgtest::WindowsOf(tool->pid()).size() == 1; }));
    ASSERT_EQ(dlgtest::Xdotool({"mousemove", "--window", main, std::to_string(rows.left + 60),
                                std::to_string(rows.Middle(row))}),
              0);
    ASSERT_EQ(dlgtest::Xdotool({"click", "--repeat", "2", "--delay", "40", "1"}), 0);
    if (!kvtest::WaitUntil([&] {
          for (const std::string& id : dlgtest::WindowsOf(tool->pid()))
            if (id != main) cert = id;
          return !cert.empty();
        })) {
      EXPECT_FALSE(dlgtest::Screenshot(main, name + "-not-shown.png").empty());
      FAIL() << "no certificate window for row " << row << " at y " << rows.Middle(row)
             << " of the main window (" << name << "-not-shown.png)";
    }
    ASSERT_TRUE(dlgtest::WindowManager::WaitManaged(cert));
    // The pointer off the window: no widget under it is drawn lit.
    ASSERT_EQ(dlgtest::Xdotool({"mousemove", "0", "0"}), 0);
    *picture = SettledShot(cert, scratch_.Path("cert.ppm"));
    ASSERT_TRUE(picture->ok());
    EXPECT_FALSE(dlgtest::Screenshot(cert, name + ".png").empty());
    ASSERT_TRUE(dlgtest::WindowManager::Close(cert));
  };
  Picture first, other, after;
  ASSERT_NO_FATAL_FAILURE(view(namelessRow, "installed-cert-issuer-without-cn-first", &first));
  ASSERT_NO_FATAL_FAILURE(view(aliceRow, "installed-cert-alice", &other));
  ASSERT_NO_FATAL_FAILURE(view(namelessRow, "installed-cert-issuer-without-cn-after-alice", &after));
  EXPECT_FALSE(other == first) << "the two rows show the same certificate";
  EXPECT_GT(other.Ink(), first.Ink())
      << "the certificate with common names throughout shows less than the other";
  EXPECT_TRUE(after == first) << "viewed after the other certificate, the window shows more";

  ASSERT_TRUE(kvtest::WaitUntil([&] { return dlgtest::WindowsOf(tool->pid()).size() == 1; }));
  ASSERT_TRUE(dlgtest::WindowManager::Close(main));
  EXPECT_TRUE(Exited0(tool->Wait()));
}

}  // namespace
