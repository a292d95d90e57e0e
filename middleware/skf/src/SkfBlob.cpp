// GM/T 0016 key and cipher blobs to and from the system's key record and raw
// SM2 cipher: u32 fields little-endian, numbers big-endian right-aligned in
// their fields, the record's numbers big-endian from the start of theirs.
#include <cstring>

#include "KvCore.h"
#include "KvSafeStr.h"
#include "SkfServices.h"

namespace {

// RSAPUBLICKEYBLOB / RSAPRIVATEKEYBLOB.
constexpr u32 kRsaAlgIdAt = 0;
constexpr u32 kRsaBitLenAt = 4;
constexpr u32 kRsaModulusAt = 8;
// Fits a 2048-bit number exactly. A 1024-bit one fills the last 128 bytes and leaves 128 zero
// bytes before it.
constexpr u32 kRsaBigField = 256;
constexpr u32 kRsaExponentAt = 264;
constexpr u32 kRsaExponentField = 4;
constexpr u32 kRsaPrivateExponentAt = 268;
constexpr u32 kRsaCrtField = 128;
constexpr u32 kRsaPrime1At = 524;  // then Prime2, the two exponents, Coefficient
constexpr u32 kRsaCrtValues = 5;
// ECCPUBLICKEYBLOB / ECCPRIVATEKEYBLOB.
constexpr u32 kEccBitLenAt = 0;
constexpr u32 kEccXAt = 4;
constexpr u32 kEccYAt = 68;
// Same offset as kEccXAt: the private blob holds the private value alone after the bit length,
// with no public point.
constexpr u32 kEccPrivateAt = 4;
constexpr u32 kEccField = 64;
// ECCCIPHERBLOB fields.
constexpr u32 kCipherXAt = 0;
constexpr u32 kCipherYAt = 64;
constexpr u32 kCipherHashAt = 128;
constexpr u32 kCipherAt = SKF_ECC_CIPHER_HEADER;
constexpr u32 kSm2Len = 32;
constexpr u32 kHashLen = 32;

static_assert(kRsaPrime1At + kRsaCrtValues * kRsaCrtField == SKF_RSA_PRI_BLOB_SIZE);
static_assert(kRsaExponentAt + kRsaExponentField == SKF_RSA_PUB_BLOB_SIZE);
static_assert(kEccYAt + kEccField == SKF_ECC_PUB_BLOB_SIZE);
static_assert(kEccPrivateAt + kEccField == SKF_ECC_PRI_BLOB_SIZE);
// The 4 is the u32 cipher length, which the header holds besides the point and the hash.
static_assert(kCipherHashAt + kHashLen + 4 == SKF_ECC_CIPHER_HEADER);
static_assert(SKF_SM2_RAW_HEADER == 2 * kSm2Len + kHashLen);
// Keeps the u32 sums of header and cipher length from wrapping. The raw header, 96 bytes, is
// smaller than this one, so the bound covers it too.
static_assert(u64{SKF_ECC_CIPHER_HEADER} + SKF_ECC_CIPHER_MAX < 0xFFFFFFFFu);

// Built byte by byte, so p needs no alignment and the host's byte order does not matter.
u32 LoadLe32(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}
void StoreLe32(u8* p, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

bool RsaKeyLenOk(u32 keyLen) { return keyLen == 128 || keyLen == 256; }

// The record's exponent, 1 to 4 bytes, below 2^24 (what a blob gives back).
bool RsaExponentOk(const BlkRsaKeyTag& rsa) {
  const u32 len = rsa.u4ExpLen;
  if (len == 0 || len > kRsaExponentField) return false;
  // The body runs only for a length of 4, at i = 0: 00 01 00 01 passes, 01 00 00 01 does not.
  for (u32 i = 0; i + 3 < len; ++i)
    if (rsa.e[i] != 0) return false;
  return true;
}

// The CRT fields of the record and of the private blob, in blob order.
u8* CrtField(BlkRsaKeyTag& rsa, u32 i) {
  // Both directions index this list, so its order must stay the blob's order.
  u8* const fields[kRsaCrtValues] = {rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv};
  return fields[i];
}
const u8* CrtField(const BlkRsaKeyTag& rsa, u32 i) {
  return CrtField(const_cast<BlkRsaKeyTag&>(rsa), i);
}

// The last len bytes of a blob field into the start of a record field.
bool TakeEnd(u8* dst, u32 capacity, const u8* field, u32 fieldSize, u32 len) {
  // For a field of 256 and len 128 this copies bytes 128 to 255; the bytes before them are not
  // examined. len must not exceed fieldSize. KvMemCopy reports success as 1, unlike the KV_OK
  // calls.
  return KvMemCopy(dst, capacity, field + fieldSize - len, len) == 1;
}
// len bytes placed at the end of a cleared blob field.
void PutEnd(u8* field, u32 fieldSize, const u8* src, u32 len) {
  // Does not write the leading bytes, so the caller must have cleared the blob. A len above
  // fieldSize would start before the field.
  std::memcpy(field + fieldSize - len, src, len);
}

u32 RsaBlobToKey(const u8* blob, bool isPrivate, BlkAsymKeyTag* key) {
  // The division drops a remainder: 1031 bits would pass as 128 bytes without the % 8 test below.
  const u32 bitLen = LoadLe32(blob + kRsaBitLenAt);
  const u32 keyLen = bitLen / 8;
  // An exponent of 2^24 or more would lose its top byte in the record's
  // three-byte exponent.
  if (bitLen % 8 != 0 || !RsaKeyLenOk(keyLen) || blob[kRsaExponentAt] != 0)
    return SKF_SAR_INVALID_PARAM;
  BlkRsaKeyTag& rsa = key->key.rsa;
  // Fixed at 3 with leading zeros kept: 65537 is stored as 01 00 01, and 3 as 00 00 03.
  rsa.u4ExpLen = 3;
  bool ok = TakeEnd(rsa.n, sizeof rsa.n, blob + kRsaModulusAt, kRsaBigField, keyLen) &&
            TakeEnd(rsa.e, sizeof rsa.e, blob + kRsaExponentAt, kRsaExponentField, 3);
  if (isPrivate) {
    ok = ok && TakeEnd(rsa.d, sizeof rsa.d, blob + kRsaPrivateExponentAt, kRsaBigField, keyLen);
    // Each CRT value is half the modulus long. For 1024 bits, Prime2 (i = 1) has its field at 524
    // + 128 = 652 and its 64 bytes start at 716.
    for (u32 i = 0; i < kRsaCrtValues && ok; ++i)
      ok = TakeEnd(CrtField(rsa, i), sizeof rsa.p, blob + kRsaPrime1At + i * kRsaCrtField,
                   kRsaCrtField, keyLen / 2);
  }
  if (!ok) return SKF_SAR_INVALID_PARAM;
  key->u4AlgId = KV_ASYM_RSA;
  key->u4KeyLen = keyLen;
  return KV_OK;
}

u32 EccBlobToKey(const u8* blob, bool isPrivate, BlkAsymKeyTag* key) {
  if (LoadLe32(blob + kEccBitLenAt) != kSm2Len * 8) return SKF_SAR_INVALID_PARAM;
  BlkSm2KeyTag& sm2 = key->key.sm2;
  // Only one half of the key is filled; the other stays zero from the clear in SkfRsaBlobToKey.
  const bool ok =
      isPrivate ? TakeEnd(sm2.d, sizeof sm2.d, blob + kEccPrivateAt, kEccField, kSm2Len)
                : TakeEnd(sm2.x, sizeof sm2.x, blob + kEccXAt, kEccField, kSm2Len) &&
                      TakeEnd(sm2.y, sizeof sm2.y, blob + kEccYAt, kEccField, kSm2Len);
  if (!ok) return SKF_SAR_INVALID_PARAM;
  key->u4AlgId = KV_ASYM_SM2;
  key->u4KeyLen = kSm2Len;
  return KV_OK;
}

u32 KeyToRsaBlob(const BlkAsymKeyTag& key, bool isPrivate, u8* blob) {
  const BlkRsaKeyTag& rsa = key.key.rsa;
  const u32 keyLen = key.u4KeyLen;
  // Checked before any write, because PutEnd relies on these lengths fitting their fields.
  if (!RsaKeyLenOk(keyLen) || !RsaExponentOk(rsa)) return SKF_SAR_INVALID_PARAM;
  StoreLe32(blob + kRsaAlgIdAt, SKF_ALG_RSA);
  StoreLe32(blob + kRsaBitLenAt, keyLen * 8);
  PutEnd(blob + kRsaModulusAt, kRsaBigField, rsa.n, keyLen);
  PutEnd(blob + kRsaExponentAt, kRsaExponentField, rsa.e, rsa.u4ExpLen);
  // A public blob ends after the exponent, at byte 268; going on would write past the caller's
  // buffer.
  if (!isPrivate) return KV_OK;
  PutEnd(blob + kRsaPrivateExponentAt, kRsaBigField, rsa.d, keyLen);
  for (u32 i = 0; i < kRsaCrtValues; ++i)
    PutEnd(blob + kRsaPrime1At + i * kRsaCrtField, kRsaCrtField, CrtField(rsa, i), keyLen / 2);
  return KV_OK;
}

u32 KeyToEccBlob(const BlkAsymKeyTag& key, bool isPrivate, u8* blob) {
  if (key.u4KeyLen != kSm2Len) return SKF_SAR_INVALID_PARAM;
  const BlkSm2KeyTag& sm2 = key.key.sm2;
  StoreLe32(blob + kEccBitLenAt, kSm2Len * 8);
  if (isPrivate) {
    PutEnd(blob + kEccPrivateAt, kEccField, sm2.d, kSm2Len);
  } else {
    PutEnd(blob + kEccXAt, kEccField, sm2.x, kSm2Len);
    PutEnd(blob + kEccYAt, kEccField, sm2.y, kSm2Len);
  }
  return KV_OK;
}

// Blob size of an algorithm id and private flag; 0 for an unknown pair.
u32 BlobSize(u32 algId, u32 isPrivate) {
  if (isPrivate > 1) return 0;
  if (algId == SKF_ALG_RSA) return isPrivate ? SKF_RSA_PRI_BLOB_SIZE : SKF_RSA_PUB_BLOB_SIZE;
  if (algId == SKF_ALG_SM2_1) return isPrivate ? SKF_ECC_PRI_BLOB_SIZE : SKF_ECC_PUB_BLOB_SIZE;
  return 0;
}

}  // namespace

extern "C" {

// Takes ECC blobs too, chosen by algId. No length is passed, so pBlob must hold the full BlobSize
// bytes for the pair.
u32 SkfRsaBlobToKey(const u8* pBlob, u32 algId, u32 isPrivate, BlkAsymKeyTag* pKey) {
  if (!pBlob || !pKey) return SKF_SAR_INVALID_PARAM;
  // Cleared before the pair is checked, so a refusal also leaves an empty record, and fields that
  // the blob does not supply are zero.
  KvMemSafeClear(pKey, sizeof *pKey);
  if (BlobSize(algId, isPrivate) == 0) return SKF_SAR_INVALID_PARAM;
  const u32 rv = algId == SKF_ALG_RSA ? RsaBlobToKey(pBlob, isPrivate != 0, pKey)
                                      : EccBlobToKey(pBlob, isPrivate != 0, pKey);
  // A copy that failed midway may have left part of a private key in the record.
  if (rv != KV_OK) KvMemSafeClear(pKey, sizeof *pKey);
  return rv;
}

// pKey's u4AlgId is not consulted: the caller must pass the algId that matches the key, and a
// pBlob of the full size for the pair.
u32 SkfKeyToBlob(const BlkAsymKeyTag* pKey, u32 algId, u32 isPrivate, u8* pBlob) {
  if (!pKey || !pBlob) return SKF_SAR_INVALID_PARAM;
  const u32 size = BlobSize(algId, isPrivate);
  if (size == 0) return SKF_SAR_INVALID_PARAM;
  // PutEnd needs the cleared fields. An unknown pair returns earlier and leaves pBlob untouched.
  KvMemSafeClear(pBlob, size);
  const u32 rv = algId == SKF_ALG_RSA ? KeyToRsaBlob(*pKey, isPrivate != 0, pBlob)
                                      : KeyToEccBlob(*pKey, isPrivate != 0, pBlob);
  if (rv != KV_OK) KvMemSafeClear(pBlob, size);
  return rv;
}

u32 SkfEccCipherToRaw(const u8* pBlob, u32 blobLen, u8* pOut, u32* pOutLen) {
  if (!pBlob || !pOutLen) return SKF_SAR_INVALID_PARAM;
  if (blobLen < SKF_ECC_CIPHER_HEADER) return SKF_SAR_DATA_LENGTH;
  const u32 cipherLen = LoadLe32(pBlob + SKF_ECC_CIPHER_LEN_AT);
  // A blob longer than its header and cipher is accepted and the rest ignored.
  if (cipherLen > SKF_ECC_CIPHER_MAX || u64{SKF_ECC_CIPHER_HEADER} + cipherLen > blobLen)
    return SKF_SAR_DATA_LENGTH;
  // A null pOut asks for this size only: 10 cipher bytes need 96 + 10 = 106.
  const u32 need = SKF_SM2_RAW_HEADER + cipherLen;
  if (!pOut) {
    *pOutLen = need;
    return KV_OK;
  }
  // *pOutLen keeps the caller's value here; the needed size is written only by the query or on
  // success.
  if (*pOutLen < need) return SKF_SAR_BUFFER_TOO_SMALL;
  // Raw order is x, y, hash, cipher. x comes from blob bytes 32 to 63, y from 96 to 127, skipping
  // the zero padding.
  std::memcpy(pOut, pBlob + kCipherXAt + kEccField - kSm2Len, kSm2Len);
  std::memcpy(pOut + kSm2Len, pBlob + kCipherYAt + kEccField - kSm2Len, kSm2Len);
  std::memcpy(pOut + 2 * kSm2Len, pBlob + kCipherHashAt, kHashLen);
  std::memcpy(pOut + SKF_SM2_RAW_HEADER, pBlob + kCipherAt, cipherLen);
  *pOutLen = need;
  return KV_OK;
}

// pBlob must hold SKF_ECC_CIPHER_HEADER plus the cipher length and must not overlap pRaw, since
// the header is zeroed before pRaw is read.
u32 SkfRawToEccCipher(const u8* pRaw, u32 rawLen, u8* pBlob) {
  if (!pRaw || !pBlob) return SKF_SAR_INVALID_PARAM;
  // The first test keeps the subtraction from wrapping. A rawLen of exactly 96 passes, as an empty
  // cipher.
  if (rawLen < SKF_SM2_RAW_HEADER || rawLen - SKF_SM2_RAW_HEADER > SKF_ECC_CIPHER_MAX)
    return SKF_SAR_DATA_LENGTH;
  const u32 cipherLen = rawLen - SKF_SM2_RAW_HEADER;
  // The header only: a blob of an empty cipher ends there.
  std::memset(pBlob, 0, SKF_ECC_CIPHER_HEADER);
  std::memcpy(pBlob + kCipherXAt + kEccField - kSm2Len, pRaw, kSm2Len);
  std::memcpy(pBlob + kCipherYAt + kEccField - kSm2Len, pRaw + kSm2Len, kSm2Len);
  std::memcpy(pBlob + kCipherHashAt, pRaw + 2 * kSm2Len, kHashLen);
  StoreLe32(pBlob + SKF_ECC_CIPHER_LEN_AT, cipherLen);
  std::memcpy(pBlob + kCipherAt, pRaw + SKF_SM2_RAW_HEADER, cipherLen);
  return KV_OK;
}

}  // extern "C"
