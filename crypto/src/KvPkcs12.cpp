// PKCS#12 files (RFC 7292): the MAC check, the SafeBag walk and the PFX
// reader, and PKCS#8 private keys (RFC 5208, RFC 5915 ECPrivateKey).
#include "KvPkcs12.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "KvAlgEcc.h"
#include "KvDer.h"
#include "KvEncDec.h"
#include "KvFile.h"
#include "KvHash.h"
#include "KvHmac.h"
#include "KvDerBuild.h"
#include "KvPbe.h"
#include "KvPkcs7Inner.h"

namespace {

using kvpbe::Bytes;
using kvpbe::Password;
using kvpbe::SecretBytes;

// Reads private keys and certificates out of PFX files and PKCS#8 blobs. A PFX goes through
// KvPfxParse, KvPfxParseData and ParsePfxTree, which checks the MAC first, thereby settling the
// password form, and then walks the bags of each ContentInfo. ParseBag and ParseBags call each
// other for nested bags and share one BagWalk, which carries the password, the output slots and
// the found flags. Key bags, shrouded bags and standalone PKCS#8 input end in
// kvcrypto_PKCS8_parse_prikey, which picks RSA or a curve. The PKCS#8 and PFX entry points wipe
// the key record when a read fails.
constexpr char kLocalKeyId[] = "1.2.840.113549.1.9.21";
constexpr char kX509Certificate[] = "1.2.840.113549.1.9.22.1";
constexpr char kPrimeField[] = "1.2.840.10045.1.1";
// Bounds the loop in ParsePfxTree: a ninth ContentInfo is not looked at, even if the key or
// certificate is still missing.
constexpr u32 kMaxContentInfos = 8;
// safeContentsBag inside safeContentsBag: far beyond any real file.
constexpr u32 kMaxBagNesting = 8;

// The values are the positions in kBagOids plus one, which is what the function BagType returns.
// Both lists must keep the same order; 0 stays free for an unknown OID.
enum BagType : u32 { kKeyBag = 1, kShroudedKeyBag, kCertBag, kCrlBag, kSecretBag, kSafeContentsBag };

const char* const kBagOids[] = {
    "1.2.840.113549.1.12.10.1.1", "1.2.840.113549.1.12.10.1.2", "1.2.840.113549.1.12.10.1.3",
    "1.2.840.113549.1.12.10.1.4", "1.2.840.113549.1.12.10.1.5", "1.2.840.113549.1.12.10.1.6",
};

// Maps a bagId to its enum value by its place in kBagOids: the third entry, ending in 10.1.3, has
// i = 2 and gives 3, kCertBag. An OID outside the table gives 0.
u32 BagType(const BlkBerTreeTag* oid) {
  const std::string text = kvpbe::OidText(oid);
  for (u32 i = 0; i < sizeof kBagOids / sizeof kBagOids[0]; ++i)
    if (text == kBagOids[i]) return i + 1;
  return 0;
}

using kvbuild::Node;

u32 ParseBytes(const Bytes& der, Node& out) {
  return kvbuild::Parse(der.data(), static_cast<u32>(der.size()), out);
}

// Owns an ECC context so that every early return releases it. The destructor also runs when
// initialisation failed and the handle is still null.
struct EccHandle {
  void* handle = nullptr;
  ~EccHandle() { KvEccRelease(&handle); }
};

// Constant-time comparison of two MACs of equal length.
bool SameBytes(const u8* a, const u8* b, u32 len) {
  u8 diff = 0;
  // Differences are collected over the full length with no early exit, so the running time does
  // not tell where the first mismatch is.
  for (u32 i = 0; i < len; ++i) diff |= static_cast<u8>(a[i] ^ b[i]);
  return diff == 0;
}

// Upper-case hexadecimal text of len bytes into a field of the curve block.
void HexField(const u8* bytes, u32 len, char* text) {
  // Each call writes two digits and a NUL that the next one overwrites, so 0A FF becomes "0AFF"
  // with one terminator at the end. The field needs 2 * len + 1 characters.
  for (u32 i = 0; i < len; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
}

// Demands an exact length, not a minimum, because callers then read the value at fixed offsets
// without further checks.
bool Primitive(const BlkBerTreeTag* node, u16 tag, u32 length) {
  return node && node->tag == tag && !node->constructed && node->value && node->length == length;
}

// ECParameters in the explicit prime-field form (SEC 1 C.2); only a known
// curve is accepted.
u32 ExplicitCurve(const BlkBerTreeTag* params, u32* curve) {
  // The fields are chained through null-tolerant steps, so a list that ends early leaves the later
  // pointers null and the checks below reject it.
  const BlkBerTreeTag* version = params->children;
  const BlkBerTreeTag* field = version ? version->next : nullptr;
  const BlkBerTreeTag* shape = field ? field->next : nullptr;
  const BlkBerTreeTag* base = shape ? shape->next : nullptr;
  const BlkBerTreeTag* order = base ? base->next : nullptr;
  const BlkBerTreeTag* cofactor = order ? order->next : nullptr;
  if (!version || version->tag != 0x02 || !field || field->tag != 0x30 || !field->children ||
      !shape || shape->tag != 0x30 || !shape->children)
    return KV_ERR_FAILED;
  if (kvpbe::OidText(field->children) != kPrimeField) return KV_ERR_NOT_SUPPORTED;
  // The block's hexadecimal fields hold numbers of at most 128 bytes, more
  // than any known curve has; a longer prime would overrun them.
  constexpr u32 kMaxFieldBytes = (sizeof BlkEccCurveParamTag{}.szP - 1) / 2;
  const BlkBerTreeTag* prime = field->children->next;
  if (!prime || prime->tag != 0x02 || !prime->value || prime->length < 2 ||
      prime->length > kMaxFieldBytes + 1)
    return KV_ERR_NOT_SUPPORTED;
  // The first octet of the prime INTEGER is taken as the sign octet and left out. A 256-bit prime
  // has length 33, so l is 32, a and b must be 32 octets each and the base point 65.
  const u32 l = prime->length - 1;
  const BlkBerTreeTag* a = shape->children;
  const BlkBerTreeTag* b = a->next;
  // The base point must be uncompressed, 04 followed by x and y of l octets each, which is why its
  // length is 2 * l + 1. The order needs a leading zero octet and then exactly l octets, and the
  // cofactor must fit in one octet.
  if (!Primitive(a, 0x04, l) || !Primitive(b, 0x04, l) || !Primitive(base, 0x04, 2 * l + 1) ||
      base->value[0] != 0x04 || !Primitive(order, 0x02, l + 1) || order->value[0] != 0 ||
      !Primitive(cofactor, 0x02, 1))
    return KV_ERR_FAILED;
  BlkEccCurveParamTag block{};
  block.u2BitLen = static_cast<u16>(8 * l);
  block.u2ByteLen = static_cast<u16>(l);
  block.u2FieldType = TINY_ECC_FIELD_PRIME;
  HexField(prime->value + 1, l, block.szP);
  HexField(a->value, l, block.szA);
  HexField(b->value, l, block.szB);
  HexField(base->value + 1, l, block.szGx);
  HexField(base->value + 1 + l, l, block.szGy);
  HexField(order->value + 1, l, block.szN);
  block.u1Cofactor = cofactor->value[0];
  EccHandle ecc;
  BlkEccCurveParamTag known{};
  u32 id = 0;
  // The library matches the numbers against its own curves. A result of TINY_ECC_CUSTOM means that
  // none matched, so parameters made up by the file are refused even when they initialise.
  if (KvEccInitWithCurve(&block, &ecc.handle) != KV_OK ||
      KvEccGetCurveParam(ecc.handle, &id, &known) != KV_OK || id == TINY_ECC_CUSTOM)
    return KV_ERR_NOT_SUPPORTED;
  *curve = id;
  return KV_OK;
}

// ECPrivateKey (RFC 5915) on a named curve into the key record.
u32 EcPrivateKey(u32 curve, const BlkBerTreeTag* octets, BlkAsymKeyTag* key) {
  // Length in octets of one coordinate and of the private scalar; 0 means that the id names no
  // usable curve.
  const u32 l = KvEccGetModLen(curve);
  EccHandle ecc;
  if (l == 0 || KvEccInit(curve, &ecc.handle) != KV_OK) return KV_ERR_NOT_SUPPORTED;
  Node inner;
  u32 rv = kvbuild::Parse(octets->value, octets->length, inner);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* version = inner->tag == 0x30 ? inner->children : nullptr;
  // The scalar must be exactly l octets. A shortened or padded one is refused, since l octets are
  // read from it below.
  if (!version || version->tag != 0x02 || !Primitive(version->next, 0x04, l)) return KV_ERR_FAILED;
  // The SM2 record has its own fixed arrays, so the curve length must equal their size before l
  // octets are copied into them.
  if (curve == KV_ASYM_SM2 && l != sizeof key->key.sm2.d) return KV_ERR_FAILED;
  const u8* d = version->next->value;
  u8 point[2 * 256];
  // The public point is computed from the scalar, x in the first l octets and y in the next l. A
  // public key stored in the ECPrivateKey is not consulted, so the two halves of the record cannot
  // disagree.
  rv = KvEccGetPubKey(ecc.handle, d, point);
  if (rv == KV_OK) {
    key->u4AlgId = curve;
    key->u4KeyLen = l;
    u8* x = curve == KV_ASYM_SM2 ? key->key.sm2.x : key->key.ecc.x;
    u8* y = curve == KV_ASYM_SM2 ? key->key.sm2.y : key->key.ecc.y;
    u8* priv = curve == KV_ASYM_SM2 ? key->key.sm2.d : key->key.ecc.d;
    std::memcpy(x, point, l);
    std::memcpy(y, point + l, l);
    std::memcpy(priv, d, l);
  }
  KvMemSafeClear(point, sizeof point);
  return rv;
}

// True when the bag's attribute SET holds a localKeyId. Only its presence counts: the value is not
// compared, so key and certificate are not matched by id.
bool Marked(const BlkBerTreeTag* attributes) {
  if (!attributes || attributes->tag != 0x31) return false;
  for (const BlkBerTreeTag* a = attributes->children; a; a = a->next)
    if (a->tag == 0x30 && a->children && kvpbe::OidText(a->children) == kLocalKeyId) return true;
  return false;
}

// State shared by one walk over all bags, nested ones included. The pointers refer to the caller's
// storage; *cert owns a KvMemAlloc block, and *found gathers the KV_P12_FOUND bits across calls.
struct BagWalk {
  Password pass;
  BlkAsymKeyTag* key;
  u8** cert;
  u32* certLen;
  u32* found;
};

// Declared ahead because ParseBag calls it for a nested SafeContents, while it calls ParseBag for
// each entry.
u32 ParseBags(const BlkBerTreeTag* safeContents, BagWalk& walk, u32 depth);

u32 ShroudedKey(const BlkBerTreeTag* value, BagWalk& walk) {
  // EncryptedPrivateKeyInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }
  if (!value || value->tag != 0x30 || !value->children) return KV_ERR_FAILED;
  // Holds the decrypted PrivateKeyInfo and is wiped on every return, including those after a
  // failed parse.
  SecretBytes plain;
  u32 rv = kvpbe::DecryptAfter(value->children, walk.pass, plain);
  if (rv != KV_OK) return rv;
  Node info;
  rv = ParseBytes(plain.data, info);
  if (rv != KV_OK) return rv;
  // Once decrypted, the content has the same form as a plain key bag and takes the same reader.
  return kvcrypto_PKCS8_parse_prikey(info->tag, info->children, walk.key);
}

u32 CertificateBag(const BlkBerTreeTag* value, bool marked, BagWalk& walk) {
  // CertBag ::= SEQUENCE { certId OID, certValue [0] EXPLICIT OCTET STRING }
  if (!value || value->tag != 0x30 || !value->children || value->children->tag != 0x06)
    return KV_ERR_FAILED;
  // Other certificate types are skipped without error, so one of them does not spoil a file that
  // also has an X.509 certificate.
  if (kvpbe::OidText(value->children) != kX509Certificate) return KV_OK;
  const BlkBerTreeTag* wrapper = value->children->next;
  const BlkBerTreeTag* octets = wrapper ? wrapper->children : nullptr;
  if (!octets || octets->tag != 0x04 || !octets->value || octets->length == 0) return KV_ERR_FAILED;
  // Comes after the structure checks on purpose: a malformed X.509 bag fails the walk even when it
  // is unmarked.
  if (!marked) return KV_OK;
  void* copy = nullptr;
  // The new block is allocated before the old one is freed, so a failed allocation leaves the
  // earlier certificate and its length as they were.
  const u32 rv = KvMemAlloc(&copy, octets->value, octets->length);
  if (rv != KV_OK) return rv;
  // A later marked certificate replaces an earlier one. *walk.cert must therefore be null or a
  // KvMemAlloc block whenever a walk starts.
  KvMemFree(reinterpret_cast<void**>(walk.cert));
  *walk.cert = static_cast<u8*>(copy);
  *walk.certLen = octets->length;
  *walk.found |= KV_P12_FOUND_CERT;
  return KV_OK;
}

// SafeBag ::= SEQUENCE { bagId OID, bagValue [0] EXPLICIT, bagAttributes SET OPTIONAL }
u32 ParseBag(const BlkBerTreeTag* bag, BagWalk& walk, u32 depth) {
  if (bag->tag != 0x30 || !bag->children || bag->children->tag != 0x06) return KV_ERR_FAILED;
  const u32 type = BagType(bag->children);
  // An unknown bag OID stops the whole walk, unlike CRL and secret bags, which are known but
  // skipped in the switch.
  if (type == 0) return KV_ERR_NOT_SUPPORTED;
  const BlkBerTreeTag* wrapper = bag->children->next;
  if (!wrapper || wrapper->tag != 0xA0 || !wrapper->children) return KV_ERR_FAILED;
  const BlkBerTreeTag* value = wrapper->children;
  // Bags without attributes (OpenSSL writes extra CA certificates so) are unmarked.
  const bool marked = Marked(wrapper->next);
  u32 rv = KV_OK;
  // Unmarked key bags are passed over before anything in them is read, so one with an unsupported
  // cipher does no harm. Certificate bags go on unmarked, because CertificateBag checks their form
  // first.
  switch (type) {
    case kKeyBag:
      if (!marked) return KV_OK;
      rv = kvcrypto_PKCS8_parse_prikey(value->tag, value->children, walk.key);
      break;
    case kShroudedKeyBag:
      if (!marked) return KV_OK;
      rv = ShroudedKey(value, walk);
      break;
    case kCertBag:
      return CertificateBag(value, marked, walk);
    case kSafeContentsBag:
      // The nested bags write to the same walk. Any marking on the container itself has no effect;
      // each inner bag needs its own.
      return ParseBags(value, walk, depth + 1);
    default:
      return KV_OK;
  }
  // Reached only from the two key cases, as the others return inside the switch. With several
  // marked keys the last one read stays in the record.
  if (rv == KV_OK) *walk.found |= KV_P12_FOUND_KEY;
  return rv;
}

// SafeContents ::= SEQUENCE OF SafeBag: every bag is read.
u32 ParseBags(const BlkBerTreeTag* safeContents, BagWalk& walk, u32 depth) {
  // The outermost list has depth 0, so depths 0 to 8 are read and a list at depth 9 is refused.
  // This bounds the recursion that a crafted chain of containers could cause.
  if (depth > kMaxBagNesting) return KV_ERR_FAILED;
  if (!safeContents || safeContents->tag != 0x30 || !safeContents->children) return KV_ERR_FAILED;
  for (const BlkBerTreeTag* bag = safeContents->children; bag; bag = bag->next) {
    const u32 rv = ParseBag(bag, walk, depth);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
struct MacParams {
  u32 hash = 0;
  const BlkBerTreeTag* expected = nullptr;
  const BlkBerTreeTag* salt = nullptr;
  u32 iterations = 1;
};

// Collects what the MAC check needs. Because digestInfo and macSalt are siblings, the salt is
// reached from the first child and the optional count from the salt.
u32 ReadMacData(const BlkBerTreeTag* macData, MacParams& m) {
  const BlkBerTreeTag* digestInfo = macData && macData->tag == 0x30 ? macData->children : nullptr;
  if (!digestInfo || digestInfo->tag != 0x30) return KV_ERR_FAILED;
  m.salt = digestInfo->next;
  if (!m.salt || m.salt->tag != 0x04 || !m.salt->value || m.salt->length == 0) return KV_ERR_FAILED;
  // Without a count the default of 1 from MacParams stands. One that is present must be an INTEGER
  // within the iteration bound, or the MAC is not attempted.
  if (const BlkBerTreeTag* count = m.salt->next) {
    if (count->tag != 0x02) return KV_ERR_FAILED;
    const u32 rv = kvpbe::ReadIterations(count, &m.iterations);
    if (rv != KV_OK) return rv;
  }
  const BlkBerTreeTag* alg = digestInfo->children;
  if (!alg || alg->tag != 0x30 || !alg->children) return KV_ERR_FAILED;
  if (KvDerOid2KvAlgId(alg->children, nullptr, &m.hash) != KV_OK || m.hash == 0)
    return KV_ERR_FAILED;
  m.expected = alg->next;
  if (!m.expected || m.expected->tag != 0x04) return KV_ERR_FAILED;
  return KV_OK;
}

// PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData MacData }
u32 PfxParts(const BlkBerTreeTag* root, const BlkBerTreeTag** authSafe, const BlkBerTreeTag** macData) {
  // A PFX needs all three elements here, so one without macData is refused before any content is
  // read.
  const BlkBerTreeTag* version = root->tag == 0x30 ? root->children : nullptr;
  if (!version || version->tag != 0x02 || !version->next || version->next->tag != 0x30 ||
      !version->next->next)
    return KV_ERR_FAILED;
  *authSafe = version->next;
  *macData = version->next->next;
  return KV_OK;
}

// The MAC decides which form of the password the file was made with: the
// given bytes, or for an empty password also the 00 00 form.
u32 CheckMac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const char* text,
             Password* pass) {
  *pass = kvpbe::FromText(text);
  u32 rv = kvpbe::VerifyMac(authSafe, macData, *pass);
  // Only an empty password gets a second try. If that fails too, the error of the first try is
  // returned and *pass keeps the first form.
  if (rv != KV_OK && pass->len == 0) {
    Password pair = *pass;
    pair.emptyAsPair = true;
    if (kvpbe::VerifyMac(authSafe, macData, pair) == KV_OK) {
      *pass = pair;
      rv = KV_OK;
    }
  }
  return rv;
}

// SafeContents of one ContentInfo: plain data, else encrypted data; empty
// when neither reads.
void SafeContentsOf(const BlkBerTreeTag* contentInfo, const Password& pass, SecretBytes& out) {
  if (kvp7::DecodeData(contentInfo, out.data) == KV_OK) return;
  // Clears whatever the first attempt left in the buffer, so that the encrypted reading starts
  // from nothing.
  out.Wipe();
  if (kvp7::DecodeEncryptedData(contentInfo, pass, out) != KV_OK) out.Wipe();
}

// Owns the certificate copy that the bag walk allocates, so it is freed on every way out of
// ParsePfxTree.
struct CertBuffer {
  u8* data = nullptr;
  u32 len = 0;
  ~CertBuffer() { KvMemFree(reinterpret_cast<void**>(&data)); }
};

// Works from the outside in: MAC, AuthenticatedSafe, then the SafeContents of each ContentInfo. It
// succeeds only when both a marked key and a marked certificate were found.
u32 ParsePfxTree(const BlkBerTreeTag* root, const char* text, BlkAsymKeyTag* key, u8* cert,
                 u32* certLen) {
  const BlkBerTreeTag *authSafe = nullptr, *macData = nullptr;
  u32 rv = PfxParts(root, &authSafe, &macData);
  if (rv != KV_OK) return rv;
  Password pass;
  // Must come before the walk: it rejects a wrong password or altered content, and pass now holds
  // the form, none or 00 00, that decryption has to use.
  rv = CheckMac(authSafe, macData, text, &pass);
  if (rv != KV_OK) return rv;
  // Without key encryption the AuthenticatedSafe holds the key in plain.
  SecretBytes authenticated;
  if (kvp7::DecodeData(authSafe, authenticated.data) != KV_OK || authenticated.data.empty())
    return KV_ERR_FAILED;
  Node contents;
  rv = ParseBytes(authenticated.data, contents);
  if (rv != KV_OK) return rv;
  if (contents->tag != 0x30) return KV_ERR_FAILED;
  // An empty AuthenticatedSafe is well formed but has nothing to find, hence a different error
  // from the structural ones.
  if (!contents->children) return KV_ERR_NOT_FOUND;
  CertBuffer found;
  u32 flags = 0;
  // The flags live outside the loop, so the key may come from one ContentInfo and the certificate
  // from another, as when only the key's safe is encrypted separately.
  BagWalk walk{pass, key, &found.data, &found.len, &flags};
  u32 index = 0;
  for (const BlkBerTreeTag* info = contents->children; info && index < kMaxContentInfos;
       info = info->next, ++index) {
    SecretBytes safeContents;
    SafeContentsOf(info, pass, safeContents);
    // An unreadable ContentInfo is passed over, whereas an error inside one that was read ends the
    // whole call below.
    if (safeContents.data.empty()) continue;
    Node bags;
    rv = ParseBytes(safeContents.data, bags);
    if (rv == KV_OK) rv = ParseBags(bags.Get(), walk, 0);
    if (rv != KV_OK) return rv;
    // Stops as soon as both are there; later ContentInfos are not read.
    if (flags == (KV_P12_FOUND_KEY | KV_P12_FOUND_CERT))
      return KvGetReturnData(found.data, found.len, cert, certLen);
  }
  return KV_ERR_FAILED;
}

// The caller's key record holds no part of a key after a failed read.
u32 WipedOnFailure(u32 rv, BlkAsymKeyTag* key) {
  if (rv != KV_OK) KvMemSafeClear(key, sizeof *key);
  return rv;
}

// PrivateKeyInfo, or EncryptedPrivateKeyInfo with a password (RFC 5208).
u32 DecodePkcs8(const u8* der, u32 len, const char* pass, BlkAsymKeyTag* key) {
  Node outer;
  u32 rv = kvbuild::Parse(der, len, outer);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* first = outer->children;
  // EncryptedPrivateKeyInfo starts with an AlgorithmIdentifier, PrivateKeyInfo with an INTEGER.
  if (!first || first->tag != 0x30) return kvcrypto_PKCS8_parse_prikey(outer->tag, first, key);
  // Null means that no password was given and is an error here, while "" is a valid empty
  // password. A plain PrivateKeyInfo has already returned above, its password ignored.
  if (!pass) return KV_ERR_BAD_ARGUMENT;
  SecretBytes plain;
  rv = kvpbe::DecryptAfter(first, kvpbe::FromText(pass), plain);
  if (rv != KV_OK) return rv;
  Node inner;
  rv = ParseBytes(plain.data, inner);
  if (rv != KV_OK) return rv;
  return kvcrypto_PKCS8_parse_prikey(inner->tag, inner->children, key);
}

}  // namespace

namespace kvpbe {

// Derives a MAC key as long as the digest from the password, the salt and the count, computes HMAC
// over the decoded authSafe content and compares it with the stored value. Any mismatch, in length
// too, gives KV_ERR_FAILED.
u32 VerifyMac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const Password& pass) {
  SecretBytes authenticated;
  Bytes& data = authenticated.data;
  if (!authSafe || !macData) return KV_ERR_FAILED;
  const u32 typeRv = kvp7::DecodeData(authSafe, data);
  if (typeRv != KV_OK || data.empty()) return KV_ERR_FAILED;
  MacParams m;
  u32 rv = ReadMacData(macData, m);
  if (rv != KV_OK) return rv;
  u32 macLen = 0;
  rv = KvHashGetParam(m.hash, nullptr, nullptr, &macLen);
  if (rv != KV_OK) return rv;
  u8 macKey[KV_HASH_MAX_DIGEST];
  u8 mac[KV_HASH_MAX_DIGEST];
  rv = Pkcs12Kdf(pass, m.salt->value, m.salt->length, KV_P12_ID_MAC, m.iterations, m.hash, macKey,
                 macLen);
  u32 outLen = sizeof mac;
  if (rv == KV_OK)
    rv = KvHmac(m.hash, macKey, macLen, data.data(), static_cast<u32>(data.size()), mac, &outLen);
  KvMemSafeClear(macKey, sizeof macKey);
  if (rv != KV_OK) return rv;
  if (m.expected->length != outLen || !m.expected->value ||
      !SameBytes(m.expected->value, mac, outLen))
    return KV_ERR_FAILED;
  return KV_OK;
}

}  // namespace kvpbe

extern "C" {

// A zero or negative passLen counts as an empty password; the text is not measured. Only the form
// without a terminator is tried, as the 00 00 form belongs to CheckMac.
u32 kvcrypto_PKCS12_verify_mac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData,
                               const char* pass, s32 passLen) {
  Password p;
  if (pass) {
    p.bytes = reinterpret_cast<const u8*>(pass);
    p.len = passLen > 0 ? static_cast<u32>(passLen) : 0;
  }
  return kvpbe::VerifyMac(authSafe, macData, p);
}

// Common end point for plain, shrouded and standalone keys. The caller passes the tag and first
// child of the outer SEQUENCE rather than its node.
u32 kvcrypto_PKCS8_parse_prikey(u16 tag, const BlkBerTreeTag* firstChild, BlkAsymKeyTag* key) {
  if (!key) return KV_ERR_BAD_ARGUMENT;
  // PrivateKeyInfo ::= SEQUENCE { version, privateKeyAlgorithm, privateKey OCTET STRING, ... }
  if (tag != 0x30 || !firstChild || firstChild->tag != 0x02) return KV_ERR_FAILED;
  const BlkBerTreeTag* alg = firstChild->next;
  if (!alg || alg->tag != 0x30 || !alg->children || alg->children->tag != 0x06) return KV_ERR_FAILED;
  u32 asym = 0;
  u32 rv = KvDerOid2KvAlgId(alg->children, &asym, nullptr);
  if (rv != KV_OK) return rv;
  // For RSA the algorithm OID says enough. Otherwise the parameters name the curve, by OID or by
  // explicit numbers, and its id replaces the general one in asym.
  if (asym != KV_ASYM_RSA) {
    const BlkBerTreeTag* params = alg->children->next;
    if (params && params->tag == 0x06)
      rv = KvDerOid2KvAlgId(params, &asym, nullptr);
    else if (params && params->tag == 0x30)
      rv = ExplicitCurve(params, &asym);
    else
      rv = KV_ERR_FAILED;
    if (rv != KV_OK) return rv;
  }
  const BlkBerTreeTag* octets = alg->next;
  if (!octets || octets->tag != 0x04 || !octets->value || octets->length == 0) return KV_ERR_FAILED;
  if (asym == KV_ASYM_RSA) return KvDerDecodePriKey(octets->value, octets->length, key);
  // Parameters can hold any OID the table knows, so this makes sure that asym now is a curve
  // before it is used as one.
  if (asym != KV_ASYM_SM2 && !(asym & KV_ASYM_CURVE_BIT)) return KV_ERR_NOT_SUPPORTED;
  return EcPrivateKey(asym, octets, key);
}

u32 KvPkcs8DecodePriKey(const u8* der, u32 len, const char* pass, BlkAsymKeyTag* key) {
  if (!der || len == 0 || !key) return KV_ERR_BAD_ARGUMENT;
  return WipedOnFailure(DecodePkcs8(der, len, pass, key), key);
}

u32 kvcrypto_PKCS12_parse_bags(const BlkBerTreeTag* safeContents, const char* pass,
                               BlkAsymKeyTag* key, u8** cert, u32* certLen, u32* found) {
  // Callers supply *found already initialised, since the walk only adds bits to it, and free *cert
  // afterwards.
  if (!key || !cert || !certLen || !found) return KV_ERR_BAD_ARGUMENT;
  BagWalk walk{kvpbe::FromText(pass), key, cert, certLen, found};
  return ParseBags(safeContents, walk, 0);
}

u32 KvPfxParseData(const u8* pfx, u32 len, const char* pass, BlkAsymKeyTag* key, u8* cert,
                   u32* certLen) {
  // The password must not be null here; "" stands for an empty one. cert may be null, but certLen
  // may not.
  if (!pfx || !pass || !key || !certLen) return KV_ERR_BAD_ARGUMENT;
  if (len == 0) return KV_ERR_FAILED;
  Node root;
  u32 rv = kvbuild::Parse(pfx, len, root);
  if (rv == KV_OK) rv = ParsePfxTree(root.Get(), pass, key, cert, certLen);
  // The key is also wiped when only the certificate could not be delivered, so a retry has to
  // parse again.
  return WipedOnFailure(rv, key);
}

u32 KvPfxParse(const char* path, const char* pass, BlkAsymKeyTag* key, u8* cert, u32* certLen) {
  if (!path || !pass || !key || !certLen) return KV_ERR_BAD_ARGUMENT;
  u8* data = nullptr;
  u32 len = 0;
  u32 rv = KvFileReadA(path, &data, &len);
  if (rv != KV_OK) return rv;
  rv = KvPfxParseData(data, len, pass, key, cert, certLen);
  // The file may carry the key unencrypted.
  KvMemSafeClear(data, len);
  KvMemFree(reinterpret_cast<void**>(&data));
  return rv;
}

}  // extern "C"
