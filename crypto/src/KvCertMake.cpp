// Version 3 certificates (RFC 5280 4.1) made for a subject key and signed by
// a certificate-authority key, installed once per process or given per call.
#include <cstdio>
#include <cstring>

#include "KvAlgAsym.h"
#include "KvCert.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvHash.h"
#include "KvTime.h"

namespace {

using kvbuild::Bytes;
using kvbuild::Node;

// Process-wide authority parameters; written only by KvCaSetParam, which
// callers run before any construction (no lock).
struct CaInfo {
  // Holds the signing key itself, not a reference, so the caller's copy may go away after
  // KvCaSetParam.
  BlkAsymKeyTag key;
  char name[256];
  // The shorter of the name's length and the caller's limit. KvCertConstruct compares it with the
  // stored text to tell a complete installation from a missing or cut one.
  u32 declaredLen;
  // The authority's private key does not outlive the process's static data.
  ~CaInfo() { KvMemSafeClear(&key, sizeof key); }
};
// Static storage starts zeroed, so declaredLen is 0 until KvCaSetParam succeeds and
// KvCertConstruct refuses to run before that.
CaInfo g_blkCaInfo;

constexpr char kKeyUsageOid[] = "2.5.29.15";
constexpr char kSubjectKeyIdOid[] = "2.5.29.14";
constexpr u32 kCertValidityYears = 30;
// Certificate making without installed, consistent authority parameters.
constexpr u32 kErrCaNotInstalled = 0xE060000Fu;

// What a signer of a given key family uses: one fixed digest, and the OID that names the pair in
// the certificate.
struct SignerAlg {
  u32 asym;  // KV_ASYM_CURVE_BIT stands for every curve
  const char* oid;
  u32 hash;
};
// The hash must be the one its OID names, because Sign hashes with the former while a verifier
// chooses its digest from the latter.
const SignerAlg kSignerAlgs[] = {
    {KV_ASYM_RSA, "1.2.840.113549.1.1.11", 0x80000003},
    {KV_ASYM_SM2, "1.2.156.10197.1.501", 0x80000006},
    {KV_ASYM_CURVE_BIT, "1.2.840.10045.4.3.2", 0x80000003},
};

const SignerAlg* FindSigner(u32 asym) {
  // Named curves share one row, whatever their size, so each of them signs with the same digest. A
  // family without a row yields null, which CertConstruct turns into KV_ERR_BAD_ARGUMENT.
  const u32 family = (asym & KV_ASYM_CURVE_BIT) ? KV_ASYM_CURVE_BIT : asym;
  for (const SignerAlg& row : kSignerAlgs)
    if (row.asym == family) return &row;
  return nullptr;
}

// Key-usage bytes (unused bits, bits) by kind (RFC 5280 4.2.1.3).
void UsageBits(u32 usage, u8 out[2]) {
  // Bit 0 of the key usage is the top bit of the second byte. 0x38 is 00111000, which sets bits 2,
  // 3 and 4: key encipherment, data encipherment and key agreement. 0xC0 sets bits 0 and 1,
  // digital signature and non-repudiation.
  static const u8 kBits[4][2] = {{0x00, 0xF8}, {0x03, 0x38}, {0x04, 0xC0}, {0x03, 0xF8}};
  // A kind beyond KV_CERT_USAGE_BOTH is not an error; it falls back to row 0.
  const u32 row = usage <= KV_CERT_USAGE_BOTH ? usage : 0;
  out[0] = kBits[row][0];
  out[1] = kBits[row][1];
}

// 2000 is a leap year through the 400 rule, while 2100 is not.
bool Leap(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// notBefore now (UTC), notAfter 30 years on; both UTCTime before 2050,
// otherwise both GeneralizedTime (RFC 5280 4.1.2.5).
u32 Validity(Node& out) {
  BlkSysTimeTag now{};
  u32 rv = KvTimeGm(&now);
  if (rv != KV_OK) return rv;
  BlkSysTimeTag later = now;
  later.year = static_cast<u16>(now.year + kCertValidityYears);
  // Adding years to 29 February can give a day that does not exist. 29 February 2024 plus 30 years
  // becomes 1 March 2054.
  if (later.month == 2 && later.day == 29 && !Leap(later.year)) {
    later.month = 3;
    later.day = 1;
  }
  // One choice covers both times, and the later one decides it: a certificate made in 2019 ends in
  // 2049 and uses UTCTime, one made in 2020 ends in 2050 and uses GeneralizedTime for both.
  const bool utc = now.year < 2050 && later.year < 2050;
  Node times[2];
  const BlkSysTimeTag* t[2] = {&now, &later};
  for (int i = 0; i < 2 && rv == KV_OK; ++i) {
    char text[32];
    if (utc) {
      // UTCTime has room for two year digits, hence the remainder: 2019 is written as 19.
      std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t[i]->year % 100, t[i]->month, t[i]->day,
                    t[i]->hour, t[i]->minute, t[i]->second);
      rv = KvDerTreeNewUtc(text, times[i].Out());
    } else {
      std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t[i]->year, t[i]->month, t[i]->day,
                    t[i]->hour, t[i]->minute, t[i]->second);
      rv = KvDerTreeNewGeneralizedTime(text, times[i].Out());
    }
  }
  if (rv != KV_OK) return rv;
  return kvbuild::Make(0x30, {&times[0], &times[1]}, out);
}

// AlgorithmIdentifier { OID, NULL }.
u32 AlgorithmId(const char* oid, Node& out) {
  Node id, null;
  u32 rv = kvbuild::Oid(oid, id);
  if (rv == KV_OK) rv = KvDerTreeNewNull(null.Out());
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&id, &null}, out);
  return rv;
}

// subjectPublicKeyInfo and the contents of its BIT STRING.
u32 PublicKeyInfo(const BlkAsymKeyTag* key, Node& out, Bytes& keyBits) {
  Node alg, bits;
  // The digest argument is 0 because this identifier describes the key, not a signature made with
  // it.
  u32 rv = KvDerTreeNewSignOid(key->u4AlgId, 0, alg.Out());
  if (rv == KV_OK) rv = KvDerTreeNewPubKey(key, bits.Out());
  if (rv == KV_OK && key->u4AlgId == KV_ASYM_RSA) {
    // RSAPublicKey goes into the BIT STRING as its DER.
    Bytes rsa;
    rv = kvbuild::Flatten(bits.Get(), rsa);
    // The node that held the RSAPublicKey structure is filled again with the BIT STRING, so from
    // here on bits has the same meaning for RSA and the other key types.
    if (rv == KV_OK) rv = KvDerTreeNewBitString(rsa.data(), static_cast<u32>(rsa.size()), bits.Out());
  }
  if (rv != KV_OK) return rv;
  // The BIT STRING's content length also counts its unused-bits byte, which makes it a sufficient
  // buffer size; the vector is then cut to the length actually returned.
  keyBits.assign(bits->length, 0);
  u32 len = bits->length;
  rv = KvDerGetBitString(bits.Get(), keyBits.data(), &len);
  keyBits.resize(len);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&alg, &bits}, out);
  return rv;
}

// Extension { extnID, extnValue OCTET STRING } (not critical).
u32 Extension(const char* oid, const u8* value, u32 len, Node& out) {
  Node id, octets;
  u32 rv = kvbuild::Oid(oid, id);
  if (rv == KV_OK) rv = kvbuild::Leaf(0x04, value, len, octets);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&id, &octets}, out);
  return rv;
}

u32 Extensions(u32 usage, const Bytes& keyBits, Node& out) {
  // A ready-made BIT STRING: tag 03, length 2, then the unused-bit count and the usage byte that
  // UsageBits writes at offset 2.
  u8 keyUsage[4] = {0x03, 0x02, 0, 0};
  UsageBits(usage, keyUsage + 2);
  // A ready-made OCTET STRING: tag 04, length 0x14 = 20, followed by the SHA-1 digest of the
  // public key bits. A digest of another length would contradict that header, so the result is
  // compared with 20.
  u8 keyId[2 + 20] = {0x04, 0x14};
  if (KvHashData(0x80000002, keyBits.data(), static_cast<u32>(keyBits.size()), keyId + 2) != 20)
    return KV_ERR_FAILED;
  Node first, second, list;
  u32 rv = Extension(kKeyUsageOid, keyUsage, sizeof keyUsage, first);
  if (rv == KV_OK) rv = Extension(kSubjectKeyIdOid, keyId, sizeof keyId, second);
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&first, &second}, list);
  // The [3] wrapper is the tag that ReadTbs looks for directly after subjectPublicKeyInfo when
  // such a certificate is parsed.
  if (rv == KV_OK) rv = kvbuild::Make(0xA3, {&list}, out);
  return rv;
}

// Serial number: the first four bytes of MD5(subject Name), byte 0 lowest.
u32 Serial(const u8* subjectName, u32 len, Node& out) {
  u8 digest[16];
  if (KvHashData(0x80000001, subjectName, len, digest) != sizeof digest) return KV_ERR_FAILED;
  // Digest bytes 01 02 03 04 give 0x04030201. The last byte is widened to u32 before the shift
  // because a value of 0x80 or more would otherwise move into the sign bit of an int.
  const u32 value = digest[0] | digest[1] << 8 | digest[2] << 16 | static_cast<u32>(digest[3]) << 24;
  return KvDerTreeNewInteger(value, out.Out());
}

// Builds the part that gets signed. The steps are chained through rv, so the first failure skips
// the rest and its code is returned.
u32 TbsCertificate(const SignerAlg& alg, const u8* issuer, u32 issuerLen, const BlkAsymKeyTag* subjectKey,
                   const u8* subject, u32 subjectLen, u32 usage, Node& out) {
  Node version, versionWrapper, serial, sigAlg, issuerNode, validity, subjectNode, spki, extensions;
  Bytes keyBits;
  // The encoded version counts from zero, so 2 means version 3, the version that permits
  // extensions.
  u32 rv = KvDerTreeNewInteger(2, version.Out());
  if (rv == KV_OK) rv = kvbuild::Make(0xA0, {&version}, versionWrapper);
  if (rv == KV_OK) rv = Serial(subject, subjectLen, serial);
  if (rv == KV_OK) rv = AlgorithmId(alg.oid, sigAlg);
  if (rv == KV_OK) rv = kvbuild::Parse(issuer, issuerLen, issuerNode);
  if (rv == KV_OK) rv = Validity(validity);
  if (rv == KV_OK) rv = kvbuild::Parse(subject, subjectLen, subjectNode);
  // Must come before Extensions, which hashes the keyBits filled in here.
  if (rv == KV_OK) rv = PublicKeyInfo(subjectKey, spki, keyBits);
  if (rv == KV_OK) rv = Extensions(usage, keyBits, extensions);
  if (rv != KV_OK) return rv;
  // The order of the list is the field order of the standard, and readers such as ReadTbs identify
  // the fields by position.
  return kvbuild::Make(0x30,
                       {&versionWrapper, &serial, &sigAlg, &issuerNode, &validity, &subjectNode, &spki, &extensions},
                       out);
}

// Signature value for the BIT STRING: RSA as made, SM2 and ECDSA as DER.
// *slack is how much longer the DER form of another signature can be.
u32 Sign(const BlkAsymKeyTag* signer, u32 hash, const Bytes& tbs, Bytes& value, u32* slack) {
  u8 sig[4096];
  u32 sigLen = sizeof sig;
  u32 rv = KvAsymSignMsg(signer, hash, tbs.data(), static_cast<u32>(tbs.size()), sig, &sigLen);
  if (rv != KV_OK) return rv;
  *slack = 0;
  if (signer->u4AlgId == KV_ASYM_RSA) {
    // An RSA signature is as long as the modulus whatever its value, so another one cannot be
    // longer and slack stays 0.
    value.assign(sig, sig + sigLen);
    return KV_OK;
  }
  value.assign(528, 0);
  u32 derLen = static_cast<u32>(value.size());
  // DER integers drop leading zeros and gain a zero byte when the top bit is set, so the encoded
  // length changes from one signature to the next.
  rv = KvDerEncodeEccSignature(sig, sigLen, value.data(), &derLen);
  value.resize(rv == KV_OK ? derLen : 0);
  if (rv != KV_OK) return rv;
  // The longest DER form: both numbers with the top bit set.
  Bytes longest(528);
  u32 longestLen = static_cast<u32>(longest.size());
  // Overwrites the raw signature, which is possible because its DER form is already in value. For
  // two 32-byte numbers the longest form is 72 bytes; if the real one took 70, slack is 2.
  std::memset(sig, 0xFF, sigLen);
  rv = KvDerEncodeEccSignature(sig, sigLen, longest.data(), &longestLen);
  if (rv == KV_OK) *slack = longestLen > derLen ? longestLen - derLen : 0;
  return rv;
}

}  // namespace

extern "C" {

// Both names are DER, not text. The certificate is built and signed in full even for a length
// query, so a null cert costs a signing operation and needs a working signer key as well.
u32 CertConstruct(const BlkAsymKeyTag* signer, const u8* issuerName, u32 issuerNameLen,
                  const BlkAsymKeyTag* subjectKey, const u8* subjectName, u32 subjectNameLen,
                  u32 usage, u8* cert, u32* certLen) {
  if (!signer || signer->u4AlgId == 0 || !issuerName || issuerNameLen == 0 || !subjectKey ||
      !subjectName || subjectNameLen == 0 || !certLen)
    return KV_ERR_BAD_ARGUMENT;
  const SignerAlg* alg = FindSigner(signer->u4AlgId);
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  Node tbs, sigAlg, bits, whole;
  u32 rv = TbsCertificate(*alg, issuerName, issuerNameLen, subjectKey, subjectName, subjectNameLen, usage, tbs);
  Bytes tbsDer, signature, der;
  u32 slack = 0;
  // The signature is made over these flattened bytes, so the tbs tree must not change between this
  // step and the final Flatten.
  if (rv == KV_OK) rv = kvbuild::Flatten(tbs.Get(), tbsDer);
  if (rv == KV_OK) rv = Sign(signer, alg->hash, tbsDer, signature, &slack);
  // Uses the same OID as the signature field inside tbs, because the standard requires the two
  // identifiers to agree.
  if (rv == KV_OK) rv = AlgorithmId(alg->oid, sigAlg);
  if (rv == KV_OK) rv = KvDerTreeNewBitString(signature.data(), static_cast<u32>(signature.size()), bits.Out());
  if (rv == KV_OK) rv = kvbuild::Make(0x30, {&tbs, &sigAlg, &bits}, whole);
  if (rv == KV_OK) rv = kvbuild::Flatten(whole.Get(), der);
  if (rv != KV_OK) return rv;
  // A length query answers a bound: the next certificate carries another
  // signature, whose DER form may be a few bytes longer.
  if (!cert) {
    *certLen = static_cast<u32>(der.size()) + slack + 4;
    return KV_OK;
  }
  return KvGetReturnData(der.data(), static_cast<u32>(der.size()), cert, certLen);
}

u32 KvCaSetParam(const BlkAsymKeyTag* caKey, const char* caName, u32 maxLen) {
  if (!caKey || !caName) return KV_ERR_BAD_ARGUMENT;
  // Looks one byte past the 256 that the name field holds, so an overlong name is noticed without
  // scanning it to its end.
  const size_t textLen = strnlen(caName, 257);
  // For a 7-character name, maxLen 7 stores 7, but maxLen 4 stores 4 while the full text is kept,
  // and KvCertConstruct then sees the mismatch and refuses.
  const u32 declared = textLen < maxLen ? static_cast<u32>(textLen) : maxLen;
  // Checked before anything is touched, so a rejected call leaves the previous authority
  // installed.
  if (declared > sizeof g_blkCaInfo.name) return KV_ERR_BAD_ARGUMENT;
  // The previous authority key is wiped before it is replaced.
  KvMemSafeClear(&g_blkCaInfo.key, sizeof g_blkCaInfo.key);
  std::memcpy(&g_blkCaInfo.key, caKey, sizeof g_blkCaInfo.key);
  std::memset(g_blkCaInfo.name, 0, sizeof g_blkCaInfo.name);
  // Copies at most 255 characters into the zeroed field, which leaves a terminator for the strlen
  // in KvCertConstruct.
  std::memcpy(g_blkCaInfo.name, caName, textLen < sizeof g_blkCaInfo.name ? textLen : sizeof g_blkCaInfo.name - 1);
  g_blkCaInfo.declaredLen = declared;
  return KV_OK;
}

u32 KvCertConstruct(const BlkAsymKeyTag* subjectKey, const char* subjectName, const void* unused,
                    u32 usage, u8* cert, u32* certLen) {
  (void)unused;
  if (!subjectName) return KV_ERR_BAD_ARGUMENT;
  // Three conditions count as not installed: no name, a stored name whose length differs from the
  // declared one, and a key without an algorithm.
  if (g_blkCaInfo.declaredLen == 0 || std::strlen(g_blkCaInfo.name) != g_blkCaInfo.declaredLen ||
      g_blkCaInfo.key.u4AlgId == 0)
    return kErrCaNotInstalled;
  u8 issuer[4096], subject[4096];
  u32 issuerLen = sizeof issuer, subjectLen = sizeof subject;
  // The authority's name is kept as text and encoded anew on each call; it becomes the issuer, and
  // the given name the subject.
  u32 rv = KvCertEncodeDn(g_blkCaInfo.name, issuer, &issuerLen);
  if (rv == KV_OK) rv = KvCertEncodeDn(subjectName, subject, &subjectLen);
  if (rv != KV_OK) return rv;
  return CertConstruct(&g_blkCaInfo.key, issuer, issuerLen, subjectKey, subject, subjectLen, usage, cert, certLen);
}

// Uses the authority passed in and neither reads nor changes the installed one. The caller must
// pair caKey with caCert, since the two are not compared.
u32 KvCertConstructEx(const BlkAsymKeyTag* caKey, const u8* caCert, u32 caCertLen,
                      const BlkAsymKeyTag* subjectKey, const u8* subjectName, u32 subjectNameLen,
                      u32 usage, u8* cert, u32* certLen) {
  BlkCertInfoTag info{};
  info.mode = 2;
  const u32 rv = KvCertParse(caCert, caCertLen, nullptr, 1, &info);
  if (rv != KV_OK) return rv;
  // The subject of the authority's certificate becomes the issuer here, which is what links the
  // two in a chain. It points into caCert, so that buffer must stay valid during the call.
  return CertConstruct(caKey, info.pSubject, static_cast<u32>(info.i4SubjectLen), subjectKey, subjectName,
                       subjectNameLen, usage, cert, certLen);
}

}  // extern "C"
