// An open of a named mutex or shared memory that meets the object's file just
// after another process's last close removed it (the open holds the file, but
// the file has no name left) tries again and joins the object now under the
// name, rather than failing. The instant is made exact by wrapping openat
// (--wrap=openat): right after the join's open of the armed name, another
// live object's file is moved onto that name, which leaves the opened file
// with no link, as a last close followed by a new creator does.
//
// In the same way, a process's start sweeps the files that nobody holds (a
// killed maker's temporary file, an unheld hold file) and may take one that
// this process has just opened and not yet locked: right after the armed
// open, a second process starts and is waited for. The create or join tries
// again and succeeds.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "KvIpcFixture.h"

namespace {

// Armed by the test, disarmed by the first open of `g_leaf`.
std::string g_leaf;
std::string g_replacement;

// Armed by the test, disarmed by the first open that creates a file whose
// name starts with `g_sweptPrefix`: `g_starter` (a peer that starts its
// runtime on the line "start") then starts, and `g_startLine` and
// `g_sweptAway` (the opened name is gone after its start) tell what it did.
std::string g_sweptPrefix;
kvtest::Peer* g_starter = nullptr;
std::string g_startLine;
bool g_sweptAway = false;

void StartTheSweeper(int dirFd, const char* path) {
  g_sweptPrefix.clear();
  g_starter->WriteLine("start");
  g_startLine = g_starter->ReadLine();
  struct stat st {};
  g_sweptAway = fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

extern "C" int __real_openat(int dirFd, const char* path, int flags, ...);

extern "C" int __wrap_openat(int dirFd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = __real_openat(dirFd, path, flags, mode);
  if (fd >= 0 && !g_leaf.empty() && g_leaf == path) {
    g_leaf.clear();
    renameat(dirFd, g_replacement.c_str(), dirFd, path);
  }
  if (fd >= 0 && (flags & O_CREAT) != 0 && !g_sweptPrefix.empty() &&
      std::string(path).rfind(g_sweptPrefix, 0) == 0) {
    const int saved = errno;
    StartTheSweeper(dirFd, path);
    errno = saved;
  }
  return fd;
}

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::IpcTest;

const std::string kOk = "00000000";

struct Kind {
  const char* prefix;  // of the object's file
  const char* create;  // the peer's command that creates and holds one
  const char* close;
  std::function<u32(const std::string&, KV_HANDLE*)> open;  // an existing one only
  std::function<u32(KV_HANDLE)> destroy;
};

const Kind kKinds[] = {
    {"mtx.", "mutex-create ", "mutex-destroy",
     [](const std::string& n, KV_HANDLE* h) { return KvMutexOpen(n.c_str(), h); },
     [](KV_HANDLE h) { return KvMutexDestroy(h); }},
    {"shm.", "shm-open ", "shm-close",
     [](const std::string& n, KV_HANDLE* h) { return KvShareMemOpen(n.c_str(), 0, h); },
     [](KV_HANDLE h) { return KvShareMemClose(h); }},
};

TEST_F(IpcTest, OpenMeetingAJustRemovedFileJoinsTheObjectNowUnderTheName) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.prefix);
    const std::string size = kind.prefix[0] == 's' ? " 4096" : "";
    IpcPeer leaving, next;
    ASSERT_TRUE(leaving.ready());
    ASSERT_TRUE(next.ready());
    ASSERT_EQ(leaving.Cmd(kind.create + Name("gone") + size).substr(0, 8), kOk);
    ASSERT_EQ(next.Cmd(kind.create + Name("next") + size).substr(0, 8), kOk);
    g_leaf = kind.prefix + Name("gone");
    g_replacement = kind.prefix + Name("next");
    KV_HANDLE h = nullptr;
    EXPECT_EQ(kind.open(Name("gone"), &h), 0u);
    EXPECT_TRUE(g_leaf.empty()) << "the join never opened the armed name";
    g_leaf.clear();
    EXPECT_EQ(leaving.Cmd(kind.close), kOk);
    EXPECT_EQ(next.Cmd(kind.close), kOk);
    leaving.Finish();
    next.Finish();
    // The last closer of the object under the name removes its file.
    if (h) {
      EXPECT_EQ(kind.destroy(h), 0u);
    }
    struct stat st {};
    EXPECT_NE(lstat(Path(kind.prefix, "gone").c_str(), &st), 0);
    unlink(Path(kind.prefix, "gone").c_str());
  }
}

// Another process's start sweeps the file that a create or join has just
// opened and not yet locked: a mutex's or shared memory's temporary file
// (made whole under it before it gets its name), a hold file. The call
// makes the object all the same under its name: another process joins the
// mutex and the shared memory, and the hold file's name refers to the
// descriptor's file.
TEST_F(IpcTest, CreateWhoseFileAnotherStartSweptAtItsOpenTriesAgain) {
  struct Case {
    const char* what;
    std::string sweptPrefix;  // of the file opened at the instant of the sweep
    std::function<bool()> make;  // the call; true when it made the object
    std::function<void(kvtest::Peer&)> check;  // that the object is there under its name
    std::function<void()> end;
  };
  KV_HANDLE mutex = nullptr, shm = nullptr;
  int hold = -1;
  const auto ask = [](kvtest::Peer& peer, const std::string& line) {
    peer.WriteLine(line);
    return peer.ReadLine();
  };
  const Case cases[] = {
      {"mutex", ".new.", [&] { return KvMutexCreate(Name("swept").c_str(), &mutex) == 0; },
       [&](kvtest::Peer& peer) {
         EXPECT_EQ(ask(peer, "mutex-open " + Name("swept")), kOk);
         EXPECT_EQ(ask(peer, "mutex-destroy"), kOk);
       },
       [&] { EXPECT_EQ(KvMutexDestroy(mutex), 0u); }},
      {"shared memory", ".new.",
       [&] { return KvShareMemOpen(Name("sweptshm").c_str(), 64, &shm) == 0; },
       [&](kvtest::Peer& peer) {
         EXPECT_EQ(ask(peer, "shm-open " + Name("sweptshm") + " 0"), kOk);
         EXPECT_EQ(ask(peer, "shm-close"), kOk);
       },
       [&] { EXPECT_EQ(KvShareMemClose(shm), 0u); }},
      {"hold file", "hld." + Name("swepthold"),
       [&] { return (hold = KvHoldFileOpen(Name("swepthold").c_str())) >= 0; },
       [&](kvtest::Peer&) {
         struct stat byName {}, byFd{};
         ASSERT_EQ(stat(Path("hld.", "swepthold").c_str(), &byName), 0);
         ASSERT_EQ(fstat(hold, &byFd), 0);
         EXPECT_EQ(byName.st_ino, byFd.st_ino) << "the descriptor holds a file with no name";
       },
       [&] { KvHoldFileClose(Name("swepthold").c_str(), hold); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Peer starter({"ipc-late"});
    ASSERT_EQ(starter.ReadLine().substr(0, 4), "pid ");
    g_starter = &starter;
    g_sweptAway = false;
    g_startLine.clear();
    g_sweptPrefix = c.sweptPrefix;
    const bool made = c.make();
    const bool armed = !g_sweptPrefix.empty();
    g_sweptPrefix.clear();
    g_starter = nullptr;
    ASSERT_FALSE(armed) << "the call opened no such file";
    EXPECT_EQ(g_startLine, "ready " + kOk);
    EXPECT_TRUE(g_sweptAway) << "the other process's start left the file";
    EXPECT_TRUE(made);
    if (made) {
      c.check(starter);
      c.end();
    }
    EXPECT_EQ(ask(starter, "exit"), "bye");
    EXPECT_EQ(starter.Wait(), 0);
  }
}

}  // namespace
