// Attribute lists of container objects without attribute file: the usage of
// a key spec from its certificates, the five builders and their
// serialisation into an attribute blob.
#include <cstring>

#include "KvCert.h"
#include "KvCore.h"
#include "KvEncDec.h"
#include "KvHash.h"
#include "P11Cnt.h"
#include "P11Types.h"
#include "XSlot.h"

namespace {

// Bit n of the parsed usage word stands for named bit n of the X.509 KeyUsage extension: 0x19C has
// bits 2, 3, 4, 7 and 8 set. Bits 5 and 6 (certificate and CRL signing) are in neither mask, so a
// certificate with just those gives neither use.
constexpr u32 kEncryptUsageBits = 0x19C;  // key/data encipherment, agreement, enc./dec. only
constexpr u32 kSignUsageBits = 0x3;       // digital signature, non-repudiation
constexpr char kSm2CurveName[] = "ChinaSM2Curve";
constexpr u32 kSm2Coordinate = 32;

// Appends a row whose value is copied now.
void Row(P11TokObjAttrList* list, u64 type, const void* value, size_t length) {
  // The value is copied into the row, so callers may pass locals and temporaries. The type is
  // narrowed to 32 bits because the blob stores it as a u32.
  const u8* p = static_cast<const u8*>(value);
  list->rows.push_back({static_cast<u32>(type), std::vector<u8>(p, p + length)});
}
// Numbers are four bytes in host byte order, the width that the blob's readers test for
// (P11PrivKeyType refuses any other length).
void UlongRow(P11TokObjAttrList* list, u64 type, u32 value) { Row(list, type, &value, 4); }
void BoolRow(P11TokObjAttrList* list, u64 type, bool value) {
  const u8 byte = value ? 1 : 0;
  Row(list, type, &byte, 1);
}
// The text goes in without a terminating NUL; the row's length alone delimits it.
void TextRow(P11TokObjAttrList* list, u64 type, const std::string& text) {
  Row(list, type, text.data(), text.size());
}

// Usage codes come from P11CntKeyUsage: 1 is both uses, 2 encryption alone, 3 signing alone.
// Testing for the one excluded code keeps 1 true in both functions.
bool CanSign(u32 usage) { return usage != 2; }
bool CanEncrypt(u32 usage) { return usage != 3; }

void Sm2Point(P11TokObjAttrList* list, const BlkAsymKeyTag& key) {
  Row(list, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_X), key.key.sm2.x, kSm2Coordinate);
  Row(list, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_Y), key.key.sm2.y, kSm2Coordinate);
}

// The seven rows that RSA and SM2 public keys share. source.key is dereferenced here and must not
// be null.
void PublicHead(const P11TokObjSource& source, P11TokObjAttrList* list) {
  UlongRow(list, CKA_CLASS, CKO_PUBLIC_KEY);
  UlongRow(list, CKA_KEY_TYPE, P11CntKeyType(*source.key));
  BoolRow(list, CKA_TOKEN, true);
  BoolRow(list, CKA_PRIVATE, false);
  BoolRow(list, CKA_VERIFY, CanSign(source.usage));
  TextRow(list, CKA_ID, source.id);
  TextRow(list, CKA_LABEL, source.label);
}

// The same for private keys. source.key is the container's public key record in both read paths,
// since its algorithm and public numbers are enough for these lists.
void PrivateHead(const P11TokObjSource& source, P11TokObjAttrList* list) {
  UlongRow(list, CKA_CLASS, CKO_PRIVATE_KEY);
  UlongRow(list, CKA_KEY_TYPE, P11CntKeyType(*source.key));
  BoolRow(list, CKA_TOKEN, true);
  BoolRow(list, CKA_PRIVATE, true);
  BoolRow(list, CKA_DECRYPT, CanEncrypt(source.usage));
  BoolRow(list, CKA_SIGN, CanSign(source.usage));
  TextRow(list, CKA_ID, source.id);
  TextRow(list, CKA_LABEL, source.label);
}

void RsaPublicParts(const BlkAsymKeyTag& key, P11TokObjAttrList* list) {
  // A length larger than its array counts as 0, which yields an empty value instead of a read past
  // the field.
  const u32 keyLength = key.u4KeyLen <= sizeof key.key.rsa.n ? key.u4KeyLen : 0;
  const u32 expLength = key.key.rsa.u4ExpLen <= sizeof key.key.rsa.e ? key.key.rsa.u4ExpLen : 0;
  Row(list, CKA_MODULUS, key.key.rsa.n, keyLength);
  Row(list, CKA_PUBLIC_EXPONENT, key.key.rsa.e, expLength);
}

}  // namespace

// Whatever is not SM2 is reported as RSA, so a new algorithm needs its own case here.
u32 P11CntKeyType(const BlkAsymKeyTag& key) {
  return key.u4AlgId == KV_ASYM_SM2 ? static_cast<u32>(P11_VENDOR(P11_VENDOR_WORD_CKK_SM2))
                                    : static_cast<u32>(CKK_RSA);
}

// The values are cleared before the vectors release their buffers, because the list may hold
// attributes of private keys.
P11TokObjAttrList::~P11TokObjAttrList() {
  for (Row& row : rows) {
    if (!row.value.empty()) KvMemSafeClear(row.value.data(), static_cast<u32>(row.value.size()));
  }
}

// Replaces the value of the first row of this type and returns -1 if there is none. It adds no
// row, so the caller must have pushed one first.
int P11TokObjSetTriple(P11TokObjAttrList* list, u32 type, const void* value, u32 length) {
  for (P11TokObjAttrList::Row& row : list->rows) {
    if (row.type == type) {
      const u8* p = static_cast<const u8*>(value);
      row.value.assign(p, p + length);
      return 0;
    }
  }
  return -1;
}

// Each row becomes type, length and value, with four bytes each for the first two: a one-byte
// CKA_TOKEN row takes 9 bytes. P11PutKeyPairObjects calls this with a null buffer for the size,
// then again for the data.
u32 P11TokObjSerialize(const P11TokObjAttrList& list, u8* buffer, u32* length) {
  u64 total = 0;
  // Summed in 64 bits so that the total cannot wrap before it is compared with the 32-bit limit of
  // the length output.
  for (const P11TokObjAttrList::Row& row : list.rows) total += 8 + row.value.size();
  if (total > 0xFFFFFFFFu) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  P11Bytes blob;
  for (const P11TokObjAttrList::Row& row : list.rows) {
    blob.AppendU32(row.type);
    blob.AppendU32(static_cast<u32>(row.value.size()));
    blob.Append(row.value.data(), row.value.size());
  }
  return P11CopyOut(buffer, length, blob.data(), blob.size());
}

void P11TokObjRsaPublic(const P11TokObjSource& source, P11TokObjAttrList* list) {
  PublicHead(source, list);
  RsaPublicParts(*source.key, list);
  BoolRow(list, CKA_ENCRYPT, CanEncrypt(source.usage));
  BoolRow(list, CKA_WRAP, CanEncrypt(source.usage));
}

void P11TokObjSm2Public(const P11TokObjSource& source, P11TokObjAttrList* list) {
  PublicHead(source, list);
  BoolRow(list, CKA_ENCRYPT, CanEncrypt(source.usage));
  BoolRow(list, CKA_WRAP, CanEncrypt(source.usage));
  // The size without the terminating NUL, so the stored name has 13 bytes.
  Row(list, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_CURVE), kSm2CurveName, sizeof kSm2CurveName - 1);
  Sm2Point(list, *source.key);
}

// The numbers added are the modulus and public exponent; no private number enters the list, in
// line with the CKA_SENSITIVE row.
void P11TokObjRsaPrivate(const P11TokObjSource& source, P11TokObjAttrList* list) {
  PrivateHead(source, list);
  RsaPublicParts(*source.key, list);
  BoolRow(list, CKA_SENSITIVE, true);
  BoolRow(list, CKA_UNWRAP, CanEncrypt(source.usage));
}

void P11TokObjSm2Private(const P11TokObjSource& source, P11TokObjAttrList* list) {
  PrivateHead(source, list);
  BoolRow(list, CKA_SENSITIVE, true);
  BoolRow(list, CKA_UNWRAP, CanEncrypt(source.usage));
  Sm2Point(list, *source.key);
}

u32 P11TokObjCert(const u8* cert, u32 certLength, const std::string& id, const std::string& label,
                  P11TokObjAttrList* list) {
  BlkCertInfoTag info{};
  info.mode = 0;
  // Parsing and the length check come before the first row, so a failed call leaves the list as it
  // was.
  const u32 rv = KvCertParse(cert, certLength, nullptr, 0, &info);
  if (rv != 0) return rv;
  // The subject length is signed. A negative one would turn into a huge unsigned length in the
  // cast below.
  if (info.i4SubjectLen < 0) return P11_CKR_FUNCTION_FAILED;
  UlongRow(list, CKA_CLASS, CKO_CERTIFICATE);
  UlongRow(list, CKA_CERTIFICATE_TYPE, CKC_X_509);
  BoolRow(list, CKA_TOKEN, true);
  BoolRow(list, CKA_PRIVATE, false);
  TextRow(list, CKA_ID, id);
  TextRow(list, CKA_LABEL, label);
  // The whole DER INTEGER, as PKCS#11 defines CKA_SERIAL_NUMBER, so that
  // issuer-and-serial look-ups match.
  Row(list, CKA_SERIAL_NUMBER, info.pSerial, info.u4SerialLen);
  Row(list, CKA_SUBJECT, info.pSubject, static_cast<u32>(info.i4SubjectLen));
  Row(list, CKA_ISSUER, info.pIssuer, info.u4IssuerLen);
  Row(list, CKA_VALUE, cert, certLength);
  return 0;
}

// The two outputs are set only when the certificate parses; on failure they keep the caller's
// values.
u32 P11CertUsageFlags(const u8* cert, u32 length, bool* encrypt, bool* sign) {
  BlkCertInfoTag info{};
  info.mode = 1;
  if (KvCertParse(cert, length, nullptr, 0, &info) != 0) return P11_CKR_FUNCTION_FAILED;
  u32 usage = 0;
  // A certificate without extensions or without a readable key usage restricts nothing, so both
  // uses are allowed.
  if (info.pExtensions == nullptr || info.u4ExtensionsLen == 0 ||
      KvCertParseKeyUsage(info.pExtensions, info.u4ExtensionsLen, &usage) != 0) {
    *encrypt = true;
    *sign = true;
    return 0;
  }
  *encrypt = (usage & kEncryptUsageBits) != 0;
  *sign = (usage & kSignUsageBits) != 0;
  return 0;
}

u32 P11CntKeyUsage(u32 container, const P11CntInfo& info, u32 keySpec, u32* usage) {
  const P11CntInfo::KeySpecInfo& spec = P11CntKeyInfo(info, keySpec);
  *usage = 1;
  // Flag 4 marks a certificate in this key spec. Without one there is nothing to restrict the key,
  // and usage stays 1.
  if ((spec.flags & 4u) == 0 || spec.certLength == 0) return 0;
  std::vector<u8> cert(spec.certLength);
  u32 certLength = spec.certLength;
  u32 rv = XSlotCntReadCert(container, keySpec, cert.data(), &certLength);
  if (rv != 0) return rv;
  bool encrypt = false;
  bool sign = false;
  rv = P11CertUsageFlags(cert.data(), certLength, &encrypt, &sign);
  if (rv != 0) return rv;
  if (encrypt && sign) return 0;
  const P11CntInfo::KeySpecInfo& other = P11CntKeyInfo(info, keySpec == 1 ? 2 : 1);
  // The key is narrowed to one use only if the other key spec has a certificate too. A lone pair
  // stays at 1 whatever its certificate says.
  if ((other.flags & 4u) == 0) return 0;
  // At most one of the two is true here. A certificate with usage 0x3 gives 3, hence CKA_SIGN true
  // and CKA_DECRYPT false; one with neither use keeps 1.
  if (encrypt) *usage = 2;
  if (sign) *usage = 3;
  return 0;
}

// Makes CKA_ID the 20 raw SHA-1 bytes of the DER public key. The container name and key spec are
// ignored, and the output is binary without a NUL, despite its char type.
extern "C" u32 P11HookKeyIdHash(const void* pKeyRecord, const char*, u32, char* text, u32* pLen) {
  constexpr u32 kHashFailed = 0xE0600019u;
  if (pKeyRecord == nullptr || pLen == nullptr) return P11_CKR_FUNCTION_FAILED;
  u8 der[1200];
  u32 derLength = sizeof der;
  if (KvDerEncodePubKey(static_cast<const BlkAsymKeyTag*>(pKeyRecord), der, &derLength) != 0)
    return kHashFailed;
  u8 digest[20];
  // The hash call returns the digest length, so anything but 20 is a failure.
  if (KvHashData(KV_HASH_SHA1, der, derLength, digest) != sizeof digest) return kHashFailed;
  return P11CopyOut(reinterpret_cast<u8*>(text), pLen, digest, sizeof digest);
}
