// Object identifiers between dotted text and DER (X.690 8.19), the maps from
// OIDs to the system's algorithm numbers, algorithm identifiers and the DER
// node builders over the BER trees.
#include "KvDer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvDerOid.h"

namespace {

// Translates algorithm identifiers between dotted OID text, DER octets, tree nodes and the
// system's algorithm numbers, and builds the DER nodes from which larger structures are put
// together. Text is parsed into arcs and packed into octets. In the other direction a node's
// octets become text again, and that text, not the octets, is the key searched for in two constant
// tables. Building an identifier goes from numbers through the same table to text and then to
// nodes. Nodes belong to the caller until they are linked under a parent, so the error paths turn
// on whether that link was made.
constexpr u32 kMd5 = 0x80000001, kSha1 = 0x80000002, kSha256 = 0x80000003, kSha384 = 0x80000004,
              kSha512 = 0x80000005, kSm3 = 0x80000006;
constexpr char kEcPublicKey[] = "1.2.840.10045.2.1";

// A zero means that the OID does not name that part: the SHA-1 digest row has asym 0, and a bare
// key or curve row has hash 0.
struct AlgRow {
  const char* oid;
  u32 asym;
  u32 hash;
};

// Signature, key, digest and curve OIDs. The first row of an (asym, hash)
// pair is also its OID when building identifiers.
const AlgRow kAlgRows[] = {
    {"1.2.840.113549.1.1.1", 1, 0},
    {"1.3.14.3.2.26", 0, kSha1},
    {"1.2.156.10197.1.301", 2, 0},
    {"1.2.156.10197.1.301.1", 2, 0},
    {"1.2.156.10197.1.301.2", 2, 0},
    {"1.2.156.10197.1.301.3", 2, 0},
    {"1.2.156.10197.1.401", 0, kSm3},
    {"1.2.840.113549.1.1.5", 1, kSha1},
    {"1.3.14.3.2.29", 1, kSha1},
    {"1.2.840.113549.1.1.4", 1, kMd5},
    {"1.2.840.113549.1.1.11", 1, kSha256},
    {"1.2.840.113549.1.1.12", 1, kSha384},
    {"1.2.840.113549.1.1.13", 1, kSha512},
    {"1.2.156.10197.1.501", 2, kSm3},
    {"1.2.156.10197.1.504", 1, kSm3},
    {"1.3.6.1.4.1.4929.1.7", 4, 0},  // CFCA envelope cipher; 4 is read as SymmAlgId 3DES
    {"1.2.840.113549.2.5", 1, kMd5},
    {"2.16.840.1.101.3.4.2.1", 0, kSha256},
    {"2.16.840.1.101.3.4.2.2", 0, kSha384},
    {"2.16.840.1.101.3.4.2.3", 0, kSha512},
    {kEcPublicKey, 3, 0},
    {"1.3.132.0.31", 273, 0},
    {"1.2.840.10045.3.1.1", 257, 0},
    {"1.3.132.0.32", 274, 0},
    {"1.3.132.0.33", 258, 0},
    {"1.3.132.0.10", 275, 0},
    {"1.2.840.10045.3.1.7", 259, 0},
    {"1.3.132.0.34", 260, 0},
    {"1.3.132.0.35", 261, 0},
    {"1.2.840.10045.4.1", 3, kSha1},
    {"1.2.840.10045.4.3.2", 3, kSha256},
    {"1.2.840.10045.4.3.3", 3, kSha384},
    {"1.2.840.10045.4.3.4", 3, kSha512},
};

// Rows for plain ciphers have hash 0, as no key is derived from a password there. A cbc of 0 marks
// the ECB OIDs of AES and DES.
struct PbeRow {
  const char* oid;
  u32 hash;
  u32 symm;
  u32 cbc;
};

// Password-based (PKCS#5, PKCS#12) and plain cipher OIDs.
const PbeRow kPbeRows[] = {
    {"1.2.840.113549.1.12.1.1", kSha1, 2048, 1},  {"1.2.840.113549.1.12.1.2", kSha1, 4096, 1},
    {"1.2.840.113549.1.12.1.3", kSha1, 4, 1},     {"1.2.840.113549.1.12.1.4", kSha1, 2, 1},
    {"1.2.840.113549.1.12.1.5", kSha1, 8192, 1},  {"1.2.840.113549.1.5.11", kSha1, 8192, 1},
    {"1.2.840.113549.1.12.1.6", kSha1, 32768, 1}, {"1.2.840.113549.1.5.3", kMd5, 1, 1},
    {"1.2.840.113549.1.5.6", kMd5, 8192, 1},      {"1.2.840.113549.1.5.10", kSha1, 1, 1},
    {"2.16.840.1.101.3.4.1.2", 0, 8, 1},          {"2.16.840.1.101.3.4.1.1", 0, 8, 0},
    {"2.16.840.1.101.3.4.1.22", 0, 16, 1},        {"2.16.840.1.101.3.4.1.21", 0, 16, 0},
    {"2.16.840.1.101.3.4.1.41", 0, 32, 0},        {"2.16.840.1.101.3.4.1.42", 0, 32, 1},
    {"1.3.14.3.2.6", 0, 1, 0},                    {"1.3.14.3.2.7", 0, 1, 1},
    {"1.2.840.113549.3.7", 0, 4, 1},
};

// The curve numbers in kAlgRows, 257 to 261 and 273 to 275, have bit 0x100 in common. SM2 has a
// small number of its own and needs the separate test.
bool IsCurveOrSm2(u32 asym) { return asym == KV_ASYM_SM2 || (asym & KV_ASYM_CURVE_BIT) != 0; }

// Text of an OID node, or empty when the node is not an OID.
std::string OidText(const BlkBerTreeTag* node) {
  // A longer OID is cut to 255 characters without an error. It then matches no table row, since
  // those texts are far shorter.
  char text[256];
  if (KvDerOid2Str(node, text, sizeof text) != KV_OK) return {};
  return text;
}

const AlgRow* FindAlg(const std::string& oid) {
  for (const AlgRow& row : kAlgRows)
    if (oid == row.oid) return &row;
  return nullptr;
}

// The first match wins, so row order decides which OID is written: RSA with SHA-1 gives
// 1.2.840.113549.1.1.5 and not 1.3.14.3.2.29, and SM2 with hash 0 gives 1.2.156.10197.1.301. Put a
// new alias below the row it duplicates.
const AlgRow* FindAlgByNumbers(u32 asym, u32 hash) {
  for (const AlgRow& row : kAlgRows)
    if (row.asym == asym && row.hash == hash) return &row;
  return nullptr;
}

// Appends the X.690 base-128 form of one subidentifier.
void PutSubidentifier(u64 value, std::vector<u8>& out) {
  // Ten groups of 7 bits hold 70 bits, enough for any 64-bit value.
  u8 groups[10];
  int n = 0;
  // Groups are collected lowest first and written highest first, with 0x80 on all but the last.
  // 840 is 6 * 128 + 72 and becomes 86 48. The test comes at the end so that zero still yields one
  // octet.
  do {
    groups[n++] = static_cast<u8>(value & 0x7F);
    value >>= 7;
  } while (value);
  while (n > 1) out.push_back(static_cast<u8>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// Reads the decimal arcs of a dotted text; runs of full stops separate arcs.
bool ParseArcs(const char* text, size_t maxChars, std::vector<u32>& arcs) {
  // Looks one character past the limit, so a text that is too long is told from one that just
  // fits, without scanning further.
  const size_t n = strnlen(text, maxChars + 1);
  if (n > maxChars) return false;
  size_t i = 0;
  while (i < n) {
    // "1..2" therefore reads like "1.2", and stops at either end are ignored. Empty text gives no
    // arcs and still succeeds here; OidTextToContent turns it down for having fewer than two.
    if (text[i] == '.') {
      ++i;
      continue;
    }
    u64 value = 0;
    for (; i < n && text[i] != '.'; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + static_cast<u32>(text[i] - '0');
      // Checking after each digit keeps the value within 32 bits, so the next multiplication by 10
      // cannot overflow the 64-bit variable.
      if (value > 0xFFFFFFFFu) return false;
    }
    arcs.push_back(static_cast<u32>(value));
  }
  return true;
}

// Attaches child to parent, freeing the child when that fails.
u32 Attach(BlkBerTreeTag* parent, BlkBerTreeTag* child) {
  const u32 rv = KvBerTreeAddChild(parent, child);
  if (rv != KV_OK) KvBerTreeFree(child);
  return rv;
}

// The text goes in without its terminating zero. It is not checked against the tag's character set
// or time format, which is up to the caller.
u32 NewTextNode(u16 tag, const char* text, BlkBerTreeTag** node) {
  if (!text) return KV_ERR_BAD_ARGUMENT;
  return KvDerTreeNew(tag, reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)), node);
}

}  // namespace

namespace kvder {

// contentLen is an output only, not a capacity: content must have room for kOidContentMax octets.
// Neither is written on failure.
u32 OidTextToContent(const char* text, size_t maxChars, u8* content, u32* contentLen) {
  if (!text || !content || !contentLen) return KV_ERR_BAD_ARGUMENT;
  std::vector<u32> arcs;
  if (!ParseArcs(text, maxChars, arcs) || arcs.size() < 2) return KV_ERR_FAILED;
  // Only arcs 0, 1 and 2 exist at the top, and below 0 and 1 only 0 to 39;
  // the pair shares one octet here.
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || 40u * arcs[0] + arcs[1] >= 128) return KV_ERR_FAILED;
  std::vector<u8> out;
  // For 1.2.840.113549 this octet is 40 * 1 + 2 = 42, or 0x2A; the arcs from the third on follow
  // in base 128.
  out.push_back(static_cast<u8>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) PutSubidentifier(arcs[i], out);
  if (out.size() > kOidContentMax) return KV_ERR_FAILED;
  std::memcpy(content, out.data(), out.size());
  *contentLen = static_cast<u32>(out.size());
  return KV_OK;
}

}  // namespace kvder

extern "C" {

// outLen does not tell the size of out. The caller must provide room for two header octets plus
// the longest content, as the KV_DER_OID_MAX buffers here do.
u32 KvDerOidStr2Hex(const char* text, u8* out, u32* outLen) {
  if (!text || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  u8 content[kvder::kOidContentMax];
  u32 contentLen = 0;
  const u32 rv = kvder::OidTextToContent(text, KV_DER_OID_TEXT_MAX, content, &contentLen);
  if (rv != KV_OK) return rv;
  out[0] = 0x06;
  // Written as a single short-form length octet, which is valid DER only while kOidContentMax
  // stays below 128.
  out[1] = static_cast<u8>(contentLen);
  std::memcpy(out + 2, content, contentLen);
  *outLen = contentLen + 2;
  return KV_OK;
}

u32 KvDerOidHexValue2Str(const u8* content, u32 len, char* text, u32 textSize) {
  if (!content || len == 0 || !text) return KV_ERR_BAD_ARGUMENT;
  std::string result;
  char piece[48];
  u64 value = 0;
  bool first = true;
  // Each octet adds 7 bits to value until one without 0x80 ends the subidentifier. 2A 86 48 gives
  // 42, written as "1.2", then 6 * 128 + 72 = 840, written as ".840".
  for (u32 i = 0; i < len; ++i) {
    // The next shift by 7 would push bits 57 and up out of the 64-bit value, so this must be
    // tested before it.
    if (value >> 57) return KV_ERR_FAILED;  // an arc beyond 64 bits
    value = value << 7 | (content[i] & 0x7F);
    if (content[i] & 0x80) continue;
    if (first && (i == 0 || value < 80)) {
      // A one-octet first subidentifier splits as octet / 40 and octet mod 40;
      // so does a small one padded with 0x80 octets (not minimal, X.690 8.19.2).
      std::snprintf(piece, sizeof piece, "%u.%u", static_cast<unsigned>(value / 40),
                    static_cast<unsigned>(value % 40));
    } else if (first) {
      // A longer one exists only under arc 2 (X.690 8.19.4).
      std::snprintf(piece, sizeof piece, "2.%" PRIu64, value - 80);
    } else {
      std::snprintf(piece, sizeof piece, ".%" PRIu64, value);
    }
    result += piece;
    first = false;
    value = 0;
  }
  // A trailing arc whose last octet still has bit 0x80 set is dropped.
  if (textSize == 0) return KV_OK;
  // Text that does not fit is cut to textSize - 1 characters, and the result is still KV_OK:
  // "1.2.840" in a buffer of 4 becomes "1.2".
  const size_t n = result.size() < textSize ? result.size() : textSize - 1;
  std::memcpy(text, result.data(), n);
  text[n] = '\0';
  return KV_OK;
}

u32 KvDerOidHex2Str(const u8* derOid, char* text, u32 textSize) {
  // No input length is passed, so the caller must guarantee that derOid holds the two header
  // octets and as many more as the second one states. Only short-form lengths are accepted.
  if (!derOid || derOid[0] != 0x06 || derOid[1] >= 0x80 || derOid[1] == 0) return KV_ERR_FAILED;
  return KvDerOidHexValue2Str(derOid + 2, derOid[1], text, textSize);
}

u32 KvDerOid2Str(const BlkBerTreeTag* node, char* text, u32 textSize) {
  if (!node || node->tag != 0x06 || !node->value || node->length == 0) return KV_ERR_FAILED;
  return KvDerOidHexValue2Str(node->value, node->length, text, textSize);
}

u32 KvDerTreeNewOid(const char* text, BlkBerTreeTag** node) {
  if (!node) return KV_ERR_BAD_ARGUMENT;
  u8 der[KV_DER_OID_MAX];
  u32 len = 0;
  const u32 rv = KvDerOidStr2Hex(text, der, &len);
  if (rv != KV_OK) return rv;
  // Skips the tag and length octets, because the node takes both as separate arguments.
  return KvBerTreeNew(0x06, len - 2, der + 2, node);
}

// Either output may be null, and neither is written on failure. The number stored as asym can be a
// cipher: the envelope decoders read their symmetric algorithm through asymAlgId, where
// 1.3.6.1.4.1.4929.1.7 gives 4, the number kPbeRows uses for 1.2.840.113549.3.7.
u32 KvDerOid2KvAlgId(const BlkBerTreeTag* oid, u32* asymAlgId, u32* hashAlgId) {
  const std::string text = OidText(oid);
  const AlgRow* row = text.empty() ? nullptr : FindAlg(text);
  if (!row) return KV_ERR_FAILED;
  if (asymAlgId) *asymAlgId = row->asym;
  if (hashAlgId) *hashAlgId = row->hash;
  return KV_OK;
}

u32 KvDerOid2PBEKvAlgId(const BlkBerTreeTag* oid, u32* hashAlgId, u32* symmAlgId, u32* cbc) {
  // Set before the lookup, so cbc holds 1 even when the call fails. The other two outputs change
  // only on a match.
  if (cbc) *cbc = 1;
  const std::string text = OidText(oid);
  if (text.empty()) return KV_ERR_FAILED;
  for (const PbeRow& row : kPbeRows) {
    if (text != row.oid) continue;
    if (hashAlgId) *hashAlgId = row.hash;
    if (symmAlgId) *symmAlgId = row.symm;
    if (cbc) *cbc = row.cbc;
    return KV_OK;
  }
  return KV_ERR_FAILED;
}

u32 KvDerGetAlgIdFromAlgSequence(const BlkBerTreeTag* algId, u32* asymAlgId, u32* hashAlgId) {
  if (!algId || algId->tag != 0x30 || !algId->children) return KV_ERR_FAILED;
  u32 asym = 0, hash = 0;
  u32 rv = KvDerOid2KvAlgId(algId->children, &asym, &hash);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* params = algId->children->next;
  // The general EC key OID names no curve; the parameters do. 1.2.840.10045.2.1 followed by
  // 1.2.840.10045.3.1.7 is first 3 and then 259. Without an OID as parameters the general number
  // stays.
  if (asym == KV_ASYM_EC_NAMED && params && params->tag == 0x06) {
    u32 curve = 0;
    rv = KvDerOid2KvAlgId(params, &curve, nullptr);
    // The table also knows digests and signatures, so an OID found there need not be a curve.
    // SHA-1 as parameter gives asym 0 and is refused.
    if (rv != KV_OK || !IsCurveOrSm2(curve)) return KV_ERR_FAILED;
    asym = curve;
  }
  if (asymAlgId) *asymAlgId = asym;
  if (hashAlgId) *hashAlgId = hash;
  return KV_OK;
}

u32 KvDerGetAsymAlgIdFromSequence2(const BlkBerTreeTag* algId, u32* asymAlgId) {
  if (!asymAlgId) return KV_ERR_BAD_ARGUMENT;
  u32 asym = 0;
  const u32 rv = KvDerGetAlgIdFromAlgSequence(algId, &asym, nullptr);
  if (rv != KV_OK) return rv;
  // A general EC number with no parameters leaves the curve unknown. The success above guarantees
  // that algId and its first child exist.
  if (asym == KV_ASYM_EC_NAMED && !algId->children->next) return KV_ERR_FAILED;
  *asymAlgId = asym;
  return KV_OK;
}

u32 KvDerGetAsymAlgIdFromSequence(const u8* der, u32 len, u32* asymAlgId) {
  BlkBerItemTag header{};
  if (KvBerParse(der, len, &header) != KV_OK || header.tag != 0x30) return KV_ERR_FAILED;
  BlkBerTreeTag* tree = nullptr;
  // Only the first element's own extent is passed on, so bytes after the SEQUENCE are ignored.
  u32 rv = KvBerTreeDeflat(der, header.headerLen + header.length, &tree);
  if (rv != KV_OK) return rv;
  rv = KvDerGetAsymAlgIdFromSequence2(tree, asymAlgId);
  KvBerTreeFree(tree);
  return rv;
}

// On success params belongs to the new sequence. If a step fails after the sequence was made, *out
// still holds the partial tree and the caller must free it, as KvDerTreeNewSignOid does.
u32 KvDerTreeNewSequenceOid(const char* oidText, BlkBerTreeTag* params, BlkBerTreeTag** out) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  u32 rv = KvDerTreeNewSequence(out);
  if (rv != KV_OK) return rv;
  BlkBerTreeTag* oid = nullptr;
  rv = KvDerTreeNewOid(oidText, &oid);
  if (rv == KV_OK) rv = Attach(*out, oid);
  if (rv != KV_OK) return rv;
  // Absent parameters are written as an explicit NULL element, the form RSA algorithm identifiers
  // use.
  if (!params) {
    rv = KvDerTreeNewNull(&params);
    if (rv != KV_OK) return rv;
    return Attach(*out, params);
  }
  // Attach is not used here because it would free params on failure, while the caller still owns
  // it and would free it again.
  return KvBerTreeAddChild(*out, params);
}

u32 KvDerTreeNewSignOid(u32 asymAlgId, u32 hashAlgId, BlkBerTreeTag** out) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (asymAlgId == KV_ASYM_RSA) {
    // Hash 0 selects the plain RSA key OID, 1.2.840.113549.1.1.1; a hash without an RSA row is an
    // error.
    const AlgRow* row = FindAlgByNumbers(KV_ASYM_RSA, hashAlgId);
    if (!row) return KV_ERR_BAD_ARGUMENT;
    BlkBerTreeTag* seq = nullptr;
    const u32 rv = KvDerTreeNewSequenceOid(row->oid, nullptr, &seq);
    if (rv != KV_OK) KvBerTreeFree(seq);
    else *out = seq;
    return rv;
  }
  // For curves and SM2 hashAlgId plays no part, since the result identifies the key: 259 gives a
  // SEQUENCE of 1.2.840.10045.2.1 and 1.2.840.10045.3.1.7.
  const AlgRow* curve = IsCurveOrSm2(asymAlgId) ? FindAlgByNumbers(asymAlgId, 0) : nullptr;
  if (!curve) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* params = nullptr;
  u32 rv = KvDerTreeNewOid(curve->oid, &params);
  if (rv != KV_OK) return rv;
  BlkBerTreeTag* seq = nullptr;
  rv = KvDerTreeNewSequenceOid(kEcPublicKey, params, &seq);
  if (rv != KV_OK) {
    // A parent link means that params already hangs under seq and goes with it. The test must come
    // before seq is freed, or it would read released memory.
    if (!params->parent) KvBerTreeFree(params);
    KvBerTreeFree(seq);
    return rv;
  }
  *out = seq;
  return KV_OK;
}

// params must be complete DER, as it is copied unchanged. With null params the RSA key OID gives
// 30 0D, its 11 octets, then 05 00. A non-null params with length 0 leaves the parameters out.
u32 KvDerEncodeAlg(const char* oidText, const u8* params, u32 paramsLen, u8* out, u32* outLen) {
  if (!outLen) return KV_ERR_BAD_ARGUMENT;
  u8 oid[KV_DER_OID_MAX];
  u32 oidLen = 0;
  const u32 rv = KvDerOidStr2Hex(oidText, oid, &oidLen);
  if (rv != KV_OK) return rv;
  static const u8 kNull[] = {0x05, 0x00};
  if (!params) paramsLen = sizeof kNull;
  const u64 content = static_cast<u64>(oidLen) + paramsLen;
  // Keeps the total with its header within 32 bits.
  if (content > 0xFFFFFFF0u) return KV_ERR_FAILED;
  // The 6 spare octets cover one tag octet and the longest length form, 0x84 plus four octets.
  std::vector<u8> der(6 + static_cast<size_t>(content));
  u32 pos = KvBerEncodeTag(0x30, der.data());
  pos += KvBerEncodeLen(static_cast<u32>(content), der.data() + pos);
  std::memcpy(der.data() + pos, oid, oidLen);
  std::memcpy(der.data() + pos + oidLen, params ? params : kNull, paramsLen);
  return KvGetReturnData(der.data(), pos + static_cast<u32>(content), out, outLen);
}

u32 DerTreeNew(u16 tag, BlkBerTreeTag** node) { return KvBerTreeNew(tag, 0, nullptr, node); }

u32 KvDerTreeNew(u16 tag, const u8* value, u32 len, BlkBerTreeTag** node) {
  // A null value makes an empty node, whatever len says.
  return KvBerTreeNew(tag, value ? len : 0, value, node);
}

u32 KvDerTreeNewBigInt(const u8* mag, u32 len, BlkBerTreeTag** node) {
  if (len && !mag) return KV_ERR_BAD_ARGUMENT;
  // DER wants the shortest INTEGER, so leading zeros of the big-endian magnitude are dropped. An
  // empty or all-zero magnitude ends up as the single octet 00.
  while (len && mag[0] == 0) {
    ++mag;
    --len;
  }
  if (len == 0) {
    static const u8 kZero = 0;
    return KvBerTreeNew(0x02, 1, &kZero, node);
  }
  // INTEGER is signed, so a set top bit would read as negative. Such magnitudes get a zero octet
  // in front: 80 becomes 00 80, which is 128.
  if (!(mag[0] & 0x80)) return KvBerTreeNew(0x02, len, mag, node);
  // len + 1 would wrap to zero below.
  if (len == 0xFFFFFFFFu) return KV_ERR_FAILED;
  std::vector<u8> content(static_cast<size_t>(len) + 1, 0);
  std::memcpy(content.data() + 1, mag, len);
  const u32 rv = KvBerTreeNew(0x02, len + 1, content.data(), node);
  KvMemSafeClear(content.data(), len + 1);  // magnitudes may be private exponents
  return rv;
}

u32 KvDerTreeNewInteger(u32 value, BlkBerTreeTag** node) {
  const u8 mag[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                     static_cast<u8>(value)};
  // The four octets are trimmed there: 1 is stored as 01, and 200 as 00 C8.
  return KvDerTreeNewBigInt(mag, 4, node);
}

u32 KvDerTreeNewBitString(const u8* bits, u32 len, BlkBerTreeTag** node) {
  if ((len && !bits) || len == 0xFFFFFFFFu) return KV_ERR_BAD_ARGUMENT;
  // The extra first octet stays zero. It is the count of unused bits in the last octet, so only
  // whole octets can be stored.
  std::vector<u8> content(static_cast<size_t>(len) + 1, 0);
  if (len) std::memcpy(content.data() + 1, bits, len);
  return KvBerTreeNew(0x03, len + 1, content.data(), node);
}

u32 KvDerTreeNewOctString(const u8* data, u32 len, BlkBerTreeTag** node) {
  return KvBerTreeNew(0x04, len, data, node);
}

u32 KvDerTreeNewNull(BlkBerTreeTag** node) { return KvBerTreeNew(0x05, 0, nullptr, node); }

u32 KvDerTreeNewUtf8(const char* text, u32 len, BlkBerTreeTag** node) {
  return KvBerTreeNew(0x0C, len, reinterpret_cast<const u8*>(text), node);
}

u32 KvDerTreeNewPrintableString(const char* text, BlkBerTreeTag** node) {
  return NewTextNode(0x13, text, node);
}

u32 KvDerTreeNewUtc(const char* text, BlkBerTreeTag** node) { return NewTextNode(0x17, text, node); }

u32 KvDerTreeNewGeneralizedTime(const char* text, BlkBerTreeTag** node) {
  return NewTextNode(0x18, text, node);
}

u32 KvDerTreeNewSequence(BlkBerTreeTag** node) { return KvBerTreeNew(0x30, 0, nullptr, node); }

u32 KvDerTreeNewSet(BlkBerTreeTag** node) { return KvBerTreeNew(0x31, 0, nullptr, node); }

// *node is both input and output: it is replaced by the new parent that holds it. On failure it is
// unchanged and still the caller's.
u32 KvDerTreeNewParent(u16 tag, BlkBerTreeTag** node) {
  if (!node || !*node) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* parent = nullptr;
  u32 rv = KvBerTreeNew(tag, 0, nullptr, &parent);
  if (rv != KV_OK) return rv;
  rv = KvBerTreeAddChild(parent, *node);
  if (rv != KV_OK) {
    KvBerTreeFree(parent);
    return rv;
  }
  *node = parent;
  return KV_OK;
}

// The parameters run second, then first, while the merge is given *first ahead of *second. On
// success *first is the parent and *second is null, so the caller has one tree to free.
u32 KvDerTreeNewParent2(u16 tag, BlkBerTreeTag** second, BlkBerTreeTag** first) {
  if (!second || !first || !*second || !*first) return KV_ERR_BAD_ARGUMENT;
  BlkBerTreeTag* parent = nullptr;
  const u32 rv = KvBerTreeMerge(tag, *first, *second, &parent);
  if (rv != KV_OK) return rv;
  *first = parent;
  *second = nullptr;
  return KV_OK;
}

// Clears the caller's pointer along with freeing the tree; other copies of that pointer become
// invalid.
void KvDerTreeFree(BlkBerTreeTag** node) {
  if (!node) return;
  KvBerTreeFree(*node);
  *node = nullptr;
}

}  // extern "C"
