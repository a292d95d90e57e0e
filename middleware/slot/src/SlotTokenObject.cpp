// The lifetime of a slot's token object: stored as slot attribute 258 when
// its device arrives, closed when it leaves or at stop, and freed only once
// no caller holds it any more.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "CosContext.h"
#include "KvFork.h"
#include "KvList.h"
#include "KvNoDestroy.h"
#include "SlotCos.h"
#include "SlotLayer.h"

namespace kvslot {

namespace {

constexpr u32 kSlotAttrDeviceInfo = 256;

// Per slot: 0 while its token object is open, else 1 + the device-gone flag
// of the close that waits for the object's last release. Written under the
// slot's lock.
std::array<std::atomic<u32>, KV_DEV_SLOT_COUNT> gs_pendingClose{};

std::atomic<u32>& PendingClose(u32 slotId) { return gs_pendingClose[slotId - 1]; }

// Per slot: its object waits for its driver's open (SetOpenDeferred).
std::array<std::atomic<bool>, KV_DEV_SLOT_COUNT> gs_openDeferred{};
// Per slot: its object waits to be made by its first taker (SetObjectDeferred).
std::array<std::atomic<bool>, KV_DEV_SLOT_COUNT> gs_objectDeferred{};

void DropSlotBuffers(u32 slotId) {
  (void)DevSlotSetAttr(slotId, kSlotAttrDeviceInfo, nullptr, 0);
  (void)DevSlotSetAttr(slotId, DEV_SLOT_ATTR_TOKEN_OBJECT, nullptr, 0);
}

// The driver's close of a slot that has no token object in this process.
void CloseWithoutObject(u32 slotId, u32 deviceGone) {
  BlkCosFunListTag list{};
  auto closeKind = [&](u32 kind) {
    list = BlkCosFunListTag{};
    list.u4Size = COS_FUN_LIST_SIZE;
    list.u4Version = COS_FUN_LIST_VERSION;
    if (CosGetFunctionListByKind(kind, &list) == KV_OK)
      (void)CosCall<PFN_CosClose>(list, COS_FUN_INDEX_CosClose, slotId, deviceGone);
  };
  u32 deviceClass = 0;
  u32 length = sizeof deviceClass;
  if (DevSlotGetAttr(slotId, KV_DEV_ATTR_CLASS, &deviceClass, &length) == KV_OK) {
    closeKind(deviceClass);
  } else {
    closeKind(1);
    closeKind(2);
  }
}

void EndTokenObject(u32 slotId, BlkTokenObjTag* token, u32 deviceGone) {
  if (token->pHashObjects) {
    if (KvListDestroy(static_cast<KvList*>(token->pHashObjects)) == KV_OK)
      token->pHashObjects = nullptr;
  }
  // A driver that never opened the token has nothing to close.
  if (!gs_openDeferred[slotId - 1])
    (void)CosCall<PFN_CosClose>(token->stCosFunList, COS_FUN_INDEX_CosClose, slotId, deviceGone);
  gs_openDeferred[slotId - 1] = false;
  DropSlotBuffers(slotId);
  PendingClose(slotId) = 0;
}

bool ValidSlot(u32 slotId) { return slotId >= 1 && slotId <= KV_DEV_SLOT_COUNT; }

// The process's opens in progress, all guarded by gs_openMutex.
struct OpenWatch {
  std::mutex mutex;
  std::condition_variable changed;
  u64 nextTicket = 1;
  std::set<u64> filings;  // tickets of filings not yet ended
  std::array<std::thread::id, KV_DEV_SLOT_COUNT> opener{};  // none: std::thread::id()
  std::array<u64, KV_DEV_SLOT_COUNT> opensEnded{};
  std::multiset<std::thread::id> delivering;  // threads in the listeners, once per level
};

// Never destroyed: a refresh still running while the process ends files and
// ends its opens here.
OpenWatch& Watch() {
  static kv::NoDestroy<OpenWatch> watch;
  return *watch;
}

// A slot that a refresh of another thread had filed in the device table at
// the fork, but whose token object it had not stored yet, is listed in the
// child with its handle and driver context as the fork found them, half
// made, and the child's refresh would not find it new: the child forgets it
// and opens it afresh. Read from the parent's copy of the watch, whose mutex
// another thread may have held: the child's only thread reads plain values
// of it.
void ForgetOpensInProgressInChild(const OpenWatch& parents) {
  const bool filing = !parents.filings.empty();
  for (u32 slotId = 1; slotId <= KV_DEV_SLOT_COUNT; ++slotId) {
    if (!filing && parents.opener[slotId - 1] == std::thread::id()) continue;
    BlkDevSlotLocalTag* local = nullptr;
    if (DevSlotLocate(slotId, &local, nullptr) != KV_OK || !local->handle) continue;
    if (!StoredTokenObject(slotId)) ForgetSlotInChild(slotId);
  }
}

// A forked child has none of the other threads' opens, filings or
// deliveries, and none of the waiters of the condition (a notify would wait
// for them for ever): the watch is made anew in it, its mutex included, once
// the slots of opens in progress are forgotten. Nothing of it is
// held across the fork: a delivery runs the listeners, which may wait on a
// dialog.
__attribute__((constructor)) void WatchForkSteps() {
  (void)Watch();  // built now: the child's step only makes it anew
  kv::AddForkSteps(kv::ForkLevel::kSlot, nullptr, nullptr, [] {
    ForgetOpensInProgressInChild(Watch());
    new (&Watch()) OpenWatch;
  });
}

thread_local u32 t_heldTokens = 0;

}  // namespace

u64 BeginFiling() {
  OpenWatch& watch = Watch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  const u64 ticket = watch.nextTicket++;
  watch.filings.insert(ticket);
  return ticket;
}

void EndFiling(u64 ticket, const u32* added, u32 count) {
  OpenWatch& watch = Watch();
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    for (u32 i = 0; i < count; ++i)
      if (ValidSlot(added[i])) watch.opener[added[i] - 1] = std::this_thread::get_id();
    watch.filings.erase(ticket);
  }
  watch.changed.notify_all();
}

void EndOpen(u32 slotId) {
  if (!ValidSlot(slotId)) return;
  OpenWatch& watch = Watch();
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.opener[slotId - 1] = std::thread::id();
    ++watch.opensEnded[slotId - 1];
  }
  watch.changed.notify_all();
}

OpenInProgress PendingOpen(u32 slotId, bool withFilings) {
  OpenInProgress seen;
  if (!ValidSlot(slotId) || t_heldTokens != 0) return seen;
  OpenWatch& watch = Watch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  const std::thread::id opener = watch.opener[slotId - 1];
  // The thread's own refresh (an arrival's callback) opens its slots one
  // after the other: it cannot wait for one of them. Nor can a taker wait
  // for an opener that is in the listeners, which may wait for the taker.
  if (opener == std::this_thread::get_id() || watch.delivering.count(opener) != 0) return seen;
  seen.pending = opener != std::thread::id() || (withFilings && !watch.filings.empty());
  seen.filingBound = watch.nextTicket;
  seen.opensEnded = watch.opensEnded[slotId - 1];
  return seen;
}

bool AwaitOpen(u32 slotId, const OpenInProgress& seen, u32 timeoutMs) {
  if (!seen.pending) return false;
  OpenWatch& watch = Watch();
  std::unique_lock<std::mutex> lock(watch.mutex);
  auto ended = [&] {
    const bool filed = watch.filings.empty() || *watch.filings.begin() >= seen.filingBound;
    const std::thread::id opener = watch.opener[slotId - 1];
    return watch.opensEnded[slotId - 1] != seen.opensEnded ||
           (filed && opener == std::thread::id()) || watch.delivering.count(opener) != 0;
  };
  if (timeoutMs == SLOT_WAIT_FOREVER) {
    watch.changed.wait(lock, ended);
    return true;
  }
  return watch.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

void BeginDelivery() {
  OpenWatch& watch = Watch();
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.delivering.insert(std::this_thread::get_id());
  }
  watch.changed.notify_all();
}

void EndDelivery() {
  OpenWatch& watch = Watch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  const auto at = watch.delivering.find(std::this_thread::get_id());
  if (at != watch.delivering.end()) watch.delivering.erase(at);
}

void CountThreadHold(int change) { t_heldTokens += static_cast<u32>(change); }

bool DevicePresent(u32 slotId) {
  u32 state = KV_DEV_SLOT_STATE_ABSENT;
  return DevSlotGetState(slotId, &state) == KV_OK && state == KV_DEV_SLOT_STATE_PRESENT;
}

u32 LockPresentSlot(u32 slotId, u32 timeoutMs) {
  if (DevSlotLock(slotId, 0) == KV_OK) {
    AdoptPending(slotId);
    return KV_OK;
  }
  const u32 rv = DevSlotLock(slotId, timeoutMs);
  if (rv != KV_OK) return rv;
  // The wait was behind other holders, during which the device may have
  // left: then this waiter lets go at once instead of holding the lock
  // through exchanges that must fail, and the next waiter learns it as fast.
  if (DevicePresent(slotId)) {
    AdoptPending(slotId);
    return KV_OK;
  }
  (void)DevSlotUnlock(slotId);
  return SLOT_ERR_NO_TOKEN;
}

BlkTokenObjTag* StoredTokenObject(u32 slotId) {
  void* address = nullptr;
  u32 length = 0;
  if (DevSlotGetAttr(slotId, DEV_SLOT_ATTR_TOKEN_OBJECT, &address, &length) != KV_OK)
    return nullptr;
  if (length < sizeof(BlkTokenObjTag)) return nullptr;
  return static_cast<BlkTokenObjTag*>(address);
}

BlkTokenObjTag* TokenObject(u32 slotId) {
  BlkTokenObjTag* token = StoredTokenObject(slotId);
  return token && PendingClose(slotId) == 0 ? token : nullptr;
}

u32 StoreTokenObject(u32 slotId, const BlkTokenObjTag& object) {
  if (!ValidSlot(slotId)) return SLOT_ERR_NO_TOKEN;
  const u32 rv = DevSlotSetAttr(slotId, DEV_SLOT_ATTR_TOKEN_OBJECT, &object, sizeof object);
  // A mark left by an object that the device table freed at stop while it
  // was still held belongs to no object now.
  if (rv == KV_OK) PendingClose(slotId) = 0;
  return rv;
}

void CloseTokenObject(u32 slotId, u32 deviceGone) {
  if (!ValidSlot(slotId)) return;
  gs_objectDeferred[slotId - 1] = false;
  BlkTokenObjTag* token = StoredTokenObject(slotId);
  if (!token) {
    CloseWithoutObject(slotId, deviceGone);
    DropSlotBuffers(slotId);
    return;
  }
  const u32 pending = PendingClose(slotId);
  if (token->u4RefCount == 0) {
    EndTokenObject(slotId, token, pending != 0 ? pending - 1 : deviceGone);
    return;
  }
  // Closed already, it ends at its last release; a removal that comes
  // meanwhile still makes that end mark the token's state to be reloaded.
  if (pending == 0 || deviceGone) PendingClose(slotId) = 1 + (deviceGone ? 1 : 0);
}

void SetOpenDeferred(u32 slotId, bool deferred) {
  if (ValidSlot(slotId)) gs_openDeferred[slotId - 1] = deferred;
}

bool OpenDeferred(u32 slotId) { return ValidSlot(slotId) && gs_openDeferred[slotId - 1]; }

void SetObjectDeferred(u32 slotId, bool deferred) {
  if (ValidSlot(slotId)) gs_objectDeferred[slotId - 1] = deferred;
}

bool ObjectDeferred(u32 slotId) { return ValidSlot(slotId) && gs_objectDeferred[slotId - 1]; }

bool Unopened(u32 slotId) {
  if (!ValidSlot(slotId) || PendingClose(slotId) != 0) return false;
  // A driver context that is not all zeros holds something of the token.
  BlkCosDeviceContextTag* context = nullptr;
  if (CosGetDeviceContext(slotId, &context) == KV_OK && context &&
      (context->u4SlotId != 0 || context->hShm || context->pState))
    return false;
  const BlkTokenObjTag* token = StoredTokenObject(slotId);
  if (!token) return gs_objectDeferred[slotId - 1];
  return gs_openDeferred[slotId - 1] && token->u4RefCount == 0;
}

void EndUnopened(u32 slotId) {
  if (!Unopened(slotId)) return;
  gs_objectDeferred[slotId - 1] = false;
  if (BlkTokenObjTag* token = StoredTokenObject(slotId))
    EndTokenObject(slotId, token, 0);  // its driver's close is left out
  else
    DropSlotBuffers(slotId);
}

bool DeferGiveBack(u32 slotId, BlkCosDeviceContextTag* context) {
  if (CosAppRecordsDefer(context) != KV_OK) return false;
  if (DevSlotLock(slotId, 0) == KV_OK) {
    CosSettleGiveBacks(context);
    (void)DevSlotUnlock(slotId);
  }
  return true;
}

bool EndDeferred(u32 slotId) {
  if (!ValidSlot(slotId) || PendingClose(slotId) != 0) return false;
  const BlkTokenObjTag* token = StoredTokenObject(slotId);
  if (token && token->u4RefCount != 0) return false;
  // Without a driver context of this process that maps the shared state
  // there is nothing to defer to, and the close would end the slot without
  // the lock: the caller closes it as before.
  BlkCosDeviceContextTag* context = nullptr;
  if (CosGetDeviceContext(slotId, &context) != KV_OK || !context || !context->pState ||
      !DeferGiveBack(slotId, context))
    return false;
  // The driver context holds nothing shared any more: its close, without
  // the slot's lock, only lets go of this process's mapping and lists.
  context->u1CloseUnlocked = 1;
  CloseTokenObject(slotId, 0);
  return true;
}

void ForgetSlotInChild(u32 slotId) {
  DevSlotForgetInChild(slotId);
  for (u32 slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
    if (slotId != 0 && slotId != slot) continue;
    PendingClose(slot) = 0;
    gs_openDeferred[slot - 1] = false;
    gs_objectDeferred[slot - 1] = false;
  }
}

void EndClosedTokenObject(BlkTokenObjTag* token) {
  const u32 slotId = token->u4SlotId;
  if (!ValidSlot(slotId) || token->u4RefCount != 0) return;
  const u32 pending = PendingClose(slotId);
  if (pending == 0) return;
  // The releasing thread holds the slot's lock (SlotTokenRelease sees to it).
  EndTokenObject(slotId, token, pending - 1);
}

}  // namespace kvslot
