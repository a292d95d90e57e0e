// The checks the PKCS#11 build hooks run before a private key is used:
// whether the user PIN is still the initial one, and whether the cached PIN
// is verified first (through this layer's own operations, not the bound
// list). Kept apart from the key operations: the hook bodies in other
// libraries call them from outside this unit, where a test can watch them
// (--wrap reaches only calls between units).
#include "SlotFunList.h"
#include "SlotOps.h"

namespace {

constexpr u32 kStillInitial = 0x60606001u;
constexpr u32 kDeviceKindFlags = 1;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kCachedUserPin = 1;

u32 Policy(u32 slotId, u32 operation, u32* first, u32* second) {
  const auto hook = g_stProfileHooks.stSlot.pfnSlotHookGetConfirmPolicy;
  if (!hook) return kvslot::kErrNoHook;
  u32 extra = 0;
  return hook(slotId, operation, first, second, &extra);
}

}  // namespace

extern "C" {

u32 SlotCheckDefaultPin(u32 slotId, u32 slotHandle, u32 opCode) {
  u32 first = 2, second = 1;
  u32 rv = Policy(slotId, opCode, &first, &second);
  if (rv != KV_OK || second != 1) return rv;
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  rv = SlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  if (info.u4TokenState == kDeviceKindFlags)
    return (info.u4Flags & SLOT_TOKEN_FLAG_USER_PIN_TO_BE_CHANGED) ? kStillInitial : KV_OK;
  u32 initial = 0;
  rv = SlotGetPinInfo(slotHandle, kPinTypeUser, nullptr, nullptr, &initial);
  if (rv != KV_OK) return rv;
  return initial == 1 ? kStillInitial : KV_OK;
}

u32 SlotCheckKeyUse(u32 slotId, u32 slotHandle, u32 opCode) {
  u32 first = 2, second = 1;
  const u32 rv = Policy(slotId, opCode, &first, &second);
  if (rv != KV_OK) return rv;
  const u32 initial = SlotCheckDefaultPin(slotId, slotHandle, opCode);
  if (initial != KV_OK) return initial;
  // Whatever the cached PIN answers: the token asks for the PIN itself when
  // it is not verified.
  if (first == 1) (void)SlotCachePinVerifyEx(slotId, kCachedUserPin);
  return KV_OK;
}

}  // extern "C"
