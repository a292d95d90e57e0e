// Writing container objects: public-key and certificate attribute files, the
// certificate files beside a container, the enveloped import of a private
// key and the objects of an imported key pair.
#include <array>
#include <cstring>

#include "KvAlgEcc.h"
#include "KvAlgRsa.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvEncDec.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "P11Cnt.h"
#include "P11Types.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kFileNameCapacity = 65;
constexpr u32 kFileRights = 255;
constexpr u32 kSm2Length = 32;
// Upper bound for the modulus, and so for the wrapped session key, in WrapForRsa.
constexpr u32 kWrappedKeyMax = 1024;
constexpr u32 kKeyPairBlobMax = 2000;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinOperationImport = 8;
constexpr u32 kEnvelopeScheme1Rsa = 1;  // token code of three-key 3DES
constexpr u32 kEnvelopeScheme1Sm2 = 0;  // no session key
constexpr u32 kEnvelopeScheme2 = 8;     // token code of SM4
constexpr u32 kUnwrapScheme1 = 0;
constexpr u32 kUnwrapScheme2 = 2;       // under the container's key spec 2 pair
// 65537 as big-endian bytes, one per element; WrapForRsa narrows them to the byte array that the
// RSA call takes.
constexpr u32 kRsaExponent[] = {0x01, 0x00, 0x01};

// Callers pass null for the identifiers they do not need.
u32 KeyPairIds(u32 container, u32 keySpec, u32* pub, u32* priv, u32* cert) {
  return XSlotObjectGetKeyPairId(container, keySpec, pub, priv, cert);
}

// A value of the blob right-aligned into a big-endian field of width bytes.
bool TakeNumber(const u8* blob, u32 length, u64 type, u8* field, u32 width, bool required) {
  const u8* value = nullptr;
  u32 n = 0;
  // An absent optional number succeeds and leaves the field alone, so the caller must have zeroed
  // it beforehand.
  if (P11BlobAttrRef(blob, length, type, &value, &n) != 0) return !required;
  // Leading zeros go before the width check: a 128-byte prime stored with a sign byte has 129
  // bytes and still fits its field. A 127-byte value lands at offset 1, behind one zero.
  while (n > 0 && *value == 0) {
    ++value;
    --n;
  }
  if (n > width) return false;
  std::memcpy(field + width - n, value, n);
  return true;
}

// PKCS#7 padding to a block, the copy wiped on free.
u32 PadToBlock(const u8* in, u32 length, u32 block, P11Bytes* out) {
  // Padding adds between one byte and a whole block: 32 bytes with block 16 become 48. The buffer
  // therefore has room for one extra block.
  P11Bytes padded(length + block);
  u32 outLength = padded.size();
  const u32 rv = KvPadding(in, length, KV_PAD_PKCS5, block, padded.data(), &outLength);
  if (rv != 0) return rv;
  padded.Resize(outLength);
  *out = std::move(padded);
  return 0;
}

// Maps the modulus length in bytes to the envelope's key kind. Other sizes are refused before
// anything is encrypted.
u32 SizeCode(u32 keyLength, u32* code) {
  switch (keyLength) {
    case 128: *code = SLOT_ENV_KEY_RSA1024; return 0;
    case 256: *code = SLOT_ENV_KEY_RSA2048; return 0;
    case 512: *code = SLOT_ENV_KEY_RSA4096; return 0;
    default: return P11_CKR_WRAPPED_KEY_INVALID;
  }
}

// The session key wrapped for an RSA public key: PKCS#1 v1.5 type 2, then
// the raw public operation with exponent 65537.
u32 WrapForRsa(const BlkAsymKeyTag& pub, const u8* key, u32 keyLength, P11Bytes* wrapped) {
  const u32 modulus = pub.u4KeyLen;
  // The modulus length comes from a key record and sizes both buffers below, so it must be nonzero
  // and within the record's array.
  if (modulus == 0 || modulus > sizeof pub.key.rsa.n || modulus > kWrappedKeyMax)
    return P11_CKR_BUFFER_TOO_SMALL;
  P11Bytes block(modulus);
  u32 blockLength = modulus;
  // Type 2 padding takes at least 11 bytes. With a 1024-bit modulus a 24-byte session key leaves
  // 101 bytes of random filler: 128 less the key and 3 fixed bytes.
  u32 rv = KvPadding(key, keyLength, KV_PAD_PKCS1_TYPE2, modulus, block.data(), &blockLength);
  if (rv != 0) return rv;
  const u8 exponent[] = {kRsaExponent[0], kRsaExponent[1], kRsaExponent[2]};
  P11Bytes out(modulus);
  rv = KvRsaEnc(modulus, pub.key.rsa.n, exponent, sizeof exponent, block.data(), out.data());
  if (rv != 0) return rv;
  *wrapped = std::move(out);
  return 0;
}

u32 EncryptSm2(const BlkAsymKeyTag& pub, const u8* data, u32 length, P11Bytes* cipher) {
  // A raw SM2 ciphertext exceeds its plaintext by an ephemeral point of up to 65 bytes and a
  // 32-byte digest, 97 in all. The 96 bytes of scheme 1 thus need at most 193.
  P11Bytes out(length + 97);
  u32 outLength = out.size();
  const u32 rv = KvSm2Enc(pub.key.sm2.x, pub.key.sm2.y, data, length, out.data(), &outLength);
  if (rv != 0) return rv;
  out.Resize(outLength);
  *cipher = std::move(out);
  return 0;
}

// Callers pass whole blocks: RsaDer pads to the cipher's block, and an SM2 private number is 32
// bytes, two SM4 blocks.
u32 EncryptEcb(u32 algorithm, const u8* key, const P11Bytes& plain, P11Bytes* cipher) {
  P11Bytes out(plain.size() + 32);
  u32 outLength = out.size();
  const u32 rv = KvSymmEncEcb(algorithm, key, plain.data(), plain.size(), out.data(), &outLength);
  if (rv != 0) return rv;
  out.Resize(outLength);
  *cipher = std::move(out);
  return 0;
}

u32 RsaDer(const BlkAsymKeyTag& key, u32 block, P11Bytes* padded) {
  // The encoding holds the private numbers in the clear, so it stays in P11Bytes, which wipes its
  // memory on free.
  P11Bytes der(4096);
  u32 derLength = der.size();
  const u32 rv = KvDerEncodePriKey(&key, der.data(), &derLength);
  if (rv != 0) return rv;
  return PadToBlock(der.data(), derLength, block, padded);
}

// What travels in the envelope, owned until the import is done.
struct Envelope {
  // The record has raw pointers into the two buffers below. They are set in P11ImportPrivateKey
  // once both buffers are final, and the envelope must outlive the import call.
  BlkEnvKeyParamTag record{};
  P11Bytes wrappedKey;
  P11Bytes encryptedKey;
  u32 unwrapKeySpec = 0;
};

// Encrypts for a temporary key pair that the slot makes for this import, of the same algorithm as
// the imported key. No pair of the container is involved.
u32 EnvelopeScheme1(u32 slotId, const BlkAsymKeyTag& key, Envelope* env) {
  kv::Wiped<BlkAsymKeyTag> temp;
  const bool sm2 = key.u4AlgId == KV_ASYM_SM2;
  u32 rv = XSlotGenTempAsymKey2(slotId, sm2 ? KV_ASYM_SM2 : KV_ASYM_RSA, sm2 ? 256 : 1024,
                                &temp.value);
  if (rv != 0) return rv;
  env->unwrapKeySpec = kUnwrapScheme1;
  if (sm2) {
    // An SM2 key travels as X, Y and private number, 96 bytes encrypted directly under the
    // temporary key. There is no session key, and wrappedKey stays empty.
    u8 plain[3 * kSm2Length];
    std::memcpy(plain, key.key.sm2.x, kSm2Length);
    std::memcpy(plain + kSm2Length, key.key.sm2.y, kSm2Length);
    std::memcpy(plain + 2 * kSm2Length, key.key.sm2.d, kSm2Length);
    rv = EncryptSm2(temp.value, plain, sizeof plain, &env->encryptedKey);
    // A plain stack array is not wiped by itself. The clearing comes before the result is looked
    // at, so it also happens when encryption failed.
    KvMemSafeClear(plain, sizeof plain);
    env->record.u4Selector = kEnvelopeScheme1Sm2;
    env->record.u4KeyKind = SLOT_ENV_KEY_SM2;
    return rv;
  }
  // An unsupported RSA size is turned away here, before a session key is made.
  rv = SizeCode(key.u4KeyLen, &env->record.u4KeyKind);
  if (rv != 0) return rv;
  // Three 8-byte DES keys. The wrapper clears them on every way out of the function.
  kv::Wiped<std::array<u8, 24>> session;
  KvGetRand(session.value.data(), 24);
  P11Bytes padded;
  // Padded to 8 bytes, the block of 3DES.
  rv = RsaDer(key, 8, &padded);
  if (rv == 0) rv = EncryptEcb(KV_SYMM_3DES_3KEY, session.value.data(), padded, &env->encryptedKey);
  if (rv == 0) rv = WrapForRsa(temp.value, session.value.data(), 24, &env->wrappedKey);
  env->record.u4Selector = kEnvelopeScheme1Rsa;
  return rv;
}

// Scheme 2 wraps under the container's key spec 2 pair, made only when the
// key spec is empty; a pair of the other algorithm is never replaced.
u32 TransportKey(u32 container, bool sm2, BlkAsymKeyTag* pub) {
  // Returns the public half of the pair in key spec 2. This can change the token, since an empty
  // key spec gets a new pair first.
  P11CntInfo info;
  u32 rv = P11CntGetInfo(container, &info);
  if (rv != 0) return rv;
  const P11CntInfo::KeySpecInfo& spec2 = info.spec2;
  // A pair that could not be read is there all the same.
  if ((spec2.flags & (1u | P11_CNT_KEY_UNREAD)) == 0) {
    // The new pair has the algorithm of the key to import, so the session key can be wrapped by
    // the matching method.
    rv = XSlotCntGenKey(container, 2, sm2 ? KV_ASYM_SM2 : KV_ASYM_RSA, sm2 ? 256 : 1024, 7);
    if (rv != 0) return rv;
  } else if ((spec2.keyType != 0) != sm2) {
    // A nonzero keyType counts as SM2 in this comparison. A pair of the other algorithm ends the
    // import, because generating over it would destroy a key in use.
    return P11_CKR_TEMPLATE_INCONSISTENT;
  }
  return XSlotCntReadPubKey2(container, 2, pub);
}

// Uses an SM4 session key for both algorithms and wraps it under the public key from TransportKey.
u32 EnvelopeScheme2(u32 container, const BlkAsymKeyTag& key, Envelope* env) {
  const bool sm2 = key.u4AlgId == KV_ASYM_SM2;
  BlkAsymKeyTag transport{};
  u32 rv = TransportKey(container, sm2, &transport);
  // The transport pair is settled first; without it there is nothing to wrap the session key with.
  if (rv != 0) return rv;
  env->unwrapKeySpec = kUnwrapScheme2;
  env->record.u4Selector = kEnvelopeScheme2;
  kv::Wiped<std::array<u8, 16>> session;
  KvGetRand(session.value.data(), 16);
  if (sm2) {
    env->record.u4KeyKind = SLOT_ENV_KEY_SM2;
    // Unlike scheme 1, only the private number travels. Its 32 bytes are two full SM4 blocks and
    // go without padding.
    P11Bytes plain(key.key.sm2.d, kSm2Length);
    rv = EncryptEcb(KV_SYMM_SM4, session.value.data(), plain, &env->encryptedKey);
    if (rv == 0) rv = EncryptSm2(transport, session.value.data(), 16, &env->wrappedKey);
    return rv;
  }
  rv = SizeCode(key.u4KeyLen, &env->record.u4KeyKind);
  if (rv != 0) return rv;
  P11Bytes padded;
  // Padded to 16 bytes, the block of SM4: an encoding of 1190 bytes becomes 1200.
  rv = RsaDer(key, 16, &padded);
  if (rv == 0) rv = EncryptEcb(KV_SYMM_SM4, session.value.data(), padded, &env->encryptedKey);
  if (rv == 0) rv = WrapForRsa(transport, session.value.data(), 16, &env->wrappedKey);
  return rv;
}

// Clears the private numbers but keeps algorithm, length and public numbers, because the import
// call still receives this record afterwards.
void WipePrivateParts(BlkAsymKeyTag* key) {
  if (key->u4AlgId == KV_ASYM_SM2) {
    KvMemSafeClear(key->key.sm2.d, sizeof key->key.sm2.d);
    return;
  }
  BlkRsaKeyTag& rsa = key->key.rsa;
  KvMemSafeClear(rsa.d, sizeof rsa.d);
  KvMemSafeClear(rsa.p, sizeof rsa.p);
  KvMemSafeClear(rsa.q, sizeof rsa.q);
  KvMemSafeClear(rsa.dp, sizeof rsa.dp);
  KvMemSafeClear(rsa.dq, sizeof rsa.dq);
  KvMemSafeClear(rsa.qinv, sizeof rsa.qinv);
}

u32 ContainerName(u32 container, char* name, u32 capacity) {
  std::string text;
  const u32 rv = P11CntName(container, &text);
  if (rv != 0) return rv;
  return P11CopyText(name, capacity, reinterpret_cast<const u8*>(text.data()),
                     static_cast<u32>(text.size()), P11_CKR_BUFFER_TOO_SMALL);
}

// Creates the file at its final size and writes it from offset 0. An empty content still makes a
// file, of size 1, with nothing written to it.
u32 WriteFileFromStart(u32 appHandle, const char* name, const u8* data, u32 length) {
  u32 fileId = 0;
  u32 rv = XSlotFileCreateViaNameEx(appHandle, name, length == 0 ? 1 : length, kFileRights,
                                    kFileRights, &fileId);
  if (rv != 0 || length == 0) return rv;
  return XSlotFileWrite(appHandle, fileId, data, 0, length);
}

}  // namespace

// The suffix counts towards the capacity: a 64-character container name would need 69 characters
// and is refused, not shortened.
u32 P11CertFileName(const char* container, char* name, u32 capacity) {
  std::string text = std::string(container) + "Cert0";
  return P11CopyText(name, capacity, reinterpret_cast<const u8*>(text.data()),
                     static_cast<u32>(text.size()), P11_CKR_BUFFER_TOO_SMALL);
}

// Container "Work" has its certificate in "WorkCert0" and the attributes in "WorkCertA0", so the
// two files stay apart by name.
u32 P11CertAttrFileName(const char* container, char* name, u32 capacity) {
  std::string text = std::string(container) + "CertA0";
  return P11CopyText(name, capacity, reinterpret_cast<const u8*>(text.data()),
                     static_cast<u32>(text.size()), P11_CKR_BUFFER_TOO_SMALL);
}

u32 P11RsaPrivFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key) {
  std::memset(key, 0, sizeof *key);
  const u8* modulus = nullptr;
  u32 modulusLength = 0;
  if (P11BlobAttrRef(blob, length, CKA_MODULUS, &modulus, &modulusLength) != 0)
    return P11_CKR_MECHANISM_INVALID;
  // Leading zeros would inflate the size derived from the length: 257 bytes with a sign byte must
  // count as 2048 bits.
  while (modulusLength > 0 && *modulus == 0) {
    ++modulus;
    --modulusLength;
  }
  u64 bits = static_cast<u64>(modulusLength) * 8;
  const u8* bitsValue = nullptr;
  u32 bitsLength = 0;
  // A stated size of four bytes takes precedence over the one derived from the modulus; one of
  // another length is ignored.
  if (P11BlobAttrRef(blob, length, CKA_MODULUS_BITS, &bitsValue, &bitsLength) == 0 &&
      bitsLength == 4) {
    u32 stated = 0;
    std::memcpy(&stated, bitsValue, 4);
    bits = stated;
  }
  // Rounded up to a multiple of 256, so a modulus of 2047 or 2040 bits counts as 2048. A size of
  // 3072 stays 3072 and is refused below.
  bits = (bits + 255) / 256 * 256;
  if (bits != 1024 && bits != 2048 && bits != 4096) return P11_CKR_MECHANISM_INVALID;
  const u32 keyLength = static_cast<u32>(bits / 8);
  const u32 half = keyLength / 2;
  BlkRsaKeyTag& rsa = key->key.rsa;
  const u8* exponent = nullptr;
  u32 exponentLength = 0;
  if (P11BlobAttrRef(blob, length, CKA_PUBLIC_EXPONENT, &exponent, &exponentLength) != 0 ||
      exponentLength == 0 || exponentLength > sizeof rsa.e)
    return P11_CKR_MECHANISM_INVALID;
  // The exponent is stored from the start of its field with its own length, unlike the other
  // numbers, which are right-aligned to a fixed width.
  std::memcpy(rsa.e, exponent, exponentLength);
  rsa.u4ExpLen = exponentLength;
  // The private exponent may be missing and then stays zero from the memset; the modulus and the
  // five CRT numbers must be there. Primes, CRT exponents and coefficient are half as wide as the
  // modulus: 128 bytes for a 2048-bit key.
  const bool ok = TakeNumber(blob, length, CKA_MODULUS, rsa.n, keyLength, true) &&
                  TakeNumber(blob, length, CKA_PRIVATE_EXPONENT, rsa.d, keyLength, false) &&
                  TakeNumber(blob, length, CKA_PRIME_1, rsa.p, half, true) &&
                  TakeNumber(blob, length, CKA_PRIME_2, rsa.q, half, true) &&
                  TakeNumber(blob, length, CKA_EXPONENT_1, rsa.dp, half, true) &&
                  TakeNumber(blob, length, CKA_EXPONENT_2, rsa.dq, half, true) &&
                  TakeNumber(blob, length, CKA_COEFFICIENT, rsa.qinv, half, true);
  if (!ok) {
    // The chain stops at the first bad number, when earlier private ones may already be in the
    // record.
    WipePrivateParts(key);
    return P11_CKR_MECHANISM_INVALID;
  }
  key->u4AlgId = KV_ASYM_RSA;
  key->u4KeyLen = keyLength;
  return 0;
}

u32 P11Sm2PrivFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key) {
  std::memset(key, 0, sizeof *key);
  struct KeyField {
    u32 word;
    u8* field;
    bool required;
  };
  // The point is optional and stays zero when absent; the private number is required.
  const KeyField fields[] = {{P11_VENDOR_WORD_CKA_SM2_X, key->key.sm2.x, false},
                        {P11_VENDOR_WORD_CKA_SM2_Y, key->key.sm2.y, false},
                        {P11_VENDOR_WORD_CKA_SM2_PRIVATE, key->key.sm2.d, true}};
  for (const KeyField& field : fields) {
    const u8* value = nullptr;
    u32 n = 0;
    if (P11BlobAttrRef(blob, length, P11_VENDOR(field.word), &value, &n) != 0) {
      if (field.required) return P11_CKR_MECHANISM_INVALID;
      continue;
    }
    // SM2 values must have exactly 32 bytes. Nothing is stripped or right-aligned here, in
    // contrast to the RSA numbers.
    if (n != kSm2Length) {
      WipePrivateParts(key);
      return P11_CKR_MECHANISM_INVALID;
    }
    std::memcpy(field.field, value, kSm2Length);
  }
  key->u4AlgId = KV_ASYM_SM2;
  key->u4KeyLen = kSm2Length;
  return 0;
}

u32 P11PrivKeyType(const u8* blob, u32 length, u32* keyType) {
  const u8* value = nullptr;
  u32 n = 0;
  // A missing or malformed type and an unsupported one have different codes, and
  // P11ImportPrivateKey hands both to its caller unchanged.
  if (P11BlobAttrRef(blob, length, CKA_KEY_TYPE, &value, &n) != 0 || n != 4)
    return P11_CKR_FUNCTION_FAILED;
  std::memcpy(keyType, value, 4);
  // The token holds RSA and SM2 keys only (no EC ones): any other type is a
  // value of the template that it cannot take.
  if (*keyType != CKK_RSA && *keyType != P11_VENDOR(P11_VENDOR_WORD_CKK_SM2))
    return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  return 0;
}

// The key type decides which parser reads the blob. Both parsers zero the record first and set
// algorithm and length last, after every number was accepted.
u32 P11PrivKeyFromBlob(const u8* blob, u32 length, BlkAsymKeyTag* key) {
  u32 keyType = 0;
  const u32 rv = P11PrivKeyType(blob, length, &keyType);
  if (rv != 0) return rv;
  if (keyType == CKK_RSA) return P11RsaPrivFromBlob(blob, length, key);
  return P11Sm2PrivFromBlob(blob, length, key);
}

u32 P11WritePubKeyAttrs(u32 appHandle, u32 container, u32 keySpec, const u8* blob, u32 length) {
  P11Bytes stripped;
  // The public numbers are left out of the file; P11ReadPubKeyObject adds those of the key that
  // the container holds at the time of reading.
  u32 rv = P11BlobStripKey(blob, length, 2, &stripped);
  if (rv != 0) return rv;
  u32 pubId = 0;
  rv = KeyPairIds(container, keySpec, &pubId, nullptr, nullptr);
  if (rv != 0) return rv;
  return P11WriteAttrFile(appHandle, P11_CLASS_PUBLIC_KEY, pubId, stripped.data(), stripped.size());
}

u32 P11WriteCertificate(u32, u32 appHandle, u32 container, u32 keySpec, const u8* blob,
                        u32 length, u32 rewrite) {
  const u8* der = nullptr;
  u32 derLength = 0;
  // A rewrite replaces the attributes alone and needs no certificate value. Otherwise a missing
  // value is noticed here, before the token is changed.
  if (!rewrite && P11BlobAttrRef(blob, length, CKA_VALUE, &der, &derLength) != 0)
    return P11_CKR_FUNCTION_FAILED;
  P11Bytes stripped;
  u32 rv = P11BlobStripKey(blob, length, 1, &stripped);
  if (rv != 0) return rv;
  u32 certId = 0;
  rv = KeyPairIds(container, keySpec, nullptr, nullptr, &certId);
  if (rv != 0) return rv;
  // A new certificate's attribute object first, then the certificate: a
  // write of the object that failed half way (made, not yet written) and
  // whose take-back the token refused then leaves no certificate behind it.
  // Such a certificate would read as no object (no search lists it, no
  // caller can destroy it) while it kept its key spec taken; an attribute
  // object without its certificate is no object, and the next write of the
  // key spec's certificate writes it over.
  rv = P11WriteAttrFile(appHandle, P11_CLASS_CERTIFICATE, certId, stripped.data(),
                        stripped.size());
  // On a rewrite the certificate in the container stays as it is, and der is still null.
  if (rv != 0 || rewrite) return rv;
  return XSlotCntWriteCert(container, keySpec, der, derLength);
}

// The key spec is ignored: a container has one pair of these files, named after the container
// itself.
u32 P11WriteCertFiles(u32, u32 appHandle, u32 container, u32, const u8* blob, u32 length,
                      u32 rewrite) {
  char cntName[kFileNameCapacity];
  u32 rv = ContainerName(container, cntName, sizeof cntName);
  if (rv != 0) return rv;
  char certName[kFileNameCapacity];
  char attrName[kFileNameCapacity];
  // Both names are made before a file is touched, so a name that is too long leaves the old files
  // in place.
  rv = P11CertFileName(cntName, certName, sizeof certName);
  if (rv == 0) rv = P11CertAttrFileName(cntName, attrName, sizeof attrName);
  if (rv != 0) return rv;
  const u8* der = nullptr;
  u32 derLength = 0;
  // The value is needed on a rewrite as well, unlike in P11WriteCertificate, because both files
  // are made anew.
  if (P11BlobAttrRef(blob, length, CKA_VALUE, &der, &derLength) != 0)
    return P11_CKR_FUNCTION_FAILED;
  P11Bytes stripped;
  rv = P11BlobStripKey(blob, length, 1, &stripped);
  if (rv != 0) return rv;
  if (rewrite) {
    // A file that stays (its removal refused) would refuse the new one: the
    // removal's answer is the write's. One gone since it was found (a
    // removal of a write made again after a cut, whose answer a reset
    // took) is removed.
    for (const char* name : {certName, attrName}) {
      u32 fileId = 0;
      // A file that is not found needs no removal, and the loop goes on to the other one.
      if (XSlotFileFindEx(appHandle, name, &fileId) != 0) continue;
      rv = XSlotFileDelete(appHandle, fileId);
      if (rv != 0 && rv != P11_CARD_NO_SUCH_FILE) return rv;
    }
  }
  rv = WriteFileFromStart(appHandle, certName, der, derLength);
  if (rv != 0) return rv;
  return WriteFileFromStart(appHandle, attrName, stripped.data(), stripped.size());
}

// Seals the private key in an envelope for the token, has the user PIN verified, imports the key
// and writes its attribute file. A rewrite stops after the attribute file and leaves the key
// alone.
u32 P11ImportPrivateKey(u32 slotId, u32 appHandle, u32 container, u32 keySpec, const u8* blob,
                        u32 length, u32 rewrite) {
  P11Bytes attrs;
  // The attributes are stripped and the file identifier fetched first, so that a malformed blob
  // fails before any key is handled.
  u32 rv = P11BlobStripKey(blob, length, 3, &attrs);
  if (rv != 0) return rv;
  u32 privId = 0;
  rv = KeyPairIds(container, keySpec, nullptr, &privId, nullptr);
  if (rv != 0) return rv;
  if (rewrite) return P11WriteAttrFile(appHandle, P11_CLASS_PRIVATE_KEY, privId, attrs.data(), attrs.size());

  kv::Wiped<BlkAsymKeyTag> key;
  rv = P11PrivKeyFromBlob(blob, length, &key.value);
  // These two codes say that the template's key type is missing or unsupported; other failures of
  // the parsers become an invalid mechanism.
  if (rv == P11_CKR_FUNCTION_FAILED || rv == P11_CKR_ATTRIBUTE_VALUE_INVALID) return rv;
  if (rv != 0) return P11_CKR_MECHANISM_INVALID;
  u32 scheme = 0;
  rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  Envelope env;
  // Scheme 1 needs the slot for its temporary pair, scheme 2 the container for its key spec 2
  // pair.
  rv = scheme == P11_SCHEME_1 ? EnvelopeScheme1(slotId, key.value, &env)
                              : EnvelopeScheme2(container, key.value, &env);
  // The private numbers are no longer needed once they are sealed. Clearing them before the result
  // is checked covers the failure path and keeps them out of memory during the PIN step.
  WipePrivateParts(&key.value);
  if (rv != 0) return rv;
  // The pointers are taken now because the builders replace the buffers by move. An empty wrapped
  // key, as in scheme 1 with SM2, is passed as null.
  env.record.pWrappedKey = env.wrappedKey.empty() ? nullptr : env.wrappedKey.data();
  env.record.u4WrappedKeyLen = env.wrappedKey.size();
  env.record.pEncryptedKey = env.encryptedKey.data();
  env.record.u4EncryptedKeyLen = env.encryptedKey.size();

  rv = XSlotUiVerifyPinDefaultMode(appHandle, kPinTypeUser, kPinOperationImport);
  if (rv != 0) return rv;
  // The key record passed here has just its public numbers left; the private ones reach the token
  // through the envelope.
  rv = XSlotCntEnvImportAsymKey2(container, keySpec, env.unwrapKeySpec, &env.record, &key.value);
  if (rv != 0) return rv;
  // Written after the import succeeded, so a refused PIN or import leaves no new attribute file.
  return P11WriteAttrFile(appHandle, P11_CLASS_PRIVATE_KEY, privId, attrs.data(), attrs.size());
}

// Writes the private key's attribute file, then builds and writes the public key's. The pair must
// already be in the container, as its public key is read from there.
u32 P11PutKeyPairObjects(u32 appHandle, u32 container, u32 keySpec, const u8* blob, u32 length,
                         u32* privateId, u32* publicId) {
  BlkAsymKeyTag pub{};
  u32 rv = XSlotCntReadPubKey2(container, keySpec, &pub);
  if (rv != 0) return rv;
  // Works on a copy, because the public numbers are appended while the caller's blob is searched
  // again further down.
  P11Bytes privBlob(blob, length);
  if (pub.u4AlgId == KV_ASYM_SM2) {
    P11AppendSm2Public(pub, &privBlob);
  } else {
    // For an RSA-2048 key with a three-byte exponent this adds 264 and 11 bytes, which count
    // towards the size limit below.
    P11AppendRsaPublic(pub, &privBlob);
  }
  // Larger blobs are refused, never cut.
  if (privBlob.size() > kKeyPairBlobMax) return P11_CKR_BUFFER_TOO_SMALL;
  u32 pubId = 0;
  u32 privId = 0;
  rv = KeyPairIds(container, keySpec, &pubId, &privId, nullptr);
  if (rv != 0) return rv;
  rv = P11WriteAttrFile(appHandle, P11_CLASS_PRIVATE_KEY, privId, privBlob.data(), privBlob.size());
  if (rv != 0) return rv;

  char label[P11_LABEL_CAPACITY];
  char id[P11_ID_CAPACITY];
  u8 curve[P11_CURVE_CAPACITY];
  u32 labelLength = 0, idLength = 0, curveLength = 0;
  // The public object takes over the ID and label of the private template, so that the two can be
  // matched. Both are required.
  rv = P11FindAttribute(blob, length, CKA_ID, id, sizeof id, &idLength);
  if (rv == 0) rv = P11FindAttribute(blob, length, CKA_LABEL, label, sizeof label, &labelLength);
  if (rv != 0) return rv;
  const bool sm2 = pub.u4AlgId == KV_ASYM_SM2;
  // The curve is required for SM2 keys and is copied as the template gives it.
  if (sm2) {
    rv = P11FindAttribute(blob, length, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_CURVE), curve,
                          sizeof curve, &curveLength);
    if (rv != 0) return rv;
  }
  P11TokObjAttrList list;
  const u32 keyType = P11CntKeyType(pub);
  const u32 classValue = CKO_PUBLIC_KEY;
  const u8 yes = 1;
  const u8 no = 0;
  // The rows are laid out empty first, which also fixes their order in the file.
  // P11TokObjSetTriple fills existing rows only, so a value without its row here would be lost.
  list.rows.push_back({CKA_CLASS, {}});
  list.rows.push_back({CKA_KEY_TYPE, {}});
  list.rows.push_back({CKA_TOKEN, {}});
  list.rows.push_back({CKA_PRIVATE, {}});
  list.rows.push_back({CKA_VERIFY, {}});
  list.rows.push_back({CKA_ID, {}});
  list.rows.push_back({CKA_LABEL, {}});
  list.rows.push_back({CKA_ENCRYPT, {}});
  list.rows.push_back({CKA_WRAP, {}});
  P11TokObjSetTriple(&list, CKA_CLASS, &classValue, 4);
  P11TokObjSetTriple(&list, CKA_KEY_TYPE, &keyType, 4);
  P11TokObjSetTriple(&list, CKA_TOKEN, &yes, 1);
  P11TokObjSetTriple(&list, CKA_PRIVATE, &no, 1);
  // Verify, encrypt and wrap are set for a new pair without looking at a certificate, unlike in
  // the lists built by P11TokObjRsaPublic and P11TokObjSm2Public.
  P11TokObjSetTriple(&list, CKA_VERIFY, &yes, 1);
  P11TokObjSetTriple(&list, CKA_ID, id, idLength);
  P11TokObjSetTriple(&list, CKA_LABEL, label, labelLength);
  P11TokObjSetTriple(&list, CKA_ENCRYPT, &yes, 1);
  P11TokObjSetTriple(&list, CKA_WRAP, &yes, 1);
  if (sm2) {
    const u32 curveType = static_cast<u32>(P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_CURVE));
    list.rows.push_back({curveType, {}});
    P11TokObjSetTriple(&list, curveType, curve, curveLength);
  }
  u32 serialLength = 0;
  // The first pass gives the size, the second fills the buffer. For an RSA key with ID "Work#2"
  // and label "Work" that is 95 bytes: 69 for the fixed rows, 14 and 12 for the two texts.
  rv = P11TokObjSerialize(list, nullptr, &serialLength);
  if (rv != 0) return rv;
  P11Bytes pubBlob(serialLength);
  rv = P11TokObjSerialize(list, pubBlob.data(), &serialLength);
  if (rv != 0) return rv;
  rv = P11WriteAttrFile(appHandle, P11_CLASS_PUBLIC_KEY, pubId, pubBlob.data(), pubBlob.size());
  if (rv != 0) return rv;
  // The identifiers are handed out after both files are written, and either pointer may be null.
  if (privateId) *privateId = privId;
  if (publicId) *publicId = pubId;
  return 0;
}
