// PIN operations of the driver: device authentication and its key change,
// PIN blocks, VERIFY, CHANGE and UNBLOCK of the applications' PINs with the
// user PIN's state mirrored in the shared application record, PIN
// information, the reset of an application's security state, and the places
// where the PIN caches are kept. The PIN itself never reaches the token: the
// extension builds the commands from the PIN's key and a fresh challenge.
#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosPinCmd.h"
#include "CosServices.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"

namespace {

constexpr u32 kNothingCached = 0xE060300Du;
constexpr u32 kMaxPinLength = 64;
constexpr u32 kWrongPinMask = 0xFFFFFFF0u;
constexpr u32 kWrongPin = COS_SW_BASE | 0x63C0u;
constexpr u32 kAuthModeFingerprint = 5;
// The cipher of device authentication sits in the summary's word above bit 8.
constexpr u32 kDevAuthCipherShift = 8;
// Key material of this length or longer goes MAC-ed: whole blocks and a MAC.
constexpr u32 kDevKeyMacedFrom = 17;
constexpr u32 kDevKeyMacLength = 4;
// A cache record: u32 cipher length, 64 cipher bytes, u32 deadline.
constexpr u32 kCacheCipherMax = 64;
constexpr u32 kCacheCipherBlock = 8;

u32 LoadProfile(BlkProfileTag** ppProfile) {
  *ppProfile = nullptr;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return COS_ERR_NO_ENTRY;
  const u32 rv = load(ppProfile);
  if (rv == KV_OK && !*ppProfile) return COS_ERR_NO_ENTRY;
  return rv;
}

// The context of an opened token.
u32 Context(u32 slotId, BlkCosDeviceContextTag** ppContext) {
  const u32 rv = CosGetDeviceContext(slotId, ppContext);
  if (rv != KV_OK) return rv;
  return (*ppContext)->pState ? KV_OK : COS_ERR_NO_STATE;
}

// The application's shared record (read from the token when no process has
// one for it).
u32 SharedApp(u32 slotId, u32 appIndex, BlkCosDeviceContextTag** ppContext,
              BlkCosSharedAppTag** ppShared) {
  u32 rv = Context(slotId, ppContext);
  if (rv != KV_OK) return rv;
  rv = CosGetAppShared(*ppContext, appIndex, ppShared);
  if (rv != KV_OK) return rv;
  return *ppShared ? KV_OK : COS_ERR_NOT_OPEN;
}

u32 Summary(u32 slotId, BlkCosDeviceContextTag** ppContext, BlkCosTokenInfoCacheTag** ppInfo) {
  const u32 rv = Context(slotId, ppContext);
  if (rv != KV_OK) return rv;
  return CosGetTokenInfoCache(slotId, (*ppContext)->pState, ppInfo);
}

// The device-authentication cipher and the hardware version bytes (major,
// minor) of the summary.
u32 DevAuthCipher(const BlkCosTokenInfoCacheTag& info, u8 version[2]) {
  version[0] = static_cast<u8>(info.u4HardwareMajor);
  version[1] = static_cast<u8>(info.u4HardwareMinor);
  return info.u4DevAuthMask >> kDevAuthCipherShift;
}

bool IsWrongPin(u32 rv) { return (rv & kWrongPinMask) == kWrongPin; }

bool CacheType(u32 pinType) { return pinType == 1 || pinType == 6; }

u8* CacheOf(BlkCosAppRecordTag* app, u32 pinType) {
  return pinType == 1 ? app->au1PinCache1 : app->au1PinCache6;
}
u8* CacheOf(BlkCosSharedAppTag* shared, u32 pinType) {
  return pinType == 1 ? shared->au1PinCache1 : shared->au1PinCache6;
}

// After a change or an unblock of the user PIN: the fingerprint's tries
// start again from its limit.
void RestartFingerprintTries(BlkCosSharedAppTag* shared) {
  shared->u4FpTriesLeft = shared->u4FpRetryLimit;
}

// The user PIN's state after an unblock, read again from the token.
u32 ReloadUserPinState(u32 slotId, BlkCosDeviceContextTag* ctx, BlkCosSharedAppTag* shared) {
  (void)CosPinStateChanged(ctx, shared);
  const u32 rv = CosGetPinInfoCached(slotId, shared, 1, nullptr, nullptr, nullptr);
  if (rv != KV_OK) return rv;
  RestartFingerprintTries(shared);
  return KV_OK;
}

// Stores a 72-byte record where the profile's PIN-cache place says.
u32 StoreCache(u32 slotId, u32 appIndex, u32 pinType, const u8* record) {
  BlkProfileTag* profile = nullptr;
  u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  BlkCosDeviceContextTag* ctx = nullptr;
  rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppRecords(ctx, appIndex, &app, &shared);
  if (rv != KV_OK) return rv;
  if (!CacheType(pinType)) return COS_ERR_BAD_ARGUMENT;
  u8* place = nullptr;
  if (profile->u4PinStateScope == 1)
    place = CacheOf(app, pinType);
  else if (profile->u4PinStateScope == 2)
    place = shared ? CacheOf(shared, pinType) : nullptr;
  else
    return KV_OK;  // this build keeps no PIN cache
  if (!place) return COS_ERR_NOT_OPEN;
  if (record)
    std::memcpy(place, record, COS_PIN_CACHE_SIZE);
  else
    KvMemSafeClear(place, COS_PIN_CACHE_SIZE);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 CosDevVerifyPin(u32 slotId, const u8* cryptogram, u32 length) {
  if (!cryptogram) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosTokenInfoCacheTag* info = nullptr;
  const u32 rv = Summary(slotId, &ctx, &info);
  if (rv != KV_OK) return rv;
  u8 version[2];
  const u32 cipher = DevAuthCipher(*info, version);
  return CosApduDevAuth(slotId, cipher, cryptogram, length, version);
}

u32 CosDevChangePin(u32 slotId, const u8* keyMaterial, u32 length) {
  if (!keyMaterial) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosTokenInfoCacheTag* info = nullptr;
  const u32 rv = Summary(slotId, &ctx, &info);
  if (rv != KV_OK) return rv;
  u8 version[2];
  const u32 cipher = DevAuthCipher(*info, version);
  if (length < kDevKeyMacedFrom) return CosApduChangeDevAuthKeyEx(slotId, cipher, keyMaterial, length);
  // Whole cipher blocks and the MAC; a cipher of no known block size takes
  // no MAC-ed key material at all.
  u32 block = 0, keySize = 0;
  if (KvSymmGetInfo(cipher, &block, &keySize) != KV_OK || block == 0 ||
      (length - kDevKeyMacLength) % block != 0)
    return COS_ERR_BAD_ARGUMENT;
  return CosApduChangeDevAuthKey(slotId, cipher, keyMaterial, length, version);
}

u32 CosPinToBlock(u32 slotId, u32* pPinType, const u8* pin, u32 pinLen, u8* pBlock,
                  u32* pBlockLen) {
  if (!pPinType || !pBlockLen || (!pin && pinLen != 0)) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  const u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  if (pinLen > kMaxPinLength) return COS_ERR_BAD_ARGUMENT;
  const u32 type = *pPinType;
  if (type == 1 || type == 2) {
    const auto toBlock = g_stProfileHooks.stCosExt.pfnCosExtPinToBlock;
    if (!toBlock) return COS_ERR_NO_ENTRY;
    return toBlock(slotId, pin, pinLen, pBlock, pBlockLen);
  }
  // Types 17 and 18 name a PIN of type 1 or 2 whose block is already made.
  if (type == 17) *pPinType = 1;
  if (type == 18) *pPinType = 2;
  return KvGetReturnData(pin, pinLen, pBlock, pBlockLen);
}

u32 CosVerifyPin(u32 slotId, u32 appIndex, u32 pinType, const u8* pin, u32 pinLength) {
  BlkProfileTag* profile = nullptr;
  u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  BlkCosDeviceContextTag* ctx = nullptr;
  rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* shared = nullptr;
  u16 appId = COS_PSEUDO_ID;
  if (pinType != 5) {
    rv = SharedApp(slotId, appIndex, &ctx, &shared);
    if (rv != KV_OK) return rv;
    // The mirror must know the retry limit before a right PIN restores it.
    rv = CosGetPinInfoCached(slotId, shared, 1, nullptr, nullptr, nullptr);
    if (rv != KV_OK) return rv;
    appId = static_cast<u16>(shared->u4AppId);
  }
  const auto build = g_stProfileHooks.stCosExt.pfnCosExtVerifyPinCmd;
  if (!build) return COS_ERR_NO_ENTRY;
  kv::Wiped<u8[COS_APDU_BUFFER_SIZE]> apdu;
  u32 apduLen = 0;
  rv = build(slotId, appIndex, pinType, pin, pinLength, apdu.value, &apduLen);
  if (rv != KV_OK) return rv;
  if (apduLen > sizeof apdu.value) return COS_ERR_BAD_PARAM;
  rv = CosTransmitChannel(slotId, appId, COS_PSEUDO_ID, apdu.value, apduLen, nullptr, nullptr);
  if (pinType == 1 && shared) {
    if (IsWrongPin(rv))
      shared->u4PinTriesLeft = rv & 0xFu;
    else if (rv == KV_OK)
      shared->u4PinTriesLeft = shared->u4PinRetryLimit;
  }
  return rv;
}

u32 CosChangePin(u32 slotId, u32 appIndex, u32 pinType, const u8* oldBlock, u32 oldLen,
                 const u8* newBlock, u32 newLen) {
  if (pinType != 1 && pinType != 2 && pinType != 5) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  const auto build = g_stProfileHooks.stCosExt.pfnCosExtChangePinCmd;
  if (!build) return COS_ERR_NO_ENTRY;
  kv::Wiped<u8[COS_APDU_BUFFER_SIZE]> apdu;
  u32 apduLen = 0;
  rv = build(slotId, appIndex, pinType, oldBlock, oldLen, newBlock, newLen, apdu.value, &apduLen);
  if (rv != KV_OK) return rv;
  if (apduLen > sizeof apdu.value) return COS_ERR_BAD_PARAM;
  const u16 appId = pinType == 5 ? COS_PSEUDO_ID : static_cast<u16>(shared->u4AppId);
  rv = CosTransmitChannel(slotId, appId, COS_PSEUDO_ID, apdu.value, apduLen, nullptr, nullptr);
  if (pinType != 1) return rv;
  if (IsWrongPin(rv)) {
    shared->u4PinTriesLeft = rv & 0xFu;
    return rv;
  }
  if (rv != KV_OK) return rv;
  shared->u4PinTriesLeft = shared->u4PinRetryLimit;
  RestartFingerprintTries(shared);
  return CosPinStateChanged(ctx, shared);
}

u32 CosUnblockPin(u32 slotId, u32 appIndex, const u8* soPin, u32 soPinLength, const u8* newPin,
                  u32 newPinLength) {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  u32 rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosUnblockPinCmd(slotId, shared->u4AppId, soPin, soPinLength, newPin, newPinLength);
  if (rv != KV_OK) return rv;
  return ReloadUserPinState(slotId, ctx, shared);
}

u32 CosGetPinInfo(u32 slotId, u32 appIndex, u32 pinType, u32* retryLimit, u32* triesLeft,
                  u32* flag) {
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  // The token-level PIN and the fingerprint PINs have no state query in
  // this driver yet.
  if (pinType == 5 || pinType == 6 || pinType == 7) return COS_ERR_NOT_SUPPORTED;
  BlkCosSharedAppTag* shared = nullptr;
  rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  u32 tries = 0, limit = 0, state = 0;
  rv = CosGetPinInfoCached(slotId, shared, pinType, &tries, &limit, &state);
  if (rv != KV_OK) return rv;
  if (retryLimit) *retryLimit = limit;
  if (triesLeft) *triesLeft = tries;
  if (flag) *flag = state > 0 ? 1u : 0u;
  return KV_OK;
}

u32 CosClearSecureState(u32 slotId, u32 appIndex) {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosTokenInfoCacheTag* info = nullptr;
  u32 rv = Summary(slotId, &ctx, &info);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* shared = nullptr;
  rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  rv = CosApduClearSecureState(slotId, shared->u4AppId);
  if (rv != KV_OK) return rv;
  // On a fingerprint token a cached fingerprint proof is as stale as the PIN.
  if (info->u4AuthMode == kAuthModeFingerprint) {
    rv = CosPinCacheClear(slotId, appIndex, 6);
    if (rv != KV_OK) return rv;
  }
  return CosPinCacheClear(slotId, appIndex, 1);
}

u32 CosPinCacheGet(u32 slotId, u32 appIndex, u32 pinType, u32 place, u8* record) {
  if (!record) return COS_ERR_BAD_ARGUMENT;
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppRecords(ctx, appIndex, &app, &shared);
  if (rv != KV_OK) return rv;
  if (!CacheType(pinType)) return COS_ERR_BAD_ARGUMENT;
  const u8* source = nullptr;
  if (place == 1)
    source = CacheOf(app, pinType);
  else if (place == 2 && shared)
    source = CacheOf(shared, pinType);
  else
    return kNothingCached;
  // Any process of the user writes the shared record: a cipher length that
  // its field cannot hold, or that is no whole number of cipher blocks, is
  // nothing cached.
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, source, sizeof cipherLen);
  if (cipherLen > kCacheCipherMax || cipherLen % kCacheCipherBlock != 0) {
    KvMemSafeClear(record, COS_PIN_CACHE_SIZE);
    return kNothingCached;
  }
  std::memcpy(record, source, COS_PIN_CACHE_SIZE);
  return KV_OK;
}

u32 CosPinCacheSet(u32 slotId, u32 appIndex, u32 pinType, const u8* record) {
  if (!record) return COS_ERR_BAD_ARGUMENT;
  return StoreCache(slotId, appIndex, pinType, record);
}

u32 CosPinCacheClear(u32 slotId, u32 appIndex, u32 pinType) {
  return StoreCache(slotId, appIndex, pinType, nullptr);
}

u32 CosPinStateReset(u32 slotId, u32 pinType, u32 mode) {
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  u32 place = 0;
  if (mode == 0) {
    BlkProfileTag* profile = nullptr;
    rv = LoadProfile(&profile);
    if (rv != KV_OK) return rv;
    place = profile->u4PinStateScope;
  } else if (mode == 1) {
    place = 1;
  } else {
    return KV_OK;
  }
  CosClearPinCaches(ctx, pinType, place);
  return KV_OK;
}

}  // extern "C"
