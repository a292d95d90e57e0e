// The handles that the session-key, agreement and cipher bodies resolve, and
// the small steps those bodies share.
#ifndef SKF_OBJECT_CALL_H
#define SKF_OBJECT_CALL_H

#include "SkfCall.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace kvskf {

using KeyCall = ObjectCall<SkfSessionKeyRec, SKF_KIND_SESSION_KEY>;
using MacCall = ObjectCall<SkfMacRec, SKF_KIND_MAC>;
using AgreementCall = ObjectCall<SkfAgreementRec, SKF_KIND_AGREEMENT>;

// The device kind of a slot's token (token information, byte 584).
inline u32 TokenDeviceKind(u32 slotId, u32* kind) {
  BlkTokenInfoTag info = {};
  info.u4Size = sizeof info;
  info.u4Version = 2;
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv == KV_OK) *kind = info.u4TokenState;
  return rv;
}

}  // namespace kvskf

#endif
