// The two calls by which almost every slot operation takes its token and
// gives it back.
#include "KvDevSlot.h"
#include "SlotCos.h"
#include "SlotLayer.h"

extern "C" u32 SlotTokenGet(u32 slotId, BlkTokenObjTag** ppToken) {
  return SlotTokenAcquire(slotId, 1, ppToken, SLOT_WAIT_FOREVER);
}

extern "C" u32 SlotTokenRelease(BlkTokenObjTag* pToken) {
  if (!pToken) return KV_OK;
  const u32 slotId = pToken->u4SlotId;
  // Only a thread that holds the slot's lock gives a hold back. A level taken
  // at once shows it (the lock is recursive for its holder) and keeps the
  // object still while it changes; a thread that cannot take it changes
  // nothing, so it never takes away another thread's reference or level.
  const u32 held = DevSlotLock(slotId, 0);
  if (held != KV_OK) return held == KV_ERR_TIMEOUT ? KV_ERR_NOT_OWNER : held;
  (void)kvslot::CosCall<PFN_CosRelease>(pToken->stCosFunList, COS_FUN_INDEX_CosRelease, slotId);
  if (pToken->u4RefCount != 0) {
    kvslot::CountThreadHold(-1);
    if (--pToken->u4RefCount == 0) kvslot::EndClosedTokenObject(pToken);
    (void)DevSlotUnlock(slotId);
  }
  (void)DevSlotUnlock(slotId);  // the level taken above
  return KV_OK;
}
