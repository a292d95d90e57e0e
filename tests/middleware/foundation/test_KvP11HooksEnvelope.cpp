// Enveloped key import of the PKCS#11 hooks: the token's own envelope on
// tokens with named applications (layout, lengths, vendor numbers, the SM2
// key record) and CFCA envelopes on the others, one made by the project's
// envelope builder and one assembled from OpenSSL primitives; what reaches
// the slot layer is opened with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "HookSlotScript.h"
#include "KvAlgAsym.h"
#include "KvAlgSymm.h"
#include "KvP11Hooks.h"
#include "KvPkcs7.h"
#include "P11Services.h"
#include "RsaTestUtil.h"

namespace {

using hooktest::Slot;
using kvtest::Bytes;
using kvtest::Concat;
using kvtest::DerTlv;

// Drives the envelope import hook with envelopes built in memory and compares what a scripted slot
// layer recorded with what went in. The token state that a fixture scripts decides how the hook
// reads the bytes: state 2 selects the token's own flat layout, state 1 the CFCA form. Each
// accepted import leaves one record in the slot script's import list, and a refused one must leave
// none, so the tests check the answer and the list together. For CFCA envelopes from the project's
// builder, the recorded parts are also deciphered with OpenSSL and compared with the generated key
// pair.
constexpr u32 kSlotId = 4;
constexpr u32 kAppHandle = 0x0004;
constexpr u32 kCntHandle = 0x00030004;
constexpr u32 kKeySpec = 2;
constexpr u32 kOption = 1;

class Envelope : public hooktest::BoundSlot {
 protected:
  // Passes the fixed handles and returns the hook's answer unchanged. An empty envelope goes in as
  // a null pointer with length 0, which the token form answers with 0x112 and the CFCA form with
  // 0xE0600007.
  u32 Import(const Bytes& envelope, u32 keyType = 1) {
    // An exact-size copy: a read past its end is caught.
    const Bytes exact(envelope);
    return P11HookImportEnvelope(kSlotId, kAppHandle, kCntHandle, keyType, kKeySpec, kOption,
                                 exact.empty() ? nullptr : exact.data(),
                                 static_cast<u32>(exact.size()));
  }
};

// Appends the four bytes in host order by copying them, because the fields of the token envelope
// start at offsets such as 2, 6 and 10 that are not aligned for a u32.
void Put32(Bytes& out, u32 value) {
  const u8* p = reinterpret_cast<const u8*>(&value);
  out.insert(out.end(), p, p + 4);
}

// The token envelope: u16 version, u32 algorithm, u32 vendor word, u32 K,
// key, u32 D, data (host order).
Bytes TokenEnvelope(u32 algorithm, const Bytes& key, const Bytes& data, u16 version = 1,
                    u32 vendorWord = 0x10007) {
  // The two version bytes come first, so the algorithm lies at offset 2, the vendor word at 6, K
  // at 10, the key at 14 and D at 14 + K. The whole is 18 + K + D bytes: 338 for a 256-byte key
  // with 64 bytes of data.
  Bytes out(2);
  std::memcpy(out.data(), &version, 2);
  Put32(out, algorithm);
  Put32(out, vendorWord);
  Put32(out, static_cast<u32>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  Put32(out, static_cast<u32>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Byte i is seed + 7i modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so a
// part cut at a slightly wrong offset does not compare equal.
Bytes Pattern(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 7);
  return out;
}

class TokenEnvelopeTest : public Envelope {
 protected:
  void SetUp() override {
    Envelope::SetUp();
    Slot().tokenInfo.u4TokenState = 2;
  }
};

TEST_F(TokenEnvelopeTest, RsaKeySizes) {
  // The length of the wrapped key alone selects the key kind: 128, 256 and 512 bytes are RSA 1024,
  // 2048 and 4096 and must arrive as 0, 1 and 2.
  const std::pair<size_t, u32> sizes[] = {{128, 0}, {256, 1}, {512, 2}};
  for (const auto& [bytes, kind] : sizes) {
    SCOPED_TRACE(bytes);
    // Without this the records of the earlier sizes would stay in the list, and both the count of
    // 1 and index 0 would be wrong from the second round on.
    Slot().imports.clear();
    const Bytes key = Pattern(bytes, 1), data = Pattern(300, 2);
    ASSERT_EQ(Import(TokenEnvelope(1, key, data)), 0u);
    ASSERT_EQ(Slot().imports.size(), 1u);
    const auto& rec = Slot().imports[0];
    EXPECT_EQ(rec.cntHandle, kCntHandle);
    EXPECT_EQ(rec.keySpec, kKeySpec);
    EXPECT_EQ(rec.unwrapKeySpec, kOption);
    EXPECT_EQ(rec.selector, 8u);
    EXPECT_EQ(rec.keyKind, kind);
    EXPECT_EQ(rec.wrapped, key);
    EXPECT_EQ(rec.encrypted, data);
    // The RSA form hands over no public key record; only the SM2 form does.
    EXPECT_FALSE(rec.hasKey);
  }
}

TEST_F(TokenEnvelopeTest, Sm2KeyRecord) {
  const Bytes key = Pattern(113, 3), cipher = Pattern(40, 4), x = Pattern(32, 5), y = Pattern(32, 6);
  // The data is 40 + 32 + 32 = 104 bytes. The hook must take the last 64 as the public point and
  // pass only the 40 bytes before them on as the enciphered part. The 113-byte key is no RSA size
  // and still passes, so the size rule of the RSA form does not apply here.
  ASSERT_EQ(Import(TokenEnvelope(0x10001, key, Concat({cipher, x, y})), 2), 0u);
  ASSERT_EQ(Slot().imports.size(), 1u);
  const auto& rec = Slot().imports[0];
  EXPECT_EQ(rec.keyKind, 128u);
  EXPECT_EQ(rec.wrapped, key);
  EXPECT_EQ(rec.encrypted, cipher);
  ASSERT_TRUE(rec.hasKey);
  EXPECT_EQ(rec.key.u4AlgId, 2u);
  EXPECT_EQ(rec.key.u4KeyLen, 32u);
  EXPECT_EQ(Bytes(rec.key.key.sm2.x, rec.key.key.sm2.x + 32), x);
  EXPECT_EQ(Bytes(rec.key.key.sm2.y, rec.key.key.sm2.y + 32), y);
  // The envelope carries only the public point, so the private part of the record has to be zero.
  EXPECT_EQ(kvtest::FixedWidth(Bytes(rec.key.key.sm2.d, rec.key.key.sm2.d + 32), 32), Bytes(32, 0));
}

TEST_F(TokenEnvelopeTest, BadEnvelopes) {
  const Bytes key = Pattern(256, 1), data = Pattern(64, 2);
  const Bytes good = TokenEnvelope(1, key, data);
  Bytes hugeKey = good;
  // In 32 bits 18 + 0xFFFFFFF0 wraps to 2, so a length check done by adding in u32 would accept
  // this key length.
  const u32 hugeK = 0xFFFFFFF0u;
  std::memcpy(hugeKey.data() + 10, &hugeK, 4);
  Bytes keyPastData = good;
  // The good envelope has 338 bytes, so K becomes 321 and the key would end at offset 335. Three
  // bytes remain, one too few for the data length field.
  const u32 pastK = static_cast<u32>(good.size() - 17);
  std::memcpy(keyPastData.data() + 10, &pastK, 4);
  struct Case {
    const char* name;
    Bytes envelope;
    u32 keyType;
    u32 result;
  };
  // Lengths that do not fit are answered with 0x112, and fields refused for their value with
  // 0x110. Eighteen zero bytes would agree with K = 0 and D = 0 and also hold version 0, yet the
  // answer is 0x112, so the minimum length is checked before the version.
  const Case cases[] = {
      {"Empty", {}, 1, 0x112},
      {"EighteenBytes", Bytes(18, 0), 1, 0x112},
      {"Version2", TokenEnvelope(1, key, data, 2), 1, 0x110},
      {"Version0", TokenEnvelope(1, key, data, 0), 1, 0x110},
      {"KeyLengthWraps", hugeKey, 1, 0x112},
      {"KeyLeavesNoDataLength", keyPastData, 1, 0x112},
      {"OneByteMore", Concat({good, Bytes{0}}), 1, 0x112},
      {"OneByteLess", Bytes(good.begin(), good.end() - 1), 1, 0x112},
      {"Rsa300", TokenEnvelope(1, Pattern(300, 1), data), 1, 0x110},
      {"RsaEmptyKey", TokenEnvelope(1, {}, data), 1, 0x110},
      {"OtherAlgorithm", TokenEnvelope(3, key, data), 2, 0x110},
      {"OtherVendorWord", TokenEnvelope(1, key, data, 1, 0x10008), 1, 0x110},
      {"Sm2DataUnder64", TokenEnvelope(0x10001, key, Pattern(63, 1)), 2, 0x112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Import(c.envelope, c.keyType), c.result);
  }
  // Every refusal must come before the slot layer is called.
  EXPECT_TRUE(Slot().imports.empty());
  // The bare SM2 public key is accepted with an empty enciphered part.
  EXPECT_EQ(Import(TokenEnvelope(0x10001, key, Pattern(64, 1)), 2), 0u);
}

// Entry 7 of the vendor table is the SM2 algorithm number and entry 27 the vendor word that the
// hook expects. Import passes key type 1 here although the envelope is of the SM2 form, so the
// algorithm field decides the form and not the argument.
TEST_F(TokenEnvelopeTest, VendorNumbersComeFromTheInterface) {
  const Bytes key = Pattern(100, 1), data = Pattern(80, 2);
  const u64 savedKeyType = P11VendorNumbers[P11_VENDOR_INDEX(7)];
  const u64 savedWord = P11VendorNumbers[P11_VENDOR_INDEX(27)];
  P11VendorNumbers[P11_VENDOR_INDEX(7)] = 0x80000020;
  P11VendorNumbers[P11_VENDOR_INDEX(27)] = 0x80000021;
  // With the table changed, the number used in the other tests is refused; next the new algorithm
  // fails with the old vendor word, and only the pair of new values passes.
  EXPECT_EQ(Import(TokenEnvelope(0x10001, key, data)), 0x110u);
  EXPECT_EQ(Import(TokenEnvelope(0x80000020, key, data, 1, 0x10007)), 0x110u);
  EXPECT_EQ(Import(TokenEnvelope(0x80000020, key, data, 1, 0x80000021)), 0u);
  // The table is shared by the whole process, so it must be put back for later tests. The checks
  // above are EXPECT and not ASSERT, because a fatal one would return before these lines.
  P11VendorNumbers[P11_VENDOR_INDEX(7)] = savedKeyType;
  P11VendorNumbers[P11_VENDOR_INDEX(27)] = savedWord;
  EXPECT_EQ(Slot().imports.size(), 1u);
}

TEST_F(TokenEnvelopeTest, SlotLayerAnswers) {
  Slot().importResult = 0xE0616982;
  EXPECT_EQ(Import(TokenEnvelope(1, Pattern(128, 1), Pattern(10, 2))), 0xE0616982u);
  // The import failure scripted above is still in force, so getting this code instead shows that
  // the token information is read before the import is tried.
  Slot().tokenInfoResult = 0xE0603005;
  EXPECT_EQ(Import(TokenEnvelope(1, Pattern(128, 1), Pattern(10, 2))), 0xE0603005u);
}

// ---- CFCA envelopes (token state other than 2) ----

// Three-key 3DES in ECB mode with PKCS#5 padding; empty when it fails.
Bytes TripleDesEcb(bool encrypt, const Bytes& key, const Bytes& in) {
  // PKCS#5 padding adds 1 to 8 bytes, hence the 8 spare bytes: 600 bytes of input fill 75 blocks
  // exactly and grow to 608.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  // The steps above are joined in one expression so that this release is reached whether they
  // succeed or fail.
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return out;
}

// Both constants are complete DER elements with tag and length, so they are joined into the
// sequence as they stand, while the other fields go through DerTlv.
const Bytes kRsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kCfca3DesOid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xA6, 0x41, 0x01, 0x07};

class CfcaEnvelope : public Envelope {
 protected:
  // Algorithm and length are filled in before the generator runs, as it is given nothing else that
  // says what to make. A fatal failure here keeps the test body from running with an empty pair.
  void SetUp() override {
    Envelope::SetUp();
    Slot().tokenInfo.u4TokenState = 1;
    sm2Pair_.u4AlgId = KV_ASYM_SM2;
    sm2Pair_.u4KeyLen = 32;
    ASSERT_EQ(KvAsymGenKeyPair(&sm2Pair_), 0u);
  }
  // Seals a key pair for the recipient and copies the result into a vector, so that the builder's
  // buffer can be released at once. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  static Bytes Build(const BlkAsymKeyTag& recipient, const BlkAsymKeyTag& pair) {
    u8* out = nullptr;
    u32 len = 0;
    EXPECT_EQ(KvCfcaEnvelopData(&recipient, KV_SYMM_3DES_3KEY, &pair, &out, &len), 0u);
    Bytes env(out, out + len);
    KvMemFree(reinterpret_cast<void**>(&out));
    return env;
  }
  // The key pair that travels inside the envelope, not the recipient's; it is new for each test.
  BlkAsymKeyTag sm2Pair_{};
};

TEST_F(CfcaEnvelope, BuilderRsaEnvelopeReachesTheSlotLayerWhole) {
  EVP_PKEY* recipient = kvtest::GenRsa(1024);
  ASSERT_NE(recipient, nullptr);
  const Bytes env = Build(kvtest::RecordOf(recipient), sm2Pair_);
  ASSERT_EQ(Import(env, 1), 0u);
  ASSERT_EQ(Slot().imports.size(), 1u);
  const auto& rec = Slot().imports[0];
  // The token deciphers the transported key with the cipher the selector
  // names: code 1, three-key 3DES in ECB mode, as OpenSSL opens it below.
  EXPECT_EQ(rec.selector, 1u);
  EXPECT_EQ(rec.keyKind, 0u);  // RSA 1024
  EXPECT_FALSE(rec.hasKey);
  EXPECT_EQ(rec.cntHandle, kCntHandle);
  // OpenSSL unwraps the session key and opens the transported key with it.
  const Bytes sessionKey =
      kvtest::Evp(recipient, kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, rec.wrapped);
  // Three DES keys of 8 bytes each.
  ASSERT_EQ(sessionKey.size(), 24u);
  // The RSA form transports only the private number, as a DER INTEGER, without the public point.
  EXPECT_EQ(TripleDesEcb(false, sessionKey, rec.encrypted), kvtest::DerInteger(sm2Pair_.key.sm2.d, 32));
  // The RSA form does not carry an SM2 key type.
  EXPECT_EQ(Import(env, 2), 0x63u);
  EXPECT_EQ(Import(env, 3), 0x63u);
  EXPECT_EQ(Slot().imports.size(), 1u);
}

TEST_F(CfcaEnvelope, BuilderSm2EnvelopeReachesTheSlotLayerWhole) {
  BlkAsymKeyTag recipient{};
  recipient.u4AlgId = KV_ASYM_SM2;
  recipient.u4KeyLen = 32;
  ASSERT_EQ(KvAsymGenKeyPair(&recipient), 0u);
  const Bytes env = Build(recipient, sm2Pair_);
  // Tried before the good import, so the single record expected below also shows that this refusal
  // left nothing behind.
  EXPECT_EQ(Import(env, 1), 0x63u);
  ASSERT_EQ(Import(env, 2), 0u);
  ASSERT_EQ(Slot().imports.size(), 1u);
  const auto& rec = Slot().imports[0];
  EXPECT_EQ(rec.keyKind, 128u);
  EXPECT_EQ(rec.selector, 8u);
  // The key is enciphered directly for the recipient's SM2 key, so there is no session key to hand
  // over.
  EXPECT_TRUE(rec.wrapped.empty());
  // OpenSSL's SM2 decryption (GM/T 0009 form) gives x || y || d.
  const BlkSm2KeyTag& r = recipient.key.sm2;
  kvtest::PkeyPtr key = kvtest::OsslKey("SM2", "SM2", Concat({Bytes(r.x, r.x + 32), Bytes(r.y, r.y + 32)}),
                                        32, Bytes(r.d, r.d + 32));
  ASSERT_TRUE(key);
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  // OpenSSL takes SM2 ciphertext as a DER structure, while the slot layer received the raw form.
  const Bytes der = kvtest::Sm2RawToDer(rec.encrypted);
  size_t len = 0;
  // The call without an output buffer only yields an upper bound; the second call sets the true
  // length, which is why the vector is resized afterwards.
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()), 1);
  Bytes plain(len);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der.data(), der.size()), 1);
  plain.resize(len);
  const BlkSm2KeyTag& k = sm2Pair_.key.sm2;
  EXPECT_EQ(plain, Concat({Bytes(k.x, k.x + 32), Bytes(k.y, k.y + 32), Bytes(k.d, k.d + 32)}));
}

TEST_F(CfcaEnvelope, OpensslAssembledEnvelope) {
  EVP_PKEY* recipient = kvtest::GenRsa(2048);
  ASSERT_NE(recipient, nullptr);
  Bytes sessionKey(24);
  ASSERT_EQ(RAND_bytes(sessionKey.data(), 24), 1);
  const Bytes wrapped = kvtest::Evp(recipient, kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, sessionKey);
  // RSA output is as long as the modulus, whatever the 24 bytes of input.
  ASSERT_EQ(wrapped.size(), 256u);
  const Bytes encrypted = TripleDesEcb(true, sessionKey, Pattern(600, 9));
  // This is the whole CFCA layout: a SEQUENCE of version 1, the key algorithm, the cipher, the
  // wrapped session key and the enciphered data. No project code takes part in making its
  // contents.
  const Bytes env = DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, kCfca3DesOid,
                                         DerTlv(0x04, wrapped), DerTlv(0x04, encrypted)}));
  ASSERT_EQ(Import(env, 1), 0u);
  ASSERT_EQ(Slot().imports.size(), 1u);
  EXPECT_EQ(Slot().imports[0].selector, 1u);  // three-key 3DES, ECB
  EXPECT_EQ(Slot().imports[0].keyKind, 1u);   // RSA 2048
  EXPECT_EQ(Slot().imports[0].wrapped, wrapped);
  EXPECT_EQ(Slot().imports[0].encrypted, encrypted);

  // A wrapped key of another size, and a cipher other than three-key 3DES,
  // do not fit key type 1.
  const Bytes odd = DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, kCfca3DesOid,
                                         DerTlv(0x04, Pattern(200, 1)), DerTlv(0x04, encrypted)}));
  // 200 bytes is none of the RSA sizes, although the structure decodes correctly.
  EXPECT_EQ(Import(odd, 1), 0x63u);
  const Bytes sm4Oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x68, 0x01};  // SM4-ECB
  const Bytes otherCipher = DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, sm4Oid,
                                                 DerTlv(0x04, wrapped), DerTlv(0x04, encrypted)}));
  EXPECT_NE(Import(otherCipher, 1), 0u);  // the decoder does not know the cipher
  // A cipher OID the decoder maps, but to another algorithm than 3DES.
  const Bytes mappedOid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  const Bytes notTripleDes = DerTlv(0x30, Concat({DerTlv(0x02, {1}), kRsaOid, mappedOid,
                                                  DerTlv(0x04, wrapped), DerTlv(0x04, encrypted)}));
  EXPECT_EQ(Import(notTripleDes, 1), 0x63u);
  EXPECT_EQ(Slot().imports.size(), 1u);
}

// The CFCA body alone reads no token information: it imports on a token
// with named applications too, and refuses key types other than 1 and 2
// before it decodes anything.
TEST_F(CfcaEnvelope, BodyImportsWithoutLookingAtTheToken) {
  EVP_PKEY* recipient = kvtest::GenRsa(1024);
  ASSERT_NE(recipient, nullptr);
  const Bytes env = Build(kvtest::RecordOf(recipient), sm2Pair_);
  // Either setting would make the full hook fail: state 2 selects the other layout, and the token
  // information call returns an error. Success therefore shows that the body consults neither.
  Slot().tokenInfo.u4TokenState = 2;
  Slot().tokenInfoResult = 0xE0603005;
  ASSERT_EQ(P11ImportCfcaEnvelope(kCntHandle, 1, kKeySpec, kOption, env.data(),
                                  static_cast<u32>(env.size())),
            0u);
  ASSERT_EQ(Slot().imports.size(), 1u);
  EXPECT_EQ(Slot().imports[0].cntHandle, kCntHandle);
  EXPECT_EQ(Slot().imports[0].selector, 1u);
  // The value 0x10001 names SM2 inside a token envelope but is no key type here. The input is
  // null, which gives 0xE0600007 once the key type is accepted, so 0x63 shows that the key type is
  // checked first.
  for (u32 keyType : {0u, 3u, 0x10001u}) {
    EXPECT_EQ(P11ImportCfcaEnvelope(kCntHandle, keyType, kKeySpec, kOption, nullptr, 0), 0x63u)
        << keyType;
  }
  EXPECT_EQ(Slot().imports.size(), 1u);
}

TEST_F(CfcaEnvelope, DecoderAndSlotFailuresAreAnswered) {
  EVP_PKEY* recipient = kvtest::GenRsa(1024);
  ASSERT_NE(recipient, nullptr);
  const Bytes env = Build(kvtest::RecordOf(recipient), sm2Pair_);
  EXPECT_NE(Import(Bytes(env.begin(), env.begin() + 40), 1), 0u);
  EXPECT_NE(Import(Bytes(env.begin(), env.end() - 1), 1), 0u);
  EXPECT_EQ(Import({}, 1), 0xE0600007u);
  EXPECT_TRUE(Slot().imports.empty());
  // Set only after the decoder failures, so this code can come only from the intact envelope
  // reaching the slot layer, whose answer is returned unchanged.
  Slot().importResult = 0xE0616982;
  EXPECT_EQ(Import(env, 1), 0xE0616982u);
}

}  // namespace
