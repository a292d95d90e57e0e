// The desktop of the dialog tests: an X server of the test program's own
// (Xvfb), a window manager for the tests that need one (openbox), and the
// windows as xdotool, xprop and wmctrl see and drive them, with the table's
// texts they show. Programs start with
// an argv array; every wait is bounded.
#ifndef DIALOG_DESKTOP_H
#define DIALOG_DESKTOP_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KvCfgUse.h"
#include "KvConfigProjZARNQel.h"
#include "KvTestSupport.h"

namespace dlgtest {

// Runs a program with an argv array and gives its standard output; the exit
// status goes to *status when asked.
inline std::string RunProgram(const std::vector<std::string>& args, int* status = nullptr) {
  kvtest::Peer child(std::vector<std::string>(args.begin() + 1, args.end()), args[0]);
  std::string out;
  for (;;) {
    const std::string line = child.ReadLine();
    if (child.AtEnd() || child.TimedOut()) break;
    out += line + "\n";
  }
  const int st = child.Wait();
  if (status) *status = st;
  return out;
}

// The X server of a test program, started once; DISPLAY names it for the
// service and the tools the tests start. It ends with the test program, also
// with one that aborts: the service and the tools then lose their display
// and end too, and nothing keeps the test's output open.
class XServer {
 public:
  static XServer& Get() {
    static XServer server;
    return server;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  XServer() {
    if (RunProgram({"/usr/bin/fc-list", ":lang=zh", "family"}).empty()) {
      why_ = "no font with Chinese glyphs (fc-list :lang=zh is empty): install fonts-wqy-zenhei";
      return;
    }
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
      why_ = "Xvfb or xdotool missing: run scripts/install-deps.sh";
      return;
    }
    xvfb_ = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                 "-noreset"},
        "/usr/bin/Xvfb", true);
    const std::string number = xvfb_->ReadLine();
    if (number.empty()) {
      why_ = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    ok_ = true;
  }
  std::unique_ptr<kvtest::Peer> xvfb_;
  std::string display_;
  std::string why_;
  bool ok_ = false;
};

// The table's text of an item in language 0 (simplified Chinese), read
// apart from the dialogs' own reader.
inline std::string TableText(u32 id) {
  KvCfgHandle cfg = nullptr;
  if (KvCfgInit(KvConfigData(), KvConfigDataLen(), &cfg) != KV_OK) return {};
  (void)KvCfgSetLangId(cfg, 0);
  char text[1024] = {};
  u32 length = sizeof text;
  const u32 rv = KvCfgGetString(cfg, id, text, &length);
  (void)KvCfgRelease(cfg);
  return rv == KV_OK ? text : "";
}

// The non-empty lines of a program's output (xdotool gives one window id a line).
inline std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> ids;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) ids.push_back(out.substr(start, end - start));
  return ids;
}

// The visible windows that xdotool's search criteria find.
inline std::vector<std::string> SearchWindows(const std::vector<std::string>& criteria) {
  std::vector<std::string> args{"/usr/bin/xdotool", "search", "--onlyvisible"};
  args.insert(args.end(), criteria.begin(), criteria.end());
  return OutputLines(RunProgram(args));
}

// The visible windows of a process, as xdotool finds them.
inline std::vector<std::string> WindowsOf(pid_t pid) {
  return SearchWindows({"--pid", std::to_string(pid)});
}

// Waits with xdotool's own wait (search --sync) until the criteria find a
// visible window: the ids then found. Empty when `stop` says so first
// (asked every 100 ms) or at the hang guard.
inline std::vector<std::string> AwaitWindows(const std::vector<std::string>& criteria,
                                             const std::function<bool()>& stop) {
  std::vector<std::string> args{"search", "--sync", "--onlyvisible"};
  args.insert(args.end(), criteria.begin(), criteria.end());
  kvtest::Peer search(args, "/usr/bin/xdotool");
  std::string out;
  for (int waited = 0; waited < kvtest::kHangGuardMs && !stop(); waited += 100) {
    const std::string line = search.ReadLine(100);
    if (!search.TimedOut()) out += line + "\n";
    if (search.AtEnd()) break;
  }
  return search.AtEnd() ? OutputLines(out) : std::vector<std::string>();
}

// Waits (bounded) until the window has the keyboard focus.
inline bool WaitForFocus(const std::string& id) {
  return kvtest::WaitUntil([&] {
    std::string focus = RunProgram({"/usr/bin/xdotool", "getwindowfocus", "-f"});
    while (!focus.empty() && focus.back() == '\n') focus.pop_back();
    return focus == id;
  });
}

// Waits (bounded) until the process shows exactly one window and that
// window has the keyboard focus: its id, or empty.
inline std::string WaitForWindow(pid_t pid) {
  std::string id;
  const bool shown = kvtest::WaitUntil([&] {
    const std::vector<std::string> ids = WindowsOf(pid);
    if (ids.size() != 1) return false;
    id = ids[0];
    return true;
  });
  return shown && WaitForFocus(id) ? id : std::string();
}

inline std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline int Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/usr/bin/xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  int status = 0;
  (void)RunProgram(all, &status);
  return status;
}

// The MWM functions field of a window's Motif hints (xprop); -1 when the
// window has none.
inline long MotifFunctions(const std::string& window) {
  const std::string out =
      RunProgram({"/usr/bin/xprop", "-id", window, "_MOTIF_WM_HINTS"});
  // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = flags, functions, decorations, ..."
  const size_t equals = out.find(" = ");
  if (equals == std::string::npos) return -1;
  const size_t comma = out.find(',', equals);
  if (comma == std::string::npos) return -1;
  const unsigned long flags = std::strtoul(out.c_str() + equals + 3, nullptr, 0);
  if ((flags & 1) == 0) return -1;
  return static_cast<long>(std::strtoul(out.c_str() + comma + 1, nullptr, 0));
}
constexpr long kMwmFuncMove = 4, kMwmFuncClose = 32;

// The window manager of the tests that close windows through it.
class WindowManager {
 public:
  WindowManager() {
    if (access("/usr/bin/openbox", X_OK) != 0 || access("/usr/bin/wmctrl", X_OK) != 0) {
      why_ = "openbox or wmctrl missing: run scripts/install-deps.sh";
      return;
    }
    openbox_ = std::make_unique<kvtest::Peer>(std::vector<std::string>{"--sm-disable"},
                                              "/usr/bin/openbox", true);
    ok_ = kvtest::WaitUntil([] {
      int status = 0;
      (void)RunProgram({"/usr/bin/wmctrl", "-m"}, &status);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    if (!ok_) why_ = "openbox did not come up";
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Waits (bounded) until the window manager lists the window among its
  // clients: it drops requests about a window it has not taken yet, and a
  // loaded machine may show the window (and give it the focus) before that.
  static bool WaitManaged(const std::string& window) {
    const unsigned long id = std::strtoul(window.c_str(), nullptr, 10);
    return kvtest::WaitUntil([&] {
      // "0x01200003  0 host title", one client a line.
      for (const std::string& line : OutputLines(RunProgram({"/usr/bin/wmctrl", "-l"})))
        if (std::strtoul(line.c_str(), nullptr, 16) == id) return true;
      return false;
    });
  }
  // Asks the window manager to close the window once it manages it; true
  // when wmctrl sent the request.
  static bool Close(const std::string& window) {
    if (!WaitManaged(window)) return false;
    int status = 0;
    (void)RunProgram({"/usr/bin/wmctrl", "-i", "-c", window}, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Asks the window manager to close the window, then to move it, and
  // waits until it has moved: the window manager handles its requests in
  // order, so the close was handled by then. False when the window did not
  // move (it is gone, or the window manager did not answer).
  static bool CloseThenMove(const std::string& window) {
    if (!WaitManaged(window)) return false;
    const std::string before = Position(window);
    if (before.empty() || !Close(window)) return false;
    int status = 0;
    (void)RunProgram({"/usr/bin/wmctrl", "-i", "-r", window, "-e", "0,37,41,-1,-1"}, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return kvtest::WaitUntil([&] {
      const std::string now = Position(window);
      return !now.empty() && now != before;
    });
  }
  // The position of a window as xdotool reports it; empty when it is gone.
  static std::string Position(const std::string& window) {
    const std::string out = RunProgram({"/usr/bin/xdotool", "getwindowgeometry", window});
    const size_t at = out.find("Position:");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

 private:
  std::unique_ptr<kvtest::Peer> openbox_;
  std::string why_;
  bool ok_ = false;
};

// A build setting (KV_DEFAULT_USER_PIN, KV_DEFAULT_SO_PIN, …) from the
// owner-only settings file the configuration table is made from; empty when
// it is not there.
inline std::string BuildSetting(const std::string& settingsFile, const std::string& name) {
  std::ifstream in(settingsFile);
  const std::string key = name + "=";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return {};
}

inline std::string DefaultUserPinSetting(const std::string& settingsFile) {
  return BuildSetting(settingsFile, "KV_DEFAULT_USER_PIN");
}

}  // namespace dlgtest

#endif
