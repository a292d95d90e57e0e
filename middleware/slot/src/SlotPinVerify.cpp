// Verification, change and PIN information of the slot layer with PIN values
// given by the caller. A verified user PIN or fingerprint is stored in the
// PIN cache; a wrong PIN clears it, and a change of the user PIN puts the
// new PIN in the place of a cached one.
#include <optional>

#include "CosApdu.h"
#include "CosContext.h"
#include "KvCore.h"
#include "SlotCos.h"
#include "SlotFunList.h"
#include "SlotPinCacheInternal.h"
#include "SlotPinInternal.h"

using namespace kvslot;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kDeviceLevel = 255;
constexpr u32 kDevicePinMax = 36;
constexpr u32 kTokenTakesPin = 5;  // a PIN-entry word of the device settings
constexpr u32 kVerifyWord = 74;
constexpr u32 kChangeWord = 75;
constexpr u32 kDeviceType2 = 2;

bool DeviceLevel(u32 type) { return type == 4 || type == 5; }

u32 TokenDeviceType(const SlotTaken& taken, u32 slot, u32* type) {
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  const u32 rv = taken.Call<KV_COS(CosGetTokenInfo)>(slot, &info);
  *type = info.u4TokenState;
  return rv;
}

u32 Word(const BlkDevSettingsTag* settings, u32 index) { return settings->au4Word[index]; }

// The start of a verification or change: types 4 and 5 work at device level
// with the handle as slot id; the checks, the token and its device settings.
struct PinCall {
  u32 slot;
  u32 app;
  BlkDevSettingsTag* settings = nullptr;
};
template <typename... Args>
u32 BeginPinCall(u32 handle, u32 pinType, PinCall* call, std::optional<SlotTaken>* taken,
                 Args... args) {
  call->slot = DeviceLevel(pinType) ? handle : SlotOf(handle);
  call->app = DeviceLevel(pinType) ? kDeviceLevel : AppOf(handle);
  const u32 rv = SlotChecks(handle, pinType, args...);
  if (rv != KV_OK) return rv;
  taken->emplace(call->slot);
  if ((*taken)->Result() != KV_OK) return (*taken)->Result();
  return SlotGetDevSettings(call->slot, &call->settings);
}

// After a change of the user PIN: where the old PIN was cached (in this
// process's record or the user's shared one, as the profile places the
// cache), the new one replaces it, so that a login that the token loses (a
// reset, another process closing the application) is proved again with the
// PIN that is now the user's; the cached fingerprint proof goes. Where
// nothing was cached, or only a record past its deadline, nothing is.
void RenewUserCache(const SlotTaken& taken, u32 handle, u32 slot, u32 app, const PinBlock& block) {
  bool cached = false;
  BlkProfileTag* profile = nullptr;
  if (LoadProfile(&profile) == KV_OK) {
    CacheRecord record;
    cached = taken.Call<KV_COS(CosPinCacheGet)>(slot, app, kPinUser, profile->u4PinStateScope,
                                                record.bytes.value) == KV_OK &&
             record.Live();
  }
  ClearUserCache(taken, slot, app);
  if (cached)
    (void)SlotPinCacheStore(taken.Token(), handle, kPinUserBlock, block.bytes.value, block.length);
}

}  // namespace

extern "C" {

u32 SlotVerifyPin(u32 handle, u32 pinType, const u8* pin, u32 length) {
  PinCall call;
  std::optional<SlotTaken> held;
  u32 rv = BeginPinCall(handle, pinType, &call, &held, pin, length);
  if (rv != KV_OK) return rv;
  const SlotTaken& taken = *held;
  const u32 slot = call.slot, app = call.app;
  const BlkDevSettingsTag* settings = call.settings;

  switch (pinType) {
    case 1: case 2: case 3: case 4: case kPinFinger: case 7: case kPinUserBlock: case 18:
      break;
    case 5: {
      u32 deviceType = 0;
      rv = TokenDeviceType(taken, slot, &deviceType);
      if (rv != KV_OK) return rv;
      if (deviceType != kDeviceType2) return kBadArgument;
      break;
    }
    default:
      return kBadArgument;
  }
  if (const auto hook = g_stProfileHooks.stSlot.pfnSlotHookVerifyPin)
    return hook(handle, app, pinType, pin, length);

  if (pinType == kPinFinger || pinType == 7) {
    kv::Wiped<u8[kPinBlockSize]> output;
    u32 outputLen = kPinBlockSize;
    rv = taken.Call<KV_COS(CosFpVerify)>(slot, app, pinType, 1u, output.value, &outputLen);
    if (pinType == 7) return rv;
    if (IsWrongPin(rv)) {
      (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinFinger);
      return rv;
    }
    if (rv != KV_OK) return rv;
    if (outputLen > kPinBlockSize) return COS_ERR_BAD_ANSWER;
    if (outputLen > 0)
      (void)SlotPinCacheStore(taken.Token(), handle, kPinFinger, output.value, outputLen);
    return KV_OK;
  }

  if (Word(settings, kVerifyWord) != kTokenTakesPin) {
    if (!pin && length == 0) {
      // Nothing to verify: the application's cached PINs are forgotten.
      ClearUserCache(taken, slot, app);
      return KV_OK;
    }
    if (!pin || length == 0) return kBadArgument;
  }
  PinBlock block;
  u32 type = pinType;
  rv = ToBlock(taken, slot, &type, pin, length, &block);
  if (rv != KV_OK) return rv;
  if (type == 4)
    rv = taken.Call<KV_COS(CosDevVerifyPin)>(slot, static_cast<const u8*>(block.bytes.value),
                                             block.length);
  else
    rv = taken.Call<KV_COS(CosVerifyPin)>(slot, app, type,
                                          static_cast<const u8*>(block.bytes.value), block.length);
  if (type != kPinUser) return rv;
  if (ClearsCache(rv)) {
    ClearUserCache(taken, slot, app);
  } else if (rv == KV_OK && pin && length != 0) {
    (void)SlotPinCacheStore(taken.Token(), handle, kPinUserBlock, block.bytes.value,
                            block.length);
  }
  return rv;
}


u32 SlotChangePin(u32 handle, u32 pinType, const u8* oldPin, u32 oldLength, const u8* newPin,
                  u32 newLength) {
  PinCall call;
  std::optional<SlotTaken> held;
  u32 rv = BeginPinCall(handle, pinType, &call, &held, oldPin, oldLength, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken& taken = *held;
  const u32 slot = call.slot, app = call.app;
  const BlkDevSettingsTag* settings = call.settings;

  PinBlock newBlock;
  if (pinType == 4) {
    if (oldPin || oldLength != 0 || !newPin || newLength == 0 || newLength > kDevicePinMax)
      return kBadArgument;
    u32 type = 4;
    rv = ToBlock(taken, slot, &type, newPin, newLength, &newBlock);
    if (rv != KV_OK) return rv;
    return taken.Call<KV_COS(CosDevChangePin)>(
        slot, static_cast<const u8*>(newBlock.bytes.value), newBlock.length);
  }
  if (pinType != kPinUser && pinType != 2 && pinType != kPinUserBlock && pinType != 18 &&
      pinType != 5)
    return kBadArgument;
  if (Word(settings, kChangeWord) != kTokenTakesPin &&
      (!oldPin || oldLength == 0 || !newPin || newLength == 0))
    return kBadArgument;
  PinBlock oldBlock;
  u32 type = pinType;
  rv = ToBlock(taken, slot, &type, oldPin, oldLength, &oldBlock);
  if (rv != KV_OK) return rv;
  u32 newType = pinType;
  rv = ToBlock(taken, slot, &newType, newPin, newLength, &newBlock);
  if (rv != KV_OK) return rv;
  rv = taken.Call<KV_COS(CosChangePin)>(slot, app, type,
                                        static_cast<const u8*>(oldBlock.bytes.value),
                                        oldBlock.length,
                                        static_cast<const u8*>(newBlock.bytes.value),
                                        newBlock.length);
  // A wrong old PIN of any type leaves nothing cached; a changed user PIN
  // takes the old one's place in the cache.
  if (ClearsCache(rv)) ClearUserCache(taken, slot, app);
  if (rv == KV_OK && type == kPinUser) RenewUserCache(taken, handle, slot, app, newBlock);
  return rv;
}

u32 SlotGetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* triesLeft, u32* isDefault) {
  const u32 slot = pinType == 5 ? handle : SlotOf(handle);
  const u32 app = pinType == 5 ? kDeviceLevel : AppOf(handle);
  u32 rv = SlotChecks(handle, pinType, maxTries, triesLeft, isDefault);
  if (rv != KV_OK) return rv;
  if (pinType != kPinUser && pinType != 2 && pinType != 5 && pinType != kPinFinger &&
      pinType != 7)
    return kBadArgument;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  u32 limit = 0, left = 0, initial = 0;
  rv = taken.Call<KV_COS(CosGetPinInfo)>(slot, app, pinType, &limit, &left, &initial);
  if (rv != KV_OK) return rv;
  if (maxTries) *maxTries = limit;
  if (triesLeft) *triesLeft = left;
  if (isDefault) *isDefault = initial;
  return KV_OK;
}

}  // extern "C"
