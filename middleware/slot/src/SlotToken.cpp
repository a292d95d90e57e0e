// Taking a slot's token (its cross-process lock and a reference), and the
// small entries that need nothing but that frame: locks across calls, slot
// and token information.
//
// Lock order: a slot's lock before the device table's own lock, which the
// device-table calls take inside themselves. The record of opens in
// progress (SlotCos.h) is taken alone or inside a slot's lock, and a wait
// for an open holds no slot lock. The reference count and the pending
// events of a token object change only under its slot's lock.
#include <cstring>

#include "KvDevSlot.h"
#include "SlotCos.h"
#include "SlotLayer.h"
#include "SlotPinCacheInternal.h"

using kvslot::CosCall;
using kvslot::TokenObject;

namespace {

// A taker's time-out covers the whole taking: each of its waits (the lock,
// an open in progress, the lock again) gets what is left of it.
class Deadline {
 public:
  explicit Deadline(u32 timeoutMs) : timeoutMs_(timeoutMs), start_(SlotTickNow()) {}
  u32 Left() const {
    if (timeoutMs_ == SLOT_WAIT_FOREVER) return SLOT_WAIT_FOREVER;
    const u64 now = SlotTickNow();
    const u64 spent = now > start_ ? now - start_ : 0;
    return spent >= timeoutMs_ ? 0 : static_cast<u32>(timeoutMs_ - spent);
  }

 private:
  const u32 timeoutMs_;
  const u64 start_;
};

}  // namespace

extern "C" u32 SlotTokenAcquire(u32 slotId, u32 mode, BlkTokenObjTag** ppToken, u32 timeoutMs) {
  if (!ppToken) return KV_ERR_SLOT_BAD_ARGUMENT;
  *ppToken = nullptr;
  if (slotId < 1 || slotId > KV_DEV_SLOT_COUNT) return SLOT_ERR_NO_TOKEN;
  const Deadline deadline(timeoutMs);
  BlkTokenObjTag* token = nullptr;
  for (bool firstLook = true;; firstLook = false) {
    if (kvslot::LockPresentSlot(slotId, deadline.Left()) != KV_OK) return SLOT_ERR_NO_TOKEN;
    // Listed while another holder had the slot's lock: this taker makes the
    // object, whose open follows below. An object still in the slot is from
    // before that arrival (a token that left and came back, or another token
    // at its port) and ends first, as the arrival would have ended it.
    const bool makeIt = kvslot::ObjectDeferred(slotId);
    token = makeIt ? nullptr : TokenObject(slotId);
    if (token) break;
    if (makeIt) {
      token = kvslot::MakeDeferredToken(slotId) == KV_OK ? TokenObject(slotId) : nullptr;
      if (token) break;
      DevSlotUnlock(slotId);
      return SLOT_ERR_NO_TOKEN;
    }
    // Listed but not yet opened: another thread's refresh is opening it.
    const kvslot::OpenInProgress seen = kvslot::PendingOpen(slotId, firstLook);
    DevSlotUnlock(slotId);
    if (!kvslot::AwaitOpen(slotId, seen, deadline.Left())) return SLOT_ERR_NO_TOKEN;
  }
  // A token listed while another user's process held its interface, or
  // while another holder had the slot's lock: its first taker opens it.
  if (kvslot::OpenDeferred(slotId)) {
    const u32 rv = kvslot::OpenDeferredToken(slotId, token);
    if (rv != KV_OK) {
      DevSlotUnlock(slotId);
      return rv;
    }
  }
  if (token->u4RefCount == 0 && mode == 1) {
    // The first taker collects what other processes changed meanwhile; the
    // bits wait in the object for the next SlotGetEvent.
    u32 events = 0;
    const u32 rv = CosCall<PFN_CosGetEvent>(token->stCosFunList, COS_FUN_INDEX_CosGetEvent,
                                            slotId, static_cast<const void*>(nullptr), &events);
    if (rv != KV_OK) {
      DevSlotUnlock(slotId);
      return rv;
    }
    if (events != 0) {
      token->u4PendingEvents |= events;
      (void)CosCall<PFN_CosHandleEvent>(token->stCosFunList, COS_FUN_INDEX_CosHandleEvent, slotId,
                                        events);
    }
  }
  ++token->u4RefCount;
  kvslot::CountThreadHold(1);
  *ppToken = token;
  return KV_OK;
}

extern "C" u32 SlotLockTimeout(u32 slot, u32 timeoutMs) {
  BlkTokenObjTag* token = nullptr;
  // The level and the reference stay taken until SlotUnlock.
  return SlotTokenAcquire(slot, 1, &token, timeoutMs);
}

extern "C" u32 SlotLock(u32 slot) { return SlotLockTimeout(slot, SLOT_WAIT_FOREVER); }

extern "C" u32 SlotUnlock(u32 slot) {
  if (slot < 1 || slot > KV_DEV_SLOT_COUNT) return SLOT_ERR_NO_TOKEN;
  // Take a level first, so the token object cannot end between the look-up
  // and the release; a thread that does not hold the lock changes nothing.
  const u32 held = DevSlotLock(slot, 0);
  if (held != KV_OK) return held == KV_ERR_TIMEOUT ? KV_ERR_NOT_OWNER : held;
  void* address = nullptr;
  u32 length = 0;
  u32 rv = DevSlotGetAttr(slot, DEV_SLOT_ATTR_TOKEN_OBJECT, &address, &length);
  if (rv == KV_OK && length < sizeof(BlkTokenObjTag)) rv = SLOT_ERR_NO_TOKEN;
  if (rv == KV_OK) rv = SlotTokenRelease(static_cast<BlkTokenObjTag*>(address));
  (void)DevSlotUnlock(slot);
  return rv;
}

extern "C" u32 SlotGetInfo(u32 slot, BlkSlotInfoTag* info) {
  BlkTokenObjTag* token = nullptr;
  u32 rv = SlotTokenGet(slot, &token);
  if (rv == KV_OK) {
    u32 flags = 0;
    u32 length = sizeof flags;
    rv = DevSlotGetAttr(slot, KV_DEV_ATTR_FLAGS, &flags, &length);
    if (rv == KV_OK && !info) rv = KV_ERR_SLOT_BAD_ARGUMENT;
    if (rv == KV_OK) {
      // Read into a local first: a path that does not fit leaves the record alone.
      char path[SLOT_INFO_PATH_SIZE] = {};
      u32 capacity = sizeof path;
      rv = DevSlotGetAttr(slot, KV_DEV_ATTR_PATH, path, &capacity);
      if (rv == KV_OK) {
        std::memcpy(info->szPath, path, sizeof path);
        info->u4Reserved = 0;
        // The slot's own bits; the device table keeps marks of its own in
        // the same word.
        info->u4Flags =
            flags & (KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED | KV_DEV_SLOT_ENVELOPE);
      }
    }
  }
  SlotTokenRelease(token);
  return rv;
}

extern "C" u32 SlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  BlkTokenObjTag* token = nullptr;
  u32 rv = SlotTokenGet(slot, &token);
  if (rv == KV_OK) {
    rv = info ? CosCall<PFN_CosGetTokenInfo>(token->stCosFunList, COS_FUN_INDEX_CosGetTokenInfo,
                                              slot, info)
              : KV_ERR_SLOT_BAD_ARGUMENT;
  }
  SlotTokenRelease(token);
  return rv;
}
