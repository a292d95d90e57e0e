// PIN operations of the driver: device authentication and its key change,
// PIN blocks, VERIFY, CHANGE and UNBLOCK of the applications' PINs with the
// user PIN's state mirrored in the shared application record, PIN
// information, the reset of an application's security state, and the places
// where the PIN caches are kept. The PIN itself never reaches the token: the
// extension builds the commands from the PIN's key and a fresh challenge.
#include <cstring>
#include <new>

#include "CosApdu.h"
#include "CosApduFp.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosPinCmd.h"
#include "CosServices.h"
#include "KvAlgEcc.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"

namespace {

constexpr u32 kMaxPinLength = 64;
constexpr u32 kWrongPinMask = 0xFFFFFFF0u;
constexpr u32 kWrongPin = COS_SW_BASE | 0x63C0u;
constexpr u32 kAuthModeFingerprint = 5;
// The cipher of device authentication sits in the summary's word above bit 8.
constexpr u32 kDevAuthCipherShift = 8;
// Key material of this length or longer goes MAC-ed: whole blocks and a MAC.
constexpr u32 kDevKeyMacedFrom = 17;
constexpr u32 kDevKeyMacLength = 4;
// The unblock request of a remote unblock: u32 kind at 0 (1 the only one
// served), u32 hash id at 8, the authorisation data's pointer at 16 and its
// u32 length at 24.
constexpr u32 kRemoteKindServed = 1;
constexpr u32 kNoRemoteKey = 0xE0603107u;
constexpr size_t kRequestHashId = 8;
constexpr size_t kRequestData = 16;
constexpr size_t kRequestDataLen = 24;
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
// minor) of the token's summary.
u32 DevAuthSetting(u32 slotId, u32* pCipher, u8 version[2]) {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosTokenInfoCacheTag* info = nullptr;
  const u32 rv = Summary(slotId, &ctx, &info);
  if (rv != KV_OK) return rv;
  version[0] = static_cast<u8>(info->u4HardwareMajor);
  version[1] = static_cast<u8>(info->u4HardwareMinor);
  *pCipher = info->u4DevAuthMask >> kDevAuthCipherShift;
  return KV_OK;
}

// The user PIN's tries after the token's answer to VERIFY or CHANGE: x of a
// wrong PIN's 63Cx, the retry limit after a right one.
void MirrorTries(BlkCosSharedAppTag* shared, u32 rv) {
  if ((rv & kWrongPinMask) == kWrongPin)
    shared->u4PinTriesLeft = rv & 0xFu;
  else if (rv == KV_OK)
    shared->u4PinTriesLeft = shared->u4PinRetryLimit;
}

// Sends a PIN command that the extension builds into a 4096-byte buffer,
// which is wiped whatever happens.
template <typename Build>
u32 SendPinCommand(u32 slotId, u16 appId, Build build) {
  kv::Wiped<u8[COS_APDU_BUFFER_SIZE]> apdu;
  u32 apduLen = 0;
  const u32 rv = build(apdu.value, &apduLen);
  if (rv != KV_OK) return rv;
  if (apduLen > sizeof apdu.value) return COS_ERR_BAD_PARAM;
  return CosTransmitChannel(slotId, appId, COS_PSEUDO_ID, apdu.value, apduLen, nullptr, nullptr);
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

// The application's cache of a PIN type (1 or 6) at a place (1 this
// process's record, 2 the shared record); null for any other place.
u32 CacheAt(u32 slotId, u32 appIndex, u32 pinType, u32 place, u8** ppCache) {
  *ppCache = nullptr;
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppRecords(ctx, appIndex, &app, &shared);
  if (rv != KV_OK) return rv;
  if (pinType != 1 && pinType != 6) return COS_ERR_BAD_ARGUMENT;
  if (place == 1) *ppCache = pinType == 1 ? app->au1PinCache1 : app->au1PinCache6;
  if (place == 2 && shared) *ppCache = pinType == 1 ? shared->au1PinCache1 : shared->au1PinCache6;
  return KV_OK;
}

// Stores a 72-byte record (null: zeros) where the profile's PIN-cache place
// says; a build that keeps no cache stores nothing.
u32 StoreCache(u32 slotId, u32 appIndex, u32 pinType, const u8* record) {
  BlkProfileTag* profile = nullptr;
  u32 rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  const u32 place = profile->u4PinStateScope;
  u8* cache = nullptr;
  rv = CacheAt(slotId, appIndex, pinType, place, &cache);
  if (rv != KV_OK) return rv;
  if (place != 1 && place != 2) return KV_OK;
  if (!cache) return COS_ERR_NOT_OPEN;
  if (record)
    std::memcpy(cache, record, COS_PIN_CACHE_SIZE);
  else
    KvMemSafeClear(cache, COS_PIN_CACHE_SIZE);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 CosDevVerifyPin(u32 slotId, const u8* cryptogram, u32 length) {
  if (!cryptogram) return COS_ERR_BAD_ARGUMENT;
  u32 cipher = 0;
  u8 version[2];
  const u32 rv = DevAuthSetting(slotId, &cipher, version);
  if (rv != KV_OK) return rv;
  return CosApduDevAuth(slotId, cipher, cryptogram, length, version);
}

u32 CosDevChangePin(u32 slotId, const u8* keyMaterial, u32 length) {
  if (!keyMaterial) return COS_ERR_BAD_ARGUMENT;
  u32 cipher = 0;
  u8 version[2];
  const u32 rv = DevAuthSetting(slotId, &cipher, version);
  if (rv != KV_OK) return rv;
  if (length < kDevKeyMacedFrom)
    return CosApduChangeDevAuthKeyEx(slotId, cipher, keyMaterial, length);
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
  // The application open on the token, its shared record, and a mirror
  // that knows the retry limit before a right PIN restores it.
  const auto openApp = [&] {
    u32 opened = SharedApp(slotId, appIndex, &ctx, &shared);
    if (opened == KV_OK) opened = CosGetPinInfoCached(slotId, shared, 1, nullptr, nullptr, nullptr);
    if (opened == KV_OK) appId = static_cast<u16>(shared->u4AppId);
    return opened;
  };
  if (pinType != 5) {
    rv = openApp();
    if (rv != KV_OK) return rv;
  }
  const auto build = g_stProfileHooks.stCosExt.pfnCosExtVerifyPinCmd;
  if (!build) return COS_ERR_NO_ENTRY;
  const auto send = [&] {
    return SendPinCommand(slotId, appId, [&](u8* apdu, u32* apduLen) {
      return build(slotId, appIndex, pinType, pin, pinLength, apdu, apduLen);
    });
  };
  rv = send();
  // The VERIFY's own exchange can bring a card reset to light (the token
  // forgot this process's secure session), which marks the applications
  // for opening again; opening one on the token can end what was proved
  // there. So a right PIN is proved once more after the application is open
  // again, rather than lost at the next command.
  if (rv == KV_OK && shared && (shared->u4Flags & COS_APP_FLAG_RELOAD)) {
    rv = openApp();
    if (rv == KV_OK) rv = send();
  }
  if (pinType == 1 && shared) {
    MirrorTries(shared, rv);
    // A right user PIN gives a fingerprint that wrong fingers have blocked
    // its tries back on the token: a mirror that shows tries spent is
    // forgotten and read again when asked for.
    if (rv == KV_OK && shared->u4FpTriesLeft < shared->u4FpRetryLimit)
      shared->u4Flags &= ~COS_APP_FLAG_FP_INFO;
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
  const u16 appId = pinType == 5 ? COS_PSEUDO_ID : static_cast<u16>(shared->u4AppId);
  rv = SendPinCommand(slotId, appId, [&](u8* apdu, u32* apduLen) {
    return build(slotId, appIndex, pinType, oldBlock, oldLen, newBlock, newLen, apdu, apduLen);
  });
  if (pinType != 1) return rv;
  MirrorTries(shared, rv);
  if (rv != KV_OK) return rv;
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

u32 CosUnblockPinRemote(u32 slotId, u32 appIndex, const void* request, const u8* newPin,
                        u32 newPinLength) {
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  // The fetched key serves this one attempt, whatever comes of it.
  kv::Wiped<u8[COS_REMOTE_KEY_SIZE]> key;
  std::memcpy(key.value, ctx->au1RemoteKey, sizeof key.value);
  const bool held = ctx->u4RemoteKeyState == COS_REMOTE_KEY_HELD;
  ctx->u4RemoteKeyState = 0;
  KvMemSafeClear(ctx->au1RemoteKey, sizeof ctx->au1RemoteKey);

  BlkCosSharedAppTag* shared = nullptr;
  rv = SharedApp(slotId, appIndex, &ctx, &shared);
  if (rv != KV_OK) return rv;
  // The enciphered PIN must fit one command.
  if (!request || (!newPin && newPinLength != 0) || newPinLength > COS_APDU_BUFFER_SIZE)
    return COS_ERR_BAD_ARGUMENT;
  const u8* fields = static_cast<const u8*>(request);
  u32 kind = 0, hashId = 0, dataLen = 0;
  const u8* data = nullptr;
  std::memcpy(&kind, fields, sizeof kind);
  if (kind != kRemoteKindServed) return COS_ERR_NOT_SUPPORTED;
  if (!held) return kNoRemoteKey;
  std::memcpy(&hashId, fields + kRequestHashId, sizeof hashId);
  std::memcpy(&data, fields + kRequestData, sizeof data);
  std::memcpy(&dataLen, fields + kRequestDataLen, sizeof dataLen);
  if (!data && dataLen != 0) return COS_ERR_BAD_ARGUMENT;

  // The new PIN travels enciphered under the authority's key (C1 || C3 || C2).
  const u8* x = key.value;
  const u8* y = key.value + COS_REMOTE_KEY_SIZE / 2;
  u32 cipherLen = 0;
  rv = KvSm2Enc(x, y, newPin, newPinLength, nullptr, &cipherLen);
  if (rv != KV_OK) return rv;
  u8* cipher = new (std::nothrow) u8[cipherLen];
  if (!cipher) return KV_ERR_NO_MEMORY;
  rv = KvSm2Enc(x, y, newPin, newPinLength, cipher, &cipherLen);
  if (rv == KV_OK)
    rv = CosApduUnblockPinRemote(slotId, shared->u4AppId, hashId, data, dataLen, cipher,
                                 cipherLen);
  KvMemSafeClear(cipher, cipherLen);
  delete[] cipher;
  if (rv != KV_OK) return rv;
  return ReloadUserPinState(slotId, ctx, shared);
}

u32 CosGetPinInfo(u32 slotId, u32 appIndex, u32 pinType, u32* retryLimit, u32* triesLeft,
                  u32* flag) {
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = Context(slotId, &ctx);
  if (rv != KV_OK) return rv;
  u32 tries = 0, limit = 0, state = 0;
  if (pinType == 5) {
    // The token-level PIN belongs to no application: the token reports it.
    rv = CosApduExtGetPinInfo(slotId, 0, &limit, &tries, &state);
  } else {
    BlkCosSharedAppTag* shared = nullptr;
    rv = SharedApp(slotId, appIndex, &ctx, &shared);
    if (rv != KV_OK) return rv;
    if (pinType == 6 || pinType == 7)
      rv = CosGetFpPinInfoCached(slotId, shared, pinType == 6 ? 1 : 0, &tries, &limit, &state);
    else
      rv = CosGetPinInfoCached(slotId, shared, pinType, &tries, &limit, &state);
  }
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
  // On a fingerprint token with fingers registered, the sensor's state is
  // reset with the extended query and the cached fingerprint proof goes.
  if (info->u4AuthMode == kAuthModeFingerprint) {
    BlkCosSharedFpTag fingers;
    rv = CosGetFpList(ctx, shared, 1, &fingers);
    if (rv != KV_OK) return rv;
    if (fingers.u1Count > 0) {
      u32 second = 0, first = 0, flag = 0;
      rv = CosApduFpGetState(slotId, shared->u4AppId, 1, 1, &second, &first, &flag);
      if (rv != KV_OK) return rv;
      rv = CosPinCacheClear(slotId, appIndex, 6);
      if (rv != KV_OK) return rv;
    }
  }
  return CosPinCacheClear(slotId, appIndex, 1);
}

u32 CosPinCacheGet(u32 slotId, u32 appIndex, u32 pinType, u32 place, u8* record) {
  if (!record) return COS_ERR_BAD_ARGUMENT;
  u8* source = nullptr;
  const u32 rv = CacheAt(slotId, appIndex, pinType, place, &source);
  if (rv != KV_OK) return rv;
  if (!source) return COS_ERR_NOT_CACHED;
  // Any process of the user writes the shared record, also while it is read
  // here: the copy is what gets checked. A cipher length that its field
  // cannot hold, or that is no whole number of cipher blocks, is nothing
  // cached.
  std::memcpy(record, source, COS_PIN_CACHE_SIZE);
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, record, sizeof cipherLen);
  if (cipherLen > kCacheCipherMax || cipherLen % kCacheCipherBlock != 0) {
    KvMemSafeClear(record, COS_PIN_CACHE_SIZE);
    return COS_ERR_NOT_CACHED;
  }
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
