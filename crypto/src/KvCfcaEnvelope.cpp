// Key envelopes of the CFCA certificate authority: a key pair carried to an
// RSA recipient under a 3DES session key, or to an SM2 recipient as one SM2
// ciphertext (GM/T 0003.4); and the splitting of these envelopes and of the
// GM/T 0010 SM2 envelope into their encrypted parts.
#include <cstring>

#include "KvAlgAsym.h"
#include "KvAlgEcc.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvDer.h"
#include "KvDerBuild.h"
#include "KvEncDec.h"
#include "KvPadding.h"
#include "KvPbe.h"
#include "KvPkcs7.h"
#include "tinyRand.h"

namespace {

using kvbuild::Bytes;
using kvbuild::Node;
using kvpbe::SecretBytes;

constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";
constexpr char kCfca3DesOid[] = "1.3.6.1.4.1.4929.1.7";
constexpr u32 kRsaCipherMax = 1280;
constexpr u32 kPriKeyDerMax = 4096;
// The transported key is padded to 8-byte blocks (PKCS#5, RFC 8018 6.1.1).
constexpr u32 kKeyBlock = 8;
constexpr u32 kSm2Len = 32;
// GM/T SM2 envelope: C3 || C2 of at most 448 bytes fills a 512-byte ciphertext.
constexpr u32 kSm2CipherMax = 512;

// The session key, PKCS#1 v1.5 type 2 padded to the modulus (RFC 8017
// 7.2.1) and put through the recipient's raw RSA.
u32 WrapSessionKey(const BlkAsymKeyTag& recipient, const SecretBytes& sessionKey, Bytes& out) {
  if (recipient.u4KeyLen == 0 || recipient.u4KeyLen > sizeof recipient.key.rsa.n)
    return KV_ERR_BAD_ARGUMENT;
  SecretBytes padded;
  padded.data.resize(recipient.u4KeyLen);
  u32 paddedLen = 0;
  u32 rv = KvPaddingEx(sessionKey.data.data(), static_cast<u32>(sessionKey.data.size()),
                       KV_PAD_PKCS1_TYPE2, recipient.u4KeyLen, padded.data.data(),
                       static_cast<u32>(padded.data.size()), &paddedLen);
  if (rv != KV_OK) return rv;
  out.assign(kRsaCipherMax, 0);
  u32 outLen = kRsaCipherMax;
  rv = KvAsymEnc(&recipient, padded.data.data(), paddedLen, out.data(), &outLen);
  if (rv == KV_OK) out.resize(outLen);
  return rv;
}

// The key pair's DER form, PKCS#5 padded and encrypted in ECB mode under
// the session key.
u32 EncryptKeyPair(const BlkAsymKeyTag& keyPair, u32 symmAlgId, const SecretBytes& sessionKey,
                   Bytes& out) {
  SecretBytes der, padded;
  der.data.resize(kPriKeyDerMax);
  u32 derLen = kPriKeyDerMax;
  u32 rv = KvDerEncodePriKey(&keyPair, der.data.data(), &derLen);
  if (rv != KV_OK) return rv;
  padded.data.resize(derLen + kKeyBlock);
  u32 paddedLen = 0;
  rv = KvPaddingEx(der.data.data(), derLen, KV_PAD_PKCS5, kKeyBlock, padded.data.data(),
                   static_cast<u32>(padded.data.size()), &paddedLen);
  if (rv != KV_OK) return rv;
  out.assign(paddedLen, 0);
  u32 outLen = paddedLen;
  rv = KvSymmEncEcb(symmAlgId, sessionKey.data.data(), padded.data.data(), paddedLen, out.data(),
                    &outLen);
  if (rv == KV_OK) out.resize(outLen);
  return rv;
}

// SEQUENCE { 1, rsaEncryption, 3DES, wrapped session key, encrypted key }.
u32 RsaEnvelope(const BlkAsymKeyTag& recipient, u32 symmAlgId, const BlkAsymKeyTag& keyPair,
                Node& out) {
  // The format names a cipher only for three-key 3DES.
  if (symmAlgId != KV_SYMM_3DES_3KEY) return KV_ERR_BAD_ARGUMENT;
  u32 blockLen = 0, keyLen = 0;
  u32 rv = KvSymmGetInfo(symmAlgId, &blockLen, &keyLen);
  if (rv != KV_OK) return rv;
  SecretBytes sessionKey;
  sessionKey.data.resize(keyLen);
  rv = tinyRandBytes(sessionKey.data.data(), keyLen);
  Bytes wrappedKey, encryptedKey;
  if (rv == KV_OK) rv = WrapSessionKey(recipient, sessionKey, wrappedKey);
  if (rv == KV_OK) rv = EncryptKeyPair(keyPair, symmAlgId, sessionKey, encryptedKey);
  Node version, asymOid, symmOid, keyOctets, dataOctets;
  if (rv == KV_OK) rv = KvDerTreeNewInteger(1, version.Out());
  if (rv == KV_OK) rv = kvbuild::Oid(kRsaOid, asymOid);
  if (rv == KV_OK) rv = kvbuild::Oid(kCfca3DesOid, symmOid);
  if (rv == KV_OK)
    rv = kvbuild::Leaf(0x04, wrappedKey.data(), static_cast<u32>(wrappedKey.size()), keyOctets);
  if (rv == KV_OK)
    rv = kvbuild::Leaf(0x04, encryptedKey.data(), static_cast<u32>(encryptedKey.size()), dataOctets);
  if (rv == KV_OK)
    rv = kvbuild::Make(0x30, {&version, &asymOid, &symmOid, &keyOctets, &dataOctets}, out);
  return rv;
}

// x || y || d of an elliptic key pair, L bytes each.
u32 EllipticKeyPair(const BlkAsymKeyTag& keyPair, SecretBytes& out) {
  const u32 len = keyPair.u4KeyLen;
  const u8 *x = nullptr, *y = nullptr, *d = nullptr;
  if (keyPair.u4AlgId == KV_ASYM_SM2 && len == kSm2Len) {
    x = keyPair.key.sm2.x, y = keyPair.key.sm2.y, d = keyPair.key.sm2.d;
  } else if ((keyPair.u4AlgId & KV_ASYM_CURVE_BIT) && len && len <= sizeof keyPair.key.ecc.x) {
    x = keyPair.key.ecc.x, y = keyPair.key.ecc.y, d = keyPair.key.ecc.d;
  } else {
    return KV_ERR_BAD_ARGUMENT;
  }
  out.data.assign(x, x + len);
  out.data.insert(out.data.end(), y, y + len);
  out.data.insert(out.data.end(), d, d + len);
  return KV_OK;
}

// OCTET STRING of the SM2 ciphertext (C1 || C3 || C2) of x || y || d.
u32 Sm2Envelope(const BlkAsymKeyTag& recipient, const BlkAsymKeyTag& keyPair, Node& out) {
  SecretBytes plain;
  u32 rv = EllipticKeyPair(keyPair, plain);
  if (rv != KV_OK) return rv;
  const u32 plainLen = static_cast<u32>(plain.data.size());
  Bytes cipher(plainLen + TINY_SM2_CIPHER_OVERHEAD);
  u32 cipherLen = static_cast<u32>(cipher.size());
  rv = KvSm2Enc(recipient.key.sm2.x, recipient.key.sm2.y, plain.data.data(), plainLen, cipher.data(),
                &cipherLen);
  if (rv == KV_OK) rv = kvbuild::Leaf(0x04, cipher.data(), cipherLen, out);
  return rv;
}

// A KvMemAlloc buffer for the caller, freed unless handed over.
struct Allocated {
  u8* data = nullptr;
  u32 len = 0;
  Allocated() = default;
  Allocated(const Allocated&) = delete;
  Allocated& operator=(const Allocated&) = delete;
  ~Allocated() {
    if (data) KvMemSafeClear(data, len);
    KvMemFree(reinterpret_cast<void**>(&data));
  }
  u32 Copy(const u8* from, u32 n) { return kvbuild::ToAllocated(Bytes(from, from + n), &data, &len); }
  void HandOver(u8** out, u32* outLen) {
    *out = data;
    *outLen = len;
    data = nullptr;
    len = 0;
  }
};

// RSA form: SEQUENCE { version, asymmetric OID, symmetric OID, OCTET STRING
// session key, OCTET STRING encrypted data }.
u32 SplitRsaForm(const BlkBerTreeTag* root, u32* asymAlgId, u32* symmAlgId, Allocated& sessionKey,
                 Allocated& encrypted) {
  const BlkBerTreeTag* version = root->children;
  const BlkBerTreeTag* asymOid = version ? version->next : nullptr;
  const BlkBerTreeTag* symmOid = asymOid ? asymOid->next : nullptr;
  const BlkBerTreeTag* keyOctets = symmOid ? symmOid->next : nullptr;
  const BlkBerTreeTag* dataOctets = keyOctets ? keyOctets->next : nullptr;
  if (!dataOctets || keyOctets->tag != 0x04 || dataOctets->tag != 0x04) return KV_ERR_BAD_ARGUMENT;
  u32 asym = 0, symm = 0;
  u32 rv = KvDerOid2KvAlgId(asymOid, &asym, nullptr);
  if (rv == KV_OK) rv = KvDerOid2KvAlgId(symmOid, &symm, nullptr);
  if (rv == KV_OK) rv = sessionKey.Copy(keyOctets->value, keyOctets->length);
  if (rv == KV_OK) rv = encrypted.Copy(dataOctets->value, dataOctets->length);
  if (rv != KV_OK) return rv;
  // A key given as a generic EC key is an SM2 key in this format.
  *asymAlgId = asym == KV_ASYM_EC_NAMED ? KV_ASYM_SM2 : asym;
  *symmAlgId = symm;
  return KV_OK;
}

// One element of a GM/T SM2 envelope, read where the previous one ended.
class Element {
 public:
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  ~Element() { KvBerFree(item_); }
  u32 Read(const u8*& cursor, u32& remaining) {
    const u32 rv = KvBerNew(cursor, remaining, &item_);
    if (rv != KV_OK) return rv;
    const u32 size = item_->headerLen + item_->length;
    cursor += size;
    remaining -= size;
    return KV_OK;
  }
  const BlkBerItemTag& operator*() const { return *item_; }
  const BlkBerItemTag* operator->() const { return item_; }

 private:
  BlkBerItemTag* item_ = nullptr;
};

// An SM2 coordinate from an INTEGER's contents: at most 32 bytes (DER drops
// leading zeros), or 33 with a leading byte; left-padded to 32.
bool Sm2Coordinate(const BlkBerItemTag& item, u8* out) {
  if (item.length == 0 || item.length > kSm2Len + 1) return false;
  const u32 take = item.length < kSm2Len ? item.length : kSm2Len;
  std::memset(out, 0, kSm2Len - take);
  std::memcpy(out + (kSm2Len - take), item.value + (item.length - take), take);
  return true;
}

// The last 32 bytes of a string of 32 bytes, or 33 with a leading byte.
const u8* Sm2Value(const BlkBerItemTag& item) {
  if (item.length != kSm2Len && item.length != kSm2Len + 1) return nullptr;
  return item.value + (item.length - kSm2Len);
}

}  // namespace

extern "C" {

u32 KvCfcaEnvelopData(const BlkAsymKeyTag* recipient, u32 symmAlgId, const BlkAsymKeyTag* keyPair,
                      u8** out, u32* outLen) {
  if (!recipient || !keyPair || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  *out = nullptr;
  Node envelope;
  u32 rv = KV_ERR_BAD_ARGUMENT;
  if (recipient->u4AlgId == KV_ASYM_RSA) rv = RsaEnvelope(*recipient, symmAlgId, *keyPair, envelope);
  if (recipient->u4AlgId == KV_ASYM_SM2) rv = Sm2Envelope(*recipient, *keyPair, envelope);
  Bytes flat;
  if (rv == KV_OK) rv = kvbuild::Flatten(envelope.Get(), flat);
  if (rv == KV_OK) rv = kvbuild::ToAllocated(flat, out, outLen);
  return rv;
}

u32 KvCfcaEnvelopDataDecode(const u8* data, u32 len, u32* asymAlgId, u32* symmAlgId,
                            u8** sessionKey, u32* sessionKeyLen, u8** encrypted,
                            u32* encryptedLen) {
  if (!data || len == 0 || !asymAlgId || !symmAlgId || !sessionKey || !sessionKeyLen ||
      !encrypted || !encryptedLen)
    return KV_ERR_BAD_ARGUMENT;
  Node tree;
  u32 rv = kvbuild::Parse(data, len, tree);
  if (rv != KV_OK) return rv;
  Allocated key, body;
  u32 asym = KV_ASYM_SM2, symm = 0;
  if (tree->constructed) {
    rv = SplitRsaForm(tree.Get(), &asym, &symm, key, body);
  } else {
    rv = body.Copy(tree->value, tree->length);
  }
  if (rv != KV_OK) return rv;
  *asymAlgId = asym;
  *symmAlgId = symm;
  key.HandOver(sessionKey, sessionKeyLen);
  body.HandOver(encrypted, encryptedLen);
  return KV_OK;
}

u32 KvCfcaSm2EnvelopDataDecode(const u8* data, u32 len, u32* symmAlgId, u8** cipher,
                               u32* cipherLen, u8** pubKey, u32* pubKeyLen, u8** encryptedKey,
                               u32* encryptedKeyLen) {
  if (!data || len == 0 || !symmAlgId || !cipher || !cipherLen || !pubKey || !pubKeyLen ||
      !encryptedKey || !encryptedKeyLen)
    return KV_ERR_BAD_ARGUMENT;
  Element oid, x, y, hashAndCipher, point, encrypted;
  const u8* cursor = data;
  u32 remaining = len;
  u32 rv = KV_OK;
  for (Element* e : {&oid, &x, &y, &hashAndCipher, &point, &encrypted})
    if (rv == KV_OK) rv = e->Read(cursor, remaining);
  if (rv != KV_OK) return rv;
  Node oidNode;
  u32 symm = 0;
  rv = kvbuild::Leaf(oid->tag, oid->value, oid->length, oidNode);
  if (rv == KV_OK) rv = KvDerOid2KvAlgId(oidNode.Get(), &symm, nullptr);
  if (rv != KV_OK) return rv;
  // C3 || C2, with a leading byte when the length is odd (a BIT STRING).
  const u32 skip = hashAndCipher->length & 1u;
  const u32 hashCipherLen = hashAndCipher->length - skip;
  // x || y || C2 || C3.
  Bytes joined(2 * kSm2Len);
  const u8* keyValue = Sm2Value(*encrypted);
  if (!Sm2Coordinate(*x, joined.data()) || !Sm2Coordinate(*y, joined.data() + kSm2Len) || !keyValue ||
      hashCipherLen < kSm2Len || hashCipherLen > kSm2CipherMax - 2 * kSm2Len ||
      point->length != 2 + 2 * kSm2Len)
    return KV_ERR_BAD_ARGUMENT;
  const u8* c3 = hashAndCipher->value + skip;
  joined.insert(joined.end(), c3 + kSm2Len, c3 + hashCipherLen);
  joined.insert(joined.end(), c3, c3 + kSm2Len);
  Allocated outCipher, outPoint, outKey;
  rv = outCipher.Copy(joined.data(), static_cast<u32>(joined.size()));
  if (rv == KV_OK) rv = outPoint.Copy(point->value + 2, 2 * kSm2Len);
  if (rv == KV_OK) rv = outKey.Copy(keyValue, kSm2Len);
  if (rv != KV_OK) return rv;
  *symmAlgId = symm;
  outCipher.HandOver(cipher, cipherLen);
  outPoint.HandOver(pubKey, pubKeyLen);
  outKey.HandOver(encryptedKey, encryptedKeyLen);
  return KV_OK;
}

}  // extern "C"
