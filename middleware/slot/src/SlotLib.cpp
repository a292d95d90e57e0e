// Start and stop of the slot layer, counted per process: the first
// SlotLibInit starts the common runtime, the build profile, the dialog bridge
// and the device table; the SlotLibFinal that brings the count to 0 closes
// every token of the process and stops them again.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "CosContext.h"
#include "KvCallGate.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvFork.h"
#include "KvProfileHooks.h"
#include "SlotCos.h"
#include "SlotLayer.h"
#include "UiBridge.h"
#include "XSlot.h"

using kvslot::LoadProfile;

namespace {

constexpr u32 kNoHook = 0xE0600003u;

std::mutex gs_startMutex;
u32 gs_startCount = 0;  // guarded by gs_startMutex
// The process whose starts the count holds, and the part of the count that a
// forked child inherited from it (0 outside such a child); guarded by
// gs_startMutex.
pid_t gs_startPid = 0;
u32 gs_inheritedStarts = 0;

// Set under gs_startMutex while the process's first start or last stop is
// under way, from before its first step to after its last: a child forked
// meanwhile finds the count at 0 and the token objects and driver contexts
// of the device table half made or half ended.
std::atomic<bool> gs_changing{false};

// Marks a first start or a last stop for its whole length.
class Changing {
 public:
  Changing() { gs_changing.store(true); }
  ~Changing() { gs_changing.store(false); }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
};

// Set for a slot whose lock a forked child's start found busy: the child's
// next taking of that lock adopts the inherited applications first
// (kvslot::AdoptPending). A fork clears them: a child's own start sets its
// own.
std::atomic<bool> gs_adoptPending[KV_DEV_SLOT_COUNT];

void ClearAdoptMarks() {
  for (std::atomic<bool>& pending : gs_adoptPending) pending.store(false);
}

// In the forked child, before any call of it: every application record it
// inherited holds a share of its parent's, none of its own, whichever of the
// library's interfaces it uses first. Local memory only.
void MarkInheritedRecords() {
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
    BlkCosDeviceContextTag* context = nullptr;
    if (CosGetDeviceContext(slot, &context) == KV_OK) CosAppRecordsInherit(context);
  }
}

// The start waits for the dialog service to come up and the end for the
// calls in flight and the slots' locks: the mutex is made anew in a forked
// child, never held across the fork. The count stays: the child's binding
// never ends the slot layer's copy of the parent's token objects. A child
// forked in the middle of a first start or a last stop forgets, untouched,
// what the device table keeps per slot (they are the parent's to end) and
// starts afresh as a process of its own. The child is held in on the
// applications its parent holds from before the fork, so that no end of
// the parent closes them under it before it runs (CosForkHoldsPrepare); it
// keeps the holds of the records it marks.
__attribute__((constructor)) void StartMutexInForkedChild() {
  kv::AddForkSteps(kv::ForkLevel::kSlot, CosForkHoldsPrepare, CosForkHoldsParent, [] {
    new (&gs_startMutex) std::mutex;
    ClearAdoptMarks();
    if (!gs_changing.exchange(false)) {
      MarkInheritedRecords();
    } else {
      kvslot::ForgetSlotInChild(0);
      gs_startCount = 0;
      gs_startPid = 0;
      gs_inheritedStarts = 0;
    }
    CosForkHoldsChild();
  });
}

const BlkSlotHooksTag& SlotHooks() { return g_stProfileHooks.stSlot; }

// The first start of the process; on failure the device table is closed and
// the count stays 0 (the dialog bridge stays prepared).
u32 Start() {
  u32 rv = KvCommonLibInit();
  BlkProfileTag* profile = nullptr;
  if (rv == KV_OK) rv = kvslot::LoadProfile(&profile);
  if (rv == KV_OK) {
    u32 noUi = profile->u4NoUi;
    if (SlotHooks().pfnSlotHookInitFlags) {
      u32 replaced = noUi;
      if (SlotHooks().pfnSlotHookInitFlags(&replaced) == KV_OK) noUi = replaced;
    }
    (void)UiInit(noUi, profile->u4ProductId, nullptr);
    rv = DevSlotInit(&profile->stDevInit);
  }
  if (rv == KV_OK && SlotHooks().pfnSlotHookLibInit) rv = SlotHooks().pfnSlotHookLibInit();
  if (rv != KV_OK) (void)DevSlotFinal();
  return rv;
}

// The holds that the stopping thread still has on a closed token (a
// SlotLock never given back, as by a caller that ended its work half-way) are
// given back, so the object ends now and other processes get the slot's lock.
// Another thread's holds are not this thread's to give back.
void GiveBackOwnHolds(u32 slot) {
  for (BlkTokenObjTag* token = kvslot::StoredTokenObject(slot); token && token->u4RefCount != 0;
       token = kvslot::StoredTokenObject(slot)) {
    if (SlotTokenRelease(token) != KV_OK) break;
  }
}

// Closes a slot's token at the last stop, which waits for no lock that
// another process of the user holds, for as long as it likes (SKF_LockDev).
// Free, the lock is taken and the slot closed. Held elsewhere: a slot whose
// token this process never opened (kvslot::Unopened) has nothing of the
// process on the token, and what the process keeps of it ends without the
// lock; an opened one defers its give-back to the lock's next holder and
// ends the same way (kvslot::EndDeferred). Only a slot that a thread of this
// process holds, or whose give-back cannot be deferred, is closed as before,
// after the lock's wait.
void CloseAtLastStop(u32 slot) {
  const u32 tried = DevSlotLock(slot, 0);
  if (tried == KV_OK) {
    (void)SlotCloseToken(slot, 0, 0);
    GiveBackOwnHolds(slot);
    (void)DevSlotUnlock(slot);
    return;
  }
  if (kvslot::Unopened(slot)) {
    kvslot::EndUnopened(slot);
    return;
  }
  if (tried == KV_ERR_TIMEOUT && kvslot::EndDeferred(slot)) return;
  (void)SlotCloseToken(slot, 0, 0);
  GiveBackOwnHolds(slot);
}

// A forked child that starts the slot layer takes over its parent's copy as a
// process of its own: it holds what its copy's token contexts hold open, so
// that the parent's end, which gives back the parent's share, leaves the
// child's applications (and the login on them) open on the token, and it is
// filed as a holder of the device records it has handles on. Its last stop
// gives both back. Each slot's shared state is changed under the slot's lock.
BlkCosDeviceContextTag* InheritedContext(u32 slot) {
  BlkCosDeviceContextTag* context = nullptr;
  if (CosGetDeviceContext(slot, &context) != KV_OK || !context || !context->pState) return nullptr;
  return context;
}

// The start waits for no other process: the slot's lock may be held by the
// parent (SKF_LockDev across the fork, even while it waits for this child),
// so it is only tried. The child's shares count from the start where it is
// free; on a slot whose lock is busy they count in at the child's next
// taking of the lock, whichever call takes it (the mark is set before the
// try, so that a thread of the child that takes the lock meanwhile does it).
void AdoptInheritedContexts() {
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
    if (!InheritedContext(slot)) continue;
    gs_adoptPending[slot - 1].store(true);
    if (DevSlotLock(slot, 0) != KV_OK) continue;
    kvslot::AdoptPending(slot);
    (void)DevSlotUnlock(slot);
  }
}

// Nor does the last stop wait for another process. With the slot's lock
// busy, the child's shares are deferred to the lock's next holder
// (kvslot::DeferGiveBack), which closes what nobody holds any more; a
// context none of whose records the child counted has none, and its records
// are emptied without touching anything shared. Only a shared state that
// cannot take deferred shares has the child wait for the lock as long as an
// end waits (kv::kEndWaitMs); a lock still held by then leaves those shares
// counted and their applications open on the token, as a process's end
// leaves what it could not lock, and the records are emptied all the same.
void GiveBackInheritedContexts() {
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
    BlkCosDeviceContextTag* context = InheritedContext(slot);
    if (!context) continue;
    if (DevSlotLock(slot, 0) == KV_OK) {
      CosAppRecordsGiveBack(context);
      (void)DevSlotUnlock(slot);
      continue;
    }
    if (kvslot::DeferGiveBack(slot, context)) continue;
    const u32 wait = CosAppRecordsCounted(context) ? kv::kEndWaitMs : 0;
    if (DevSlotLock(slot, wait) == KV_OK) {
      CosAppRecordsGiveBack(context);
      (void)DevSlotUnlock(slot);
    } else {
      CosAppRecordsForget(context);
    }
  }
}

// Takes the start mutex within kv::kEndWaitMs, polled: a thread of the
// process whose start does not come back (waiting for the dialog service)
// keeps it at the process's end.
bool LockStartAtEnd(std::unique_lock<std::mutex>& lock) {
  constexpr u32 kPollMs = 10;
  for (u32 waited = 0; !lock.try_lock(); waited += kPollMs) {
    if (waited >= kv::kEndWaitMs) return false;
    (void)KvOsSleep(kPollMs);
  }
  return true;
}

}  // namespace

void kvslot::AdoptPending(u32 slotId) {
  if (slotId < 1 || slotId > KV_DEV_SLOT_COUNT) return;
  if (!gs_adoptPending[slotId - 1].load() || !gs_adoptPending[slotId - 1].exchange(false)) return;
  // Records already counted (by a use since the start) are left as they are,
  // and so are those whose shared record went with the last holder: they
  // load the application again, counted, at their next use.
  if (BlkCosDeviceContextTag* context = InheritedContext(slotId)) CosAppRecordsAdopt(context);
}

u32 kvslot::LoadProfile(BlkProfileTag** ppProfile) {
  *ppProfile = nullptr;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return kNoHook;
  const u32 rv = load(ppProfile);
  if (rv == KV_OK && !*ppProfile) return kNoHook;
  return rv;
}

extern "C" u32 SlotLibInit(void) {
  const u32 rv = SlotPreCheck();
  if (rv != KV_OK) return rv;
  std::lock_guard<std::mutex> lock(gs_startMutex);
  if (gs_startCount != 0) {
    if (gs_startPid != getpid()) {
      DevSlotFileInherited(1);
      AdoptInheritedContexts();
      gs_inheritedStarts = gs_startCount;
      gs_startPid = getpid();
    }
    ++gs_startCount;
    return KV_OK;
  }
  u32 started = KV_OK;
  {
    const Changing changing;
    started = Start();
  }
  if (started == KV_OK) {
    gs_startCount = 1;
    gs_startPid = getpid();
    gs_inheritedStarts = 0;
  }
  return started;
}

extern "C" void XSlotLibEndInChild(void) {
  std::unique_lock<std::mutex> lock(gs_startMutex, std::defer_lock);
  if (!LockStartAtEnd(lock)) return;
  // A child that started the slot layer itself ends with its last stop; the
  // parent's own process ends its token objects. The library ends: nothing
  // of the child uses the hold files any more.
  if (gs_startCount == 0 || gs_startPid == getpid()) return;
  GiveBackInheritedContexts();
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) CosForkHoldsEnd(slot);
}

extern "C" u32 SlotLibFinal(void) {
  u32 rv = SlotPreCheck();
  if (rv != KV_OK) return rv;
  std::lock_guard<std::mutex> lock(gs_startMutex);
  if (gs_startCount == 0) return SLOT_ERR_NOT_STARTED;
  if (--gs_startCount > gs_inheritedStarts) return KV_OK;
  if (gs_inheritedStarts != 0) {
    // The child's last stop: what remains counted is its parent's. Nothing
    // is adopted any more: what the child never counted it never gives back.
    ClearAdoptMarks();
    GiveBackInheritedContexts();
    DevSlotFileInherited(0);
    gs_inheritedStarts = 0;
    gs_startPid = 0;
    return KV_OK;
  }
  const Changing changing;
  if (SlotHooks().pfnSlotHookLibFinal) {
    rv = SlotHooks().pfnSlotHookLibFinal();
    if (rv != KV_OK) return rv;
  }
  u32 slots[KV_DEV_SLOT_COUNT] = {};
  u32 count = 0;
  rv = DevSlotList(1, slots, &count);
  if (rv != KV_OK) return rv;
  // Every token object of the process ends, also one whose slot the shared
  // table no longer lists as present (another process cleared the bits):
  // its driver context holds the shared token state open.
  bool listed[KV_DEV_SLOT_COUNT] = {};
  for (u32 i = 0; i < count && i < KV_DEV_SLOT_COUNT; ++i) listed[slots[i] - 1] = true;
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
    if (!listed[slot - 1] && !kvslot::StoredTokenObject(slot)) continue;
    CloseAtLastStop(slot);
  }
  (void)UiRelease();
  rv = DevSlotFinal();
  (void)KvCommonLibRelease();
  return rv;
}
