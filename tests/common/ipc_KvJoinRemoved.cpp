// An open of a named mutex or shared memory that meets the object's file just
// after another process's last close removed it (the open holds the file, but
// the file has no name left) tries again and joins the object now under the
// name, rather than failing. The instant is made exact by wrapping openat
// (--wrap=openat): right after the join's open of the armed name, another
// live object's file is moved onto that name, which leaves the opened file
// with no link, as a last close followed by a new creator does.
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

}  // namespace
