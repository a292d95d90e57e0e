// The device part of a dialog request, filled by the token's driver while the
// token is taken. A file of its own: the suite of the hook bodies' PIN wiping
// puts a scripted version in its place.
#include "SlotCos.h"
#include "SlotLayer.h"

extern "C" u32 SlotTokenGetUiInfo(u32 slotId, u32 appIndex, u32 extra, BlkUiReqInfoTag* pInfo) {
  BlkTokenObjTag* token = nullptr;
  u32 rv = SlotTokenGet(slotId, &token);
  if (rv == KV_OK) {
    rv = kvslot::CosCall<PFN_CosGetUiParam>(token->stCosFunList, COS_FUN_INDEX_CosGetUiParam,
                                            slotId, appIndex, extra, pInfo);
  }
  SlotTokenRelease(token);
  return rv;
}

extern "C" u32 SlotTokenGetUiInfoDefault(u32 slotId, u32 extra, BlkUiReqInfoTag* pInfo) {
  return SlotTokenGetUiInfo(slotId, 0, extra, pInfo);
}
