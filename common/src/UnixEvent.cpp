// Named and private events on System V semaphore sets: semaphore 0 is the
// auto-reset state, semaphore 1 counts the open handles of every process with
// SEM_UNDO, so the kernel returns a dead process's share.
//
// A named event's set is found through an event file "evt.<name>" in the
// caller's own object directory, which holds the set's id and its creation
// time. So distinct names never share a set, and a name whose set was removed
// behind its back never lands on a later set that the kernel gave the same id.
// The set's key is made from the folder (its path and identity) and the event
// file's inode (EventSetKey), which exist before the set: a set whose maker was
// killed before it wrote the file, or whose last closer was killed between
// removing the file and the set, is still found and removed (by the next maker
// of the name, or by the start's sweep). A key that is taken (another user's
// set, a set still held) only means a set without a key. Joining, creating and
// closing hold the file's path transaction (the threads and runtime copies of
// the process) and a record lock on its byte 0 (other processes): the open
// count is changed only under both (or by the kernel when a holder dies), so
// the last close sees a count of 0 and removes the set exactly once. A record
// lock is not inherited by a forked child, and is waited for: its holder either
// finishes its few system calls or dies.
//
// A handle counts in the process that opened it. A child forked without exec
// inherits the handle but not the count (SEM_UNDO adjustments are not
// inherited): at the fork it takes a hold of its own on every named handle
// this runtime copy has open (the list below), so the event lives on while
// the child holds it. That hold is not a unit of the count, whose undo the
// kernel keeps across exec (a child that runs another program would keep the
// event until that program ends), but an open file description of the event
// file, opened close-on-exec in the child, with a read lock of its own
// (F_OFD_SETLK) on byte 1: exec or the child's end closes it and the lock
// goes with it. An event lives while its count is above 0 or any such lock
// is on its file. A child that cannot hold the event through the file (out
// of descriptors, no such locks in the kernel) takes a unit of the count
// instead, as an open does, which the kernel keeps until the child ends, even
// across an exec: an event kept too long rather than one taken from a child
// that uses it. A handle for which neither could be taken stays the
// parent's, and the child's close then only frees it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KvFd.h"
#include "KvIpc.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

constexpr u32 kEventTag = 0x4553454D;        // "MESE" in memory
constexpr u32 kEventFileMagic = 0x32545645;  // "EVT2" in memory
constexpr int kFileAttempts = 16;            // the file unlinked by a last close meanwhile
constexpr off_t kChildHoldByte = 1;          // read-locked by the holds of forked children

struct BlkUnixEventTag {
  u32 tag;
  s32 semId;
  u8 isPrivate;
  u8 created;
  u8 reserved[2];
  pid_t holder;      // the process whose open count (or private set) this handle holds
  u64 setTime;       // the named event's set creation time
  int childHold;     // a forked child's hold on the event file, or -1: the handle holds a unit
  std::string path;  // the event file of a named event
};

// Content of an event file: the set and the time it was made (its sem_ctime,
// which only a change of its settings moves; this file's sets are never
// given new settings after they are made).
struct EventFileData {
  u32 magic;
  s32 semId;
  u64 setTime;
};
static_assert(sizeof(EventFileData) == 16, "an event file holds 16 bytes");

// The set a name leads to; id -1 when none.
struct EventSetRef {
  int id = -1;
  u64 setTime = 0;
};

// The set an event file, open at fd, names; id -1 when it names none.
EventSetRef ReadEventFile(int fd) {
  EventFileData data{};
  EventSetRef ref;
  if (pread(fd, &data, sizeof data, 0) == static_cast<ssize_t>(sizeof data) &&
      data.magic == kEventFileMagic) {
    ref.id = data.semId;
    ref.setTime = data.setTime;
  }
  return ref;
}

// Keeps the threads of this runtime copy apart when the process has no file
// table (the runtime has ended).
std::mutex s_eventFallback;

// The named handles of this runtime copy that hold a unit of the open count,
// for the fork; held across a fork. A handle leaves the list before it gives
// its unit back, so a fork never copies a handle whose count is gone.
std::mutex s_openEventsLock;
std::set<BlkUnixEventTag*>* s_openEvents = nullptr;  // guarded by s_openEventsLock
pid_t s_forkingProcess = 0;                          // set by the fork's prepare step

void ListOpen(BlkUnixEventTag* event) {
  const std::lock_guard<std::mutex> lock(s_openEventsLock);
  try {
    if (!s_openEvents) s_openEvents = new std::set<BlkUnixEventTag*>;
    s_openEvents->insert(event);
  } catch (const std::bad_alloc&) {
    // Unlisted: a child forked later only frees its copy of the handle.
  }
}

void Unlist(BlkUnixEventTag* event) {
  const std::lock_guard<std::mutex> lock(s_openEventsLock);
  if (!s_openEvents) return;
  s_openEvents->erase(event);
  if (s_openEvents->empty()) {
    delete s_openEvents;
    s_openEvents = nullptr;
  }
}

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

int SemCtl(int id, int num, int cmd, SemArg arg = SemArg{0}) { return semctl(id, num, cmd, arg); }

bool Vanished() { return errno == EINVAL || errno == EIDRM; }

// The event file's path: the name with every byte that a file name cannot
// carry, or that could make two names meet, written as %XX. Empty when the
// directory cannot be used or the file name would be too long.
std::string EventFilePath(const char* name) {
  char dir[kKvMaxPath];
  if (KvObjectUserDir(dir, sizeof dir) != KV_OK) return std::string();
  std::string leaf = "evt.";
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == '/' || c == '\\' || c == '%' || c >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      leaf += '%';
      leaf += kHex[c >> 4];
      leaf += kHex[c & 15];
    } else {
      leaf += static_cast<char>(c);
    }
  }
  if (leaf.size() > NAME_MAX) return std::string();
  return dir + leaf;
}

// Keys of named events' sets: the folder's tag in the high bits, the low bits
// of the event file's inode in the low ones. Two files of one folder meet on a
// key only when their inodes agree in those bits; the later one then gets a
// set without a key.
constexpr unsigned kKeyInodeBits = 14;
constexpr u32 kKeyInodeMask = (1u << kKeyInodeBits) - 1;

// The tag comes from the folder's path and its identity (device and inode,
// of the folder open at dirFd): processes with a /dev/shm of their own (a
// sandbox, a container) that share the IPC namespace have a folder of the
// same path, but never take each other's sets for their own folder's. Their
// sweep sees neither our event files nor a forked child's hold on one, so it
// would count a set that only such a hold keeps as a leftover.
u32 FolderTag(const std::string& folder, int dirFd) {
  struct stat st {};
  u64 h = UnixName2Key(KV_KEY_KIND_EVENT, folder.c_str());
  if (fstat(dirFd, &st) == 0) {
    h = h * 1000003u ^ static_cast<u64>(st.st_dev);
    h = h * 1000003u ^ static_cast<u64>(st.st_ino);
  }
  return static_cast<u32>(h ^ (h >> 32)) & (0xFFFFFFFFu >> kKeyInodeBits);
}

key_t EventSetKey(const std::string& folder, int dirFd, ino_t inode) {
  const u32 key =
      (FolderTag(folder, dirFd) << kKeyInodeBits) | (static_cast<u32>(inode) & kKeyInodeMask);
  return key == 0 ? static_cast<key_t>(1) : static_cast<key_t>(key);
}

// Whether a forked child may hold an event whose file shares a key with the
// file `own` of device `dev`: another file there whose inode agrees in the
// key's bits carries a lock of an open file description. A set found under
// the key may then be that event's, held by the child alone (count 0), and
// is not a leftover. Asked of the kernel's list of locks rather than through
// a descriptor of the other file, whose close would drop this process's
// record locks on it. A list that cannot be read counts as such a lock.
bool KeyTwinHeldByChildren(dev_t dev, ino_t own) {
  try {
    std::ifstream locks("/proc/locks");
    if (!locks) return true;
    std::string line;
    while (std::getline(locks, line)) {
      // "1: OFDLCK ADVISORY READ -1 00:1a:1234 1 1"; a waiter's line has "->"
      std::istringstream fields(line);
      std::string number, kind, flavour, mode, pid, where;
      if (!(fields >> number >> kind >> flavour >> mode >> pid >> where) || kind != "OFDLCK")
        continue;
      unsigned major = 0, minor = 0;
      unsigned long long inode = 0;
      if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
      if (makedev(major, minor) == dev && inode != own && ((inode ^ own) & kKeyInodeMask) == 0)
        return true;
    }
    return false;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// The event file, opened and locked while the name still refers to it (a
// last close may unlink it between our open and our lock).
class EventFile {
 public:
  // create: make the file when it is missing. tryOnly: give up at once when
  // another process holds the file's lock, rather than wait for it (a
  // stopped process may hold it for ever).
  EventFile(const std::string& path, bool create, bool tryOnly = false)
      : transaction_(path), fallback_(s_eventFallback, std::defer_lock) {
    if (!transaction_.ok()) fallback_.lock();
    const char* leaf = nullptr;
    dir_ = KvObjectDirOpen(path.c_str(), &leaf);
    if (dir_ < 0) return;
    leaf_ = leaf;
    folder_ = path.substr(0, path.size() - leaf_.size());
    for (int attempt = 0; attempt < kFileAttempts && fd_ < 0; ++attempt) {
      const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
      const int fd = openat(dir_, leaf_.c_str(), flags, 0600);
      if (fd < 0) {
        missing_ = errno == ENOENT;
        return;
      }
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
        close(fd);  // unlinked by a last close since our open: the next open finds the new one
        continue;
      }
      if (!KvOwnedSingleLinkFile(fd, &st) || fchmod(fd, 0600) != 0 || !Lock(fd, tryOnly)) {
        close(fd);
        return;
      }
      if (SameFile(fd)) {
        fd_ = fd;
      } else {
        close(fd);  // unlinked meanwhile: the next open finds the new one
      }
    }
  }
  ~EventFile() {
    if (fd_ >= 0) close(fd_);  // also drops the lock
    if (dir_ >= 0) close(dir_);
  }
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool missing() const { return missing_; }
  // The set the file names; id -1 when it names none.
  EventSetRef Read() const { return ReadEventFile(fd_); }
  // Whether a child forked without exec holds the event through the file (a
  // lock of another open file description on kChildHoldByte). A file that is
  // there but could not be opened and locked, or a lock that cannot be asked
  // about, counts as held: the event is left to a later close or sweep
  // rather than taken from a child.
  bool HeldByChildren() const {
    if (fd_ < 0) return !missing_;
    return KvFdBytesLockedElsewhere(fd_, kChildHoldByte, 1) != 0;
  }
  // See KeyTwinHeldByChildren.
  bool KeyTwinHeldByChildren() const {
    struct stat st {};
    return fstat(fd_, &st) != 0 || ::KeyTwinHeldByChildren(st.st_dev, st.st_ino);
  }
  bool Write(const EventSetRef& ref) const {
    const EventFileData data{kEventFileMagic, ref.id, ref.setTime};
    return pwrite(fd_, &data, sizeof data, 0) == static_cast<ssize_t>(sizeof data);
  }
  void Unlink() const {
    if (SameFile(fd_)) unlinkat(dir_, leaf_.c_str(), 0);
  }
  // The key of the file's set, from the folder and the file's inode.
  key_t SetKey() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? EventSetKey(folder_, dir_, st.st_ino) : IPC_PRIVATE;
  }

 private:
  static bool Lock(int fd, bool tryOnly) {
    struct flock fl = KvOneByteLock(F_WRLCK, 0);
    for (;;) {
      if (fcntl(fd, tryOnly ? F_SETLK : F_SETLKW, &fl) == 0) return true;
      if (tryOnly && errno != EINTR) return false;
      if (errno == EDEADLK)
        Sleep(1);  // a cycle the kernel fears with another process's locks
      else if (errno != EINTR)
        return false;
    }
  }
  bool SameFile(int fd) const { return KvSameFileAt(dir_, leaf_.c_str(), fd); }

  // Closing any descriptor of the file drops the process's record locks on
  // it: the transaction keeps the process's other users of the path away.
  FilePathTransaction transaction_;
  std::unique_lock<std::mutex> fallback_;
  int dir_ = -1;
  int fd_ = -1;
  std::string leaf_;
  std::string folder_;
  bool missing_ = false;
};

// The creation time of a set of ours with the shape of an event; false for
// anything else.
bool EventSetTime(int id, u64* setTime) {
  if (id < 0) return false;
  semid_ds ds{};
  SemArg arg{};
  arg.buf = &ds;
  if (SemCtl(id, 0, IPC_STAT, arg) != 0) return false;
  *setTime = static_cast<u64>(ds.sem_ctime);
  return ds.sem_perm.uid == geteuid() && ds.sem_perm.cuid == geteuid() &&
         (ds.sem_perm.mode & 0777) == 0600 && ds.sem_nsems == 2;
}

// A set read from an event file is used only when it is still the set the
// file was written for; anything else is treated as no set. sem_ctime has a
// resolution of one second: a set removed and its id given to another event
// of the user within the same second would pass. The kernel hands out an id
// again only after its sequence part has wrapped, so that is not expected;
// the id and time together are the best the kernel records.
bool OurEventSet(const EventSetRef& ref) {
  u64 setTime = 0;
  return EventSetTime(ref.id, &setTime) && setTime == ref.setTime;
}

enum class JoinResult { kJoined, kNone, kFailed };

// Counts this handle on the set the file names, when that set still has a
// holder. A set whose holders all died (count 0, no child's hold on the file)
// is removed.
JoinResult JoinSet(const EventFile& file, EventSetRef* pRef) {
  const EventSetRef ref = file.Read();
  if (!OurEventSet(ref)) return JoinResult::kNone;
  const int id = ref.id;
  const int count = SemCtl(id, 1, GETVAL);
  if (count < 0) return Vanished() ? JoinResult::kNone : JoinResult::kFailed;
  if (count == 0 && !file.HeldByChildren()) {
    SemCtl(id, 0, IPC_RMID);  // stale: every holder has gone
    return JoinResult::kNone;
  }
  sembuf add{1, 1, SEM_UNDO};
  if (semop(id, &add, 1) != 0) return Vanished() ? JoinResult::kNone : JoinResult::kFailed;
  *pRef = ref;
  return JoinResult::kJoined;
}

// Takes a set that nobody holds for removal: in one step its count is found
// 0 and its state raised. A maker whose fresh set this is (a leftover looks
// the same) then fails its first step, which needs state 0, and tries
// again, instead of counting itself into a set that is about to go. False
// when the set is held (or gone).
bool ClaimUnheldSet(int id) {
  sembuf claim[2] = {{1, 0, IPC_NOWAIT}, {0, 1, IPC_NOWAIT}};
  int rc = 0;
  while ((rc = semop(id, claim, 2)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// A fresh set: state 0 (as semget leaves it), and the creator's handle
// counted in the same call that marks the set initialised.
// A sweep may take a keyed set in the instant before its maker counts itself
// (ClaimUnheldSet): the maker then tries again.
EventSetRef MakeSet(const EventFile& file) {
  const key_t key = file.SetKey();
  EventSetRef ref;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) {
      // Under the file's lock no maker of this file is at work: a set of ours
      // under its key that nobody holds (nor a child through the file, or
      // through another file that shares the key) is a leftover.
      const int old = semget(key, 2, 0);
      u64 setTime = 0;
      if (old >= 0 && EventSetTime(old, &setTime) && !file.HeldByChildren() &&
          !file.KeyTwinHeldByChildren() && ClaimUnheldSet(old)) {
        SemCtl(old, 0, IPC_RMID);
        id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
      }
    }
    if (id < 0) id = semget(IPC_PRIVATE, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return ref;
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {1, 1, SEM_UNDO}};
    if (semop(id, ops, 2) == 0 && EventSetTime(id, &ref.setTime)) {
      ref.id = id;
      return ref;
    }
    const bool vanished = Vanished() || errno == EAGAIN;  // gone, or taken for removal
    SemCtl(id, 0, IPC_RMID);
    if (!vanished) return ref;
  }
  return ref;
}

bool CreatePrivate(BlkUnixEventTag* event) {
  const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return false;
  sembuf mark{0, 0, 0};  // returns at once and marks the set initialised
  if (semop(id, &mark, 1) != 0) {
    SemCtl(id, 0, IPC_RMID);
    return false;
  }
  event->semId = id;
  event->isPrivate = 1;
  event->created = 1;
  event->holder = getpid();
  return true;
}

// Joins the named event or, with create, makes it when it has no live set.
u32 OpenNamed(const char* name, bool create, BlkUnixEventTag* event) {
  try {
    event->path = EventFilePath(name);
  } catch (const std::bad_alloc&) {
    return KV_ERR_BAD_ARGUMENT;
  }
  if (event->path.empty()) return KV_ERR_CREATE;
  const EventFile file(event->path, create);
  if (!file.ok()) return KV_ERR_CREATE;
  EventSetRef ref;
  event->holder = getpid();
  switch (JoinSet(file, &ref)) {
    case JoinResult::kJoined:
      event->semId = ref.id;
      event->setTime = ref.setTime;
      event->created = 0;
      return KV_OK;
    case JoinResult::kFailed:
      return KV_ERR_CREATE;
    case JoinResult::kNone:
      break;
  }
  if (!create) return KV_ERR_CREATE;
  ref = MakeSet(file);
  if (ref.id < 0) return KV_ERR_CREATE;
  if (!file.Write(ref)) {
    SemCtl(ref.id, 0, IPC_RMID);
    return KV_ERR_CREATE;
  }
  event->semId = ref.id;
  event->setTime = ref.setTime;
  event->created = 1;
  return KV_OK;
}

BlkUnixEventTag* NewEvent() {
  auto* event = new (std::nothrow) BlkUnixEventTag{};
  if (!event) return nullptr;
  event->tag = kEventTag;
  event->childHold = -1;
  return event;
}

void FreeEvent(BlkUnixEventTag* event) {
  event->tag = 0;
  delete event;
}

u32 CheckEvent(KV_HANDLE handle, BlkUnixEventTag** event) {
  if (!handle) return KV_ERR_BAD_ARGUMENT;
  *event = static_cast<BlkUnixEventTag*>(handle);
  return (*event)->tag == kEventTag ? KV_OK : KV_ERR_BAD_HANDLE;
}

// Moves the state to `value` by semop rather than SETVAL, which would change
// the set's creation time that the event file records. The state is 0 or 1;
// a state already there is left as it is.
u32 SetState(KV_HANDLE handle, int value) {
  BlkUnixEventTag* event = nullptr;
  const u32 rv = CheckEvent(handle, &event);
  if (rv != KV_OK) return rv;
  sembuf set[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
  sembuf reset{0, -1, IPC_NOWAIT};
  for (;;) {
    if (value ? semop(event->semId, set, 2) == 0 : semop(event->semId, &reset, 1) == 0)
      return KV_OK;
    if (errno == EAGAIN) return KV_OK;  // already in that state
    if (errno != EINTR) return KV_ERR_WRITE_SHORT;
  }
}

timespec Relative(u64 ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

// Gives this handle's unit of the open count back (SEM_UNDO, so that this
// process's undo balance returns to zero), or a forked child's hold on the
// file; the holder that leaves the count at 0 and no child's hold removes the
// event file and then the set. Runs under the event file's lock when the
// file is there.
u32 CloseNamed(BlkUnixEventTag* event) {
  if (event->holder != getpid()) return KV_OK;  // inherited: the count is not ours
  const EventFile file(event->path, false);
  // Closed first at the end, still under the file's lock: closing any
  // descriptor of the file drops this process's record lock on it.
  const kv::Fd childHold(event->childHold);
  // Without the file (removed by hand) this handle still gives its unit back.
  const EventSetRef named = file.ok() ? file.Read() : EventSetRef{};
  const bool ours = named.id == event->semId && named.setTime == event->setTime;
  if (childHold.get() >= 0) {
    // Let go of at once, whatever follows: the handle holds nothing after.
    event->childHold = -1;
    event->holder = 0;
    (void)KvFdLockBytes(childHold.get(), F_UNLCK, kChildHoldByte, 1);
  } else {
    sembuf sub{1, -1, SEM_UNDO | IPC_NOWAIT};
    if (semop(event->semId, &sub, 1) != 0) {
      if (Vanished()) return KV_OK;
      if (errno != EAGAIN) return KV_ERR_WRITE_SHORT;
      // A count already at 0: the other holders died; this one is the last.
    }
  }
  const int count = SemCtl(event->semId, 1, GETVAL);
  if (count < 0) return Vanished() ? KV_OK : KV_ERR_UNSPECIFIED;
  if (count > 0 || file.HeldByChildren()) return KV_OK;
  // File first: a crash between the two leaves a set without a name, never a
  // name that could lead to a set reused for something else.
  if (ours) file.Unlink();
  SemCtl(event->semId, 0, IPC_RMID);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 UnixName2Key(u32 kind, const char* name) {
  if (!name || !*name) return 0;
  const char* prefix = kind == KV_KEY_KIND_EVENT   ? "e."
                       : kind == KV_KEY_KIND_MUTEX ? "m."
                       : kind == KV_KEY_KIND_SHM   ? "s."
                                                   : "";
  u64 h = 0;
  for (const char* p : {prefix, name})
    for (; *p; ++p) h = static_cast<u8>(*p) + 131u * h;
  return static_cast<u32>(h & 0x7FFFFFFFu);
}

u32 UnixSemTimedWait(int semId, u16 semNum, u32 undo, u32 timeoutMs) {
  sembuf op{semNum, -1, static_cast<short>(undo ? SEM_UNDO : 0)};
  if (timeoutMs == KV_INFINITE) {
    while (semop(semId, &op, 1) != 0)
      if (errno != EINTR) return static_cast<u32>(errno);
    return KV_OK;
  }
  if (timeoutMs == 0) {
    op.sem_flg = static_cast<short>(op.sem_flg | IPC_NOWAIT);
    if (semop(semId, &op, 1) == 0) return KV_OK;
    if (errno == EINTR) return KV_ERR_TIMEOUT;
    if (errno != EAGAIN) return static_cast<u32>(errno);
    Sleep(1);
    return KV_ERR_TIMEOUT;
  }
  // A signal restarts the wait with what is left of the limit, measured on
  // the monotonic clock.
  const u64 deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const u64 now = GetTickCount64();
    const timespec limit = Relative(deadline > now ? deadline - now : 0);
    if (semtimedop(semId, &op, 1, &limit) == 0) return KV_OK;
    if (errno != EINTR) return static_cast<u32>(errno);
  }
}

u32 UnixEventCreate(const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  if (!pCreated || !phEvent) return KV_ERR_BAD_ARGUMENT;
  BlkUnixEventTag* event = NewEvent();
  if (!event) return KV_ERR_BAD_ARGUMENT;
  const bool named = name && *name;
  const u32 rv = named ? OpenNamed(name, true, event)
                       : (CreatePrivate(event) ? KV_OK : KV_ERR_CREATE);
  if (rv != KV_OK) {
    FreeEvent(event);
    return rv;
  }
  if (named) ListOpen(event);
  *pCreated = event->created;
  *phEvent = event;
  return KV_OK;
}

u32 UnixEventOpen(const char* name, KV_HANDLE* phEvent) {
  if (!phEvent) return KV_ERR_BAD_ARGUMENT;
  if (!name || !*name) return KV_ERR_NOT_FOUND;
  BlkUnixEventTag* event = NewEvent();
  if (!event) return KV_ERR_BAD_ARGUMENT;
  const u32 rv = OpenNamed(name, false, event);
  if (rv != KV_OK) {
    FreeEvent(event);
    return rv;
  }
  ListOpen(event);
  *phEvent = event;
  return KV_OK;
}

u32 UnixEventWait(KV_HANDLE hEvent, u32 timeoutMs) {
  BlkUnixEventTag* event = nullptr;
  const u32 rv = CheckEvent(hEvent, &event);
  return rv != KV_OK ? rv : UnixSemTimedWait(event->semId, 0, 0, timeoutMs);
}

u32 UnixEventSet(KV_HANDLE hEvent) { return SetState(hEvent, 1); }

u32 UnixEventReset(KV_HANDLE hEvent) { return SetState(hEvent, 0); }

u32 UnixEventClose(KV_HANDLE hEvent) {
  BlkUnixEventTag* event = nullptr;
  u32 rv = CheckEvent(hEvent, &event);
  if (rv != KV_OK) return rv;
  if (event->isPrivate) {
    // A child forked without exec closes only its copy of the handle: the set
    // is its maker's, which may still be using it.
    if (event->holder == getpid()) SemCtl(event->semId, 0, IPC_RMID);
  } else {
    Unlist(event);
    rv = CloseNamed(event);
    if (rv != KV_OK) {
      ListOpen(event);
      return rv;  // the handle is kept
    }
  }
  FreeEvent(event);
  return KV_OK;
}

u32 KvEventCreate(const char* name, KV_HANDLE* phEvent) {
  u32 created = 0;
  return UnixEventCreate(name, &created, phEvent);
}

u32 KvEventCreateEx(const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  return UnixEventCreate(name, pCreated, phEvent);
}

u32 KvEventCreate2(const void* security, const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixEventCreate(name, pCreated, phEvent);
}

u32 KvEventOpen(const char* name, KV_HANDLE* phEvent) { return UnixEventOpen(name, phEvent); }

u32 KvEventOpen2(const void* security, const char* name, KV_HANDLE* phEvent) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixEventOpen(name, phEvent);
}

u32 KvEventWait(KV_HANDLE hEvent, u32 timeoutMs) { return UnixEventWait(hEvent, timeoutMs); }

u32 KvEventSet(KV_HANDLE hEvent) { return UnixEventSet(hEvent); }

u32 KvEventReset(KV_HANDLE hEvent) { return UnixEventReset(hEvent); }

u32 KvEventClose(KV_HANDLE hEvent) { return UnixEventClose(hEvent); }

}  // extern "C"

namespace {

// Removes a set of ours that nobody holds, unless it is `named` (the set the
// event file names, which the caller looks at itself).
void RemoveUnheldSet(int id, int named) {
  u64 setTime = 0;
  if (id >= 0 && id != named && EventSetTime(id, &setTime) && ClaimUnheldSet(id))
    SemCtl(id, 0, IPC_RMID);
}

// Removes the sets under the folder's keys whose event file is gone (their
// last closer was killed between removing the file and the set): no file of
// the folder has their inode bits, so no maker can be at work on them.
void RemoveSetsWithoutFile(const std::string& folder) {
  std::string path;
  const int dirFd = KvObjectUserDirOpen(&path);
  if (dirFd < 0) return;
  DIR* listing = fdopendir(dirFd);
  if (!listing) {
    close(dirFd);
    return;
  }
  std::set<u32> inodeBits;
  while (const dirent* entry = readdir(listing)) {
    struct stat st {};
    if (std::strncmp(entry->d_name, "evt.", 4) == 0 &&
        fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      inodeBits.insert(static_cast<u32>(st.st_ino) & kKeyInodeMask);
  }
  const u32 tag = FolderTag(folder, dirfd(listing));
  closedir(listing);
  std::ifstream sets("/proc/sysvipc/sem");
  std::string line;
  std::getline(sets, line);  // key semid perms nsems uid gid cuid cgid otime ctime
  while (std::getline(sets, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = -1;
    if (!(fields >> key >> id)) continue;
    const u32 bits = static_cast<u32>(key);
    if (key != 0 && (bits >> kKeyInodeBits) == tag && !inodeBits.count(bits & kKeyInodeMask))
      RemoveUnheldSet(id, -1);
  }
}

}  // namespace

// Removes the event files of the user whose set is gone or has no holder
// left (and that set with it), as their last holder would have had it not
// been killed. Each file is looked at under its path transaction and record
// lock, as an open does, but the lock is only tried: a file whose lock
// another process holds (it may be stopped) is left for a later sweep. A set
// whose count cannot be read is left alone.
void EventRemoveLeftovers() {
  try {
    std::string dir;
    const int dirFd = KvObjectUserDirOpen(&dir);
    if (dirFd < 0) return;
    DIR* listing = fdopendir(dirFd);
    if (!listing) {
      close(dirFd);
      return;
    }
    std::vector<std::string> leaves;
    while (const dirent* entry = readdir(listing))
      if (std::strncmp(entry->d_name, "evt.", 4) == 0) leaves.push_back(entry->d_name);
    closedir(listing);
    for (const std::string& leaf : leaves) {
      const EventFile file(dir + leaf, false, true);
      if (!file.ok() || file.HeldByChildren()) continue;
      const EventSetRef ref = file.Read();
      const int keyed = semget(file.SetKey(), 2, 0);
      if (keyed >= 0 && keyed != ref.id && !file.KeyTwinHeldByChildren())
        RemoveUnheldSet(keyed, ref.id);  // a killed maker's
      if (!OurEventSet(ref)) {
        file.Unlink();
      } else if (SemCtl(ref.id, 1, GETVAL) == 0) {
        file.Unlink();  // file first, as a last close does
        SemCtl(ref.id, 0, IPC_RMID);
      }
    }
    RemoveSetsWithoutFile(dir);
  } catch (const std::bad_alloc&) {
  }
}

bool EventForkPrepare() {
  s_openEventsLock.lock();
  s_forkingProcess = getpid();
  return s_openEvents != nullptr;
}

void EventForkParent() { s_openEventsLock.unlock(); }

namespace {

// A forked child's hold on a named event (see the top of the file): the
// descriptor of its own open file description of the event file, read-locked
// on kChildHoldByte; -1 when the file is not the event's any more or cannot
// be opened or locked. The lock never waits: nothing takes a write lock on
// that byte. The forking process holds the event meanwhile, so neither the
// file nor the set can go.
int TakeChildHold(const BlkUnixEventTag& event) {
  const char* leaf = nullptr;
  const kv::Fd dir(KvObjectDirOpen(event.path.c_str(), &leaf));
  if (dir.get() < 0) return -1;
  // O_NONBLOCK: a FIFO put under the name would hold an open for reading
  // (and so the fork) until a writer came; the checks below then refuse it.
  // Above the standard descriptors: in a process that runs with them closed,
  // a child that points them elsewhere would close its hold unawares.
  kv::Fd fd(KvFdAboveStandard(
      openat(dir.get(), leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)));
  struct stat st {};
  if (fd.get() < 0 || !KvOwnedSingleLinkFile(fd.get(), &st)) return -1;
  const EventSetRef named = ReadEventFile(fd.get());
  if (named.id != event.semId || named.setTime != event.setTime) return -1;
  return KvFdLockBytes(fd.get(), F_RDLCK, kChildHoldByte, 1) ? fd.Release() : -1;
}

// A unit of the open count, as an open takes; see the top of the file for
// when a child takes one. An addition never waits.
bool TakeUnit(int id) {
  sembuf add{1, 1, SEM_UNDO | IPC_NOWAIT};
  int rc = 0;
  while ((rc = semop(id, &add, 1)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

// The fallback is held only for a few system calls, but a thread the child
// does not have may have held it at the fork. The list's lock is this
// thread's own (the prepare step took it) and is given back. A child of a
// child lets go of the copy of its parent's hold that it inherited (the
// parent's own hold stays, and the child's close must not leave it behind).
void EventForkChild() {
  new (&s_eventFallback) std::mutex;
  s_openEventsLock.unlock();
  if (!s_openEvents) return;
  for (BlkUnixEventTag* event : *s_openEvents) {
    if (event->holder != s_forkingProcess) continue;
    const int inherited = event->childHold;
    try {
      event->childHold = TakeChildHold(*event);
    } catch (const std::bad_alloc&) {
      event->childHold = -1;
    }
    if (inherited >= 0) close(inherited);
    if (event->childHold >= 0 || TakeUnit(event->semId)) event->holder = getpid();
  }
}
