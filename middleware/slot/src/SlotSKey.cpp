// Session keys and SM2 key agreement of the slot layer: arguments checked,
// the token taken for the call, the driver's operations called, and handles
// composed. A session-key or agreement handle is a u64: the container handle
// in bits 0-31 (application 255 and container 0xFFFF at the device level),
// the driver's key id in bits 32-63.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "SlotCntInternal.h"
#include "SlotOps.h"
#include "SlotSKeyInternal.h"

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::SlotOf;
using kvslot::SlotTaken;

namespace {

// Every call below that takes a token runs the pre-checks first and returns before touching the
// token if they fail. The SlotTaken local then holds the token until the function returns, on
// error paths too.
constexpr u32 kBad = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kShort = 0xE060300Cu;
constexpr u32 kNotSupported = 0xE0600013u;
// SlotSKeyImport does not try again after this result: the token refused on its security status,
// which another order of the cipher bytes would not change.
constexpr u32 kErrNotSatisfied = 0xE0616982u;  // card status 6982
constexpr u32 kDeviceApp = 0xFF;
constexpr u32 kDeviceCnt = 0xFFFF;
// The data is the plain key itself, exactly as long as its algorithm asks, and the key lives at
// device level instead of in the caller's container.
constexpr u32 kModeDevice = 1;
constexpr u32 kModeWrapped = 2;
// The record and data go to the driver untouched on every token kind: nothing is opened on the
// host and no second order is tried.
constexpr u32 kModeAsIs = 3;
constexpr u32 kKindHost = 1;     // the token kind whose keys are made plain on the host
constexpr u32 kKindCommands = 2;
constexpr u32 kRecordMax = 256;
// The 32-byte x1, y1 and C3 of an SM2 cipher, before any enciphered byte.
constexpr u32 kSm2CipherMin = 96;
constexpr u32 kSm2CipherMax = kSm2CipherMin + COS_APDU_BUFFER_SIZE;
constexpr u32 kFinalWork = 512;
constexpr u32 kPlainWork = 512;    // a key opened on the host
constexpr u32 kDecSm2Retry = 1;    // decryption mode: an SM2 cipher may be re-ordered
constexpr u32 kSm2WrapHead = 96;   // x1 || y1 || C3 before the cipher of a new key
constexpr u32 kSm2BlobHead = 164;  // the cipher blob of an exported key

// Import and find record fields (u32 index).
constexpr u32 kRecLength = 1;
// These are u32 positions, not byte offsets: index 2 is read at byte 8.
constexpr u32 kRecMode = 2;
constexpr u32 kRecSpec = 3;
constexpr u32 kRecAlg = 4;

u32 KeyId(u64 handle) { return static_cast<u32>(handle >> 32); }
u32 CntHandle(u64 handle) { return static_cast<u32>(handle); }
// The key id is widened to 64 bits before the shift, since shifting a u32 by 32 is undefined. Key
// id 5 in container handle 0x00020103 gives 0x0000000500020103, which KeyId and CntHandle take
// apart again.
u64 Compose(u32 keyId, u32 cntHandle) { return u64{keyId} << 32 | cntHandle; }
// Keeps only the slot of a handle and fills the rest with the device-level values: 0x00020103
// becomes 0xFFFFFF03.
u32 DeviceHandle(u32 slot) { return kDeviceCnt << 16 | kDeviceApp << 8 | SlotOf(slot); }

// Goes through RecordField because a caller's record may not be aligned for u32. The caller must
// have ruled out a null record.
u32 Field(const u32* record, u32 index) { return kvslot::RecordField<u32>(record, index * 4); }

}  // namespace

extern "C" {

// Also serves as the test for a known algorithm, for which length may be null. The id must match a
// row exactly, so a combination such as 3 is refused, and length is left untouched then.
u32 SlotSKeyKeyLength(u32 algorithm, u32* length) {
  static constexpr u32 kLengths[][2] = {{1, 8},   {2, 16},   {4, 24},   {8, 16},   {16, 24},
                                        {32, 32}, {256, 16}, {512, 16}, {1024, 16}};
  for (const auto& row : kLengths) {
    if (row[0] != algorithm) continue;
    if (length) *length = row[1];
    return KV_OK;
  }
  return kBad;
}

// Checks the wrapping key and output buffer before a token is taken. keyGiven is 1 when a key is
// created and 0 when one is exported, which changes the size of an SM2 result.
u32 SlotSKeyCheckWrap(u32 algorithm, u32 keyGiven, const BlkAsymKeyTag* wrapKey, const u8* out,
                      u32* outLength) {
  u32 keyLen = 0;
  if (SlotSKeyKeyLength(algorithm, &keyLen) != KV_OK) return kBad;
  // Without a wrapping key nothing can be returned, so this passes only for a creation that asks
  // for no output at all. An export always needs a wrapping key.
  if (!wrapKey) return keyGiven && !out && !outLength ? KV_OK : kBad;
  u32 need = 0;
  // An RSA result is as long as the modulus, 256 bytes for a 256-byte key. An SM2 result grows
  // with the session key: for algorithm 2 (16 bytes) it is 16 + 96 = 112 on creation and 16 + 164
  // = 180 on export.
  if (wrapKey->u4AlgId == KV_ASYM_RSA &&
      (wrapKey->u4KeyLen == 128 || wrapKey->u4KeyLen == 256 || wrapKey->u4KeyLen == 512))
    need = wrapKey->u4KeyLen;
  else if (wrapKey->u4AlgId == KV_ASYM_SM2 && wrapKey->u4KeyLen == 32)
    need = keyLen + (keyGiven ? kSm2WrapHead : kSm2BlobHead);
  else
    return kBad;
  // A null out with a wrapping key passes, leaving the size query to the driver. When the buffer
  // is too small, outLength is set to the needed size; when it is large enough, outLength stays as
  // the caller gave it.
  if (out) {
    if (!outLength) return kBad;
    if (*outLength < need) {
      *outLength = need;
      return kShort;
    }
  }
  return KV_OK;
}

// skey is required even when out is null, and is written only on success, so a failed call leaves
// the caller's handle as it was.
u32 SlotSKeyCreate(u32 cntHandle, u32 algorithm, u32 mode, const BlkAsymKeyTag* wrapKey, u8* out,
                   u32* outLength, u64* skey) {
  u32 rv = kvslot::SlotChecks(cntHandle, algorithm, mode, wrapKey, out, outLength, skey);
  if (rv != KV_OK) return rv;
  rv = SlotSKeyCheckWrap(algorithm, 1, wrapKey, out, outLength);
  if (rv != KV_OK) return rv;
  if (!skey) return kBad;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 keyId = 0;
  rv = token.Call<KV_COS(CosSKeyCreate)>(slot, AppOf(cntHandle), CntOf(cntHandle), algorithm,
                                         mode, static_cast<const void*>(wrapKey), out, outLength,
                                         &keyId);
  if (rv == KV_OK) *skey = Compose(keyId, cntHandle);
  return rv;
}

// Builds a handle for a key id the caller already has, once the driver accepts it. The token must
// be taken before the kind test because the kind is read from the token object.
u32 SlotSKeyCreateHandle(u32 cntHandle, u32 algorithm, u32 mode, u32 keyId, u64* skey) {
  u32 rv = kvslot::SlotChecks(cntHandle, algorithm, mode, keyId, skey);
  if (rv != KV_OK) return rv;
  if (SlotSKeyKeyLength(algorithm, nullptr) != KV_OK || !skey) return kBad;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (token.Token()->u4DeviceKind != kKindCommands) return kNotSupported;
  rv = token.Call<KV_COS(CosSKeyCreateHandle)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                               algorithm, mode, keyId);
  if (rv == KV_OK) *skey = Compose(keyId, cntHandle);
  return rv;
}

// Imports a key by one of two routes. A host-kind token gets a plain key, opened here first if it
// came wrapped; otherwise the driver gets the caller's record, with one retry for a wrapped SM2
// key.
u32 SlotSKeyImport(u32 handle, const u32* record, const u8* data, u32 length, u64* skey) {
  u32 rv = kvslot::SlotChecks(handle, record, data, length, skey);
  if (rv != KV_OK) return rv;
  if (!record || !data || length == 0 || !skey) return kBad;
  const u32 mode = Field(record, kRecMode);
  // Everything after this uses the composed handle, including the skey returned, so a key imported
  // in device mode is later addressed with application 255 and container 0xFFFF.
  const u32 composed = mode == kModeDevice ? DeviceHandle(handle) : handle;
  const u32 slot = SlotOf(composed);
  const u32 app = AppOf(composed);
  const u32 cnt = CntOf(composed);
  u32 keyLen = 0;
  if (SlotSKeyKeyLength(Field(record, kRecAlg), &keyLen) != KV_OK) return kBad;
  // Only a plain key has a length known in advance; a wrapped one depends on its wrapping and is
  // left to the step that opens it.
  if (mode == kModeDevice && length != keyLen) return kBad;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 keyId = 0;
  // Shared by the host route, the first try and the retry, so whichever succeeds leaves its id in
  // keyId.
  const auto import = [&](const void* rec, const u8* key, u32 keyLength) {
    return token.Call<KV_COS(CosSKeyImport)>(slot, app, cnt, rec, key, keyLength, &keyId);
  };
  if (token.Token()->u4DeviceKind == kKindHost && mode != kModeAsIs) {
    // This token family takes plain keys only: a wrapped key is opened with
    // the container's private key first (the nested call takes the slot's
    // lock again, which its holder may), and the plain key never outlives
    // the call.
    if (mode != kModeDevice && mode != kModeWrapped) return kNotSupported;
    kv::Wiped<std::array<u8, kPlainWork>> plain;
    const u8* key = data;
    u32 keyLength = length;
    if (mode == kModeWrapped) {
      keyLength = static_cast<u32>(plain.value.size());
      // keyLength goes in as the capacity of 512 and comes back as the length of the opened key.
      // The record's key spec picks the container's pair.
      rv = SlotCntDec(handle, Field(record, kRecSpec), kDecSm2Retry, data, length,
                      plain.value.data(), &keyLength);
      if (rv != KV_OK) return rv;
      key = plain.value.data();
    }
    // The caller's record is const and its mode must change, so a copy is edited. At most 256
    // bytes are taken, and a shorter record leaves zeros behind it: a length of 64 copies 64 bytes
    // and leaves 192 zero.
    std::array<u8, kRecordMax> copy{};
    const u32 recordLen = std::min<u32>(Field(record, kRecLength), kRecordMax);
    std::memcpy(copy.data(), record, recordLen);
    const u32 plainMode = kModeDevice;
    // The key is plain by now, so the driver must not see the wrapped mode. Application and
    // container are still those of the composed handle, so an unwrapped key stays in its
    // container.
    std::memcpy(copy.data() + kRecMode * 4, &plainMode, 4);
    rv = import(copy.data(), key, keyLength);
  } else {
    rv = import(record, data, length);
    // Plain and as-is keys are excluded, as is the 6982 status. Other failures of the first try
    // may come from the order of the SM2 cipher's parts.
    if (rv != KV_OK && rv != kErrNotSatisfied && mode != kModeDevice && mode != kModeAsIs) {
      // Once more with the SM2 cipher in the other order.
      const u32 first = rv;
      // The container is asked about its key before anything is reordered. If that query fails,
      // its own error is returned; if the retry does not apply, the first import's error is.
      BlkCosCntGetInfoTag info{};
      rv = token.Call<KV_COS(CosCntGetInfo)>(slot, app, cnt, static_cast<void*>(&info));
      if (rv != KV_OK) return rv;
      const u32* words = Field(record, kRecSpec) == 1 ? info.au4ExchangeKey : info.au4SignKey;
      if (words[1] == 0 || length < kSm2CipherMin || length > kSm2CipherMax) return first;
      std::vector<u8> reordered(length);
      rv = SlotSm2Reorder(SlotSm2OrderFlag(token.Token()), data, length, reordered.data());
      // The handle passed names only application and slot: application 1 on slot 3 gives 0x0103.
      // The second import is sent only if this succeeds.
      if (rv == KV_OK) rv = SlotCachePinVerifyEx(app << 8 | slot, 1);
      if (rv == KV_OK) rv = import(record, reordered.data(), length);
      // Stands outside the success tests so that the buffer is cleared whether the retry worked or
      // not.
      KvMemSafeClear(reordered.data(), reordered.size());
    }
  }
  if (rv == KV_OK) *skey = Compose(keyId, composed);
  return rv;
}

// The algorithm comes from the caller, not from the key, and decides the size asked for under an
// SM2 wrapping key.
u32 SlotSKeyExport(u64 skey, u32 algorithm, const BlkAsymKeyTag* wrapKey, u8* out,
                   u32* outLength) {
  u32 rv = kvslot::SlotChecks(skey, algorithm, wrapKey, out, outLength);
  if (rv != KV_OK) return rv;
  rv = SlotSKeyCheckWrap(algorithm, 0, wrapKey, out, outLength);
  if (rv != KV_OK) return rv;
  const u32 cntHandle = CntHandle(skey);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosSKeyExport)>(slot, AppOf(cntHandle), CntOf(cntHandle), KeyId(skey),
                                           algorithm, static_cast<const void*>(wrapKey), out,
                                           outLength);
}

// The mode must match the one used at import: a key imported in device mode is found only under
// the device-level handle. Only the mode and algorithm are read here; the driver gets the whole
// record.
u32 SlotSKeyFind(u32 handle, const u32* record, u64* skey) {
  u32 rv = kvslot::SlotChecks(handle, record, skey);
  if (rv != KV_OK) return rv;
  if (!record || !skey) return kBad;
  const u32 composed = Field(record, kRecMode) == kModeDevice ? DeviceHandle(handle) : handle;
  if (SlotSKeyKeyLength(Field(record, kRecAlg), nullptr) != KV_OK) return kBad;
  const u32 slot = SlotOf(composed);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 keyId = 0;
  rv = token.Call<KV_COS(CosSKeyFind)>(slot, AppOf(composed), CntOf(composed),
                                       static_cast<const void*>(record), &keyId);
  if (rv == KV_OK) *skey = Compose(keyId, composed);
  return rv;
}

// The handle is passed by value, so the caller's copy still holds the old key id afterwards and
// must be dropped by the caller.
u32 SlotSKeyDestroy(u64 skey) {
  const u32 rv = kvslot::SlotChecks(skey);
  if (rv != KV_OK) return rv;
  const u32 cntHandle = CntHandle(skey);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosSKeyDestroy)>(slot, AppOf(cntHandle), CntOf(cntHandle), KeyId(skey));
}

u32 SlotSKeyOperationInit(u64 skey, const u32* record) {
  const u32 rv = kvslot::SlotChecks(skey, record);
  if (rv != KV_OK) return rv;
  // Field 3 may be 0 or 1, and field 2 may be 0, 1 or 4. Both are settled before the token is
  // taken.
  if (!record || Field(record, 3) >= 2) return kBad;
  const u32 mode = Field(record, 2);
  if (mode != 0 && mode != 1 && mode != 4) return kBad;
  const u32 cntHandle = CntHandle(skey);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosSKeyOperationInit)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                  KeyId(skey), static_cast<const void*>(record));
}

u32 SlotSKeyOperationUpdate(u64 skey, const u8* in, u32 inLength, u8* out, u32* outLength) {
  const u32 rv = kvslot::SlotChecks(skey, in, inLength, out, outLength);
  if (rv != KV_OK) return rv;
  // Empty input succeeds without taking the token or calling the driver, so the running operation
  // does not advance and the output length is reported as 0.
  if (!in || inLength == 0) {
    if (outLength) *outLength = 0;
    return KV_OK;
  }
  const u32 cntHandle = CntHandle(skey);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<KV_COS(CosSKeyOperationUpdate)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                    KeyId(skey), in, inLength, out, outLength);
}

u32 SlotSKeyOperationFinal(u64 skey, u8* out, u32* outLength) {
  u32 rv = kvslot::SlotChecks(skey, out, outLength);
  if (rv != KV_OK) return rv;
  if (!outLength) return kBad;
  const u32 cntHandle = CntHandle(skey);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  const auto final = [&](u8* buffer, u32* length) {
    return token.Call<KV_COS(CosSKeyOperationFinal)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                     KeyId(skey), buffer, length);
  };
  // A size query hands the caller's length straight to the driver. With a buffer, the driver
  // writes into a wiped local of 512 bytes instead, and KvGetReturnData then delivers the n bytes
  // against the caller's own length.
  if (!out) return final(nullptr, outLength);
  kv::Wiped<std::array<u8, kFinalWork>> work;
  u32 n = kFinalWork;
  rv = final(work.value.data(), &n);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(work.value.data(), n, out, outLength);
}

// First step of the initiator: the temporary key goes out through tempKey, and the handle returned
// carries an agreement id, not a key id, in its upper half. Pass that handle to
// SlotSm2KeyAgreeGenKey once the responder has answered.
u32 SlotSm2KeyAgreeGenData(u32 cntHandle, u32 ignored, u32 algorithm, u32 mode, const u8* ownId,
                           u32 ownIdLength, BlkAsymKeyTag* tempKey, u64* agreement) {
  u32 rv = kvslot::SlotChecks(cntHandle, ignored, algorithm, mode, ownId, ownIdLength, tempKey,
                              agreement);
  if (rv != KV_OK) return rv;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The arguments are looked at only after the token is taken, so a token that cannot be had is
  // reported ahead of a bad argument. SlotSm2KeyAgreeGenDataAndKey does it the other way round.
  if (SlotSKeyKeyLength(algorithm, nullptr) != KV_OK) return kBad;
  if (!ownId || ownIdLength == 0 || !tempKey || !agreement) return kBad;
  u32 agreementId = 0;
  rv = token.Call<KV_COS(CosSm2KeyAgreeGenData)>(slot, AppOf(cntHandle), CntOf(cntHandle), ignored,
                                                 algorithm, mode, ownId, ownIdLength,
                                                 static_cast<void*>(tempKey), &agreementId);
  if (rv == KV_OK) *agreement = Compose(agreementId, cntHandle);
  return rv;
}

// The responder's side in one step: it already has the initiator's id and both public keys, so it
// gets its temporary key and the finished session key together, with no agreement handle between.
u32 SlotSm2KeyAgreeGenDataAndKey(u32 cntHandle, u32 ignored, u32 algorithm, u32 mode,
                                 const u8* initiatorId, u32 initiatorIdLength, const u8* ownId,
                                 u32 ownIdLength, const BlkAsymKeyTag* initiatorKey,
                                 const BlkAsymKeyTag* initiatorTempKey, BlkAsymKeyTag* tempKey,
                                 u64* skey) {
  u32 rv = kvslot::SlotChecks(cntHandle, ignored, algorithm, mode, initiatorId, initiatorIdLength,
                              ownId, ownIdLength, initiatorKey, initiatorTempKey, tempKey, skey);
  if (rv != KV_OK) return rv;
  if (SlotSKeyKeyLength(algorithm, nullptr) != KV_OK) return kBad;
  if (!initiatorId || initiatorIdLength == 0 || !ownId || ownIdLength == 0 || !initiatorKey ||
      !initiatorTempKey || !tempKey || !skey)
    return kBad;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 keyId = 0;
  rv = token.Call<KV_COS(CosSm2KeyAgreeGenDataAndKey)>(
      slot, AppOf(cntHandle), CntOf(cntHandle), ignored, algorithm, mode, initiatorId,
      initiatorIdLength, ownId, ownIdLength, static_cast<const void*>(initiatorKey),
      static_cast<const void*>(initiatorTempKey), static_cast<void*>(tempKey), &keyId);
  if (rv == KV_OK) *skey = Compose(keyId, cntHandle);
  return rv;
}

// Last step of the initiator, ending what SlotSm2KeyAgreeGenData began. Only skey is checked here;
// the responder's id and keys go to the driver as given.
u32 SlotSm2KeyAgreeGenKey(u64 agreement, const u8* responderId, u32 responderIdLength,
                          const BlkAsymKeyTag* responderKey, const BlkAsymKeyTag* responderTempKey,
                          u64* skey) {
  u32 rv = kvslot::SlotChecks(agreement, responderId, responderIdLength, responderKey,
                              responderTempKey, skey);
  if (rv != KV_OK) return rv;
  // A missing output is refused.
  if (!skey) return kBad;
  const u32 cntHandle = CntHandle(agreement);
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  u32 keyId = 0;
  rv = token.Call<KV_COS(CosSm2KeyAgreeGenKey)>(
      slot, AppOf(cntHandle), CntOf(cntHandle), KeyId(agreement), responderId, responderIdLength,
      static_cast<const void*>(responderKey), static_cast<const void*>(responderTempKey), &keyId);
  // The new key id replaces the agreement id above the same container handle, so the session key
  // belongs to the container that started the agreement.
  if (rv == KV_OK) *skey = Compose(keyId, cntHandle);
  return rv;
}

}  // extern "C"
