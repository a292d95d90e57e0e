// The device table: 32 records in the user's named shared memory that give
// every token the same slot id in all processes, and the process's own
// record of each slot (driver handle, slot mutex, session block, buffers).
#include "KvDevSlot.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "KvCallGate.h"
#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"
#include "KvDevSlotConfig.h"
#include "KvFork.h"
#include "KvIpc.h"
#include "KvSafeStr.h"
#include "KvSystem.h"

namespace {

constexpr u32 kKindOrder[] = {1u, 2u, 4u, 128u, 256u};
constexpr u32 kAnyIdentity = 0x1234ABCDu;

struct SlotTable {
  bool initialised = false;
  kvdev::SlotConfig config;
  KV_HANDLE table = nullptr;
  KV_HANDLE kept = nullptr;  // the half-command marks (KeptMark), null without them
  BlkDevSlotLocalTag local[KV_DEV_SLOT_COUNT] = {};
  u32 filed[KV_DEV_SLOT_COUNT] = {};
  u32 filedCount = 0;
  // In a forked child that forgot the parent's per-slot state
  // (DevSlotForgetInChild): that state as it was copied, kept reachable and
  // never touched.
  BlkDevSlotLocalTag forgotten[KV_DEV_SLOT_COUNT] = {};
};

SlotTable gs_table;

// The claim of a token's interface that a lock period of the slot's lock
// keeps in this process. Named objects are per user, so another user's
// process does not share the slot's lock: only the interface's claim keeps
// its exchanges away from the token. The first exchange that the lock's
// holder makes claims the interface (DevSlotClaimForHolder) and the claim
// stays until the outermost level of the lock is released, so that nothing
// of another user reaches the token between the holder's exchanges (its
// selection, its challenge, its secure session, its verified PIN); a lock
// period that sends nothing claims nothing. The levels and the claim belong
// to the holder's thread and change only on it, or under the slot's
// exclusive handle guard while it makes no exchange (a handle closed, the
// table's end). Plain data, so that it outlives the objects of static
// storage (the table may end from the library's unload hook).
struct SlotHold {
  std::atomic<pid_t> owner;   // the thread of the lock period, 0 for none
  u32 levels;                 // levels of the lock that thread holds
  KvUsb::IKvUsbDevice* held;  // DevHoldInterface's, null until an exchange
  // How long the period's thread waited for the lock behind holders that
  // waited for the token's interface (TakeOverWatch).
  u32 spentMs;
  // In a forked child: the parent's claim as it was copied, kept reachable
  // and never touched.
  KvUsb::IKvUsbDevice* inherited;
};
SlotHold gs_holds[KV_DEV_SLOT_COUNT];

// Gives back the claim of a slot's lock period (the period itself goes on:
// its next exchange claims anew). Under the slot's handle guard.
void DropClaim(SlotHold& hold) {
  DevReleaseInterface(hold.held);
  hold.held = nullptr;
}

// A child forked without exec: the claims and lock periods it copied are the
// parent's (its thread does not hold the slot's lock, and the claim's file
// is shared with the parent), so they are forgotten untouched.
void ForgetHoldsInChild() {
  for (SlotHold& hold : gs_holds) {
    if (hold.held) {
      hold.held->Disown();
      hold.inherited = hold.held;
    }
    hold.held = nullptr;
    hold.levels = 0;
    hold.owner.store(0);
  }
}

// Guards the start and end of the table in this process.
std::mutex gs_startMutex;

// In a forked child the handle guards are made anew: a thread the child does
// not have may have held one (an exchange on the handle, which the fork does
// not wait for). What it was changing stays as the fork found it.
void RenewHandleGuardsInChild();

// The device level's fork steps, added at load in the order of its locks:
// the start mutex (whose holder takes the manager's), the manager's spin
// word and mutex (libusb's own locks lie below them), the drivers'
// initialisation block (a leaf). Each is held only for short work, so the
// fork waits for its holder and the child's copy of what it guards is
// whole. The child gives them back, but for the manager's recursive mutex,
// held under the parent's thread id, which it renews. The slot's lock and
// the handle guards are held across exchanges and lock periods that may wait
// on a dialog: they are made anew in the child, with the holds they recorded
// forgotten.
__attribute__((constructor)) void DeviceForkSteps() {
  const kv::ForkStep releaseStart = [] { gs_startMutex.unlock(); };
  kv::AddForkSteps(kv::ForkLevel::kDevice, [] { gs_startMutex.lock(); }, releaseStart, releaseStart);
  kv::AddForkSteps(kv::ForkLevel::kDevice, KvUsbDeviceManagerForkPrepare,
                   KvUsbDeviceManagerForkParent, KvUsbDeviceManagerForkChild);
  kv::AddForkSteps(kv::ForkLevel::kDevice, DevDriverForkPrepare, DevDriverForkRelease,
                   DevDriverForkRelease);
  (void)kvdev::HandleGuard(0);  // built now: the child's step only renews them
  kv::AddForkSteps(kv::ForkLevel::kDevice, nullptr, nullptr, [] {
    RenewHandleGuardsInChild();
    ForgetHoldsInChild();
  });
}

// The table's own cross-process lock, released on every path.
class TableLock {
 public:
  TableLock() : rv_(gs_table.table ? KvShareMemLock(gs_table.table) : KV_DEV_ERR_NOT_READY) {}
  ~TableLock() {
    if (rv_ == KV_OK) KvShareMemUnlock(gs_table.table);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  u32 result() const { return rv_; }

 private:
  u32 rv_;
};

int ListIndex(u32 kind) {
  switch (kind) {
    case KV_DEV_KIND_HID: return 0;
    case KV_DEV_KIND_CCID: return 1;
    case KV_DEV_KIND_SCSI: return 2;
    default: return -1;
  }
}

bool Matches(u32 entry, u32 identity) {
  const u32 vendor = entry >> 16, product = entry & 0xFFFFu;
  return (vendor == 0xFFFFu || vendor == identity >> 16) &&
         (product == 0xFFFFu || product == (identity & 0xFFFFu));
}

bool ListMatches(const kvdev::SlotIdList& list, u32 identity) {
  for (u32 i = 0; i < list.count; ++i)
    if (Matches(list.ids[i], identity)) return true;
  return false;
}

// A record's path as this process may use it. Any process of the user can
// write the shared table, so the path is copied and ended inside its field.
struct RecordPath {
  explicit RecordPath(const BlkDevSlotTag* record) {
    std::memcpy(text, record->path, sizeof text);
    text[sizeof text - 1] = '\0';
  }
  char text[KV_DEV_PATH_SIZE];
};

// Filers of the shared records. A process is told from a later one of the
// same id by its start time; a process that has ended (a zombie included)
// files nothing.
using ProcessState = BlkDevProcStateTag;

// Read under the table lock from calls of C callers: nothing here allocates
// or throws. Only the first 22 fields are wanted (a command name of at most
// 16 bytes and 20 numbers): the buffer holds them whatever follows. A
// process whose stat cannot be read is taken for one that does not run.
ProcessState StateOf(pid_t pid) {
  ProcessState state{};
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return state;
  char text[1024];
  size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = read(fd, text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  (void)DevParseProcStat(text, static_cast<u32>(length), &state);
  return state;
}

BlkDevFilerTag SelfFiler() {
  const pid_t pid = getpid();
  return BlkDevFilerTag{static_cast<u32>(pid), StateOf(pid).started};
}

// SelfFiler for every exchange: read once per process (a forked child has
// an id of its own and reads it again).
BlkDevFilerTag SelfExchanger() {
  static std::atomic<u64> s_self{0};  // pid << 32 | start time
  const u32 pid = static_cast<u32>(getpid());
  u64 known = s_self.load(std::memory_order_relaxed);
  if (static_cast<u32>(known >> 32) != pid) {
    const BlkDevFilerTag self = SelfFiler();
    known = static_cast<u64>(self.pid) << 32 | self.started;
    s_self.store(known, std::memory_order_relaxed);
  }
  return BlkDevFilerTag{pid, static_cast<u32>(known)};
}

// Whether the process named as a record's exchanger has ended, or has begun
// to end, so that the exchange it left may have been cut in the middle of
// its command. Never this process; and without a readable process table
// nothing can be told: the exchange is taken for one that ended with a
// failure of its own.
bool ExchangerEnded(const BlkDevFilerTag& exchanger) {
  const BlkDevFilerTag self = SelfExchanger();
  if (exchanger.pid == self.pid && exchanger.started == self.started) return false;
  if (!StateOf(getpid()).running) return false;
  if (exchanger.pid == 0 || exchanger.pid > 0x7FFFFFFFu) return true;
  const ProcessState state = StateOf(static_cast<pid_t>(exchanger.pid));
  return !state.running || state.exiting || state.started != exchanger.started;
}

bool FilerRuns(const BlkDevFilerTag& filer) {
  if (filer.pid == 0 || filer.pid > 0x7FFFFFFFu) return false;
  const ProcessState state = StateOf(static_cast<pid_t>(filer.pid));
  return state.running && state.started == filer.started;
}

void AddFiler(BlkDevSlotTag* record) {
  const BlkDevFilerTag self = SelfFiler();
  BlkDevFilerTag* room = nullptr;
  for (BlkDevFilerTag& filer : record->filers) {
    if (filer.pid == self.pid && filer.started == self.started) return;
    if (!room && (filer.pid == 0 || !FilerRuns(filer))) room = &filer;
  }
  // With every entry held by a running process this one goes unlisted, and
  // the list's end no longer means that nobody holds the record: it is
  // marked, and no refresh reclaims it.
  if (room)
    *room = self;
  else
    DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_UNLISTED);
}

void RemoveFiler(BlkDevSlotTag* record) {
  const BlkDevFilerTag self = SelfFiler();
  for (BlkDevFilerTag& filer : record->filers)
    if (filer.pid == self.pid && filer.started == self.started) filer = BlkDevFilerTag{};
}

// Whether a running process other than this one has filed the record.
bool HeldByOthers(const BlkDevSlotTag* record) {
  const BlkDevFilerTag self = SelfFiler();
  for (const BlkDevFilerTag& filer : record->filers)
    if (!(filer.pid == self.pid && filer.started == self.started) && FilerRuns(filer)) return true;
  return false;
}

// This process lets go of a record it failed to open or closed. While other
// running filers still hold it, the record keeps its marks: their own
// refresh tells whether the device left, and until then no other device may
// take the record and rewrite its path under them.
void LetGoOfRecord(BlkDevSlotTag* record, u32 bits) {
  RemoveFiler(record);
  if (!HeldByOthers(record)) DevSlotFlagsClear(&record->flags, bits);
}

// Present records that no running process holds: their filers ended
// (normally or killed) without closing them. They become free again and keep
// their path, so that the same device gets the same slot id back.
void ReclaimRecords() {
  // Without a readable process table (no /proc) no filer can be told from
  // an ended one: nothing is reclaimed.
  if (!StateOf(getpid()).running) return;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    BlkDevSlotTag* record = DevSlotRecord(i);
    const u32 flags = DevSlotFlagsLoad(&record->flags);
    if (!(flags & KV_DEV_SLOT_PRESENT) || (flags & KV_DEV_SLOT_UNLISTED) ||
        gs_table.local[i].handle)
      continue;
    bool held = false;
    for (const BlkDevFilerTag& filer : record->filers) held = held || FilerRuns(filer);
    if (held) continue;
    std::memset(record->filers, 0, sizeof record->filers);
    DevSlotFlagsClear(&record->flags, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);
  }
}

// The half-command marks beyond the table. The table lives while a process
// of the user holds it: when the last holder dies in the middle of a command,
// the next process makes it anew, empty, and would send its first command
// into the dead one's half. So each record's drain mark is kept as well in a
// block of its own whose content outlives its holders (KvShareMemOpenKept),
// with the device it was set on; a process that opens the table gives a
// record that lacks the mark of an ended exchanger back its kept one
// (RestoreKeptMarks). An exchange sets a mark here before the table's and
// clears it after it, under the slot lock, so that while the table lives a
// kept mark that the record lacks names a process that runs. A record's
// filing forgets its kept mark when it takes the record for another device,
// and a restore reads the marks, both under the table lock; a restore passes
// by records that a running process has filed, whose exchanges may be
// writing their marks. The last holder's close keeps the block while a mark
// is left in it (KeepsMarks). The block is the user's: another user's half
// command is not seen. Its layout is named in the block's name
// (kKeptLayout), so that a library of another layout meets a block of its
// own.
struct KeptMark {
  u32 marked;  // 1 from the first byte of an exchange until its whole answer
  BlkDevFilerTag exchanger;
  u32 kind;
  u32 identity;
  char path[KV_DEV_PATH_SIZE];
};

constexpr u32 kKeptSize = sizeof(KeptMark) * KV_DEV_SLOT_COUNT;
// Raised with every change of KeptMark. tests/fuzz/fuzz_resync.cpp writes
// this layout (its KeptEntry and kKeptName): change both together.
constexpr u32 kKeptLayout = 1;

KeptMark* KeptMarkOf(u32 index) {
  if (!gs_table.kept || index >= KV_DEV_SLOT_COUNT) return nullptr;
  void* base = nullptr;
  if (KvShareMemGetData(gs_table.kept, &base) != KV_OK || !base) return nullptr;
  return static_cast<KeptMark*>(base) + index;
}

KeptMark* KeptMarkOf(const BlkDevSlotTag* record) {
  const BlkDevSlotTag* const first = DevSlotRecord(0);
  if (!first || record < first || record >= first + KV_DEV_SLOT_COUNT) return nullptr;
  return KeptMarkOf(static_cast<u32>(record - first));
}

void ForgetKeptMark(u32 index) {
  if (KeptMark* kept = KeptMarkOf(index)) __atomic_store_n(&kept->marked, 0u, __ATOMIC_RELEASE);
}

bool SameDevice(const BlkDevSlotTag& record, const KeptMark& kept) {
  return record.kind == kept.kind && record.identity == kept.identity &&
         std::memcmp(record.path, kept.path, sizeof kept.path) == 0;
}

// Whether a kept entry names a device this library could have filed: any
// process of the user may write the block.
bool KeptDeviceValid(const KeptMark& kept) {
  bool known = false;
  for (const u32 kind : kKindOrder) known = known || kept.kind == kind;
  return known && kept.path[0] != '\0' &&
         std::memchr(kept.path, '\0', sizeof kept.path) != nullptr;
}

bool FiledByRunning(const BlkDevSlotTag& record) {
  for (const BlkDevFilerTag& filer : record.filers)
    if (FilerRuns(filer)) return true;
  return false;
}

// Under the table lock, when this process lets go of the block: whether an
// entry is still marked, by an exchange that did not end with its whole
// answer (this process's own or one of a process that ended meanwhile; a
// running exchanger holds the block itself). Such a block outlives its last
// holder's close.
bool KeepsMarks() {
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    const KeptMark* const kept = KeptMarkOf(i);
    if (!kept) return false;
    if (__atomic_load_n(&kept->marked, __ATOMIC_ACQUIRE)) return true;
  }
  return false;
}

// Under the table lock, when this process opens the table: a record that
// lacks the kept mark of an ended exchanger lost it with the table (or is
// empty, the table being new). An empty record takes the device back with
// it, without being present, so that the device's filing finds it by its
// path and its first command resynchronises the transport.
void RestoreKeptMarks() {
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    BlkDevSlotTag* const record = DevSlotRecord(i);
    const KeptMark* const kept = KeptMarkOf(i);
    if (!record || !kept) return;
    const u32 flags = DevSlotFlagsLoad(&record->flags);
    if ((flags & KV_DEV_SLOT_DRAIN) || !__atomic_load_n(&kept->marked, __ATOMIC_ACQUIRE) ||
        FiledByRunning(*record) || !KeptDeviceValid(*kept))
      continue;
    const BlkDevFilerTag exchanger{__atomic_load_n(&kept->exchanger.pid, __ATOMIC_RELAXED),
                                   __atomic_load_n(&kept->exchanger.started, __ATOMIC_RELAXED)};
    if (!ExchangerEnded(exchanger)) continue;
    const bool empty = !(flags & KV_DEV_SLOT_PRESENT) && record->kind == 0 && record->path[0] == '\0';
    if (!empty && !SameDevice(*record, *kept)) continue;
    if (empty) {
      std::memcpy(record->path, kept->path, sizeof record->path);
      record->path[sizeof record->path - 1] = '\0';
      record->kind = kept->kind;
      record->identity = kept->identity;
    }
    __atomic_store_n(&record->exchanger.pid, exchanger.pid, __ATOMIC_RELAXED);
    __atomic_store_n(&record->exchanger.started, exchanger.started, __ATOMIC_RELAXED);
    DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_DRAIN);
  }
}

// A buffer's length is set only once its content is whole, and a buffer is
// taken off its slot before its content is wiped and freed: a child that
// another thread forks while a new buffer is written or an old one freed
// finds it empty, as if it had not been set, never zeros of full length that
// its readers would take for the content, nor a freed block it would free
// again (a child forked after the detach only keeps the block). The fork is
// another thread's system call, on another processor maybe: the order in
// which the stores reach memory is what the child's copy shows, hence the
// release stores and fence.
void FreeBuffer(BlkDevAttrBufferTag* buffer) {
  const BlkDevAttrBufferTag old = *buffer;
  __atomic_store_n(&buffer->length, 0u, __ATOMIC_RELEASE);
  *buffer = BlkDevAttrBufferTag{};
  std::atomic_thread_fence(std::memory_order_release);
  if (old.data) {
    KvMemSafeClear(old.data, old.capacity);
    std::free(old.data);
  }
}

u32 CloseHandle(BlkDevSlotLocalTag* local, BlkDevSlotTag* record, u32 (*close)(void*)) {
  std::unique_lock<std::shared_mutex> guard(kvdev::HandleGuard(
      static_cast<u32>(local - gs_table.local) + 1));
  // A claim that the slot's lock period holds on the handle's device goes
  // with it (the device may have been pulled: the release does what it can).
  DropClaim(gs_holds[local - gs_table.local]);
  const u32 rv = close ? close(local->handle) : KV_DEV_ERR_BAD_ARGUMENT;
  local->handle = nullptr;
  KvMemSafeClear(&local->session, sizeof local->session);
  // With the last listed holder gone, whoever held it unlisted holds it no
  // more either.
  LetGoOfRecord(record, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED | KV_DEV_SLOT_UNLISTED);
  return rv;
}

// Opens the slot's handle with the driver of the kind that filed it.
u32 OpenHandle(u32 slot, u32 kind, u32 deviceClass) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  u32 rv = DevSlotLocate(slot, &local, &shared);
  if (rv != KV_OK) return rv;
  BlkDevDriverOpsTag ops;
  rv = DevGetDriverOps(kind, &ops);
  if (rv != KV_OK) return rv;
  bool opened = false;
  std::unique_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
  if (!local->handle) {
    const RecordPath path(shared);
    rv = ops.open(path.text, deviceClass, &local->handle);
    if (rv != KV_OK) {
      local->handle = nullptr;
      return rv;
    }
    local->kind = kind;
    local->deviceClass = deviceClass;
    opened = true;
  }
  if (local->mutex) return KV_OK;
  char name[64];
  std::snprintf(name, sizeof name, "KvDevMutex_%08X_%02u", gs_table.config.product, slot - 1);
  rv = KvMutexCreate(name, &local->mutex);
  if (rv != KV_OK) {
    local->mutex = nullptr;
    if (opened) {
      ops.close(local->handle);
      local->handle = nullptr;
    }
  }
  return rv;
}

u32 EnumerateAll(u32 added[], u32* count) {
  gs_table.filedCount = 0;
  for (const u32 kind : kKindOrder) {
    if (!(gs_table.config.kinds & kind)) continue;
    BlkDevDriverOpsTag ops;
    const u32 rv = DevGetDriverOps(kind, &ops);
    if (rv != KV_OK) return rv;
    ops.enumerate(DevSlotAdd);
  }
  const u32 capacity = *count;
  *count = 0;
  for (u32 i = 0; i < gs_table.filedCount && i < capacity; ++i) added[(*count)++] = gs_table.filed[i];
  return KV_OK;
}

bool BufferId(u32 id) {
  return id >= KV_DEV_ATTR_BUFFER_FIRST && id < KV_DEV_ATTR_BUFFER_FIRST + KV_DEV_ATTR_BUFFER_COUNT;
}

u32 WaitsRunOut(const BlkDevSlotTag* shared) {
  return __atomic_load_n(&shared->waitsRunOut, __ATOMIC_ACQUIRE);
}

// A wait for a slot's lock behind a holder whose wait for the token's
// interface (another user's process holds it) ran out the bound was a wait
// for the other user as well: the slot's device is marked as though this
// process's own wait had run out, so that its claims try once instead of
// waiting a bound of their own after it. One call thus waits the bound once
// in all, however many processes of the user wait behind one another; a
// wait behind a holder that does real work is not bounded by it.
void TakeOverRunOut(u32 slot, const BlkDevSlotLocalTag& local) {
  std::shared_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
  KvUsb::IKvUsbDevice* const device = DevHandleDevice(local.kind, local.handle);
  if (device) device->NoteWaitedOut();
}

constexpr u32 kWatchRunning = 0x80000000u;
constexpr u32 kWatchMask = 0x7FFFFFFFu;

// A stopped watch holds its reading; a running one the tick at which it
// would have read 0, with the top bit set.
u32 WatchReading(u32 word, u32 now) {
  return (word & kWatchRunning) ? (now - word) & kWatchMask : word;
}

// A wait for a slot's lock behind holders that waited for the token's
// interface (another user's process holds it) was a wait for the other user
// for as long as the record's watch ran meanwhile, and never longer than the
// lock wait itself: the lock period's own claim waits only the rest of the
// bound (DevSetClaimShare), so that one call waits the bound once in all,
// whether a holder's wait ran out, succeeded just before it did, or ended
// with the holder's death. A holder stops the watch before it lets the lock
// go: a watch found running was left by a holder that died in its wait, and
// is stopped, so that those who wait behind this period's own work do not
// count it.
u32 TakeOverWatch(BlkDevSlotTag& shared, u32 before, u32 waited) {
  DevClaimWatchRun(&shared.claimWaitWatch, 0);
  u32 ran = (DevClaimWatchRead(&shared.claimWaitWatch) - before) & kWatchMask;
  // A reading below the one taken before the wait (the holder stopped the
  // watch between this thread's load and its clock, the tick moving on in
  // between, or a process with another clock) is a difference below 0 in 31
  // bits: none of the wait was spent for the other user.
  if (ran & (kWatchRunning >> 1)) ran = 0;
  return ran < waited ? ran : waited;
}

u32 WriteU32(u32 value, void* out, u32* length) {
  if (!out || !length) return KV_DEV_ERR_BAD_ARGUMENT;
  if (*length < 4) {
    *length = 4;
    return 0xE0600005u;
  }
  std::memcpy(out, &value, 4);
  *length = 4;
  return KV_OK;
}

}  // namespace

namespace {

constexpr u32 kGuards = KV_DEV_SLOT_COUNT + 1;

// Never destroyed: the table may end from the library's unload hook, after
// the objects of static storage are gone. Built in the library's own static
// storage, not on the heap, so that nothing is left behind when a process
// unloads the library.
std::shared_mutex* Guards() {
  alignas(std::shared_mutex) static unsigned char storage[kGuards * sizeof(std::shared_mutex)];
  static std::shared_mutex* const guards = [] {
    auto* first = reinterpret_cast<std::shared_mutex*>(storage);
    for (u32 i = 0; i < kGuards; ++i) new (first + i) std::shared_mutex();
    return first;
  }();
  return guards;
}

void RenewHandleGuardsInChild() {
  std::shared_mutex* const first = Guards();
  for (u32 i = 0; i < kGuards; ++i) new (first + i) std::shared_mutex();
}

}  // namespace

namespace kvdev {

std::shared_mutex& HandleGuard(u32 slot) {
  return Guards()[slot >= 1 && slot <= KV_DEV_SLOT_COUNT ? slot : 0];
}

u32 SlotStart(const SlotConfig& config, const void* block) {
  std::lock_guard<std::mutex> start(gs_startMutex);
  if (gs_table.initialised) return KV_OK;
  u32 rv = KvCommonLibInit();
  if (rv != KV_OK) return rv;
  gs_table.config = config;
  char name[64];
  std::snprintf(name, sizeof name, "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", config.product);
  if (!gs_table.table) {
    rv = KvShareMemOpen(name, KV_DEV_TABLE_SIZE, &gs_table.table);
    if (rv != KV_OK) {
      gs_table.table = nullptr;
      KvCommonLibRelease();
      return rv;
    }
  }
  // Without the kept marks (the block cannot be made) the table's own serve
  // as before: only the death of its last holder loses them.
  std::snprintf(name, sizeof name, "KvDevHalfCommands%u_%08X", kKeptLayout, config.product);
  if (!gs_table.kept && KvShareMemOpenKept(name, kKeptSize, &gs_table.kept) != KV_OK)
    gs_table.kept = nullptr;
  {
    TableLock lock;
    if (lock.result() == KV_OK) RestoreKeptMarks();
  }
  DevDriverSetInitBlock(static_cast<const BlkDevInitParamTag*>(block));
  for (const u32 kind : kKindOrder) {
    if (!(config.kinds & kind)) continue;
    BlkDevDriverOpsTag ops;
    rv = DevGetDriverOps(kind, &ops);
    if (rv == KV_OK) rv = ops.init();
    if (rv != KV_OK) return rv;
  }
  gs_table.initialised = true;
  return KV_OK;
}

}  // namespace kvdev

BlkDevSlotTag* DevSlotRecord(u32 index) {
  if (!gs_table.table || index >= KV_DEV_SLOT_COUNT) return nullptr;
  void* base = nullptr;
  if (KvShareMemGetData(gs_table.table, &base) != KV_OK || !base) return nullptr;
  return static_cast<BlkDevSlotTag*>(base) + index;
}

u32 DevSlotLocate(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared) {
  if (slot < 1 || slot > KV_DEV_SLOT_COUNT) return KV_DEV_ERR_BAD_SLOT;
  if (local) *local = &gs_table.local[slot - 1];
  if (shared) {
    *shared = DevSlotRecord(slot - 1);
    if (!*shared) return KV_DEV_ERR_NOT_READY;
  }
  return KV_OK;
}

u32 DevSlotFinal(void) {
  std::lock_guard<std::mutex> start(gs_startMutex);
  if (!gs_table.table) return KV_DEV_ERR_NOT_READY;
  {
    TableLock lock;
    if (lock.result() != KV_OK) return lock.result();
    for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
      BlkDevSlotLocalTag& local = gs_table.local[i];
      BlkDevSlotTag* shared = DevSlotRecord(i);
      if (local.mutex) {
        KvMutexDestroy(local.mutex);
        local.mutex = nullptr;
      }
      {
        std::unique_lock<std::shared_mutex> guard(kvdev::HandleGuard(i + 1));
        DropClaim(gs_holds[i]);
        gs_holds[i].levels = 0;
        gs_holds[i].owner.store(0);
      }
      if (local.handle) {
        std::unique_lock<std::shared_mutex> guard(kvdev::HandleGuard(i + 1));
        BlkDevDriverOpsTag ops;
        if (DevGetDriverOps(local.kind, &ops) == KV_OK) ops.close(local.handle);
        local.handle = nullptr;
        RemoveFiler(shared);
      }
      for (auto& buffer : local.buffers) FreeBuffer(&buffer);
      KvMemSafeClear(&local, sizeof local);
    }
    for (const u32 kind : kKindOrder) {
      if (!(gs_table.config.kinds & kind)) continue;
      BlkDevDriverOpsTag ops;
      u32 rv = DevGetDriverOps(kind, &ops);
      if (rv == KV_OK) rv = ops.release();
      if (rv != KV_OK) return rv;
    }
  }
  if (gs_table.kept) {
    bool keep = true;  // without the table's lock the marks cannot be read
    {
      TableLock lock;
      if (lock.result() == KV_OK) keep = KeepsMarks();
    }
    (void)(keep ? KvShareMemCloseKeeping(gs_table.kept) : KvShareMemClose(gs_table.kept));
    gs_table.kept = nullptr;
  }
  const u32 rv = KvShareMemClose(gs_table.table);
  gs_table.table = nullptr;
  if (rv != KV_OK) return rv;
  KvCommonLibRelease();
  gs_table.initialised = false;
  return KV_OK;
}

void DevSlotFileInherited(u32 hold) {
  if (!gs_table.initialised) return;
  TableLock lock;
  if (lock.result() != KV_OK) return;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    if (!gs_table.local[i].handle) continue;
    if (hold)
      AddFiler(DevSlotRecord(i));
    else
      RemoveFiler(DevSlotRecord(i));
  }
}

void DevSlotForgetInChild(u32 slot) {
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    if (slot != 0 && slot != i + 1) continue;
    gs_table.forgotten[i] = gs_table.local[i];
    gs_table.local[i] = BlkDevSlotLocalTag{};
  }
  gs_table.filedCount = 0;
}

u32 DevSlotList(u32 mode, u32 slots[], u32* count) {
  if (!gs_table.initialised) return KV_DEV_ERR_NOT_READY;
  if (!slots || !count) return KV_DEV_ERR_BAD_ARGUMENT;
  TableLock lock;
  if (lock.result() != KV_OK) return lock.result();
  u32 n = 0;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    const BlkDevSlotLocalTag& local = gs_table.local[i];
    if (mode != 1 ||
        ((DevSlotFlagsLoad(&DevSlotRecord(i)->flags) & KV_DEV_SLOT_PRESENT) && local.handle))
      slots[n++] = i + 1;
  }
  *count = n;
  return KV_OK;
}

u32 DevSlotRefresh(u32 removed[], u32* removedCount, u32 added[], u32* addedCount) {
  if (!gs_table.initialised) return KV_DEV_ERR_NOT_READY;
  if (!removed || !removedCount || !added || !addedCount) return KV_DEV_ERR_BAD_ARGUMENT;
  TableLock lock;
  if (lock.result() != KV_OK) return lock.result();
  const u32 removedCapacity = *removedCount;
  u32 nRemoved = 0;
  const bool active = KvOsProcRunInActiveSession() != 0;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    BlkDevSlotLocalTag& local = gs_table.local[i];
    if (!local.mutex || !local.handle) continue;
    BlkDevSlotTag* shared = DevSlotRecord(i);
    BlkDevDriverOpsTag ops;
    const u32 rv = DevGetDriverOps(local.kind, &ops);
    if (rv != KV_OK) return rv;
    if (!active || ops.check(local.handle) != KV_OK) {
      // The close waits, under the table's cross-process lock, for an
      // exchange of this process still running on the handle. That wait is
      // bounded: on a vanished device the exchange fails at its next transfer,
      // and outside the active session a token's wait command ends at its own
      // limit.
      CloseHandle(&local, shared, ops.close);
      if (nRemoved < removedCapacity) removed[nRemoved++] = i + 1;
    } else if (DevSessionChanged(&local.loginSession)) {
      local.session.flags = 0;
    }
  }
  *removedCount = nRemoved;
  if (!active) {
    *addedCount = 0;
    return KV_OK;
  }
  ReclaimRecords();
  return EnumerateAll(added, addedCount);
}

u32 DevSlotAdd(const char* path, const char* description, u32 identity, u32 kind) {
  if (!path) return KV_DEV_ERR_BAD_ARGUMENT;
  u32 rv = DevSlotFilterId(path, identity, kind);
  if (rv != KV_OK) return rv;
  TableLock lock;
  if (lock.result() != KV_OK) return lock.result();
  // The table's records, readable while its lock is held.
  BlkDevSlotTag* const records = DevSlotRecord(0);
  if (!records) return KV_DEV_ERR_NOT_READY;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
    BlkDevSlotTag* record = records + i;
    if (gs_table.local[i].handle && KvStrICmp(RecordPath(record).text, path) == 0) {
      // Filed already. This process still sees the device, so the record
      // stays taken even when another process that failed to open it closed
      // its own handle and cleared the bits.
      DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);
      return KV_OK;
    }
  }
  if (!KvOsProcRunInActiveSession()) return KV_OK;
  // A free record is taken first among those that never had a device, then
  // among those whose device left, and last among those whose device was
  // left in the middle of a command: a record keeps its device's path (and a
  // restored half-command mark) for that device's return.
  u32 slot = 0;
  u32 freeSlot = 0;
  u32 freeRank = 3;
  for (u32 i = 0; i < KV_DEV_SLOT_COUNT && !slot; ++i) {
    const BlkDevSlotTag* record = records + i;
    const u32 flags = DevSlotFlagsLoad(&record->flags);
    if (record->kind == kind && KvStrICmp(RecordPath(record).text, path) == 0) {
      slot = i + 1;
    } else if (!(flags & KV_DEV_SLOT_PRESENT) && !HeldByOthers(record)) {
      const u32 rank = (flags & KV_DEV_SLOT_DRAIN) ? 2 : RecordPath(record).text[0] ? 1 : 0;
      if (rank < freeRank) {
        freeRank = rank;
        freeSlot = i + 1;
      }
    }
  }
  BlkDevSlotTag* record = nullptr;
  if (slot) {
    record = records + (slot - 1);
  } else if (freeSlot) {
    slot = freeSlot;
    record = records + (slot - 1);
    std::memset(record->path, 0, sizeof record->path);
    std::memset(record->description, 0, sizeof record->description);
    std::memset(record->filers, 0, sizeof record->filers);  // those of the device it had
    // The device it had may have been left in the middle of a command; a
    // newly plugged one was not, and is neither drained nor reset first.
    std::memset(&record->exchanger, 0, sizeof record->exchanger);
    ForgetKeptMark(slot - 1);
    KvStrCopy(record->path, sizeof record->path, path);
    if (description) KvStrCopy(record->description, sizeof record->description, description);
    record->kind = kind;
    record->identity = identity;
    // Marks of the device it had.
    DevSlotFlagsClear(&record->flags,
                      KV_DEV_SLOT_UNLISTED | KV_DEV_SLOT_DRAIN | KV_DEV_SLOT_RESYNC);
  } else {
    return KV_OK;  // all 32 records are taken
  }
  DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);
  BlkDevSlotLocalTag& local = gs_table.local[slot - 1];
  local.slotId = slot;
  rv = OpenHandle(slot, kind, DevClassifyId(identity));
  if (rv != KV_OK) {
    LetGoOfRecord(record, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);
    local.slotId = 0;
    local.loginSession = 0;
    return KV_OK;
  }
  local.loginSession = DevGetSessionId();
  AddFiler(record);
  bool known = false;
  for (u32 i = 0; i < gs_table.filedCount; ++i) known = known || gs_table.filed[i] == slot;
  if (!known && gs_table.filedCount < KV_DEV_SLOT_COUNT) gs_table.filed[gs_table.filedCount++] = slot;
  return KV_OK;
}

u32 DevSlotFlagsLoad(const u32* flags) { return __atomic_load_n(flags, __ATOMIC_ACQUIRE); }

void DevSlotFlagsSet(u32* flags, u32 bits) { __atomic_fetch_or(flags, bits, __ATOMIC_ACQ_REL); }

void DevSlotFlagsClear(u32* flags, u32 bits) { __atomic_fetch_and(flags, ~bits, __ATOMIC_ACQ_REL); }

void DevSlotMarkExchange(BlkDevSlotTag* record) {
  const BlkDevFilerTag self = SelfExchanger();
  if (KeptMark* kept = KeptMarkOf(record)) {
    // The device is written only when the record changed device (no other
    // process exchanges on it meanwhile, and nobody restores an unmarked
    // entry).
    if (!SameDevice(*record, *kept)) {
      __atomic_store_n(&kept->marked, 0u, __ATOMIC_RELEASE);
      kept->kind = record->kind;
      kept->identity = record->identity;
      std::memcpy(kept->path, record->path, sizeof kept->path);
    }
    __atomic_store_n(&kept->exchanger.pid, self.pid, __ATOMIC_RELAXED);
    __atomic_store_n(&kept->exchanger.started, self.started, __ATOMIC_RELAXED);
    __atomic_store_n(&kept->marked, 1u, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&record->exchanger.pid, self.pid, __ATOMIC_RELAXED);
  __atomic_store_n(&record->exchanger.started, self.started, __ATOMIC_RELAXED);
  DevSlotFlagsSet(&record->flags, KV_DEV_SLOT_DRAIN);
}

void DevSlotEndExchange(BlkDevSlotTag* record) {
  DevSlotFlagsClear(&record->flags, KV_DEV_SLOT_DRAIN);
  if (KeptMark* kept = KeptMarkOf(record)) __atomic_store_n(&kept->marked, 0u, __ATOMIC_RELEASE);
}

u32 DevSlotMarkLeftByEnded(const BlkDevSlotTag* record) {
  if (!(DevSlotFlagsLoad(&record->flags) & KV_DEV_SLOT_DRAIN)) return 0;
  const BlkDevFilerTag exchanger{__atomic_load_n(&record->exchanger.pid, __ATOMIC_RELAXED),
                                 __atomic_load_n(&record->exchanger.started, __ATOMIC_RELAXED)};
  return ExchangerEnded(exchanger) ? 1 : 0;
}

// The kernel's flag of a task whose end has begun (field 9 of its stat). A
// process ending by _exit closes its files, its slot lock and interface claim
// included, before it becomes a zombie.
static constexpr unsigned long long kTaskExiting = 0x4ull;

u32 DevParseProcStat(const char* text, u32 length, BlkDevProcStateTag* state) {
  if (!state) return 0;
  *state = BlkDevProcStateTag{};
  if (!text) return 0;
  // The command name may hold anything: the fields start after its last ')'.
  u32 at = length;
  while (at > 0 && text[at - 1] != ')') --at;
  if (at == 0) return 0;
  BlkDevProcStateTag found{};
  // Field 3 is the state, field 9 the kernel's flags, field 22 the start time.
  for (int index = 3; index <= 22; ++index) {
    while (at < length && text[at] == ' ') ++at;
    if (at >= length || text[at] == '\0') return 0;
    if (index == 3) found.running = text[at] != 'Z' && text[at] != 'X' && text[at] != 'x';
    unsigned long long number = 0;
    if (index == 9 || index == 22) {
      for (u32 digit = at; digit < length && text[digit] >= '0' && text[digit] <= '9'; ++digit)
        number = number * 10 + static_cast<unsigned>(text[digit] - '0');
    }
    if (index == 9) found.exiting = (number & kTaskExiting) != 0;
    if (index == 22) found.started = static_cast<u32>(number);
    while (at < length && text[at] != ' ' && text[at] != '\0') ++at;
  }
  *state = found;
  return 1;
}

u32 DevSlotFilterId(const char*, u32 identity, u32 kind) {
  if (kind == 128u) return identity == kAnyIdentity ? KV_OK : KV_DEV_ERR_FILTERED;
  if (kind == 256u) return KV_OK;
  const int index = ListIndex(kind);
  if (index < 0) return KV_DEV_ERR_FILTERED;
  if (!ListMatches(gs_table.config.allow[index], identity)) return KV_DEV_ERR_FILTERED;
  if (ListMatches(gs_table.config.deny[index], identity)) return KV_DEV_ERR_FILTERED;
  return KV_OK;
}

u32 DevClassifyId(u32 identity) {
  if (identity == kAnyIdentity) return 4;
  if (identity == 0) return 6;
  const u32 vendor = identity >> 16, product = identity & 0xFFFFu;
  if (vendor != KV_USB_MAKER_VENDOR_ID) return 1;
  if (product == 0xB00Au || product == 0xB00Bu) return 5;
  switch (product >> 8) {
    case 0xC1: case 0x21: case 0x31: case 0x51: case 0x61: case 0x71: case 0xFD: return 2;
    default: break;
  }
  return product == 0xB006u ? 2 : 1;
}

u64 DevGetSessionId(void) { return 1; }

u32 DevSessionChanged(u64* stored) {
  const u64 current = DevGetSessionId();
  const u64 previous = *stored;
  *stored = current;
  return previous != 0 && previous != current && current != 1 ? 1 : 0;
}

u32 DevSlotGetState(u32 slot, u32* state) {
  if (!gs_table.initialised) return KV_DEV_ERR_NOT_READY;
  if (!state) return KV_DEV_ERR_BAD_ARGUMENT;
  TableLock lock;
  if (lock.result() != KV_OK) return lock.result();
  *state = KV_DEV_SLOT_STATE_ABSENT;
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  if (DevSlotLocate(slot, &local, &shared) != KV_OK) return KV_OK;
  std::shared_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
  if (!local->mutex || !local->handle) return KV_OK;
  BlkDevDriverOpsTag ops;
  const u32 rv = DevGetDriverOps(local->kind, &ops);
  if (rv != KV_OK) return rv;
  if (ops.check(local->handle) == KV_OK) *state = KV_DEV_SLOT_STATE_PRESENT;
  return KV_OK;
}

u32 DevSlotOpenOps(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared,
                   BlkDevDriverOpsTag* ops) {
  const u32 rv = DevSlotLocate(slot, local, shared);
  if (rv != KV_OK) return rv;
  if (!(*local)->handle) return KV_DEV_ERR_NO_DEVICE;
  return DevGetDriverOps((*local)->kind, ops);
}

u32 DevSlotReset(u32 slot) {
  TableLock lock;
  if (lock.result() != KV_OK) return lock.result();
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  BlkDevDriverOpsTag ops;
  const u32 rv = DevSlotOpenOps(slot, &local, &shared, &ops);
  if (rv != KV_OK) return rv;
  return CloseHandle(local, shared, ops.close);
}

u32 DevSlotLock(u32 slot, u32 timeoutMs) {
  BlkDevSlotLocalTag* local = nullptr;
  const u32 rv = DevSlotLocate(slot, &local, nullptr);
  if (rv != KV_OK) return rv;
  if (!local->mutex) return KV_DEV_ERR_NO_DEVICE;
  const BlkDevSlotTag* const before = DevSlotRecord(slot - 1);
  const u32 runOutBefore = before ? WaitsRunOut(before) : 0;
  const u32 watchBefore = before ? DevClaimWatchRead(&before->claimWaitWatch) : 0;
  const kvdev::WaitClock lockWait;
  // The caller's time-out as it stands, 0xFFFFFFFF for ever: the holder is a
  // live thread of some process, and the end of that process releases the
  // lock (a file record lock). The overall wait limit bounds only the polling
  // of a busy token, which may never answer. Once the library's end has begun
  // (its unload, the process's end) the holder may be a thread of this very
  // process that never comes back into the library, which only that end
  // would release: the wait is bounded then, and the end leaves what it could
  // not lock to the process's end.
  if (timeoutMs == KV_INFINITE && kv::LibraryEnding()) timeoutMs = kv::kEndWaitMs;
  const u32 waited = KvMutexWait(local->mutex, timeoutMs);
  if (waited != KV_OK) return waited;
  // Nothing is claimed here: a lock period that sends nothing costs no
  // open of the device.
  SlotHold& hold = gs_holds[slot - 1];
  const pid_t self = gettid();
  const bool outermost = hold.owner.load() != self || hold.levels == 0;
  if (!outermost) {
    ++hold.levels;
  } else {
    hold.levels = 1;
    hold.owner.store(self);
  }
  // The record is looked up again: the table may have ended during the
  // wait (DevSlotFinal), and with it the mapping the first look-up gave.
  BlkDevSlotTag* const shared = before ? DevSlotRecord(slot - 1) : nullptr;
  if (outermost)
    hold.spentMs = shared ? TakeOverWatch(*shared, watchBefore, lockWait.Elapsed()) : 0;
  if (shared && WaitsRunOut(shared) != runOutBefore) TakeOverRunOut(slot, *local);
  return KV_OK;
}

u32 DevClaimWatchRead(const u32* watch) {
  return WatchReading(__atomic_load_n(watch, __ATOMIC_ACQUIRE), KvOsGetTickCount());
}

void DevClaimWatchRun(u32* watch, u32 run) {
  const u32 word = __atomic_load_n(watch, __ATOMIC_ACQUIRE);
  const u32 now = KvOsGetTickCount();
  if (run && !(word & kWatchRunning))
    __atomic_store_n(watch, ((now - word) & kWatchMask) | kWatchRunning, __ATOMIC_RELEASE);
  else if (!run && (word & kWatchRunning))
    __atomic_store_n(watch, WatchReading(word, now), __ATOMIC_RELEASE);
}

u32 DevSlotUnlock(u32 slot) {
  BlkDevSlotLocalTag* local = nullptr;
  const u32 rv = DevSlotLocate(slot, &local, nullptr);
  if (rv != KV_OK) return rv;
  if (!local->mutex) return KV_DEV_ERR_NO_DEVICE;
  // The period ends before the lock goes, claim included: the next holder
  // may be another thread of this process, which starts without it. A thread
  // that does not hold the lock changes nothing (the release refuses it).
  SlotHold& hold = gs_holds[slot - 1];
  const pid_t self = gettid();
  const bool ours = hold.owner.load() == self && hold.levels != 0;
  if (ours && --hold.levels == 0) {
    {
      std::shared_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
      // What the period's exchanges left unread goes before the claim: the
      // mark that has the next command drain it first is in this user's
      // table only, and another user's process, which may claim the
      // interface next, would read it as the answer to its own command.
      BlkDevSlotTag* shared = DevSlotRecord(slot - 1);
      if (hold.held && local->handle && shared)
        kvdev::DrainIfMarked(local->handle, local->kind, &shared->flags);
      DropClaim(hold);
    }
    hold.owner.store(0);
  }
  const u32 released = KvMutexRelease(local->mutex);
  // Still held: the period goes on, and its next exchange claims anew.
  if (ours && released != KV_OK && hold.levels++ == 0) hold.owner.store(self);
  return released;
}

u32 DevSlotClaimForHolder(u32 slot, u32 kind, void* handle) {
  if (slot < 1 || slot > KV_DEV_SLOT_COUNT) return KV_DEV_ERR_BAD_SLOT;
  SlotHold& hold = gs_holds[slot - 1];
  // Outside a lock period of this thread each exchange claims the
  // interface for itself.
  if (hold.owner.load() != gettid() || hold.levels == 0) return KV_OK;
  KvUsb::IKvUsbDevice* device = DevHandleDevice(kind, handle);
  if (!device || device == hold.held) return KV_OK;
  // A claim on another device (the slot's token left and came back within
  // the period) is given back first.
  DropClaim(hold);
  const bool wasOut = device->WaitedOut();
  BlkDevSlotTag* const shared = DevSlotRecord(slot - 1);
  const BlkDevClaimShareTag share{shared ? &shared->claimWaitWatch : nullptr, hold.spentMs};
  if (shared) DevSetClaimShare(&share);
  const u32 rv = DevHoldInterface(kind, handle, &hold.held);
  DevSetClaimShare(nullptr);
  // What the lock wait spent is taken off the period's first claim only: a
  // period that lasts across calls (SKF_LockDev), or claims again after its
  // token came back, waits its full bound then.
  hold.spentMs = 0;
  // This claim waited out the whole bound for the other user, with the
  // slot's lock held: the processes of the user that waited for the lock
  // meanwhile learn it when they get the lock.
  if (rv != KV_OK && !wasOut && device->WaitedOut() && shared)
    __atomic_fetch_add(&shared->waitsRunOut, 1u, __ATOMIC_ACQ_REL);
  return rv;
}

u32 DevSlotSetAttr(u32 slot, u32 id, const void* data, u32 length) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  u32 rv = DevSlotLocate(slot, &local, nullptr);
  if (rv != KV_OK) return rv;
  if (id == KV_DEV_ATTR_ENVELOPE) {
    rv = DevSlotLocate(slot, nullptr, &shared);
    if (rv != KV_OK) return rv;
    if (!data || length < sizeof(u32)) return KV_DEV_ERR_BAD_ARGUMENT;
    u32 value = 0;
    std::memcpy(&value, data, 4);
    if (value) DevSlotFlagsSet(&shared->flags, KV_DEV_SLOT_ENVELOPE);
    return KV_OK;
  }
  if (!BufferId(id)) return KV_DEV_ERR_BAD_ARGUMENT;
  BlkDevAttrBufferTag& buffer = local->buffers[id - KV_DEV_ATTR_BUFFER_FIRST];
  if (length == 0) {
    FreeBuffer(&buffer);
    return KV_OK;
  }
  // A buffer that is large enough is written again in place, its length
  // kept: its readers hold its address (the settings of the slot are
  // rewritten at each open of the token, mostly with the same bytes). A
  // child forked in the middle of such a rewrite may keep a mix of the old
  // and the new bytes; records that must never be seen half made are dropped
  // first and stored whole (the device information).
  if (buffer.data && buffer.capacity < length) FreeBuffer(&buffer);
  if (!buffer.data) {
    buffer.data = static_cast<u8*>(std::calloc(length, 1));
    if (!buffer.data) return KV_DEV_ERR_NO_MEMORY;
    buffer.capacity = length;
  }
  if (data)
    std::memcpy(buffer.data, data, length);
  else
    std::memset(buffer.data, 0, length);
  std::memset(buffer.data + length, 0, buffer.capacity - length);
  __atomic_store_n(&buffer.length, length, __ATOMIC_RELEASE);
  return KV_OK;
}

u32 DevSlotGetAttr(u32 slot, u32 id, void* out, u32* length) {
  BlkDevSlotLocalTag* local = nullptr;
  u32 rv = DevSlotLocate(slot, &local, nullptr);
  if (rv != KV_OK) return rv;
  if (BufferId(id)) {
    if (!length) return KV_DEV_ERR_BAD_ARGUMENT;
    const BlkDevAttrBufferTag& buffer = local->buffers[id - KV_DEV_ATTR_BUFFER_FIRST];
    *length = buffer.data ? buffer.length : 0;
    if (!buffer.data) return KV_DEV_ERR_BAD_ARGUMENT;
    if (!out) return KV_DEV_ERR_BAD_ARGUMENT;
    u8* address = buffer.data;
    std::memcpy(out, &address, sizeof address);
    return KV_OK;
  }
  BlkDevSlotTag* shared = nullptr;
  rv = DevSlotLocate(slot, nullptr, &shared);
  if (rv != KV_OK) return rv;
  switch (id) {
    case KV_DEV_ATTR_PATH:
      if (!out || !length || *length == 0) return KV_DEV_ERR_BAD_ARGUMENT;
      // A path that does not fit the caller's buffer is refused, not cut.
      return KvStrCopy(static_cast<char*>(out), *length, RecordPath(shared).text) ? KV_OK
                                                                                   : 0xE0600005u;
    case KV_DEV_ATTR_FLAGS: return WriteU32(DevSlotFlagsLoad(&shared->flags), out, length);
    case KV_DEV_ATTR_IDENTITY: return WriteU32(shared->identity, out, length);
    case KV_DEV_ATTR_CLASS: return WriteU32(local->deviceClass, out, length);
    case KV_DEV_ATTR_LOST_SESSIONS: return WriteU32(local->lostSessions, out, length);
    default: return KV_DEV_ERR_BAD_ARGUMENT;
  }
}
