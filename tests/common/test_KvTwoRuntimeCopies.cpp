// Two copies of the common runtime in one process (the program's own and one
// in a shared object) share the per-process block, the file table and so one
// descriptor per lock file.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "KvIpcFixture.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

using kvipc::IpcTest;

u32 Attachments() {
  const int fd = open(kvipc::BlockPath("/proc/self/exe", getpid()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  u32 words[8] = {};
  const bool ok = pread(fd, words, sizeof words, 0) == sizeof words;
  close(fd);
  return ok ? words[2] : 0;
}

int DescriptorsOn(const std::string& path) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++count;
  }
  closedir(dir);
  return count;
}

// The entries of the second copy (see KvRuntimeCopy.cpp).
struct CopyEntries {
  u32 (*init)();
  u32 (*release)();
  void* (*open)(const char*, u32, u32*);
  u32 (*close)(void*);
};

template <typename Fn>
void Bind(void* lib, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(lib, name));
}

// Loads the second copy; null when it or one of its entries is missing.
void* LoadCopy(CopyEntries* entries) {
  void* lib = dlopen(KV_RUNTIME_COPY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  Bind(lib, "KvCopyLibInit", &entries->init);
  Bind(lib, "KvCopyLibRelease", &entries->release);
  Bind(lib, "KvCopyFileOpen", &entries->open);
  Bind(lib, "KvCopyFileClose", &entries->close);
  if (entries->init && entries->release && entries->open && entries->close) return lib;
  dlclose(lib);
  return nullptr;
}

TEST_F(IpcTest, TwoRuntimeCopiesShareOneTableAndOneDescriptor) {
  CopyEntries copy{};
  void* lib = LoadCopy(&copy);
  ASSERT_NE(lib, nullptr) << KV_RUNTIME_COPY_PATH;
  const auto [copyInit, copyRelease, copyOpen, copyClose] = copy;

  EXPECT_EQ(Attachments(), 1u);
  ASSERT_EQ(copyInit(), 0u);
  EXPECT_EQ(Attachments(), 2u);

  char path[kKvMaxPath];
  ASSERT_NE(FileName2Path(Name("both").c_str(), kFileKindShm, path, sizeof path), nullptr);
  u32 created = 0, copyCreated = 9;
  BlkFileInfoTag* ours = FileOpen(path, 64, 1, &created);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(created, 1u);
  void* theirs = copyOpen(Name("both").c_str(), 64, &copyCreated);
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(copyCreated, 0u);
  EXPECT_EQ(ours->openCount, 2u);
  EXPECT_EQ(DescriptorsOn(path), 1);
  EXPECT_EQ(copyClose(theirs), 0u);
  EXPECT_EQ(FileClose(ours), 0u);

  // The program's copy ends first; the shared object's copy is then the last
  // and removes the block and the table.
  while (KvCommonLibRelease() == 0) {
  }
  EXPECT_EQ(Attachments(), 1u);
  EXPECT_EQ(copyRelease(), 0u);
  EXPECT_LT(open(kvipc::BlockPath("/proc/self/exe", getpid()).c_str(), O_RDONLY | O_CLOEXEC), 0);
  dlclose(lib);
}

// The address of this process's table, as the per-process block gives it.
u64 TableAddress() {
  const int fd = open(kvipc::BlockPath("/proc/self/exe", getpid()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  u64 address = 0;
  const bool ok = pread(fd, &address, sizeof address, 16) == sizeof address;
  close(fd);
  return ok ? address : 0;
}

// A copy of another build whose table is laid out otherwise (the table's tag,
// its first field in every layout, tells) does not join the table: its named
// objects fail instead of meeting the maps and mutex where they are not.
TEST_F(IpcTest, ACopyNeverJoinsATableOfAnotherLayout) {
  const u64 address = TableAddress();
  ASSERT_NE(address, 0u);
  auto* tag = reinterpret_cast<u32*>(static_cast<uintptr_t>(address));
  const u32 ours = *tag;
  *tag = 0x46544142u;  // "BATF": the layout with the table's mutex in place
  kvtest::AtScopeEnd restore([&] { *tag = ours; });
  CopyEntries copy{};
  void* lib = LoadCopy(&copy);
  ASSERT_NE(lib, nullptr) << KV_RUNTIME_COPY_PATH;
  const auto [copyInit, copyRelease, copyOpen, copyClose] = copy;

  (void)copyInit();
  EXPECT_EQ(Attachments(), 1u) << "the copy joined the table";
  u32 created = 9;
  void* theirs = copyOpen(Name("foreign").c_str(), 64, &created);
  EXPECT_EQ(theirs, nullptr) << "the copy opened a named object through the table";
  if (theirs) {
    EXPECT_EQ(copyClose(theirs), 0u);
  }
  *tag = ours;
  while (copyRelease() == 0) {
  }
  EXPECT_EQ(Attachments(), 1u);
  dlclose(lib);
}

// Mappings of the file at path in this process.
int MappingsOf(const std::string& path) {
  std::ifstream in("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      ++count;
  return count;
}

// Another runtime copy of this process may be filling the block (tag written,
// process id not yet, spin word held) when this copy attaches: the block is
// waited for and joined, never taken for a leftover and replaced.
TEST(PerProcessBlock, BlockBeingFilledByAnotherCopyIsJoined) {
  const std::string name = kvipc::BlockPath("/proc/self/exe", getpid());
  kvipc::MakeUserDir();
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The other copy holds the block as every attached copy does.
  struct flock hold {};
  hold.l_type = F_RDLCK;
  hold.l_whence = SEEK_SET;
  hold.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &hold), 0);
  kvtest::AtScopeEnd closeHold([fd] { close(fd); });
  ASSERT_EQ(ftruncate(fd, 32), 0);
  void* map = mmap(nullptr, 32, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* words = static_cast<u32*>(map);
  words[0] = 0x53484400u;  // tag
  words[3] = 1;            // spin word held by the other copy

  int otherTable = 0, ourTable = 0;
  void* block = nullptr;
  void* used = nullptr;
  std::atomic<bool> attached{false};
  std::thread attach([&] {
    used = SHDataInit(&ourTable, &block);
    attached = true;
  });
  // The attaching copy maps the block before it looks at the spin word, and
  // cannot get past the held spin word: once its mapping shows, it has found
  // the block in the middle of being filled.
  const auto start = std::chrono::steady_clock::now();
  while (MappingsOf(name) < 2 && std::chrono::steady_clock::now() - start < std::chrono::minutes(1))
    usleep(1000);
  EXPECT_EQ(MappingsOf(name), 2) << "the other copy never mapped the block";
  EXPECT_FALSE(attached) << "attached past a held spin word";
  // The block names this process first, as a copy filling it would within
  // microseconds: a held spin word of an unnamed block is taken for a leftover
  // after a second, and a loaded machine may delay the test that long.
  words[6] = static_cast<u32>(getpid());
  words[7] = kvipc::StartTicksOf(getpid());
  const u64 address = reinterpret_cast<uintptr_t>(&otherTable);
  std::memcpy(&words[4], &address, sizeof address);
  words[2] = 1;  // attachments
  __atomic_store_n(&words[1], 1u, __ATOMIC_RELEASE);  // live
  __atomic_store_n(&words[3], 0u, __ATOMIC_RELEASE);  // spin word free
  attach.join();

  EXPECT_EQ(used, &otherTable);
  EXPECT_EQ(words[2], 2u);
  u8 last = 9;
  if (block) {
    EXPECT_EQ(SHDataDeinit(block, &last), 0u);
    EXPECT_EQ(last, 0u);
  }
  EXPECT_EQ(SHDataDeinit(map, &last), 0u);  // the other copy's detach
  EXPECT_EQ(last, 1u);
  EXPECT_LT(open(name.c_str(), O_RDONLY | O_CLOEXEC), 0);
  unlink(name.c_str());
}

}  // namespace
