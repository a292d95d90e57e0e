// Fixture and helpers for the named-object tests: unique names per test, a
// peer process running the "ipc" role, and a check that each test leaves no
// lock files and no semaphore sets behind.
#ifndef KV_IPC_FIXTURE_H
#define KV_IPC_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvIpc.h"
#include "KvTestSupport.h"

namespace kvipc {

// Written out here rather than asked of the library: the directory rule is
// part of what the tests check.
inline std::string UserDir() {
  return "/dev/shm/com.kvane.ipc/" + std::to_string(geteuid()) + "/";
}

inline u32 EventKey(const std::string& name) {
  return UnixName2Key(KV_KEY_KIND_EVENT, (UserDir() + name).c_str());
}

inline std::string Hex(u32 v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Keys of every System V semaphore set of the machine.
inline std::set<u32> SemKeys() {
  std::ifstream in("/proc/sysvipc/sem");
  std::set<u32> keys;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0;
    if (fields >> key) keys.insert(static_cast<u32>(key));
  }
  return keys;
}

inline std::vector<std::string> FilesContaining(const std::string& fragment) {
  std::vector<std::string> found;
  DIR* dir = opendir(UserDir().c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.find(fragment) != std::string::npos) found.push_back(name);
  }
  closedir(dir);
  return found;
}

inline std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// Name of the per-process block of a process running the given program.
inline std::string BlockName(const std::string& program, pid_t pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/kv.%08x.%d",
                UnixName2Key(KV_KEY_KIND_PLAIN, CanonicalPath(program).c_str()),
                static_cast<int>(pid));
  return name;
}

// A second process in the "ipc" role; Cmd sends one command and returns the
// answer line.
class IpcPeer : public kvtest::Peer {
 public:
  explicit IpcPeer(const std::string& program = "", const std::vector<std::string>& prefix = {})
      : Peer(Args(program, prefix), prefix.empty() ? program : prefix.front()),
        program_(program.empty() ? kvtest::PeerPath() : program) {
    ready_ = ReadLine() == "ready 00000000";
    peerPid_ = static_cast<pid_t>(std::atoi(Cmd("pid").substr(9).c_str()));
  }
  bool ready() const { return ready_; }
  std::string Cmd(const std::string& line) {
    WriteLine(line);
    return ReadLine();
  }
  // Ends the peer with SIGKILL and removes what only its own end would have
  // removed: its per-process block.
  void KillHard() {
    Kill(SIGKILL);
    Wait();
    shm_unlink(BlockName(program_, peerPid_).c_str());
  }
  // Lets the peer end normally.
  void Finish() {
    WriteLine("exit");
    ReadLine();
    Wait();
  }

 private:
  static std::vector<std::string> Args(const std::string& program,
                                       const std::vector<std::string>& prefix) {
    std::vector<std::string> args;
    if (!prefix.empty()) {
      args.assign(prefix.begin() + 1, prefix.end());
      args.push_back(program);
    }
    args.push_back("ipc");
    return args;
  }
  std::string program_;
  pid_t peerPid_ = -1;
  bool ready_ = false;
};

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KvCommonLibInit(), 0u);
    static int counter = 0;
    prefix_ = "kvt" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";
  }
  void TearDown() override {
    while (KvCommonLibRelease() == 0) {
    }
    EXPECT_EQ(FilesContaining(prefix_), std::vector<std::string>{}) << "lock files left behind";
    const std::set<u32> keys = SemKeys();
    for (u32 key : eventKeys_) EXPECT_EQ(keys.count(key), 0u) << "semaphore set left behind";
  }
  std::string Name(const std::string& base) const { return prefix_ + base; }
  std::string EventName(const std::string& base) {
    const std::string name = Name(base);
    eventKeys_.push_back(EventKey(name));
    return name;
  }
  std::string Path(const std::string& kindPrefix, const std::string& base) const {
    return UserDir() + kindPrefix + Name(base);
  }

  std::string prefix_;
  std::vector<u32> eventKeys_;
};

}  // namespace kvipc

#endif
