// Key records of the slot layer's containers: public keys read, plain keys
// written, temporary key pairs, enveloped imports (tried once more with the
// SM2 ciphertext in the other order), and the compact record of the older
// entries.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "SlotCntInternal.h"
#include "SlotOps.h"

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::KeySpecFits;
using kvslot::SlotOf;
using kvslot::SlotTaken;

namespace {

constexpr u32 kRsa = KV_ASYM_RSA;
constexpr u32 kSm2 = KV_ASYM_SM2;
constexpr u32 kSm2KeyBytes = sizeof(BlkSm2KeyTag);
constexpr u32 kSm2Point = 64;
constexpr u32 kSm2Digest = 32;
// 96 bytes: the point and the digest with no encrypted data. Anything shorter cannot be split into
// its three parts.
constexpr u32 kSm2CipherMin = kSm2Point + kSm2Digest;
// The longest SM2 cipher an import command carries; a longer one is not
// re-ordered, so a caller's length is never trusted past what a command takes.
constexpr u32 kSm2CipherMax = kSm2CipherMin + COS_APDU_BUFFER_SIZE;
constexpr u32 kSm2OrderFlagAt = 108;  // the driver open area's last word
constexpr u32 kTempRsaMaxBits = 2048;
constexpr u32 kErrNotSatisfied = 0xE0616982u;  // card status 6982
constexpr u32 kPinTypeFinger = 6;
constexpr u32 kFingerprintToken = 5;
// The profile's fingerprint fallback of the enveloped import: this build
// has none (0), so a missing cached PIN is the answer.
constexpr u32 kEnvFingerFallback = 0;

// Selects the driver operation in SlotCntAsymKeyAccess: the first value reads, while the other two
// both import and differ only in the last argument passed.
enum class Access : u32 { kReadPublic = 1, kWritePublic = 2, kWritePair = 3 };


// The key is output for kReadPublic and input for the two write modes, which is why it is not
// const; SlotCntWriteAsymKey hands in a copy of its const record for that reason.
u32 SlotCntAsymKeyAccess(u32 cntHandle, u32 keySpec, BlkAsymKeyTag* key, Access mode) {
  const u32 rv = kvslot::SlotChecks(cntHandle, keySpec, key, static_cast<u32>(mode));
  if (rv != KV_OK) return rv;
  if (!KeySpecFits(keySpec) || !key) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (mode == Access::kReadPublic) {
    // Clears the record so that fields the driver does not fill read as zero. It happens only
    // after the token is taken, so an earlier refusal leaves the caller's record as it was.
    std::memset(key, 0, sizeof *key);
    return token.Call<KV_COS(CosCntReadPubKey)>(slot, AppOf(cntHandle), CntOf(cntHandle), keySpec,
                                                static_cast<void*>(key));
  }
  // The last argument tells the driver what the record holds: 1 for a key pair, 0 for a public key
  // alone.
  return token.Call<KV_COS(CosCntImportPlainKey)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                  keySpec, static_cast<const void*>(key),
                                                  mode == Access::kWritePair ? 1u : 0u);
}

// A compact record written through the newer record.
u32 WriteCompact(u32 cntHandle, u32 keySpec, const BlkAsymKey2048Tag* key, Access mode) {
  if (!key) return KV_ERR_SLOT_BAD_ARGUMENT;
  // The expanded record can hold private key parts, so it lives in a kv::Wiped holder rather than
  // in a plain local.
  kv::Wiped<BlkAsymKeyTag> full;
  const u32 rv = SlotKeyFromCompact(key, &full.value);
  return rv != KV_OK ? rv : SlotCntAsymKeyAccess(cntHandle, keySpec, &full.value, mode);
}

// The cached user PIN verified before the second try; a fingerprint token
// may fall back to its fingerprint when the profile allows it.
u32 VerifyBeforeRetry(u32 appHandle) {
  const u32 rv = SlotCachePinVerifyEx(appHandle, 1);
  // With the fallback constant at 0 this condition is true for every answer, so the cached PIN's
  // result is returned as it is.
  if (rv != SLOT_ERR_NOT_CACHED || kEnvFingerFallback == 0 || kEnvFingerFallback == 3) return rv;
  BlkTokenInfoTag info{};
  const u32 infoRv = SlotGetTokenInfo(SlotOf(appHandle), &info);
  if (infoRv != KV_OK) return infoRv;
  if (info.u4DeviceClass != kFingerprintToken) return rv;
  return SlotVerifyPin(appHandle, kPinTypeFinger, nullptr, 0);
}

}  // namespace

extern "C" {

// RSA keys are copied field by field and SM2 keys as one block. Any other algorithm id writes
// nothing and still answers KV_OK, so a caller cannot take KV_OK as proof that pCompact was
// filled.
u32 SlotKeyToCompact(const BlkAsymKeyTag* pKey, BlkAsymKey2048Tag* pCompact) {
  if (!pKey || !pCompact) return KV_ERR_SLOT_BAD_ARGUMENT;
  if (pKey->u4AlgId == kRsa) {
    // The length is in bytes, not bits (SlotGenTempAsymKey sets it to bits / 8). A longer key
    // would be cut off by the fixed-size copies below, so it is refused before anything is
    // written.
    if (pKey->u4KeyLen > SLOT_COMPACT_RSA_MAX) return KV_ERR_SLOT_BAD_ARGUMENT;
    const BlkRsaKeyTag& rsa = pKey->key.rsa;
    pCompact->u4AlgId = pKey->u4AlgId;
    pCompact->u4KeyLen = pKey->u4KeyLen;
    pCompact->u4ExpLen = rsa.u4ExpLen;
    // The copies take the fixed field sizes whatever u4KeyLen says, so a shorter key brings the
    // rest of each field along.
    std::memcpy(pCompact->e, rsa.e, SLOT_COMPACT_RSA_MAX);
    std::memcpy(pCompact->n, rsa.n, SLOT_COMPACT_RSA_MAX);
    std::memcpy(pCompact->d, rsa.d, SLOT_COMPACT_RSA_MAX);
    std::memcpy(pCompact->p, rsa.p, SLOT_COMPACT_RSA_HALF);
    std::memcpy(pCompact->q, rsa.q, SLOT_COMPACT_RSA_HALF);
    std::memcpy(pCompact->dp, rsa.dp, SLOT_COMPACT_RSA_HALF);
    std::memcpy(pCompact->dq, rsa.dq, SLOT_COMPACT_RSA_HALF);
    std::memcpy(pCompact->qinv, rsa.qinv, SLOT_COMPACT_RSA_HALF);
  } else if (pKey->u4AlgId == kSm2) {
    pCompact->u4AlgId = pKey->u4AlgId;
    pCompact->u4KeyLen = pKey->u4KeyLen;
    // In the compact record the SM2 key starts at byte 8, right after the algorithm id and the key
    // length; SlotKeyFromCompact reads it from the same offset.
    std::memcpy(reinterpret_cast<u8*>(pCompact) + 8, &pKey->key.sm2, kSm2KeyBytes);
  }
  return KV_OK;
}

// The reverse of SlotKeyToCompact, with the same limit and the same KV_OK for an unknown
// algorithm. Bytes of pKey that lie beyond the compact field sizes keep their old contents.
u32 SlotKeyFromCompact(const BlkAsymKey2048Tag* pCompact, BlkAsymKeyTag* pKey) {
  if (!pKey || !pCompact) return KV_ERR_SLOT_BAD_ARGUMENT;
  if (pCompact->u4AlgId == kRsa) {
    if (pCompact->u4KeyLen > SLOT_COMPACT_RSA_MAX) return KV_ERR_SLOT_BAD_ARGUMENT;
    BlkRsaKeyTag& rsa = pKey->key.rsa;
    pKey->u4AlgId = pCompact->u4AlgId;
    pKey->u4KeyLen = pCompact->u4KeyLen;
    rsa.u4ExpLen = pCompact->u4ExpLen;
    std::memcpy(rsa.e, pCompact->e, SLOT_COMPACT_RSA_MAX);
    std::memcpy(rsa.n, pCompact->n, SLOT_COMPACT_RSA_MAX);
    std::memcpy(rsa.d, pCompact->d, SLOT_COMPACT_RSA_MAX);
    std::memcpy(rsa.p, pCompact->p, SLOT_COMPACT_RSA_HALF);
    std::memcpy(rsa.q, pCompact->q, SLOT_COMPACT_RSA_HALF);
    std::memcpy(rsa.dp, pCompact->dp, SLOT_COMPACT_RSA_HALF);
    std::memcpy(rsa.dq, pCompact->dq, SLOT_COMPACT_RSA_HALF);
    std::memcpy(rsa.qinv, pCompact->qinv, SLOT_COMPACT_RSA_HALF);
  } else if (pCompact->u4AlgId == kSm2) {
    pKey->u4AlgId = pCompact->u4AlgId;
    pKey->u4KeyLen = pCompact->u4KeyLen;
    std::memcpy(&pKey->key.sm2, reinterpret_cast<const u8*>(pCompact) + 8, kSm2KeyBytes);
  }
  return KV_OK;
}

// The buffers must not overlap, since the parts are moved with memcpy, and out needs room for
// length bytes. At the minimum of 96 bytes there is no data part and both directions give a plain
// copy.
u32 SlotSm2Reorder(u32 orderFlag, const u8* in, u32 length, u8* out) {
  if (!in || !out || length < kSm2CipherMin) return KV_ERR_SLOT_BAD_ARGUMENT;
  // For a length of 100 this is 4: with flag 1 the digest moves from offset 68 to 64 and the data
  // from 64 to 96; with any other flag the digest moves from 64 to 68 and the data from 96 to 64.
  const u32 data = length - kSm2CipherMin;
  std::memcpy(out, in, kSm2Point);
  if (orderFlag == 1) {
    // C1 C2 C3 -> C1 C3 C2
    std::memcpy(out + kSm2Point, in + length - kSm2Digest, kSm2Digest);
    std::memcpy(out + kSm2CipherMin, in + kSm2Point, data);
  } else {
    // C1 C3 C2 -> C1 C2 C3
    std::memcpy(out + kSm2Point, in + kSm2CipherMin, data);
    std::memcpy(out + kSm2Point + data, in + kSm2Point, kSm2Digest);
  }
  return KV_OK;
}

// The flag describes the order the token's driver works with, so SlotSm2Reorder can turn a cipher
// from that order into the other one.
u32 SlotSm2OrderFlag(const BlkTokenObjTag* pToken) {
  return kvslot::RecordField<u32>(pToken->au1DriverOpen, kSm2OrderFlagAt);
}

u32 SlotCntReadPubKey2(u32 cntHandle, u32 keySpec, BlkAsymKeyTag* key) {
  return SlotCntAsymKeyAccess(cntHandle, keySpec, key, Access::kReadPublic);
}

u32 SlotCntWriteAsymKey(u32 cntHandle, u32 keySpec, u32 isPublic, const BlkAsymKeyTag* key) {
  if (!key) return KV_ERR_SLOT_BAD_ARGUMENT;
  kv::Wiped<BlkAsymKeyTag> copy;
  std::memcpy(&copy.value, key, sizeof copy.value);
  // Only the value 1 means a public key; any other isPublic imports the record as a pair.
  return SlotCntAsymKeyAccess(cntHandle, keySpec, &copy.value,
                              isPublic == 1 ? Access::kWritePublic : Access::kWritePair);
}

u32 SlotCntReadPubKey(u32 cntHandle, u32 keySpec, BlkAsymKey2048Tag* key) {
  if (!key) return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkAsymKeyTag full{};
  const u32 rv = SlotCntAsymKeyAccess(cntHandle, keySpec, &full, Access::kReadPublic);
  // The caller's record is written only after a successful read. A key longer than the compact
  // record allows ends in KV_ERR_SLOT_BAD_ARGUMENT although the token was read.
  return rv != KV_OK ? rv : SlotKeyToCompact(&full, key);
}

u32 SlotCntWritePubKey(u32 cntHandle, u32 keySpec, const BlkAsymKey2048Tag* key) {
  return WriteCompact(cntHandle, keySpec, key, Access::kWritePublic);
}

u32 SlotCntWritePriKey(u32 cntHandle, u32 keySpec, const BlkAsymKey2048Tag* key) {
  return WriteCompact(cntHandle, keySpec, key, Access::kWritePair);
}

u32 SlotGenTempAsymKey2(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag* key) {
  const u32 rv = kvslot::SlotChecks(slot, algorithm, bits, key);
  if (rv != KV_OK) return rv;
  if (!key) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The record carries the size asked for (its key length, bits / 8).
  return token.Call<KV_COS(CosGenTempAsymKey2)>(slot, algorithm, static_cast<void*>(key));
}

u32 SlotGenTempAsymKey(u32 slot, u32 algorithm, u32 bits, BlkAsymKey2048Tag* key) {
  // Refuses RSA sizes above 2048 bits before the token generates anything; SM2 sizes are not
  // limited here.
  if (!key || (algorithm == kRsa && bits > kTempRsaMaxBits)) return KV_ERR_SLOT_BAD_ARGUMENT;
  kv::Wiped<BlkAsymKeyTag> full;
  full.value.u4AlgId = algorithm;
  // 2048 bits become a key length of 256 bytes, which is how the size reaches the driver.
  full.value.u4KeyLen = bits / 8;
  const u32 rv = SlotGenTempAsymKey2(slot, algorithm, bits, &full.value);
  return rv != KV_OK ? rv : SlotKeyToCompact(&full.value, key);
}

u32 SlotCntEnvImportAsymKey2(u32 cntHandle, u32 keySpec, u32 unwrapKeySpec,
                             const BlkEnvKeyParamTag* envelope, const BlkAsymKeyTag* key) {
  u32 rv = kvslot::SlotChecks(cntHandle, keySpec, unwrapKeySpec, envelope, key);
  if (rv != KV_OK) return rv;
  if (!KeySpecFits(keySpec) || !envelope || unwrapKeySpec >= 3) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(cntHandle);
  const u32 app = AppOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // Both tries go through this lambda and differ only in the envelope record; the container, the
  // key specs and key stay the same.
  const auto import = [&](const BlkEnvKeyParamTag* record) {
    return token.Call<KV_COS(CosCntEnvImportAsymKey2)>(slot, app, CntOf(cntHandle), keySpec,
                                                       unwrapKeySpec, record,
                                                       static_cast<const void*>(key));
  };
  rv = import(envelope);
  // A second try is made only for an SM2 envelope, and not after card status 6982, which is a
  // refusal for unmet security conditions that another byte order would not change.
  if (rv == KV_OK || rv == kErrNotSatisfied || envelope->u4KeyKind != SLOT_ENV_KEY_SM2) return rv;

  // Once more with the SM2 ciphertext in the other byte order.
  BlkEnvKeyParamTag copy = *envelope;
  // The selector decides which ciphertext is re-ordered: the wrapped key when it is nonzero, else
  // the encrypted key.
  const bool wrapped = envelope->u4Selector != 0;
  const u8* cipher = wrapped ? envelope->pWrappedKey : envelope->pEncryptedKey;
  const u32 length = wrapped ? envelope->u4WrappedKeyLen : envelope->u4EncryptedKeyLen;
  // A cipher that cannot be re-ordered leaves the first import's error as the answer.
  if (!cipher || length < kSm2CipherMin || length > kSm2CipherMax) return rv;
  std::vector<u8> reordered(length);
  if (SlotSm2Reorder(SlotSm2OrderFlag(token.Token()), cipher, length, reordered.data()) != KV_OK)
    return rv;
  (wrapped ? copy.pWrappedKey : copy.pEncryptedKey) = reordered.data();
  // Builds the application handle from its two parts: application 2 on slot 3 gives 0x0203. The
  // PIN is verified again just before the second import, which is skipped if that fails.
  const u32 verified = VerifyBeforeRetry(app << 8 | slot);
  if (verified == KV_OK) rv = import(&copy);
  // Must stay after the second import, because the copied envelope points into this buffer.
  KvMemSafeClear(reordered.data(), length);
  // A failed verification replaces the first import's error; otherwise the second import's result
  // is the answer.
  return verified == KV_OK ? rv : verified;
}

u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 cntHandle, u32 keySpec, u32 unwrapKeySpec,
                                       const BlkEnvKeyParamTag* envelope,
                                       const BlkAsymKey2048Tag* key) {
  // A null key is allowed and passed on as null, since the conversion below would refuse it.
  if (!key) return SlotCntEnvImportAsymKey2(cntHandle, keySpec, unwrapKeySpec, envelope, nullptr);
  kv::Wiped<BlkAsymKeyTag> full;
  const u32 rv = SlotKeyFromCompact(key, &full.value);
  if (rv != KV_OK) return rv;
  return SlotCntEnvImportAsymKey2(cntHandle, keySpec, unwrapKeySpec, envelope, &full.value);
}

u32 SlotCntEnvImportAsymKey(u32 cntHandle, u32 unwrapKeySpec, const BlkEnvKeyParamTag* envelope,
                            const BlkAsymKey2048Tag* key) {
  // This entry has no key spec of its own and imports under spec 1.
  return SlotCntEnvImportAsymKeyWithKeySpec(cntHandle, 1, unwrapKeySpec, envelope, key);
}

}  // extern "C"
