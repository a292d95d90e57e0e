// Fixture and helpers for the named-object tests: unique names per test, a
// peer process running the "ipc" role, and a check that each test leaves no
// lock files and no semaphore sets behind.
#ifndef KV_IPC_FIXTURE_H
#define KV_IPC_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvIpc.h"
#include "KvObjectRootTestSeam.h"
#include "KvTestSupport.h"

namespace kvipc {

// Written out here rather than asked of the library: the directory rule is
// part of what the tests check. A folder per user id directly in /dev/shm (in
// the test's own folder when the seam of the objects' place is set).
inline std::string UserDir() {
  const char* root = std::getenv(KV_TEST_OBJECT_ROOT_ENV);
  const std::string base = root && root[0] == '/' ? root : "/dev/shm";
  return base + "/com.kvane.ipc." + std::to_string(geteuid()) + "/";
}

// The event file of a name (bytes that a file name cannot carry as %XX) and
// the id of the semaphore set that it names; -1 when there is none.
inline std::string EventFile(const std::string& name) {
  std::string leaf = "evt.";
  for (unsigned char c : name) {
    if (c <= ' ' || c == '/' || c == '\\' || c == '%' || c >= 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      leaf += hex;
    } else {
      leaf += static_cast<char>(c);
    }
  }
  return UserDir() + leaf;
}

// An event file holds the magic "EVT2", the set's id and its creation time.
constexpr u32 kEventFileMagic = 0x32545645u;

// The id of the set that the event file at path names; -1 when it names none.
inline int EventFileSetId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char data[16] = {};
  if (!in.read(reinterpret_cast<char*>(data), sizeof data)) return -1;
  u32 magic = 0;
  int id = -1;
  std::memcpy(&magic, data, 4);
  std::memcpy(&id, data + 4, 4);
  return magic == kEventFileMagic ? id : -1;
}

inline int EventSetId(const std::string& name) { return EventFileSetId(EventFile(name)); }

inline std::string Hex(u32 v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Ids of every System V semaphore set of the machine.
inline std::set<int> SemIds() {
  std::ifstream in("/proc/sysvipc/sem");
  std::set<int> ids;
  std::string line;
  std::getline(in, line);  // header: key semid perms ...
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = -1;
    if (fields >> key >> id) ids.insert(id);
  }
  return ids;
}

// Waits until `count` processes or threads are blocked waiting on semaphore
// `num` of a set (semctl GETNCNT), the explicit sign that a peer is inside its
// wait. False when that is not seen within the limit, which only guards
// against a hang.
inline bool WaitForSemWaiters(int id, int num, int count, int limitMs = 30000) {
  for (int waited = 0; waited < limitMs; ++waited) {
    if (semctl(id, num, GETNCNT) >= count) return true;
    usleep(1000);
  }
  return false;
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

// Start time of a process in clock ticks since boot, field 22 of
// /proc/<pid>/stat (proc(5)), low 32 bits.
inline u32 StartTicksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  return static_cast<u32>(std::stoull(field));
}

// Name of the per-process block of a process running the given program in
// our PID namespace, and the block's file in the object directory.
inline std::string BlockName(const std::string& program, pid_t pid) {
  struct stat ns {};
  stat("/proc/self/ns/pid", &ns);
  char name[96];
  std::snprintf(name, sizeof name, "/kv.%08x.%d.%llu",
                UnixName2Key(KV_KEY_KIND_PLAIN, CanonicalPath(program).c_str()),
                static_cast<int>(pid), static_cast<unsigned long long>(ns.st_ino));
  return name;
}

inline std::string BlockPath(const std::string& program, pid_t pid) {
  return UserDir() + BlockName(program, pid).substr(1);
}

// Makes the object directory as the runtime would, for tests that place
// files before the runtime starts.
inline void MakeUserDir() {
  std::string dir = UserDir();
  dir.pop_back();
  if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 0700);
}

// A second process in the "ipc" role; Cmd sends one command and returns the
// answer line.
class IpcPeer : public kvtest::Peer {
 public:
  explicit IpcPeer(const std::string& program = "", const std::vector<std::string>& prefix = {})
      : Peer(Args(program, prefix), prefix.empty() ? program : prefix.front()),
        program_(program.empty() ? kvtest::PeerPath() : program) {
    readyLine_ = ReadLine();
    ready_ = readyLine_ == "ready 00000000";
    peerPid_ = static_cast<pid_t>(std::atoi(Cmd("pid").substr(9).c_str()));
  }
  bool ready() const { return ready_; }
  // The first line: "ready" and the result of the runtime's start.
  const std::string& readyLine() const { return readyLine_; }
  std::string Cmd(const std::string& line) {
    WriteLine(line);
    return ReadLine();
  }
  // Ends the peer with SIGKILL and removes what only its own end would have
  // removed: its per-process block.
  void KillHard() {
    Kill(SIGKILL);
    Wait();
    unlink(BlockPath(program_, peerPid_).c_str());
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
  std::string readyLine_;
  bool ready_ = false;
};

// Starts a process of the user in the user's real folder rather than the
// test's private one, as the other suites' processes do, and lets it end: its
// start sweeps that folder. False when it did not start.
inline bool StartInTheUsersFolder() {
  IpcPeer other(kvtest::PeerPath(), {"/usr/bin/env", "-u", KV_TEST_OBJECT_ROOT_ENV});
  if (!other.ready()) return false;
  other.Finish();
  return true;
}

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
    // Event files are among them: the last close removes an event's file
    // together with its set.
    EXPECT_EQ(FilesContaining(prefix_), std::vector<std::string>{}) << "lock files left behind";
    const std::set<int> ids = SemIds();
    for (int id : eventSets_) EXPECT_EQ(ids.count(id), 0u) << "semaphore set left behind";
  }
  std::string Name(const std::string& base) const { return prefix_ + base; }
  std::string EventName(const std::string& base) { return Name(base); }
  // Notes the set of an open event, checked for removal at the end.
  int WatchEventSet(const std::string& name) {
    const int id = EventSetId(name);
    if (id >= 0) eventSets_.push_back(id);
    return id;
  }
  std::string Path(const std::string& kindPrefix, const std::string& base) const {
    return UserDir() + kindPrefix + Name(base);
  }

  std::string prefix_;
  std::vector<int> eventSets_;
};

}  // namespace kvipc

#endif
