// Operations of the SKF interface with keys that the caller holds: computed
// on the host with the crypto library; the device handle is resolved (and
// its slot held for the call) but the token is not asked.
#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvAlgRsa.h"
#include "KvWiped.h"
#include "SkfCall.h"

namespace {

using kvskf::DeviceCall;
using kvskf::kEccBlobX;
using kvskf::kEccBlobY;
using kvskf::kSm2Value;

// RSAPUBLICKEYBLOB / RSAPRIVATEKEYBLOB fields.
constexpr u32 kRsaBitLenAt = 4;
// The fields follow one another without gaps: modulus 8 to 263, public exponent 264 to 267,
// private exponent 268 to 523, then five CRT fields of 128 bytes from 524 to 1163. Moving one
// offset means moving those after it.
constexpr u32 kRsaModulusAt = 8;
constexpr u32 kRsaBigField = 256;
constexpr u32 kRsaExponentAt = 264;
constexpr u32 kRsaExponentLen = 4;
constexpr u32 kRsaPrivateExponentAt = 268;
constexpr u32 kRsaPrime1At = 524;
constexpr u32 kRsaCrtField = 128;
constexpr u32 kRsaCrtValues = 5;
constexpr u32 kEccBitLenAt = 0;
constexpr u32 kEccBits = 256;

bool RsaBitsOk(u32 bits) { return bits == 1024 || bits == 2048; }

// The end of a blob field that holds a value of len bytes.
const u8* FieldEnd(const u8* blob, u32 at, u32 field, u32 len) { return blob + at + field - len; }
// Writable twin for key generation. Values are right-aligned in their fields: a 1024-bit key's
// 128-byte modulus starts at 8 + 256 - 128 = 136, a 2048-bit one fills the field from 8. len must
// not exceed field, or the pointer lands in the field before.
u8* FieldEnd(u8* blob, u32 at, u32 field, u32 len) { return blob + at + field - len; }

// The null test comes first because the bit length is read through the pointer.
bool EccBlobOk(const u8* blob) { return blob && kvskf::BlobWord(blob + kEccBitLenAt) == kEccBits; }

// The raw RSA operation of both external functions, by the checks they
// share; the private one reads the CRT values.
u32 RsaOperation(SkfHandleArg hDev, const u8* blob, bool isPrivate, const u8* in, u32 inLen,
                 u8* out, u32* pOutLen, const char* logName) {
  // Constructed before the argument checks so that every return, early ones included, goes out
  // through call.Exit with the export's name.
  DeviceCall call;
  // A null blob counts as 0 bits here, so nothing is read through it before the check below
  // refuses it.
  const u32 bits = blob ? kvskf::BlobWord(blob + kRsaBitLenAt) : 0;
  const u32 keyLen = bits / 8;
  if (!blob || !RsaBitsOk(bits) || !in || inLen != keyLen || !pOutLen)
    return call.Exit(logName, SAR_INVALIDPARAMERR);
  // A length query is answered from the blob alone, before the handle is resolved, so it succeeds
  // even with a bad device handle.
  if (!out) {
    *pOutLen = keyLen;
    return call.Exit(logName, KV_OK);
  }
  // A short buffer leaves *pOutLen as it was; the needed length is learnt from the null-output
  // query.
  if (*pOutLen < keyLen) return call.Exit(logName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK && !isPrivate) {
    rv = KvRsaEnc(keyLen, FieldEnd(blob, kRsaModulusAt, kRsaBigField, keyLen),
                  blob + kRsaExponentAt, kRsaExponentLen, in, out);
  } else if (rv == KV_OK) {
    const u32 half = keyLen / 2;
    const u8* crt[kRsaCrtValues];
    // Each CRT value is half the modulus long. For 1024 bits half is 64, so the values start at
    // 588, 716, 844, 972 and 1100; for 2048 bits they fill their fields from 524 on.
    for (u32 i = 0; i < kRsaCrtValues; ++i)
      crt[i] = FieldEnd(blob, kRsaPrime1At + i * kRsaCrtField, kRsaCrtField, half);
    rv = KvRsaDec(keyLen, crt[0], crt[1], crt[2], crt[3], crt[4], in, out);
  }
  if (rv == KV_OK) *pOutLen = keyLen;
  return call.Exit(logName, rv);
}

}  // namespace

extern "C" {

u32 KvSKF_GenExtRSAKey(SkfHandleArg hDev, u32 ulBitsLen, u8* pBlob) {
  DeviceCall call;
  if (!RsaBitsOk(ulBitsLen) || !pBlob) return call.Exit("KvSKF_GenExtRSAKey", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK) {
    // Cleared first because a 1024-bit key fills only the tail of each wide field; the bytes ahead
    // of the values must read as zero.
    std::memset(pBlob, 0, SKF_RSA_PRI_BLOB_SIZE);
    const u32 words[2] = {SKF_ALG_RSA, ulBitsLen};
    // Writes the algorithm and the bit length as little-endian words at 0 and 4: 2048 becomes 00
    // 08 00 00.
    for (u32 i = 0; i < 2; ++i)
      for (u32 b = 0; b < 4; ++b) pBlob[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
    const u32 keyLen = ulBitsLen / 8, half = keyLen / 2;
    u8* crt[kRsaCrtValues];
    for (u32 i = 0; i < kRsaCrtValues; ++i)
      crt[i] = FieldEnd(pBlob, kRsaPrime1At + i * kRsaCrtField, kRsaCrtField, half);
    // The key is generated straight into the caller's blob, with no copy in between.
    rv = KvRsaGen(ulBitsLen, FieldEnd(pBlob, kRsaModulusAt, kRsaBigField, keyLen),
                  pBlob + kRsaExponentAt,
                  FieldEnd(pBlob, kRsaPrivateExponentAt, kRsaBigField, keyLen), crt[0], crt[1],
                  crt[2], crt[3], crt[4]);
    // Nothing of a key that failed is left behind.
    if (rv != KV_OK) KvMemSafeClear(pBlob, SKF_RSA_PRI_BLOB_SIZE);
  }
  return call.Exit("KvSKF_GenExtRSAKey", rv);
}

u32 KvSKF_ExtRSAPubKeyOperation(SkfHandleArg hDev, const u8* pRSAPubKeyBlob, const u8* pbInput,
                                u32 ulInputLen, u8* pbOutput, u32* pulOutputLen) {
  return RsaOperation(hDev, pRSAPubKeyBlob, false, pbInput, ulInputLen, pbOutput, pulOutputLen,
                      "KvSKF_ExtRSAPubKeyOperation");
}

u32 KvSKF_ExtRSAPriKeyOperation(SkfHandleArg hDev, const u8* pRSAPriKeyBlob, const u8* pbInput,
                                u32 ulInputLen, u8* pbOutput, u32* pulOutputLen) {
  return RsaOperation(hDev, pRSAPriKeyBlob, true, pbInput, ulInputLen, pbOutput, pulOutputLen,
                      "KvSKF_ExtRSAPriKeyOperation");
}

u32 KvSKF_ExtECCEncrypt(SkfHandleArg hDev, const u8* pECCPubKeyBlob, const u8* pbPlainText,
                        u32 ulPlainTextLen, u8* pCipherText) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  // The handle is resolved before this check, so a bad handle is reported ahead of bad arguments.
  // The length limit also bounds the buffer allocated next.
  if (rv == KV_OK && (!EccBlobOk(pECCPubKeyBlob) || !pbPlainText || ulPlainTextLen == 0 ||
                      ulPlainTextLen > SKF_ECC_CIPHER_MAX || !pCipherText))
    rv = SAR_INVALIDPARAMERR;
  std::vector<u8> raw;
  if (rv == KV_OK) raw.assign(ulPlainTextLen + SKF_SM2_RAW_HEADER, 0);
  u32 rawLen = static_cast<u32>(raw.size());
  if (rv == KV_OK)
    rv = KvSm2Enc(pECCPubKeyBlob + kEccBlobX, pECCPubKeyBlob + kEccBlobY, pbPlainText,
                  ulPlainTextLen, raw.data(), &rawLen);
  // The raw cipher must be exactly the header plus the plaintext length before it is converted
  // into the caller's blob.
  if (rv == KV_OK && rawLen != ulPlainTextLen + SKF_SM2_RAW_HEADER) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = SkfRawToEccCipher(raw.data(), rawLen, pCipherText);
  return call.Exit("KvSKF_ExtECCEncrypt", rv);
}

u32 KvSKF_ExtECCDecrypt(SkfHandleArg hDev, const u8* pECCPriKeyBlob, const u8* pCipherText,
                        u8* pbPlainText, u32* pulPlainTextLen) {
  DeviceCall call;
  // Zero for a null cipher, which the check below refuses.
  const u32 cipherLen = pCipherText ? kvskf::BlobWord(pCipherText + SKF_ECC_CIPHER_LEN_AT) : 0;
  // The cipher is read by its own length field: held to what the blob
  // conversions take.
  if (!EccBlobOk(pECCPriKeyBlob) || !pCipherText || !pulPlainTextLen ||
      cipherLen > SKF_ECC_CIPHER_MAX)
    return call.Exit("KvSKF_ExtECCDecrypt", SAR_INVALIDPARAMERR);
  // The cipher's length field serves as the plaintext length, since SM2 encrypts byte for byte.
  // The handle is not looked at for this query.
  if (!pbPlainText) {
    *pulPlainTextLen = cipherLen;
    return call.Exit("KvSKF_ExtECCDecrypt", KV_OK);
  }
  if (*pulPlainTextLen < cipherLen) return call.Exit("KvSKF_ExtECCDecrypt", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  std::vector<u8> raw(cipherLen + SKF_SM2_RAW_HEADER, 0);
  u32 rawLen = static_cast<u32>(raw.size());
  if (rv == KV_OK)
    rv = SkfEccCipherToRaw(pCipherText, SKF_ECC_CIPHER_HEADER + cipherLen, raw.data(), &rawLen);
  // A local copy takes the decrypted length, so a failed decryption leaves the caller's count
  // unchanged.
  u32 length = *pulPlainTextLen;
  // The private value is read at the offset where a public key blob holds X.
  if (rv == KV_OK)
    rv = KvSm2Dec(pECCPriKeyBlob + kEccBlobX, raw.data(), rawLen, pbPlainText, &length);
  if (rv == KV_OK) *pulPlainTextLen = length;
  return call.Exit("KvSKF_ExtECCDecrypt", rv);
}

u32 KvSKF_ExtECCSign(SkfHandleArg hDev, const u8* pECCPriKeyBlob, const u8* pbData, u32 ulDataLen,
                     u8* pSignature) {
  DeviceCall call;
  // The signature is made over a 32-byte digest, all of which must be given.
  if (!EccBlobOk(pECCPriKeyBlob) || !pbData || ulDataLen != kSm2Value || !pSignature)
    return call.Exit("KvSKF_ExtECCSign", SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK) {
    // R and S fill only part of the blob; clearing it first leaves the rest zero.
    std::memset(pSignature, 0, SKF_ECC_SIGNATURE_BLOB_SIZE);
    rv = KvSm2Sign(pECCPriKeyBlob + kEccBlobX, pbData, pSignature + kvskf::kEccSignatureR,
                   pSignature + kvskf::kEccSignatureS);
  }
  return call.Exit("KvSKF_ExtECCSign", rv);
}

u32 KvSKF_ExtECCVerify(SkfHandleArg hDev, const u8* pECCPubKeyBlob, const u8* pbData,
                       u32 ulDataLen, const u8* pSignature) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK && (!EccBlobOk(pECCPubKeyBlob) || !pbData || ulDataLen != kSm2Value ||
                      !pSignature))
    rv = SAR_INVALIDPARAMERR;
  // Whatever error the verification returns, the caller sees the single code kSarVerifyFailed;
  // handle and argument errors keep their own codes.
  if (rv == KV_OK &&
      KvSm2Verify(pECCPubKeyBlob + kEccBlobX, pECCPubKeyBlob + kEccBlobY, pbData,
                  pSignature + kvskf::kEccSignatureR, pSignature + kvskf::kEccSignatureS) != KV_OK)
    rv = kvskf::kSarVerifyFailed;
  return call.Exit("KvSKF_ExtECCVerify", rv);
}

}  // extern "C"
