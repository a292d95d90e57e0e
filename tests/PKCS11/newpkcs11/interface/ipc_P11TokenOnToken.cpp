// The token access layer on the virtual token, called in process as the
// mechanisms will call it, checked with OpenSSL: token objects listed (a
// short array learns the count), read and rewritten; RSA and SM2 pairs
// generated in the container their templates name (the moduli and points
// OpenSSL takes, their attribute files), signatures OpenSSL verifies and
// the token verifies, OpenSSL ciphertexts decrypted, hash values set by
// the caller, and a private key made by OpenSSL imported from an envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "P11AppTokenFixture.h"
#include "P11Blob.h"
#include "P11Cnt.h"
#include "P11Obj.h"
#include "P11Store.h"
#include "P11Token.h"
#include "P11TokenKeys.h"
#include "P11EnvelopeTestUtil.h"
#include "P11Types.h"
#include "VtKeyTestUtil.h"
#include "tinyEcc.h"
#include "XSlot.h"

namespace {

using vtcos::Bytes;
using vtcos::Key;
using vtcos::Text;

const CK_ULONG kSm2 = 0x10001;
// The SM3 mechanism: vendor number 13 of the interface.
const CK_MECHANISM_TYPE kSm3 = P11_VENDOR(13);
// The token's key-generation commands (RSA, SM2).
constexpr u8 kInsGenRsa = 0x54;
constexpr u8 kInsGenSm2 = 0x70;

// An attribute blob written record by record.
struct Blob {
  P11Bytes bytes;
  Blob& Add(u64 type, const Bytes& value) {
    EXPECT_EQ(P11BlobAppend(&bytes, type, value.data(), value.size()), 0u);
    return *this;
  }
  Blob& Ulong(u64 type, u32 value) {
    EXPECT_EQ(P11BlobAppend(&bytes, type, &value, sizeof value), 0u);
    return *this;
  }
  Blob& Bool(u64 type, bool value) { return Add(type, Bytes{static_cast<u8>(value ? 1 : 0)}); }
  P11TokenObjRecord Record(CK_ULONG objectClass) const {
    return {objectClass, bytes.data(), bytes.size()};
  }
};

Blob KeyTemplate(CK_ULONG objectClass, CK_ULONG keyType, const std::string& label,
                 const std::string& id) {
  Blob blob;
  blob.Ulong(CKA_CLASS, static_cast<u32>(objectClass))
      .Ulong(CKA_KEY_TYPE, static_cast<u32>(keyType))
      .Bool(CKA_TOKEN, true)
      .Add(CKA_LABEL, Text(label))
      .Add(CKA_ID, Text(id));
  return blob;
}

using p11test::Envelope;

Bytes ValueOf(const Bytes& blob, u64 type) {
  const u8* value = nullptr;
  u32 n = 0;
  if (P11BlobAttrRef(blob.data(), static_cast<u32>(blob.size()), type, &value, &n) != 0)
    return Bytes{0xEE};
  return Bytes(value, value + n);
}

class P11TokenOnToken : public p11test::AppTokenTest {
 protected:
  Bytes ReadObject(u32 handle) {
    u32 length = 0;
    EXPECT_EQ(P11TokenObjRead(slot_, handle, nullptr, &length), 0u);
    Bytes out(length);
    EXPECT_EQ(P11TokenObjRead(slot_, handle, out.data(), &length), 0u);
    out.resize(length);
    return out;
  }
  u32 DataObject(const std::string& label) {
    Blob blob;
    blob.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Add(CKA_LABEL, Text(label));
    const P11TokenObjRecord record = blob.Record(CKO_DATA);
    u32 handle = 0;
    EXPECT_EQ(P11TokenObjCreate(slot_, &handle, &record), 0u);
    return handle;
  }
  // A pair generated in container name: key spec 2 ("#1") by default.
  u32 Generate(CK_ULONG keyType, const std::string& name, u32* pubHandle, u32* privHandle,
               u32 bits = 1024, const std::string& suffix = "#1") {
    Blob pub = KeyTemplate(CKO_PUBLIC_KEY, keyType, name, name + suffix);
    if (keyType == CKK_RSA) pub.Ulong(CKA_MODULUS_BITS, bits);
    pub.Bool(CKA_VERIFY, true);
    Blob priv = KeyTemplate(CKO_PRIVATE_KEY, keyType, name, name + suffix);
    priv.Bool(CKA_SIGN, true).Bool(CKA_PRIVATE, true);
    const P11TokenObjRecord pubRecord = pub.Record(CKO_PUBLIC_KEY);
    const P11TokenObjRecord privRecord = priv.Record(CKO_PRIVATE_KEY);
    return P11TokenGenKeyPair(keyType, slot_, &pubRecord, &privRecord, pubHandle, privHandle);
  }
  // The public key of a generated pair, as OpenSSL takes it from the
  // public-key object's attributes.
  Key PublicKeyOf(u32 pubHandle, CK_ULONG keyType) {
    const Bytes blob = ReadObject(pubHandle);
    if (keyType == CKK_RSA)
      return vtcos::RsaKeyFrom(ValueOf(blob, CKA_MODULUS), ValueOf(blob, CKA_PUBLIC_EXPONENT));
    u8 x[32], y[32];
    u32 xLen = sizeof x, yLen = sizeof y;
    EXPECT_EQ(P11TokenReadPubKey(slot_, pubHandle, x, &xLen, y, &yLen), 0u);
    EXPECT_EQ(xLen, 32u);
    return vtcos::Sm2KeyFrom(vtcos::Cat(Bytes(x, x + 32), Bytes(y, y + 32)));
  }
  // A token hash object of a mechanism holding the digest of message.
  u32 HashOf(CK_MECHANISM_TYPE mechanism, const Bytes& message) {
    u32 hash = 0;
    EXPECT_EQ(P11TokenHashInit(slot_, mechanism, &hash), 0u);
    EXPECT_EQ(P11TokenHashUpdate(hash, message.data(), static_cast<u32>(message.size())), 0u);
    EXPECT_EQ(P11TokenHashFinal(hash, nullptr, nullptr), 0u);
    return hash;
  }
  Bytes Sign(CK_MECHANISM_TYPE mechanism, u32 privHandle, u32 hash) {
    u32 length = 0;
    EXPECT_EQ(P11TokenSignHash(mechanism, slot_, privHandle, hash, nullptr, &length), 0u);
    Bytes signature(length);
    if (length > 1) {
      u32 shortLength = length - 1;
      EXPECT_EQ(
          P11TokenSignHash(mechanism, slot_, privHandle, hash, signature.data(), &shortLength),
          CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(shortLength, length);
    }
    EXPECT_EQ(P11TokenSignHash(mechanism, slot_, privHandle, hash, signature.data(), &length), 0u);
    signature.resize(length);
    return signature;
  }
  Bytes Decrypt(u32 privHandle, const Bytes& cipher) {
    u32 length = 0;
    EXPECT_EQ(P11TokenDecrypt(slot_, privHandle, nullptr, &length, cipher.data(),
                              static_cast<u32>(cipher.size()), 1),
              0u);
    Bytes plain(length);
    EXPECT_EQ(P11TokenDecrypt(slot_, privHandle, plain.data(), &length, cipher.data(),
                              static_cast<u32>(cipher.size()), 1),
              0u);
    plain.resize(length);
    return plain;
  }
  bool HasContainer(const std::string& name) {
    u32 handles[256];
    u32 count = 256;
    EXPECT_EQ(XSlotCntList(handle_, handles, &count), 0u);
    for (u32 i = 0; i < count; ++i) {
      std::string n;
      if (P11CntName(handles[i], &n) == 0 && n == name) return true;
    }
    return false;
  }
};

TEST_F(P11TokenOnToken, AShortListLearnsTheCountAndReadsAreWhole) {
  const u32 a = DataObject("a");
  const u32 b = DataObject("b");
  const u32 c = DataObject("c");
  u32 handles[8] = {};
  u32 count = 1;
  // Room for fewer handles than the token holds: the count needed.
  EXPECT_EQ(P11TokenObjList(slot_, handles, &count, 0xFFFFFFFFUL, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  count = 8;
  ASSERT_EQ(P11TokenObjList(slot_, handles, &count, 0xFFFFFFFFUL, 0), 0u);
  std::vector<u32> listed(handles, handles + count);
  std::sort(listed.begin(), listed.end());
  std::vector<u32> made = {a, b, c};
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed, made);
  EXPECT_EQ(P11TokenObjList(slot_, handles, nullptr, 0xFFFFFFFFUL, 0), CKR_ARGUMENTS_BAD);
  // Key classes list container objects only.
  count = 8;
  ASSERT_EQ(P11TokenObjList(slot_, handles, &count, CKO_CERTIFICATE, 0), 0u);
  EXPECT_EQ(count, 0u);

  // A buffer one byte short answers 0x150 and the object's length.
  const Bytes whole = ReadObject(b);
  EXPECT_EQ(ValueOf(whole, CKA_LABEL), Text("b"));
  Bytes buffer(whole.size());
  u32 length = static_cast<u32>(whole.size()) - 1;
  EXPECT_EQ(P11TokenObjRead(slot_, b, buffer.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, whole.size());

  Blob relabelled;
  relabelled.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Add(CKA_LABEL, Text("bee"));
  EXPECT_EQ(P11TokenObjWrite(slot_, 0, relabelled.bytes.data(), relabelled.bytes.size()),
            CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(P11TokenObjWrite(slot_, b, relabelled.bytes.data(), relabelled.bytes.size()), 0u);
  EXPECT_EQ(ValueOf(ReadObject(b), CKA_LABEL), Text("bee"));
  ASSERT_EQ(P11TokenObjDestroy(slot_, a), 0u);
  count = 8;
  ASSERT_EQ(P11TokenObjList(slot_, handles, &count, CKO_DATA, 0), 0u);
  EXPECT_EQ(count, 2u);
}

// Private data objects and secret keys live in object files of their own
// kinds: a search by class finds them beside the public data objects.
TEST_F(P11TokenOnToken, PrivateDataAndSecretKeysAreListed) {
  const u32 open = DataObject("open");
  Blob hidden;
  hidden.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
      .Add(CKA_LABEL, Text("hidden"));
  const P11TokenObjRecord hiddenRecord = hidden.Record(CKO_DATA);
  u32 hiddenHandle = 0;
  ASSERT_EQ(P11TokenObjCreate(slot_, &hiddenHandle, &hiddenRecord), 0u);
  std::vector<u32> secrets;
  for (bool isPrivate : {false, true}) {
    Blob secret;
    secret.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, isPrivate).Add(CKA_VALUE, vtcos::Pattern(16, 3));
    const P11TokenObjRecord record = secret.Record(CKO_SECRET_KEY);
    u32 handle = 0;
    ASSERT_EQ(P11TokenObjCreate(slot_, &handle, &record), 0u);
    secrets.push_back(handle);
  }
  u32 handles[8] = {};
  u32 count = 8;
  ASSERT_EQ(P11TokenObjList(slot_, handles, &count, CKO_DATA, 0), 0u);
  std::vector<u32> listed(handles, handles + count);
  std::sort(listed.begin(), listed.end());
  std::vector<u32> made = {open, hiddenHandle, secrets[0], secrets[1]};
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed, made);
  EXPECT_EQ(ValueOf(ReadObject(hiddenHandle), CKA_LABEL), Text("hidden"));
  EXPECT_EQ(ValueOf(ReadObject(secrets[1]), CKA_VALUE), vtcos::Pattern(16, 3));
}

TEST_F(P11TokenOnToken, RsaPairSignsDecryptsAndListsItsObjects) {
  u32 pub = 0, priv = 0;
  ASSERT_EQ(Generate(CKK_RSA, "Gen", &pub, &priv), 0u);
  Key key = PublicKeyOf(pub, CKK_RSA);
  ASSERT_NE(key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);

  // The attribute files: the template without key material, the private
  // one followed by the new modulus.
  const Bytes privBlob = ReadObject(priv);
  EXPECT_EQ(ValueOf(privBlob, CKA_LABEL), Text("Gen"));
  EXPECT_EQ(ValueOf(privBlob, CKA_ID), Text("Gen#1"));
  EXPECT_EQ(ValueOf(privBlob, CKA_MODULUS),
            vtcos::KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(ValueOf(ReadObject(pub), CKA_VERIFY), Bytes{1});

  // Signatures OpenSSL verifies: hashed on the token, and a digest set by
  // the caller.
  const Bytes message = Text("signed on the token");
  const u32 hashed = HashOf(CKM_SHA256, message);
  const Bytes signature = Sign(CKM_SHA256, priv, hashed);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), message, signature));
  EXPECT_EQ(
      P11TokenVerifyHash(slot_, pub, hashed, signature.data(), static_cast<u32>(signature.size())),
      0u);
  Bytes forged = signature;
  forged[5] ^= 1;
  EXPECT_NE(P11TokenVerifyHash(slot_, pub, hashed, forged.data(), static_cast<u32>(forged.size())),
            0u);
  EXPECT_EQ(P11TokenHashRelease(hashed), 0u);

  u32 set = 0;
  ASSERT_EQ(P11TokenHashInit(slot_, CKM_SHA256, &set), 0u);
  const Bytes digest = vtcos::Digest(EVP_sha256(), message);
  EXPECT_EQ(P11TokenHashSetValue(set, digest.data(), 20), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(P11TokenHashSetValue(set, digest.data(), 32), 0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), message, Sign(CKM_SHA256, priv, set)));
  EXPECT_EQ(P11TokenHashRelease(set), 0u);

  // Unhashed data, signed as it stands: the padded block of the DigestInfo,
  // set twice on the same object (a length query before the real call sets
  // it again).
  u32 raw = 0;
  ASSERT_EQ(P11TokenHashInit(slot_, 0x80000014UL, &raw), 0u);
  const Bytes block = vtcos::Sha256Block(message, 128);
  for (int round = 0; round < 2; ++round)
    ASSERT_EQ(P11TokenHashSetValue(raw, block.data(), static_cast<u32>(block.size())), 0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), message, Sign(0x80000014UL, priv, raw)));
  const Bytes tooLong(509, 1);
  EXPECT_EQ(P11TokenHashSetValue(raw, tooLong.data(), 509), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(P11TokenHashRelease(raw), 0u);

  // An OpenSSL ciphertext decrypted with the container key.
  const Bytes secret = vtcos::Pattern(24, 7);
  EXPECT_EQ(Decrypt(priv, vtcos::RsaEncrypt(key.get(), secret)), secret);
  // The token's encryption: a short buffer learns the length, and the
  // private key takes the cipher back.
  u32 length = 0;
  ASSERT_EQ(P11TokenEncrypt(slot_, pub, nullptr, &length, secret.data(), 24, 1), 0u);
  EXPECT_EQ(length, 128u);
  Bytes cipher(length);
  u32 shortLength = 127;
  EXPECT_EQ(P11TokenEncrypt(slot_, pub, cipher.data(), &shortLength, secret.data(), 24, 1),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLength, 128u);
  ASSERT_EQ(P11TokenEncrypt(slot_, pub, cipher.data(), &length, secret.data(), 24, 1), 0u);
  EXPECT_EQ(Decrypt(priv, cipher), secret);
  // The point reader serves SM2 keys only.
  u32 xLen = 32, yLen = 32;
  EXPECT_EQ(P11TokenReadPubKey(slot_, pub, nullptr, &xLen, nullptr, &yLen),
            CKR_KEY_TYPE_INCONSISTENT);

  // The pair's objects are listed with the key classes.
  u32 handles[8];
  u32 count = 8;
  ASSERT_EQ(P11TokenObjList(slot_, handles, &count, CKO_PRIVATE_KEY, 0), 0u);
  EXPECT_EQ(std::vector<u32>(handles, handles + count), (std::vector<u32>{pub, priv}));
}

TEST_F(P11TokenOnToken, Sm2PairIsAPointOfTheCurveAndSigns) {
  u32 pub = 0, priv = 0;
  ASSERT_EQ(Generate(kSm2, "Sm", &pub, &priv, 0, "#2"), 0u);
  u32 xLen = 0, yLen = 0;
  ASSERT_EQ(P11TokenReadPubKey(slot_, pub, nullptr, &xLen, nullptr, &yLen), 0u);
  EXPECT_EQ(xLen, 32u);
  Key key = PublicKeyOf(pub, kSm2);
  ASSERT_NE(key.get(), nullptr);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_public_check(check), 1);
  EVP_PKEY_CTX_free(check);
  // The private attribute file carries the point.
  const Bytes privBlob = ReadObject(priv);
  u8 x[32], y[32];
  xLen = yLen = 32;
  ASSERT_EQ(P11TokenReadPubKey(slot_, pub, x, &xLen, y, &yLen), 0u);
  EXPECT_EQ(ValueOf(privBlob, P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_X)), Bytes(x, x + 32));

  const Bytes message = Text("SM2 on the token");
  const u32 hash = HashOf(kSm3, message);
  const Bytes signature = Sign(kSm3, priv, hash);
  EXPECT_TRUE(vtcos::Sm2Verifies(key.get(), message, signature));
  EXPECT_EQ(
      P11TokenVerifyHash(slot_, pub, hash, signature.data(), static_cast<u32>(signature.size())),
      0u);
  EXPECT_EQ(P11TokenHashRelease(hash), 0u);

  const Bytes secret = vtcos::Pattern(40, 3);
  EXPECT_EQ(Decrypt(priv, vtcos::Sm2EncryptRaw(key.get(), secret)), secret);
}

TEST_F(P11TokenOnToken, RefusedTemplatesGenerateNothing) {
  u32 pub = 9, priv = 9;
  Blob noBits = KeyTemplate(CKO_PUBLIC_KEY, CKK_RSA, "NoBits", "NoBits#1");
  Blob privNoBits = KeyTemplate(CKO_PRIVATE_KEY, CKK_RSA, "NoBits", "NoBits#1");
  P11TokenObjRecord a = noBits.Record(CKO_PUBLIC_KEY);
  P11TokenObjRecord b = privNoBits.Record(CKO_PRIVATE_KEY);
  EXPECT_EQ(P11TokenGenKeyPair(CKK_RSA, slot_, &a, &b, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(pub, 0u);
  EXPECT_FALSE(HasContainer("NoBits"));
  // The two templates must name the same container key.
  Blob left = KeyTemplate(CKO_PUBLIC_KEY, CKK_RSA, "Pair", "Pair#1");
  left.Ulong(CKA_MODULUS_BITS, 1024);
  Blob right = KeyTemplate(CKO_PRIVATE_KEY, CKK_RSA, "Pair", "Pair#2");
  a = left.Record(CKO_PUBLIC_KEY);
  b = right.Record(CKO_PRIVATE_KEY);
  EXPECT_EQ(P11TokenGenKeyPair(CKK_RSA, slot_, &a, &b, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_FALSE(HasContainer("Pair"));
  EXPECT_EQ(P11TokenGenKeyPair(CKK_EC, slot_, &a, &b, &pub, &priv), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(bench_.CommandCount(device_, kInsGenRsa) + bench_.CommandCount(device_, kInsGenSm2),
            0u);
}

// A key slot that holds a pair is never generated over: the second
// generation is refused before the token generates anything, the first pair
// and its attribute files stay, and the container's other key slot is free.
TEST_F(P11TokenOnToken, GeneratingOntoAnOccupiedKeySlotIsRefused) {
  u32 pub = 0, priv = 0;
  ASSERT_EQ(Generate(CKK_RSA, "Held", &pub, &priv), 0u);
  const Bytes pubBlob = ReadObject(pub), privBlob = ReadObject(priv);
  Key before = PublicKeyOf(pub, CKK_RSA);
  ASSERT_NE(before.get(), nullptr);
  bench_.CommandLog(device_, true);
  for (const CK_ULONG keyType : {CKK_RSA, kSm2}) {
    u32 again = 9, againPriv = 9;
    EXPECT_EQ(Generate(keyType, "Held", &again, &againPriv), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(againPriv, 0u);
  }
  EXPECT_EQ(bench_.CommandCount(device_, kInsGenRsa) + bench_.CommandCount(device_, kInsGenSm2),
            0u);
  Key after = PublicKeyOf(pub, CKK_RSA);
  ASSERT_NE(after.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_eq(before.get(), after.get()), 1) << "the first pair stays";
  EXPECT_EQ(ReadObject(pub), pubBlob);
  EXPECT_EQ(ReadObject(priv), privBlob);
  const Bytes secret = vtcos::Pattern(24, 3);
  EXPECT_EQ(Decrypt(priv, vtcos::RsaEncrypt(before.get(), secret)), secret);
  u32 other = 0, otherPriv = 0;
  EXPECT_EQ(Generate(CKK_RSA, "Held", &other, &otherPriv, 1024, "#2"), 0u);
}

TEST_F(P11TokenOnToken, EnvelopedRsaKeyIsImportedIntoTheLabelledContainer) {
  // The container's signature pair carries the session key; the key goes
  // into its exchange pair.
  u32 pub = 0, priv = 0;
  ASSERT_EQ(Generate(CKK_RSA, "Env", &pub, &priv, 1024, "#1"), 0u);
  Key transport = PublicKeyOf(pub, CKK_RSA);
  ASSERT_NE(transport.get(), nullptr);

  Key imported = vtcos::NewKey("RSA", 1024);
  const Bytes envelope = Envelope(transport.get(), imported.get());

  Blob tmpl = KeyTemplate(CKO_PRIVATE_KEY, CKK_RSA, "Env", "Env#2");
  tmpl.Bool(CKA_DECRYPT, true);
  u32 handle = 0;
  EXPECT_EQ(P11TokenUnwrapImport(slot_, CKK_EC, 0, tmpl.bytes.data(), tmpl.bytes.size(),
                                 envelope.data(), static_cast<u32>(envelope.size()), &handle),
            CKR_KEY_TYPE_INCONSISTENT);
  Blob nowhere = KeyTemplate(CKO_PRIVATE_KEY, CKK_RSA, "Elsewhere", "Elsewhere#2");
  EXPECT_EQ(P11TokenUnwrapImport(slot_, CKK_RSA, 0, nowhere.bytes.data(), nowhere.bytes.size(),
                                 envelope.data(), static_cast<u32>(envelope.size()), &handle),
            CKR_DEVICE_ERROR);
  ASSERT_EQ(P11TokenUnwrapImport(slot_, CKK_RSA, 0, tmpl.bytes.data(), tmpl.bytes.size(),
                                 envelope.data(), static_cast<u32>(envelope.size()), &handle),
            0u);
  u32 app = 0, cnt = 0, keySpec = 0;
  ASSERT_EQ(P11ObjectContainer(slot_, P11_SCHEME_2, handle, &app, &cnt, &keySpec, nullptr), 0u);
  EXPECT_EQ(keySpec, 1u);
  // The exchange pair is now OpenSSL's key: its ciphertext comes back.
  const Bytes secret = vtcos::Pattern(30, 1);
  EXPECT_EQ(Decrypt(handle, vtcos::RsaEncrypt(imported.get(), secret)), secret);
  const Bytes privBlob = ReadObject(handle);
  EXPECT_EQ(ValueOf(privBlob, CKA_MODULUS),
            vtcos::KeyNumber(imported.get(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(ValueOf(privBlob, CKA_DECRYPT), Bytes{1});
  EXPECT_EQ(ValueOf(privBlob, CKA_ID), Text("Env#2"));
  // Its public key's attribute file names the same container key.
  u32 exchangePub = 0;
  ASSERT_EQ(P11CntObjectHandle(P11_SCHEME_2, cnt, 1, P11_CLASS_PUBLIC_KEY, &exchangePub), 0u);
  const Bytes pubBlob = ReadObject(exchangePub);
  EXPECT_EQ(ValueOf(pubBlob, CKA_ID), Text("Env#2"));
  EXPECT_EQ(ValueOf(pubBlob, CKA_MODULUS),
            vtcos::KeyNumber(imported.get(), OSSL_PKEY_PARAM_RSA_N, 128));
}

// With an unwrapping key of key spec 2 the envelope hook gets key spec 2
// and then the import option 1: the key goes into the signature pair,
// unwrapped under the exchange pair.
TEST_F(P11TokenOnToken, EnvelopeForTheSignaturePairIsUnwrappedUnderTheExchangePair) {
  u32 exchangePub = 0, exchangePriv = 0, signPub = 0, signPriv = 0;
  ASSERT_EQ(Generate(CKK_RSA, "Two", &exchangePub, &exchangePriv, 1024, "#2"), 0u);
  ASSERT_EQ(Generate(CKK_RSA, "Two", &signPub, &signPriv, 1024, "#1"), 0u);
  Key transport = PublicKeyOf(exchangePub, CKK_RSA);
  ASSERT_NE(transport.get(), nullptr);
  Key imported = vtcos::NewKey("RSA", 1024);
  const Bytes envelope = Envelope(transport.get(), imported.get());
  Blob tmpl = KeyTemplate(CKO_PRIVATE_KEY, CKK_RSA, "Two", "Two#1");
  u32 handle = 0;
  ASSERT_EQ(P11TokenUnwrapImport(slot_, CKK_RSA, signPriv, tmpl.bytes.data(), tmpl.bytes.size(),
                                 envelope.data(), static_cast<u32>(envelope.size()), &handle),
            0u);
  // The signature pair signs with OpenSSL's key now.
  const Bytes message = Text("imported for signing");
  const u32 hash = HashOf(CKM_SHA256, message);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(imported.get(), message, Sign(CKM_SHA256, signPriv, hash)));
  EXPECT_EQ(P11TokenHashRelease(hash), 0u);
  // The handle names the imported key, and the attribute files written are
  // the signature pair's; the exchange pair keeps its own.
  EXPECT_EQ(handle, signPriv);
  EXPECT_EQ(ValueOf(ReadObject(handle), CKA_MODULUS),
            vtcos::KeyNumber(imported.get(), OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(ValueOf(ReadObject(signPub), CKA_MODULUS),
            vtcos::KeyNumber(imported.get(), OSSL_PKEY_PARAM_RSA_N, 128));
  const Bytes exchangeBlob = ReadObject(exchangePriv);
  EXPECT_EQ(ValueOf(exchangeBlob, CKA_ID), Text("Two#2"));
  EXPECT_EQ(ValueOf(exchangeBlob, CKA_MODULUS), ValueOf(ReadObject(exchangePub), CKA_MODULUS));
}

// What an operation keeps of its container key names the public key, not
// the form it came in: the exponent or the modulus with leading zero bytes
// (an imported key keeps the caller's lengths, the token answers its own)
// prints as without them, and so do a curve key's coordinates; another key,
// the same bytes cut otherwise between exponent and modulus (or x and y),
// or the same numbers under another algorithm, prints otherwise.
TEST(P11KeyPrint, NamesThePublicKeyNotTheFormItCameIn) {
  const auto printOf = [](const BlkAsymKeyTag& key) {
    P11KeyPrint out;
    P11KeyPrintOf(key, &out);
    return Bytes(out.bytes, out.bytes + out.length);
  };
  const auto print = [&](const Bytes& e, const Bytes& n) {
    BlkAsymKeyTag key{};
    key.u4AlgId = KV_ASYM_RSA;
    key.u4KeyLen = static_cast<u32>(n.size());
    key.key.rsa.u4ExpLen = static_cast<u32>(e.size());
    std::memcpy(key.key.rsa.e, e.data(), e.size());
    std::memcpy(key.key.rsa.n, n.data(), n.size());
    return printOf(key);
  };
  Bytes n(128);
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<u8>(0xC5 ^ i);
  Bytes otherN = n;
  otherN.back() ^= 0x02;
  Bytes longN = n;
  longN.insert(longN.begin(), 0x00);
  Bytes shiftedN = n;
  shiftedN.insert(shiftedN.begin(), 0x01);
  const Bytes e = {0x01, 0x00, 0x01};
  struct Case {
    const char* what;
    Bytes e;
    Bytes n;
    bool same;
  };
  const Case kCases[] = {
      {"the exponent with a leading zero", {0x00, 0x01, 0x00, 0x01}, n, true},
      {"the exponent in four zero-led bytes", {0x00, 0x00, 0x01, 0x00, 0x01}, n, true},
      {"the modulus with a leading zero", e, longN, true},
      {"another exponent", {0x03}, n, false},
      {"another modulus", e, otherN, false},
      {"the exponent's last byte led the modulus", {0x01, 0x00}, shiftedN, false},
  };
  const Bytes base = print(e, n);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(print(c.e, c.n) == base, c.same);
  }

  // Curve keys: x and y share one length. x leads with 0x9A, y with a
  // zero byte.
  const auto curve = [&](u32 alg, u32 length, const Bytes& x, const Bytes& y) {
    BlkAsymKeyTag key{};
    key.u4AlgId = alg;
    key.u4KeyLen = length;
    u8* fieldX = alg == KV_ASYM_SM2 ? key.key.sm2.x : key.key.ecc.x;
    u8* fieldY = alg == KV_ASYM_SM2 ? key.key.sm2.y : key.key.ecc.y;
    std::memcpy(fieldX, x.data(), x.size());
    std::memcpy(fieldY, y.data(), y.size());
    return printOf(key);
  };
  Bytes x(32), y(32);
  for (size_t i = 0; i < 32; ++i) {
    x[i] = static_cast<u8>(0x9A ^ i);
    y[i] = static_cast<u8>(0x3C ^ i);
  }
  y[0] = 0x00;
  const auto tail = [](const Bytes& b) { return Bytes(b.begin() + 1, b.end()); };
  const auto head = [](const Bytes& b) { return Bytes(b.begin(), b.end() - 1); };
  const auto zeroLed = [&](const Bytes& b) {
    Bytes led = head(b);
    led.insert(led.begin(), 0x00);
    return led;
  };
  // The same 63 bytes, x's last byte now leading y.
  Bytes cutY = tail(y);
  cutY.insert(cutY.begin(), x.back());
  struct CurveCase {
    const char* what;
    u32 alg;
    u32 length;
    Bytes x;
    Bytes y;
    bool same;
  };
  const CurveCase kCurveCases[] = {
      {"a length past the fields, cut to them", KV_ASYM_SM2, 0xFFFFFFFFu, x, y, true},
      {"the same bytes cut otherwise between x and y", KV_ASYM_SM2, 32, zeroLed(x), cutY, false},
      {"the same numbers under a curve's id", TINY_ECC_P256, 32, x, y, false},
  };
  const Bytes sm2 = curve(KV_ASYM_SM2, 32, x, y);
  for (const CurveCase& c : kCurveCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(curve(c.alg, c.length, c.x, c.y) == sm2, c.same);
  }
  EXPECT_NE(curve(TINY_ECC_P256, 32, x, y), curve(TINY_ECC_SECP256K1, 32, x, y))
      << "the same numbers under two curve ids";
  // x and y each with a leading zero print as both one byte shorter.
  EXPECT_EQ(curve(KV_ASYM_SM2, 32, zeroLed(x), y), curve(KV_ASYM_SM2, 31, head(x), tail(y)));

  // Lengths past their fields are cut to the fields; nothing is read
  // beyond them.
  BlkAsymKeyTag wide{};
  wide.u4AlgId = KV_ASYM_RSA;
  std::memcpy(wide.key.rsa.e, e.data(), e.size());
  std::memset(wide.key.rsa.n, 0xA5, sizeof wide.key.rsa.n);
  BlkAsymKeyTag full = wide;
  full.key.rsa.u4ExpLen = sizeof full.key.rsa.e;
  full.u4KeyLen = sizeof full.key.rsa.n;
  wide.key.rsa.u4ExpLen = 0xFFFFFFFFu;
  wide.u4KeyLen = 0xFFFFFFFFu;
  EXPECT_EQ(printOf(wide), printOf(full));
}

}  // namespace
