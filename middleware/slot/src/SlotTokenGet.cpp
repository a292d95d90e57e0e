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
  (void)kvslot::CosCall<PFN_CosRelease>(pToken->stCosFunList, COS_FUN_INDEX_CosRelease, slotId);
  if (pToken->u4RefCount == 0) return KV_OK;
  if (--pToken->u4RefCount == 0) kvslot::EndClosedTokenObject(pToken);
  (void)DevSlotUnlock(slotId);
  return KV_OK;
}
