// PKCS#10 certification requests (RFC 2986): the request information is built
// from a context that each call makes and wipes, the request is assembled
// from the caller's signature, and a request is taken apart and verified.
#include "KvCertReq.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

#include "KvAlgAsym.h"
#include "KvAlgEcc.h"
#include "KvBer.h"
#include "KvCert.h"
#include "KvCertReqContext.h"
#include "KvCertReqPassword.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvEncDec.h"

namespace {

using kvbuild::Bytes;
using kvbuild::Node;

// Encoding or signing a context that lacks its key or subject.
constexpr u32 kErrIncomplete = 0xE060000Fu;
constexpr char kChallengePasswordOid[] = "1.2.840.113549.1.9.7";
constexpr char kTemporaryKeyOid[] = "1.2.840.113549.1.9.63";
constexpr u32 kHashSm3 = 0x80000006u;
constexpr u32 kSignatureMax = kCertReqSignatureMax;
constexpr u32 kRsaTemporaryKeyMax = 1024;

// The size counts the terminating zero, hence 7 for six digits.
static_assert(sizeof(KV_CERTREQ_CHALLENGE_PASSWORD) == 7, "six decimal digits");

// The SM2 temporary key travels in a 136-byte block: a fixed header, then X
// and Y each followed by 32 zero bytes.
constexpr u8 kSm2BlockHeader[8] = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
constexpr u32 kSm2BlockSize = 136;
constexpr u32 kSm2BlockX = 8;
// The offsets follow from the layout: X starts at 8, Y at 8 + 32 + 32 = 72, and the zeros after Y
// end at 72 + 64 = 136.
constexpr u32 kSm2BlockY = 72;
constexpr u32 kSm2Len = 32;

// Tests a bit, not a list of curves, so a type can pass here and still have no known length;
// callers must deal with a zero from KvEccGetModLen.
bool IsCurve(u32 type) { return (type & KV_ASYM_CURVE_BIT) != 0; }

// Copying the text may throw; the exception becomes a return code here because the caller has C
// linkage.
u32 KvCertReqSetSubject(CertReqContext& ctx, const char* subject) {
  try {
    ctx.subject = subject;
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  return KV_OK;
}

// The byte length a key type must have: RSA 128, 256 or 512, SM2 32, a curve
// its own; 0 for a type or length that is refused.
bool KeyLengthFits(const BlkAsymKeyTag& key) {
  const u32 len = key.u4KeyLen;
  if (key.u4AlgId == KV_ASYM_RSA) return len == 128 || len == 256 || len == 512;
  if (key.u4AlgId == KV_ASYM_SM2) return len == kSm2Len;
  // The zero test matters: a curve type of unknown length would otherwise match a key that claims
  // length 0.
  if (IsCurve(key.u4AlgId)) return len != 0 && len == KvEccGetModLen(key.u4AlgId);
  return false;
}

// SubjectPublicKeyInfo: for RSA the BIT STRING holds the DER of RSAPublicKey,
// for SM2 and curves the uncompressed point.
u32 KvCertReqBuildPublicKeyInfo(const BlkAsymKeyTag& key, Node& out) {
  Node alg, bits;
  u32 rv = KvDerTreeNewSignOid(key.u4AlgId, 0, alg.Out());
  if (rv != KV_OK) return rv;
  if (key.u4AlgId == KV_ASYM_RSA) {
    // The largest accepted modulus is 512 bytes. Its INTEGER takes 4 + 1 + 512 = 517 bytes, an
    // exponent of the same size 517 more, and the outer header 4: 1038 in all, within these 1040.
    u8 der[kRsaTemporaryKeyMax + 16];
    u32 derLen = sizeof der;
    rv = KvDerEncodePubKey(&key, der, &derLen);
    if (rv == KV_OK) rv = KvDerTreeNewBitString(der, derLen, bits.Out());
  } else {
    rv = KvDerTreeNewPubKey(&key, bits.Out());
  }
  if (rv != KV_OK) return rv;
  return kvbuild::Make(0x30, {&alg, &bits}, out);
}

// The temporary key does not pass through KeyLengthFits, so its type is judged here: RSA becomes
// DER trimmed to its real length, SM2 the fixed block, and another type fails the whole request.
u32 TemporaryKeyBytes(const BlkAsymKeyTag& key, Bytes& out) {
  if (key.u4AlgId == KV_ASYM_RSA) {
    out.assign(kRsaTemporaryKeyMax, 0);
    u32 len = kRsaTemporaryKeyMax;
    const u32 rv = KvDerEncodePubKey(&key, out.data(), &len);
    out.resize(rv == KV_OK ? len : 0);
    return rv;
  }
  if (key.u4AlgId != KV_ASYM_SM2) return KV_ERR_FAILED;
  // The zero fill also supplies the 32 zero bytes that follow each coordinate.
  out.assign(kSm2BlockSize, 0);
  std::memcpy(out.data(), kSm2BlockHeader, sizeof kSm2BlockHeader);
  std::memcpy(out.data() + kSm2BlockX, key.key.sm2.x, kSm2Len);
  std::memcpy(out.data() + kSm2BlockY, key.key.sm2.y, kSm2Len);
  return KV_OK;
}

// Attribute whose value follows its type directly (no SET around it): the
// form that the certification authority reads.
u32 Attribute(const char* oid, Node& value, Node& out) {
  Node type;
  const u32 rv = kvbuild::Oid(oid, type);
  if (rv != KV_OK) return rv;
  return kvbuild::Make(0x30, {&type, &value}, out);
}

// [0] { challengePassword, temporary key }.
u32 KvCertReqBuildAttributes(const CertReqContext& ctx, Node& out) {
  Bytes keyBytes, wrapped;
  u32 rv = TemporaryKeyBytes(ctx.temporaryKey, keyBytes);
  Node version, keyOctets, keySequence, password, first, wrappedOctets, second;
  // Each step runs only while rv is still KV_OK, so the first error is the one returned and later
  // steps never use a node that was not built.
  if (rv == KV_OK) rv = KvDerTreeNewInteger(1, version.Out());
  if (rv == KV_OK)
    rv = KvDerTreeNewOctString(keyBytes.data(), static_cast<u32>(keyBytes.size()), keyOctets.Out());
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&version, &keyOctets}, keySequence);
  // The key sequence is flattened because it travels as the content of an OCTET STRING, not as a
  // child node; ReadTemporaryKey parses those bytes a second time.
  if (rv == KV_OK) rv = kvbuild::Flatten(keySequence.Get(), wrapped);
  if (rv == KV_OK)
    rv = KvDerTreeNewOctString(wrapped.data(), static_cast<u32>(wrapped.size()), wrappedOctets.Out());
  if (rv == KV_OK) rv = KvDerTreeNewPrintableString(KV_CERTREQ_CHALLENGE_PASSWORD, password.Out());
  if (rv == KV_OK) rv = Attribute(kChallengePasswordOid, password, first);
  if (rv == KV_OK) rv = Attribute(kTemporaryKeyOid, wrappedOctets, second);
  // The order is part of the format: ReadTemporaryKey takes the second attribute as the key by
  // position and does not compare its OID.
  if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&first, &second}, out);
  return rv;
}

u32 KvCertReqEncodeInfo(const CertReqContext& ctx, Bytes& der) {
  // Both parts must be set before encoding; the temporary key is optional.
  if (ctx.keySet != 1 || ctx.subject.empty()) return kErrIncomplete;
  Node version, name, keyInfo, attributes, info;
  u32 rv = KvDerTreeNewInteger(0, version.Out());
  if (rv == KV_OK)
    rv = KvDerTreeNewSubjectSequence(ctx.subject.c_str(), static_cast<u32>(ctx.subject.size()),
                                     name.Out());
  if (rv == KV_OK) rv = KvCertReqBuildPublicKeyInfo(ctx.publicKey, keyInfo);
  // Without a temporary key an empty [0] is still written, so the info has four children either
  // way. ReadTemporaryKey accepts the empty form as "no key".
  if (rv == KV_OK)
    rv = ctx.temporaryKeySet == 1 ? KvCertReqBuildAttributes(ctx, attributes)
                                  : kvbuild::Make(0xA0, {}, attributes);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&version, &name, &keyInfo, &attributes}, info);
  if (rv == KV_OK) rv = kvbuild::Flatten(info.Get(), der);
  return rv;
}

// AlgorithmIdentifier { OID, NULL } for every key type; short-form length.
u32 KvCertReqEncodeAlgId(const char* oidText, Bytes& der) {
  Node alg;
  u32 rv = KvDerTreeNewSequenceOid(oidText, nullptr, alg.Out());
  if (rv == KV_OK) rv = kvbuild::Flatten(alg.Get(), der);
  // The size test must come first, as it guards the read of der[1]. A length byte of 0x80 or more
  // would announce the long form, used for contents over 127 bytes.
  if (rv == KV_OK && (der.size() < 2 || der[1] >= 0x80)) rv = KV_ERR_FAILED;
  return rv;
}

// The subject key of an encoded info: SEQUENCE { INTEGER, Name, SPKI, ... }
// that fills exactly infoLen bytes.
u32 KvCertReqInfoGetPublicKey(const u8* info, u32 infoLen, BlkAsymKeyTag* key) {
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  // The sum is taken in 64 bits so that it cannot wrap: a header of 6 and a claimed length of
  // 0xFFFFFFFE would add up to 4 in 32 bits and could match a tiny info. Requiring equality also
  // refuses trailing bytes.
  if (KvDerGetTagAndLen(info, infoLen, &tag, &length, &headerLen) != KV_OK || tag != 0x30 ||
      static_cast<u64>(headerLen) + length != infoLen)
    return KV_ERR_FAILED;
  const u8* cursor = info + headerLen;
  u32 remaining = length;
  // Each skip moves the cursor and shrinks the remaining count, first over the version, then over
  // the subject name. What is left must begin with the key info, and nothing left means no key.
  if (KvDerSkipTlv(&cursor, &remaining, 0x02) != KV_OK ||
      KvDerSkipTlv(&cursor, &remaining, 0x30) != KV_OK || remaining == 0)
    return KV_ERR_FAILED;
  return KvDerGetPubKeyViaSequence(cursor, remaining, key);
}

// Width of one of r and s for a key, 0 for RSA and unknown types.
u32 CurveWidth(u32 type) {
  if (type == KV_ASYM_SM2) return kSm2Len;
  return IsCurve(type) ? KvEccGetModLen(type) : 0;
}

// The signature BIT STRING: RSA as given, SM2 and curves as DER of r and s.
u32 SignatureBits(const CertReqContext& ctx, Bytes& der) {
  Bytes value;
  if (ctx.publicKey.u4AlgId == KV_ASYM_RSA) {
    value.assign(ctx.signature, ctx.signature + ctx.signatureLen);
  } else {
    // Sixteen extra bytes cover the DER overhead. For SM2, 64 raw bytes grow to at most 2 + 2 * (2
    // + 1 + 32) = 72, the 1 being a sign byte, and the buffer has 80.
    value.assign(ctx.signatureLen + 16, 0);
    u32 len = static_cast<u32>(value.size());
    const u32 rv = KvDerEncodeEccSignature(ctx.signature, ctx.signatureLen, value.data(), &len);
    if (rv != KV_OK) return rv;
    // Drops the unused tail, which would otherwise become part of the BIT STRING.
    value.resize(len);
  }
  Node bits;
  const u32 rv = KvDerTreeNewBitString(value.data(), static_cast<u32>(value.size()), bits.Out());
  if (rv != KV_OK) return rv;
  return kvbuild::Flatten(bits.Get(), der);
}

// A bounded work area: every placement checks the room left.
class WorkArea {
 public:
  bool Put(const u8* data, size_t len) {
    // Compares against the room left instead of adding to used_: used_ never exceeds the area, so
    // the subtraction cannot wrap, while a sum with a huge len could. A refused placement changes
    // nothing.
    if (len > area_.size() - used_) return false;
    std::memcpy(area_.data() + used_, data, len);
    used_ += len;
    return true;
  }
  bool Put(const Bytes& bytes) { return Put(bytes.data(), bytes.size()); }
  const u8* data() const { return area_.data(); }
  u32 size() const { return static_cast<u32>(used_); }

 private:
  std::array<u8, KV_CERTREQ_AREA> area_{};
  size_t used_ = 0;
};

// ---- verification -----------------------------------------------------------

const BlkBerTreeTag* Child(const BlkBerTreeTag* node, u32 index) {
  const BlkBerTreeTag* child = node ? node->children : nullptr;
  for (u32 i = 0; child && i < index; ++i) child = child->next;
  return child;
}

// Unlike Child, needs a node that is not null.
u32 ChildCount(const BlkBerTreeTag* node) {
  u32 n = 0;
  for (const BlkBerTreeTag* c = node->children; c; c = c->next) ++n;
  return n;
}

// An RSAPublicKey whose modulus INTEGER has at least 129 content bytes (a
// key of 1024 bits or more with its sign byte) and a non-empty exponent.
u32 ReadRsaTemporaryKey(const u8* der, u32 len, BlkAsymKeyTag* key) {
  Node tree;
  // The tree serves only to check the shape; the key itself is decoded from the original bytes
  // below.
  if (kvbuild::Parse(der, len, tree) != KV_OK || tree->tag != 0x30) return KV_ERR_FAILED;
  const BlkBerTreeTag* modulus = Child(tree.Get(), 0);
  const BlkBerTreeTag* exponent = Child(tree.Get(), 1);
  if (!modulus || !exponent || modulus->tag != 0x02 || exponent->tag != 0x02 ||
      modulus->length < 129 || exponent->length == 0)
    return KV_ERR_FAILED;
  return KvDerDecodePubKeyEx(der, len, KV_ASYM_RSA, key) == KV_OK ? KV_OK : KV_ERR_FAILED;
}

// attributes [0] { challengePassword, SEQUENCE { OID, OCTET STRING {
// SEQUENCE { INTEGER, OCTET STRING key } } } }.
u32 ReadTemporaryKey(const BlkBerTreeTag* attributes, BlkAsymKeyTag* key) {
  if (attributes->tag != 0xA0) return KV_ERR_FAILED;
  // An empty set is valid and leaves the key as the caller prepared it; KvCertReqVerify zeroes it
  // beforehand.
  if (!attributes->children) return KV_OK;
  // Second attribute, second element: the value that follows the OID directly, without a SET, just
  // as Attribute writes it.
  const BlkBerTreeTag* value = Child(Child(attributes, 1), 1);
  if (!value || value->tag != 0x04 || !value->value) return KV_ERR_FAILED;
  Node wrapped;
  if (kvbuild::Parse(value->value, value->length, wrapped) != KV_OK || wrapped->tag != 0x30)
    return KV_ERR_FAILED;
  const BlkBerTreeTag* version = Child(wrapped.Get(), 0);
  const BlkBerTreeTag* octets = Child(wrapped.Get(), 1);
  if (!version || version->tag != 0x02 || !octets || octets->tag != 0x04 || !octets->value ||
      octets->length == 0)
    return KV_ERR_FAILED;
  // The first byte tells the two forms apart: RSA DER starts with the SEQUENCE tag 0x30, the SM2
  // block with 0x00 from its header.
  if (octets->value[0] == 0x30) return ReadRsaTemporaryKey(octets->value, octets->length, key);
  // Only the bytes up to the end of Y are required, 72 + 32 = 104; the zeros after Y are neither
  // needed nor checked.
  if (octets->length < kSm2BlockY + kSm2Len) return KV_ERR_FAILED;
  key->u4AlgId = KV_ASYM_SM2;
  key->u4KeyLen = kSm2Len;
  std::memcpy(key->key.sm2.x, octets->value + kSm2BlockX, kSm2Len);
  std::memcpy(key->key.sm2.y, octets->value + kSm2BlockY, kSm2Len);
  return KV_OK;
}

// The span of the info's encoded bytes: what the signature covers.
u32 InfoSpan(const u8* request, u32 length, const u8** info, u32* infoLen) {
  // Points into the request instead of encoding the tree again, since a signature covers the bytes
  // exactly as they were sent. With an outer header of 4 bytes and an info of 4 + 300, the span
  // starts at offset 4 and is 304 bytes long.
  u32 outerContent = 0, outerHeader = 0, content = 0, header = 0;
  u32 rv = KvDerGetTagAndLen(request, length, nullptr, &outerContent, &outerHeader);
  if (rv == KV_OK)
    rv = KvDerGetTagAndLen(request + outerHeader, outerContent, nullptr, &content, &header);
  if (rv != KV_OK) return KV_ERR_FAILED;
  *info = request + outerHeader;
  *infoLen = header + content;
  return KV_OK;
}

u32 VerifyTree(const u8* request, u32 length, const BlkBerTreeTag* root, BlkAsymKeyTag* publicKey,
               BlkAsymKeyTag* temporaryKey, char* subject, u32* subjectLen) {
  const BlkBerTreeTag* info = Child(root, 0);
  const BlkBerTreeTag* algorithm = Child(root, 1);
  // The order of these tests matters: the count of three proves that info and algorithm are not
  // null before their tags are read.
  if (root->tag != 0x30 || ChildCount(root) != 3 || info->tag != 0x30 || algorithm->tag != 0x30)
    return KV_ERR_FAILED;
  const u8* signedBytes = nullptr;
  u32 signedLen = 0;
  u32 rv = InfoSpan(request, length, &signedBytes, &signedLen);
  u32 keyClass = 0, hash = 0;
  if (rv == KV_OK) rv = KvDerGetAlgIdFromAlgSequence(algorithm, &keyClass, &hash);
  if (rv != KV_OK) return rv;
  const u32 infoChildren = ChildCount(info);
  if (infoChildren < 3) return KV_ERR_FAILED;
  // Subject and keys are filled in before the signature is checked, so the caller may rely on them
  // only when KV_OK comes back.
  rv = KvDerTreeGetDnFromSubject(Child(info, 1), subject, subjectLen);
  if (rv == KV_OK) rv = KvDerTreeGetPublicKey(Child(info, 2), publicKey);
  // The attributes are read only if the caller asked for the temporary key; an info with just
  // three children leaves that key zeroed.
  if (rv == KV_OK && temporaryKey && infoChildren >= 4)
    rv = ReadTemporaryKey(Child(info, 3), temporaryKey);
  if (rv != KV_OK) return rv;
  // Identifiers that do not name the key type (ECDSA) take the subject key's
  // curve, and the DER signature becomes r || s of its width.
  if (keyClass == 0 || keyClass == KV_ASYM_EC_NAMED) keyClass = publicKey->u4AlgId;
  u8 signature[kSignatureMax];
  u32 signatureLen = sizeof signature;
  // The length goes in as the buffer's capacity and comes back as the size of the raw signature.
  rv = KvDerTreeGetSignature(Child(root, 2), keyClass, signature, &signatureLen);
  if (rv != KV_OK) return rv;
  return KvAsymVerifySignatureMsg(publicKey, 1, hash, signedBytes, signedLen, signature,
                                  signatureLen);
}

}  // namespace

void KvCertReqFree(CertReqContext* ctx) {
  if (!ctx) return;
  // The text is wiped before clear(), which sets the size to 0 and would leave nothing to measure
  // the wipe by. Fields are wiped one at a time because overwriting the whole record would destroy
  // the string's internals before delete runs its destructor.
  KvMemSafeClear(&ctx->subject[0], ctx->subject.size());
  ctx->subject.clear();
  ctx->subject.shrink_to_fit();
  KvMemSafeClear(&ctx->publicKey, sizeof ctx->publicKey);
  KvMemSafeClear(ctx->signature, sizeof ctx->signature);
  KvMemSafeClear(&ctx->temporaryKey, sizeof ctx->temporaryKey);
  KvMemSafeClear(ctx->algorithm, sizeof ctx->algorithm);
  delete ctx;
}

CertReqContextPtr KvCertReqNewContext() {
  // The empty braces zero the flags and lengths, on which the "is it set" tests rely. A failed
  // allocation gives an empty pointer, for which the deleter is not called.
  return CertReqContextPtr(new (std::nothrow) CertReqContext{}, KvCertReqFree);
}

u32 KvCertReqSetPublicKey(CertReqContext& ctx, const BlkAsymKeyTag& key) {
  // A refused key leaves the context as it was, including a key set earlier.
  if (!KeyLengthFits(key)) return KV_ERR_BAD_ARGUMENT;
  ctx.publicKey = key;
  ctx.keySet = 1;
  return KV_OK;
}

u32 KvCertReqSetSignature(CertReqContext& ctx, const u8* signature, u32 hash) {
  // The key has to be set first, because both the signature length and the algorithm OID are
  // derived from it.
  if (ctx.keySet != 1) return kErrIncomplete;
  if (!signature) return KV_ERR_BAD_ARGUMENT;
  const BlkAsymKeyTag& key = ctx.publicKey;
  // No length comes with the signature, so the caller must supply exactly what the key implies:
  // 256 bytes for a 256-byte RSA key, 2 * 32 = 64 for SM2.
  const u32 length = key.u4AlgId == KV_ASYM_RSA ? key.u4KeyLen : 2 * CurveWidth(key.u4AlgId);
  // This bound protects the copy into the fixed field. KvCertReqAssemble reads its key straight
  // from the info, without KeyLengthFits, so the length cannot be taken as checked already.
  if (length == 0 || length > kCertReqSignatureMax) return KV_ERR_BAD_ARGUMENT;
  char oid[KV_CERTREQ_OID_TEXT] = {};
  u32 rv = KvCertReqSignOidText(key.u4AlgId, hash, oid);
  Bytes algorithm;
  if (rv == KV_OK) rv = KvCertReqEncodeAlgId(oid, algorithm);
  if (rv != KV_OK) return rv;
  if (algorithm.size() > kCertReqAlgorithmMax) return KV_ERR_FAILED;
  // The signature fields change only from here on, after the last check, so a failed call leaves
  // an earlier signature whole.
  std::memcpy(ctx.signature, signature, length);
  ctx.signatureLen = length;
  std::memcpy(ctx.algorithm, algorithm.data(), algorithm.size());
  ctx.algorithmLen = static_cast<u32>(algorithm.size());
  ctx.hash = hash;
  ctx.signatureSet = 1;
  return KV_OK;
}

extern "C" {

u32 KvCertReqSignOidText(u32 keyType, u32 hash, char* out) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  // RSA needs a hash to name its signature algorithm. A curve goes on with whatever hash it was
  // given, which leaves it to KvAlgId2StrOid to judge the pair.
  const bool rsa = keyType == KV_ASYM_RSA && hash != 0;
  const bool sm2 = keyType == KV_ASYM_SM2 && hash == kHashSm3;
  if (!rsa && !sm2 && !IsCurve(keyType)) return KV_ERR_BAD_ARGUMENT;
  return KvAlgId2StrOid(keyType, hash, out, KV_CERTREQ_OID_TEXT);
}

u32 KvCertReqCreateInfoEx(u32 mode, const BlkAsymKeyTag* key, const BlkAsymKeyTag* temporaryKey,
                          const char* subject, u8* out, u32* outLen) {
  if (!key || !subject || !outLen || mode >= 2) return KV_ERR_BAD_ARGUMENT;
  const CertReqContextPtr ctx = KvCertReqNewContext();
  if (!ctx) return KV_ERR_NO_MEMORY;
  ctx->mode = mode;
  u32 rv = KvCertReqSetSubject(*ctx, subject);
  if (rv == KV_OK) rv = KvCertReqSetPublicKey(*ctx, *key);
  if (rv != KV_OK) return rv;
  // The copy is not checked here; an unsuitable type shows up only when the attributes are built.
  if (temporaryKey) {
    ctx->temporaryKey = *temporaryKey;
    ctx->temporaryKeySet = 1;
  }
  Bytes der;
  // The byte vectors may throw, and an exception must not leave a function with C linkage.
  try {
    rv = KvCertReqEncodeInfo(*ctx, der);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  if (rv != KV_OK) return rv;
  return KvGetReturnData(der.data(), static_cast<u32>(der.size()), out, outLen);
}

u32 KvCertReqCreateInfo(const BlkAsymKeyTag* key, const BlkAsymKeyTag* temporaryKey,
                        const char* subject, u8* out, u32* outLen) {
  return KvCertReqCreateInfoEx(0, key, temporaryKey, subject, out, outLen);
}

u32 KvCertReqAssemble(const u8* info, u32 infoLen, const u8* signature, u32 hash, u8* out,
                      u32* outLen) {
  if (!info || infoLen == 0 || !signature || !outLen) return KV_ERR_BAD_ARGUMENT;
  const CertReqContextPtr ctx = KvCertReqNewContext();
  if (!ctx) return KV_ERR_NO_MEMORY;
  // The key comes from the info as it was made; its signature decides the
  // rest.
  if (KvCertReqInfoGetPublicKey(info, infoLen, &ctx->publicKey) != KV_OK) return KV_ERR_FAILED;
  // Set by hand because the key was decoded directly into the context; without it
  // KvCertReqSetSignature would answer kErrIncomplete.
  ctx->keySet = 1;
  u32 rv = KvCertReqSetSignature(*ctx, signature, hash);
  Bytes bits;
  if (rv == KV_OK) rv = SignatureBits(*ctx, bits);
  if (rv != KV_OK) return rv;
  // The info, the algorithm and the signature share one bounded area; a
  // request that does not fit is refused before anything is written.
  WorkArea area;
  // The placements run left to right and fix the order that PKCS#10 demands: info, algorithm,
  // signature. The first one that does not fit ends the chain.
  if (infoLen > KV_CERTREQ_INFO_MAX || !area.Put(info, infoLen) ||
      !area.Put(ctx->algorithm, ctx->algorithmLen) || !area.Put(bits))
    return KV_ERR_BAD_LENGTH;
  u8 header[8];
  // The outer header can only be made now that the content length is known. For 300 bytes of
  // content it is 30 82 01 2C.
  const u32 tagLen = KvBerEncodeTag(0x30, header);
  const u32 headerLen = tagLen + KvBerEncodeLen(area.size(), header + tagLen);
  Bytes request(header, header + headerLen);
  request.insert(request.end(), area.data(), area.data() + area.size());
  return KvGetReturnData(request.data(), static_cast<u32>(request.size()), out, outLen);
}

u32 KvCertReqVerify(const u8* request, u32 length, BlkAsymKeyTag* publicKey,
                    BlkAsymKeyTag* temporaryKey, char* subject, u32* subjectLen) {
  // The keys are cleared before the arguments are checked, so even a refused call leaves no old
  // key behind. A temporary key that stays zeroed after success means the request carried none.
  if (publicKey) std::memset(publicKey, 0, sizeof *publicKey);
  if (temporaryKey) std::memset(temporaryKey, 0, sizeof *temporaryKey);
  if (!request || length == 0 || !subjectLen || !publicKey) return KV_ERR_BAD_ARGUMENT;
  Node root;
  if (kvbuild::Parse(request, length, root) != KV_OK) return KV_ERR_FAILED;
  try {
    return VerifyTree(request, length, root.Get(), publicKey, temporaryKey, subject, subjectLen);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
}

}  // extern "C"
