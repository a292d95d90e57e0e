// Device refresh and slot events: SlotList re-checks the devices, opens a
// token object for each new slot and closes those of vanished slots;
// SlotGetEvent collects a token's own event bits. Both deliver what they find
// to the registered callbacks, one bit per call, on the caller's thread and
// never with a slot lock held by this code, so a callback may call back into
// the slot layer.
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvDevTypes.h"
#include "KvFork.h"
#include "KvList.h"
#include "KvProfileHooks.h"
#include "KvSystem.h"
#include "SlotCos.h"
#include "SlotHash.h"
#include "SlotLayer.h"

using kvslot::CosCall;

namespace {

constexpr u32 kNoHook = 0xE0600003u;
constexpr u32 kOpenRetryPauseMs = 200;

// Registration is guarded; a fan-out works on a copy taken under the guard,
// so callbacks may register or unregister while events are delivered.
std::mutex gs_callbackMutex;
std::array<SlotDevEventCallback, SLOT_CALLBACKS> gs_callbacks{};  // guarded by gs_callbackMutex

// The callbacks are copied or set under the mutex and nothing else is taken
// there: the fork waits for it, and the child's table is whole. Parent and
// child give it back.
__attribute__((constructor)) void CallbacksAcrossFork() {
  const kv::ForkStep release = [] { gs_callbackMutex.unlock(); };
  kv::AddForkSteps(kv::ForkLevel::kSlot, [] { gs_callbackMutex.lock(); }, release, release);
}

bool TransportFailure(u32 rv) {
  return rv == 0xE0601008u || rv == 0xE0601009u || rv == 0xE060100Bu || rv == 0xE060100Cu ||
         rv == 0xE060100Du;
}

// Opens the token, once more after a transport failure (after a pause) or a
// 6FFA status (at once). An interface that another user's process holds is
// answered as it came (KV_DEV_ERR_OPEN): the caller decides how long to wait.
u32 OpenWithRetry(u32 slotId, BlkTokenObjTag& object, u8* header) {
  const BlkCosFunListTag& list = object.stCosFunList;
  auto open = [&] {
    return CosCall<PFN_CosOpen>(list, COS_FUN_INDEX_CosOpen, slotId, header, object.au1DriverOpen);
  };
  u32 rv = open();
  if (rv == KV_OK) return KV_OK;
  // A device that left is not tried again, least of all after a pause that
  // every waiter for the slot's lock would sit through.
  if (!kvslot::DevicePresent(slotId)) return SLOT_ERR_OPEN_FAILED;
  if (rv == KV_DEV_ERR_OPEN) return rv;
  if (TransportFailure(rv)) {
    KvOsSleep(kOpenRetryPauseMs);
    rv = open();
  } else if ((rv & 0xFFFFu) == 0x6FFAu) {
    rv = open();
  } else {
    return SLOT_ERR_OPEN_FAILED;
  }
  return rv == KV_OK ? KV_OK : SLOT_ERR_OPEN_FAILED;
}

// The driver's open of a slot's token object, the slot's lock held: the
// driver must name the slot's device class, the token's reset that the
// driver found is handled, and the driver learns the user's language. On
// failure the driver keeps nothing of the token.
u32 OpenDriver(u32 slotId, BlkTokenObjTag& object, u32 deviceClass) {
  const BlkCosFunListTag& list = object.stCosFunList;
  u32 header[4] = {};
  u32 rv = OpenWithRetry(slotId, object, reinterpret_cast<u8*>(header));
  // The driver's kind in the open record names the same driver as the class.
  if (rv == KV_OK && header[1] != deviceClass) rv = SLOT_ERR_OPEN_FAILED;
  if (rv != KV_OK) {
    // An open that failed part-way must not keep the token state the driver
    // attached. A driver that attached nothing answers that it has no
    // context.
    (void)CosCall<PFN_CosClose>(list, COS_FUN_INDEX_CosClose, slotId, 0u);
    return rv;
  }
  const u32 resetOnly = 1;
  u32 events = 0;
  if (CosCall<PFN_CosGetEvent>(list, COS_FUN_INDEX_CosGetEvent, slotId, &resetOnly, &events) ==
          KV_OK &&
      events == SLOT_EVENT_RESET) {
    (void)CosCall<PFN_CosHandleEvent>(list, COS_FUN_INDEX_CosHandleEvent, slotId,
                                      SLOT_EVENT_RESET);
  }
  object.u4DeviceKind = header[1];
  u32 language = 0;
  if (KvOsGetLanguage(&language) == KV_OK) {
    const u32 value = language == 0 ? 0 : language == 2 ? 2 : 1;
    (void)CosCall<PFN_CosSetLangId>(list, COS_FUN_INDEX_CosSetLangId, slotId, value);
  }
  return KV_OK;
}

// Makes the token object of a slot and stores it as attribute 258, the
// slot's lock held; on failure the slot keeps no object and no driver handle.
// With open, the driver opens the token unless another user's process holds
// its interface (it may hold it for as long as it likes: the open does not
// wait for it); then, and without open, the open is put off to the first
// taker.
u32 MakeTokenObject(u32 slotId, bool open) {
  BlkTokenObjTag object{};
  object.u4SlotId = slotId;
  // An object left in the slot ends first. One that a caller further up this
  // thread still holds ends at its release; the arrival waits for the
  // refresh after that.
  if (kvslot::StoredTokenObject(slotId)) kvslot::CloseTokenObject(slotId, 1);
  u32 rv = kvslot::StoredTokenObject(slotId) ? SLOT_ERR_OPEN_FAILED : KV_OK;
  if (rv == KV_OK) rv = SlotHashMapCreate(&object.pHashObjects);
  u32 deviceClass = 0;
  u32 length = sizeof deviceClass;
  if (rv == KV_OK) rv = DevSlotGetAttr(slotId, KV_DEV_ATTR_CLASS, &deviceClass, &length);
  if (rv == KV_OK) {
    object.stCosFunList.u4Size = COS_FUN_LIST_SIZE;
    object.stCosFunList.u4Version = COS_FUN_LIST_VERSION;
    rv = CosGetFunctionListByKind(deviceClass, &object.stCosFunList);
  }
  bool deferred = !open;
  if (rv == KV_OK && open) {
    const u32 wait = DevSetClaimWait(0);
    rv = OpenDriver(slotId, object, deviceClass);
    (void)DevSetClaimWait(wait);
    deferred = rv == KV_DEV_ERR_OPEN;
    if (deferred) rv = KV_OK;
  }
  if (rv == KV_OK) {
    if (deferred) object.u4DeviceKind = deviceClass;
    KvGetRandNoZero(object.au1InstanceId, sizeof object.au1InstanceId);
    rv = kvslot::StoreTokenObject(slotId, object);
    if (rv == KV_OK) kvslot::SetOpenDeferred(slotId, deferred);
    // A token that could not be kept must not keep the driver's state.
    if (rv != KV_OK && !deferred)
      (void)CosCall<PFN_CosClose>(object.stCosFunList, COS_FUN_INDEX_CosClose, slotId, 0u);
    if (rv == KV_OK && !deferred)
      (void)CosCall<PFN_CosRelease>(object.stCosFunList, COS_FUN_INDEX_CosRelease, slotId);
  }
  // The map of an object that was not kept; a kept one's map ends with it.
  if (rv != KV_OK && object.pHashObjects)
    (void)KvListDestroy(static_cast<KvList*>(object.pHashObjects));
  return rv;
}

// A new slot's arrival. It waits for nothing that another user's process
// holds, not even behind a process of this user: a holder of the slot's
// lock (another process of the user, whose exchange may wait for another
// user's claim, or another thread) leaves the whole token object to the
// slot's first taker, and the slot is listed all the same.
u32 OpenNewSlot(u32 slotId) {
  const u32 locked = kvslot::LockPresentSlot(slotId, 0);
  if (locked == KV_ERR_TIMEOUT) {
    kvslot::SetObjectDeferred(slotId, true);
    kvslot::EndOpen(slotId);
    SlotFireDevEvent(slotId, SLOT_EVENT_ARRIVAL);
    return KV_OK;
  }
  if (locked != KV_OK) {
    (void)DevSlotReset(slotId);
    kvslot::EndOpen(slotId);
    return SLOT_ERR_NO_TOKEN;
  }
  kvslot::SetObjectDeferred(slotId, false);
  const u32 rv = MakeTokenObject(slotId, true);
  (void)DevSlotUnlock(slotId);
  if (rv != KV_OK) {
    // The slot leaves the list before its waiters look again.
    (void)DevSlotReset(slotId);
    kvslot::EndOpen(slotId);
    return rv;
  }
  kvslot::EndOpen(slotId);
  SlotFireDevEvent(slotId, SLOT_EVENT_ARRIVAL);
  return KV_OK;
}

// The refusal of the pre-check hook: every present token is closed with its
// removal delivered, and the list is empty.
u32 RefuseList(u32 hookResult, u32* count) {
  u32 slots[KV_DEV_SLOT_COUNT] = {};
  u32 present = 0;
  if (DevSlotList(1, slots, &present) != KV_OK) return hookResult;
  for (u32 i = 0; i < present; ++i) {
    (void)SlotCloseToken(slots[i], 1, 0);
    (void)DevSlotReset(slots[i]);
  }
  if (count) *count = 0;
  return KV_OK;
}

}  // namespace

u32 kvslot::MakeDeferredToken(u32 slotId) {
  const u32 rv = MakeTokenObject(slotId, false);
  // A left object that a holder still keeps ends at its release (the close
  // in the making cleared the mark): the taker after it makes the object.
  kvslot::SetObjectDeferred(slotId, rv != KV_OK);
  return rv;
}

u32 kvslot::OpenDeferredToken(u32 slotId, BlkTokenObjTag* token) {
  u32 deviceClass = 0;
  u32 length = sizeof deviceClass;
  u32 rv = DevSlotGetAttr(slotId, KV_DEV_ATTR_CLASS, &deviceClass, &length);
  if (rv == KV_OK) rv = OpenDriver(slotId, *token, deviceClass);
  if (rv != KV_OK) return rv;
  kvslot::SetOpenDeferred(slotId, false);
  return KV_OK;
}

extern "C" u32 SlotRefreshDevices(void) {
  u32 removed[KV_DEV_SLOT_COUNT] = {};
  u32 added[KV_DEV_SLOT_COUNT] = {};
  u32 removedCount = KV_DEV_SLOT_COUNT;
  u32 addedCount = KV_DEV_SLOT_COUNT;
  const u64 filing = kvslot::BeginFiling();
  u32 rv = DevSlotRefresh(removed, &removedCount, added, &addedCount);
  if (rv != KV_OK) addedCount = 0;
  if (addedCount > KV_DEV_SLOT_COUNT) addedCount = KV_DEV_SLOT_COUNT;
  // From here each added slot's open is in progress until OpenNewSlot ends.
  kvslot::EndFiling(filing, added, addedCount);
  if (rv != KV_OK) return rv;
  for (u32 i = 0; i < removedCount && i < KV_DEV_SLOT_COUNT; ++i)
    (void)SlotCloseToken(removed[i], 1, 1);
  for (u32 i = 0; i < addedCount; ++i) rv = OpenNewSlot(added[i]);
  return rv;
}

extern "C" u32 SlotList(u32 mode, u32* slots, u32* count) {
  const auto preCheck = g_stProfileHooks.stSlot.pfnSlotHookPreCheck;
  const u32 hookResult = preCheck ? preCheck(mode, slots, count) : kNoHook;
  if (hookResult != KV_OK) return RefuseList(hookResult, count);
  if (!slots || !count) return KV_ERR_SLOT_BAD_ARGUMENT;
  *count = 0;
  u32 rv = SlotRefreshDevices();
  if (rv != KV_OK) return rv;
  u32 listed[KV_DEV_SLOT_COUNT] = {};
  u32 n = 0;
  rv = DevSlotList(mode, listed, &n);
  if (rv != KV_OK) return rv;
  if (n > KV_DEV_SLOT_COUNT) n = KV_DEV_SLOT_COUNT;
  std::memcpy(slots, listed, n * sizeof(u32));
  *count = n;
  return KV_OK;
}

extern "C" u32 SlotCloseToken(u32 slotId, u32 fireEvent, u32 deviceGone) {
  // The token is taken as an operation takes it: after every holder in other
  // threads and processes has let go, however long that takes. Without an
  // object to take (none, a closed one, or a driver that failed its event
  // test) the slot's lock alone is taken. A lock that cannot be had at all
  // leaves the object to its holders: nothing is freed without the lock.
  BlkTokenObjTag* token = nullptr;
  u32 events = SLOT_EVENT_REMOVAL;
  // A token whose driver never opened it is not opened to be closed, nor
  // one whose object was never made made for it.
  const bool taken = !kvslot::OpenDeferred(slotId) && !kvslot::ObjectDeferred(slotId) &&
                     SlotTokenGet(slotId, &token) == KV_OK;
  if (taken || DevSlotLock(slotId, SLOT_WAIT_FOREVER) == KV_OK) {
    // A removal that this thread's refresh saw may have been overtaken by
    // the token's return, filed and opened by another thread meanwhile: the
    // object now belongs to that arrival and stays (an arrival ends any
    // object left from before it). The removal is still told, with the
    // return after it, so that whatever order the two threads' events reach
    // a listener in, the last one it hears says the token is there.
    if (deviceGone && kvslot::DevicePresent(slotId))
      events |= SLOT_EVENT_ARRIVAL;
    else
      kvslot::CloseTokenObject(slotId, deviceGone);
    if (taken)
      (void)SlotTokenRelease(token);  // the last release ends the object
    else
      (void)DevSlotUnlock(slotId);
  }
  if (fireEvent) SlotFireDevEvent(slotId, events);
  return KV_OK;
}

extern "C" u32 SlotGetEvent(u32 slot, u32* events) {
  // A token whose open waits for another user's process has told nothing
  // yet: a poll of its events does not wait for that process, nor for a
  // holder of the slot's lock that kept the arrival from making its object.
  if (kvslot::OpenDeferred(slot) || kvslot::ObjectDeferred(slot)) {
    if (events) *events = 0;
    return KV_OK;
  }
  BlkTokenObjTag* token = nullptr;
  u32 rv = SlotTokenAcquire(slot, 0, &token, SLOT_WAIT_FOREVER);
  if (rv != KV_OK) {
    SlotTokenRelease(token);
    return rv;
  }
  const BlkCosFunListTag& list = token->stCosFunList;
  u32 bits = 0;
  rv = CosCall<PFN_CosGetEvent>(list, COS_FUN_INDEX_CosGetEvent, slot,
                                static_cast<const void*>(nullptr), &bits);
  if (rv == KV_OK && bits != 0) {
    rv = CosCall<PFN_CosHandleEvent>(list, COS_FUN_INDEX_CosHandleEvent, slot, bits);
    if (rv == KV_OK) token->u4PendingEvents |= bits;
  }
  if (rv != KV_OK) {
    SlotTokenRelease(token);
    return rv;
  }
  const u32 delivered = token->u4PendingEvents;
  if (events) *events = delivered;
  token->u4PendingEvents = 0;
  SlotTokenRelease(token);
  if (delivered != 0) SlotFireDevEvent(slot, delivered);
  return KV_OK;
}

extern "C" u32 SlotFireDevEvent(u32 slotId, u32 events) {
  // Removal goes alone (with arrival after it when both are set); arrival
  // alone; else each change bit in the layer's order.
  static constexpr u32 kChangeOrder[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};
  u32 order[sizeof kChangeOrder / sizeof kChangeOrder[0]] = {};
  u32 n = 0;
  if (events & SLOT_EVENT_REMOVAL) {
    order[n++] = SLOT_EVENT_REMOVAL;
    if (events & SLOT_EVENT_ARRIVAL) order[n++] = SLOT_EVENT_ARRIVAL;
  } else if (events & SLOT_EVENT_ARRIVAL) {
    order[n++] = SLOT_EVENT_ARRIVAL;
  } else {
    for (const u32 bit : kChangeOrder)
      if (events & bit) order[n++] = bit;
  }
  std::array<SlotDevEventCallback, SLOT_CALLBACKS> callbacks;
  {
    std::lock_guard<std::mutex> lock(gs_callbackMutex);
    callbacks = gs_callbacks;
  }
  const kvslot::Delivering delivering;
  for (const SlotDevEventCallback callback : callbacks) {
    if (!callback) continue;
    for (u32 i = 0; i < n; ++i) (void)callback(slotId, order[i]);
  }
  return KV_OK;
}

extern "C" u32 SlotRegDevEventCallback(u32 index, u32 enable, SlotDevEventCallback callback) {
  if (index < 1 || index > SLOT_CALLBACKS) return KV_ERR_SLOT_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(gs_callbackMutex);
  gs_callbacks[index - 1] = enable ? callback : nullptr;
  return KV_OK;
}
