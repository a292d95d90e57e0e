// The per-process block "kv.%08x.%u.%llu" (key of the executable, process id,
// PID namespace): a 32-byte file in the caller's private object directory,
// mapped shared, through which every runtime copy loaded into one process
// finds the one IPC file table of that process. Kept out of the system-wide
// shared-memory folder, so that no other user can take the names of coming
// processes. The PID namespace in the name keeps apart processes with one id
// in two namespaces (containers sharing the folder). Every attached copy holds
// a shared lock of its own (an open-file-description lock) on the block, so a
// block nobody holds is a leftover of an ended process: one under our name is
// replaced even when it carries our id and start time, and the next process
// of the user removes the others.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "KvCore.h"
#include "KvIpc.h"
#include "KvSafeStr.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

constexpr u32 kShDataTag = 0x53484400;
constexpr u32 kStateNew = 0;
constexpr u32 kStateLive = 1;
constexpr u32 kStateRemoving = 2;
constexpr int kAttachAttempts = 50;  // each pass replaces at most one leftover
constexpr int kWaitTries = 100;      // 10 ms apart: a second for a held spin word
constexpr char kBlockPrefix[] = "kv.";

// Fields are read and written with atomic accesses: the runtime copies of one
// process use the block from several threads, guarded by `spin`.
struct BlkShDataTag {
  u32 tag;
  u32 state;        // 0 new, 1 live, 2 being removed
  u32 attachments;  // guarded by spin
  u32 spin;         // 0 free, 1 held
  u64 table;        // address of the process's BlkSHFileDataTag; guarded by spin
  u32 pid;          // the process that filled the block
  // Low 32 bits of that process's start time (in the place the layout keeps
  // reserved): a block left by an ended process with the same id differs here.
  u32 startTime;
};
static_assert(sizeof(BlkShDataTag) == 32, "the per-process block is 32 bytes");

pthread_mutex_t s_shDataMutex = PTHREAD_MUTEX_INITIALIZER;  // this copy's attach and detach
int s_blockFd = -1;  // this copy's hold on the block; guarded by s_shDataMutex

template <typename T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
bool TrySpin(BlkShDataTag* b) {
  u32 expected = 0;
  return __atomic_compare_exchange_n(&b->spin, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}
void FreeSpin(BlkShDataTag* b) { Store(b->spin, 0u); }

// Start time of this process in clock ticks since boot (field 22 of
// /proc/self/stat), low 32 bits; 0 when unreadable.
u32 ProcessStartTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (fields >> field); ++index)
    if (index == 22) return static_cast<u32>(std::strtoull(field.c_str(), nullptr, 10));
  return 0;
}

// Identity of the caller's PID namespace (the inode of its /proc entry); 0
// when it cannot be read. No block is named without it: two processes with
// one id in two namespaces would share a block and one would take the
// other's table address.
unsigned long long PidNamespaceId() {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// True while some runtime copy holds the block open; such locks belong to the
// open file description, so those of this process's other copies count too.
// A block whose locks cannot be read counts as held: removing a live one
// would part its process from its table.
bool HeldByACopy(int fd) { return KvFdBytesLockedElsewhere(fd, 0, 1) != 0; }

bool HoldBlock(int fd) { return KvFdLockBytes(fd, F_RDLCK, 0, 1) != 0; }

class ScopedLock {
 public:
  ScopedLock() { UnixNamelessMtxLock(&s_shDataMutex, KV_INFINITE); }
  ~ScopedLock() { UnixNamelessMtxUnlock(&s_shDataMutex); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
};

// The block's place: the object directory and the file name in it.
struct BlockPlace {
  int dir = -1;
  std::string leaf;
};

// Removes the name only while it still refers to the object we inspected.
void UnlinkIfSame(const BlockPlace& place, int fd) {
  if (KvSameFileAt(place.dir, place.leaf.c_str(), fd)) unlinkat(place.dir, place.leaf.c_str(), 0);
}

// The place of this process's block; dir -1 when the directory is refused.
BlockPlace PlaceOfBlock() {
  BlockPlace place;
  char name[256];
  u32 length = sizeof name;
  char dir[kKvMaxPath];
  if (SHDataBlockName(static_cast<u32>(getpid()), name, &length) != KV_OK ||
      KvObjectUserDir(dir, sizeof dir) != KV_OK)
    return place;
  const std::string path = std::string(dir) + (name + 1);  // without the leading '/'
  const char* leaf = nullptr;
  place.dir = KvObjectDirOpen(path.c_str(), &leaf);
  if (place.dir >= 0) place.leaf = leaf;
  return place;
}

enum class Opened { kBlock, kRetry, kFail };

// Creates the block or opens an existing one of ours that has been sized.
Opened OpenBlockObject(const BlockPlace& place, int* pFd) {
  const char* leaf = place.leaf.c_str();
  // Held, sized and its space reserved before it gets its name: a block that
  // nobody holds is a leftover, and a full file system fails here rather
  // than at the first touch of the mapping.
  int fd = KvCreateWholeFile(place.dir, leaf, [](int made) {
    return fchmod(made, 0600) == 0 && HoldBlock(made) &&
           KvReserveFileSpace(made, sizeof(BlkShDataTag));
  });
  if (fd >= 0) {
    *pFd = fd;
    return Opened::kBlock;
  }
  if (errno != EEXIST) return Opened::kFail;
  fd = openat(place.dir, leaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Opened::kRetry : Opened::kFail;
  struct stat st {};
  // Only our own regular file is used (the directory is ours alone, but a
  // link or another kind of file is never mapped).
  if (!KvOwnedSingleLinkFile(fd, &st)) {
    close(fd);
    // No link left: removed by a last detach since our open, like ENOENT.
    return st.st_nlink == 0 ? Opened::kRetry : Opened::kFail;
  }
  if (st.st_size != static_cast<off_t>(sizeof(BlkShDataTag))) {
    UnlinkIfSame(place, fd);  // damaged (blocks appear whole): replace it
    close(fd);
    return Opened::kRetry;
  }
  *pFd = fd;
  return Opened::kBlock;
}

// A block filled by this process: our id and start time, and held by a copy
// (a dead process with our id that started in the same clock tick left one
// that nobody holds). `fd` is not yet held by the caller.
bool FilledByThisProcess(const BlkShDataTag* b, u32 startTime, int fd) {
  return Load(b->tag) == kShDataTag && Load(b->pid) == static_cast<u32>(getpid()) &&
         Load(b->startTime) == startTime && HeldByACopy(fd);
}

// Takes the spin word of a block this process may use. False when the block
// is a leftover of another process (it never stored a pointer of ours) or is
// being removed.
bool TakeSpinOfOurBlock(BlkShDataTag* b, u32 startTime, int fd) {
  // Another copy of this process may be filling the block right now (tag
  // written, id not yet): only the state, stored after every other field,
  // tells a finished block of another process from that without the spin word.
  if (Load(b->state) == kStateLive && !FilledByThisProcess(b, startTime, fd)) return false;
  for (int tries = 0;; ++tries) {
    if (TrySpin(b)) break;
    if (Load(b->state) == kStateRemoving) return false;
    // A spin word held for a second by no copy of this process is a leftover.
    if (tries >= kWaitTries && !FilledByThisProcess(b, startTime, fd)) return false;
    Sleep(10);
  }
  const u32 state = Load(b->state);
  if (state == kStateRemoving ||
      (state != kStateNew && !FilledByThisProcess(b, startTime, fd))) {
    FreeSpin(b);
    return false;
  }
  return true;
}

}  // namespace

u32 SHDataBlockName(u32 pid, char* name, u32* pLength) {
  char exe[kKvMaxPath];
  GetExecutableFilePath(exe, sizeof exe);
  const unsigned long long pidNamespace = PidNamespaceId();
  if (pidNamespace == 0) return KV_ERR_CREATE;
  char text[256];
  const int n = std::snprintf(text, sizeof text, "/%s%08x.%u.%llu", kBlockPrefix,
                              UnixName2Key(0, exe), pid, pidNamespace);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return KV_ERR_BAD_LENGTH;
  return KvGetReturnString(text, static_cast<u32>(n), name, pLength);
}

void* SHDataInit(void* table, void** pBlock) {
  if (!table || !pBlock) return nullptr;
  ScopedLock lock;
  const BlockPlace place = PlaceOfBlock();
  if (place.dir < 0) return nullptr;
  struct CloseDir {
    int fd;
    ~CloseDir() { close(fd); }
  } closeDir{place.dir};
  const u32 startTime = ProcessStartTime();
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    int fd = -1;
    const Opened opened = OpenBlockObject(place, &fd);
    if (opened == Opened::kFail) return nullptr;
    if (opened == Opened::kRetry) continue;
    void* map = mmap(nullptr, sizeof(BlkShDataTag), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    auto* b = static_cast<BlkShDataTag*>(map);
    if (!TakeSpinOfOurBlock(b, startTime, fd)) {
      if (Load(b->state) != kStateRemoving) UnlinkIfSame(place, fd);
      munmap(map, sizeof(BlkShDataTag));
      close(fd);
      continue;
    }
    if (!HoldBlock(fd)) {
      FreeSpin(b);
      munmap(map, sizeof(BlkShDataTag));
      close(fd);
      return nullptr;
    }
    if (Load(b->state) == kStateNew) {
      Store(b->tag, kShDataTag);
      Store(b->attachments, 1u);
      Store(b->table, static_cast<u64>(reinterpret_cast<uintptr_t>(table)));
      Store(b->pid, static_cast<u32>(getpid()));
      Store(b->startTime, startTime);
      Store(b->state, kStateLive);
    } else {
      Store(b->attachments, Load(b->attachments) + 1);
    }
    void* used = reinterpret_cast<void*>(static_cast<uintptr_t>(Load(b->table)));
    FreeSpin(b);
    if (!used) {
      munmap(map, sizeof(BlkShDataTag));
      close(fd);
      return nullptr;
    }
    if (s_blockFd >= 0) close(s_blockFd);
    s_blockFd = fd;
    *pBlock = map;
    return used;
  }
  return nullptr;
}

u32 SHDataDeinit(void* block, u8* pLastDetach) {
  if (!block) return KV_OK;
  ScopedLock lock;
  auto* b = static_cast<BlkShDataTag*>(block);
  if (Load(b->tag) != kShDataTag) return KV_ERR_BAD_HANDLE;
  while (!TrySpin(b)) Sleep(10);
  u8 last = 0;
  if (Load(b->pid) == static_cast<u32>(getpid())) {
    const u32 attachments = Load(b->attachments) - 1;
    Store(b->attachments, attachments);
    if (attachments == 0) {
      const BlockPlace place = PlaceOfBlock();
      if (place.dir >= 0) {
        unlinkat(place.dir, place.leaf.c_str(), 0);
        close(place.dir);
      }
      Store(b->state, kStateRemoving);
      Store(b->table, u64{0});
      last = 1;
    }
  }
  FreeSpin(b);
  munmap(block, sizeof(BlkShDataTag));
  if (s_blockFd >= 0) close(s_blockFd);  // this copy's hold ends
  s_blockFd = -1;
  if (pLastDetach) *pLastDetach = last;
  return KV_OK;
}

void SHDataRemoveLeftovers() {
  ScopedLock lock;
  const BlockPlace own = PlaceOfBlock();
  if (own.dir < 0) return;
  DIR* listing = fdopendir(dup(own.dir));
  if (!listing) {
    close(own.dir);
    return;
  }
  BlockPlace place;
  place.dir = own.dir;
  while (const dirent* entry = readdir(listing)) {
    place.leaf = entry->d_name;
    // Only names of this form: blocks of older forms were never held.
    unsigned key = 0, pid = 0;
    unsigned long long ns = 0;
    int end = 0;
    if (place.leaf == own.leaf || place.leaf.rfind(kBlockPrefix, 0) != 0 ||
        std::sscanf(place.leaf.c_str() + 3, "%8x.%u.%llu%n", &key, &pid, &ns, &end) != 3 ||
        place.leaf.size() != static_cast<size_t>(end) + 3)
      continue;
    const int fd = openat(own.dir, place.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Blocks appear held and whole, so any block nobody holds is a leftover.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !HeldByACopy(fd))
      UnlinkIfSame(place, fd);
    close(fd);
  }
  closedir(listing);
  close(own.dir);
}

u32 GetExecutableFilePath(char* buffer, u32 size) {
  if (!buffer || size == 0) return KV_OK;
  std::memset(buffer, 0, size);
  char path[kKvMaxPath] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path - 1)) return KV_OK;
  KvStrCopy(buffer, size, path);
  return KV_OK;
}

void SHDataForkPrepare() { pthread_mutex_lock(&s_shDataMutex); }

void SHDataForkParent() { pthread_mutex_unlock(&s_shDataMutex); }

// A plain mutex: the child's thread, which took it, gives it back.
void SHDataForkChild() { pthread_mutex_unlock(&s_shDataMutex); }

// The descriptor shares its open file description, and so its hold, with the
// parent's: closing it leaves the parent's hold alone.
void SHDataForkRelease(void* block) {
  ScopedLock lock;
  if (block) munmap(block, sizeof(BlkShDataTag));
  if (s_blockFd >= 0) close(s_blockFd);
  s_blockFd = -1;
}
