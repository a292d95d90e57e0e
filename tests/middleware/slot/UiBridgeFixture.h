// Fixture of the dialog bridge suites: a private answerer directory (script
// and log), a channel of its own per test, a private runtime folder for the
// named objects of the test and of its answerers, and the end of every
// answerer the test caused to start.
//
// With KVTEST_UI_SERVICE=real (the suites' second CTest run, label gui) the
// bridge starts the dialog service itself in the answerer's place: the
// program built as a test program, so that its named objects follow the
// test's private folder, on an X server of the test program's own, and a
// player acts each script line out in its windows. Tests that need what only
// the answerer gives skip there with KV_ANSWERER_ONLY.
#ifndef UI_BRIDGE_FIXTURE_H
#define UI_BRIDGE_FIXTURE_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvTestSupport.h"
#include "UiBridge.h"
#include "UiDialogPlayer.h"
#include "UiAnswererPaths.h"

namespace kvui {

inline u32 ReadU32(const std::vector<unsigned char>& b, size_t off) {
  u32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + i);
  return v;
}

inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The value of "key=" in a log line.
inline std::string Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  size_t at = line.find(" " + tag);
  if (at == std::string::npos) {
    if (line.rfind(tag, 0) != 0) return "";
    at = 0;
  } else {
    ++at;
  }
  const size_t start = at + tag.size();
  return line.substr(start, line.find(' ', start) - start);
}

// True in the run with the dialog service itself.
inline bool RealService() {
  const char* mode = std::getenv("KVTEST_UI_SERVICE");
  return mode && std::string(mode) == "real";
}

// Skips a test in the run with the dialog service itself, saying why it
// needs the answerer. As the first statement of a test's body it also keeps
// the test out of that run's registration (kv_add_ui_service_runs), so that
// no X server, service or token is started for it.
#define KV_ANSWERER_ONLY(why) \
  if (::kvui::RealService()) GTEST_SKIP() << "with the dialog service itself: " << why

// The children of this process that serve the channel (their first argument
// is its name), ended or not, and those that have not yet replaced this
// program (a start between its fork and its exec): /proc/PID/stat is
// "PID (COMM) STATE PPID ...". An ended child (a zombie) shows no arguments
// any more: it is known by its program's name, the answerer's or the
// service's.
inline std::vector<pid_t> ServiceChildren(const std::string& channel) {
  std::string self;
  std::ifstream("/proc/self/comm") >> self;
  const auto commOf = [](const std::string& path) {
    return std::filesystem::path(path).filename().string().substr(0, 15);
  };
  const std::string answerer = commOf(kvtest::UiAnswererPath()),
                    service = commOf(KV_UI_REAL_SERVICE_PATH);
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program, first;
    std::getline(cmdline, program, '\0');
    std::getline(cmdline, first, '\0');
    const bool ended = state == "Z" && (comm == answerer || comm == service);
    if (first == channel || comm == self || ended)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

class UiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(setenv("KVUIANSWER_DIR", dir_.path().c_str(), 1), 0);
    ASSERT_EQ(KvCommonLibInit(), 0u);
    static u32 counter = 0;
    uiId_ = (static_cast<u32>(getpid()) << 8) | (++counter & 0xFF);
    kvtest::SetUiServicePath("");
    if (RealService()) {
      ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
      kvtest::SetUiServicePath(KV_UI_REAL_SERVICE_PATH);
      player_ = std::make_unique<DialogPlayer>(dir_.Path("script"), dir_.Path("played"));
    }
  }

  void TearDown() override {
    player_.reset();
    UiRelease();
    EndAnswerers();
    KvCommonLibRelease();
  }

  // Channel name as the bridge forms it: the UI id in upper-case hexadecimal
  // and the login name.
  std::string ChannelName() const {
    char id[16];
    std::snprintf(id, sizeof id, "%X", uiId_);
    const passwd* pw = getpwuid(getuid());
    return std::string(id) + (pw ? pw->pw_name : std::to_string(getuid()));
  }

  void Script(const std::string& text) { dir_.Write("script", text); }

  std::vector<std::string> Log(const std::string& prefix = "") const {
    std::ifstream in(dir_.Path("log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (prefix.empty() || line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

  // The deciphered blocks the answerer logged, in order.
  std::vector<std::vector<unsigned char>> Requests() const {
    std::vector<std::vector<unsigned char>> blocks;
    for (const std::string& line : Log("req ")) blocks.push_back(FromHex(Field(line, "block")));
    return blocks;
  }

  std::vector<pid_t> AnswererPids() const {
    std::vector<pid_t> pids;
    for (const std::string& line : Log("start "))
      pids.push_back(static_cast<pid_t>(std::atoi(Field(line, "pid").c_str())));
    return pids;
  }

  // Waits until `count` answerers have logged their start, which each does
  // once it serves its management channel; false when that is not seen
  // within the limit, which only guards against a hang.
  bool WaitForAnswerers(size_t count) const {
    return kvtest::WaitUntil([&] { return AnswererPids().size() >= count; });
  }

  // Answerers (or the service) started by the bridge are children of this
  // process: each one, also one that has not logged its start yet, is killed
  // by its pid and reaped before the runtime folder that holds its named
  // objects goes.
  void EndAnswerers() {
    for (pid_t pid : ServiceChildren(ChannelName())) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  u32 Init() { return UiInit(0, uiId_, nullptr); }

  // The windows played in the run with the dialog service itself: "TITLE\tLINE".
  std::vector<std::string> Played() const {
    std::ifstream in(dir_.Path("played"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  kvtest::PrivateRuntime runtime_{"kvuirt"};
  kvtest::TempDir dir_{"kvui"};
  u32 uiId_ = 0;
  std::unique_ptr<DialogPlayer> player_;
};

}  // namespace kvui

#endif
