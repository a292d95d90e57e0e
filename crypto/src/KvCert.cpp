// X.509 certificates (RFC 5280 section 4.1): parsing into BlkCertInfoTag,
// names, validity times, serial numbers, key usage and signature-algorithm OIDs.
#include "KvCert.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "KvAlgAsym.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvHash.h"
#include "KvSafeStr.h"
#include "KvTime.h"

namespace {

using kvbuild::Node;

// KvCertMake.cpp passes the same numbers to the hash and signing calls as plain literals, so a
// renumbering has to reach both places.
constexpr u32 kMd5 = 0x80000001, kSha1 = 0x80000002, kSha256 = 0x80000003, kSha384 = 0x80000004,
              kSha512 = 0x80000005, kSm3 = 0x80000006;
// The curve flag alone, without a particular curve, is the table key under which the ECDSA rows
// are filed.
constexpr u32 kAnyCurve = KV_ASYM_CURVE_BIT;

// One signature algorithm as a pair of key family and digest. A hash of 0 selects the OID to
// report when no digest is named.
struct SignOidRow {
  u32 asym;  // 1 RSA, 2 SM2, kAnyCurve any curve
  u32 hash;
  const char* oid;
};

// FindSignOid matches both columns exactly, so a pair without a row here, such as RSA with an
// unlisted digest, has no OID and KvAlgId2StrOid answers KV_ERR_BAD_ARGUMENT.
const SignOidRow kSignOids[] = {
    {KV_ASYM_RSA, 0, "1.2.840.113549.1.1.1"},       {KV_ASYM_RSA, kMd5, "1.2.840.113549.1.1.4"},
    {KV_ASYM_RSA, kSha1, "1.2.840.113549.1.1.5"},   {KV_ASYM_RSA, kSha256, "1.2.840.113549.1.1.11"},
    {KV_ASYM_RSA, kSha384, "1.2.840.113549.1.1.12"}, {KV_ASYM_RSA, kSha512, "1.2.840.113549.1.1.13"},
    {KV_ASYM_RSA, kSm3, "1.2.156.10197.1.504"},     {KV_ASYM_SM2, 0, "1.2.156.10197.1.301.1"},
    {KV_ASYM_SM2, kSm3, "1.2.156.10197.1.501"},     {kAnyCurve, 0, "1.2.840.10045.4.3"},
    {kAnyCurve, kSha1, "1.2.840.10045.4.1"},        {kAnyCurve, kSha256, "1.2.840.10045.4.3.2"},
    {kAnyCurve, kSha384, "1.2.840.10045.4.3.3"},    {kAnyCurve, kSha512, "1.2.840.10045.4.3.4"},
};

// One element of the caller's bytes, as it stands there.
struct Span {
  const u8* at = nullptr;
  u32 len = 0;
};

// Steps over the element at *cursor; false when none fits.
bool NextElement(const u8*& cursor, u32& remaining, Span& element) {
  // KvBerParse is given just the bytes left in the enclosing element. On failure the cursor, the
  // count and the span keep their old values.
  BlkBerItemTag h{};
  if (remaining == 0 || KvBerParse(cursor, remaining, &h) != KV_OK) return false;
  element.at = cursor;
  element.len = h.headerLen + h.length;
  cursor += element.len;
  remaining -= element.len;
  return true;
}

// Contents of the element at span (after its header).
void EnterElement(const Span& span, const u8*& cursor, u32& remaining) {
  // Expects a span that already parsed once, either through NextElement or as the whole
  // certificate in KvCertParse. The header is read again because a span keeps the total length
  // alone.
  BlkBerItemTag h{};
  KvBerParse(span.at, span.len, &h);
  cursor = span.at + h.headerLen;
  remaining = h.length;
}

// Walks the parsed tree and the caller's bytes in lockstep: the node gives tags and children, the
// span gives the position in the original buffer. Both must start at the same element and advance
// together through Next, otherwise a recorded pointer would belong to a different field than the
// tag just checked.
struct TbsWalk {
  const BlkBerTreeTag* node;
  const u8* cursor;
  u32 remaining;
  Span span;
  // Moves node and bytes to the next element; false at the end.
  bool Next(const BlkBerTreeTag* next) {
    node = next;
    return node && NextElement(cursor, remaining, span);
  }
};

// signatureAlgorithm and signatureValue (RFC 5280 4.1.1.2, 4.1.1.3).
u32 ReadSignature(const BlkBerTreeTag* sigAlg, const BlkAsymKeyTag* issuerKey, u32* asym, u32* hash,
                  u8* signature, u32* signatureLen) {
  // The algorithm has to be known before the value is read, because KvDerTreeGetSignature takes it
  // as an argument to interpret the BIT STRING.
  u32 rv = KvDerGetAlgIdFromAlgSequence(sigAlg, asym, hash);
  if (rv != KV_OK) return rv;
  // A generic ECDSA identifier takes the issuer's curve.
  if (*asym == 0 || *asym == KV_ASYM_EC_NAMED) *asym = issuerKey ? issuerKey->u4AlgId : KV_ASYM_EC_NAMED;
  // signatureLen carries the buffer size in, which is why ParseTree sets it to the size of its
  // array before calling.
  return KvDerTreeGetSignature(sigAlg->next, *asym, signature, signatureLen);
}

// tbsCertificate fields in order (RFC 5280 4.1.2), recorded by position.
u32 ReadTbs(const BlkBerTreeTag* tbs, const Span& tbsSpan, BlkCertInfoTag* info) {
  // The recorded pointers lead into the caller's certificate buffer, not into the tree, so info
  // can be used after the tree is gone but not after that buffer is.
  TbsWalk w{nullptr, nullptr, 0, {}};
  EnterElement(tbsSpan, w.cursor, w.remaining);
  if (!w.Next(tbs->children)) return KV_ERR_FAILED;
  // The [0] version wrapper is optional: a version 1 certificate leaves it out, and the first
  // element is then already the serial number. When present it must hold an INTEGER, whose value
  // is not examined here.
  if (w.node->tag == 0xA0) {
    if (!w.node->children || w.node->children->tag != 0x02) return KV_ERR_FAILED;
    if (!w.Next(w.node->next)) return KV_ERR_FAILED;
  }
  if (w.node->tag != 0x02) return KV_ERR_FAILED;
  // Spans include the tag and length bytes, as the KvCertParse... functions for single fields
  // expect. A serial encoded as 02 01 05 is recorded with length 3, not 1.
  info->pSerial = w.span.at;
  info->u4SerialLen = w.span.len;
  if (!w.Next(w.node->next) || w.node->tag != 0x30) return KV_ERR_FAILED;  // signature
  if (!w.Next(w.node->next) || w.node->tag != 0x30) return KV_ERR_FAILED;
  info->pIssuer = w.span.at;
  info->u4IssuerLen = w.span.len;
  if (!w.Next(w.node->next) || w.node->tag != 0x30) return KV_ERR_FAILED;
  info->pValidity = w.span.at;
  info->i4ValidityLen = static_cast<s32>(w.span.len);
  if (!w.Next(w.node->next) || w.node->tag != 0x30) return KV_ERR_FAILED;
  info->pSubject = w.span.at;
  info->i4SubjectLen = static_cast<s32>(w.span.len);
  if (!w.Next(w.node->next) || w.node->tag != 0x30) return KV_ERR_FAILED;
  const u32 rv = KvDerTreeGetPublicKey(w.node, &info->pubKey);
  if (rv != KV_OK) return rv;
  // Mode 0 stops here and leaves the two extension fields as the caller set them; in other modes
  // they are set, to null and 0 when no extensions follow.
  if (info->mode == 0) return KV_OK;
  // Only the element right after subjectPublicKeyInfo is looked at.
  if (w.Next(w.node->next) && w.node->tag == 0xA3) {
    // The span starts at the [3] wrapper itself, so KvCertParseKeyUsage later sees A3 as the root
    // of its tree.
    info->pExtensions = w.span.at;
    info->u4ExtensionsLen = w.span.len;
  } else {
    info->pExtensions = nullptr;
    info->u4ExtensionsLen = 0;
  }
  return KV_OK;
}

// Decodes the signature first, then the fields, and verifies last. Since info is filled before
// verification, a failing return can leave it populated, and callers must go by the return value.
u32 ParseTree(const u8* cert, u32 len, const BlkBerTreeTag* root, const BlkAsymKeyTag* issuerKey,
              u8 withZa, BlkCertInfoTag* info) {
  const BlkBerTreeTag* tbs = root->tag == 0x30 ? root->children : nullptr;
  if (!tbs || tbs->tag != 0x30 || !tbs->next || tbs->next->tag != 0x30) return KV_ERR_FAILED;
  u8 signature[KV_CERT_SIGNATURE_MAX];
  u32 signatureLen = sizeof signature;
  u32 asym = 0, hash = 0;
  u32 rv = ReadSignature(tbs->next, issuerKey, &asym, &hash, signature, &signatureLen);
  if (rv != KV_OK) return rv;
  // Modes 0 and 1 skip the copy of the signature and its algorithms, yet the signature must still
  // decode or the parse fails.
  if (info->mode != 0 && info->mode != 1) {
    info->u4SignAlgId = asym;
    info->u4HashAlgId = hash;
    // The length field doubles as the capacity passed to KvGetReturnData, so it is set to the full
    // array size before the call.
    info->u4SignatureLen = KV_CERT_SIGNATURE_MAX;
    rv = KvGetReturnData(signature, signatureLen, info->signature, &info->u4SignatureLen);
    if (rv != KV_OK) return rv;
  }
  const u8* cursor = nullptr;
  u32 remaining = 0;
  // Steps inside the outer SEQUENCE so that the next element is tbsCertificate, matching the tbs
  // node.
  EnterElement(Span{cert, len}, cursor, remaining);
  Span tbsSpan;
  if (!NextElement(cursor, remaining, tbsSpan)) return KV_ERR_FAILED;
  rv = ReadTbs(tbs, tbsSpan, info);
  // Without an issuer key KV_OK means the structure was readable; no signature was checked.
  if (rv != KV_OK || !issuerKey) return rv;
  // The signature covers the tbsCertificate bytes exactly as received, header included. Hashing
  // the original span instead of a re-encoded tree keeps the digest independent of how the tree
  // would be written out.
  return KvAsymVerifySignatureMsg(issuerKey, withZa, hash, tbsSpan.at, tbsSpan.len, signature,
                                  signatureLen);
}

// 14 digits YYYYMMDDhhmmss from UTCTime or GeneralizedTime contents
// (RFC 5280 4.1.2.5: "Z" only, no fractions).
bool TimeDigits(const BlkBerTreeTag* time, char digits[KV_CERT_TIME_TEXT]) {
  // The contents are not terminated, so the length picks the form: 11 is YYMMDDhhmmZ, 13 adds
  // seconds, and 15 with tag 24 is the four-digit-year form.
  const u32 n = time->length;
  const char* v = reinterpret_cast<const char*>(time->value);
  if (time->tag == 23 && (n == 11 || n == 13) && v[n - 1] == 'Z') {
    // Two-digit years below 50 are 20xx (RFC 5280 4.1.2.5.1).
    const bool twentieth = (v[0] - '0') * 10 + (v[1] - '0') >= 50;
    // A year of 49 becomes 2049 and 50 becomes 1950.
    std::memcpy(digits, twentieth ? "19" : "20", 2);
    // Copies n - 1 characters to drop the Z. With n of 11 that fills positions 2 to 11, and the
    // missing seconds become 00.
    std::memcpy(digits + 2, v, n - 1);
    if (n == 11) std::memcpy(digits + 12, "00", 2);
  } else if (time->tag == 24 && n == 15 && v[n - 1] == 'Z') {
    std::memcpy(digits, v, 14);
  } else {
    return false;
  }
  digits[14] = '\0';
  // Runs after the copying so that one loop covers both forms; a non-digit used in the century
  // arithmetic above is rejected here too.
  for (int i = 0; i < 14; ++i)
    if (digits[i] < '0' || digits[i] > '9') return false;
  return true;
}

// Expects digits already checked by TimeDigits. With at most four of them the result is at most
// 9999, which fits a u16.
u16 Number(const char* digits, int count) {
  u16 value = 0;
  for (int i = 0; i < count; ++i) value = static_cast<u16>(value * 10 + (digits[i] - '0'));
  return value;
}

u32 ParseElement(const u8* der, u32 len, Node& tree) {
  if (!der || len == 0) return KV_ERR_BAD_ARGUMENT;
  return kvbuild::Parse(der, len, tree);
}

const SignOidRow* FindSignOid(u32 asym, u32 hash) {
  // An id with the curve bit set is reduced to that bit, so named curves share the ECDSA rows;
  // other ids are compared as they are.
  const u32 family = (asym & KV_ASYM_CURVE_BIT) ? kAnyCurve : asym;
  for (const SignOidRow& row : kSignOids)
    if (row.asym == family && row.hash == hash) return &row;
  return nullptr;
}

}  // namespace

extern "C" {

u32 KvCertParse(const u8* cert, u32 len, const BlkAsymKeyTag* issuerKey, u8 withZa,
                BlkCertInfoTag* info) {
  if (!cert || len == 0 || !info) return KV_ERR_BAD_ARGUMENT;
  Node root;
  const u32 rv = kvbuild::Parse(cert, len, root);
  if (rv != KV_OK) return rv;
  return ParseTree(cert, len, root.Get(), issuerKey, withZa, info);
}

u32 KvCertParseDn(const u8* name, u32 len, char* text, u32* textLen) {
  Node tree;
  const u32 rv = ParseElement(name, len, tree);
  if (rv != KV_OK) return rv;
  return KvDerTreeGetDnFromSubject(tree.Get(), text, textLen);
}

u32 KvCertEncodeDn(const char* text, u8* der, u32* derLen) {
  if (!text || !derLen) return KV_ERR_BAD_ARGUMENT;
  Node name;
  u32 rv = KvDerTreeNewSubjectSequence(text, static_cast<u32>(std::strlen(text)), name.Out());
  kvbuild::Bytes flat;
  if (rv == KV_OK) rv = kvbuild::Flatten(name.Get(), flat);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(flat.data(), static_cast<u32>(flat.size()), der, derLen);
}

// Takes a UTC time node and returns 14 digits in local time. For example, 20240131230000 read on a
// machine at UTC+8 comes out as 20240201070000.
u32 X509ParseTime(const BlkBerTreeTag* time, char* text, u32* textLen) {
  if (!time || !textLen) return KV_ERR_BAD_ARGUMENT;
  if (!time->value || time->length == 0) return KV_ERR_FAILED;
  char digits[KV_CERT_TIME_TEXT];
  if (!TimeDigits(time, digits)) return KV_ERR_FAILED;
  BlkSysTimeTag t{};
  t.year = Number(digits, 4);
  t.month = Number(digits + 4, 2);
  t.day = Number(digits + 6, 2);
  t.hour = Number(digits + 8, 2);
  t.minute = Number(digits + 10, 2);
  t.second = Number(digits + 12, 2);
  // A field out of range cannot be converted, and a local year past 9999 (the
  // notAfter 99991231235959Z of RFC 5280 4.1.2.5 east of UTC) has no place in
  // the 14 digits: in both cases the digits go out as read.
  if (KvSysTimeToLocal(&t) == KV_OK && t.year <= 9999) {
    char local[32];
    std::snprintf(local, sizeof local, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    // Copies just the 14 digits; the terminator TimeDigits stored at position 14 stays in place.
    std::memcpy(digits, local, 14);
  }
  return KvGetReturnString(digits, 14, text, textLen);
}

// Either output is skipped when its length pointer is null, which is how KvCertGetParam fetches
// one time without supplying a buffer for the other.
u32 KvCertParseValidity(const u8* validity, u32 len, char* notBefore, u32* notBeforeLen,
                        char* notAfter, u32* notAfterLen) {
  Node tree;
  u32 rv = ParseElement(validity, len, tree);
  if (rv != KV_OK) return rv;
  if (tree->tag != 0x30) return KV_ERR_FAILED;
  const BlkBerTreeTag* first = tree->children;
  if (notBeforeLen) {
    rv = X509ParseTime(first, notBefore, notBeforeLen);
    if (rv != KV_OK) return rv;
  } else if (!first) {
    return KV_ERR_FAILED;
  }
  if (!first || !notAfterLen) return KV_OK;
  // With a single element in the SEQUENCE, first->next is null and X509ParseTime answers
  // KV_ERR_BAD_ARGUMENT.
  return X509ParseTime(first->next, notAfter, notAfterLen);
}

u32 KvCertParseSn(const u8* serial, u32 len, u8* out, u32* outLen) {
  Node tree;
  const u32 rv = ParseElement(serial, len, tree);
  if (rv != KV_OK) return rv;
  if (tree->tag != 0x02 || tree->constructed || !tree->value || tree->length == 0) return KV_ERR_FAILED;
  // Returns the INTEGER contents without tag and length, keeping a leading zero byte: 02 02 00 FF
  // gives 00 FF.
  return KvGetReturnData(tree->value, tree->length, out, outLen);
}

u32 KvCertParseKeyUsage(const u8* extensions, u32 len, u32* keyUsage) {
  if (!keyUsage) return KV_ERR_BAD_ARGUMENT;
  Node tree;
  const u32 rv = ParseElement(extensions, len, tree);
  if (rv != KV_OK) return rv;
  return KvDerTreeGetKeyUsage(tree.Get(), keyUsage);
}

u32 KvCertGetParam(const u8* cert, u32 item, u8* out, u32* outLen) {
  if (!cert || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (item > KV_CERT_PARAM_SIGN_ALG) return KV_ERR_BAD_ARGUMENT;
  BlkBerItemTag h{};
  u32 rv = KvBerParse(cert, 0xFFFFFFFFu, &h);
  if (rv != KV_OK) return rv;
  BlkCertInfoTag info{};
  // u4SignAlgId is filled in by ParseTree only outside modes 0 and 1, and KV_CERT_PARAM_SIGN_ALG
  // needs it.
  info.mode = 2;
  // No issuer key is passed, so the signature is not verified, and a generic ECDSA identifier is
  // reported as KV_ASYM_EC_NAMED because no curve is available.
  rv = KvCertParse(cert, h.headerLen + h.length, nullptr, 1, &info);
  if (rv != KV_OK) return rv;
  if (item == KV_CERT_PARAM_SIGN_ALG)
    return KvGetReturnData(&info.u4SignAlgId, sizeof info.u4SignAlgId, out, outLen);
  char* text = reinterpret_cast<char*>(out);
  const u32 validityLen = static_cast<u32>(info.i4ValidityLen);
  if (item == KV_CERT_PARAM_NOT_BEFORE)
    return KvCertParseValidity(info.pValidity, validityLen, text, outLen, nullptr, nullptr);
  // Reached for an accepted item that is neither the signature algorithm nor notBefore.
  return KvCertParseValidity(info.pValidity, validityLen, nullptr, nullptr, text, outLen);
}

u32 KvAlgId2StrOid(u32 asymAlgId, u32 hashAlgId, char* text, u32 textSize) {
  if (!text || textSize == 0) return KV_ERR_BAD_ARGUMENT;
  const bool known = asymAlgId == KV_ASYM_RSA || asymAlgId == KV_ASYM_SM2 || (asymAlgId & KV_ASYM_CURVE_BIT);
  if (known) {
    const SignOidRow* row = FindSignOid(asymAlgId, hashAlgId);
    if (!row) return KV_ERR_BAD_ARGUMENT;
    KvStrCopy(text, textSize, row->oid);
    return KV_OK;
  }
  // Another algorithm: the digest's own OID, from its DigestInfo prefix
  // (SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING }).
  u8 prefix[KV_HASH_MAX_OID];
  const u32 n = KvHashGetOid(hashAlgId, prefix);
  // The two SEQUENCE headers take two bytes each, which puts the OID tag at offset 4 and its
  // length at 5. For SHA-256 the prefix has 19 bytes and the OID 9 contents bytes, so 6 + 9 = 15
  // fits.
  if (n < 6 || prefix[4] != 0x06 || 6u + prefix[5] > n) return KV_ERR_NOT_FOUND;
  return KvDerOidHex2Str(prefix + 4, text, textSize);
}

}  // extern "C"
