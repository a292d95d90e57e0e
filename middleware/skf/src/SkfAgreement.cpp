// SM2 key agreement and private-key decryption of the SKF interface: the
// token does the elliptic-curve work and the decryption with a container's
// key; the agreed keys become session keys.
#include <array>
#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvWiped.h"
#include "SkfAppShared.h"
#include "SkfObjectCall.h"

namespace {

using kvskf::AgreementCall;
using kvskf::BlobWord;
using CntCall = kvskf::ContainerCall;

// Longest party id, in bytes, that the agreement functions accept; IdFits refuses an empty id as
// well.
constexpr u32 kIdMax = 32;
constexpr u32 kSm2Bits = 256;
constexpr u32 kExchangeKeySpec = 1;
constexpr u32 kSignKeySpec = 2;
constexpr u32 kDecryptMode = 1;  // the slot layer's decryption mode of these functions
constexpr u32 kKeyPrivate = 0x2u;    // flags of a key description
// Bytes of a 2048-bit RSA block, the longest input KvSKF_RSADecrypt takes, so its local plaintext
// buffer has this size.
constexpr u32 kRsaOutMax = 256;
constexpr u32 kNoMemory = 0xE060310Bu;

bool IdFits(const u8* id, u32 length) { return id && length >= 1 && length <= kIdMax; }

// Masks the flag to its low byte before testing it, so 0x100 still selects the exchange key while
// 0x101 selects the signature key.
u32 KeySpecOf(SkfBool signFlag) {
  return (signFlag & 0xFF) != 0 ? kSignKeySpec : kExchangeKeySpec;
}

// The key description of a key spec: flags, elliptic-curve flag, bits.
struct KeyInfo {
  u32 flags = 0;
  u32 ecc = 0;
  u32 bits = 0;
};
// Reads the container's information from the token and takes the three words of the chosen key. On
// any failure out keeps its zeros, which would read as an RSA key of 0 bits without a private
// half, so callers must look at the result first.
u32 ReadKeyInfo(u32 slotCnt, u32 keySpec, KeyInfo* out) {
  BlkCosCntGetInfoTag info = {};
  const u32 rv = XSlotCntGetInfo(slotCnt, &info);
  if (rv != KV_OK) return rv;
  const u32* key = keySpec == kSignKeySpec ? info.au4SignKey : info.au4ExchangeKey;
  const u32 known = kvskf::KnownKey(key);
  if (known != KV_OK) return known;
  out->flags = key[0];
  out->ecc = key[1];
  out->bits = key[2];
  return KV_OK;
}

// Starts a session-key record from the parents and algorithm of an agreement. Everything else
// stays zero: the token key is filled in by the agreement call and the handle by PublishAgreedKey.
SkfSessionKeyRec AgreedKey(u64 dev, u64 app, u64 cnt, u32 slot, u32 cipher, u32 mode) {
  SkfSessionKeyRec rec = {};
  rec.u8DevHandle = dev;
  rec.u8AppHandle = app;
  rec.u8CntHandle = cnt;
  rec.u4SlotId = slot;
  rec.u4CipherCode = cipher;
  rec.u4ChainMode = mode;
  return rec;
}

// The key that an agreement leaves on the token is known to the token only:
// the driver learns its id here, so that cipher operations can reach it. A
// key that cannot be registered is closed on the token again.
u32 RegisterAgreedKey(u32 cipher, u32 mode, u64* slotKey) {
  // The 64-bit token key carries two values: the low 32 bits go in as the first argument, the high
  // 32 bits as the fourth. 0x0000000500000012, for example, is passed as 0x12 and 5. *slotKey is
  // replaced only on success, so the failure path still destroys the key the token returned.
  u64 registered = 0;
  const u32 rv = XSlotSKeyCreateHandle(static_cast<u32>(*slotKey), cipher, mode,
                                       static_cast<u32>(*slotKey >> 32), &registered);
  if (rv != KV_OK) {
    (void)XSlotSKeyDestroy(*slotKey);
    return rv;
  }
  *slotKey = registered;
  return KV_OK;
}

// A session key of the agreement gets its handle; without one, its token key
// goes.
u32 PublishAgreedKey(SkfSessionKeyRec* rec) {
  const u32 rv = SkfNewSessionKeyHandle(rec);
  if (rv != KV_OK) (void)XSlotSKeyDestroy(rec->u8SlotKey);
  return rv;
}

}  // namespace

extern "C" {

// The sponsor's first step: the token makes a temporary key pair, whose public half goes out as a
// blob, and keeps the agreement open under a handle for KvSKF_GenerateKeyWithECC. The blob buffer
// must hold 132 bytes, since SkfKeyToBlob clears and fills that size.
u32 KvSKF_GenerateAgreementDataWithECC(SkfHandleArg hContainer, u32 ulAlgId,
                                       u8* pTempECCPubKeyBlob, const u8* pbID, u32 ulIDLen,
                                       SkfHandleArg* phAgreementHandle) {
  static const char kName[] = "KvSKF_GenerateAgreementDataWithECC";
  CntCall call;
  if (!pTempECCPubKeyBlob || !phAgreementHandle || !IdFits(pbID, ulIDLen))
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  u32 cipher = 0;
  u32 mode = 0;
  if (rv == KV_OK) rv = SkfMapAlgId(ulAlgId, &cipher, &mode);
  BlkAsymKeyTag temp = {};
  SkfAgreementRec rec = {};
  // Each agreement step uses the container's private key: the user's rights.
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(kvskf::AppOfHandle(call.rec->u8AppHandle), [&] {
      return XSlotSm2KeyAgreeGenData(call.rec->u4SlotCnt, 1, cipher, mode, pbID, ulIDLen, &temp,
                                     &rec.u8SlotAgreement);
    });
  if (rv == KV_OK) rv = SkfKeyToBlob(&temp, SKF_ALG_SM2_1, 0, pTempECCPubKeyBlob);
  if (rv == KV_OK) {
    // The second step receives neither container nor algorithm, so the record must carry both. The
    // container's own handle becomes the parent handle here.
    rec.u8DevHandle = call.rec->u8DevHandle;
    rec.u8AppHandle = call.rec->u8AppHandle;
    rec.u8CntHandle = call.rec->u8Handle;
    rec.u4SlotId = call.rec->u4SlotId;
    rec.u4CipherCode = cipher;
    rec.u4ChainMode = mode;
    rv = SkfNewAgreementHandle(&rec);
  }
  // Written last, so a failed call leaves the caller's handle variable as it was.
  if (rv == KV_OK) *phAgreementHandle = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  return call.Exit(kName, rv);
}

// The sponsor's second step: the other party's public key, temporary public key and id complete
// the agreement kept on the token, and the result becomes a session key with the cipher and mode
// chosen in the first step.
u32 KvSKF_GenerateKeyWithECC(SkfHandleArg hAgreementHandle, const u8* pECCPubKeyBlob,
                             const u8* pTempECCPubKeyBlob, const u8* pbID, u32 ulIDLen,
                             SkfHandleArg* phKeyHandle) {
  static const char kName[] = "KvSKF_GenerateKeyWithECC";
  AgreementCall call;
  if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !phKeyHandle || !IdFits(pbID, ulIDLen))
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hAgreementHandle);
  BlkAsymKeyTag key = {};
  BlkAsymKeyTag temp = {};
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pECCPubKeyBlob, SKF_ALG_SM2_1, 0, &key);
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pTempECCPubKeyBlob, SKF_ALG_SM2_1, 0, &temp);
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK) {
    const SkfAgreementRec& a = *call.rec;
    rec.value = AgreedKey(a.u8DevHandle, a.u8AppHandle, a.u8CntHandle, a.u4SlotId,
                          a.u4CipherCode, a.u4ChainMode);
    // The token's agreement may have gone with the close that took the
    // login: then the refusal stands.
    rv = kvskf::KeepingLogin(kvskf::AppOfHandle(a.u8AppHandle), [&] {
      return XSlotSm2KeyAgreeGenKey(a.u8SlotAgreement, pbID, ulIDLen, &key, &temp,
                                    &rec.value.u8SlotKey);
    });
  }
  // Registration has to come before publishing: SkfNewSessionKeyHandle puts a copy of the record
  // into the map, so a later change of u8SlotKey here would not reach it. Each helper destroys the
  // token key when it fails itself, and the rv test then skips the other, so the key is destroyed
  // once.
  if (rv == KV_OK)
    rv = RegisterAgreedKey(rec.value.u4CipherCode, rec.value.u4ChainMode, &rec.value.u8SlotKey);
  if (rv == KV_OK) rv = PublishAgreedKey(&rec.value);
  if (rv == KV_OK) *phKeyHandle = SkfHandleToArg(static_cast<SkfHandle>(rec.value.u8Handle));
  return call.Exit(kName, rv);
}

// The responder's side in a single call: with the sponsor's two public keys and both ids the token
// makes its own temporary key pair and the agreed key together, so no agreement handle is needed.
u32 KvSKF_GenerateAgreementDataAndKeyWithECC(SkfHandleArg hContainer, u32 ulAlgId,
                                             const u8* pSponsorECCPubKeyBlob,
                                             const u8* pSponsorTempECCPubKeyBlob,
                                             u8* pTempECCPubKeyBlob, const u8* pbID,
                                             u32 ulIDLen, const u8* pbSponsorID,
                                             u32 ulSponsorIDLen, SkfHandleArg* phKeyHandle) {
  static const char kName[] = "KvSKF_GenerateAgreementDataAndKeyWithECC";
  CntCall call;
  // The null tests must stay in front of the BlobWord reads that they guard. Both sponsor blobs
  // have to start with a bit length of 256.
  if (!pSponsorECCPubKeyBlob || BlobWord(pSponsorECCPubKeyBlob) != kSm2Bits ||
      !pSponsorTempECCPubKeyBlob ||
      BlobWord(pSponsorTempECCPubKeyBlob) != BlobWord(pSponsorECCPubKeyBlob) ||
      !pTempECCPubKeyBlob || !phKeyHandle || !IdFits(pbID, ulIDLen) ||
      !IdFits(pbSponsorID, ulSponsorIDLen))
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 cipher = 0;
  u32 mode = 0;
  // The algorithm is mapped before the handle is resolved, so an unsupported algorithm is reported
  // even when the handle is wrong too; KvSKF_GenerateAgreementDataWithECC does it the other way
  // round.
  u32 rv = SkfMapAlgId(ulAlgId, &cipher, &mode);
  if (rv == KV_OK) rv = call.Resolve(hContainer);
  BlkAsymKeyTag sponsor = {};
  BlkAsymKeyTag sponsorTemp = {};
  BlkAsymKeyTag own = {};
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pSponsorECCPubKeyBlob, SKF_ALG_SM2_1, 0, &sponsor);
  if (rv == KV_OK)
    rv = SkfRsaBlobToKey(pSponsorTempECCPubKeyBlob, SKF_ALG_SM2_1, 0, &sponsorTemp);
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK) {
    const SkfCntRec& c = *call.rec;
    rec.value = AgreedKey(c.u8DevHandle, c.u8AppHandle, c.u8Handle, c.u4SlotId, cipher, mode);
    rv = kvskf::KeepingLogin(kvskf::AppOfHandle(c.u8AppHandle), [&] {
      // The sponsor's id goes before the container's own id, whichever side is calling; the two
      // are of the same type, so a swap would compile unnoticed.
      return XSlotSm2KeyAgreeGenDataAndKey(c.u4SlotCnt, 1, cipher, mode, pbSponsorID,
                                           ulSponsorIDLen, pbID, ulIDLen, &sponsor, &sponsorTemp,
                                           &own, &rec.value.u8SlotKey);
    });
  }
  if (rv == KV_OK) rv = RegisterAgreedKey(cipher, mode, &rec.value.u8SlotKey);
  if (rv == KV_OK) rv = PublishAgreedKey(&rec.value);
  if (rv == KV_OK) {
    rv = SkfKeyToBlob(&own, SKF_ALG_SM2_1, 0, pTempECCPubKeyBlob);
    // A key whose temporary point cannot be handed out is of no use to the
    // caller: its handle goes again (the close destroys the token key).
    if (rv != KV_OK) (void)SkfCloseKeyHandle(static_cast<SkfHandle>(rec.value.u8Handle));
  }
  if (rv == KV_OK) *phKeyHandle = SkfHandleToArg(static_cast<SkfHandle>(rec.value.u8Handle));
  return call.Exit(kName, rv);
}

// Checks that the chosen key exists, is RSA and matches the input length, then the PIN, and only
// then lets the token decrypt. A null pbOut asks for the length, but the decryption still runs,
// because the plaintext length is known only afterwards.
u32 KvSKF_RSADecrypt(SkfHandleArg hContainer, SkfBool bSignFlag, const u8* pbIn, u32 ulInLen,
                     u8* pbOut, u32* pulOutLen) {
  static const char kName[] = "KvSKF_RSADecrypt";
  CntCall call;
  if (!pbIn || (ulInLen != 128 && ulInLen != 256) || !pulOutLen)
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  const u32 keySpec = KeySpecOf(bSignFlag);
  u32 rv = call.Resolve(hContainer);
  KeyInfo key;
  if (rv == KV_OK) rv = ReadKeyInfo(call.rec->u4SlotCnt, keySpec, &key);
  if (rv == KV_OK && !(key.flags & kKeyPrivate)) rv = SAR_KEYNOTFOUNTERR;
  // The input must be exactly one modulus long: a 2048-bit key needs 2048 / 8 = 256 bytes, so 128
  // bytes are refused for it.
  if (rv == KV_OK && (key.ecc != 0 || key.bits / 8 != ulInLen)) rv = SAR_KEYINFOTYPEERR;
  if (rv == KV_OK) rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp,
                                           SKF_PIN_OP_DECRYPT);
  kv::Wiped<std::array<u8, kRsaOutMax>> plain;
  u32 plainLen = kRsaOutMax;
  if (rv == KV_OK)
    rv = XSlotCntDec(call.rec->u4SlotCnt, keySpec, kDecryptMode, pbIn, ulInLen,
                     plain.value.data(), &plainLen);
  // A reported length beyond the local buffer is refused before it can drive the copy below.
  if (rv == KV_OK && plainLen > kRsaOutMax) rv = KV_ERR_BAD_LENGTH;
  if (rv == KV_OK && pbOut) {
    // With 117 bytes of plaintext and *pulOutLen at 100 nothing is copied, and the line below sets
    // *pulOutLen to 117 so that the caller can retry. Other failures leave the length alone.
    if (*pulOutLen < plainLen)
      rv = KV_ERR_BUFFER_TOO_SMALL;
    else
      std::memcpy(pbOut, plain.value.data(), plainLen);
  }
  if (rv == KV_OK || rv == KV_ERR_BUFFER_TOO_SMALL) *pulOutLen = plainLen;
  return call.Exit(kName, rv);
}

u32 KvSKF_Ex_RSAPrvKeyDecrypt(SkfHandleArg hContainer, const u8* pbIn, u32 ulInLen, u8* pbOut,
                              u32* pulOutLen) {
  return KvSKF_RSADecrypt(hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen);
}

u32 SkfRsaDecryptByMode(SkfHandleArg hContainer, u32 mode, const u8* pbIn, u32 ulInLen,
                        u8* pbOut, u32* pulOutLen) {
  if (mode != 1 && mode != 2) return SAR_INVALIDPARAMERR;
  return KvSKF_RSADecrypt(hContainer, mode == 2 ? 1 : 0, pbIn, ulInLen, pbOut, pulOutLen);
}

// The blob comes without a length of its own: the caller must provide 164 readable bytes plus the
// CipherLen stored at offset 160.
u32 KvSKF_ECCDecrypt(SkfHandleArg hContainer, SkfBool bSignFlag, const u8* pCipherText,
                     u8* pbPlainText, u32* pulPlainTextLen) {
  static const char kName[] = "KvSKF_ECCDecrypt";
  CntCall call;
  if (!pCipherText || !pulPlainTextLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  const u32 keySpec = KeySpecOf(bSignFlag);
  u32 rv = call.Resolve(hContainer);
  KeyInfo key;
  if (rv == KV_OK) rv = ReadKeyInfo(call.rec->u4SlotCnt, keySpec, &key);
  if (rv == KV_OK && !(key.flags & kKeyPrivate)) rv = SAR_KEYNOTFOUNTERR;
  if (rv == KV_OK && key.ecc == 0) rv = SAR_KEYINFOTYPEERR;
  // The caller's CipherLen is checked against the cap before it sizes
  // anything.
  const u64 cipherLen = BlobWord(pCipherText + SKF_ECC_CIPHER_LEN_AT);
  if (rv == KV_OK && cipherLen > SKF_ECC_CIPHER_MAX) rv = SAR_INDATALENERR;
  // SM2 plaintext is as long as the cipher part, so the size query is answered without the PIN
  // check or a decryption, unlike in KvSKF_RSADecrypt. The handle, key and CipherLen checks have
  // already passed here.
  if (rv == KV_OK && !pbPlainText) {
    *pulPlainTextLen = static_cast<u32>(cipherLen);
    return call.Exit(kName, KV_OK);
  }
  std::vector<u8> raw;
  u32 rawLen = 0;
  if (rv == KV_OK) {
    // Three fields of the key's byte length precede the cipher: for 256 bits, 256 / 8 * 3 = 96, so
    // a CipherLen of 16 gives 112. A 192-bit key would give only 72 + 16 and is refused below. The
    // sum is 64-bit so that it cannot wrap.
    const u64 size = u64{key.bits} / 8 * 3 + cipherLen;
    if (size < SKF_SM2_RAW_HEADER + cipherLen || size > SKF_SM2_RAW_HEADER + SKF_ECC_CIPHER_MAX)
      rv = SAR_KEYINFOTYPEERR;
    else
      try {
        // The allocation may throw, and the exception must not leave a function with C linkage, so
        // it becomes a result code.
        raw.resize(size);
        rawLen = static_cast<u32>(size);
      } catch (const std::bad_alloc&) {
        rv = kNoMemory;
      }
  }
  if (rv == KV_OK)
    rv = SkfEccCipherToRaw(pCipherText, static_cast<u32>(SKF_ECC_CIPHER_HEADER + cipherLen),
                           raw.data(), &rawLen);
  // Comes after the conversion, so a malformed blob is refused before the PIN hook is asked.
  if (rv == KV_OK)
    rv = SkfVerifyCachedPin(call.rec->u4SlotId, call.rec->u4SlotApp, SKF_PIN_OP_DECRYPT);
  // The token's plaintext goes straight into the caller's buffer, with *pulPlainTextLen passed on
  // as the caller set it; there is no local copy as in KvSKF_RSADecrypt.
  if (rv == KV_OK)
    rv = XSlotCntDec(call.rec->u4SlotCnt, keySpec, kDecryptMode, raw.data(), rawLen,
                     pbPlainText, pulPlainTextLen);
  return call.Exit(kName, rv);
}

}  // extern "C"
