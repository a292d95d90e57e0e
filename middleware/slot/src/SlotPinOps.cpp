// PIN operations of the slot layer with PIN values given by the caller:
// verification, change, unblock (with the SO PIN or through the remote
// authority) and PIN information. Each turns the caller's PIN into the
// driver's PIN block, runs one driver operation and keeps the PIN cache in
// step: a verified user PIN or fingerprint is stored, a wrong PIN, a change
// and an unblock clear it. Every PIN block is wiped before the call returns.
#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "SlotFunList.h"
#include "SlotOps.h"
#include "SlotPinInternal.h"

using namespace kvslot;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kDeviceLevel = 255;
constexpr u32 kBlockSize = 64;
constexpr u32 kDevicePinMax = 36;
constexpr u32 kTokenTakesPin = 5;  // a PIN-entry word of the device settings
constexpr u32 kVerifyWord = 74;
constexpr u32 kChangeWord = 75;
constexpr u32 kDeviceType2 = 2;
constexpr u32 kBlockedStatus = 0xE0616983u;

// Offsets of the remote-unblock record as the driver reads it.
constexpr size_t kRemoteKind = 0;
constexpr size_t kRemoteData = 16;
constexpr size_t kRemoteDataLen = 24;
constexpr size_t kRemoteSecond = 32;
constexpr size_t kRemoteSecondLen = 40;

// A PIN block of the driver, wiped whatever way the scope ends.
struct Block {
  kv::Wiped<u8[kBlockSize]> bytes;
  u32 length = kBlockSize;
};

bool DeviceLevel(u32 type) { return type == 4 || type == 5; }

// The PIN block of a PIN; the type may come back rewritten (17 as 1, 18 as 2).
u32 ToBlock(const SlotTaken& taken, u32 slot, u32* type, const u8* pin, u32 length,
            Block* block) {
  block->length = kBlockSize;
  const u32 rv = taken.Call<KV_COS(CosPinToBlock)>(slot, type, pin, length, block->bytes.value,
                                                   &block->length);
  if (rv != KV_OK) return rv;
  return block->length <= kBlockSize ? KV_OK : COS_ERR_BAD_ANSWER;
}

u32 TokenDeviceType(const SlotTaken& taken, u32 slot, u32* type) {
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  const u32 rv = taken.Call<KV_COS(CosGetTokenInfo)>(slot, &info);
  *type = info.u4TokenState;
  return rv;
}

u32 Word(const BlkDevSettingsTag* settings, u32 index) { return settings->au4Word[index]; }

template <typename T>
T Field(const void* record, size_t at) {
  T value{};
  std::memcpy(&value, static_cast<const u8*>(record) + at, sizeof value);
  return value;
}

}  // namespace

bool kvslot::IsWrongPin(u32 rv) { return (rv & 0xFFFFFFF0u) == 0xE06163C0u; }

bool kvslot::ClearsCache(u32 rv) { return IsWrongPin(rv) || rv == kBlockedStatus; }

void kvslot::ClearUserCache(const SlotTaken& taken, u32 slot, u32 app) {
  (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinUser);
  (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinFinger);
}

extern "C" {

u32 SlotVerifyPin(u32 handle, u32 pinType, const u8* pin, u32 length) {
  const u32 slot = DeviceLevel(pinType) ? handle : SlotOf(handle);
  const u32 app = DeviceLevel(pinType) ? kDeviceLevel : AppOf(handle);
  u32 rv = SlotChecks(handle, pinType, pin, length);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkDevSettingsTag* settings = nullptr;
  rv = SlotGetDevSettings(slot, &settings);
  if (rv != KV_OK) return rv;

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
    kv::Wiped<u8[kBlockSize]> output;
    u32 outputLen = kBlockSize;
    rv = taken.Call<KV_COS(CosFpVerify)>(slot, app, pinType, 1u, output.value, &outputLen);
    if (pinType == 7) return rv;
    if (IsWrongPin(rv)) {
      (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinFinger);
      return rv;
    }
    if (rv != KV_OK) return rv;
    if (outputLen > kBlockSize) return COS_ERR_BAD_ANSWER;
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
  Block block;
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
  const u32 slot = DeviceLevel(pinType) ? handle : SlotOf(handle);
  const u32 app = DeviceLevel(pinType) ? kDeviceLevel : AppOf(handle);
  u32 rv = SlotChecks(handle, pinType, oldPin, oldLength, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  BlkDevSettingsTag* settings = nullptr;
  rv = SlotGetDevSettings(slot, &settings);
  if (rv != KV_OK) return rv;

  Block newBlock;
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
  Block oldBlock;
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
  // A wrong old PIN of any type, and a changed user PIN, leave nothing cached.
  if (ClearsCache(rv) || (rv == KV_OK && type == kPinUser)) ClearUserCache(taken, slot, app);
  return rv;
}

u32 SlotUnblockPinEx(u32 handle, u32 derive, const u8* soPin, u32 soLength, const u8* newPin,
                     u32 newLength) {
  const u32 slot = SlotOf(handle);
  const u32 app = AppOf(handle);
  u32 rv = SlotChecks(handle, derive, soPin, soLength, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (!soPin || soLength == 0 || !newPin || newLength == 0) return kBadArgument;
  Block soBlock;
  Block newBlock;
  u32 soType = derive ? 2u : 18u;
  rv = ToBlock(taken, slot, &soType, soPin, soLength, &soBlock);
  if (rv != KV_OK) return rv;
  u32 newType = derive ? kPinUser : kPinUserBlock;
  rv = ToBlock(taken, slot, &newType, newPin, newLength, &newBlock);
  if (rv != KV_OK) return rv;
  rv = taken.Call<KV_COS(CosUnblockPin)>(slot, app, static_cast<const u8*>(soBlock.bytes.value),
                                         soBlock.length,
                                         static_cast<const u8*>(newBlock.bytes.value),
                                         newBlock.length);
  if (rv == KV_OK) ClearUserCache(taken, slot, app);
  return rv;
}

u32 SlotUnblockPin(u32 handle, const u8* soPin, u32 soLength, const u8* newPin, u32 newLength) {
  return SlotUnblockPinEx(handle, 1, soPin, soLength, newPin, newLength);
}

u32 SlotUnblockPinRemote(u32 handle, const BlkRemoteUnblockTag* request, u32 derive,
                         const u8* newPin, u32 newLength) {
  const u32 slot = SlotOf(handle);
  const u32 app = AppOf(handle);
  u32 rv = SlotChecks(handle, request, derive, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (!request || !newPin || newLength == 0) return kBadArgument;
  const u32 kind = Field<u32>(request, kRemoteKind);
  const bool data = Field<const void*>(request, kRemoteData) && Field<u32>(request, kRemoteDataLen);
  if (kind == 1) {
    BlkProfileTag* profile = nullptr;
    rv = LoadProfile(&profile);
    if (rv != KV_OK) return rv;
    if (!data || newLength > profile->u4UserPinMaxLen) return kBadArgument;
  } else if (kind == 0) {
    if (!data || !Field<const void*>(request, kRemoteSecond) ||
        Field<u32>(request, kRemoteSecondLen) == 0)
      return kBadArgument;
  } else {
    return kBadArgument;
  }
  // The driver enciphers the new PIN for the token itself (kind 1) and
  // refuses the kind it does not serve.
  rv = taken.Call<KV_COS(CosUnblockPinRemote)>(slot, app, static_cast<const void*>(request),
                                               newPin, newLength);
  if (rv == KV_OK) ClearUserCache(taken, slot, app);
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
