// Calls into a token's card-OS operation table, and the token object of a
// slot as the device table keeps it.
#ifndef SLOT_COS_H
#define SLOT_COS_H

#include "CosFunList.h"
#include "KvDevSlot.h"
#include "SlotServices.h"

namespace kvslot {

// The operation at a table position under its own type; an empty position
// answers as an operation the driver does not offer.
template <typename Fn, typename... Args>
u32 CosCall(const BlkCosFunListTag& list, u32 index, Args... args) {
  if (list.u4Size < 8 + 8 * (index + 1) || !list.apfnOps[index]) return COS_ERR_NOT_OFFERED;
  return CosOperation<Fn>(list, index)(args...);
}

// The token object kept as slot attribute 258, or null.
inline BlkTokenObjTag* TokenObject(u32 slotId) {
  void* address = nullptr;
  u32 length = 0;
  if (DevSlotGetAttr(slotId, DEV_SLOT_ATTR_TOKEN_OBJECT, &address, &length) != KV_OK) return nullptr;
  if (length < sizeof(BlkTokenObjTag)) return nullptr;
  return static_cast<BlkTokenObjTag*>(address);
}

}  // namespace kvslot

#endif
