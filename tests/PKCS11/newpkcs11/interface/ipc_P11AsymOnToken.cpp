// The RSA and SM2 mechanisms through the exports on the real frame, slot
// layer and a virtual token (whose hash objects digest the data), with the
// token layer's container-key calls wrapped onto OpenSSL keys: signatures verify with
// OpenSSL, OpenSSL's ciphertexts decrypt, the SM2 cipher parts collected for
// one token operation at the final.
#include <openssl/rsa.h>

#include <utility>
#include <vector>

#include "EccTestUtil.h"
#include "P11Asym.h"
#include "P11AsymWrapToken.h"
#include "P11MechTokenFixture.h"

namespace {

using namespace p11mechtest;
using kvtest::FromText;
using kvtest::Hex;
using kvtest::PkeyPtr;

// The three RSA handles stand for one key pair and differ only in the attributes SetUp gives them
// and in whether a container key is attached; kRsaSession gets none.
constexpr CK_OBJECT_HANDLE kRsa = 0x80000021;      // container key (CKA_TOKEN true)
constexpr CK_OBJECT_HANDLE kRsaPub = 0x80000022;   // public key of the same pair
constexpr CK_OBJECT_HANDLE kRsaSession = 0x80000023;
constexpr CK_OBJECT_HANDLE kSm2 = 0x80000031;

// BN_num_bytes counts without leading zeros, so the string is the shortest big-endian form, and
// the number zero gives an empty string.
std::string Bn(const BIGNUM* bn) {
  std::string s(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

// Made at the first call and then kept for the whole process, so each test sees the same key and
// none may free it. With 1024 bits a block is 128 bytes, from which the tests take their limits:
// 128 - 11 = 117 bytes is the longest input for PKCS #1 v1.5 padding. The bit count is cast
// because the variadic call reads it as a size_t.
EVP_PKEY* RsaKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  return key;
}
// Shared in the same way as the RSA key. This one EVP_PKEY serves as the container key of kSm2 and
// as the reference the results are checked against.
EVP_PKEY* Sm2Key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  return key;
}

Bytes Pub(EVP_PKEY* k, const char* name) {
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which is why it is freed
  // here once its bytes are copied.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  const std::string s = Bn(bn);
  BN_free(bn);
  return Bytes(s.begin(), s.end());
}

// OpenSSL's operations as the reference.
Bytes Evp(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in) {
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 1);
  // The SM2 callers pass -1: their key has no RSA padding to set. RSA_PKCS1_PADDING and
  // RSA_NO_PADDING are both positive and so are set.
  if (padding >= 0) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
  size_t len = 0;
  // Called twice: with a null output it stores the room needed in len, then it does the work and
  // stores the true length, which can be smaller, as when padding is removed on decryption.
  auto run = [&](u8* o, size_t* l) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), o, l, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), o, l, in.data(), in.size());
  };
  // A failure gives an empty result and no test failure of its own; the caller's comparison with a
  // non-empty expected value shows it.
  if (run(nullptr, &len) != 1) return {};
  Bytes out(len);
  if (run(out.data(), &len) != 1) return {};
  out.resize(len);
  return out;
}
bool EvpVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& sig) {
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (md != nullptr) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}
// EVP_Digest writes at most EVP_MAX_MD_SIZE bytes, so the buffer starts at that size and is cut to
// the real one, for example 20 for SHA-1 or 36 for MD5 with SHA-1.
Bytes Md(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Adds to the token fixture four key objects and the OpenSSL keys behind three of them. A test
// reaches a key through its handle in the C_ functions and checks the outcome with the same key in
// OpenSSL.
class P11AsymOnToken : public P11MechOnToken {
 protected:
  void SetUp() override {
    P11MechOnToken::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this test the
    // keys would be added to a session that may not be there.
    if (HasFatalFailure()) return;
    const std::string n = Bn32(Pub(RsaKey(), "n"));
    const std::string e = Bn32(Pub(RsaKey(), "e"));
    using p11test::Attr;
    using p11test::Bool;
    using p11test::Ulong;
    using p11test::AddKey;
    const std::vector<Attr> rsaParts{Ulong(CKA_KEY_TYPE, CKK_RSA), p11test::Bytes(CKA_MODULUS, n),
                                     p11test::Bytes(CKA_PUBLIC_EXPONENT, e)};
    // Takes the common attributes by value, so each key appends its own to a fresh copy and
    // rsaParts stays as it is for the next one.
    auto with = [&](std::vector<Attr> a, std::initializer_list<Attr> more) {
      a.insert(a.end(), more);
      return a;
    };
    AddKey(kRsa, with(rsaParts, {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bool(CKA_TOKEN, true),
                                 Bool(CKA_SIGN, true), Bool(CKA_DECRYPT, true)}),
           Session());
    AddKey(kRsaPub, with(rsaParts, {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Bool(CKA_TOKEN, true),
                                    Bool(CKA_VERIFY, true), Bool(CKA_ENCRYPT, true),
                                    Bool(CKA_VERIFY_RECOVER, true)}),
           Session());
    // Has neither CKA_TOKEN nor, below, a container key. RsaSignLengthsAndRefusals relies on both
    // to get its CKR_GENERAL_ERROR.
    AddKey(kRsaSession, with(rsaParts, {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bool(CKA_SIGN, true),
                                        Bool(CKA_DECRYPT, true)}),
           Session());
    // One object carries all four usages, so the SM2 tests verify and encrypt with this handle
    // too. Its key type is looked up in the vendor number table and not written out.
    AddKey(kSm2, {Ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                  Ulong(CKA_KEY_TYPE, P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_SM2)]),
                  Bool(CKA_TOKEN, true), Bool(CKA_SIGN, true), Bool(CKA_VERIFY, true),
                  Bool(CKA_ENCRYPT, true), Bool(CKA_DECRYPT, true)},
           Session());
    // Public operations go through a container key as well, so kRsaPub is given the same pair as
    // kRsa.
    p11test::SetCntKey(kRsa, RsaKey());
    p11test::SetCntKey(kRsaPub, RsaKey());
    p11test::SetCntKey(kSm2, Sm2Key());
  }
  void TearDown() override {
    p11test::ClearCntKeys();
    P11MechOnToken::TearDown();
  }
  // A plain copy of the bytes into a string; in spite of the name nothing is padded or cut to 32.
  static std::string Bn32(const Bytes& b) { return std::string(b.begin(), b.end()); }
  static CK_MECHANISM_TYPE V(u32 word) { return P11VendorNumber(word); }

  // One whole operation: init, length query, then the real call. The query must leave the
  // operation active, since there is no second init. When the init or the query fails, out keeps
  // its former content; when the last call fails, it is emptied.
  CK_RV Crypt(bool encrypt, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& in,
              Bytes* out) {
    CK_MECHANISM m{mech, nullptr, 0};
    CK_RV rv = encrypt ? C_EncryptInit(h_, &m, key) : C_DecryptInit(h_, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    auto call = [&](CK_BYTE_PTR o, CK_ULONG* l) {
      return encrypt ? C_Encrypt(h_, B(in), in.size(), o, l) : C_Decrypt(h_, B(in), in.size(), o, l);
    };
    rv = call(nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len, 0);
    rv = call(out->data(), &len);
    // The queried length may be larger than the result, so the output is cut to what the second
    // call reports.
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
};

// Hash-then-sign mechanisms, one-shot and in parts, against OpenSSL.
TEST_F(P11AsymOnToken, HashThenSignVerifiesWithOpenssl) {
  const Bytes msg = kvtest::Pattern(300, 7);
  const struct {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  } rows[] = {{CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_SHA1_RSA_PKCS, EVP_sha1()},
              {CKM_SHA256_RSA_PKCS, EVP_sha256()}, {CKM_SHA384_RSA_PKCS, EVP_sha384()},
              {CKM_SHA512_RSA_PKCS, EVP_sha512()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mech);
    Bytes sig;
    ASSERT_EQ(Sign(row.mech, kRsa, msg, &sig), CKR_OK);
    // A signature is as long as the modulus: 1024 / 8 = 128 bytes.
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(EvpVerifyDigest(RsaKey(), row.md, Md(row.md, msg), sig));
    // Two updates and a final give the same (deterministic) signature.
    CK_MECHANISM m{row.mech, nullptr, 0};
    ASSERT_EQ(C_SignInit(h_, &m, kRsa), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h_, B(msg), 100), CKR_OK);
    ASSERT_EQ(C_SignUpdate(h_, B(msg) + 100, 200), CKR_OK);
    Bytes parts(128);
    CK_ULONG len = parts.size();
    ASSERT_EQ(C_SignFinal(h_, parts.data(), &len), CKR_OK);
    EXPECT_EQ(Hex(parts), Hex(sig));
    EXPECT_EQ(Verify(row.mech, kRsaPub, msg, sig), CKR_OK);
    Bytes bad = msg;
    // One flipped bit changes the digest, so the signature made over msg must no longer match.
    bad[5] ^= 1;
    EXPECT_EQ(Verify(row.mech, kRsaPub, bad, sig), CKR_SIGNATURE_INVALID);
  }
  // No MD2 here: its init is refused, as the mechanism list leaves it out.
  CK_MECHANISM md2{CKM_MD2_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(h_, &md2, kRsa), CKR_MECHANISM_INVALID);
}

// CKM_RSA_PKCS decides what the token signs from the data's shape.
TEST_F(P11AsymOnToken, RsaPkcsValueShapes) {
  const Bytes msg = FromText("message to sign");
  // A SHA-1 DigestInfo signs as CKM_SHA1_RSA_PKCS over the message.
  Bytes info = kvtest::FromHex("3021300906052b0e03021a05000414");
  // The prefix above is 15 bytes and ends in 04 14, the header of a 20-byte octet string; with the
  // hash appended the DigestInfo is 35 bytes.
  const Bytes h1 = Md(EVP_sha1(), msg);
  info.insert(info.end(), h1.begin(), h1.end());
  Bytes viaInfo, viaMech;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, kRsa, info, &viaInfo), CKR_OK);
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, kRsa, msg, &viaMech), CKR_OK);
  EXPECT_EQ(Hex(viaInfo), Hex(viaMech));
  // Fatal on purpose: the next lines index records 0 and 1, which a shorter log does not have.
  ASSERT_GE(p11test::CntCalls().size(), 2u);
  EXPECT_EQ(p11test::CntCalls()[0].fn, "HashSetValue");
  EXPECT_EQ(p11test::CntCalls()[0].inLen, 20u) << "the hash alone is set";
  EXPECT_EQ(p11test::CntCalls()[1].mode, CKM_SHA_1) << "signed as the hash";
  // 36 bytes: an MD5 and SHA-1 value.
  const Bytes md5sha1 = Md(EVP_md5_sha1(), msg);
  // The value is 16 + 20 = 36 bytes and is signed without a DigestInfo around it, which is also
  // how OpenSSL treats EVP_md5_sha1.
  Bytes sig;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, kRsa, md5sha1, &sig), CKR_OK);
  EXPECT_TRUE(EvpVerifyDigest(RsaKey(), EVP_md5_sha1(), md5sha1, sig));
  EXPECT_EQ(Verify(CKM_RSA_PKCS, kRsaPub, md5sha1, sig), CKR_OK);
  // Anything else is padded here (type 1) and signed raw: OpenSSL recovers it.
  const Bytes raw = kvtest::Pattern(117, 3);
  // 117 bytes is the most that fits: the block needs 00 01, at least eight FF and a 00, which is
  // 11 of its 128 bytes.
  ASSERT_EQ(Sign(CKM_RSA_PKCS, kRsa, raw, &sig), CKR_OK);
  // No signature digest is set on this context, so OpenSSL removes only the type 1 padding (its
  // default for RSA) and returns the signed bytes themselves.
  kvtest::PctxPtr ctx(EVP_PKEY_CTX_new(RsaKey(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  Bytes rec(128);
  size_t recLen = rec.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), rec.data(), &recLen, sig.data(), sig.size()), 1);
  rec.resize(recLen);
  EXPECT_EQ(Hex(rec), Hex(raw));
  EXPECT_EQ(Verify(CKM_RSA_PKCS, kRsaPub, raw, sig), CKR_OK);
  Bytes tooLong(118, 1);
  EXPECT_EQ(Sign(CKM_RSA_PKCS, kRsa, tooLong, &sig), CKR_DATA_LEN_RANGE);
  // A block already padded around a SHA-256 DigestInfo: X.509 signs the hash.
  Bytes info256 = kvtest::FromHex("3031300d060960864801650304020105000420");
  const Bytes h256 = Md(EVP_sha256(), msg);
  // 19 bytes of prefix and 32 of hash make 51. The separator therefore goes to index 128 - 51 - 1
  // = 76, and the FF bytes from index 2 to 75 remain as padding.
  info256.insert(info256.end(), h256.begin(), h256.end());
  Bytes block(128, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[128 - info256.size() - 1] = 0;
  std::copy(info256.begin(), info256.end(), block.end() - static_cast<long>(info256.size()));
  ASSERT_EQ(Sign(CKM_RSA_X_509, kRsa, block, &sig), CKR_OK);
  EXPECT_TRUE(EvpVerifyDigest(RsaKey(), EVP_sha256(), h256, sig));
  // The same 128 bytes are refused here because this mechanism adds its own padding and so takes
  // at most 117.
  EXPECT_EQ(Sign(CKM_RSA_PKCS, kRsa, block, &sig), CKR_DATA_LEN_RANGE);
  // X.509 of a short value: right-aligned in zeros, raw.
  const Bytes three{1, 2, 3};
  ASSERT_EQ(Sign(CKM_RSA_X_509, kRsa, three, &sig), CKR_OK);
  // Encrypting without padding is the bare public-key operation, which undoes the signature and
  // shows the block that was signed: 125 zero bytes, 250 hex digits, and then the three given.
  const Bytes back = Evp(RsaKey(), true, RSA_NO_PADDING, sig);
  ASSERT_EQ(back.size(), 128u);
  EXPECT_EQ(Hex(Bytes(back.begin() + 125, back.end())), "010203");
  EXPECT_EQ(Hex(Bytes(back.begin(), back.begin() + 125)), std::string(250, '0'));
}

TEST_F(P11AsymOnToken, RsaSignLengthsAndRefusals) {
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(h_, &m, kRsa), CKR_OK);
  const Bytes data(20, 9);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Sign(h_, B(data), data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  // One byte short: the call must report the needed 128 in len and keep the operation, so that the
  // next C_Sign works without another init.
  Bytes sig(127);
  len = sig.size();
  EXPECT_EQ(C_Sign(h_, B(data), data.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  sig.resize(128);
  EXPECT_EQ(C_Sign(h_, B(data), data.size(), sig.data(), &len), CKR_OK) << "operation kept";
  // The successful C_Sign ended the operation, so a new init is needed before the update.
  // CKM_RSA_PKCS signs in one call only, and its refusal comes at the update, not at the init.
  ASSERT_EQ(C_SignInit(h_, &m, kRsa), CKR_OK);
  EXPECT_EQ(C_SignUpdate(h_, B(data), data.size()), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, kRsaPub, data, Bytes(127, 1)), CKR_SIGNATURE_LEN_RANGE);
  // This mechanism takes no parameter, so giving any four bytes is already refused at the init.
  CK_MECHANISM withParam{CKM_RSA_PKCS, sig.data(), 4};
  EXPECT_EQ(C_SignInit(h_, &withParam, kRsa), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(C_SignInit(h_, &m, kSm2), CKR_KEY_TYPE_INCONSISTENT);
  // A key that is not on the token has no container to sign or decrypt with.
  EXPECT_EQ(Sign(CKM_RSA_PKCS, kRsaSession, data, &sig), CKR_GENERAL_ERROR);
  Bytes out;
  EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, kRsaSession, Bytes(128, 1), &out), CKR_GENERAL_ERROR);
}

TEST_F(P11AsymOnToken, RsaEncryptDecryptAgainstOpenssl) {
  const Bytes text = FromText("text for the token");
  Bytes ct;
  // Type 2 padding is random, so two cipher texts of one text differ and cannot be compared. Each
  // direction is checked by letting the other side decrypt.
  ASSERT_EQ(Crypt(true, CKM_RSA_PKCS, kRsaPub, text, &ct), CKR_OK);
  EXPECT_EQ(Hex(Evp(RsaKey(), false, RSA_PKCS1_PADDING, ct)), Hex(text));
  Bytes pt;
  ASSERT_EQ(Crypt(false, CKM_RSA_PKCS, kRsa, Evp(RsaKey(), true, RSA_PKCS1_PADDING, text), &pt),
            CKR_OK);
  EXPECT_EQ(Hex(pt), Hex(text));
  // X.509: three bytes right-aligned; decryption gives the whole block.
  ASSERT_EQ(Crypt(true, CKM_RSA_X_509, kRsaPub, Bytes{7, 8, 9}, &ct), CKR_OK);
  const Bytes raw = Evp(RsaKey(), false, RSA_NO_PADDING, ct);
  EXPECT_EQ(Hex(raw), std::string(250, '0') + "070809");
  ASSERT_EQ(Crypt(false, CKM_RSA_X_509, kRsa, ct, &pt), CKR_OK);
  EXPECT_EQ(Hex(pt), Hex(raw));
  EXPECT_EQ(Crypt(true, CKM_RSA_PKCS, kRsaPub, Bytes(118, 1), &ct), CKR_DATA_LEN_RANGE);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h_, &m, kRsaPub), CKR_OK);
  CK_ULONG len = 128;
  Bytes buf(128);
  EXPECT_EQ(C_EncryptUpdate(h_, B(text), text.size(), buf.data(), &len), CKR_MECHANISM_INVALID);
}

// Blocks that come back whole from the token: every malformed type-2 block
// gives the same answer.
TEST_F(P11AsymOnToken, RsaDecryptRefusesMalformedType2Blocks) {
  // Builds 00 02, padding, 00, message, with the first two bytes open to change. The 5A filling
  // holds no zero, so the separator at 2 + padLen is the first one after the header. With padLen 8
  // it sits at index 10 and leaves 117 bytes of message; with 125 it is the last byte, 127, and
  // the message is empty. A larger padLen would write past the block.
  auto block = [](size_t padLen, u8 b0, u8 b1) {
    Bytes b(128, 0x5A);
    b[0] = b0;
    b[1] = b1;
    b[2 + padLen] = 0;
    return b;
  };
  // Filled with a non-zero byte after the header, so a search for the separator runs to the end of
  // the block without finding one.
  Bytes noSep(128, 0x33);
  noSep[0] = 0;
  noSep[1] = 2;
  const struct {
    const char* what;
    Bytes b;
    CK_RV rv;
  } rows[] = {{"eight padding bytes", block(8, 0, 2), CKR_OK},
              {"seven padding bytes", block(7, 0, 2), CKR_ENCRYPTED_DATA_INVALID},
              {"first byte", block(20, 1, 2), CKR_ENCRYPTED_DATA_INVALID},
              {"block type 1", block(20, 0, 1), CKR_ENCRYPTED_DATA_INVALID},
              {"no separator", noSep, CKR_ENCRYPTED_DATA_INVALID},
              {"empty message", block(125, 0, 2), CKR_ENCRYPTED_DATA_INVALID}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes pt;
    // The ciphertext whose raw private-key operation is the block (the
    // block is below the modulus: its first byte is 0 or 1).
    ASSERT_EQ(Crypt(true, CKM_RSA_X_509, kRsaPub, row.b, &pt), CKR_OK);
    // A copy is needed: Crypt overwrites its output with zeros before the call that reads the
    // input, so using pt for both would destroy the cipher text.
    const Bytes ct = pt;
    EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, kRsa, ct, &pt), row.rv);
    if (row.rv == CKR_OK) {
      // Only the row with eight padding bytes gets here, and its message starts after 2 + 8 + 1 =
      // 11 bytes.
      EXPECT_EQ(Hex(pt), Hex(Bytes(row.b.begin() + 11, row.b.end())));
    }
  }
}

TEST_F(P11AsymOnToken, RsaSignRecoverAndVerifyRecover) {
  const Bytes data = FromText("recover me");
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignRecoverInit(h_, &m, kRsa), CKR_OK);
  Bytes sig(128);
  CK_ULONG len = sig.size();
  ASSERT_EQ(C_SignRecover(h_, B(data), data.size(), sig.data(), &len), CKR_OK);
  ASSERT_EQ(C_VerifyRecoverInit(h_, &m, kRsaPub), CKR_OK);
  Bytes out(128);
  len = out.size();
  ASSERT_EQ(C_VerifyRecover(h_, sig.data(), sig.size(), out.data(), &len), CKR_OK);
  out.resize(len);
  EXPECT_EQ(Hex(out), Hex(data));
  sig[3] ^= 0x40;
  // The recover above ended its operation and shortened both len and out, so the init is repeated
  // and the full 128 bytes are restored before the altered signature is tried.
  ASSERT_EQ(C_VerifyRecoverInit(h_, &m, kRsaPub), CKR_OK);
  len = 128;
  out.resize(128);
  EXPECT_EQ(C_VerifyRecover(h_, sig.data(), sig.size(), out.data(), &len), CKR_SIGNATURE_INVALID);
}

TEST_F(P11AsymOnToken, Sm2SignaturesAsDer) {
  const CK_MECHANISM_TYPE sm2Sign = V(P11VW_CKM_SM2_SIGN);
  const CK_MECHANISM_TYPE sm3Sm2 = V(P11VW_CKM_SM3_SM2);
  const Bytes digest = kvtest::Pattern(32, 5);
  CK_MECHANISM m{sm2Sign, nullptr, 0};
  ASSERT_EQ(C_SignInit(h_, &m, kSm2), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Sign(h_, B(digest), 32, nullptr, &len), CKR_OK);
  // The longest DER form: r and s take up to 33 bytes each, with a zero in front when the top bit
  // is set, plus 2 for each header, so 2 * 35 = 70, and 2 more for the sequence.
  EXPECT_EQ(len, 72u);
  // The buffer is measured against the bound of 72 and not against the signature at hand, so 71 is
  // refused even when the DER would turn out shorter.
  Bytes sig(71);
  len = 71;
  EXPECT_EQ(C_Sign(h_, B(digest), 32, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 72u);
  sig.resize(72);
  ASSERT_EQ(C_Sign(h_, B(digest), 32, sig.data(), &len), CKR_OK);
  sig.resize(len);
  EXPECT_LE(len, 72u);
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_TRUE(EvpVerifyDigest(Sm2Key(), nullptr, digest, sig));
  EXPECT_EQ(Verify(sm2Sign, kSm2, digest, sig), CKR_OK);
  // The bare SM2 mechanism takes a finished digest, so a length one below or one above 32 is
  // refused.
  for (size_t n : {31u, 33u}) {
    Bytes s;
    EXPECT_EQ(Sign(sm2Sign, kSm2, Bytes(n, 1), &s), CKR_DATA_INVALID) << n;
  }
  // SM3 on the token's hash object, in two parts, then the one-shot verify.
  const Bytes abc = FromText("abc");
  m.mechanism = sm3Sm2;
  ASSERT_EQ(C_SignInit(h_, &m, kSm2), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(abc), 1), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(abc) + 1, 2), CKR_OK);
  sig.assign(72, 0);
  len = 72;
  ASSERT_EQ(C_SignFinal(h_, sig.data(), &len), CKR_OK);
  sig.resize(len);
  // The digest is SM3 over the message alone; no hash of a user identity goes in front of it.
  EXPECT_TRUE(EvpVerifyDigest(Sm2Key(), nullptr, Md(EVP_sm3(), abc), sig));
  EXPECT_EQ(Verify(sm3Sm2, kSm2, abc, sig), CKR_OK);
  EXPECT_EQ(Verify(sm3Sm2, kSm2, FromText("abd"), sig), CKR_SIGNATURE_INVALID);
  EXPECT_NE(Verify(sm3Sm2, kSm2, abc, kvtest::DerSigToRaw(sig, 32)), CKR_OK)
      << "raw r and s are not DER";
  m.mechanism = sm2Sign;
  // The init accepts SM2, and the refusal comes only from the recover call itself.
  ASSERT_EQ(C_SignRecoverInit(h_, &m, kSm2), CKR_OK);
  len = 72;
  EXPECT_EQ(C_SignRecover(h_, B(digest), 32, sig.data(), &len), CKR_MECHANISM_INVALID);
  // Cipher operations are served by the two encryption numbers only.
  EXPECT_EQ(C_EncryptInit(h_, &m, kSm2), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DecryptInit(h_, &m, kSm2), CKR_MECHANISM_INVALID);
}

TEST_F(P11AsymOnToken, Sm2EncryptDecryptAgainstOpenssl) {
  const Bytes text = kvtest::Pattern(50, 2);
  for (u32 word : {P11VW_CKM_SM2_ENCRYPT, P11VW_CKM_SM2_ENCRYPT2}) {
    Bytes ct;
    ASSERT_EQ(Crypt(true, V(word), kSm2, text, &ct), CKR_OK);
    // The cipher text adds 97 bytes to the text: a point of 1 + 32 + 32 and a hash of 32.
    EXPECT_EQ(ct.size(), text.size() + 97);
    // OpenSSL reads and writes SM2 cipher text as DER while the token side uses the plain C1, C3,
    // C2 sequence, so both directions convert in between.
    EXPECT_EQ(Hex(Evp(Sm2Key(), false, -1, p11test::Sm2C1C3C2ToDer(ct))), Hex(text));
    Bytes pt;
    const Bytes theirs = p11test::Sm2DerToC1C3C2(Evp(Sm2Key(), true, -1, text));
    ASSERT_EQ(Crypt(false, V(word), kSm2, theirs, &pt), CKR_OK);
    EXPECT_EQ(Hex(pt), Hex(text));
  }
}

// Multi-part SM2 encryption and decryption collect the parts here: the
// token receives one whole operation at the final, so any split gives the
// one-shot result (OpenSSL decrypts it). Length queries take nothing.
TEST_F(P11AsymOnToken, Sm2PartsAreCollectedForOneOperationAtTheFinal) {
  CK_MECHANISM m{V(P11VW_CKM_SM2_ENCRYPT), nullptr, 0};
  const Bytes data = kvtest::Pattern(264, 4);
  Bytes out(400);
  ASSERT_EQ(C_EncryptInit(h_, &m, kSm2), CKR_OK);
  // Emptied after the init, so that anything found in the log later comes from the updates or the
  // final.
  p11test::CntCalls().clear();
  // Preset to a value other than zero, so a query that left it untouched would be noticed.
  CK_ULONG queried = 99;
  // Had this query collected its 100 bytes, the token would receive 364 at the final and not the
  // 264 checked below.
  ASSERT_EQ(C_EncryptUpdate(h_, B(data), 100, nullptr, &queried), CKR_OK);
  EXPECT_EQ(queried, 0u);
  for (const auto& [at, size] : std::vector<std::pair<size_t, size_t>>{
           {0, 100}, {100, 100}, {200, 1}, {201, 55}, {256, 8}}) {
    CK_ULONG len = out.size();
    ASSERT_EQ(C_EncryptUpdate(h_, B(data) + at, size, out.data(), &len), CKR_OK) << at;
    EXPECT_EQ(len, 0u);
  }
  EXPECT_TRUE(p11test::CntCalls().empty()) << "nothing handed over before the final";
  CK_ULONG len = 0;
  ASSERT_EQ(C_EncryptFinal(h_, nullptr, &len), CKR_OK);
  EXPECT_GE(len, data.size() + 96) << "room for the whole cipher text";
  // The query and this short buffer both come before the real final, so the collected parts must
  // survive each of them.
  len = 10;
  ASSERT_EQ(C_EncryptFinal(h_, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  len = out.size();
  ASSERT_EQ(C_EncryptFinal(h_, out.data(), &len), CKR_OK);
  const auto& calls = p11test::CntCalls();
  ASSERT_FALSE(calls.empty());
  // The last recorded call carries all 264 bytes, 100 + 100 + 1 + 55 + 8, in one piece.
  EXPECT_EQ(calls.back().inLen, data.size());
  EXPECT_EQ(calls.back().mode, 1u);
  out.resize(len);
  EXPECT_EQ(Hex(Evp(Sm2Key(), false, -1, p11test::Sm2C1C3C2ToDer(out))), Hex(data));
  // Decryption in any parts comes back to the text.
  m.mechanism = V(P11VW_CKM_SM2_ENCRYPT2);
  // The cipher text is 264 + 97 = 361 bytes, so the splits are 1 + 360, 150 + 211 and 360 + 1. It
  // was made under the other encryption number, which shows that either one decrypts it.
  for (size_t first : {size_t{1}, size_t{150}, out.size() - 1}) {
    ASSERT_EQ(C_DecryptInit(h_, &m, kSm2), CKR_OK);
    Bytes pt(400);
    CK_ULONG ptLen = pt.size();
    ASSERT_EQ(C_DecryptUpdate(h_, out.data(), first, pt.data(), &ptLen), CKR_OK);
    EXPECT_EQ(ptLen, 0u);
    ptLen = pt.size();
    ASSERT_EQ(C_DecryptUpdate(h_, out.data() + first, out.size() - first, pt.data(), &ptLen),
              CKR_OK);
    ptLen = 0;
    ASSERT_EQ(C_DecryptFinal(h_, nullptr, &ptLen), CKR_OK);
    EXPECT_GE(ptLen, data.size());
    ptLen = pt.size();
    ASSERT_EQ(C_DecryptFinal(h_, pt.data(), &ptLen), CKR_OK);
    pt.resize(ptLen);
    EXPECT_EQ(Hex(pt), Hex(data)) << first;
  }
  // A final with nothing given at all.
  m.mechanism = V(P11VW_CKM_SM2_ENCRYPT);
  ASSERT_EQ(C_DecryptInit(h_, &m, kSm2), CKR_OK);
  CK_ULONG ptLen = 16;
  Bytes pt(16);
  EXPECT_EQ(C_DecryptFinal(h_, pt.data(), &ptLen), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // Collected parts of an operation that never ends go with the session.
  ASSERT_EQ(C_EncryptInit(h_, &m, kSm2), CKR_OK);
  len = out.size();
  out.resize(400);
  ASSERT_EQ(C_EncryptUpdate(h_, B(data), 30, out.data(), &len), CKR_OK);
}

// The parts of one operation collect up to 1 MiB: a part beyond it, also in
// a length query, is refused with the length error of its direction and
// ends the operation; nothing reaches the token.
TEST_F(P11AsymOnToken, Sm2PartsBeyondTheirBoundAreRefused) {
  const Bytes mib(CK_ULONG{1} << 20, 0x5A);
  const struct {
    CK_MECHANISM_TYPE mech;
    bool encrypt;
    CK_RV tooLong;
  } rows[] = {{V(P11VW_CKM_SM2_ENCRYPT), true, CKR_DATA_LEN_RANGE},
              {V(P11VW_CKM_SM2_ENCRYPT2), false, CKR_ENCRYPTED_DATA_LEN_RANGE}};
  const auto init = [this](CK_MECHANISM* m, bool encrypt) {
    return encrypt ? C_EncryptInit(h_, m, kSm2) : C_DecryptInit(h_, m, kSm2);
  };
  // Updates give no output while parts are collected, so 16 bytes are room enough. A null out
  // turns the call into a length query. The casts are there because the C interface takes
  // non-const pointers.
  const auto update = [this](bool encrypt, const u8* p, CK_ULONG n, u8* out) {
    CK_ULONG len = 16;
    return encrypt ? C_EncryptUpdate(h_, const_cast<u8*>(p), n, out, &len)
                   : C_DecryptUpdate(h_, const_cast<u8*>(p), n, out, &len);
  };
  // Used after a refused update to show that the operation is gone: one still active would not
  // answer CKR_OPERATION_NOT_INITIALIZED.
  const auto final = [this](bool encrypt) {
    u8 out[16];
    CK_ULONG len = sizeof out;
    return encrypt ? C_EncryptFinal(h_, out, &len) : C_DecryptFinal(h_, out, &len);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encrypt ? "encrypt" : "decrypt");
    CK_MECHANISM m{row.mech, nullptr, 0};
    u8 out[16];
    p11test::CntCalls().clear();
    ASSERT_EQ(init(&m, row.encrypt), CKR_OK);
    // 1048575 bytes and then 1 reach 1048576, which is still accepted; the next single byte is the
    // first one too many.
    ASSERT_EQ(update(row.encrypt, mib.data(), mib.size() - 1, out), CKR_OK);
    ASSERT_EQ(update(row.encrypt, mib.data(), 1, out), CKR_OK) << "exactly the bound";
    EXPECT_EQ(update(row.encrypt, mib.data(), 1, out), row.tooLong);
    EXPECT_EQ(final(row.encrypt), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(init(&m, row.encrypt), CKR_OK);
    ASSERT_EQ(update(row.encrypt, mib.data(), 10, out), CKR_OK);
    // The part alone would fit the bound exactly. It is refused because the 10 bytes already
    // collected count too: 1048586 in all.
    EXPECT_EQ(update(row.encrypt, mib.data(), mib.size(), nullptr), row.tooLong) << "a query";
    EXPECT_EQ(final(row.encrypt), CKR_OPERATION_NOT_INITIALIZED);
    // The log was emptied at the start of the row, so this covers both refused operations.
    EXPECT_TRUE(p11test::CntCalls().empty());
  }
}

}  // namespace
