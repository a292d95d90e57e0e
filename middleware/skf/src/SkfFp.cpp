// Fingerprint functions of an application: list, presence, PIN information,
// registration, removal and verification on the token's sensor, through the
// slot layer's fingerprint operations. Their entry points are not exported.
#include <cstdio>
#include <cstring>

#include "SkfCall.h"
#include "SkfState.h"
#include "XSlot.h"

namespace {

// Lists, registers, removes and verifies the fingerprints of an application's user or
// administrator. Each Kv function resolves the handle through its own AppCall, turns the user type
// into the slot layer's PIN type, asks the slot layer and leaves through Exit, on failure too. A
// running rv guards the steps, so that the first error skips the token calls after it. The plain
// entry points at the end only forward to the Kv functions.
constexpr u32 kFingers = 10;
constexpr u8 kAllFingers = 255;
constexpr u32 kIdListSize = 32;
constexpr u32 kAliasSize = 16;
constexpr u32 kParamFpVerify = 8;
// Used as a bit mask: a code belongs to the family when all these bits are set in it. 0xE06163C2
// does; 0xE0616983 does not, as its low half leaves 0x6180 under the mask.
constexpr u32 kWrongPinFamily = 0xE06163C0u;
constexpr u32 kAuthBlocked = 0xE0616983u;
constexpr u32 kSarUserTypeInvalid = 0x0A00002Au;

// SKF user type to the slot layer's fingerprint PIN type: the user 6, the
// administrator 7.
u32 FpPinType(u32 userType, u32* pinType) {
  if (userType == 1) *pinType = 6;
  else if (userType == 0) *pinType = 7;
  else return kSarUserTypeInvalid;
  return KV_OK;
}

using kvskf::AppCall;

// The registered finger ids of the user type's fingerprints, after the
// handle, the output pointer and the user type are checked in that order;
// the output's first clearLen bytes are cleared before the token is asked.
u32 FingerList(AppCall& call, SkfHandleArg hApplication, u32 userType, u8* out, u32 clearLen,
               u8 (&ids)[kIdListSize], u32* count) {
  *count = 0;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && !out) rv = SAR_INVALIDPARAMERR;
  u32 pinType = 0;
  if (rv == KV_OK) rv = FpPinType(userType, &pinType);
  if (rv != KV_OK) return rv;
  // A call refused by the checks above leaves the caller's buffer as it was. A clearLen of 0
  // clears nothing.
  std::memset(out, 0, clearLen);
  *count = kIdListSize;
  rv = XSlotFpEnum(call.rec->u4SlotApp, pinType, ids, count);
  // The count goes in as the capacity of ids and comes back from the slot layer; the cap keeps a
  // caller's loop inside the 32 entries.
  if (rv == KV_OK && *count > kIdListSize) *count = kIdListSize;
  return rv;
}

}  // namespace

extern "C" {

// pFlags needs room for ten bytes, one per finger: ids 2 and 5 give 1 at these indexes and 0 at
// the others. An id of 10 or more is skipped, as its flag would lie past them.
u32 KvSKF_Ex_FpEnum(SkfHandleArg hApplication, u32 ulUserType, u8* pFlags) {
  AppCall call;
  u8 ids[kIdListSize] = {};
  u32 count = 0;
  const u32 rv = FingerList(call, hApplication, ulUserType, pFlags, kFingers, ids, &count);
  for (u32 i = 0; rv == KV_OK && i < count; ++i)
    if (ids[i] < kFingers) pFlags[ids[i]] = 1;
  return call.Exit("KvSKF_Ex_FpEnum", rv);
}

u32 KvSKF_Ex_HasFingerprint(SkfHandleArg hApplication, u32 ulUserType, u8* pPresent) {
  AppCall call;
  u8 ids[kIdListSize] = {};
  u32 count = 0;
  const u32 rv = FingerList(call, hApplication, ulUserType, pPresent, 0, ids, &count);
  // Written on success only: after a failure the byte keeps the caller's value.
  if (rv == KV_OK) *pPresent = count > 0 ? 1 : 0;
  return call.Exit("KvSKF_Ex_HasFingerprint", rv);
}

u32 KvSKF_Ex_FpGetInfo(SkfHandleArg hApplication, u32 ulUserType, u32* pFirst, u32* pSecond) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  u32 pinType = 0;
  if (rv == KV_OK) rv = FpPinType(ulUserType, &pinType);
  // The user type is judged before the pointers, so a bad type with a null pointer answers with
  // the type's error; FingerList checks in the opposite order.
  if (rv == KV_OK && (!pFirst || !pSecond)) rv = SAR_INVALIDPARAMERR;
  u32 scratch = 0;
  if (rv == KV_OK) rv = XSlotGetPinInfo(call.rec->u4SlotApp, pinType, pFirst, pSecond, &scratch);
  return call.Exit("KvSKF_Ex_FpGetInfo", rv);
}

u32 KvSKF_Ex_FpRegister(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && fingerId >= kFingers) rv = SAR_INVALIDPARAMERR;
  u32 pinType = 0;
  if (rv == KV_OK) rv = FpPinType(ulUserType, &pinType);
  if (rv == KV_OK) {
    char alias[kAliasSize] = {};
    // The id is below 10 here, so the alias runs from FP0 to FP9 and fits with its NUL.
    std::snprintf(alias, sizeof alias, "FP%u", static_cast<unsigned>(fingerId));
    rv = XSlotFpRegister(call.rec->u4SlotApp, pinType, fingerId, 1, alias);
  }
  return call.Exit("KvSKF_Ex_FpRegister", rv);
}

u32 KvSKF_Ex_FpUnregister(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  // Fingers 0 to 9, or all of them (255).
  if (rv == KV_OK && fingerId >= kFingers && fingerId != kAllFingers) rv = SAR_INVALIDPARAMERR;
  u32 pinType = 0;
  if (rv == KV_OK) rv = FpPinType(ulUserType, &pinType);
  if (rv == KV_OK) rv = XSlotFpUnregister(call.rec->u4SlotApp, pinType, fingerId);
  return call.Exit("KvSKF_Ex_FpUnregister", rv);
}

u32 KvSKF_Ex_FpVerify(SkfHandleArg hApplication, u32 ulUserType, u8 fingerId, u32* pRetries) {
  static const char kName[] = "KvSKF_Ex_FpVerify";
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  u32 pinType = 0;
  if (rv == KV_OK) rv = FpPinType(ulUserType, &pinType);
  if (rv == KV_OK && !pRetries) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = XSlotGetPinInfo(call.rec->u4SlotApp, pinType, nullptr, pRetries, nullptr);
  // With no tries left the call ends here, before a verification is started; *pRetries already
  // holds the 0.
  if (rv == KV_OK && *pRetries == 0) rv = SAR_PIN_LOCKED;
  if (rv == KV_OK) {
    // Finger 0 stands for the first finger.
    const u32 finger = fingerId == 0 ? 1u : fingerId;
    // The PIN type goes in the top byte and the finger in the low one: the user's finger 2 is sent
    // as 0x06000002.
    rv = XSlotSetParamEx(call.rec->u4SlotApp, kParamFpVerify, nullptr, 0, pinType << 24 | finger);
    if ((rv & kWrongPinFamily) == kWrongPinFamily) {
      // The count read before the attempt may be out of date after a wrong finger, so it is read
      // again for the caller. Zero tries turn the answer into locked; a failed read leaves only
      // the plain incorrect answer.
      const u32 read = XSlotGetPinInfo(call.rec->u4SlotApp, pinType, nullptr, pRetries, nullptr);
      if (read != KV_OK) rv = SAR_PIN_INCORRECT;
      else if (*pRetries == 0) rv = SAR_PIN_LOCKED;
    }
  }
  if (rv == kAuthBlocked) rv = SAR_PIN_LOCKED;
  else if ((rv & 0xFFFFu) == 0x6300u && rv != KV_OK) rv = SAR_PIN_INCORRECT;
  return call.Exit(kName, rv);
}

// The entry points, not exported; the last three take the finger id's low
// byte.
u32 SKF_Ex_FpEnum(SkfHandleArg hApplication, u32 ulUserType, u8* pFlags) {
  return KvSKF_Ex_FpEnum(hApplication, ulUserType, pFlags);
}
u32 SKF_Ex_HasFingerprint(SkfHandleArg hApplication, u32 ulUserType, u8* pPresent) {
  return KvSKF_Ex_HasFingerprint(hApplication, ulUserType, pPresent);
}
u32 SKF_Ex_FpGetInfo(SkfHandleArg hApplication, u32 ulUserType, u32* pFirst, u32* pSecond) {
  return KvSKF_Ex_FpGetInfo(hApplication, ulUserType, pFirst, pSecond);
}
u32 SKF_Ex_FpRegister(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId) {
  return KvSKF_Ex_FpRegister(hApplication, ulUserType, static_cast<u8>(fingerId));
}
u32 SKF_Ex_FpUnregister(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId) {
  return KvSKF_Ex_FpUnregister(hApplication, ulUserType, static_cast<u8>(fingerId));
}
u32 SKF_Ex_FpVerify(SkfHandleArg hApplication, u32 ulUserType, u32 fingerId, u32* pRetries) {
  return KvSKF_Ex_FpVerify(hApplication, ulUserType, static_cast<u8>(fingerId), pRetries);
}

}  // extern "C"
