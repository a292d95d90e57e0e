// Lock files inside one process: paths, the per-user directory, counted opens,
// the named lock's owner rules, refusal of links and foreign files, and many
// threads opening and closing the same objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KvIpcFixture.h"
#include "UnixFileRef.h"

namespace {

using kvipc::IpcTest;
using kvipc::UserDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct PathCase {
  const char* name;
  u32 kind;
  const char* leaf;
};

TEST(FileName2Path, BuildsThePathInTheUserDirectory) {
  const PathCase cases[] = {
      {"Global\\Dev 1/a", kFileKindMutex, "mtx.Global_Dev_1_a"},
      {"table", kFileKindShm, "shm.table"},
      {"plain", 7, "plain"},
  };
  for (const auto& c : cases) {
    char path[kKvMaxPath];
    ASSERT_NE(FileName2Path(c.name, c.kind, path, sizeof path), nullptr) << c.name;
    EXPECT_EQ(std::string(path), UserDir() + c.leaf);
  }
}

TEST(FileName2Path, RefusesEmptyNamesAndShortBuffers) {
  char path[kKvMaxPath];
  EXPECT_EQ(FileName2Path("", kFileKindMutex, path, sizeof path), nullptr);
  EXPECT_EQ(FileName2Path(nullptr, kFileKindMutex, path, sizeof path), nullptr);
  EXPECT_EQ(FileName2Path("x", kFileKindMutex, nullptr, sizeof path), nullptr);
  EXPECT_EQ(FileName2Path("..", 7, path, sizeof path), nullptr);
  const std::string expected = UserDir() + "mtx.x";
  const u32 exact = static_cast<u32>(expected.size() + 1);
  EXPECT_EQ(FileName2Path("x", kFileKindMutex, path, exact - 1), nullptr);
  EXPECT_NE(FileName2Path("x", kFileKindMutex, path, exact), nullptr);
}

// One folder per user directly in /dev/shm, whatever the environment says:
// no folder shared between users.
TEST(FileName2Path, DirectoryIsAPrivateFolderOfTheUserInDevShm) {
  ASSERT_EQ(std::getenv(KV_TEST_OBJECT_ROOT_ENV), nullptr);
  // A runtime folder of the user's own, closed to others, changes nothing.
  kvtest::TempDir runtime;
  ASSERT_TRUE(runtime.ok());
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path("x", kFileKindMutex, path, sizeof path), nullptr);
  const std::string dir = "/dev/shm/com.kvane.ipc." + std::to_string(geteuid()) + "/";
  EXPECT_EQ(std::string(path), dir + "mtx.x");
  struct stat user {};
  ASSERT_EQ(lstat(dir.c_str(), &user), 0);
  EXPECT_TRUE(S_ISDIR(user.st_mode));
  EXPECT_EQ(user.st_mode & 0777, 0700u);
  EXPECT_EQ(user.st_uid, geteuid());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(IpcTest, SecondOpenSharesTheRecordAndTheLastCloseRemovesTheFile) {
  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path(Name("count").c_str(), kFileKindShm, path, sizeof path), nullptr);
  u32 created = 9;
  BlkFileInfoTag* first = FileOpen(path, 64, 1, &created);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(created, 1u);
  BlkFileInfoTag* second = FileOpen(path, 64, 1, &created);
  EXPECT_EQ(second, first);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(first->openCount, 2u);
  struct stat st {};
  ASSERT_EQ(fstat(first->descriptor, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);

  EXPECT_EQ(FileClose(second), 0u);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(FileClose(first), 0u);
  EXPECT_FALSE(Exists(path));
}

TEST_F(IpcTest, OpenWithoutSizeNeedsALiveObjectAndNullCreatedDoesNothing) {
  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path(Name("absent").c_str(), kFileKindMutex, path, sizeof path), nullptr);
  u32 created = 0;
  EXPECT_EQ(FileOpen(path, 0, 0, &created), nullptr);
  EXPECT_EQ(FileOpen(path, 3, 0, nullptr), nullptr);
  EXPECT_FALSE(Exists(path));
}

TEST_F(IpcTest, NamedLockIsRecursiveAndOnlyItsOwnerReleasesIt) {
  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path(Name("owner").c_str(), kFileKindMutex, path, sizeof path), nullptr);
  u32 created = 0;
  BlkFileInfoTag* info = FileOpen(path, 3, 0, &created);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(FileMutexWait(info, 0), 0u);
  ASSERT_EQ(FileMutexWait(info, 0), 0u);
  u32 fromOther = 0, waitOther = 0;
  std::thread([&] {
    fromOther = FileMutexRelease(info);
    waitOther = FileMutexWait(info, 0);
  }).join();
  EXPECT_EQ(fromOther, KV_ERR_NOT_OWNER);
  EXPECT_EQ(waitOther, KV_ERR_TIMEOUT);
  EXPECT_EQ(FileMutexRelease(info), 0u);
  std::thread([&] { waitOther = FileMutexWait(info, 0); }).join();
  EXPECT_EQ(waitOther, KV_ERR_TIMEOUT);  // still held once
  EXPECT_EQ(FileMutexRelease(info), 0u);
  EXPECT_EQ(FileMutexRelease(info), KV_ERR_NOT_OWNER);
  EXPECT_EQ(FileClose(info), 0u);
}

TEST_F(IpcTest, TableIsGoneAfterTheLastDeinitUntilTheNextInit) {
  while (KvCommonLibRelease() == 0) {
  }
  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path(Name("table").c_str(), kFileKindMutex, path, sizeof path), nullptr);
  u32 created = 0;
  EXPECT_EQ(FileOpen(path, 3, 0, &created), nullptr);
  ASSERT_EQ(UnixIpcInit(), 0u);
  BlkFileInfoTag* info = FileOpen(path, 3, 0, &created);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(FileClose(info), 0u);
  EXPECT_EQ(UnixIpcDeinit(), 0u);
  EXPECT_EQ(FileOpen(path, 3, 0, &created), nullptr);
}

// A link planted under an object's name is never followed: the open fails and
// the link's target keeps its content and mode.
TEST_F(IpcTest, PlantedSymbolicLinkIsRefused) {
  // The target in a folder of the test's own, and each link taken away, also
  // when an assertion ends the test early.
  const kvtest::TempDir dir("kvlink");
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Write("target", std::string("keep"));
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  for (const char* kind : {"mtx.", "shm."}) {
    const std::string link = Path(kind, "link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const kvtest::AtScopeEnd removeLink([&] { unlink(link.c_str()); });
    KV_HANDLE h = nullptr;
    if (std::string(kind) == "mtx.") {
      EXPECT_EQ(KvMutexCreate(Name("link").c_str(), &h), KV_ERR_CREATE);
      EXPECT_EQ(KvMutexOpen(Name("link").c_str(), &h), KV_ERR_NOT_EXIST);
    } else {
      EXPECT_EQ(KvShareMemOpen(Name("link").c_str(), 4096, &h), KV_ERR_CREATE);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file in the directory that belongs to someone else is neither joined nor
// changed (only root can plant one there).
TEST_F(IpcTest, FileOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a foreign file";
  const std::string path = Path("shm.", "foreign");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  const kvtest::AtScopeEnd removeFile([&] { unlink(path.c_str()); });
  ASSERT_EQ(ftruncate(fd, 16), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  KV_HANDLE h = nullptr;
  EXPECT_EQ(KvShareMemOpen(Name("foreign").c_str(), 16, &h), KV_ERR_CREATE);
  EXPECT_EQ(KvShareMemOpen(Name("foreign").c_str(), 0, &h), KV_ERR_NOT_EXIST);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_uid, 65534u);
}

// Many threads open, lock and close the same objects; under AddressSanitizer
// this also shows that no record or transaction leaks.
TEST_F(IpcTest, ManyThreadsOpenAndCloseTheSameObjects) {
  const std::string mutexName = Name("busy"), shmName = Name("busyshm");
  std::atomic<int> failures{0};
  std::atomic<u32> inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        KV_HANDLE m = nullptr, s = nullptr;
        if (KvMutexCreate(mutexName.c_str(), &m) != 0 || KvMutexWait(m, KV_INFINITE) != 0) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++failures;  // the lock must exclude
        inside.fetch_sub(1);
        if (KvMutexRelease(m) != 0 || KvMutexDestroy(m) != 0) ++failures;
        u32 value = static_cast<u32>(i);
        if (KvShareMemOpen(shmName.c_str(), 64, &s) != 0 ||
            KvShareMemWrite(s, 4, &value, sizeof value) != 0 || KvShareMemClose(s) != 0)
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
