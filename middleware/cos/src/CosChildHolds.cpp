// Holds of forked children on the applications they inherited: read locks
// on the bytes of the state's hold file, taken through open file
// descriptions that only the child keeps (CosContext.h), and what this
// process keeps of them per slot.
#include "CosChildHolds.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "KvDevSlot.h"
#include "KvIpc.h"
#include "KvSafeStr.h"

namespace {

using cosholds::Holds;

static_assert(COS_APP_DEVICE_INDEX <= 256, "an index stays below the make count's part");
static_assert(COS_CHILD_HOLD_BYTE(COS_APP_DEVICE_INDEX - 1, ~0u) < KV_HOLD_FILE_OWN_BYTES,
              "the hold bytes are the hold file's callers' own");

// A slot's descriptions of the state's hold file, guarded by gs_mutex.
struct SlotFds {
  char name[128] = {};  // the state's, and its hold file's
  int stateFd = -1;     // a description of the hold file that holds its presence
  int heldFd = -1;      // this process's holds from its parent's fork
  // The fork in progress, from its prepare to its parent or child step
  // (gs_mutex held all along): the child's holds.
  int forkFd = -1;
  bool kept = false;  // in the child: its context kept the fork's holds
};

// A slot's sets: all empty at the start, so they take no room in the
// library's file.
struct SlotSets {
  Holds held;    // what heldFd holds; guarded by gs_mutex
  Holds forked;  // what forkFd holds; guarded by gs_mutex
  // What this process holds, for the next fork's prepare: written under
  // the slot's lock, read by a fork without it. An index's make count is
  // written before its bit.
  std::atomic<u64> noted[Holds::kWords] = {};
  std::atomic<u32> notedMade[COS_APP_DEVICE_INDEX] = {};
};

// Whether the slots are built before any code runs (constant
// initialisation): the fork steps are added by a constructor of another
// file, which may run before this file's, and a fork in between would find
// descriptors 0 for those of nobody (and the child close its stdin).
constexpr bool ConstantInitialised() {
  SlotFds fds;
  SlotSets sets;
  return fds.stateFd == -1 && sets.held.word[0] == 0;
}
static_assert(ConstantInitialised(), "the slots need no code at start");

// Held for a few system calls at most, and from a fork's prepare step to its
// parent or child step, so that the child copies no descriptor half closed
// and no set half written. Its holders take no lock of another layer, nor a
// lock that a later prepare step takes: the fork waits for it without
// meeting one of its holders waiting for the fork. The parent and the child
// give it back, as the other plain mutexes of the fork steps.
std::mutex gs_mutex;
SlotFds gs_fds[KV_DEV_SLOT_COUNT];
SlotSets gs_sets[KV_DEV_SLOT_COUNT];

bool ValidSlot(u32 slotId) { return slotId >= 1 && slotId <= KV_DEV_SLOT_COUNT; }

void CloseFd(int* fd) {
  const int was = std::exchange(*fd, -1);
  if (was >= 0) close(was);
}

Holds Noted(const SlotSets& sets) {
  Holds set;
  for (u32 i = 0; i < Holds::kWords; ++i) set.word[i] = sets.noted[i].load();
  for (u32 index = 0; index < COS_APP_DEVICE_INDEX; ++index)
    if (set.Has(index)) set.made[index] = sets.notedMade[index].load();
  return set;
}

void SetNoted(SlotSets* sets, const Holds& set) {
  for (u32 index = 0; index < COS_APP_DEVICE_INDEX; ++index)
    if (set.Has(index)) sets->notedMade[index].store(set.made[index]);
  for (u32 i = 0; i < Holds::kWords; ++i) sets->noted[i].store(set.word[i]);
}

u64 HoldByte(const Holds& set, u32 index) {
  return COS_CHILD_HOLD_BYTE(index, set.made[index]);
}

// Takes (F_RDLCK) or lets go of (F_UNLCK) the hold bytes of `set` through fd;
// `taken` gets those whose lock was taken. Read locks never wait here:
// nothing takes a write lock on these bytes.
void SetHolds(int fd, short type, const Holds& set, Holds* taken) {
  for (u32 index = 0; index < COS_APP_DEVICE_INDEX; ++index)
    if (set.Has(index) && KvFdLockBytes(fd, type, HoldByte(set, index), 1) && taken)
      taken->Add(index, set.made[index]);
}

}  // namespace

namespace cosholds {

void Attach(const BlkCosDeviceContextTag* ctx, const char* stateName) {
  const u32 slotId = ctx->u4SlotId;
  if (!ValidSlot(slotId) || !stateName) return;
  SlotFds& fds = gs_fds[slotId - 1];
  if (std::strlen(stateName) >= sizeof fds.name) return;
  End(slotId);
  std::lock_guard<std::mutex> lock(gs_mutex);
  (void)KvStrCopy(fds.name, sizeof fds.name, stateName);
  fds.stateFd = KvHoldFileOpen(stateName);
}

// The holds kept go first, then the presence, with the file when nobody
// else holds it.
void End(u32 slotId) {
  if (!ValidSlot(slotId)) return;
  SlotFds& fds = gs_fds[slotId - 1];
  SlotSets& sets = gs_sets[slotId - 1];
  std::lock_guard<std::mutex> lock(gs_mutex);
  CloseFd(&fds.heldFd);
  sets.held = Holds();
  SetNoted(&sets, Holds());
  KvHoldFileClose(fds.name, std::exchange(fds.stateFd, -1));
  fds.name[0] = '\0';
  fds.kept = false;
}

void Note(u32 slotId, u32 index, u32 makeCount) {
  if (!ValidSlot(slotId) || index >= COS_APP_DEVICE_INDEX) return;
  SlotSets& sets = gs_sets[slotId - 1];
  sets.notedMade[index].store(makeCount);
  sets.noted[index / 64].fetch_or(u64{1} << (index % 64));
}

void Renote(u32 slotId, const Holds& held) {
  if (ValidSlot(slotId)) SetNoted(&gs_sets[slotId - 1], held);
}

bool Held(const BlkCosDeviceContextTag* ctx, u32 index, u32 makeCount) {
  if (!ValidSlot(ctx->u4SlotId) || index >= COS_APP_DEVICE_INDEX) return false;
  SlotFds& fds = gs_fds[ctx->u4SlotId - 1];
  std::unique_lock<std::mutex> lock(gs_mutex);
  // A context that never named the state's hold file has no children's
  // holds to ask about. A process whose join of the file failed at its start
  // joins now, once and outside gs_mutex (a fork's prepare waits for it);
  // one that still cannot ask leaves the application open (a child of any
  // process may hold it) and a later settle asks again.
  if (fds.name[0] == '\0') return false;
  if (fds.stateFd < 0) {
    char name[sizeof fds.name];
    std::memcpy(name, fds.name, sizeof name);
    lock.unlock();
    const int joined = KvHoldFileOpenOnce(name);
    lock.lock();
    if (fds.stateFd < 0 && std::strcmp(fds.name, name) == 0)
      fds.stateFd = joined;
    else
      KvHoldFileClose(name, joined);
  }
  if (fds.stateFd < 0) return true;
  return KvFdBytesLockedElsewhere(fds.stateFd, COS_CHILD_HOLD_BYTE(index, makeCount), 1) != 0;
}

void Release(u32 slotId, u32 index, u32 makeCount) {
  if (!ValidSlot(slotId)) return;
  SlotFds& fds = gs_fds[slotId - 1];
  SlotSets& sets = gs_sets[slotId - 1];
  std::lock_guard<std::mutex> lock(gs_mutex);
  if (fds.heldFd < 0 || !sets.held.Has(index, makeCount)) return;
  (void)KvFdLockBytes(fds.heldFd, F_UNLCK, HoldByte(sets.held, index), 1);
  sets.held.Remove(index);
  if (sets.held.Empty()) CloseFd(&fds.heldFd);
}

// The child's only thread, under the fork's hold of gs_mutex: nothing is
// allocated.
void KeepInChild(u32 slotId, const Holds& held) {
  if (!ValidSlot(slotId)) return;
  SlotFds& fds = gs_fds[slotId - 1];
  SlotSets& sets = gs_sets[slotId - 1];
  if (fds.kept) return;
  fds.kept = true;
  // The parent's own holds stay its own: the child closes only its copy.
  CloseFd(&fds.heldFd);
  sets.held = Holds();
  int fd = std::exchange(fds.forkFd, -1);
  // Each record the fork held that is not the child's (another make, or
  // none) goes; each one of the child's that the fork did not hold (a
  // thread of the parent was still counting it in) is held now, later than
  // its parent's end may come.
  Holds extra, late, kept;
  for (u32 index = 0; index < COS_APP_DEVICE_INDEX; ++index) {
    const bool forked = sets.forked.Has(index);
    if (forked && held.Has(index, sets.forked.made[index])) {
      kept.Add(index, held.made[index]);
      continue;
    }
    if (forked) extra.Add(index, sets.forked.made[index]);
    if (held.Has(index)) late.Add(index, held.made[index]);
  }
  sets.forked = Holds();
  if (fd < 0 && !late.Empty()) fd = KvFdOpenAgain(fds.stateFd);
  if (fd >= 0) {
    SetHolds(fd, F_UNLCK, extra, nullptr);
    SetHolds(fd, F_RDLCK, late, &kept);
  }
  if (kept.Empty()) CloseFd(&fd);
  fds.heldFd = fd;
  sets.held = kept;
  SetNoted(&sets, held);
}

}  // namespace cosholds

extern "C" {

// gs_mutex goes with the parent or child step.
void CosForkHoldsPrepare(void) {
  gs_mutex.lock();
  for (u32 slot = 0; slot < KV_DEV_SLOT_COUNT; ++slot) {
    SlotFds& fds = gs_fds[slot];
    SlotSets& sets = gs_sets[slot];
    fds.kept = false;
    if (fds.stateFd < 0) continue;
    const Holds held = Noted(sets);
    if (held.Empty()) continue;
    int fd = KvFdOpenAgain(fds.stateFd);
    if (fd < 0) continue;
    SetHolds(fd, F_RDLCK, held, &sets.forked);
    if (sets.forked.Empty()) CloseFd(&fd);
    fds.forkFd = fd;
  }
}

void CosForkHoldsParent(void) {
  for (u32 slot = 0; slot < KV_DEV_SLOT_COUNT; ++slot) {
    CloseFd(&gs_fds[slot].forkFd);
    if (!gs_sets[slot].forked.Empty()) gs_sets[slot].forked = Holds();
  }
  gs_mutex.unlock();
}

void CosForkHoldsChild(void) {
  for (u32 slot = 0; slot < KV_DEV_SLOT_COUNT; ++slot) {
    SlotFds& fds = gs_fds[slot];
    SlotSets& sets = gs_sets[slot];
    CloseFd(&fds.forkFd);
    if (!sets.forked.Empty()) sets.forked = Holds();
    if (!fds.kept) {
      // No inherited context of the child holds anything of the slot: the
      // copies of its parent's descriptions go, untouched.
      CloseFd(&fds.stateFd);
      CloseFd(&fds.heldFd);
      fds.name[0] = '\0';
      sets.held = Holds();
      SetNoted(&sets, Holds());
    }
    fds.kept = false;
  }
  gs_mutex.unlock();
}

void CosForkHoldsEnd(u32 slotId) { cosholds::End(slotId); }

}  // extern "C"
