// Hold files: joined by name, kept while any description holds a lock on
// them (a description opened again from a joined one too, as a fork's holds
// are taken), removed by the closer that finds none; names planted as links,
// FIFOs or folders are refused and left as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "KvFd.h"
#include "KvIpcFixture.h"

namespace {

using kvipc::IpcTest;

// lstat looks at the name itself, so a planted link counts as present whatever it points to.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// An inode number is unique only within its device, so both must match; a failed fstat counts as
// different.
bool SameFile(int a, int b) {
  struct stat first {}, second{};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

TEST_F(IpcTest, HoldFileGoesWithTheLastDescriptionThatHoldsALock) {
  const std::string name = Name("hold");
  const std::string path = Path("hld.", "hold");
  const int first = KvHoldFileOpen(name.c_str());
  const int second = KvHoldFileOpen(name.c_str());
  ASSERT_GT(first, STDERR_FILENO);
  ASSERT_GT(second, STDERR_FILENO);
  EXPECT_TRUE(SameFile(first, second));
  EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  // This must be a description of its own, not a duplicate: a dup of first would share first's
  // locks.
  kv::Fd again(KvFdOpenAgain(first));
  ASSERT_GT(again.get(), STDERR_FILENO);
  EXPECT_TRUE(SameFile(first, again.get()));
  // The zeroing matters: an open file description lock is refused unless l_pid is 0.
  struct flock byte {};
  byte.l_type = F_RDLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 3;
  byte.l_len = 1;
  ASSERT_EQ(fcntl(again.get(), F_OFD_SETLK, &byte), 0);

  KvHoldFileClose(name.c_str(), first);
  EXPECT_TRUE(Exists(path)) << "removed under the other joiner";
  KvHoldFileClose(name.c_str(), second);
  EXPECT_TRUE(Exists(path)) << "removed under a lock of a description opened again";
  again.Reset();
  // Reset dropped the last lock but removes nothing, so the file still stands; this new open and
  // close is the closer that finds no other lock and removes it.
  KvHoldFileClose(name.c_str(), KvHoldFileOpen(name.c_str()));
  EXPECT_FALSE(Exists(path)) << "left behind by the last closer";
}

TEST_F(IpcTest, HoldFileNamesPlantedAsOtherThingsAreRefused) {
  const std::string name = Name("planted");
  const std::string path = Path("hld.", "planted");
  const std::string target = Path("", "target");
  { kv::Fd made(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)); }
  ASSERT_TRUE(Exists(target));
  const std::function<int()> plants[] = {
      [&] { return symlink(target.c_str(), path.c_str()); },
      [&] { return link(target.c_str(), path.c_str()); },
      [&] { return mkfifo(path.c_str(), 0600); },
      [&] { return mkdir(path.c_str(), 0700); },
  };
  for (const auto& plant : plants) {
    ASSERT_EQ(plant(), 0);
    EXPECT_EQ(KvHoldFileOpen(name.c_str()), -1);
    // The descriptor is for /dev/null, not for the planted object, so the close must leave the
    // name in place.
    KvHoldFileClose(name.c_str(), open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(Exists(path)) << "a planted name was removed";
    // unlink fails on a directory, so rmdir clears the mkdir case; the path has to be free for the
    // next plant.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
  unlink(target.c_str());
  EXPECT_EQ(KvHoldFileOpen(""), -1);
  EXPECT_EQ(KvHoldFileOpen(nullptr), -1);
  EXPECT_EQ(KvHoldFileOpen("a/b"), -1);
}

}  // namespace
