// Signatures and verification of the SKF interface: what is signed goes into
// a hash object of the slot layer, which the token signs with a container's
// key or the slot layer verifies with a caller's public key. Every hash
// object made here is released on every path; those behind SKF hash handles
// belong to their handles.
#include <algorithm>
#include <cstring>

#include "KvHash.h"
#include "KvPadding.h"
#include "KvProfileHooks.h"
#include "SkfAppShared.h"
#include "SkfCall.h"
#include "SlotHash.h"
#include "SlotServices.h"
#include "SkfState.h"
#include "XSlot.h"

namespace {

using kvskf::ContainerCall;
using kvskf::DeviceCall;

constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kKeyRsa = 1;
constexpr u32 kKeySm2 = 2;
constexpr u32 kCntTypeRsa = 0;
constexpr u32 kCntTypeSm2 = 1;
constexpr u32 kKeyPresent = 0x1;
constexpr u32 kRsaDataMax = 512;
constexpr u32 kPkcs1Overhead = 11;
constexpr u32 kSm2Signature = 64;
constexpr u32 kSignWork = 256;
constexpr u32 kSignDataWork = 1024;
constexpr u32 kSignRsaSha1 = 0x00010002;
constexpr u32 kSignRsaSha256 = 0x00010004;
constexpr u32 kSignSm2Sm3 = 0x00020201;

// The value a hash object is set to: the digest from the start, or for raw
// data its length and then the data.
struct HashValue {
  u32 words[(kRsaDataMax + 4) / 4] = {};
  void Set(u32 hashAlg, const u8* data, u32 length) {
    u8* bytes = reinterpret_cast<u8*>(words);
    if (hashAlg == KV_HASH_RAW_DATA) {
      std::memcpy(bytes, &length, sizeof length);
      bytes += sizeof length;
    }
    std::memcpy(bytes, data, length);
  }
};

// A hash object of the slot layer that this body made, released when the
// body ends.
class SlotHash {
 public:
  SlotHash() = default;
  SlotHash(const SlotHash&) = delete;
  SlotHash& operator=(const SlotHash&) = delete;
  ~SlotHash() {
    if (handle_) (void)XSlotHashRelease(handle_);
  }
  u32 Init(u32 slotId, u32 hashAlg) { return XSlotHashInit(slotId, hashAlg, &handle_); }
  // Init and the value set at once.
  u32 InitValue(u32 slotId, u32 hashAlg, const u8* data, u32 length) {
    u32 rv = Init(slotId, hashAlg);
    if (rv != KV_OK) return rv;
    HashValue value;
    value.Set(hashAlg, data, length);
    return XSlotHashSetValue(handle_, value.words);
  }
  // A new object holding the finished value of another one: what is signed
  // is that value itself, never data the slot layer would hash again (with
  // a Z value of its own for SM2 keys). An unfinished object is refused.
  u32 InitFromValueOf(u32 slotId, u32 hashAlg, u32 other) {
    // Data of no length, not final: refused only by a finished object.
    u32 rv = XSlotHashData(other, nullptr, 0, 0);
    if (rv == KV_OK) return SLOT_ERR_HASH_NOT_READY;
    if (rv != SLOT_ERR_HASH_FINISHED) return rv;
    u8 value[KV_HASH_MAX_DIGEST];
    u32 length = sizeof value;
    rv = XSlotHashGetValue(other, value, &length);
    if (rv != KV_OK) return rv;
    return InitValue(slotId, hashAlg, value, length);
  }
  u32 handle() const { return handle_; }

 private:
  u32 handle_ = 0;
};

u32 CntInfo(const SkfCntRec& cnt, BlkCosCntGetInfoTag* info) {
  std::memset(info, 0, sizeof *info);
  return XSlotCntGetInfo(cnt.u4SlotCnt, info);
}

// The signing hooks of the build ([45] sign data, [46] sign hash), which
// verify the default user PIN; an empty position lets the signature go on.
// A signature never costs a PIN try nor ends a login: the hook runs only
// while the user is not verified and the default PIN is known to be the
// user PIN, else the signature goes on and the token answers for itself.
u32 SignHook(PfnSkfSignPin hook, const SkfCntRec& cnt, u32 keySpec, u32 hashAlg, u32 slotHash) {
  if (!hook) return KV_OK;
  SkfAppRec* app = kvskf::AppOfHandle(cnt.u8AppHandle);
  if (!app || (app->u4UserPin & SKF_APP_USER_VERIFIED) != 0 ||
      (app->u4UserPin & SKF_APP_DEFAULT_PIN_KNOWN) == 0)
    return KV_OK;
  const u32 rv = hook(cnt.u4SlotId, cnt.u4SlotApp, cnt.u4SlotCnt, keySpec, hashAlg, slotHash);
  if (rv == KV_OK)
    app->u4UserPin |= SKF_APP_USER_VERIFIED;
  else
    app->u4UserPin &= ~(SKF_APP_USER_VERIFIED | SKF_APP_DEFAULT_PIN_KNOWN);
  return rv;
}
PfnSkfSignPin SignDataHook() { return g_stProfileHooks.stSkf.pfnSkfHookSignDataPin; }
PfnSkfSignPin SignHashHook() { return g_stProfileHooks.stSkf.pfnSkfHookSignHashPin; }

// r and s of a 64-byte signature into a cleared ECCSIGNATUREBLOB.
void ToSignatureBlob(const u8* signature, u8* blob) {
  std::memset(blob, 0, SKF_ECC_SIGNATURE_BLOB_SIZE);
  std::memcpy(blob + kvskf::kEccSignatureR, signature, kvskf::kSm2Value);
  std::memcpy(blob + kvskf::kEccSignatureS, signature + kvskf::kSm2Value, kvskf::kSm2Value);
}

// The hash object behind an SKF hash handle, looked up while the body holds
// the container's slot: its device must be on that slot.
u32 FindSignHash(SkfHandleArg arg, u32 slotId, u32* slotHash, u32* hashAlg) {
  SkfHandle handle = 0;
  u32 rv = SkfHandleFromArg(arg, &handle);
  if (rv != KV_OK) return rv;
  if (SKF_HANDLE_KIND(handle) != SKF_KIND_HASH) return SAR_INVALIDHANDLEERR;
  kvskf::MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u64 key = handle;
  void* found = nullptr;
  rv = KvListFind(SkfMapOf(SKF_KIND_HASH), &key, &found);
  if (rv != KV_OK) return rv == KV_ERR_NOT_FOUND ? SAR_INVALIDHANDLEERR : rv;
  const SkfHashRec* hash = static_cast<const SkfHashRec*>(found);
  const u64 devKey = hash->u8DevHandle;
  void* dev = nullptr;
  rv = KvListFind(SkfMapOf(SKF_KIND_DEVICE), &devKey, &dev);
  if (rv != KV_OK) return rv == KV_ERR_NOT_FOUND ? SAR_INVALIDHANDLEERR : rv;
  if (static_cast<const SkfDevRec*>(dev)->u4SlotId != slotId || hash->u4SlotId != slotId ||
      hash->u4SlotHash == 0)
    return SAR_INVALIDHANDLEERR;
  *slotHash = hash->u4SlotHash;
  *hashAlg = hash->u4HashAlg;
  return KV_OK;
}

// A signature of needed bytes against the caller's capacity: a short one
// gets the needed length and the too-small code.
u32 NeedRoom(u32 rv, u32 needed, u32* capacity) {
  if (rv != KV_OK || *capacity >= needed) return rv;
  *capacity = needed;
  return SAR_BUFFER_TOO_SMALL;
}

u32 SignHashKeySpec(SkfBool bSignFlag) {
  return (static_cast<u32>(bSignFlag) & 0xFFu) ? kSpecSign : kSpecExchange;
}

// Container, hash handle, the signature length and hook [46]: the common
// start of the two sign-hash functions.
struct SignHashStart {
  ContainerCall call;
  SlotHash value;  // the handle's value, signed in its place
  u32 keySpec = 0;
  u32 slotHash = 0;
  u32 hashAlg = 0;
  u32 length = 0;
  // capacity: the caller's buffer for the signature, null when none is given.
  u32 Run(SkfHandleArg hContainer, SkfBool bSignFlag, SkfHandleArg hHash, bool willSign,
          u32* capacity = nullptr) {
    keySpec = SignHashKeySpec(bSignFlag);
    u32 rv = call.Resolve(hContainer);
    u32 handleHash = 0;
    if (rv == KV_OK) rv = FindSignHash(hHash, call.rec->u4SlotId, &handleHash, &hashAlg);
    if (rv == KV_OK) rv = value.InitFromValueOf(call.rec->u4SlotId, hashAlg, handleHash);
    slotHash = value.handle();
    if (rv == KV_OK) rv = XSlotCntSignHash(call.rec->u4SlotCnt, keySpec, slotHash, nullptr, &length);
    if (willSign && capacity) rv = NeedRoom(rv, length, capacity);
    if (rv == KV_OK && willSign) rv = SignHook(SignHashHook(), *call.rec, keySpec, hashAlg, slotHash);
    return rv;
  }
};

}  // namespace

extern "C" {

u32 SkfStripDigestInfo(u8* data, u32* length) {
  for (u32 alg = KV_HASH_MD5; alg <= KV_HASH_SM3; ++alg) {
    u8 prefix[64];
    const u32 prefixLen = KvHashGetOid(alg, prefix);
    if (prefixLen == 0 || *length < prefixLen || std::memcmp(data, prefix, prefixLen) != 0)
      continue;
    // A DigestInfo must carry exactly its hash's digest; one that does not
    // is signed as the raw data it is.
    u32 digestLen = 0;
    if (KvHashGetParam(alg, nullptr, nullptr, &digestLen) != KV_OK ||
        *length - prefixLen != digestLen)
      return KV_HASH_RAW_DATA;
    std::memmove(data, data + prefixLen, digestLen);
    *length = digestLen;
    return alg;
  }
  if (*length == 36) return KV_HASH_MD5_SHA1;
  if (*length == 32) return KV_HASH_SM3;
  return KV_HASH_RAW_DATA;
}

u32 KvSKF_RSASignData(SkfHandleArg hContainer, const u8* pbData, u32 ulDataLen, u8* pbSignature,
                      u32* pulSignLen) {
  ContainerCall call;
  if (!pbData || ulDataLen == 0 || ulDataLen > kRsaDataMax || !pulSignLen)
    return call.Exit("KvSKF_RSASignData", SAR_INVALIDPARAMERR);
  u8 data[kRsaDataMax];
  std::memcpy(data, pbData, ulDataLen);
  u32 length = ulDataLen;
  const u32 hashAlg = SkfStripDigestInfo(data, &length);
  u32 rv = call.Resolve(hContainer);
  BlkCosCntGetInfoTag info;
  if (rv == KV_OK) rv = CntInfo(*call.rec, &info);
  if (rv == KV_OK) rv = kvskf::KnownKey(info.au4SignKey);
  // Without a signature key there is no modulus to measure the data by.
  if (rv == KV_OK && (!(info.au4SignKey[0] & kKeyPresent) || info.au4SignKey[2] == 0))
    rv = SAR_KEYNOTFOUNTERR;
  if (rv == KV_OK && info.au4SignKey[2] / 8 < u64{length} + kPkcs1Overhead)
    rv = SAR_INVALIDPARAMERR;
  // Raw data is signed as the PKCS#1 v1.5 block of the key's length, which
  // the token takes as it is.
  u8 block[kRsaDataMax];
  const u32 keyLen = rv == KV_OK ? info.au4SignKey[2] / 8 : 0;
  if (rv == KV_OK && hashAlg == KV_HASH_RAW_DATA) {
    u32 blockLen = 0;
    rv = keyLen <= sizeof block ? KvPaddingEx(data, length, KV_PAD_PKCS1_TYPE1, keyLen, block,
                                              sizeof block, &blockLen)
                                : SAR_INVALIDPARAMERR;
    if (rv == KV_OK) {
      std::memcpy(data, block, blockLen);
      length = blockLen;
    }
  }
  SlotHash hash;
  if (rv == KV_OK) rv = hash.InitValue(call.rec->u4SlotId, hashAlg, data, length);
  // A short buffer gets the length it needs before the hook or the PIN are
  // asked.
  if (rv == KV_OK && pbSignature) {
    u32 needed = 0;
    rv = XSlotCntSignHash(call.rec->u4SlotCnt, kSpecSign, hash.handle(), nullptr, &needed);
    rv = NeedRoom(rv, needed, pulSignLen);
  }
  if (rv == KV_OK && pbSignature) {
    rv = SignHook(SignDataHook(), *call.rec, kSpecSign, hashAlg, hash.handle());
    if (rv == KV_OK) rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp, SKF_PIN_OP_SIGN);
  }
  if (rv == KV_OK)
    rv = XSlotCntSignHash(call.rec->u4SlotCnt, kSpecSign, hash.handle(), pbSignature, pulSignLen);
  return call.Exit("KvSKF_RSASignData", rv);
}

u32 KvSKF_RSAVerify(SkfHandleArg hDev, const u8* pRSAPubKeyBlob, const u8* pbData, u32 ulDataLen,
                    const u8* pbSignature, u32 ulSignLen) {
  DeviceCall call;
  if (!pRSAPubKeyBlob || !pbData || !pbSignature || ulDataLen == 0 || ulDataLen > kRsaDataMax ||
      ulSignLen == 0)
    return call.Exit("KvSKF_RSAVerify", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  u8 data[kRsaDataMax];
  std::memcpy(data, pbData, ulDataLen);
  u32 length = ulDataLen;
  const u32 hashAlg = SkfStripDigestInfo(data, &length);
  SlotHash hash;
  if (rv == KV_OK) rv = hash.InitValue(call.rec->u4SlotId, hashAlg, data, length);
  BlkAsymKeyTag key;
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pRSAPubKeyBlob, SKF_ALG_RSA, 0, &key);
  if (rv == KV_OK)
    rv = XSlotVerifySignHash2(call.rec->u4SlotId, &key, hash.handle(), pbSignature, ulSignLen);
  return call.Exit("KvSKF_RSAVerify", rv);
}

u32 KvSKF_ECCSignData(SkfHandleArg hContainer, const u8* pbDigest, u32 ulDigestLen,
                      u8* pSignature) {
  ContainerCall call;
  u32 rv = call.Resolve(hContainer);
  if (rv == KV_OK && (!pbDigest || ulDigestLen != kvskf::kSm2Value || !pSignature))
    rv = SAR_INVALIDPARAMERR;
  SlotHash hash;
  if (rv == KV_OK) rv = hash.InitValue(call.rec->u4SlotId, KV_HASH_SM3, pbDigest, ulDigestLen);
  if (rv == KV_OK) rv = SignHook(SignDataHook(), *call.rec, kSpecSign, KV_HASH_SM3, hash.handle());
  if (rv == KV_OK) rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp, SKF_PIN_OP_SIGN);
  u8 signature[kSignWork];
  u32 length = sizeof signature;
  if (rv == KV_OK)
    rv = XSlotCntSignHash(call.rec->u4SlotCnt, kSpecSign, hash.handle(), signature, &length);
  if (rv == KV_OK && length != kSm2Signature) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) ToSignatureBlob(signature, pSignature);
  return call.Exit("KvSKF_ECCSignData", rv);
}

u32 KvSKF_ECCVerify(SkfHandleArg hDev, const u8* pECCPubKeyBlob, const u8* pbData, u32 ulDataLen,
                    const u8* pSignature) {
  DeviceCall call;
  if (!pECCPubKeyBlob || !pbData || !pSignature || ulDataLen != kvskf::kSm2Value)
    return call.Exit("KvSKF_ECCVerify", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  BlkAsymKeyTag key;
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pECCPubKeyBlob, SKF_ALG_SM2_1, 0, &key);
  SlotHash hash;
  if (rv == KV_OK) rv = hash.InitValue(call.rec->u4SlotId, KV_HASH_SM3, pbData, ulDataLen);
  u8 rs[kSm2Signature];
  std::memcpy(rs, pSignature + kvskf::kEccSignatureR, kvskf::kSm2Value);
  std::memcpy(rs + kvskf::kSm2Value, pSignature + kvskf::kEccSignatureS, kvskf::kSm2Value);
  if (rv == KV_OK) rv = XSlotVerifySignHash2(call.rec->u4SlotId, &key, hash.handle(), rs, sizeof rs);
  return call.Exit("KvSKF_ECCVerify", rv);
}

u32 KvSKF_RSASignHash(SkfHandleArg hContainer, SkfBool bSignFlag, SkfHandleArg hHash,
                      u8* pbSignature, u32* pulSignLen) {
  SignHashStart start;
  if (!pulSignLen) return start.call.Exit("KvSKF_RSASignHash", SAR_INVALIDPARAMERR);
  u32 rv = start.Run(hContainer, bSignFlag, hHash, pbSignature != nullptr, pulSignLen);
  if (rv == KV_OK && !pbSignature) *pulSignLen = start.length;
  if (rv == KV_OK && pbSignature) {
    rv = XSlotCntSignHash(start.call.rec->u4SlotCnt, start.keySpec, start.slotHash, pbSignature,
                          pulSignLen);
  }
  return start.call.Exit("KvSKF_RSASignHash", rv);
}

u32 KvSKF_ECCSignHash(SkfHandleArg hContainer, SkfBool bSignFlag, SkfHandleArg hHash,
                      u8* pSignature) {
  SignHashStart start;
  if (!pSignature) return start.call.Exit("KvSKF_ECCSignHash", SAR_INVALIDPARAMERR);
  u32 rv = start.Run(hContainer, bSignFlag, hHash, true);
  u8 signature[kSignWork];
  u32 length = sizeof signature;
  if (rv == KV_OK)
    rv = XSlotCntSignHash(start.call.rec->u4SlotCnt, start.keySpec, start.slotHash, signature,
                          &length);
  if (rv == KV_OK && length != kSm2Signature) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) ToSignatureBlob(signature, pSignature);
  return start.call.Exit("KvSKF_ECCSignHash", rv);
}

u32 KvSKF_SignData(u32 ulAlgId, SkfHandleArg hContainer, const u8* pbData, u32 ulDataLen,
                   u8* pbSignature, u32* pulSignLen) {
  ContainerCall call;
  if ((ulAlgId != kSignRsaSha1 && ulAlgId != kSignRsaSha256 && ulAlgId != kSignSm2Sm3) ||
      !pbData || ulDataLen == 0 || !pulSignLen)
    return call.Exit("KvSKF_SignData", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  BlkCosCntGetInfoTag info;
  if (rv == KV_OK) rv = CntInfo(*call.rec, &info);
  u32 keyType = 0, hashAlg = 0;
  if (rv == KV_OK) rv = SkfSignAlgMap(ulAlgId, &keyType, &hashAlg);
  if (rv == KV_OK) rv = kvskf::KnownKey(info.au4SignKey);
  if (rv == KV_OK && !(info.au4SignKey[0] & kKeyPresent)) rv = SAR_KEYNOTFOUNTERR;
  if (rv == KV_OK) {
    const u32 cntType = info.au4SignKey[1];
    const bool fits = (cntType == kCntTypeRsa && keyType == kKeyRsa) ||
                      (cntType == kCntTypeSm2 && keyType == kKeySm2 && hashAlg == KV_HASH_SM3);
    if (!fits) rv = SAR_INVALIDPARAMERR;
  }
  SlotHash data, hash;
  if (rv == KV_OK) rv = data.Init(call.rec->u4SlotId, hashAlg);
  // The slot layer hashes the data as given, and its digest is what is
  // signed: no Z value is added.
  if (rv == KV_OK) rv = XSlotHashData(data.handle(), pbData, ulDataLen, 1);
  if (rv == KV_OK) rv = hash.InitFromValueOf(call.rec->u4SlotId, hashAlg, data.handle());
  u32 length = 0;
  if (rv == KV_OK) rv = XSlotCntSignHash(call.rec->u4SlotCnt, kSpecSign, hash.handle(), nullptr, &length);
  const u32 outLen = keyType == kKeySm2 ? SKF_ECC_SIGNATURE_BLOB_SIZE : length;
  if (rv == KV_OK && !pbSignature) {
    *pulSignLen = outLen;
    return call.Exit("KvSKF_SignData", KV_OK);
  }
  // A short buffer is refused before anything is signed; the length stays.
  if (rv == KV_OK && *pulSignLen < outLen) rv = SAR_BUFFER_TOO_SMALL;
  if (rv == KV_OK) rv = SignHook(SignDataHook(), *call.rec, kSpecSign, hashAlg, hash.handle());
  u8 signature[kSignDataWork];
  length = sizeof signature;
  if (rv == KV_OK)
    rv = XSlotCntSignHash(call.rec->u4SlotCnt, kSpecSign, hash.handle(), signature, &length);
  if (rv == KV_OK && keyType == kKeySm2) {
    if (length != kSm2Signature) rv = SAR_INVALIDPARAMERR;
    if (rv == KV_OK) ToSignatureBlob(signature, pbSignature);
  } else if (rv == KV_OK) {
    if (length > *pulSignLen) rv = SAR_BUFFER_TOO_SMALL;
    if (rv == KV_OK) std::memcpy(pbSignature, signature, length);
  }
  if (rv == KV_OK) *pulSignLen = keyType == kKeySm2 ? SKF_ECC_SIGNATURE_BLOB_SIZE : length;
  return call.Exit("KvSKF_SignData", rv);
}

}  // extern "C"
