// Shared memory inside one process: sizes, bounds of reads and writes, the
// recursive block lock, the executable path and the per-process block.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "KvIpcFixture.h"

namespace {

using kvipc::IpcTest;

TEST_F(IpcTest, SizeZeroNeedsALiveBlockAndAFreshBlockReadsZero) {
  KV_HANDLE h = nullptr;
  EXPECT_EQ(KvShareMemOpen(Name("fresh").c_str(), 0, &h), KV_ERR_NOT_EXIST);
  ASSERT_EQ(KvShareMemOpen(Name("fresh").c_str(), 4096, &h), 0u);
  u32 size = 0;
  EXPECT_EQ(KvShareMemGetSize(h, &size), 0u);
  EXPECT_EQ(size, 4096u);
  void* data = nullptr;
  ASSERT_EQ(KvShareMemGetData(h, &data), 0u);
  EXPECT_EQ(KvMemCmpValue(data, 0, 4096), 0);
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

struct RangeCase {
  u32 offset;
  u32 length;
  u32 expected;
};

TEST_F(IpcTest, ReadsAndWritesStayInsideTheBlock) {
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvShareMemOpen(Name("range").c_str(), 256, &h), 0u);
  std::vector<u8> buffer(64, 0xA5);
  const RangeCase cases[] = {
      {248, 16, KV_ERR_NO_MEMORY},  // 8 bytes past the end
      {256, 0, KV_OK},
      {240, 16, KV_OK},
      {0xFFFFFFF0u, 32, KV_ERR_NO_MEMORY},  // the sum wraps 32 bits
      {257, 0, KV_ERR_NO_MEMORY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KvShareMemWrite(h, c.offset, buffer.data(), c.length), c.expected) << c.offset;
    EXPECT_EQ(KvShareMemRead(h, c.offset, buffer.data(), c.length), c.expected) << c.offset;
  }
  EXPECT_EQ(KvShareMemRead(h, 0, nullptr, 1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

TEST_F(IpcTest, BlockLockIsRecursiveAroundReadAndWrite) {
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvShareMemOpen(Name("lock").c_str(), 32, &h), 0u);
  ASSERT_EQ(KvShareMemLock(h), 0u);
  const u8 value = 7;
  EXPECT_EQ(KvShareMemWrite(h, 0, &value, 1), 0u);
  u32 other = 0;
  std::thread([&] { other = KvShareMemLockTimeout(h, 0); }).join();
  EXPECT_EQ(other, KV_ERR_TIMEOUT);
  EXPECT_EQ(KvShareMemUnlock(h), 0u);
  EXPECT_EQ(KvShareMemUnlock(h), KV_ERR_NOT_OWNER);
  EXPECT_EQ(KvShareMemClose(h), 0u);
}

// A second open in the process that asks for more room than the first gets a
// mapping of what it asked for.
TEST_F(IpcTest, LargerSecondOpenInTheProcessGetsItsSize) {
  KV_HANDLE small = nullptr, large = nullptr;
  ASSERT_EQ(KvShareMemOpen(Name("grow").c_str(), 16, &small), 0u);
  ASSERT_EQ(KvShareMemOpen(Name("grow").c_str(), 8192, &large), 0u);
  u32 size = 0;
  EXPECT_EQ(KvShareMemGetSize(large, &size), 0u);
  EXPECT_EQ(size, 8192u);
  const u8 value = 1;
  EXPECT_EQ(KvShareMemWrite(large, 8191, &value, 1), 0u);
  EXPECT_EQ(KvShareMemGetSize(small, &size), 0u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(KvShareMemClose(small), 0u);
  EXPECT_EQ(KvShareMemClose(large), 0u);
}

TEST_F(IpcTest, ShareMemArgumentsAndHandlesAreChecked) {
  KV_HANDLE h = nullptr;
  int security = 0;
  EXPECT_EQ(KvShareMemCreate2(nullptr, &security, "x", 16, &h), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvShareMemOpen2(&security, "x", &h), KV_ERR_NOT_SUPPORTED);
  EXPECT_EQ(KvShareMemOpen("", 16, &h), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvShareMemOpen("x", 16, nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvShareMemClose(nullptr), KV_ERR_BAD_ARGUMENT);
  u32 notAShm[8] = {0x4553454D};
  void* data = nullptr;
  EXPECT_EQ(KvShareMemGetData(notAShm, &data), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvShareMemLock(notAShm), KV_ERR_BAD_ARGUMENT);
}

TEST(GetExecutableFilePath, GivesTheCanonicalProgramPath) {
  char path[4096];
  EXPECT_EQ(GetExecutableFilePath(path, sizeof path), 0u);
  char expected[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
  EXPECT_STREQ(path, expected);
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetExecutableFilePath(small, sizeof small), 0u);
  EXPECT_LT(strnlen(small, sizeof small), sizeof small);  // bounded, terminated
}

// The per-process block records one attachment per runtime start and goes
// away with the last end.
TEST(PerProcessBlock, ExistsWhileTheRuntimeRuns) {
  const std::string name = kvipc::BlockPath("/proc/self/exe", getpid());
  ASSERT_EQ(KvCommonLibInit(), 0u);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  void* map = mmap(nullptr, 32, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  u32 words[8];
  std::memcpy(words, map, sizeof words);
  munmap(map, 32);
  EXPECT_EQ(words[0], 0x53484400u);
  EXPECT_EQ(words[1], 1u);  // live
  EXPECT_EQ(words[2], 1u);  // one attachment
  EXPECT_EQ(words[6], static_cast<u32>(getpid()));
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_LT(open(name.c_str(), O_RDONLY | O_CLOEXEC), 0);
}

// A block left by an ended process with this process's id is not joined: it
// is replaced, and its stored table address is never used.
TEST(PerProcessBlock, LeftoverOfAnEndedProcessIsReplaced) {
  // A folder of the test's own: another test's process starting meanwhile
  // would sweep the forged block away first.
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string name = kvipc::BlockPath("/proc/self/exe", getpid());
  kvipc::MakeUserDir();
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 32), 0);
  const u32 leftover[8] = {0x53484400u, 1, 3, 0, 0xDEADBEEF, 0x12345678,
                           static_cast<u32>(getpid()), 1};
  ASSERT_EQ(write(fd, leftover, sizeof leftover), 32);
  close(fd);
  ASSERT_EQ(KvCommonLibInit(), 0u);
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvShareMemOpen("kvt-leftover", 16, &h), 0u);
  EXPECT_EQ(KvShareMemClose(h), 0u);
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_LT(open(name.c_str(), O_RDONLY | O_CLOEXEC), 0);
}

// Another user takes this process's block name in the system-wide
// shared-memory folder: the runtime does not meet it (its block lives in the
// user's own folder) and leaves it as it is.
TEST(PerProcessBlock, NameTakenInTheSharedFolderIsNotOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a foreign block";
  const std::string name = kvipc::BlockName("/proc/self/exe", getpid());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  const u32 planted[8] = {0x53484400u, 1, 1, 0, 0xDEADBEEF, 0x12345678,
                          static_cast<u32>(getpid()), 0};
  ASSERT_EQ(write(fd, planted, sizeof planted), 32);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(KvCommonLibInit(), 0u);
  KV_HANDLE h = nullptr;
  EXPECT_EQ(KvShareMemOpen("kvt-foreign-block", 16, &h), 0u);
  if (h) {
    EXPECT_EQ(KvShareMemClose(h), 0u);
  }
  EXPECT_EQ(KvCommonLibRelease(), 0u);
  u32 words[8] = {};
  EXPECT_EQ(pread(fd, words, sizeof words, 0), 32);
  EXPECT_EQ(std::memcmp(words, planted, sizeof planted), 0);
  close(fd);
  shm_unlink(name.c_str());
}

}  // namespace
