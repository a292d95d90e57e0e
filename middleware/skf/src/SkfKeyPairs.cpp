// Key pairs of the SKF interface: generation in a container on the token,
// enveloped import of an exchange key pair (re-wrapped on the host for the
// tokens of device kind 1) and export of a public key.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "KvAlgSymm.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"
#include "SkfAppShared.h"
#include "SkfObjectCall.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

using kvskf::ContainerCall;

constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kKeyRsa = 1;
constexpr u32 kKeySm2 = 2;
constexpr u32 kSm2Bits = 256;
constexpr u32 kKeyPresent = 0x1;
// A key spec's flags of the container information: a public or a private
// key is held.
constexpr u32 kKeyHeld = 0x3;
// The part of a container's deletion that takes a key spec's key pair.
constexpr u32 kDeletePair = 0x20;
constexpr u32 kCntTypeSm2 = 1;
constexpr u32 kKindHost = 1;    // tokens that take envelopes re-wrapped on the host
constexpr u32 kKindDirect = 2;  // tokens that unwrap the caller's envelope
constexpr u32 kUnwrapWithSign = 2;
constexpr u32 kDecryptMode = 1;
constexpr u32 kEncryptMode = 1;
constexpr u32 kRsaWrapped1024 = 128;
constexpr u32 kRsaWrapped2048 = 256;
// An encrypted DER key of this length or more is a 2048-bit one.
constexpr u32 kRsaKind2048From = 873;
constexpr u32 kPlainKeyMax = 32;
constexpr u32 kRsaPlainMax = 1420;
constexpr u32 kEccPlainMax = 256;
// ENVELOPEDKEYBLOB: version, ulSymmAlgID, ulBits, cbEncryptedPriKey[64],
// PubKey, ECCCipherBlob.
constexpr u32 kEnvSymmAlgAt = 4;
constexpr u32 kEnvBitsAt = 8;
constexpr u32 kEnvPubKeyAt = 76;
constexpr u32 kEnvCipherAt = kEnvPubKeyAt + SKF_ECC_PUB_BLOB_SIZE;
constexpr u32 kEnvBits = 256;
constexpr u32 kEnvPrivateLen = kEnvBits / 8;
// The kind-1 forms hold an SM2 cipher in fixed buffers of 256 bytes.
constexpr u32 kHostCipherMax = kEccPlainMax - SKF_SM2_RAW_HEADER;
// Session-key records of the slot layer.
constexpr u32 kSKeyRecordWords = 64;
constexpr u32 kSKeyRecordLen = 256;
constexpr u32 kSKeyPlain = 1;
constexpr u32 kOpDecrypt = 0;
constexpr u32 kOpEncrypt = 1;
constexpr u32 kModeEcb = 0;
constexpr u32 kEnvSelector3Des = 1;
constexpr u32 kEnvSelectorSm4 = 8;

// A step on the container's token that the token may refuse for a login
// that a card reset took: the cached PIN is proved again and the step goes
// once more (kvskf::KeepingLogin).
u32 KeepingLogin(const SkfCntRec& cnt, const std::function<u32()>& step) {
  return kvskf::KeepingLogin(kvskf::AppOfHandle(cnt.u8AppHandle), step);
}

u32 GenKeyPair(SkfHandleArg hContainer, u32 keySpec, u32 algorithm, u32 bits, u32 blobAlg,
               bool argsOk, u8* pBlob, const char* logName) {
  ContainerCall call;
  u32 rv = call.Resolve(hContainer);
  if (rv == KV_OK && ((keySpec != kSpecExchange && keySpec != kSpecSign) || !argsOk || !pBlob))
    rv = SAR_INVALIDPARAMERR;
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookKeyProtectMode;
  if (rv == KV_OK && !hook) rv = KV_ERR_FAILED;
  u32 mode = 0;
  const SkfCntRec* cnt = call.rec;
  if (rv == KV_OK)
    rv = hook(cnt->u4SlotId, cnt->u4SlotApp, cnt->u4SlotCnt, keySpec, algorithm, bits, &mode);
  if (rv == KV_OK) rv = SkfVerifyCachedPin(cnt->u4SlotId, cnt->u4SlotApp, SKF_PIN_OP_GEN_KEY);
  // A login that a card reset took under the generation is proved again.
  if (rv == KV_OK)
    rv = KeepingLogin(*cnt, [&] {
      return XSlotCntGenKey(cnt->u4SlotCnt, keySpec, algorithm, bits, mode);
    });
  BlkAsymKeyTag key;
  if (rv == KV_OK) rv = XSlotCntReadPubKey2(cnt->u4SlotCnt, keySpec, &key);
  if (rv == KV_OK) rv = SkfKeyToBlob(&key, blobAlg, 0, pBlob);
  return call.Exit(logName, rv);
}

// A session key of the slot layer that lives for one body: destroyed on
// every path.
class TempKey {
 public:
  TempKey() = default;
  TempKey(const TempKey&) = delete;
  TempKey& operator=(const TempKey&) = delete;
  ~TempKey() {
    if (handle_) (void)XSlotSKeyDestroy(handle_);
  }
  // A plain key of the device, imported.
  u32 Import(u32 slotId, u32 cipher, u32 mode, const u8* key, u32 keyLen) {
    u32 record[kSKeyRecordWords] = {0, kSKeyRecordLen, kSKeyPlain, 0, cipher, mode};
    return XSlotSKeyImport(slotId, record, key, keyLen, &handle_);
  }
  // The whole input through one cipher operation; *outLen is the capacity.
  u32 Run(u32 cipher, u32 direction, u32 mode, u32 padding, const u8* in, u32 inLen, u8* out,
          u32* outLen) {
    const u32 op[kSKeyRecordWords] = {cipher, direction, mode, padding, 0};
    u32 rv = XSlotSKeyOperationInit(handle_, op);
    const u32 capacity = *outLen;
    u32 done = capacity;
    if (rv == KV_OK) rv = XSlotSKeyOperationUpdate(handle_, in, inLen, out, &done);
    if (rv == KV_OK && done > capacity) rv = SAR_INVALIDPARAMERR;
    u32 tail = capacity - std::min(done, capacity);
    if (rv == KV_OK) rv = XSlotSKeyOperationFinal(handle_, out + done, &tail);
    if (rv == KV_OK) *outLen = done + tail;
    return rv;
  }

 private:
  u64 handle_ = 0;
};

// The length of the outer DER element at the start of the bytes, when its
// header and that length lie inside them; else the bytes as they are.
u32 DerTrim(const u8* der, u32 length) {
  if (length < 2) return length;
  u64 total = 0;
  if (der[1] == 0x82) {
    if (length < 4) return length;
    total = 4 + (u32{der[2]} << 8 | der[3]);
  } else if (der[1] == 0x81) {
    if (length < 3) return length;
    total = 3 + u32{der[2]};
  } else {
    total = 2 + u32{der[1]};
  }
  return total < length ? static_cast<u32>(total) : length;
}

// The kind-1 form of an RSA envelope: the token unwraps the caller's
// symmetric key with the container's signature key, the host decrypts the
// private key and encrypts it again under a new 3DES key that the token
// wraps with the signature public key.
struct RsaRewrap {
  TempKey callerKey, newKey;
  kv::Wiped<std::array<u8, kPlainKeyMax>> key;
  kv::Wiped<std::array<u8, kRsaPlainMax>> plain;
  kv::Wiped<std::array<u8, 24>> key3des;
  std::vector<u8> wrapped, encrypted;

  u32 Run(const SkfCntRec& cnt, u32 symmAlg, const u8* pbWrappedKey, u32 wrappedLen,
          const u8* pbEncrypted, u32 encryptedLen, BlkEnvKeyParamTag* env) {
    // The decrypted key must fit the fixed buffer.
    if (encryptedLen > kRsaPlainMax) return SAR_INVALIDPARAMERR;
    u32 cipher = 0, mode = 0, infoCipher = 0, keySize = 0;
    u32 rv = SkfMapAlgId(symmAlg, &cipher, &mode);
    if (rv == KV_OK) rv = SkfSymmAlgInfo(symmAlg, &infoCipher, nullptr);
    if (rv == KV_OK && _CheckAlgId(infoCipher, nullptr, &keySize) != KV_OK)
      rv = SAR_NOTSUPPORTYETERR;
    if (rv == KV_OK) rv = SkfVerifyCachedPin(cnt.u4SlotId, cnt.u4SlotApp, SKF_PIN_OP_DECRYPT);
    u32 keyLen = 0;
    if (rv == KV_OK)
      rv = KeepingLogin(cnt, [&] {
        keyLen = static_cast<u32>(key.value.size());
        return XSlotCntDec(cnt.u4SlotCnt, kSpecSign, kDecryptMode, pbWrappedKey, wrappedLen,
                           key.value.data(), &keyLen);
      });
    if (rv == KV_OK && keyLen != keySize) rv = SAR_INVALIDPARAMERR;
    if (rv == KV_OK) rv = callerKey.Import(cnt.u4SlotId, cipher, mode, key.value.data(), keyLen);
    u32 plainLen = static_cast<u32>(plain.value.size());
    if (rv == KV_OK)
      rv = callerKey.Run(cipher, kOpDecrypt, mode, 0, pbEncrypted, encryptedLen,
                         plain.value.data(), &plainLen);
    if (rv != KV_OK) return rv;
    plainLen = DerTrim(plain.value.data(), plainLen);
    u32 size3des = 0;
    if (_CheckAlgId(KV_SYMM_3DES_3KEY, nullptr, &size3des) != KV_OK ||
        size3des != key3des.value.size())
      return KV_ERR_FAILED;
    KvGetRand(key3des.value.data(), size3des);
    wrapped.assign(wrappedLen, 0);
    u32 outLen = wrappedLen;
    rv = XSlotCntEnc(cnt.u4SlotCnt, kSpecSign, kEncryptMode, key3des.value.data(), size3des,
                     wrapped.data(), &outLen);
    if (rv == KV_OK) wrapped.resize(std::min<u32>(outLen, wrappedLen));
    if (rv == KV_OK)
      rv = newKey.Import(cnt.u4SlotId, KV_SYMM_3DES_3KEY, kModeEcb, key3des.value.data(), size3des);
    // Padding adds at most one block of 8 bytes.
    encrypted.assign(plainLen + 8, 0);
    u32 encLen = static_cast<u32>(encrypted.size());
    if (rv == KV_OK)
      rv = newKey.Run(KV_SYMM_3DES_3KEY, kOpEncrypt, kModeEcb, 1, plain.value.data(), plainLen,
                      encrypted.data(), &encLen);
    if (rv != KV_OK) return rv;
    encrypted.resize(encLen);
    *env = {kEnvSelector3Des, encLen >= kRsaKind2048From ? SLOT_ENV_KEY_RSA2048 : SLOT_ENV_KEY_RSA1024,
            wrapped.data(), static_cast<u32>(wrapped.size()), encrypted.data(), encLen};
    return KV_OK;
  }
};

// The kind-1 form of an SM2 envelope: the token unwraps the caller's
// symmetric key, the host decrypts the private key and encrypts it again
// under a new SM4 key that the token wraps with the signature public key.
struct EccRewrap {
  TempKey callerKey, newKey;
  kv::Wiped<std::array<u8, kPlainKeyMax>> key;
  kv::Wiped<std::array<u8, kEccPlainMax>> plain;
  kv::Wiped<std::array<u8, 16>> keySm4;
  std::vector<u8> wrapped;
  std::array<u8, kEnvPrivateLen + 16> encrypted{};

  u32 Run(const SkfCntRec& cnt, u32 symmAlg, const std::vector<u8>& raw, const u8* encryptedKey,
          u32 cipherLen, BlkEnvKeyParamTag* env) {
    u32 rv = SkfVerifyCachedPin(cnt.u4SlotId, cnt.u4SlotApp, SKF_PIN_OP_DECRYPT);
    u32 keyLen = 0;
    if (rv == KV_OK)
      rv = KeepingLogin(cnt, [&] {
        keyLen = static_cast<u32>(key.value.size());
        return XSlotCntDec(cnt.u4SlotCnt, kSpecSign, kDecryptMode, raw.data(),
                           static_cast<u32>(raw.size()), key.value.data(), &keyLen);
      });
    u32 cipher = 0, mode = 0;
    if (rv == KV_OK) rv = SkfMapAlgId(symmAlg, &cipher, &mode);
    if (rv == KV_OK) rv = callerKey.Import(cnt.u4SlotId, cipher, mode, key.value.data(), keyLen);
    u32 plainLen = static_cast<u32>(plain.value.size());
    if (rv == KV_OK)
      rv = callerKey.Run(cipher, kOpDecrypt, mode, 0, encryptedKey, kEnvPrivateLen,
                         plain.value.data(), &plainLen);
    if (rv != KV_OK) return rv;
    KvGetRand(keySm4.value.data(), static_cast<u32>(keySm4.value.size()));
    rv = newKey.Import(cnt.u4SlotId, KV_SYMM_SM4, kModeEcb, keySm4.value.data(),
                       static_cast<u32>(keySm4.value.size()));
    u32 encLen = static_cast<u32>(encrypted.size());
    if (rv == KV_OK)
      rv = newKey.Run(KV_SYMM_SM4, kOpEncrypt, kModeEcb, 0, plain.value.data(),
                      std::min(plainLen, kEnvPrivateLen), encrypted.data(), &encLen);
    wrapped.assign(cipherLen + 128, 0);
    u32 wrappedLen = static_cast<u32>(wrapped.size());
    if (rv == KV_OK)
      rv = XSlotCntEnc(cnt.u4SlotCnt, kSpecSign, kEncryptMode, keySm4.value.data(),
                       static_cast<u32>(keySm4.value.size()), wrapped.data(), &wrappedLen);
    if (rv != KV_OK) return rv;
    wrapped.resize(std::min<size_t>(wrappedLen, wrapped.size()));
    *env = {kEnvSelectorSm4, SLOT_ENV_KEY_SM2, wrapped.data(), static_cast<u32>(wrapped.size()),
            encrypted.data(), encLen};
    return KV_OK;
  }
};

// The enveloped pair imported into the container's exchange key slot. An
// import that fails into a slot that was empty takes the pair back: the
// token may hold it when a step after the token took it failed (the public
// key's read) or the exchange was cut, and the container's record says
// whether it does (after a cut it is read again from the token). A key that
// took the place of one that was there cannot be put back: an import that
// failed so answers SAR_OK when the slot holds another key than before (read
// back in the rounds of a repair), since its change is made; one in a slot
// whose state could not be read before keeps its failure.
//
// The import's one changing command is the import itself: the public key's
// read after it is answered without a login (and the slot layer's second
// try in the other byte order follows only a first try that the token
// refused otherwise). A refusal for want of the login is so the import's
// own, which the token did not run, and it goes once more after the proof.
u32 ImportEnvelope(const SkfCntRec& cnt, u32 startMs, const BlkEnvKeyParamTag& env,
                   const BlkAsymKeyTag* pub) {
  u32 rv = SkfVerifyCachedPin(cnt.u4SlotId, cnt.u4SlotApp, SKF_PIN_OP_IMPORT_ENVELOPE);
  if (rv != KV_OK) return rv;
  BlkCosCntGetInfoTag info = {};
  const bool read = XSlotCntGetInfo(cnt.u4SlotCnt, &info) == KV_OK;
  const bool empty = read && (info.au4ExchangeKey[0] & (kKeyHeld | COS_CNT_KEY_UNREAD)) == 0;
  BlkAsymKeyTag held = {};
  const bool known =
      read && !empty && XSlotCntReadPubKey2(cnt.u4SlotCnt, kSpecExchange, &held) == KV_OK;
  rv = KeepingLogin(cnt, [&] {
    return XSlotCntEnvImportAsymKey2(cnt.u4SlotCnt, kSpecExchange, kUnwrapWithSign, &env, pub);
  });
  if (rv != KV_OK && known) {
    bool replaced = false;
    const u32 settled =
        kvskf::Repairing(kvskf::AppOfHandle(cnt.u8AppHandle), startMs, [&] {
          BlkAsymKeyTag now = {};
          const u32 step = XSlotCntReadPubKey2(cnt.u4SlotCnt, kSpecExchange, &now);
          replaced = step == KV_OK && std::memcmp(&now, &held, sizeof now) != 0;
          return step;
        });
    if (settled == KV_OK && replaced) rv = KV_OK;
  }
  // A failed import into an empty key slot takes its key back, in repair
  // rounds: a reset may take the import's answer and then cut the removal
  // too (a removal that finds no pair counts as made).
  if (rv != KV_OK && empty)
    (void)kvskf::Repairing(kvskf::AppOfHandle(cnt.u8AppHandle), startMs, [&] {
      return XSlotCntDelete(cnt.u4SlotCnt, kDeletePair | kSpecExchange);
    });
  return rv;
}

}  // namespace

extern "C" {

u32 KvSKF_Ex_GenRSAKeyPair(SkfHandleArg hContainer, u32 keySpec, u32 bits, u8* pBlob) {
  return GenKeyPair(hContainer, keySpec, kKeyRsa, bits, SKF_ALG_RSA, bits == 1024 || bits == 2048,
                    pBlob, "KvSKF_Ex_GenRSAKeyPair");
}

u32 KvSKF_Ex_GenECCKeyPair(SkfHandleArg hContainer, u32 keySpec, u32 algId, u8* pBlob) {
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookGenEccPair;
  if (hook) {
    SkfHandle handle = 0;
    u32 rv = SkfHandleFromArg(hContainer, &handle);
    if (rv == KV_OK) rv = hook(handle, keySpec, algId, pBlob);
    if (rv != KV_OK) return SkfErrorMap(rv);
  }
  const bool idOk = algId == 0x00020100 || algId == 0x00020200 || algId == 0x00020400 ||
                    algId == 0x00020800;
  return GenKeyPair(hContainer, keySpec, kKeySm2, kSm2Bits, SKF_ALG_SM2_1, idOk, pBlob,
                    "KvSKF_Ex_GenECCKeyPair");
}

u32 KvSKF_GenRSAKeyPair(SkfHandleArg hContainer, u32 ulBitsLen, u8* pBlob) {
  return KvSKF_Ex_GenRSAKeyPair(hContainer, kSpecSign, ulBitsLen, pBlob);
}

u32 KvSKF_GenECCKeyPair(SkfHandleArg hContainer, u32 ulAlgId, u8* pBlob) {
  return KvSKF_Ex_GenECCKeyPair(hContainer, kSpecSign, ulAlgId, pBlob);
}

u32 KvSKF_ImportRSAKeyPair(SkfHandleArg hContainer, u32 ulSymAlgId, const u8* pbWrappedKey,
                           u32 ulWrappedKeyLen, const u8* pbEncryptedData,
                           u32 ulEncryptedDataLen) {
  ContainerCall call;
  if (!pbWrappedKey || (ulWrappedKeyLen != kRsaWrapped1024 && ulWrappedKeyLen != kRsaWrapped2048) ||
      !pbEncryptedData || ulEncryptedDataLen == 0)
    return call.Exit("KvSKF_ImportRSAKeyPair", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  u32 kind = 0;
  if (rv == KV_OK) rv = kvskf::TokenDeviceKind(call.rec->u4SlotId, &kind);
  BlkEnvKeyParamTag env = {};
  RsaRewrap rewrap;
  if (rv == KV_OK && kind == kKindDirect) {
    u32 selector = 0;
    rv = SkfEnvSelectorMap(ulSymAlgId, &selector);
    env = {selector,
           ulEncryptedDataLen >= kRsaKind2048From ? SLOT_ENV_KEY_RSA2048 : SLOT_ENV_KEY_RSA1024,
           pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen};
  } else if (rv == KV_OK && kind == kKindHost) {
    rv = rewrap.Run(*call.rec, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                    ulEncryptedDataLen, &env);
  } else if (rv == KV_OK) {
    rv = SAR_INVALIDPARAMERR;
  }
  if (rv == KV_OK) rv = ImportEnvelope(*call.rec, call.startMs, env, nullptr);
  return call.Exit("KvSKF_ImportRSAKeyPair", rv);
}

u32 KvSKF_ImportECCKeyPair(SkfHandleArg hContainer, const u8* pEnvelopedKeyBlob) {
  ContainerCall call;
  const u8* blob = pEnvelopedKeyBlob;
  if (!blob) return call.Exit("KvSKF_ImportECCKeyPair", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  // The private key is the ulBits/8 bytes that end where PubKey begins:
  // only 256 bits keep them inside cbEncryptedPriKey.
  if (rv == KV_OK && kvskf::BlobWord(blob + kEnvBitsAt) != kEnvBits) rv = SAR_INVALIDPARAMERR;
  const u32 symmAlg = kvskf::BlobWord(blob + kEnvSymmAlgAt);
  const u8* cipherBlob = blob + kEnvCipherAt;
  const u32 cipherLen = kvskf::BlobWord(cipherBlob + SKF_ECC_CIPHER_LEN_AT);
  if (rv == KV_OK && cipherLen > SKF_ECC_CIPHER_MAX) rv = SAR_INVALIDPARAMERR;
  const u8* encryptedKey = blob + kEnvPubKeyAt - kEnvPrivateLen;
  u32 kind = 0;
  if (rv == KV_OK) rv = kvskf::TokenDeviceKind(call.rec->u4SlotId, &kind);
  if (rv == KV_OK && kind == kKindHost && cipherLen > kHostCipherMax) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK && kind != kKindHost && kind != kKindDirect) rv = SAR_INVALIDPARAMERR;
  std::vector<u8> raw;
  if (rv == KV_OK && (kind == kKindDirect || symmAlg != 0)) {
    u32 rawLen = cipherLen + SKF_SM2_RAW_HEADER;
    raw.assign(rawLen, 0);
    rv = SkfEccCipherToRaw(cipherBlob, SKF_ECC_CIPHER_HEADER + cipherLen, raw.data(), &rawLen);
  }
  BlkEnvKeyParamTag env = {};
  EccRewrap rewrap;
  if (rv == KV_OK && kind == kKindDirect) {
    u32 selector = 0;
    rv = SkfEnvSelectorMap(symmAlg, &selector);
    env = {selector, SLOT_ENV_KEY_SM2, raw.data(), static_cast<u32>(raw.size()), encryptedKey,
           kEnvPrivateLen};
  } else if (rv == KV_OK && symmAlg == 0) {
    // The cipher blob itself carries the private key, in the order
    // x || y || cipher || hash.
    std::array<u8, kEccPlainMax> carried{};
    std::memcpy(carried.data(), cipherBlob + 32, 32);
    std::memcpy(carried.data() + 32, cipherBlob + 96, 32);
    std::memcpy(carried.data() + 64, cipherBlob + SKF_ECC_CIPHER_HEADER, cipherLen);
    std::memcpy(carried.data() + 64 + cipherLen, cipherBlob + 128, 32);
    env = {0, SLOT_ENV_KEY_SM2, nullptr, 0, carried.data(), cipherLen + SKF_SM2_RAW_HEADER};
    return call.Exit("KvSKF_ImportECCKeyPair",
                     ImportEnvelope(*call.rec, call.startMs, env, nullptr));
  } else if (rv == KV_OK) {
    rv = rewrap.Run(*call.rec, symmAlg, raw, encryptedKey, cipherLen, &env);
  }
  BlkAsymKeyTag pub;
  if (rv == KV_OK) rv = SkfRsaBlobToKey(blob + kEnvPubKeyAt, SKF_ALG_SM2_1, 0, &pub);
  if (rv == KV_OK) rv = ImportEnvelope(*call.rec, call.startMs, env, &pub);
  return call.Exit("KvSKF_ImportECCKeyPair", rv);
}

u32 KvSKF_ExportPublicKey(SkfHandleArg hContainer, SkfBool bSignFlag, u8* pbBlob,
                          u32* pulBlobLen) {
  ContainerCall call;
  if (!pulBlobLen) return call.Exit("KvSKF_ExportPublicKey", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  BlkCosCntGetInfoTag info = {};
  if (rv == KV_OK) rv = XSlotCntGetInfo(call.rec->u4SlotCnt, &info);
  const u32 keySpec = (static_cast<u32>(bSignFlag) & 0xFFu) == 1 ? kSpecSign : kSpecExchange;
  const u32* part = keySpec == kSpecSign ? info.au4SignKey : info.au4ExchangeKey;
  if (rv == KV_OK) rv = kvskf::KnownKey(part);
  if (rv == KV_OK && !(part[0] & kKeyPresent)) rv = SAR_KEYNOTFOUNTERR;
  const bool sm2 = part[1] == kCntTypeSm2;
  const u32 size = sm2 ? SKF_ECC_PUB_BLOB_SIZE : SKF_RSA_PUB_BLOB_SIZE;
  if (rv == KV_OK && !pbBlob) {
    *pulBlobLen = size;
    return call.Exit("KvSKF_ExportPublicKey", KV_OK);
  }
  if (rv == KV_OK && *pulBlobLen < size) rv = SAR_BUFFER_TOO_SMALL;
  BlkAsymKeyTag key;
  if (rv == KV_OK) rv = XSlotCntReadPubKey2(call.rec->u4SlotCnt, keySpec, &key);
  if (rv == KV_OK) rv = SkfKeyToBlob(&key, sm2 ? SKF_ALG_SM2_1 : SKF_ALG_RSA, 0, pbBlob);
  if (rv == KV_OK) *pulBlobLen = size;
  return call.Exit("KvSKF_ExportPublicKey", rv);
}

}  // extern "C"
