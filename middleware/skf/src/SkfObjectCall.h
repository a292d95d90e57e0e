// A handle of one kind resolved for a body of the session-key, agreement and
// cipher functions, with the body's lock token; and the small steps those
// bodies share.
#ifndef SKF_OBJECT_CALL_H
#define SKF_OBJECT_CALL_H

#include <cstring>

#include "SkfInternal.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace kvskf {

template <typename Rec, u32 Kind>
struct ObjectCall {
  SkfLockToken token = 0;
  Rec* rec = nullptr;
  SkfHandle handle = 0;
  // The record of the handle, its slot locked into the token (a handle of
  // another kind is refused before any lock).
  u32 Resolve(SkfHandleArg arg) {
    u32 rv = SkfHandleFromArg(arg, &handle);
    if (rv != KV_OK) return rv;
    if (handle == 0 || SKF_HANDLE_KIND(handle) != Kind) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    rv = SkfResolveObject(handle, 1, &found, &token);
    if (rv == KV_OK) rec = static_cast<Rec*>(found);
    return rv;
  }
  u32 Exit(const char* logName, u32 rv) { return SkfMapError(logName, rv, &token); }
};

using CntCall = ObjectCall<SkfCntRec, SKF_KIND_CONTAINER>;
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

// A u32 field of a caller's blob, in the host's byte order.
inline u32 BlobWord(const u8* blob, u32 offset) {
  u32 value = 0;
  std::memcpy(&value, blob + offset, sizeof value);
  return value;
}

}  // namespace kvskf

#endif
