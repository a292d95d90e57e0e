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

using cosholds::Indexes;

struct SlotHolds {
  // Guarded by gs_mutex.
  char name[128] = {};  // the state's, and its hold file's
  int stateFd = -1;     // a description of the hold file that holds its presence
  int heldFd = -1;      // this process's holds from its parent's fork
  Indexes held;         // what heldFd holds
  // What this process holds, for the next fork's prepare: written under
  // the slot's lock, read by a fork without it.
  std::atomic<u64> noted[Indexes::kWords] = {};
  // The fork in progress, from its prepare to its parent or child step
  // (gs_mutex held all along): the child's holds.
  int forkFd = -1;
  Indexes forked;
  bool kept = false;  // in the child: its context kept the fork's holds
};

// Whether the slots are built before any code runs (constant
// initialisation): the fork steps are added by a constructor of another
// file, which may run before this file's, and a fork in between would find
// descriptors 0 for those of nobody (and the child close its stdin).
constexpr bool ConstantInitialised() {
  SlotHolds slot;
  return slot.stateFd == -1;
}
static_assert(ConstantInitialised(), "the slots need no code at start");

// Held for a few system calls at most, and from a fork's prepare step to its
// parent or child step, so that the child copies no descriptor half closed
// and no set half written. Its holders take no lock of another layer, nor a
// lock that a later prepare step takes: the fork waits for it without
// meeting one of its holders waiting for the fork. The parent and the child
// give it back, as the other plain mutexes of the fork steps.
std::mutex gs_mutex;
SlotHolds gs_slots[KV_DEV_SLOT_COUNT];

SlotHolds* SlotOf(u32 slotId) {
  return slotId >= 1 && slotId <= KV_DEV_SLOT_COUNT ? &gs_slots[slotId - 1] : nullptr;
}

void CloseFd(int* fd) {
  const int was = std::exchange(*fd, -1);
  if (was >= 0) close(was);
}

Indexes Noted(const SlotHolds& slot) {
  Indexes set;
  for (u32 i = 0; i < Indexes::kWords; ++i) set.word[i] = slot.noted[i].load();
  return set;
}

void SetNoted(SlotHolds* slot, const Indexes& set) {
  for (u32 i = 0; i < Indexes::kWords; ++i) slot->noted[i].store(set.word[i]);
}

// Read locks never wait here: nothing takes a write lock on these bytes.
bool SetHold(int fd, short type, u32 first, u32 count) {
  return KvFdLockBytes(fd, type, COS_CHILD_HOLD_OFFSET + first, count) != 0;
}

// Takes (F_RDLCK) or lets go of (F_UNLCK) the hold bytes of `set` through
// fd, one call per run of indexes; `taken` gets those whose lock was taken.
void SetRuns(int fd, short type, const Indexes& set, Indexes* taken) {
  for (u32 first = 0; first < COS_APP_DEVICE_INDEX;) {
    if (!set.Has(first)) {
      ++first;
      continue;
    }
    u32 end = first;
    while (set.Has(end)) ++end;
    if (SetHold(fd, type, first, end - first) && taken)
      for (u32 index = first; index < end; ++index) taken->Add(index);
    first = end;
  }
}

}  // namespace

namespace cosholds {

void Attach(const BlkCosDeviceContextTag* ctx, const char* stateName) {
  SlotHolds* slot = SlotOf(ctx->u4SlotId);
  if (!slot || !stateName || std::strlen(stateName) >= sizeof slot->name) return;
  End(ctx->u4SlotId);
  std::lock_guard<std::mutex> lock(gs_mutex);
  (void)KvStrCopy(slot->name, sizeof slot->name, stateName);
  slot->stateFd = KvHoldFileOpen(stateName);
}

// The holds kept go first, then the presence, with the file when nobody
// else holds it.
void End(u32 slotId) {
  SlotHolds* slot = SlotOf(slotId);
  if (!slot) return;
  std::lock_guard<std::mutex> lock(gs_mutex);
  CloseFd(&slot->heldFd);
  slot->held = Indexes();
  SetNoted(slot, Indexes());
  KvHoldFileClose(slot->name, std::exchange(slot->stateFd, -1));
  slot->name[0] = '\0';
  slot->kept = false;
}

void Note(u32 slotId, u32 index) {
  SlotHolds* slot = SlotOf(slotId);
  if (slot && index < COS_APP_DEVICE_INDEX)
    slot->noted[index / 64].fetch_or(u64{1} << (index % 64));
}

void Renote(u32 slotId, const Indexes& held) {
  if (SlotHolds* slot = SlotOf(slotId)) SetNoted(slot, held);
}

bool Held(const BlkCosDeviceContextTag* ctx, u32 index) {
  SlotHolds* slot = SlotOf(ctx->u4SlotId);
  if (!slot || index >= COS_APP_DEVICE_INDEX) return false;
  std::lock_guard<std::mutex> lock(gs_mutex);
  if (slot->stateFd < 0) return false;
  return KvFdBytesLockedElsewhere(slot->stateFd, COS_CHILD_HOLD_OFFSET + index, 1) != 0;
}

void Release(u32 slotId, u32 index) {
  SlotHolds* slot = SlotOf(slotId);
  if (!slot) return;
  std::lock_guard<std::mutex> lock(gs_mutex);
  if (slot->heldFd < 0 || !slot->held.Has(index)) return;
  (void)SetHold(slot->heldFd, F_UNLCK, index, 1);
  slot->held.Remove(index);
  if (slot->held.Empty()) CloseFd(&slot->heldFd);
}

// The child's only thread, under the fork's hold of gs_mutex: nothing is
// allocated.
void KeepInChild(u32 slotId, const Indexes& held) {
  SlotHolds* slot = SlotOf(slotId);
  if (!slot || slot->kept) return;
  slot->kept = true;
  // The parent's own holds stay its own: the child closes only its copy.
  CloseFd(&slot->heldFd);
  slot->held = Indexes();
  int fd = slot->forkFd;
  const Indexes forked = slot->forked;
  slot->forkFd = -1;
  slot->forked = Indexes();
  Indexes extra, late, kept;
  for (u32 i = 0; i < Indexes::kWords; ++i) {
    extra.word[i] = forked.word[i] & ~held.word[i];
    late.word[i] = held.word[i] & ~forked.word[i];
    kept.word[i] = forked.word[i] & held.word[i];
  }
  // A record that a thread of the parent was still counting in at the fork
  // gets its hold now, later than its parent's end may come.
  if (fd < 0 && !late.Empty()) fd = KvFdOpenAgain(slot->stateFd);
  if (fd >= 0) {
    SetRuns(fd, F_UNLCK, extra, nullptr);
    SetRuns(fd, F_RDLCK, late, &kept);
  }
  if (kept.Empty()) CloseFd(&fd);
  slot->heldFd = fd;
  slot->held = kept;
  SetNoted(slot, held);
}

}  // namespace cosholds

extern "C" {

// gs_mutex goes with the parent or child step.
void CosForkHoldsPrepare(void) {
  gs_mutex.lock();
  for (SlotHolds& slot : gs_slots) {
    slot.forkFd = -1;
    slot.forked = Indexes();
    slot.kept = false;
    const Indexes held = Noted(slot);
    if (slot.stateFd < 0 || held.Empty()) continue;
    int fd = KvFdOpenAgain(slot.stateFd);
    if (fd < 0) continue;
    SetRuns(fd, F_RDLCK, held, &slot.forked);
    if (slot.forked.Empty()) CloseFd(&fd);
    slot.forkFd = fd;
  }
}

void CosForkHoldsParent(void) {
  for (SlotHolds& slot : gs_slots) {
    CloseFd(&slot.forkFd);
    slot.forked = Indexes();
  }
  gs_mutex.unlock();
}

void CosForkHoldsChild(void) {
  for (SlotHolds& slot : gs_slots) {
    CloseFd(&slot.forkFd);
    slot.forked = Indexes();
    if (!slot.kept) {
      // No inherited context of the child holds anything of the slot: the
      // copies of its parent's descriptions go, untouched.
      CloseFd(&slot.stateFd);
      CloseFd(&slot.heldFd);
      slot.held = Indexes();
      SetNoted(&slot, Indexes());
    }
    slot.kept = false;
  }
  gs_mutex.unlock();
}

}  // extern "C"
