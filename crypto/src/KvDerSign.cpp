// ECC and SM2 signatures between raw r||s and DER (SEC 1 C.8, GM/T 0009),
// BIT STRING contents, subject public keys (RFC 5280 4.1.2.7) and the
// KeyUsage extension (RFC 5280 4.2.1.3).
#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvEncDec.h"

namespace {

using Bytes = std::vector<u8>;

// Converts signatures, public keys and key usage bits between raw octets and their DER forms.
// Signatures pass through one decoder that yields r||s as wide as the longer number, and
// innerPaddingEccSignature then widens both halves where a fixed size is wanted. BIT STRING
// contents, whether from a tree node or from encoded octets, go through DerBitStringRemovePadding
// before a signature, key or usage is read from them. Most results are handed over by
// KvGetReturnData, so the output-buffer rule stays in one place.
constexpr u32 kMaxSignatureInteger = 256;
// Despite their names, this and the next constant count octets: they size the buffers that receive
// BIT STRING contents.
constexpr u32 kMaxSignatureBits = 1024;
constexpr u32 kMaxKeyBits = 4096;
constexpr char kKeyUsageOid[] = "2.5.29.15";

// Reads the INTEGER at data within len: its number without one leading zero.
u32 ReadSignatureInteger(const u8* data, u32 len, const u8** number, u32* numberLen, u32* size) {
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  const u32 rv = KvDerGetTagAndLen(data, len, &tag, &length, &headerLen);
  if (rv != KV_OK) return rv;
  if (tag != 0x02 || length == 0) return KV_ERR_FAILED;
  const u8* p = data + headerLen;
  u32 n = length;
  // DER puts a zero octet before a positive number whose top bit is set. 02 02 00 80 gives the
  // number 80 with length 1 and size 4. The number zero, 02 01 00, gives length 0.
  if (p[0] == 0) {
    ++p;
    --n;
  }
  // Keeps r||s within the 2 * 256 octets that KvDerDecodeEccSignatureEx has on its stack.
  if (n > kMaxSignatureInteger) return KV_ERR_FAILED;
  *number = p;
  *numberLen = n;
  *size = headerLen + length;
  return KV_OK;
}

void PutRightAligned(u8* out, u32 width, const u8* number, u32 len) {
  if (width == 0) return;  // both numbers zero: an empty r||s
  // len must not exceed width, or the unsigned difference wraps. Both callers see to it: one takes
  // the longer length as width, the other refuses halves above byteLen. With width 4, 12 34
  // becomes 00 00 12 34.
  std::memset(out, 0, width - len);
  std::memcpy(out + (width - len), number, len);
}

// DER numbers the bits of a BIT STRING from the top bit down, while the usage mask counts from the
// lowest bit up, so each octet is mirrored: 0xA0 becomes 0x05.
u8 BitReverse(u8 b) {
  u8 r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<u8>(0x80u >> i);
  return r;
}

// Decodes the KeyUsage OCTET STRING content (a DER BIT STRING).
u32 ReadKeyUsage(const BlkBerTreeTag* octets, u32* keyUsage) {
  if (octets->tag != 0x04 || !octets->value) return KV_ERR_FAILED;
  // The first octet fills bits 0 to 7 of the result and the second bits 8 to 15. 03 02 05 A0 gives
  // 5; 03 03 07 00 80 gives 256.
  u8 bits[2] = {};
  u32 len = sizeof bits;
  const u32 rv = KvDerGetBitString2(octets->value, octets->length, bits, &len);
  if (rv != KV_OK) return rv;
  *keyUsage = BitReverse(bits[0]) + 256u * BitReverse(len > 1 ? bits[1] : 0);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 KvDerEncodeEccSignature(const u8* rs, u32 rsLen, u8* out, u32* outLen) {
  if (!rs || rsLen == 0 || rsLen % 2) return KV_ERR_FAILED;
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  const u32 half = rsLen / 2;
  if (half > KV_DER_ENCODE_MAX / 2) return KV_ERR_FAILED;
  // Six octets on top of each half leave room for what KvDerEncode adds around the number. A
  // 64-octet r||s has halves of 32 and gets 76 octets here.
  Bytes content(2 * (half + 6));
  u32 pos = KvDerEncode(0x02, rs, half, content.data());
  // KvDerEncode reports failure as 0, so a failed r skips s and both cases meet in one check.
  const u32 second = pos ? KvDerEncode(0x02, rs + half, half, content.data() + pos) : 0;
  if (second == 0) return KV_ERR_FAILED;
  pos += second;
  Bytes der(pos + 6);
  const u32 total = KvDerEncode(0x30, content.data(), pos, der.data());
  if (total == 0) return KV_ERR_FAILED;
  return KvGetReturnData(der.data(), total, out, outLen);
}

u32 KvDerEncodeSm2Signature(const u8* rs, u32 rsLen, u8* out, u32* outLen) {
  return KvDerEncodeEccSignature(rs, rsLen, out, outLen);
}

u32 KvDerDecodeEccSignature(const u8* der, u32 derLen, u8* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  u32 rv = KvDerGetTagAndLen(der, derLen, &tag, &length, &headerLen);
  if (rv != KV_OK) return rv;
  if (tag != 0x30) return KV_ERR_FAILED;
  const u8* cursor = der + headerLen;
  const u8 *r = nullptr, *s = nullptr;
  u32 rLen = 0, sLen = 0, size = 0;
  if ((rv = ReadSignatureInteger(cursor, length, &r, &rLen, &size)) != KV_OK) return rv;
  // The arguments that use size are evaluated before the call overwrites it with the size of s.
  if ((rv = ReadSignatureInteger(cursor + size, length - size, &s, &sLen, &size)) != KV_OK) return rv;
  // The width follows the numbers and not the curve: if r and s both fit in 31 octets, the result
  // has 62 even for a 32-octet curve. Callers that need a fixed size use the Ex variant.
  const u32 width = rLen > sLen ? rLen : sLen;
  Bytes rs(2 * width);
  PutRightAligned(rs.data(), width, r, rLen);
  PutRightAligned(rs.data() + width, width, s, sLen);
  return KvGetReturnData(rs.data(), 2 * width, out, outLen);
}

u32 innerPaddingEccSignature(u32 byteLen, const u8* rs, u32 rsLen, u8* out, u32* outLen) {
  if (byteLen == 0 || !rs || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (rsLen == 0 || rsLen % 2 || rsLen / 2 > byteLen) return KV_ERR_FAILED;
  // byteLen comes from callers: size the result in 64 bits and apply the
  // output-buffer rule before anything is allocated or written.
  const u64 need = 2 * static_cast<u64>(byteLen);
  if (need > 0xFFFFFFFFu) return KV_ERR_FAILED;
  const u32 half = rsLen / 2;
  // A missing or short buffer is answered here with the needed size, before out is written.
  if (!out || *outLen < need) return KvGetReturnData(nullptr, static_cast<u32>(need), out, outLen);
  const Bytes copy(rs, rs + rsLen);  // rs may lie inside out
  // For byteLen 32 and a 40-octet rs, each half of 20 is placed behind 12 zeros.
  PutRightAligned(out, byteLen, copy.data(), half);
  PutRightAligned(out + byteLen, byteLen, copy.data() + half, half);
  *outLen = static_cast<u32>(need);
  return KV_OK;
}

u32 KvDerDecodeEccSignatureEx(const u8* der, u32 derLen, u32 byteLen, u8* out, u32* outLen) {
  if (byteLen == 0 || !outLen) return KV_ERR_BAD_ARGUMENT;
  u8 rs[2 * kMaxSignatureInteger];
  u32 rsLen = sizeof rs;
  const u32 rv = KvDerDecodeEccSignature(der, derLen, rs, &rsLen);
  if (rv != KV_OK) return rv;
  // A number longer than byteLen is refused in this call, not cut.
  return innerPaddingEccSignature(byteLen, rs, rsLen, out, outLen);
}

u32 KvDerDecodeSm2Signature(const u8* der, u32 derLen, u8* out, u32* outLen) {
  return KvDerDecodeEccSignatureEx(der, derLen, 32, out, outLen);
}

u32 DerBitStringRemovePadding(const u8* content, u32 len, u8* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  if (!content || len == 0 || content[0] >= 8) return KV_ERR_FAILED;
  const u8 unused = content[0];
  // The count octet alone is an empty BIT STRING, which can have no unused bits.
  if (len == 1) {
    if (unused != 0) return KV_ERR_FAILED;
    *outLen = 0;
    return KV_OK;
  }
  const u32 rv = KvGetReturnData(content + 1, len - 1, out, outLen);
  // Clears the unused low bits of the last octet: content 05 A7 has the mask E0 and gives A0.
  // Without out the call was a size query and there is nothing to clear.
  if (rv == KV_OK && out) out[len - 2] &= static_cast<u8>(0xFF << unused);
  return rv;
}

u32 KvDerGetBitString(const BlkBerTreeTag* node, u8* out, u32* outLen) {
  if (!node || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (node->tag != 0x03 || !node->value || node->length == 0) return KV_ERR_FAILED;
  return DerBitStringRemovePadding(node->value, node->length, out, outLen);
}

u32 KvDerGetBitString2(const u8* der, u32 derLen, u8* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  const u32 rv = KvDerGetTagAndLen(der, derLen, &tag, &length, &headerLen);
  if (rv != KV_OK) return rv;
  if (tag != 0x03 || length == 0) return KV_ERR_FAILED;
  return DerBitStringRemovePadding(der + headerLen, length, out, outLen);
}

u32 KvDerTreeNewPubKey(const BlkAsymKeyTag* key, BlkBerTreeTag** node) {
  if (!key || !node) return KV_ERR_BAD_ARGUMENT;
  const u32 alg = key->u4AlgId;
  if (alg == KV_ASYM_RSA) {
    const BlkRsaKeyTag& rsa = key->key.rsa;
    if (key->u4KeyLen > sizeof rsa.n || rsa.u4ExpLen > sizeof rsa.e) return KV_ERR_BAD_ARGUMENT;
    BlkBerTreeTag *n = nullptr, *e = nullptr;
    u32 rv = KvDerTreeNewBigInt(rsa.n, key->u4KeyLen, &n);
    if (rv == KV_OK) rv = KvDerTreeNewBigInt(rsa.e, rsa.u4ExpLen, &e);
    // After this n is the SEQUENCE of modulus and exponent. The RSA branch returns that SEQUENCE
    // itself, while the curve branch below returns a BIT STRING.
    if (rv == KV_OK) rv = KvDerTreeNewParent2(0x30, &e, &n);
    if (rv != KV_OK) {
      KvBerTreeFree(n);
      KvBerTreeFree(e);
      return rv;
    }
    *node = n;
    return KV_OK;
  }
  u32 width = 0;
  const u8 *x = nullptr, *y = nullptr;
  if (alg == KV_ASYM_SM2) {
    width = 32;
    x = key->key.sm2.x;
    y = key->key.sm2.y;
  } else if (alg & KV_ASYM_CURVE_BIT) {
    width = key->u4KeyLen;
    // Doubled in 64 bits so that a huge key length cannot wrap past the check.
    if (2 * static_cast<u64>(width) > 2 * sizeof key->key.ecc.x) return KV_ERR_BAD_ARGUMENT;
    x = key->key.ecc.x;
    y = key->key.ecc.y;
  } else {
    return KV_ERR_BAD_ARGUMENT;
  }
  // Filling with 0x04 sets the first octet, the mark of an uncompressed point; the coordinates
  // overwrite the rest. A width of 32 gives 65 octets.
  Bytes point(1 + 2 * static_cast<size_t>(width), 0x04);
  std::memcpy(point.data() + 1, x, width);
  std::memcpy(point.data() + 1 + width, y, width);
  return KvDerTreeNewBitString(point.data(), static_cast<u32>(point.size()), node);
}

u32 KvDerTreeGetPubKeyFromBitString(const BlkBerTreeTag* bitString, u32 asymAlgId, BlkAsymKeyTag* key) {
  Bytes bits(kMaxKeyBits);
  u32 len = kMaxKeyBits;
  const u32 rv = KvDerGetBitString(bitString, bits.data(), &len);
  if (rv != KV_OK) return rv;
  return KvDerDecodePubKeyEx(bits.data(), len, asymAlgId, key);
}

u32 KvDerTreeGetPublicKey(const BlkBerTreeTag* spki, BlkAsymKeyTag* key) {
  if (!spki || spki->tag != 0x30) return KV_ERR_FAILED;
  BlkBerTreeTag* parts[2] = {};
  u32 count = 2;
  u32 rv = KvBerTreeGetChildren(spki, parts, &count);
  if (rv != KV_OK) return rv;
  if (count < 2) return KV_ERR_FAILED;
  u32 alg = 0;
  if ((rv = KvDerGetAlgIdFromAlgSequence(parts[0], &alg, nullptr)) != KV_OK) return rv;
  if ((rv = KvDerTreeGetPubKeyFromBitString(parts[1], alg, key)) != KV_OK) return rv;
  // The key must be of the algorithm that the AlgorithmIdentifier named.
  return key->u4AlgId == alg ? KV_OK : KV_ERR_FAILED;
}

u32 KvDerGetPubKeyViaSequence(const u8* der, u32 derLen, BlkAsymKeyTag* key) {
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  if (!der || KvDerGetTagAndLen(der, derLen, &tag, &length, &headerLen) != KV_OK || tag != 0x30)
    return KV_ERR_FAILED;
  const u8* cursor = der + headerLen;
  u32 remaining = length;
  u32 alg = 0;
  // cursor is passed by value and stays on the AlgorithmIdentifier, so it has to be skipped before
  // the BIT STRING is read.
  u32 rv = KvDerGetAsymAlgIdFromSequence(cursor, remaining, &alg);
  if (rv != KV_OK) return rv;
  if ((rv = KvDerSkipTlv(&cursor, &remaining, 0x30)) != KV_OK) return rv;
  if (remaining == 0) return KV_ERR_FAILED;
  u8 bits[kMaxSignatureBits];
  u32 len = sizeof bits;
  if ((rv = KvDerGetBitString2(cursor, remaining, bits, &len)) != KV_OK) return rv;
  return KvDerDecodePubKeyEx(bits, len, alg, key);
}

u32 KvDerTreeGetSignature(const BlkBerTreeTag* bitString, u32 asymAlgId, u8* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  u8 bits[kMaxSignatureBits];
  u32 len = sizeof bits;
  const u32 rv = KvDerGetBitString(bitString, bits, &len);
  if (rv != KV_OK) return rv;
  // An RSA signature is the plain content. Curve signatures are DER inside the BIT STRING and are
  // padded to the curve's width if KvEccGetModLen gives one.
  if (asymAlgId == KV_ASYM_RSA) return KvGetReturnData(bits, len, out, outLen);
  const u32 width = KvEccGetModLen(asymAlgId);
  if (width) return KvDerDecodeEccSignatureEx(bits, len, width, out, outLen);
  return KvDerDecodeEccSignature(bits, len, out, outLen);
}

u32 KvDerTreeGetKeyUsage(const BlkBerTreeTag* extensions, u32* keyUsage) {
  if (!keyUsage) return KV_ERR_BAD_ARGUMENT;
  if (!extensions || extensions->tag != 0xA3) return KV_ERR_FAILED;
  // Here and when no KeyUsage is found, the result is KV_OK with keyUsage untouched, so callers
  // must set it beforehand.
  if (!extensions->children) return KV_OK;
  const BlkBerTreeTag* list = extensions->children;
  if (list->tag != 0x30 || !list->children) return KV_ERR_FAILED;
  for (const BlkBerTreeTag* ext = list->children; ext; ext = ext->next) {
    if (ext->tag != 0x30) return KV_ERR_FAILED;
    BlkBerTreeTag* parts[3] = {};
    u32 count = 3;
    u32 rv = KvBerTreeGetChildren(ext, parts, &count);
    if (rv != KV_OK) return rv;
    if (count < 2 || parts[0]->tag != 0x06 || (count == 3 && parts[1]->tag != 0x01)) return KV_ERR_FAILED;
    // The critical BOOLEAN is optional, so the value is part 1 of 2 or part 2 of 3.
    const BlkBerTreeTag* octets = parts[count - 1];
    if (octets->tag != 0x04) return KV_ERR_FAILED;
    char oid[64];
    if ((rv = KvDerOid2Str(parts[0], oid, sizeof oid)) != KV_OK) return rv;
    if (std::strcmp(oid, kKeyUsageOid) == 0) return ReadKeyUsage(octets, keyUsage);
  }
  return KV_OK;
}

}  // extern "C"
