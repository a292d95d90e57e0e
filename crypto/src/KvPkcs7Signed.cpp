// PKCS#7 SignedData (RFC 2315 section 9) around a caller-made signature, in
// the PKCS#7 form and in the SM2 form of GM/T 0010, and its splitting.
#include <string>

#include "KvCert.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvEncDec.h"
#include "KvPkcs7.h"
#include "KvPkcs7Inner.h"

namespace {

using kvbuild::Bytes;
using kvbuild::Node;

// The one hash id that makes KvP7EncodeSignedData choose the second row of kForms.
constexpr u32 kSm3 = 0x80000006;
// Largest certificate content a signer certificate may have.
constexpr u32 kCertContentMax = 65536;
// ecdsa-with-SHA2 (RFC 5758 section 3.2): the arc that identifies a curve
// signer here, without the hash that the digestAlgorithm names.
constexpr char kEcdsaWithSha2[] = "1.2.840.10045.4.3";

// The outer and inner content type OIDs of one message form. The encoder takes both from the same
// row.
struct FormOids {
  const char* signedData;
  const char* data;
};
// The encoder picks a row by index, 1 for kSm3 and 0 for other hashes, so the rows must keep this
// order.
const FormOids kForms[] = {
    {"1.2.840.113549.1.7.2", "1.2.840.113549.1.7.1"},        // PKCS#7
    {"1.2.156.10197.6.1.4.2.2", "1.2.156.10197.6.1.4.2.1"},  // GM/T 0010
};

// Matches one column against both rows. The outer and inner OIDs are tested in separate calls, so
// they are not required to come from the same row.
bool IsFormOid(const BlkBerTreeTag* node, bool signedData) {
  if (!node || node->tag != 0x06) return false;
  const std::string text = kvpbe::OidText(node);
  for (const FormOids& form : kForms)
    if (text == (signedData ? form.signedData : form.data)) return true;
  return false;
}

// AlgorithmIdentifier ::= SEQUENCE { OID, NULL } of KvAlgId2StrOid.
u32 AlgorithmId(u32 asymAlgId, u32 hashAlgId, Node& out) {
  // Callers pass 0 for the id they do not mean: (0, hashAlgId) names a digest, (signAlgId, 0) a
  // signature algorithm.
  char text[64];
  u32 rv = KvAlgId2StrOid(asymAlgId, hashAlgId, text, sizeof text);
  Node oid, null;
  if (rv == KV_OK) rv = kvbuild::Oid(text, oid);
  if (rv == KV_OK) rv = KvDerTreeNewNull(null.Out());
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&oid, &null}, out);
  return rv;
}

// The signer certificate: one DER SEQUENCE inside the caller's certLen bytes.
u32 CertElement(const u8* cert, u32 certLen, u32* elementLen) {
  // The length test must come first, since it guards the read of cert[0]. The caller has already
  // ruled out a null cert.
  if (certLen == 0 || cert[0] != 0x30) return KV_ERR_BAD_ARGUMENT;
  u16 tag = 0;
  u32 length = 0, headerLen = 0;
  const u32 rv = KvDerGetTagAndLen(cert, certLen, &tag, &length, &headerLen);
  if (rv != KV_OK) return rv;
  // The limit covers the content without its header, and testing it first keeps the sum below from
  // wrapping. A header of 30 82 01 00 gives length 256 and headerLen 4, so the element is 260
  // bytes.
  if (length > kCertContentMax) return KV_ERR_BAD_LENGTH;
  *elementLen = headerLen + length;
  return KV_OK;
}

// SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
//   digestEncryptionAlgorithm, encryptedDigest }, without attributes.
u32 SignerInfo(const BlkCertInfoTag& cert, u32 signAlgId, u32 hashAlgId, const u8* sig, u32 sigLen,
               Node& out) {
  // Each integer takes at most 33 bytes plus a 2-byte header, so the SEQUENCE needs at most 2 + 2
  // * 35 = 72 bytes. The buffer must live until the digest leaf is built, because sig is pointed
  // at it for SM2.
  u8 der[96];  // SEQUENCE { INTEGER r, INTEGER s } of a 256-bit curve
  u32 rv = KV_OK;
  if (signAlgId == KV_ASYM_SM2) {
    u32 derLen = sizeof der;
    rv = KvDerEncodeSm2Signature(sig, sigLen, der, &derLen);
    sig = der;
    sigLen = derLen;
  }
  Node version, issuer, serial, issuerSerial, digestAlg, encryptionAlg, digest;
  if (rv == KV_OK) rv = KvDerTreeNewInteger(1, version.Out());
  // Issuer and serial are taken as encoded elements from the certificate, not rebuilt, so that
  // they name the signer exactly as the certificate does.
  if (rv == KV_OK) rv = kvbuild::Parse(cert.pIssuer, cert.u4IssuerLen, issuer);
  if (rv == KV_OK) rv = kvbuild::Parse(cert.pSerial, cert.u4SerialLen, serial);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&issuer, &serial}, issuerSerial);
  if (rv == KV_OK) rv = AlgorithmId(0, hashAlgId, digestAlg);
  if (rv == KV_OK) rv = AlgorithmId(signAlgId, 0, encryptionAlg);
  // For SM2 this is the DER form made above; for other algorithms the caller's signature bytes go
  // in unchanged.
  if (rv == KV_OK) rv = kvbuild::Leaf(0x04, sig, sigLen, digest);
  if (rv == KV_OK)
    rv = kvbuild::Make(0x30, {&version, &issuerSerial, &digestAlg, &encryptionAlg, &digest}, out);
  return rv;
}

// ContentInfo of the content: SEQUENCE { data OID [, [0] { OCTET STRING }] }.
u32 InnerContent(const FormOids& form, const u8* content, u32 contentLen, Node& out) {
  Node oid, octets, wrapped;
  u32 rv = kvbuild::Oid(form.data, oid);
  // A null pointer and a zero length both mean a detached message: wrapped stays an empty node and
  // the SEQUENCE is meant to hold the OID alone. Attached but empty content therefore cannot be
  // asked for.
  if (rv == KV_OK && content && contentLen) {
    rv = kvbuild::Leaf(0x04, content, contentLen, octets);
    if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&octets}, wrapped);
  }
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&oid, &wrapped}, out);
  return rv;
}

// Everything the decoder takes out of a SignedData.
struct SignedParts {
  Bytes content;
  // Stays true until ReadContent has read an OCTET STRING; ReadSignerInfo relies on it to decide
  // whether a signer may be absent.
  bool detached = true;
  // Flattened certificates back to back with no separator; each one's own DER header tells where
  // the next starts.
  Bytes certs;
  u32 certCount = 0;
  u32 signAlgId = 0;
  // Set first from digestAlgorithms, then replaced by the SignerInfo's own hash, or by 0 when
  // there is no signer.
  u32 hashAlgId = 0;
  // For SM2 the raw signature of at most 64 bytes, for other algorithms the encryptedDigest bytes
  // as they stand.
  Bytes sig;
};

// Hash of an AlgorithmIdentifier SEQUENCE { OID, ... }.
u32 HashOf(const BlkBerTreeTag* algId, u32& hash) {
  if (!algId || algId->tag != 0x30 || !algId->children || algId->children->tag != 0x06)
    return KV_ERR_BAD_ARGUMENT;
  return KvDerOid2KvAlgId(algId->children, nullptr, &hash);
}

u32 SignAlgOf(const BlkBerTreeTag* algId, u32& asym) {
  if (!algId || algId->tag != 0x30 || !algId->children || algId->children->tag != 0x06)
    return KV_ERR_BAD_ARGUMENT;
  const u32 rv = KvDerOid2KvAlgId(algId->children, &asym, nullptr);
  // The table lookup goes first, and the text comparison only rescues an OID it does not know. The
  // match is on the bare arc 1.2.840.10045.4.3, so an unknown OID below it, such as one ending in
  // 4.3.2, still returns the lookup's error.
  if (rv == KV_OK || kvpbe::OidText(algId->children) != kEcdsaWithSha2) return rv;
  asym = KV_ASYM_EC_NAMED;
  return KV_OK;
}

// contentInfo: the data OID of either form and an optional [0] { OCTET STRING }.
u32 ReadContent(const BlkBerTreeTag* info, SignedParts& parts) {
  if (!info || info->tag != 0x30 || !IsFormOid(info->children, false)) return KV_ERR_BAD_ARGUMENT;
  const BlkBerTreeTag* wrapped = info->children->next;
  // No [0] element means a detached message, so parts keeps its defaults.
  if (!wrapped) return KV_OK;
  const BlkBerTreeTag* octets = wrapped->tag == 0xA0 ? wrapped->children : nullptr;
  // The mask clears the constructed bit: 0x24 & 0xDF is 0x04, so a string split into segments is
  // accepted as well as a primitive one.
  if (!octets || (octets->tag & 0xDF) != 0x04 || !kvpbe::ContentOctets(octets, parts.content))
    return KV_ERR_BAD_ARGUMENT;
  // An OCTET STRING of length zero also counts as attached, and so makes a signer mandatory.
  parts.detached = false;
  return KV_OK;
}

// certificates [0]: each SEQUENCE flattened back, one after the other.
u32 ReadCertificates(const BlkBerTreeTag* set, SignedParts& parts) {
  for (const BlkBerTreeTag* c = set->children; c; c = c->next) {
    // One element of another kind fails the whole message instead of being skipped, so certCount
    // covers the full set.
    if (c->tag != 0x30) return KV_ERR_BAD_ARGUMENT;
    Bytes one;
    const u32 rv = kvbuild::Flatten(c, one);
    if (rv != KV_OK) return rv;
    // Tested before the append, so certs never grows past KV_P7_CERTS_MAX bytes in total.
    if (parts.certs.size() + one.size() > KV_P7_CERTS_MAX) return KV_ERR_BAD_LENGTH;
    parts.certs.insert(parts.certs.end(), one.begin(), one.end());
    ++parts.certCount;
  }
  return KV_OK;
}

// The first SignerInfo; none is accepted only for a detached message.
u32 ReadSignerInfo(const BlkBerTreeTag* signer, SignedParts& parts) {
  // Needs parts.detached to be final, so ReadContent must have run before.
  if (!signer || signer->tag != 0x30) {
    if (!parts.detached) return KV_ERR_BAD_ARGUMENT;
    // This also clears a hash that digestAlgorithms may have named, so that without a signer both
    // ids read 0.
    parts.signAlgId = parts.hashAlgId = 0;
    parts.sig.clear();
    return KV_OK;
  }
  const BlkBerTreeTag* version = signer->children;
  const BlkBerTreeTag* issuerSerial = version ? version->next : nullptr;
  const BlkBerTreeTag* digestAlg = issuerSerial ? issuerSerial->next : nullptr;
  const BlkBerTreeTag* encryptionAlg = digestAlg ? digestAlg->next : nullptr;
  // Each step passes a null on, so a non-null digest proves that the four elements before it exist
  // and may be dereferenced below.
  const BlkBerTreeTag* digest = encryptionAlg ? encryptionAlg->next : nullptr;
  // Authenticated attributes ([0] after digestAlgorithm) do not fit this shape.
  if (!digest || version->tag != 0x02 || issuerSerial->tag != 0x30 || digest->tag != 0x04)
    return KV_ERR_BAD_ARGUMENT;
  // The signer's own digest algorithm takes the place of the one read from the digestAlgorithms
  // SET.
  u32 rv = HashOf(digestAlg, parts.hashAlgId);
  if (rv == KV_OK) rv = SignAlgOf(encryptionAlg, parts.signAlgId);
  if (rv != KV_OK) return rv;
  if (digest->length > KV_P7_SIGNATURE_MAX) return KV_ERR_BAD_LENGTH;
  if (parts.signAlgId != KV_ASYM_SM2) {
    parts.sig.assign(digest->value, digest->value + digest->length);
    return KV_OK;
  }
  // Reverses the step in SignerInfo: the DER pair of integers becomes the raw form, so callers get
  // back the same layout they pass to the encoder.
  u8 rs[64];
  u32 rsLen = sizeof rs;
  rv = KvDerDecodeSm2Signature(digest->value, digest->length, rs, &rsLen);
  if (rv == KV_OK) parts.sig.assign(rs, rs + rsLen);
  return rv;
}

// SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo,
//   certificates [0] OPTIONAL, crls [1] OPTIONAL, signerInfos SET }.
u32 ReadSignedData(const BlkBerTreeTag* root, SignedParts& parts) {
  const BlkBerTreeTag *oid = nullptr, *wrapper = nullptr;
  u32 rv = kvp7::ContentInfoParts(root, &oid, &wrapper);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* signedData = wrapper->children;
  if (!IsFormOid(oid, true) || !signedData || signedData->tag != 0x30) return KV_ERR_BAD_ARGUMENT;
  const BlkBerTreeTag* version = signedData->children;
  const BlkBerTreeTag* digestAlgs = version ? version->next : nullptr;
  // The version must be an INTEGER, but its value is not compared with anything.
  if (!digestAlgs || version->tag != 0x02 || digestAlgs->tag != 0x31) return KV_ERR_BAD_ARGUMENT;
  // An empty SET (a certificates-only message) names no hash.
  if (digestAlgs->children) rv = HashOf(digestAlgs->children, parts.hashAlgId);
  // ReadContent refuses a null node, so once it succeeds digestAlgs->next can be dereferenced
  // below. It also settles parts.detached, which ReadSignerInfo needs at the end.
  if (rv == KV_OK) rv = ReadContent(digestAlgs->next, parts);
  if (rv != KV_OK) return rv;
  const BlkBerTreeTag* next = digestAlgs->next->next;
  // Both optional elements are recognised by tag alone and must come in this order; a [1] before
  // the [0] ends in KV_ERR_BAD_ARGUMENT.
  if (next && next->tag == 0xA0) {
    rv = ReadCertificates(next, parts);
    if (rv != KV_OK) return rv;
    next = next->next;
  }
  // Revocation lists are stepped over without being read.
  if (next && next->tag == 0xA1) next = next->next;
  if (!next || next->tag != 0x31) return KV_ERR_BAD_ARGUMENT;
  // An empty SET passes null here, which ReadSignerInfo takes as no signer. Signers after the
  // first are not looked at.
  return ReadSignerInfo(next->children, parts);
}

// Output-buffer rule for several outputs at once: nothing is written unless
// every buffer holds its part.
struct OutBuffer {
  // Held by reference, so the bytes must outlive the WriteAll call.
  const Bytes& bytes;
  u8* out;
  u32* len;
  // A null len means the caller does not want this part. A null out with a len is not short; it
  // goes on to KvGetReturnData.
  bool Short() const { return len && out && *len < bytes.size(); }
  u32 Write() const {
    return len ? KvGetReturnData(bytes.data(), static_cast<u32>(bytes.size()), out, len) : KV_OK;
  }
};

u32 WriteAll(std::initializer_list<OutBuffer> outs) {
  bool isShort = false;
  for (const OutBuffer& o : outs) isShort = isShort || o.Short();
  // Checking all buffers before the first write is what keeps the outputs consistent. If 100
  // content bytes fit but a 64-byte signature meets a 10-byte buffer, nothing is copied, and the
  // lengths become 100 and 64, so one retry with those sizes can succeed.
  if (isShort) {
    for (const OutBuffer& o : outs)
      if (o.len) *o.len = static_cast<u32>(o.bytes.size());
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  for (const OutBuffer& o : outs) {
    const u32 rv = o.Write();
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

}  // namespace

extern "C" {

u32 KvP7EncodeSignedData(u32 signAlgId, u32 hashAlgId, const u8* content, u32 contentLen,
                         const u8* cert, u32 certLen, const u8* sig, u32 sigLen, u8** out,
                         u32* outLen) {
  if (!cert || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  u32 certElement = 0;
  // From here on certElement replaces certLen, so bytes after the certificate's SEQUENCE do not
  // reach the message.
  u32 rv = CertElement(cert, certLen, &certElement);
  if (rv != KV_OK) return rv;
  BlkCertInfoTag info{};
  info.mode = 2;
  rv = KvCertParse(cert, certElement, nullptr, 0, &info);
  if (rv != KV_OK) return rv;
  // The hash id alone decides the form, even when there is no signature; signAlgId has no say.
  const FormOids& form = kForms[hashAlgId == kSm3 ? 1 : 0];
  Node digestAlg, signer, digestAlgs, signerInfos;
  // Without a signature both nodes stay empty and the two SETs are built with nothing in them,
  // giving a certificates-only message that names no algorithm.
  if (sig && sigLen) {
    rv = SignerInfo(info, signAlgId, hashAlgId, sig, sigLen, signer);
    if (rv == KV_OK) rv = AlgorithmId(0, hashAlgId, digestAlg);
  }
  if (rv == KV_OK) rv = kvbuild::Make(0x31, {&digestAlg}, digestAlgs);
  if (rv == KV_OK) rv = kvbuild::Make(0x31, {&signer}, signerInfos);
  Node version, innerContent, signerCert, certificates, signedData;
  if (rv == KV_OK) rv = KvDerTreeNewInteger(1, version.Out());
  if (rv == KV_OK) rv = InnerContent(form, content, contentLen, innerContent);
  if (rv == KV_OK) rv = kvbuild::Parse(cert, certElement, signerCert);
  if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&signerCert}, certificates);
  // ReadSignedData finds these elements by position, so their order must match the SEQUENCE it
  // expects.
  if (rv == KV_OK)
    rv = kvbuild::Make(0x30, {&version, &digestAlgs, &innerContent, &certificates, &signerInfos},
                       signedData);
  Node typeOid, wrapper, root;
  if (rv == KV_OK) rv = kvbuild::Oid(form.signedData, typeOid);
  if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&signedData}, wrapper);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&typeOid, &wrapper}, root);
  Bytes flat;
  if (rv == KV_OK) rv = kvbuild::Flatten(root.Get(), flat);
  if (rv == KV_OK) rv = kvbuild::ToAllocated(flat, out, outLen);
  return rv;
}

u32 KvP7DecodeSignedData(const u8* data, u32 len, u8* content, u32* contentLen, u8* certs,
                         u32* certsLen, u32* certCount, u32* signAlgId, u32* hashAlgId, u8* sig,
                         u32* sigLen) {
  // Content and signature lengths are mandatory. The certificate output is optional, but a certs
  // buffer needs its certsLen.
  if (!data || len == 0 || !contentLen || !sigLen || (certs && !certsLen))
    return KV_ERR_BAD_ARGUMENT;
  Node tree;
  u32 rv = kvbuild::Parse(data, len, tree);
  if (rv != KV_OK) return rv;
  SignedParts parts;
  // This only splits the message and compares no signature or hash, so KV_OK says that the
  // structure was read, not that the signature is valid.
  rv = ReadSignedData(tree.Get(), parts);
  if (rv != KV_OK) return rv;
  rv = WriteAll({{parts.content, content, contentLen},
                 {parts.certs, certs, certsLen},
                 {parts.sig, sig, sigLen}});
  if (rv != KV_OK) return rv;
  // The count and ids are written only after WriteAll succeeds, so they are unchanged when a
  // buffer is too small.
  if (certCount) *certCount = parts.certCount;
  if (signAlgId) *signAlgId = parts.signAlgId;
  if (hashAlgId) *hashAlgId = parts.hashAlgId;
  return KV_OK;
}

}  // extern "C"
