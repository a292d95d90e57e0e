// The PIN cache's deadlines and the slot operations on the cache: store a
// PIN or a derived block, clear an application's cache, and prove the
// application's PIN to the token again from the cache (a cached fingerprint
// first, when the caller allows it on a fingerprint token).

#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"
#include "SlotCos.h"
#include "SlotOps.h"
#include "SlotLayer.h"
#include "SlotPinCacheInternal.h"
#include "SlotPinInternal.h"

using kvslot::CosCall;

namespace {

constexpr u32 kPlaceShared = 2;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinTypeFinger = 6;
constexpr u32 kPinTypeUserBlock = 17;
constexpr u32 kFingerprintToken = 5;
constexpr u32 kFingers = 10;
constexpr u32 kWorkBuffer = 64;
// The product number whose builds read the user PIN's record from the shared
// token state whatever the profile's place says.
constexpr u32 kSharedCacheProduct = (u32{'Z'} << 24) | (u32{'U'} << 16) | (u32{'P'} << 8) | 'T';

using kvslot::AppOf;
using kvslot::CacheRecord;
using kvslot::SlotOf;
using kvslot::SlotChecks;
using kvslot::SlotTaken;

// The block of a usable, unexpired record, deciphered into the work buffer.
u32 Decipher(u32 slotId, const CacheRecord& record, u8* work, u32* pLen) {
  if (!record.Live()) return SLOT_ERR_NOT_CACHED;
  *pLen = kWorkBuffer;
  const u32 rv = SlotPinCacheDecrypt(slotId, record.bytes.value + 4, record.Length(), work, pLen);
  if (rv == KV_OK && *pLen == 0) return SLOT_ERR_NOT_CACHED;
  return rv;
}

// The user PIN's block from the cache to the token. A block that the token
// refuses is no longer the user's PIN (a process of another user, who shares
// no cache with this one, changed it): it goes, so that no later operation
// spends a try of the user's on it.
u32 VerifyUserPin(const SlotTaken& token, u32 slotId, u32 appIndex, const u8* block, u32 length) {
  const u32 rv = CosCall<PFN_CosVerifyPin>(token.Cos(), COS_FUN_INDEX_CosVerifyPin, slotId,
                                           appIndex, kPinTypeUser, block, length);
  if (kvslot::ClearsCache(rv))
    (void)CosCall<PFN_CosPinCacheClear>(token.Cos(), COS_FUN_INDEX_CosPinCacheClear, slotId,
                                        appIndex, kPinTypeUser);
  return rv;
}

// Builds of the shared-cache product first try the user PIN's record of the
// shared token state; kNone when it holds none. A record that is expired or
// does not decipher (another secret, a damaged record) is nothing cached, so
// the caller asks the user.
constexpr u32 kNone = 0xFFFFFFFFu;
u32 VerifyFromSharedRecord(const SlotTaken& token, u32 slotId, u32 appIndex, u8* work) {
  CacheRecord record;
  if (CosCall<PFN_CosPinCacheGet>(token.Cos(), COS_FUN_INDEX_CosPinCacheGet, slotId, appIndex,
                                  kPinTypeUser, kPlaceShared, record.bytes.value) != KV_OK ||
      record.Length() == 0)
    return kNone;
  u32 length = 0;
  if (Decipher(slotId, record, work, &length) != KV_OK) return SLOT_ERR_NOT_CACHED;
  return VerifyUserPin(token, slotId, appIndex, work, length);
}

// One PIN type from the cache: SLOT_ERR_NOT_CACHED moves on to the next.
u32 VerifyType(const SlotTaken& token, u32 slotId, u32 appIndex, u32 type, u32 place, u8* work) {
  CacheRecord record;
  u32 rv = CosCall<PFN_CosPinCacheGet>(token.Cos(), COS_FUN_INDEX_CosPinCacheGet, slotId,
                                       appIndex, type, place, record.bytes.value);
  if (rv != KV_OK) return rv;
  if (!record.Live()) return SLOT_ERR_NOT_CACHED;
  u32 retryLimit = 0, triesLeft = 0, flag = 0;
  rv = CosCall<PFN_CosGetPinInfo>(token.Cos(), COS_FUN_INDEX_CosGetPinInfo, slotId, appIndex,
                                  type, &retryLimit, &triesLeft, &flag);
  if (rv != KV_OK) return rv;
  if (triesLeft == 0) {
    (void)CosCall<PFN_CosPinCacheClear>(token.Cos(), COS_FUN_INDEX_CosPinCacheClear, slotId,
                                        appIndex, type);
    return SLOT_ERR_NOT_CACHED;
  }
  u32 length = 0;
  if (Decipher(slotId, record, work, &length) != KV_OK) return SLOT_ERR_NOT_CACHED;
  if (type == kPinTypeFinger)
    return CosCall<PFN_CosFpVerifyHmac>(token.Cos(), COS_FUN_INDEX_CosFpVerifyHmac, slotId,
                                        appIndex, type, static_cast<const u8*>(work), length);
  return VerifyUserPin(token, slotId, appIndex, work, length);
}

// The types to try in order: a registered fingerprint first when the caller
// allows it on a fingerprint token, then the user PIN.
u32 TypeOrder(const SlotTaken& token, u32 slotId, u32 appIndex, u32 flags, u32* types,
              u32* count) {
  *count = 0;
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = 2;
  u32 rv = CosCall<PFN_CosGetTokenInfo>(token.Cos(), COS_FUN_INDEX_CosGetTokenInfo, slotId, &info);
  if (rv != KV_OK) return rv;
  if ((flags & 1) != 0 && info.u4DeviceClass == kFingerprintToken) {
    u8 fingers[kFingers] = {};
    u32 fingerCount = kFingers;
    rv = CosCall<PFN_CosFpEnum>(token.Cos(), COS_FUN_INDEX_CosFpEnum, slotId, appIndex,
                                kPinTypeFinger, fingers, &fingerCount);
    if (rv != KV_OK) return rv;
    if (fingerCount > 0) types[(*count)++] = kPinTypeFinger;
  }
  types[(*count)++] = kPinTypeUser;
  return KV_OK;
}

u32 VerifyFromCache(const SlotTaken& token, u32 slotId, u32 appIndex, u32 flags, u8* work) {
  BlkProfileTag* profile = nullptr;
  u32 rv = kvslot::LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  if (profile->u4ProductId == kSharedCacheProduct) {
    rv = VerifyFromSharedRecord(token, slotId, appIndex, work);
    if (rv != kNone) return rv;
  }
  const u32 place = profile->u4PinStateScope;
  if (place == 0) return SLOT_ERR_NOT_CACHED;
  u32 types[2] = {};
  u32 count = 0;
  rv = TypeOrder(token, slotId, appIndex, flags, types, &count);
  if (rv != KV_OK) return rv;
  for (u32 i = 0; i < count; ++i) {
    rv = VerifyType(token, slotId, appIndex, types[i], place, work);
    if (rv != SLOT_ERR_NOT_CACHED) return rv;
  }
  return SLOT_ERR_NOT_CACHED;
}

}  // namespace

extern "C" {

u32 SlotDeadlineSet(u32 seconds) {
  if (seconds == 0) return 0;
  return static_cast<u32>(SlotTickNow() / 1000 + seconds);
}

u32 SlotDeadlineExpired(u32 deadline) {
  if (deadline == 0) return 0;
  return deadline < static_cast<u32>(SlotTickNow() / 1000) ? 1 : 0;
}

u32 SlotCachePinSetEx(u32 handle, u32 kind, const u8* pin, u32 length) {
  u32 rv = SlotChecks(handle, kind, pin, length);
  if (rv != KV_OK) return rv;
  if (!pin && length != 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(SlotOf(handle), 1);
  if (token.Result() != KV_OK) return token.Result();
  return SlotPinCacheStore(token.Token(), handle, kind == 1 ? kPinTypeUser : kPinTypeUserBlock, pin,
                           length);
}

u32 SlotCachePinSet(u32 handle, const u8* pin, u32 length) {
  return SlotCachePinSetEx(handle, 1, pin, length);
}

u32 SlotCachePinClr(u32 handle) {
  const SlotTaken token(SlotOf(handle), 0);
  const u32 rv = SlotChecks(handle);
  if (rv != KV_OK) return rv;
  if (token.Result() != KV_OK) return token.Result();
  const u32 slotId = SlotOf(handle);
  const u32 appIndex = AppOf(handle);
  const u32 user = CosCall<PFN_CosPinCacheClear>(token.Cos(), COS_FUN_INDEX_CosPinCacheClear,
                                                 slotId, appIndex, kPinTypeUser);
  if (user != KV_OK) return user;
  return CosCall<PFN_CosPinCacheClear>(token.Cos(), COS_FUN_INDEX_CosPinCacheClear, slotId,
                                       appIndex, kPinTypeFinger);
}

u32 SlotCachePinVerifyEx(u32 handle, u32 flags) {
  const u32 rv = SlotChecks(handle, flags);
  if (rv != KV_OK) return rv;
  const SlotTaken token(SlotOf(handle), 1);
  if (token.Result() != KV_OK) return token.Result();
  kv::Wiped<u8[kWorkBuffer]> work;
  return VerifyFromCache(token, SlotOf(handle), AppOf(handle), flags, work.value);
}

u32 SlotCachePinVerify(u32 handle) { return SlotCachePinVerifyEx(handle, 0); }

}  // extern "C"
