// CFCA key envelopes against OpenSSL primitives: envelopes made here are
// opened step by step with OpenSSL (RSA key unwrap with PKCS#1 v1.5, 3DES-ECB,
// key parse; SM2 decryption of GM/T 0009), and envelopes assembled from
// OpenSSL primitives are split here.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <string>

#include "KvAlgAsym.h"
#include "KvAlgEcc.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvEncDec.h"
#include "KvOpensslFiles.h"
#include "KvPadding.h"
#include "KvPkcs7.h"
#include "RsaTestUtil.h"

using kvtest::Bytes;
using kvtest::Concat;
using kvtest::DerTlv;
using kvtest::PkeyPtr;

namespace {

// This holds the whole element, tag 06 and length 09 included, so it can be compared with a slice
// cut from an envelope and also joined into one without further wrapping.
const Bytes kRsaOid = kvtest::HexBytes("06 09 2A 86 48 86 F7 0D 01 01 01");
const Bytes k3DesOid = kvtest::HexBytes("06 09 2B 06 01 04 01 A6 41 01 07");  // 1.3.6.1.4.1.4929.1.7

// Two kinds of key meet here. The recipients and the RSA pair come from files that OpenSSL made,
// so OpenSSL can open what is sealed to them; the SM2 pair is generated here and serves as cargo.
class CfcaEnvelope : public kvtest::OpensslMaterial {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may rely on all four
  // key records being filled.
  void SetUp() override {
    ASSERT_TRUE(made_);
    const Bytes pub = dir_->Read("rsa.pub1");
    ASSERT_EQ(KvDerDecodePubKeyEx(pub.data(), static_cast<u32>(pub.size()), KV_ASYM_RSA, &rsaPublic_), KV_OK);
    const Bytes pri = dir_->Read("rsa.p1");
    ASSERT_EQ(KvDerDecodePriKey(pri.data(), static_cast<u32>(pri.size()), &rsaPair_), KV_OK);
    const Bytes spki = dir_->Read("sm2.spki");
    // The public key is the last field of a SubjectPublicKeyInfo, so the final 65 bytes are the
    // uncompressed point 04 || x || y. Everything before it is header and algorithm identifier.
    ASSERT_EQ(KvDerDecodePubKeyEx(spki.data() + spki.size() - 65, 65, KV_ASYM_SM2, &sm2Public_), KV_OK);
    // Algorithm and length go in before the call because the record is the one argument
    // KvAsymGenKeyPair gets, and so the one place where it can learn what to generate.
    sm2Pair_.u4AlgId = KV_ASYM_SM2;
    sm2Pair_.u4KeyLen = 32;
    ASSERT_EQ(KvAsymGenKeyPair(&sm2Pair_), KV_OK);
  }

  static PkeyPtr Key(const std::string& name) {
    const Bytes pem = dir_->Read(name + ".pem");
    return kvtest::PemToPkey(std::string(pem.begin(), pem.end()));
  }

  // Seals pair to recipient and returns a copy of the result. The builder's buffer belongs to the
  // caller and is released here with KvMemFree. EXPECT is used because the ASSERT macros return
  // without a value and cannot stand in a function that returns Bytes.
  static Bytes Envelope(const BlkAsymKeyTag& recipient, const BlkAsymKeyTag& pair) {
    u8* out = nullptr;
    u32 len = 0;
    EXPECT_EQ(KvCfcaEnvelopData(&recipient, KV_SYMM_3DES_3KEY, &pair, &out, &len), KV_OK);
    Bytes env(out, out + len);
    KvMemFree(reinterpret_cast<void**>(&out));
    return env;
  }

  // rsaPair_ is the private side of rsaPublic_, while sm2Pair_ is unrelated to sm2Public_. What
  // was sealed to sm2Public_ therefore opens with the key read by Key("sm2"), not with sm2Pair_.
  BlkAsymKeyTag rsaPublic_{}, rsaPair_{}, sm2Public_{}, sm2Pair_{};
};

// Runs one public-key operation through EVP. An rsaPadding of 0 leaves the padding control
// untouched, which the SM2 calls need, as that setting applies to RSA keys. A failed operation
// gives an empty result, so callers check the size or the content.
Bytes PkeyCrypt(EVP_PKEY* key, bool encrypt, const Bytes& in, int rsaPadding) {
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 1);
  if (rsaPadding) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), rsaPadding), 1);
  }
  size_t len = 0;
  const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  // The call without an output buffer yields an upper bound, and the second call yields the true
  // length. Unwrapping a session key with a 256-byte modulus first reports 256 and then 24, hence
  // the resize at the end.
  if (run(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) return {};
  Bytes out(len);
  if (run(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return {};
  out.resize(len);
  return out;
}

// Three-key 3DES in ECB mode with PKCS#5 padding.
Bytes TripleDes(bool encrypt, const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 8 bytes, so eight spare bytes cover the worst case: 16 bytes in become 24
  // out, because a full block of padding follows input that is already aligned.
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  // The chain stops at the first failing call. The final call writes behind the n bytes already
  // produced, and on decryption it also checks the padding, so a damaged last block normally ends
  // in the empty result.
  bool ok = EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  // Freed before the result is looked at, so success and failure both release the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The five elements of the RSA form, read with OpenSSL-independent DER steps.
struct RsaForm {
  // version, wrappedKey and encryptedKey hold content octets without a header. The two identifiers
  // hold complete elements, in the same shape as kRsaOid and k3DesOid.
  Bytes version, asymOid, symmOid, wrappedKey, encryptedKey;
};
// DerNext returns the content of the element at pos and moves pos behind it. For the identifiers
// that content is dropped, and the slice between the old and the new position is copied instead,
// which keeps tag and length.
RsaForm ReadRsaForm(const Bytes& env) {
  RsaForm f;
  size_t pos = kvtest::DerSequenceBody(env);
  f.version = kvtest::DerNext(env, pos);
  const size_t asymAt = pos;
  kvtest::DerNext(env, pos);
  f.asymOid.assign(env.begin() + asymAt, env.begin() + pos);
  const size_t symmAt = pos;
  kvtest::DerNext(env, pos);
  f.symmOid.assign(env.begin() + symmAt, env.begin() + pos);
  f.wrappedKey = kvtest::DerNext(env, pos);
  f.encryptedKey = kvtest::DerNext(env, pos);
  // Ending exactly at the end of the input proves that no sixth element follows the encrypted key.
  EXPECT_EQ(pos, env.size());
  return f;
}

// The key being sent is the recipient's own pair, so recipientKey serves both to open the envelope
// and as the expected value of the key that comes out.
TEST_F(CfcaEnvelope, RsaEnvelopeOpensWithOpenssl) {
  PkeyPtr recipientKey = Key("rsa");
  const Bytes env = Envelope(rsaPublic_, rsaPair_);
  const RsaForm f = ReadRsaForm(env);
  // Braces make a vector with the single element 1, the content of INTEGER 1. Parentheses would
  // make one zero byte.
  EXPECT_EQ(f.version, Bytes{1});
  EXPECT_EQ(f.asymOid, kRsaOid);
  EXPECT_EQ(f.symmOid, k3DesOid);
  // Key unwrap (RFC 8017 7.2.2), 3DES-ECB, then the PKCS#1 RSAPrivateKey.
  const Bytes sessionKey = PkeyCrypt(recipientKey.get(), false, f.wrappedKey, RSA_PKCS1_PADDING);
  // This has to be fatal: TripleDes passes the key as a bare pointer and the cipher reads 24 bytes
  // from it, whatever the vector's size.
  ASSERT_EQ(sessionKey.size(), 24u);
  const Bytes der = TripleDes(false, sessionKey, f.encryptedKey);
  ASSERT_FALSE(der.empty());
  const u8* p = der.data();
  PkeyPtr transported(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(transported);
  // d2i_PrivateKey moves p behind what it has parsed, so this shows that the decrypted data ends
  // with the key and has no bytes left over.
  EXPECT_EQ(p, der.data() + der.size());
  EXPECT_EQ(EVP_PKEY_eq(transported.get(), recipientKey.get()), 1);
  // Each envelope has its own session key.
  EXPECT_NE(ReadRsaForm(Envelope(rsaPublic_, rsaPair_)).wrappedKey, f.wrappedKey);

  // An SM2 key pair travels as its bare INTEGER d.
  const RsaForm sm2 = ReadRsaForm(Envelope(rsaPublic_, sm2Pair_));
  const Bytes sm2Key = PkeyCrypt(recipientKey.get(), false, sm2.wrappedKey, RSA_PKCS1_PADDING);
  const Bytes integer = TripleDes(false, sm2Key, sm2.encryptedKey);
  // The length depends on the random d. With a first octet of 0x80 or more, DER puts a 00 sign
  // octet in front, so a full-size d takes 35 bytes instead of 34.
  EXPECT_EQ(integer, kvtest::DerInteger(sm2Pair_.key.sm2.d, 32));
}

// To an SM2 recipient the envelope is one OCTET STRING that holds the ciphertext itself. The test
// opens it with OpenSSL first and then checks what the decoder reports for this form.
TEST_F(CfcaEnvelope, Sm2EnvelopeOpensWithOpenssl) {
  const Bytes env = Envelope(sm2Public_, sm2Pair_);
  ASSERT_EQ(env[0], 0x04);
  size_t pos = 0;
  const Bytes cipher = kvtest::DerNext(env, pos);
  ASSERT_EQ(pos, env.size());
  // The plaintext x || y || d is 3 * 32 = 96 bytes, and SM2 adds 64 bytes for the point C1 and 32
  // for the hash C3.
  ASSERT_EQ(cipher.size(), 96u + 96u);
  // x1 || y1 || C3 || C2 as the GM/T 0009 SEQUENCE that OpenSSL decrypts.
  PkeyPtr recipientKey = Key("sm2");
  const Bytes plain = PkeyCrypt(recipientKey.get(), false, kvtest::Sm2RawToDer(cipher), 0);
  const BlkSm2KeyTag& k = sm2Pair_.key.sm2;
  EXPECT_EQ(plain, Concat({Bytes(k.x, k.x + 32), Bytes(k.y, k.y + 32), Bytes(k.d, k.d + 32)}));

  // The outputs start with values that differ from the expected ones, so the zeros and the null
  // below must have been written by the decoder. The pointer value 1 is a mere marker and must not
  // be read or freed.
  u32 asym = 0, symm = 9, keyLen = 7, dataLen = 0;
  u8 *key = reinterpret_cast<u8*>(1), *data = nullptr;
  ASSERT_EQ(KvCfcaEnvelopDataDecode(env.data(), static_cast<u32>(env.size()), &asym, &symm, &key, &keyLen, &data,
                                    &dataLen),
            KV_OK);
  EXPECT_EQ(asym, 2u);
  // The key pair is encrypted directly with SM2. No symmetric cipher takes part, so the algorithm
  // is 0 and there is no wrapped session key to hand out.
  EXPECT_EQ(symm, 0u);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(keyLen, 0u);
  EXPECT_EQ(Bytes(data, data + dataLen), cipher);
  KvMemFree(reinterpret_cast<void**>(&data));
}

// The opposite direction: OpenSSL does the wrapping and encryption, the DER is put together by
// hand, and the decoder has to return the parts unchanged.
TEST_F(CfcaEnvelope, OpensslMadeRsaEnvelopeSplitsHere) {
  PkeyPtr recipientKey = Key("rsa");
  Bytes sessionKey(24);
  ASSERT_EQ(RAND_bytes(sessionKey.data(), 24), 1);
  const Bytes wrapped = PkeyCrypt(recipientKey.get(), true, sessionKey, RSA_PKCS1_PADDING);
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself. For an RSA key it writes the PKCS#1
  // RSAPrivateKey structure.
  const int derLen = i2d_PrivateKey(recipientKey.get(), &der);
  ASSERT_GT(derLen, 0);
  const Bytes encrypted = TripleDes(true, sessionKey, Bytes(der, der + derLen));
  // The buffer holds the private key in the clear, so it is wiped as well as freed.
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  const Bytes env = DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, k3DesOid, DerTlv(0x04, wrapped),
                                         DerTlv(0x04, encrypted)}));
  u32 asym = 0, symm = 0, keyLen = 0, dataLen = 0;
  u8 *key = nullptr, *data = nullptr;
  ASSERT_EQ(KvCfcaEnvelopDataDecode(env.data(), static_cast<u32>(env.size()), &asym, &symm, &key, &keyLen, &data,
                                    &dataLen),
            KV_OK);
  EXPECT_EQ(asym, 1u);
  EXPECT_EQ(symm, 4u);
  // The decoder splits without decrypting: both parts come back exactly as they went in, still
  // wrapped and still encrypted.
  EXPECT_EQ(Bytes(key, key + keyLen), wrapped);
  EXPECT_EQ(Bytes(data, data + dataLen), encrypted);
  // The parts fit this system's own RSA and padding.
  Bytes block(256);
  u32 blockLen = 256;
  // KvAsymDec returns the block with its padding, which is why a separate removal step follows. In
  // 256 bytes, type 2 padding is 00 02, then 229 non-zero bytes, a 00, and the 24 key bytes. Both
  // length variables go in as capacity and come back as the size used.
  ASSERT_EQ(KvAsymDec(&rsaPair_, key, keyLen, block.data(), &blockLen), KV_OK);
  Bytes unwrapped(256);
  u32 unwrappedLen = 256;
  ASSERT_EQ(KvPaddingRemove(block.data(), blockLen, KV_PAD_PKCS1_TYPE2, 256, unwrapped.data(), &unwrappedLen), KV_OK);
  unwrapped.resize(unwrappedLen);
  EXPECT_EQ(unwrapped, sessionKey);
  // The caller owns both buffers. They must go before the loop below passes the same variables
  // again, since a new value would lose the old address.
  KvMemFree(reinterpret_cast<void**>(&key));
  KvMemFree(reinterpret_cast<void**>(&data));

  // Other shapes of the RSA form are refused and hand nothing out.
  const Bytes shapes[] = {
      DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, k3DesOid, DerTlv(0x04, wrapped)})),
      DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, k3DesOid, DerTlv(0x03, wrapped), DerTlv(0x04, encrypted)})),
      DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, DerTlv(0x04, wrapped), DerTlv(0x04, encrypted)})),
  };
  // In turn these lack the encrypted key, carry the wrapped key as a BIT STRING, and lack the
  // symmetric identifier.
  for (const Bytes& shape : shapes) {
    EXPECT_NE(KvCfcaEnvelopDataDecode(shape.data(), static_cast<u32>(shape.size()), &asym, &symm, &key, &keyLen,
                                      &data, &dataLen),
              KV_OK);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(data, nullptr);
  }
  EXPECT_EQ(KvCfcaEnvelopDataDecode(env.data(), 0, &asym, &symm, &key, &keyLen, &data, &dataLen),
            KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCfcaEnvelopDataDecode(env.data(), static_cast<u32>(env.size()), &asym, &symm, nullptr, &keyLen, &data,
                                    &dataLen),
            KV_ERR_BAD_ARGUMENT);
}

// A GM/T 0010 SM2 envelope from an OpenSSL SM2 ciphertext.
struct GmEnvelope {
  // These are content octets without headers; Der() adds the tags. As it takes the bytes as they
  // stand, a test can give a field a wrong length and still get well-formed DER around it.
  Bytes x, y, c3, c2, point, encryptedKey;
  bool bitStringHash = false;
  // Joins six elements side by side with no SEQUENCE around them. In the BIT STRING variant a 00
  // octet, the count of unused bits, goes in front of C3 || C2.
  Bytes Der() const {
    const Bytes hashAndCipher = Concat({c3, c2});
    return Concat({k3DesOid, DerTlv(0x02, x), DerTlv(0x02, y),
                   bitStringHash ? DerTlv(0x03, Concat({{0}, hashAndCipher})) : DerTlv(0x04, hashAndCipher),
                   DerTlv(0x03, point), DerTlv(0x04, encryptedKey)});
  }
};

TEST_F(CfcaEnvelope, OpensslMadeSm2EnvelopeSplitsHere) {
  PkeyPtr key = Key("sm2");
  Bytes secret(32);
  ASSERT_EQ(RAND_bytes(secret.data(), 32), 1);
  // The raw form is x1 || y1 || C3 || C2, so a 32-byte secret gives 64 + 32 + 32 = 128 bytes. The
  // slices below depend on that order.
  const Bytes raw = kvtest::Sm2DerToRaw(PkeyCrypt(key.get(), true, secret, 0));
  ASSERT_EQ(raw.size(), 128u);
  BIGNUM* priv = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv), 1);
  u8 d[32];
  // The padded variant fills up with zeros on the left. Without it a d with a leading zero octet
  // would come out short and shifted.
  BN_bn2binpad(priv, d, 32);
  BN_clear_free(priv);
  const Bytes spki = dir_->Read("sm2.spki");

  GmEnvelope gm;
  gm.x = Concat({{0}, Bytes(raw.begin(), raw.begin() + 32)});  // 33 bytes with a leading byte
  gm.y = Bytes(raw.begin() + 32, raw.begin() + 64);
  gm.c3 = Bytes(raw.begin() + 64, raw.begin() + 96);
  gm.c2 = Bytes(raw.begin() + 96, raw.end());
  gm.point = Concat({{0}, Bytes(spki.end() - 65, spki.end())});
  gm.encryptedKey = Bytes(32, 0x3C);
  for (bool bitString : {false, true}) {
    gm.bitStringHash = bitString;
    const Bytes der = gm.Der();
    u32 symm = 0, cipherLen = 0, pubLen = 0, keyLen = 0;
    u8 *cipher = nullptr, *pub = nullptr, *encKey = nullptr;
    ASSERT_EQ(KvCfcaSm2EnvelopDataDecode(der.data(), static_cast<u32>(der.size()), &symm, &cipher, &cipherLen, &pub,
                                         &pubLen, &encKey, &keyLen),
              KV_OK);
    EXPECT_EQ(symm, 4u);
    const Bytes joined(cipher, cipher + cipherLen);
    // The decoder drops the leading byte of x and swaps the last two parts. C3 || C2 goes in,
    // while the output has C1 at 0 to 63, C2 at 64 to 95 and C3 at 96 to 127.
    EXPECT_EQ(joined, Concat({Bytes(raw.begin(), raw.begin() + 64), gm.c2, gm.c3}));
    // Sixty-four bytes come back: both the unused-bits octet and the 04 that marks an uncompressed
    // point are gone.
    EXPECT_EQ(Bytes(pub, pub + pubLen), Bytes(spki.end() - 64, spki.end()));
    EXPECT_EQ(Bytes(encKey, encKey + keyLen), gm.encryptedKey);
    // x || y || C2 || C3 opens with the recipient's key.
    Bytes plain(64);
    u32 plainLen = 64;
    ASSERT_EQ(KvSm2DecWithMode(d, cipher, cipherLen, plain.data(), &plainLen, KV_SM2_MODE_C1C2C3), KV_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), secret);
    for (u8** p : {&cipher, &pub, &encKey}) KvMemFree(reinterpret_cast<void**>(p));
  }

  // Lengths outside the format are refused and hand nothing out.
  struct Case {
    const char* what;
    GmEnvelope env;
  };
  // The loop above left the flag true. Each case below copies gm and then changes a length in its
  // own copy, so every refusal has one cause.
  gm.bitStringHash = false;
  std::vector<Case> cases;
  cases.push_back({"x of 34 bytes", gm});
  cases.back().env.x.insert(cases.back().env.x.begin(), 0);
  cases.push_back({"C3 || C2 of 30 bytes", gm});
  cases.back().env.c3.resize(30), cases.back().env.c2.clear();
  cases.push_back({"C3 || C2 of 450 bytes", gm});
  // C3 keeps its 32 bytes and C2 grows to 418, which makes 450 together.
  cases.back().env.c2.resize(450 - 32, 1);
  cases.push_back({"point of 64 bytes", gm});
  cases.back().env.point.pop_back();
  cases.push_back({"encrypted key of 31 bytes", gm});
  cases.back().env.encryptedKey.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes der = c.env.Der();
    u32 symm = 0, cipherLen = 0, pubLen = 0, keyLen = 0;
    u8 *cipher = nullptr, *pub = nullptr, *encKey = nullptr;
    EXPECT_EQ(KvCfcaSm2EnvelopDataDecode(der.data(), static_cast<u32>(der.size()), &symm, &cipher, &cipherLen, &pub,
                                         &pubLen, &encKey, &keyLen),
              KV_ERR_BAD_ARGUMENT);
    EXPECT_EQ(cipher, nullptr);
    // Five elements only.
    const Bytes cut(der.begin(), der.end() - 34);
    // Thirty-four bytes are the header and content of a 32-byte encrypted key, the last element.
    // In the case with 31 bytes the cut also takes the final octet of the point.
    EXPECT_NE(KvCfcaSm2EnvelopDataDecode(cut.data(), static_cast<u32>(cut.size()), &symm, &cipher, &cipherLen, &pub,
                                         &pubLen, &encKey, &keyLen),
              KV_OK);
  }
}

// Every failing step of the builder stops it: nothing is handed out and the
// step's error comes back.
TEST_F(CfcaEnvelope, BuilderStopsAtTheFirstFailingStep) {
  BlkAsymKeyTag shortModulus = rsaPublic_;
  shortModulus.u4KeyLen = 16;  // too short for 24 padded bytes
  BlkAsymKeyTag zeroModulus = rsaPublic_;
  // The length field stays as it was, so the padding still has room and the zero value first
  // matters when the session key is encrypted.
  std::fill(std::begin(zeroModulus.key.rsa.n), std::end(zeroModulus.key.rsa.n), 0);
  BlkAsymKeyTag curvePair = sm2Pair_;
  curvePair.u4AlgId = 259;  // private keys of other curves have no DER form here
  BlkAsymKeyTag emptyRsaPair = rsaPair_;
  emptyRsaPair.u4KeyLen = 0;
  BlkAsymKeyTag offCurve = sm2Public_;
  // For a given x the curve equation has just the solutions y and p - y, so changing the lowest
  // bit of y takes the point off the curve.
  offCurve.key.sm2.y[31] ^= 1;
  BlkAsymKeyTag ecRecipient = sm2Public_;
  ecRecipient.u4AlgId = KV_ASYM_EC_NAMED;
  struct Case {
    const char* what;
    const BlkAsymKeyTag* recipient;
    u32 symm;
    const BlkAsymKeyTag* pair;
    u32 expected;  // 0: any failure
  };
  const Case cases[] = {
      {"padding", &shortModulus, KV_SYMM_3DES_3KEY, &rsaPair_, 0},
      {"session key encryption", &zeroModulus, KV_SYMM_3DES_3KEY, &rsaPair_, 0},
      {"key encoding, other curve", &rsaPublic_, KV_SYMM_3DES_3KEY, &curvePair, KV_ERR_NOT_SUPPORTED},
      {"key encoding, empty RSA key", &rsaPublic_, KV_SYMM_3DES_3KEY, &emptyRsaPair, 0},
      {"symmetric algorithm", &rsaPublic_, KV_SYMM_AES128, &rsaPair_, KV_ERR_BAD_ARGUMENT},
      {"recipient algorithm", &ecRecipient, KV_SYMM_3DES_3KEY, &sm2Pair_, KV_ERR_BAD_ARGUMENT},
      {"SM2 encryption", &offCurve, 0, &sm2Pair_, 0},
      {"RSA key to an SM2 recipient", &sm2Public_, 0, &rsaPair_, KV_ERR_BAD_ARGUMENT},
      {"no recipient", nullptr, KV_SYMM_3DES_3KEY, &rsaPair_, KV_ERR_BAD_ARGUMENT},
      {"no key pair", &rsaPublic_, KV_SYMM_3DES_3KEY, nullptr, KV_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // out starts at a real address, so finding null afterwards proves that the builder cleared it.
    u8 sentinel = 0;
    u8* out = &sentinel;
    u32 len = 0;
    const u32 rv = KvCfcaEnvelopData(c.recipient, c.symm, c.pair, &out, &len);
    EXPECT_NE(rv, KV_OK);
    if (c.expected) {
      EXPECT_EQ(rv, c.expected);
    }
    // The calls with a null recipient or pair are checked for their error code alone; nothing is
    // asserted about out there.
    if (c.recipient && c.pair) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

}  // namespace
