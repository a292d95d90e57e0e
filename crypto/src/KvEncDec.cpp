// DER element writer and header readers, and the key codec between the key
// record and PKCS#1 (RFC 8017 A.1), SEC 1 uncompressed points and SM2 INTEGERs.
#include "KvEncDec.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvBer.h"
#include "KvCore.h"
#include "KvDerOid.h"

// Turns asymmetric key records into DER and back: RSA keys as PKCS#1 structures, public curve
// points as the octet 04 followed by x and y, and an SM2 private key as a lone INTEGER. Encoding
// goes through Append and KvDerEncode, which build nested content from the inside out in byte
// vectors. Decoding reads each header with KvBerParse and moves a cursor and a remaining count
// through the content. Record numbers are big-endian, and u4KeyLen says how many octets of a field
// count, so both directions must agree on it and on the layout asserted here.
static_assert(sizeof(BlkRsaKeyTag) == 2820, "BlkRsaKeyTag layout");
// The size above is 4 octets before e, three fields of 512 (e, n, d) and five of 256 (p, q, dp,
// dq, qinv): 4 + 1536 + 1280 = 2820. The literals 512 and 256 used further down depend on these
// widths.
static_assert(offsetof(BlkRsaKeyTag, e) == 4 && offsetof(BlkRsaKeyTag, n) == 516 &&
                  offsetof(BlkRsaKeyTag, d) == 1028 && offsetof(BlkRsaKeyTag, p) == 1540 &&
                  offsetof(BlkRsaKeyTag, q) == 1796 && offsetof(BlkRsaKeyTag, dp) == 2052 &&
                  offsetof(BlkRsaKeyTag, dq) == 2308 && offsetof(BlkRsaKeyTag, qinv) == 2564,
              "BlkRsaKeyTag offsets");
static_assert(sizeof(BlkAsymKeyTag) == 2828 && offsetof(BlkAsymKeyTag, key) == 8, "BlkAsymKeyTag layout");
static_assert(offsetof(BlkSm2KeyTag, y) == 32 && offsetof(BlkSm2KeyTag, d) == 64, "SM2 material layout");
static_assert(offsetof(BlkEccKeyTag, y) == 256 && offsetof(BlkEccKeyTag, d) == 512, "curve material layout");

namespace {

using Bytes = std::vector<u8>;

// A byte buffer wiped when it goes: it carries private key numbers.
struct SecretBytes {
  Bytes data;
  ~SecretBytes() {
    // Covers only the current size() octets of the current allocation. Code that puts private
    // numbers in must therefore size or reserve the vector before filling it.
    if (!data.empty()) KvMemSafeClear(data.data(), static_cast<u32>(data.size()));
  }
};

bool IsCurve(u32 alg) { return (alg & KV_ASYM_CURVE_BIT) != 0; }

// Appends one element written by KvDerEncode; false when it wrote nothing.
bool Append(Bytes& out, u32 tag, const u8* value, u32 len) {
  // The six octets beyond len leave room for the header and for the zero octet BuildContent may
  // put in front. The second resize cuts the vector to what was used; when KvDerEncode returns 0,
  // that is the old size again.
  const size_t at = out.size();
  out.resize(at + len + 6);
  const u32 n = KvDerEncode(tag, value, len, out.data() + at);
  out.resize(at + n);
  return n != 0;
}

// Content octets of an element by tag (not OBJECT IDENTIFIER).
bool BuildContent(u32 tag, const u8* value, u32 len, Bytes& content) {
  // An INTEGER takes the shortest form of an unsigned number: 00 00 80 is stripped to 80 and then
  // written as 00 80, since a set top bit would make it negative. A value of nothing but zeros is
  // stripped to nothing and comes back as a single 00.
  if (tag == 0x02) {
    while (len && value[0] == 0) {
      ++value;
      --len;
    }
    if (len == 0 || (value[0] & 0x80)) content.push_back(0x00);
  } else if (tag == 0x03) {
    content.push_back(0x00);  // no unused bits
  }
  if (len) content.insert(content.end(), value, value + len);
  return content.size() <= KV_DER_ENCODE_MAX;
}

// Reads the header of the element at data within len; fills tag/length/size.
bool ReadElement(const u8* data, u32 len, u16 tag, const u8** content, u32* contentLen, u32* size) {
  // The callers move on by size without a bounds check of their own, so they depend on KvBerParse
  // for the element lying within len. A different tag is reported just like a malformed header.
  BlkBerItemTag h{};
  if (KvBerParse(data, len, &h) != KV_OK || h.tag != tag) return false;
  *content = data + h.headerLen;
  *contentLen = h.length;
  *size = h.headerLen + h.length;
  return true;
}

// Drops one leading zero octet of an INTEGER's content.
void DropOneZero(const u8** p, u32* len) {
  // Takes off the sign octet of a minimal INTEGER and no more: 00 80 becomes 80, but 00 00 80
  // becomes 00 80. KvDerDecodeBigInt, in contrast, strips every leading zero.
  if (*len && (*p)[0] == 0) {
    ++*p;
    --*len;
  }
}

// Right-aligns a number of len octets at the start of field to width octets.
u32 RightAlign(u8* field, u32 len, u32 width) {
  if (len > width) return KV_ERR_BAD_ARGUMENT;
  // Source and target overlap, hence memmove, and the zero fill has to come after it. With len 127
  // and width 128 the number moves up by one octet and field[0] becomes 0. The field must hold
  // width octets, which is not checked here.
  std::memmove(field + (width - len), field, len);
  std::memset(field, 0, width - len);
  return KV_OK;
}

u32 DecodeRsaPublic(const u8* data, u32 len, BlkAsymKeyTag* key) {
  const u8* seq = nullptr;
  u32 seqLen = 0, size = 0;
  if (!ReadElement(data, len, 0x30, &seq, &seqLen, &size)) return KV_ERR_FAILED;
  const u8* n = nullptr;
  const u8* e = nullptr;
  u32 nLen = 0, eLen = 0, nSize = 0, eSize = 0;
  if (!ReadElement(seq, seqLen, 0x02, &n, &nLen, &nSize)) return KV_ERR_FAILED;
  // The exponent begins where the modulus element ended, and its reader gets only what is left of
  // the SEQUENCE, so it cannot take octets from behind it.
  if (!ReadElement(seq + nSize, seqLen - nSize, 0x02, &e, &eLen, &eSize)) return KV_ERR_FAILED;
  DropOneZero(&n, &nLen);
  DropOneZero(&e, &eLen);
  // The record's fields hold 512 octets; a longer exponent would overflow e.
  if (nLen == 0 || nLen > sizeof key->key.rsa.n || eLen > sizeof key->key.rsa.e) return KV_ERR_FAILED;
  key->u4AlgId = KV_ASYM_RSA;
  // Set after the sign octet is gone: a 2048-bit modulus has 257 content octets, 00 and then 256,
  // and gives a key length of 256.
  key->u4KeyLen = nLen;
  key->key.rsa.u4ExpLen = eLen;
  std::memcpy(key->key.rsa.n, n, nLen);
  std::memcpy(key->key.rsa.e, e, eLen);
  return KV_OK;
}

u32 DecodePoint(const u8* data, u32 len, u32 alg, u32 width, u8* x, u8* y, BlkAsymKeyTag* key) {
  // For width 32 the input must be exactly 65 octets. Testing width first refuses a curve whose
  // length came back as 0, which would otherwise match a single octet 04.
  if (width == 0 || len != 2 * width + 1 || data[0] != 0x04) return KV_ERR_FAILED;
  key->u4AlgId = alg;
  key->u4KeyLen = width;
  std::memcpy(x, data + 1, width);
  std::memcpy(y, data + 1 + width, width);
  return KV_OK;
}

u32 EncodeRsaPublic(const BlkAsymKeyTag* key, Bytes& out) {
  const BlkRsaKeyTag& rsa = key->key.rsa;
  if (key->u4KeyLen > sizeof rsa.n || rsa.u4ExpLen > sizeof rsa.e) return KV_ERR_BAD_ARGUMENT;
  Bytes content;
  // The two INTEGERs are gathered first because the SEQUENCE header needs their total length.
  // Their order, modulus before exponent, is what DecodeRsaPublic expects.
  if (!Append(content, 0x02, rsa.n, key->u4KeyLen) || !Append(content, 0x02, rsa.e, rsa.u4ExpLen) ||
      !Append(out, 0x30, content.data(), static_cast<u32>(content.size())))
    return KV_ERR_FAILED;
  return KV_OK;
}

u32 EncodeRsaPrivate(const BlkAsymKeyTag* key, Bytes& out) {
  const BlkRsaKeyTag& rsa = key->key.rsa;
  const u32 k = key->u4KeyLen, half = k / 2;
  if (k > sizeof rsa.n || rsa.u4ExpLen > sizeof rsa.e) return KV_ERR_BAD_ARGUMENT;
  // Room for the largest structure up front: a vector that grows would free
  // copies of the private numbers without wiping them.
  constexpr size_t kRoom = 3 + 3 * (512 + 6) + 5 * (256 + 6) + 6;
  SecretBytes content;
  // The room adds up to 3 + 1554 + 1310 + 6 = 2873 octets: the version, three large and five
  // half-size numbers with 6 spare each, and 6 for the outer header. It must grow with any field
  // added to the list below, or Append could reallocate.
  content.data.reserve(kRoom);
  out.reserve(kRoom);
  // Assigning this short list keeps the capacity reserved above.
  content.data = {0x02, 0x01, 0x00};  // version 0, two-prime
  // PKCS#1 fixes this order, and DecodeRsaPrivate reads the fields back by position. The five CRT
  // numbers take half the modulus length, 128 octets for a 256-octet key; the bound on k also
  // keeps half within their 256.
  const struct {
    const u8* v;
    u32 len;
  } parts[] = {{rsa.n, k}, {rsa.e, rsa.u4ExpLen}, {rsa.d, k},   {rsa.p, half},
               {rsa.q, half}, {rsa.dp, half},       {rsa.dq, half}, {rsa.qinv, half}};
  for (const auto& part : parts)
    if (!Append(content.data, 0x02, part.v, part.len)) return KV_ERR_FAILED;
  if (!Append(out, 0x30, content.data.data(), static_cast<u32>(content.data.size()))) return KV_ERR_FAILED;
  return KV_OK;
}

u32 EncodePoint(const u8* x, const u8* y, u32 width, Bytes& out) {
  out.push_back(0x04);
  out.insert(out.end(), x, x + width);
  out.insert(out.end(), y, y + width);
  return KV_OK;
}

// Reads the next INTEGER into field (capacity octets) and right-aligns it.
u32 ReadAligned(const u8** cursor, u32* remaining, u8* field, u32 capacity, u32 width) {
  // Decoding strips leading zeros, so a number may arrive shorter than its field's used width.
  // Aligning restores the fixed width that EncodeRsaPrivate reads; a number longer than width is
  // an error.
  u32 len = capacity;
  const u32 rv = KvDerDecodeBigInt(cursor, remaining, field, &len);
  if (rv != KV_OK) return rv;
  return RightAlign(field, len, width);
}

u32 DecodeRsaPrivate(const u8* content, u32 contentLen, BlkAsymKeyTag* key) {
  BlkRsaKeyTag& rsa = key->key.rsa;
  key->u4AlgId = KV_ASYM_RSA;
  const u8* cursor = content;
  u32 remaining = contentLen;
  u32 rv = KvDerSkipTlv(&cursor, &remaining, 0x02);  // version, not checked
  if (rv != KV_OK) return rv;
  u32 len = sizeof rsa.n;
  if ((rv = KvDerDecodeBigInt(&cursor, &remaining, rsa.n, &len)) != KV_OK) return rv;
  // The modulus length, without leading zeros, sets the width of every later field except e, so n
  // has to be read first. Since n fits 512 octets, k and half stay within the capacities of d and
  // the CRT fields.
  key->u4KeyLen = len;
  len = sizeof rsa.e;
  if ((rv = KvDerDecodeBigInt(&cursor, &remaining, rsa.e, &len)) != KV_OK) return rv;
  rsa.u4ExpLen = len;
  const u32 k = key->u4KeyLen, half = k / 2;
  if ((rv = ReadAligned(&cursor, &remaining, rsa.d, sizeof rsa.d, k)) != KV_OK) return rv;
  u8* const crt[] = {rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv};
  for (u8* field : crt)
    if ((rv = ReadAligned(&cursor, &remaining, field, 256, half)) != KV_OK) return rv;
  return KV_OK;
}

u32 DecodeSm2Private(const u8* content, u32 len, BlkAsymKeyTag* key) {
  key->u4AlgId = KV_ASYM_SM2;
  key->u4KeyLen = 32;
  DropOneZero(&content, &len);
  if (len > sizeof key->key.sm2.d) return KV_ERR_FAILED;
  std::memset(key->key.sm2.d, 0, sizeof key->key.sm2.d);
  // Shorter numbers are aligned to the right: 31 octets go to d + 1 and d[0] stays 0. The x and y
  // of the record are not touched here.
  std::memcpy(key->key.sm2.d + (32 - len), content, len);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 KvDerEncode(u32 tag, const void* value, u32 len, u8* out) {
  if (!out || tag > 0xFFFF) return 0;
  // A tag from 256 up stands for two octets, and the first must have its low five bits all set to
  // announce a second. 0x7F49 passes, while 0x0130 is refused.
  if (tag >= 256 && ((tag >> 8) & 0x1F) != 0x1F) return 0;
  const u8* bytes = static_cast<const u8*>(value);
  SecretBytes content;  // a copy first: value may lie inside out
  if (tag == 0x06) {
    if (!value) return 0;
    u8 oid[kvder::kOidContentMax];
    u32 oidLen = 0;
    // For an OBJECT IDENTIFIER, value is dotted text rather than octets, and the caller's len is
    // not used.
    if (kvder::OidTextToContent(static_cast<const char*>(value), 255, oid, &oidLen) != KV_OK) return 0;
    content.data.assign(oid, oid + oidLen);
  } else {
    // A null value with length 0 asks for an empty element, such as 05 00 for NULL. A pointer with
    // length 0, or a length without a pointer, gives 0.
    if ((!value && len) || (value && !len)) return 0;
    if (!value && tag == 0x02) {
      content.data.clear();  // an INTEGER with empty content, as asked
    } else if (!BuildContent(tag, bytes, len, content.data)) {
      return 0;
    }
  }
  const u32 size = static_cast<u32>(content.data.size());
  // Nothing is written to out before this point, so a return of 0 leaves it untouched. There is no
  // size argument; the caller must provide room for header and content.
  u32 pos = KvBerEncodeTag(static_cast<u16>(tag), out);
  pos += KvBerEncodeLen(size, out + pos);
  if (size) std::memcpy(out + pos, content.data.data(), size);
  return pos + size;
}

u32 KvDerGetTagAndLen(const u8* data, u32 len, u16* tag, u32* length, u32* headerLen) {
  if (!data || len == 0) return KV_ERR_BAD_ARGUMENT;
  BlkBerItemTag h{};
  const u32 rv = KvBerParse(data, len, &h);
  if (rv != KV_OK) return rv;
  if (tag) *tag = h.tag;
  if (length) *length = h.length;
  if (headerLen) *headerLen = h.headerLen;
  return KV_OK;
}

u32 KvDerGetElementLen(const u8* data, u32* lenOctets) {
  if (!data) return 0;
  // No input length is passed, so the caller must make sure the whole header can be read; the
  // content itself is not touched.
  const u32 tagOctets = (data[0] & 0x1F) == 0x1F ? 2u : 1u;
  const u8 first = data[tagOctets];
  u32 octets = 1;
  u64 length = 0;
  // Long form: for 30 82 01 0A, n is 2, octets becomes 3 and length 266, giving a total of 1 + 3 +
  // 266 = 270. Leading zero length octets count towards the header but not towards the four
  // significant ones allowed. A first octet of exactly 0x80 leaves length at 0.
  if (first > 0x80) {
    const u32 n = first & 0x7Fu;
    octets += n;
    u32 i = 0;
    while (i < n && data[tagOctets + 1 + i] == 0) ++i;
    if (n - i > 4) return 0;
    for (; i < n; ++i) length = length << 8 | data[tagOctets + 1 + i];
  } else if (first < 0x80) {
    length = first;
  }
  const u64 total = tagOctets + octets + length;
  if (total > 0xFFFFFFFFu) return 0;
  if (lenOctets) *lenOctets = octets;
  return static_cast<u32>(total);
}

u32 KvDerSkipTlv(const u8** cursor, u32* remaining, u16 tag) {
  if (!cursor || !remaining) return KV_ERR_BAD_ARGUMENT;
  u16 found = 0;
  u32 length = 0, headerLen = 0;
  const u32 rv = KvDerGetTagAndLen(*cursor, *remaining, &found, &length, &headerLen);
  if (rv != KV_OK) return rv;
  // Cursor and count change only after the tag has matched, so a caller may try another tag after
  // a failure.
  if (found != tag) return KV_ERR_FAILED;
  *cursor += headerLen + length;
  *remaining -= headerLen + length;
  return KV_OK;
}

u32 KvDerDecodeBigInt(const u8** cursor, u32* remaining, u8* out, u32* outLen) {
  if (!cursor || !remaining || !outLen) return KV_ERR_BAD_ARGUMENT;
  const u8* content = nullptr;
  u32 len = 0, size = 0;
  if (!*cursor || !ReadElement(*cursor, *remaining, 0x02, &content, &len, &size)) return KV_ERR_FAILED;
  *cursor += size;
  *remaining -= size;
  // The content is taken as an unsigned number, so a sign octet and any other leading zeros go.
  // Zero itself ends with length 0, and out may then be null.
  while (len && content[0] == 0) {
    ++content;
    --len;
  }
  // By now the cursor is already past the element. On this return *outLen still holds the capacity
  // the caller passed in, not the length needed.
  if (len > *outLen || (len && !out)) return KV_ERR_BUFFER_TOO_SMALL;
  if (len) std::memcpy(out, content, len);
  *outLen = len;
  return KV_OK;
}

u32 KvDerEncodePubKey(const BlkAsymKeyTag* key, u8* out, u32* outLen) {
  if (!key || !outLen) return KV_ERR_BAD_ARGUMENT;
  Bytes der;
  u32 rv = KV_OK;
  if (key->u4AlgId == KV_ASYM_RSA) {
    rv = EncodeRsaPublic(key, der);
  } else if (key->u4AlgId == KV_ASYM_SM2) {
    // EncodePoint copies u4KeyLen octets from each coordinate without checking, so the length has
    // to be bounded here.
    if (key->u4KeyLen > sizeof key->key.sm2.x) return KV_ERR_BAD_ARGUMENT;
    rv = EncodePoint(key->key.sm2.x, key->key.sm2.y, key->u4KeyLen, der);
  } else if (IsCurve(key->u4AlgId)) {
    if (key->u4KeyLen > sizeof key->key.ecc.x) return KV_ERR_BAD_ARGUMENT;
    rv = EncodePoint(key->key.ecc.x, key->key.ecc.y, key->u4KeyLen, der);
  }
  if (rv != KV_OK) return rv;
  return KvGetReturnData(der.data(), static_cast<u32>(der.size()), out, outLen);
}

u32 KvDerEncodePriKey(const BlkAsymKeyTag* key, u8* out, u32* outLen) {
  if (!key || !outLen) return KV_ERR_BAD_ARGUMENT;
  SecretBytes der;
  u32 rv = KV_OK;
  if (key->u4AlgId == KV_ASYM_RSA) {
    rv = EncodeRsaPrivate(key, der.data);
  } else if (key->u4AlgId == KV_ASYM_SM2) {
    if (key->u4KeyLen > sizeof key->key.sm2.d) return KV_ERR_BAD_ARGUMENT;
    // The vector starts empty and Append sizes it once before writing, so no reallocation leaves a
    // copy of d behind.
    if (!Append(der.data, 0x02, key->key.sm2.d, key->u4KeyLen)) rv = KV_ERR_FAILED;
  } else {
    rv = KV_ERR_NOT_SUPPORTED;  // no caller asks for other curves' private keys
  }
  if (rv != KV_OK) return rv;
  return KvGetReturnData(der.data.data(), static_cast<u32>(der.data.size()), out, outLen);
}

u32 KvDerDecodePubKeyEx(const u8* data, u32 len, u32 asymAlgId, BlkAsymKeyTag* key) {
  if (!data || !key || len == 0) return KV_ERR_BAD_ARGUMENT;
  // The record is cleared before decoding, so it loses its old contents even when the input is
  // then refused.
  std::memset(key, 0, sizeof *key);
  if (asymAlgId == KV_ASYM_SM2)
    return DecodePoint(data, len, KV_ASYM_SM2, 32, key->key.sm2.x, key->key.sm2.y, key);
  if (IsCurve(asymAlgId)) {
    const u32 width = KvEccGetModLen(asymAlgId);
    if (width > sizeof key->key.ecc.x) return KV_ERR_FAILED;
    return DecodePoint(data, len, asymAlgId, width, key->key.ecc.x, key->key.ecc.y, key);
  }
  if (asymAlgId == KV_ASYM_RSA) return DecodeRsaPublic(data, len, key);
  return KV_ERR_FAILED;
}

u32 KvDerDecodePubKey(const u8* data, u32 len, BlkAsymKeyTag* key) {
  if (!data || !key || len == 0) return KV_ERR_BAD_ARGUMENT;
  // With no algorithm id given, the form decides: 65 octets starting with 04 are read as SM2. A
  // point of another curve with 32-octet coordinates looks the same, so its caller must use
  // KvDerDecodePubKeyEx.
  if (len == 65 && data[0] == 0x04) return KvDerDecodePubKeyEx(data, len, KV_ASYM_SM2, key);
  BlkBerItemTag h{};
  // The SEQUENCE has to span the input exactly; DecodeRsaPublic does not compare the two lengths
  // itself.
  if (KvBerParse(data, len, &h) == KV_OK && h.tag == 0x30 && h.headerLen + h.length == len)
    return KvDerDecodePubKeyEx(data, len, KV_ASYM_RSA, key);
  return KV_ERR_FAILED;
}

u32 KvDerDecodePriKey(const u8* data, u32 len, BlkAsymKeyTag* key) {
  if (!data || !key || len == 0) return KV_ERR_BAD_ARGUMENT;
  BlkBerItemTag h{};
  const u32 rv = KvBerParse(data, len, &h);
  if (rv != KV_OK) return rv;
  const u8* content = data + h.headerLen;
  // The outer tag alone tells the two key kinds apart. Both decoders fill the record as they go,
  // so its contents count only when KV_OK is returned.
  if (h.tag == 0x30) return DecodeRsaPrivate(content, h.length, key);
  if (h.tag == 0x02) return DecodeSm2Private(content, h.length, key);
  return KV_ERR_FAILED;
}

}  // extern "C"
