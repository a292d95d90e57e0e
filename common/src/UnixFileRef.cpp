// Lock files of named objects: creation and joining, open counts kept as POSIX
// record locks, removal by the last closer, the named lock on byte 2 and the
// process's table that shares one descriptor per file. Locking rules are in
// UnixFileRef.h.
//
// Record locks on each file, one byte each:
//   byte 0  sync lock  (exclusive)  held by the one process opening or closing
//   byte 1  share lock (shared)     held by every process with the object open
//   byte 2  mutex lock (exclusive)  held by the process owning the named mutex
//   byte 3  turn lock  (exclusive)  held by the one process waiting for byte 2
// The kernel drops a process's locks when it closes the file or ends, so the
// count of users survives crashes without any stored counter.
#include "KvFd.h"
#include "KvFork.h"
#include "UnixFileRef.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "KvCallGate.h"
#include "KvCore.h"
#include "KvIpc.h"
#include "KvSystem.h"
#include "LinuxGlobalApi.h"

namespace {

constexpr off_t kSyncByte = 0;
constexpr off_t kShareByte = 1;
constexpr off_t kMutexByte = 2;
// The kernel grants a freed record lock to whichever process asks first: a
// waiter it wakes loses, more often than not, to a thread of the holder's
// process that is already running and takes the lock again at once, and a
// busy holder can pass it over for as long as it keeps calling. A taker of
// byte 2 therefore first tries byte 3, the turn, and holds it while it
// waits for byte 2; it lets it go once it has byte 2. A taker that finds the
// turn taken tries it again every millisecond and leaves byte 2 to the
// turn's holder, which thus has it before the holder's next thread; the
// next taker to find the turn free has the whole of that hold to try it.
// Nobody ever blocks on the turn itself, so a turn's holder that does not
// take byte 2 while it stands free (a process stopped by a signal or a
// debugger, swapped out, or starved) keeps nobody from it: the others take
// it at once when all the threads of the turn's holder are seen stopped,
// else when none of them was seen to run for kStalledTurn, and in any case
// after kLongestDeferral (a waiting thread held by a debugger beside running
// ones). While such a turn's holder stays stalled the others take byte 2
// in no order. The holder's end frees both, as any record lock.
constexpr off_t kTurnByte = 3;
// How long a free byte 2 is left to a turn's holder that is not seen to
// run (or whose state cannot be read); one that polls for byte 2 wakes
// every millisecond.
constexpr std::chrono::milliseconds kStalledTurn{250};
// How long a free byte 2 is left to a turn's holder at the most.
constexpr std::chrono::milliseconds kLongestDeferral{2000};
// The table's first field in every build; it names the table's layout, so
// it changes with the layout. "BATF" named the layout with the table's mutex
// in place.
constexpr u32 kTableTag = 0x32544142;  // "BAT2": the table's mutex by pointer
constexpr int kOpenAttempts = 10;
constexpr u32 kOpenRetryMs = 10;

enum class TableState { kNotCreated, kLive, kReleased };

u32 gs_u4ShareDataLock = 0;  // spin word: making and destroying the table
// The three below are written under gs_u4ShareDataLock; the table pointer is
// also read without it by operations on named objects.
TableState gs_tableState = TableState::kNotCreated;
std::atomic<BlkSHFileDataTag*> gs_pblkSHFileData{nullptr};
void* gs_hSHData = nullptr;  // this copy's attachment to the per-process block

using kv::Fd;

// Takes a lock of one byte if nobody holds it against this one: KV_OK,
// KV_ERR_TIMEOUT when another process does, KV_ERR_LOCK on any other
// failure.
u32 RecordTryLock(int fd, short type, off_t offset) {
  flock fl = KvOneByteLock(type, offset);
  for (;;) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return KV_OK;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES || errno == EDEADLK ? KV_ERR_TIMEOUT : KV_ERR_LOCK;
  }
}

// Takes a shared or exclusive lock of one byte; the deadline runs on the
// monotonic clock.
u32 FileRecordLockGet(int fd, short type, off_t offset, u32 timeoutMs) {
  if (type != F_RDLCK && type != F_WRLCK) return KV_ERR_BAD_ARGUMENT;
  flock fl = KvOneByteLock(type, offset);
  if (timeoutMs == KV_INFINITE) {
    for (;;) {
      if (fcntl(fd, F_SETLKW, &fl) == 0) return KV_OK;
      if (errno == EDEADLK)
        Sleep(1);
      else if (errno != EINTR)
        return KV_ERR_LOCK;
    }
  }
  // The deadline is kept at the clock's full resolution: a whole-millisecond
  // tick may stand up to a millisecond behind the start of the wait and end
  // it that much early.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const u32 rv = RecordTryLock(fd, type, offset);
    if (rv != KV_ERR_TIMEOUT) return rv;
    if (Clock::now() >= deadline) return KV_ERR_TIMEOUT;
    Sleep(1);
  }
}

u32 RecordUnlock(int fd, off_t offset) {
  flock fl = KvOneByteLock(F_UNLCK, offset);
  return fcntl(fd, F_SETLK, &fl) == 0 ? KV_OK : KV_ERR_UNLOCK;
}

// The process holding one byte of the file against an exclusive lock of
// this process: 0 when nobody does, -1 when that cannot be told (a failure,
// or a holder outside this process's PID namespace).
pid_t RecordHolder(int fd, off_t offset) {
  flock fl = KvOneByteLock(F_WRLCK, offset);
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  return fl.l_pid > 0 ? fl.l_pid : -1;
}

// The state letter in a /proc stat file (R running or about to, S and D
// asleep, T stopped by a signal, t held by a debugger), or 0 when it cannot
// be read. Nothing here allocates or throws.
char StatState(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t length;
  do {
    length = read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  // The command name may hold anything, parentheses included: the state is
  // the field after its last ')'.
  const char* nameEnd = std::strrchr(text, ')');
  return nameEnd && nameEnd[1] == ' ' ? nameEnd[2] : 0;
}

// What process pid's threads do, as far as a waiter for a lock it may take
// cares: 'R' when one of them runs or waits only for a processor, 'T' when
// all of them are stopped (by a signal or a debugger), 'S' otherwise, 0
// when it cannot be read. The thread that waits for a lock need not be the
// process's first.
char ProcessState(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (!tasks) return 0;
  char result = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/stat", static_cast<int>(pid),
                  entry->d_name);
    const char state = StatState(path);
    if (state == 'R') {
      result = 'R';
      break;
    }
    if (state == 'T' || state == 't') {
      if (result == 0) result = 'T';
    } else if (state != 0) {
      result = 'S';
    }
  }
  closedir(tasks);
  return result;
}

// The named lock of the file (byte 2), within timeoutMs. With the turn in
// hand (byte 3, taken without waiting) the taker waits for byte 2 and lets
// the turn go once it has it. Without it the taker tries the turn again
// every millisecond and leaves byte 2 to the turn's holder: it takes a
// free byte 2 only when the turn's holder is seen stopped, has not been
// seen to run for kStalledTurn, or has let it stand free for
// kLongestDeferral.
u32 NamedLockGet(int fd, u32 timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const bool bounded = timeoutMs != KV_INFINITE;
  const auto left = [&] {
    if (!bounded) return timeoutMs;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return spent.count() >= timeoutMs ? 0u : timeoutMs - static_cast<u32>(spent.count());
  };
  pid_t deferredTo = 0;  // the turn's holder while byte 2 stands free
  Clock::time_point freeSince;
  Clock::time_point lastSeenRunning;
  for (;;) {
    u32 rv = RecordTryLock(fd, F_WRLCK, kTurnByte);
    if (rv == KV_OK) {
      rv = FileRecordLockGet(fd, F_WRLCK, kMutexByte, left());
      (void)RecordUnlock(fd, kTurnByte);
      return rv;
    }
    if (rv != KV_ERR_TIMEOUT) return rv;
    const pid_t turn = RecordHolder(fd, kTurnByte);
    if (turn != 0 && RecordHolder(fd, kMutexByte) == 0) {
      const Clock::time_point now = Clock::now();
      const char state = turn > 0 ? ProcessState(turn) : 0;
      if (deferredTo != turn) {
        deferredTo = turn;
        freeSince = now;
        lastSeenRunning = now;
      }
      // A turn's holder that runs, or waits only for a processor, is about
      // to take byte 2, however long a loaded machine keeps it waiting.
      if (state == 'R') lastSeenRunning = now;
      if (state == 'T' || now - lastSeenRunning >= kStalledTurn ||
          now - freeSince >= kLongestDeferral) {
        rv = RecordTryLock(fd, F_WRLCK, kMutexByte);
        if (rv != KV_ERR_TIMEOUT) return rv;
      }
    } else if (turn != 0) {
      deferredTo = 0;  // byte 2 is held: its next release starts anew
    }
    if (left() == 0) return KV_ERR_TIMEOUT;
    if (turn != 0) Sleep(1);  // else let go since the try: tried again at once
  }
}

u32 SetSyncLock(int fd) { return FileRecordLockGet(fd, F_WRLCK, kSyncByte, KV_INFINITE); }
u32 SetShareLock(int fd) { return FileRecordLockGet(fd, F_RDLCK, kShareByte, KV_INFINITE); }
u32 ReleaseSyncLock(int fd) { return RecordUnlock(fd, kSyncByte); }

// True when another process holds any lock on the file: a share, or the
// named lock taken by a child forked without exec through an inherited
// descriptor (it holds no share of its own). Errors count as held.
bool LockedByAnother(int fd) {
  flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;  // l_start and l_len 0: the whole file
  return fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// A descriptor may be changed or mapped only when it is a regular file of ours.
bool OwnedRegularFile(int fd, struct stat* st) {
  return KvOwnedSingleLinkFile(fd, st) && fchmod(fd, 0600) == 0;
}

// The last user's removal of a lock file, for the caller holding its sync
// lock: the name goes only while nobody else uses the file and the name still
// refers to it.
void RemoveIfUnused(int dirFd, const char* leaf, int fd) {
  if (!LockedByAnother(fd) && KvSameFileAt(dirFd, leaf, fd)) unlinkat(dirFd, leaf, 0);
}

struct JoinResult {
  int fd = -1;
  u32 fileSize = 0;
  u32 created = 0;
};

enum class JoinStep { kDone, kRetry, kFail };

// One attempt to join an existing file; the sync lock makes the liveness
// check, the stale takeover and the growth one step for other processes.
JoinStep JoinOnce(int dirFd, const char* leaf, bool mustBeLive, bool clearStale, u32 growTo,
                  JoinResult* out) {
  Fd fd(openat(dirFd, leaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return JoinStep::kFail;
  // Another process's last close may unlink the file between our open and
  // our lock: a file with no link left is only locked, and the name check
  // after the lock sends the join round again. A second name is refused.
  if (st.st_nlink != 0 && !OwnedRegularFile(fd.get(), &st)) return JoinStep::kFail;
  if (SetSyncLock(fd.get()) != KV_OK) return JoinStep::kFail;
  if (!KvSameFileAt(dirFd, leaf, fd.get())) return JoinStep::kRetry;  // replaced meanwhile
  const bool others = LockedByAnother(fd.get());
  if (fstat(fd.get(), &st) != 0) return JoinStep::kRetry;
  if (st.st_size > static_cast<off_t>(0xFFFFFFFFu)) return JoinStep::kFail;
  u32 created = 0;
  if (!others) {
    if (st.st_size == 0) {
      // Files are linked into place whole: an empty one nobody holds was
      // left by a maker killed before that rule, and is cleared away.
      unlinkat(dirFd, leaf, 0);
      return JoinStep::kRetry;
    }
    if (mustBeLive) return JoinStep::kFail;
    if (clearStale && (ftruncate(fd.get(), 0) != 0 ||
                       !KvReserveFileSpace(fd.get(), static_cast<u32>(st.st_size))))
      return JoinStep::kFail;
    created = 1;
  } else if (st.st_size == 0) {
    return JoinStep::kRetry;  // a maker of an older kind is still sizing it
  }
  if (growTo > st.st_size) {
    if (!KvReserveFileSpace(fd.get(), growTo)) return JoinStep::kFail;
    st.st_size = growTo;
  }
  if (SetShareLock(fd.get()) != KV_OK || ReleaseSyncLock(fd.get()) != KV_OK)
    return JoinStep::kFail;
  out->fileSize = static_cast<u32>(st.st_size);
  out->created = created;
  out->fd = fd.Release();
  return JoinStep::kDone;
}

bool JoinFile(int dirFd, const char* leaf, bool mustBeLive, bool clearStale, u32 growTo,
              JoinResult* out) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMs);
    switch (JoinOnce(dirFd, leaf, mustBeLive, clearStale, growTo, out)) {
      case JoinStep::kDone:
        return true;
      case JoinStep::kFail:
        return false;
      case JoinStep::kRetry:
        break;
    }
  }
  return false;
}

enum class CreateStep { kCreated, kExists, kFail };

// The file appears under its name already sized, its space reserved and its
// share lock held: a joiner never meets a file in the making.
CreateStep CreateFile(int dirFd, const char* leaf, u32 size, JoinResult* out) {
  const int fd = KvCreateWholeFile(dirFd, leaf, [size](int made) {
    struct stat st {};
    return OwnedRegularFile(made, &st) && SetSyncLock(made) == KV_OK &&
           SetShareLock(made) == KV_OK && KvReserveFileSpace(made, size);
  });
  if (fd < 0) return errno == EEXIST ? CreateStep::kExists : CreateStep::kFail;
  if (ReleaseSyncLock(fd) != KV_OK) {
    if (KvSameFileAt(dirFd, leaf, fd)) unlinkat(dirFd, leaf, 0);
    close(fd);
    return CreateStep::kFail;
  }
  out->fd = fd;
  out->fileSize = size;
  out->created = 1;
  return CreateStep::kCreated;
}

// Opens a path not yet open in this process.
bool OpenFresh(int dirFd, const char* leaf, u32 size, bool clearStale, JoinResult* out) {
  if (size == 0) return JoinFile(dirFd, leaf, true, clearStale, 0, out);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMs);
    switch (CreateFile(dirFd, leaf, size, out)) {
      case CreateStep::kCreated:
        return true;
      case CreateStep::kFail:
        return false;
      case CreateStep::kExists:
        if (JoinFile(dirFd, leaf, false, clearStale, size, out)) return true;
        break;
    }
  }
  return false;
}

class TableLock {
 public:
  explicit TableLock(BlkSHFileDataTag* table) : table_(table) {
    UnixNamelessMtxLock(table_->mutex, KV_INFINITE);
  }
  ~TableLock() { UnixNamelessMtxUnlock(table_->mutex); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  BlkSHFileDataTag* table_;
};

void DestroyFileInfo(BlkFileInfoTag* info) {
  UnixNamelessMtxDeinit(&info->mutex);
  delete info;
}

// Transactions serialise the opens and closes of one path among the threads
// of the process.
BlkFileDataTag* FileTransactionBegin(BlkSHFileDataTag* table, const std::string& path) {
  BlkFileDataTag* data = nullptr;
  {
    TableLock lock(table);
    std::unique_ptr<BlkFileDataTag> made;
    try {
      auto it = table->transactions.find(path);
      if (it == table->transactions.end()) {
        made = std::make_unique<BlkFileDataTag>();
        made->name = path;
        made->mutex = UnixNamelessMtxInit();
        if (!made->mutex) return nullptr;
        it = table->transactions.emplace(path, made.get()).first;
        made.release();
      }
      data = it->second;
      ++data->referenceCount;
    } catch (const std::bad_alloc&) {
      if (made) UnixNamelessMtxDeinit(&made->mutex);
      return nullptr;
    }
  }
  UnixNamelessMtxLock(data->mutex, KV_INFINITE);
  return data;
}

void FileDataRelease(BlkSHFileDataTag* table, BlkFileDataTag* data) {
  UnixNamelessMtxUnlock(data->mutex);
  TableLock lock(table);
  if (--data->referenceCount == 0) {
    table->transactions.erase(data->name);
    UnixNamelessMtxDeinit(&data->mutex);
    delete data;
  }
}

BlkFileInfoTag* FindOpen(BlkSHFileDataTag* table, const std::string& path) {
  TableLock lock(table);
  const auto it = table->files.find(path);
  return it == table->files.end() ? nullptr : it->second;
}

// A second open in the process may ask for more room than the first did; the
// file grows under the sync lock so that no other process shrinks it back.
bool GrowOpenFile(BlkFileInfoTag* info, u32 size) {
  if (size <= info->size) return true;
  if (SetSyncLock(info->descriptor) != KV_OK) return false;
  const bool ok = KvReserveFileSpace(info->descriptor, size);
  if (ReleaseSyncLock(info->descriptor) != KV_OK || !ok) return false;
  info->size = size;
  return true;
}

// Null when the record cannot be made or entered; nothing of it is left then,
// and the caller still owns the descriptor.
BlkFileInfoTag* EnterFileInfo(BlkSHFileDataTag* table, const std::string& path, u32 size,
                              int fd) {
  std::unique_ptr<BlkFileInfoTag> info;
  try {
    info = std::make_unique<BlkFileInfoTag>();
    info->path = path;
    info->mutex = UnixNamelessMtxInit();
    if (!info->mutex) return nullptr;
    info->size = size;
    info->descriptor = fd;
    info->openCount = 1;
    TableLock lock(table);
    BlkFileInfoTag*& slot = table->files[path];
    if (slot) DestroyFileInfo(slot);
    slot = info.release();
    return slot;
  } catch (const std::bad_alloc&) {
    if (info) UnixNamelessMtxDeinit(&info->mutex);
    return nullptr;
  }
}

BlkSHFileDataTag* MakeTable() {
  auto* table = new (std::nothrow) BlkSHFileDataTag;
  if (!table) return nullptr;
  table->tag = kTableTag;
  table->mutex = UnixNamelessMtxInit();
  if (!table->mutex) {
    delete table;
    return nullptr;
  }
  return table;
}

void DestroyTable(BlkSHFileDataTag* table) {
  for (auto& entry : table->files) {
    close(entry.second->descriptor);
    DestroyFileInfo(entry.second);
  }
  for (auto& entry : table->transactions) {
    UnixNamelessMtxDeinit(&entry.second->mutex);
    delete entry.second;
  }
  UnixNamelessMtxDeinit(&table->mutex);
  table->tag = 0;
  delete table;
}

// *pMade (when given) tells whether this call made the process's table: the
// first start of the runtime in the process.
BlkSHFileDataTag* SHFileDataInit(bool create, bool* pMade = nullptr) {
  BlkSHFileDataTag* live = gs_pblkSHFileData.load(std::memory_order_acquire);
  if (live) return live;
  KvAtomicGetLock(&gs_u4ShareDataLock);
  BlkSHFileDataTag* result = gs_pblkSHFileData.load(std::memory_order_relaxed);
  if (!result && (create || gs_tableState != TableState::kReleased)) {
    BlkSHFileDataTag* made = MakeTable();
    void* block = nullptr;
    void* used = made ? SHDataInit(made, &block) : nullptr;
    if (used != made && made) DestroyTable(made);
    // Another copy's table laid out by another build is never used: this
    // copy would read its maps and lock its mutex where they are not.
    if (used && static_cast<BlkSHFileDataTag*>(used)->tag != kTableTag) {
      u8 last = 0;
      (void)SHDataDeinit(block, &last);
      used = nullptr;
    }
    if (used) {
      if (pMade) *pMade = used == made;
      result = static_cast<BlkSHFileDataTag*>(used);
      gs_hSHData = block;
      gs_tableState = TableState::kLive;
      gs_pblkSHFileData.store(result, std::memory_order_release);
    }
  }
  KvAtomicReleaseLock(&gs_u4ShareDataLock);
  return result;
}

BlkSHFileDataTag* LiveTable() { return SHFileDataInit(false); }

// A temporary file of a maker (KvCreateWholeFile) is held from its first
// moments; one that nobody holds was left by a killed maker. Taking a file of
// a live maker in the instant before its first lock only makes that maker
// try again.
void RemoveUnusedTempFile(int dirFd, const char* leaf) {
  const Fd fd(openat(dirFd, leaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == geteuid() && !LockedByAnother(fd.get()) && KvSameFileAt(dirFd, leaf, fd.get()))
    unlinkat(dirFd, leaf, 0);
}

// Removes the lock files of mutexes and shared memory that no process uses
// (no other process holds any lock on them), as their last closer would have had it
// not been killed. Files this process has open are left alone: closing our
// descriptor here would drop the process's locks on them.
void RemoveUnusedLockFiles(BlkSHFileDataTag* table) {
  try {
    std::string dir;
    const Fd dirFd(KvObjectUserDirOpen(&dir));
    DIR* listing = dirFd.get() >= 0 ? fdopendir(dup(dirFd.get())) : nullptr;
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> closeListing(listing, closedir);
    while (const dirent* entry = readdir(listing)) {
      const std::string leaf = entry->d_name;
      if (KvIsTempFileName(leaf.c_str())) {
        RemoveUnusedTempFile(dirFd.get(), leaf.c_str());
        continue;
      }
      if (leaf.rfind("mtx.", 0) != 0 && leaf.rfind("shm.", 0) != 0) continue;
      const std::string path = dir + leaf;
      const FilePathTransaction transaction(path);
      if (!transaction.ok() || FindOpen(table, path)) continue;
      const Fd fd(openat(dirFd.get(), leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || !OwnedRegularFile(fd.get(), &st)) continue;
      // The sync lock, when free, keeps joiners out until the name is gone.
      // Files appear whole, so an empty one is a leftover like any other.
      flock sync = KvOneByteLock(F_WRLCK, kSyncByte);
      if (fcntl(fd.get(), F_SETLK, &sync) == 0) RemoveIfUnused(dirFd.get(), leaf.c_str(), fd.get());
    }
  } catch (const std::bad_alloc&) {
  }
}

// Fork: a child has only the forking thread, so every in-process lock that
// another thread held at the fork would stay held in it for ever. The table
// is locked across the fork so that the child's copy of it is whole; the child
// then leaves its locks unheld (the table's, which the prepare step took, and
// each file's, which any thread may have held) and drops the other threads'
// transactions.
//
// Record locks and SEM_UNDO counts are not inherited, so a child forked
// without exec takes its own share of every object it inherits (the share
// lock of each lock file, a hold on each named event's file): an object
// goes only when no process holds it, the child included, even when the
// parent closes its handles or ends (the daemon() pattern). Both shares live
// on close-on-exec descriptors, so a child that execs another program lets
// go of them there. The parent waits, still holding the table and the event
// list, until the child has its shares (a pipe: its end of it closes when it
// dies), so that no close of the parent slips in between; a child that is
// stopped before it gets there is waited for kv::kForkChildWaitMs at most,
// which the library's end waits for as part of a fork's steps. The child
// holds no named lock (byte 2) of the parent's.
int s_forkPipe[2] = {-1, -1};  // written under gs_u4ShareDataLock, held across the fork

void ForkPrepare() {
  KvAtomicGetLock(&gs_u4ShareDataLock);
  SHDataForkPrepare();
  BlkSHFileDataTag* table = gs_pblkSHFileData.load(std::memory_order_relaxed);
  if (table) pthread_mutex_lock(table->mutex);
  const bool events = EventForkPrepare();
  if ((events || (table && !table->files.empty())) && pipe2(s_forkPipe, O_CLOEXEC) != 0)
    s_forkPipe[0] = s_forkPipe[1] = -1;
}

void ForkParent() {
  if (s_forkPipe[1] >= 0) {
    close(s_forkPipe[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kv::kForkChildWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd end = {s_forkPipe[0], POLLIN, 0};
      const int ready = poll(&end, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        char done = 0;
        while (read(s_forkPipe[0], &done, 1) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    close(s_forkPipe[0]);
    s_forkPipe[0] = s_forkPipe[1] = -1;
  }
  EventForkParent();
  if (BlkSHFileDataTag* table = gs_pblkSHFileData.load(std::memory_order_relaxed))
    pthread_mutex_unlock(table->mutex);
  SHDataForkParent();
  KvAtomicReleaseLock(&gs_u4ShareDataLock);
}

void ForkChild() {
  if (BlkSHFileDataTag* table = gs_pblkSHFileData.load(std::memory_order_relaxed)) {
    UnixNamelessMtxRenewInChild(&table->mutex);  // the prepare step's, held
    if (table->forkedProcess != getpid()) {  // the first of the child's copies
      table->forkedProcess = getpid();
      table->forkedCopies = 0;
    }
    ++table->forkedCopies;
    for (auto& entry : table->transactions) {
      UnixNamelessMtxRenewInChild(&entry.second->mutex);
      UnixNamelessMtxDeinit(&entry.second->mutex);
      delete entry.second;
    }
    table->transactions.clear();
    for (auto& entry : table->files) {
      UnixNamelessMtxRenewInChild(&entry.second->mutex);
      entry.second->ownerTid.store(0);
      entry.second->ownerCount = 0;
      // Never waits: only the sync, named and turn locks are exclusive, and
      // none covers the share byte.
      flock share = KvOneByteLock(F_RDLCK, kShareByte);
      while (fcntl(entry.second->descriptor, F_SETLK, &share) != 0 && errno == EINTR) {
      }
    }
  }
  SHDataForkChild();
  EventForkChild();
  if (s_forkPipe[1] >= 0) {
    const char done = 1;
    while (write(s_forkPipe[1], &done, 1) < 0 && errno == EINTR) {
    }
    close(s_forkPipe[0]);
    close(s_forkPipe[1]);
    s_forkPipe[0] = s_forkPipe[1] = -1;
  }
  KvAtomicReleaseLock(&gs_u4ShareDataLock);
}

// Added at load, before any call can take the locks they cover (a child runs
// only the steps its parent's prepare found), and after the runtime's start
// word (KvCore.cpp, the priority before), whose prepare step comes first in
// this layer's lock order; the table and the events the steps look for are
// made later, under the locks the prepare step takes.
__attribute__((constructor(103))) void NamedObjectsForkSteps() {
  kv::AddForkSteps(kv::ForkLevel::kCommon, ForkPrepare, ForkParent, ForkChild);
}

}  // namespace

bool KvOwnedSingleLinkFile(int fd, struct stat* st) {
  return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid() &&
         st->st_nlink == 1;
}

namespace {

bool SameInode(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

bool KvSameFileAt(int dirFd, const char* leaf, int fd) {
  struct stat byName {}, byFd{};
  return fstatat(dirFd, leaf, &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byFd) == 0 &&
         SameInode(byName, byFd);
}

bool KvSameFile(int fd, int other) {
  struct stat one {}, two{};
  return fstat(fd, &one) == 0 && fstat(other, &two) == 0 && SameInode(one, two);
}

int KvFdAboveStandard(int fd) {
  Fd kept(fd);
  if (kept.get() >= 0 && kept.get() <= STDERR_FILENO)
    kept.Reset(fcntl(kept.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return kept.Release();
}

struct flock KvOneByteLock(short type, off_t offset) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  return fl;  // l_pid 0, as locks of open file descriptions require
}

FilePathTransaction::FilePathTransaction(const std::string& path) : table_(LiveTable()) {
  if (table_) data_ = FileTransactionBegin(table_, path);
}

FilePathTransaction::~FilePathTransaction() {
  if (data_) FileDataRelease(table_, data_);
}

BlkFileInfoTag* FileOpen(const char* path, u32 size, u32 clearStale, u32* pCreated) {
  u32 usable = 0;
  return FileOpenEx(path, size, clearStale, pCreated, &usable);
}

BlkFileInfoTag* FileOpenEx(const char* path, u32 size, u32 clearStale, u32* pCreated,
                           u32* pUsableSize) {
  if (!pCreated || !pUsableSize || !path || !*path) return nullptr;
  BlkSHFileDataTag* table = LiveTable();
  if (!table) return nullptr;
  const char* leaf = nullptr;
  Fd dirFd(KvObjectDirOpen(path, &leaf));
  if (dirFd.get() < 0) return nullptr;
  try {
    const std::string key(path);
    FilePathTransaction transaction(key);
    if (!transaction.ok()) return nullptr;
    if (BlkFileInfoTag* open = FindOpen(table, key)) {
      if (!GrowOpenFile(open, size)) return nullptr;
      {
        TableLock lock(table);
        ++open->openCount;
      }
      *pCreated = 0;
      *pUsableSize = open->size;
      return open;
    }
    JoinResult joined;
    if (!OpenFresh(dirFd.get(), leaf, size, clearStale != 0, &joined)) return nullptr;
    const u32 recordSize = size ? size : joined.fileSize;
    BlkFileInfoTag* info = EnterFileInfo(table, key, recordSize, joined.fd);
    if (!info) {
      if (joined.created && KvSameFileAt(dirFd.get(), leaf, joined.fd))
        unlinkat(dirFd.get(), leaf, 0);
      close(joined.fd);
      return nullptr;
    }
    *pCreated = joined.created;
    *pUsableSize = recordSize;
    return info;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

u32 CloseFile(BlkFileInfoTag* info, bool keepFile) {
  if (!info) return KV_ERR_BAD_ARGUMENT;
  BlkSHFileDataTag* table = LiveTable();
  if (!table) return KV_ERR_NO_MEMORY;
  try {
    const std::string key = info->path;
    FilePathTransaction transaction(key);
    if (!transaction.ok()) return KV_ERR_NO_MEMORY;
    {
      TableLock lock(table);
      const auto it = table->files.find(key);
      if (it == table->files.end() || it->second != info) return KV_ERR_BAD_ARGUMENT;
      if (info->openCount > 1) {
        --info->openCount;
        return KV_OK;
      }
    }
    // The process's last handle. The record leaves the table before its
    // name may go and its descriptor closes: a child forked by another
    // thread (whose fork holds the table mutex until the child has its
    // shares) either has the record whole, its share keeping the name, or
    // has none and opens the name afresh as any process does. It never
    // finds the record of a closed descriptor or of a removed name.
    const u32 rv = SetSyncLock(info->descriptor);
    if (rv != KV_OK) return rv;
    const char* leaf = nullptr;
    Fd dirFd(KvObjectDirOpen(key.c_str(), &leaf));
    {
      TableLock lock(table);
      table->files.erase(key);
    }
    if (dirFd.get() >= 0 && !keepFile) RemoveIfUnused(dirFd.get(), leaf, info->descriptor);
    close(info->descriptor);  // drops every lock of this process on the file
    DestroyFileInfo(info);
    return KV_OK;
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
}

}  // namespace

u32 FileClose(BlkFileInfoTag* info) { return CloseFile(info, false); }

u32 FileCloseKeeping(BlkFileInfoTag* info) { return CloseFile(info, true); }

u32 FileMutexWait(BlkFileInfoTag* info, u32 timeoutMs) {
  if (!info) return KV_ERR_BAD_ARGUMENT;
  const u64 self = KvOsGetCurrentTid();
  if (self == 0) return KV_ERR_UNSPECIFIED;
  if (info->ownerTid.load() == self) {
    ++info->ownerCount;
    return KV_OK;
  }
  u32 rv = UnixNamelessMtxLock(info->mutex, timeoutMs);
  if (rv != KV_OK) return rv;
  rv = NamedLockGet(info->descriptor, timeoutMs);
  if (rv != KV_OK) {
    UnixNamelessMtxUnlock(info->mutex);
    return rv;
  }
  info->ownerCount = 1;
  info->ownerTid.store(self);
  return KV_OK;
}

u32 FileMutexRelease(BlkFileInfoTag* info) {
  if (!info) return KV_ERR_BAD_ARGUMENT;
  const u64 self = KvOsGetCurrentTid();
  if (self == 0) return KV_ERR_UNSPECIFIED;
  if (info->ownerTid.load() != self) return KV_ERR_NOT_OWNER;
  if (info->ownerCount == 0) return KV_ERR_UNSPECIFIED;
  if (--info->ownerCount > 0) return KV_OK;
  if (RecordUnlock(info->descriptor, kMutexByte) != KV_OK) {
    ++info->ownerCount;
    return KV_ERR_UNLOCK;
  }
  info->ownerTid.store(0);
  const u32 rv = UnixNamelessMtxUnlock(info->mutex);
  if (rv != KV_OK) {
    info->ownerTid.store(self);
    info->ownerCount = 1;
  }
  return rv;
}

u32 UnixIpcInit() {
  bool made = false;
  BlkSHFileDataTag* table = SHFileDataInit(true, &made);
  if (!table) return KV_ERR_NOT_INITIALIZED;
  // The first start in a process clears up after the user's killed processes.
  if (made) {
    SHDataRemoveLeftovers();
    RemoveUnusedLockFiles(table);
    EventRemoveLeftovers();
    HoldFileRemoveLeftovers();
  }
  return KV_OK;
}

u32 UnixIpcDeinit() {
  KvAtomicGetLock(&gs_u4ShareDataLock);
  BlkSHFileDataTag* table = gs_pblkSHFileData.load(std::memory_order_relaxed);
  if (table) {
    pthread_mutex_lock(table->mutex);
    const bool forked = table->forkedProcess == getpid();
    const bool lastCopy = forked && --table->forkedCopies == 0;
    pthread_mutex_unlock(table->mutex);
    u8 last = 0;
    if (forked) {
      SHDataForkRelease(gs_hSHData);
      last = lastCopy ? 1 : 0;
    } else {
      SHDataDeinit(gs_hSHData, &last);
    }
    if (last) DestroyTable(table);
    // This copy has detached either way; it reaches the table again only
    // through the next start.
    gs_pblkSHFileData.store(nullptr, std::memory_order_release);
    gs_tableState = TableState::kReleased;
  }
  gs_hSHData = nullptr;
  KvAtomicReleaseLock(&gs_u4ShareDataLock);
  return KV_OK;
}
