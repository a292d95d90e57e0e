// Player of the headless answerer's scripts on the dialog service itself:
// each dialog window the service shows on the test's own X server is answered
// with the script's next line, typed and pressed with xdotool as a user
// would. The script is read when a window appears, as the answerer reads it
// when a request arrives, so that both take the same scripts.
#ifndef UI_DIALOG_PLAYER_H
#define UI_DIALOG_PLAYER_H

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DialogDesktop.h"
#include "UiScript.h"

namespace kvui {

// The bridge starts the service with this program name, which GTK makes the
// class of its windows: on the test's own X server they are the service's.
const std::vector<std::string> kServiceWindows = {"--classname", "^QELKeyExtUI$"};

class DialogPlayer {
 public:
  // `record` receives one line per window played: its title, a tab and the
  // script line.
  DialogPlayer(std::string script, std::string record)
      : script_(std::move(script)), record_(std::move(record)), thread_([this] { Run(); }) {}
  ~DialogPlayer() {
    stop_ = true;
    thread_.join();
  }
  DialogPlayer(const DialogPlayer&) = delete;
  DialogPlayer& operator=(const DialogPlayer&) = delete;

 private:
  void Run() {
    const auto stopped = [this] { return stop_.load(); };
    std::set<std::string> played;
    while (!stop_) {
      std::string window;
      for (const std::string& id : dlgtest::AwaitWindows(kServiceWindows, stopped))
        if (!played.count(id)) window = id;
      if (window.empty()) continue;
      played.insert(window);
      const std::vector<std::string> line = NextLine();
      const bool focused = dlgtest::WaitForFocus(window);
      const std::string title =
          dlgtest::Trim(dlgtest::RunProgram({"/usr/bin/xdotool", "getwindowname", window}));
      Record(title + "\t" + Joined(line) + (focused ? "" : "\tnot focused"));
      Act(line);
      if (WaitGone(window)) continue;
      // A line that does not close its dialog: the dialog is cancelled, so
      // that the test ends with a wrong result instead of waiting.
      Record(title + "\tstill open: cancelled");
      Act({"cancel"});
      if (!WaitGone(window)) {
        Record(title + "\tstill open: player stopped");
        return;
      }
    }
  }

  // Lines are consumed in order across the dialogs of a test, as the
  // answerer consumes them.
  std::vector<std::string> NextLine() {
    std::vector<std::string> tokens;
    if (uiscript::Line(script_, next_, &tokens)) ++next_;
    return tokens;
  }

  // The keys of each action; a dialog without a line of its own is
  // cancelled, as the answerer closes it. Backwards from the first field the
  // focus wraps round to the last button, Cancel (No in a message).
  static void Act(const std::vector<std::string>& t) {
    auto arg = [&](size_t i) { return i < t.size() ? t[i] : std::string(); };
    const std::string action = arg(0);
    std::string text;
    std::vector<std::string> keys{"key", "--delay", "30", "Return"};
    if (action == "pin" || action == "unblock") {
      // The unblock dialog asks for the SO PIN alone: the service answers
      // the configured default user PIN as the new one.
      text = arg(1);
    } else if (action == "change") {
      text = arg(1) + "\t" + arg(2) + "\t" + arg(2);
    } else if (action == "label") {
      text = arg(1) + (t.size() > 2 ? "\t" + arg(2) : "");
    } else if (action == "button") {
      // OK or Yes answer 0 or 1; No answers 2 as the dialog's closing.
      if (arg(1) != "0" && arg(1) != "1") keys = {"key", "--delay", "30", "Tab", "Return"};
    } else if (action != "ok") {
      keys = {"key", "--delay", "30", "shift+Tab", "Return"};
    }
    if (!text.empty()) (void)dlgtest::Xdotool({"type", "--delay", "20", text});
    (void)dlgtest::Xdotool(keys);
  }

  bool WaitGone(const std::string& window) const {
    return kvtest::WaitUntil([&] {
      if (stop_) return true;
      const std::vector<std::string> shown = dlgtest::SearchWindows(kServiceWindows);
      return std::find(shown.begin(), shown.end(), window) == shown.end();
    });
  }

  void Record(const std::string& text) const {
    std::ofstream(record_, std::ios::app) << text << "\n";
  }

  static std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out.empty() ? "-" : out;
  }

  const std::string script_, record_;
  size_t next_ = 0;  // used by the player's thread alone
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvui

#endif
