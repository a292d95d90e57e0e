// Key generation, wrapping and unwrapping through the exports on the real
// frame, object store, token access layer and a virtual token, and the RSA
// and SM2 mechanisms with the pairs so made: OpenSSL verifies the
// signatures and takes the public keys from the objects' attributes, its
// ciphertexts decrypt, wrapped keys decipher with OpenSSL.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "P11Asym.h"
#include "P11Cnt.h"
#include "P11EnvelopeTestUtil.h"
#include "P11KeyObjectTestUtil.h"
#include "XSlot.h"
#include "P11MechTokenFixture.h"
#include "VtKeyTestUtil.h"

namespace {

using namespace p11mechtest;
using kvtest::FromText;
using kvtest::Hex;

// Makes, wraps and unwraps keys through the C_ calls in the session h_ and checks the outcome
// against OpenSSL or an expected return code. The helpers build the templates, so a test states
// what varies, and Attr reads public values back so that OpenSSL keys can be built from them.
// Tests that need a key pair log in before making it, while those that use secret keys alone run
// without a login. Containers looks beneath the exports, at the slot layer behind handle_, and
// bench_ makes the virtual token refuse chosen instructions, so that what a failed generation
// leaves behind can be seen.
class P11KeysOnToken : public P11MechOnToken {
 protected:
  static CK_MECHANISM_TYPE V(u32 word) { return P11VendorNumber(word); }
  static CK_KEY_TYPE Sm2Type() {
    return P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKK_SM2)];
  }
  // Asks twice: the null pValue makes the first call report the length, and the second fills a
  // buffer of that size. A refused or unavailable attribute comes back as the single byte 0xEE,
  // which equals none of the values the tests compare with, so the comparison fails in the test
  // and no oversized buffer is allocated.
  Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(h_, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return Bytes{0xEE};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(C_GetAttributeValue(h_, h, &a, 1), CKR_OK);
    return v;
  }
  // A pair; label and ID as given (empty: not in the templates).
  CK_RV Pair(CK_MECHANISM_TYPE mech, const std::string& label, const std::string& id,
             CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, bool extractable = false,
             CK_ULONG bits = 1024) {
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL ext = extractable ? CK_TRUE : CK_FALSE;
    // The public half verifies and encrypts, the private half signs and decrypts. Neither template
    // asks for wrapping or unwrapping, which matters to the unwrap tests below.
    std::vector<CK_ATTRIBUTE> pt = {{CKA_VERIFY, &yes, 1}, {CKA_ENCRYPT, &yes, 1}};
    std::vector<CK_ATTRIBUTE> vt = {{CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1},
                                    {CKA_EXTRACTABLE, &ext, 1}};
    // Big-endian, as PKCS#11 big integers are: 01 00 01 is 65537.
    CK_BYTE exponent[] = {1, 0, 1};
    // Size and exponent belong to RSA generation alone; for the SM2 mechanism the bits argument is
    // ignored.
    if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      pt.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      pt.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    }
    // CK_ATTRIBUTE holds a non-const pointer, so the const arguments are copied. The copies must
    // live until C_GenerateKeyPair returns, because the templates point into them.
    std::string l = label, i = id;
    // The label goes into the public template only and the ID into the private one only. A test
    // that reads the label from the private key, or the ID from the public key, therefore shows
    // that the library carried it to the other half.
    if (!l.empty()) pt.push_back({CKA_LABEL, &l[0], l.size()});
    if (!i.empty()) vt.push_back({CKA_ID, &i[0], i.size()});
    CK_MECHANISM m{mech, nullptr, 0};
    return C_GenerateKeyPair(h_, &m, pt.data(), pt.size(), vt.data(), vt.size(), pub, priv);
  }
  // The names of the containers the token lists.
  std::vector<std::string> Containers() {
    u32 handles[256];
    // Goes in as the room in handles and comes back as the number of containers, hence the second
    // bound in the loop below.
    u32 count = 256;
    EXPECT_EQ(XSlotCntList(handle_, handles, &count), 0u);
    std::vector<std::string> names;
    for (u32 i = 0; i < count && i < 256; ++i) {
      std::string n;
      // A handle whose name cannot be read is left out of the list, not reported as a failure.
      if (P11CntName(handles[i], &n) == 0) names.push_back(n);
    }
    return names;
  }
  // One-shot encryption or decryption. If the init call fails, its code is returned and out stays
  // as it was; if the operation itself fails, out is emptied.
  CK_RV Crypt(bool encrypt, CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes* out) {
    CK_RV rv = encrypt ? C_EncryptInit(h_, m, key) : C_DecryptInit(h_, m, key);
    if (rv != CKR_OK) return rv;
    // The 300 spare bytes leave room for padding and for an RSA block longer than its input: the
    // 21-byte text below gets 321 bytes of room, and a 1024-bit key fills 128.
    CK_ULONG len = in.size() + 300;
    out->assign(len, 0);
    rv = encrypt ? C_Encrypt(h_, B(in), in.size(), out->data(), &len)
                 : C_Decrypt(h_, B(in), in.size(), out->data(), &len);
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  // Creates the key from known bytes, so a test can repeat the same cipher in OpenSSL. It is a
  // session object unless token is set, and it may encrypt, decrypt, wrap and unwrap, so a refusal
  // in a wrap test does not come from a missing usage flag on this key.
  CK_OBJECT_HANDLE Aes(const Bytes& value, bool extractable, bool token = false) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE, ext = extractable ? CK_TRUE : CK_FALSE, tok = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, B(value), value.size()}, {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1}, {CKA_WRAP, &yes, 1}, {CKA_UNWRAP, &yes, 1},
                        {CKA_EXTRACTABLE, &ext, 1}, {CKA_TOKEN, &tok, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(h_, t, 9, &h), CKR_OK);
    return h;
  }
};

TEST_F(P11KeysOnToken, RsaPairInItsContainerSignsAndDecrypts) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // The same labels are used again after the login, so the refused call must not have left
  // anything that gets in the way of the second one.
  EXPECT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "W", "W#1", &pub, &priv), CKR_USER_NOT_LOGGED_IN);
  Login();
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "W", "W#1", &pub, &priv, true), CKR_OK);
  EXPECT_EQ(Attr(priv, CKA_LABEL), FromText("W"));
  EXPECT_EQ(Attr(pub, CKA_ID), FromText("W#1"));
  EXPECT_EQ(Attr(priv, CKA_LOCAL), Bytes{1});
  // The template asked for CK_TRUE, so a zero here shows that the library overrides the caller for
  // a pair generated on the token.
  EXPECT_EQ(Attr(priv, CKA_EXTRACTABLE), Bytes{0}) << "forced false";
  // Building the OpenSSL key from the object's attributes ties the two together: the signature
  // below verifies only if the published modulus belongs to the private key in the container.
  vtcos::Key key = vtcos::RsaKeyFrom(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT));
  ASSERT_NE(key.get(), nullptr);

  const Bytes msg = FromText("signed by the container key");
  EXPECT_EQ(Attr(priv, CKA_MODULUS).size(), 128u);
  EXPECT_EQ(Attr(priv, CKA_TOKEN), Bytes{1});
  // The type is a CK_ULONG, eight bytes wide on the 64-bit platform this expects.
  EXPECT_EQ(Attr(priv, CKA_KEY_TYPE).size(), 8u);
  Bytes sig;
  ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, priv, msg, &sig), CKR_OK);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), msg, sig));
  EXPECT_EQ(Verify(CKM_SHA256_RSA_PKCS, pub, msg, sig), CKR_OK);
  EXPECT_NE(Verify(CKM_SHA256_RSA_PKCS, pub, FromText("tampered"), sig), CKR_OK);
  // CKM_RSA_PKCS over a SHA-256 DigestInfo: the same signature.
  Bytes info = kvtest::FromHex("3031300d060960864801650304020105000420");
  // The 19 prefix bytes and the 32 digest bytes make a 51-byte DigestInfo, which CKM_RSA_PKCS pads
  // and signs without hashing.
  const Bytes h = vtcos::Digest(EVP_sha256(), msg);
  info.insert(info.end(), h.begin(), h.end());
  Bytes sig2;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, priv, info, &sig2), CKR_OK);
  // PKCS#1 v1.5 signature padding has no random part, so the two ways of signing must agree byte
  // for byte.
  EXPECT_EQ(Hex(sig2), Hex(sig));

  const Bytes text = FromText("enciphered by openssl");
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes out;
  ASSERT_EQ(Crypt(false, &pkcs, priv, vtcos::RsaEncrypt(key.get(), text), &out), CKR_OK);
  EXPECT_EQ(out, text);
  Bytes ct;
  // Encryption padding is random, so the ciphertext cannot be compared with one from OpenSSL; it
  // is checked by decrypting it with the private half.
  ASSERT_EQ(Crypt(true, &pkcs, pub, text, &ct), CKR_OK);
  ASSERT_EQ(Crypt(false, &pkcs, priv, ct, &out), CKR_OK);
  EXPECT_EQ(out, text);
}

TEST_F(P11KeysOnToken, PairWithoutIdLandsInItsLabelsContainer) {
  Login();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "NoId", "", &pub, &priv), CKR_OK);
  // An ID is the container's name, a '#' and a key spec number. With only the label given, the
  // library builds the ID from it and takes spec 1.
  EXPECT_EQ(Attr(pub, CKA_ID), FromText("NoId#1"));
  EXPECT_EQ(Attr(priv, CKA_ID), FromText("NoId#1"));
  EXPECT_EQ(Attr(priv, CKA_LABEL), FromText("NoId"));
  // No label either: the generated identifier names the container.
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "", "", &pub, &priv), CKR_OK);
  // The generated name is not known beforehand, so the expected ID is built from the label the
  // object reports. The length check rules out an empty or very short name.
  const Bytes label = Attr(pub, CKA_LABEL);
  Bytes id = label;
  id.insert(id.end(), {'#', '1'});
  EXPECT_GT(label.size(), 8u);
  EXPECT_EQ(Attr(priv, CKA_ID), id);
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_KEY_TYPE sm2 = Sm2Type();
  // The public template names an SM2 key under the RSA mechanism. It also lacks the modulus size,
  // so the expected code shows that the contradiction is reported ahead of the missing attribute.
  CK_ATTRIBUTE wrongType{CKA_KEY_TYPE, &sm2, sizeof sm2};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE sign{CKA_SIGN, &yes, 1};
  EXPECT_EQ(C_GenerateKeyPair(h_, &m, &wrongType, 1, &sign, 1, &pub, &priv),
            CKR_TEMPLATE_INCONSISTENT);
}

// A generation the token refuses leaves neither objects nor the container
// made for it.
TEST_F(P11KeysOnToken, AFailedGenerationLeavesNothing) {
  Login();
  const auto containers = [&] { return Containers(); };
  const auto before = containers();
  // The handles start non-zero, so the zeros checked below must have been written by the failing
  // call.
  CK_OBJECT_HANDLE pub = 7, priv = 7;
  // A modulus of 1000 bits is a size that must be refused.
  EXPECT_NE(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "F", "F#1", &pub, &priv, false, 1000), CKR_OK);
  EXPECT_EQ(pub, 0u);
  EXPECT_EQ(priv, 0u);
  EXPECT_EQ(containers(), before);
  // The token refuses the generation command itself, after the container
  // for the pair was made.
  constexpr u8 kInsGenRsa = 0x54;
  // The status is tied to the one instruction, so the commands sent before it, among them those
  // that make the container, still succeed.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A80, kInsGenRsa), 0);
  EXPECT_NE(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "F", "F#1", &pub, &priv), CKR_OK);
  // A count of one shows that the call got as far as the generation command and did not repeat it
  // after the refusal.
  EXPECT_EQ(bench_.CommandCount(device_, kInsGenRsa), 1u);
  EXPECT_EQ(containers(), before);
  // An ID without a key spec is refused before anything is made.
  EXPECT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "G", "plain", &pub, &priv),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(containers(), before);
}

// A generation whose command the token refuses, once or twice, with a
// status the standard has no code of its own for (a file or container not
// found, an unknown failure): the call answers CKR_OK with its pair, or a
// code of the standard; a single refusal leaves no container behind (a
// second may refuse the take-back itself).
TEST_F(P11KeysOnToken, AGenerationRefusedAtEachInstructionAnswersAStandardCode) {
  Login();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  (void)bench_.CommandLog(device_, true);
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "W", "W#1", &pub, &priv), CKR_OK);
  // The distinct instructions that a successful generation sends. Taking them from the log keeps
  // the rounds below in step with the library when its command sequence changes.
  std::set<u8> instructions;
  for (const auto& r : bench_.CommandLog(device_, true)) instructions.insert(r.ins);
  ASSERT_EQ(C_DestroyObject(h_, priv), CKR_OK);
  ASSERT_EQ(C_DestroyObject(h_, pub), CKR_OK);
  const struct {
    uint16_t status, times;
  } refusals[] = {{0x6A82, 1}, {0x6A82, 2}, {0x6F00, 1}};
  int round = 0;
  for (const auto& refusal : refusals) {
    for (const u8 ins : instructions) {
      SCOPED_TRACE(::testing::Message() << refusal.times << " refusals " << std::hex
                                        << refusal.status << " of instruction " << int{ins});
      // A new label for each round (R1, R2 and so on) keeps a container left behind by a double
      // refusal from meeting the next generation.
      const std::string label = "R" + std::to_string(++round);
      const std::vector<std::string> before = Containers();
      ASSERT_EQ(bench_.ForceStatus(device_, refusal.status, ins, refusal.times), 0);
      const CK_RV rv = Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, label, label + "#1", &pub, &priv);
      // Clears any refusal still waiting. If an instruction was sent once but armed for two
      // refusals, the second would otherwise strike the destroy calls or the next round.
      ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kForcedStatus, ins, 0), 0);
      // Success is a permitted answer, since the library may get past a refused command. The pair
      // is then destroyed so that the container list can be compared below.
      if (rv == CKR_OK) {
        EXPECT_EQ(C_DestroyObject(h_, priv), CKR_OK);
        EXPECT_EQ(C_DestroyObject(h_, pub), CKR_OK);
      } else {
        // Codes from CKR_VENDOR_DEFINED upwards are vendor codes; a token status with no match in
        // the standard must not come through as one of them.
        EXPECT_LT(rv, CKR_VENDOR_DEFINED) << std::hex << rv;
        EXPECT_EQ(pub, 0u);
        EXPECT_EQ(priv, 0u);
      }
      // This covers the rounds that succeeded as well: once both halves are destroyed, the
      // container made for them must be gone too.
      if (refusal.times == 1) {
        EXPECT_EQ(Containers(), before);
      }
    }
  }
}

TEST_F(P11KeysOnToken, Sm2PairSignsAsDerAndDecryptsOpensslCiphertext) {
  Login();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Pair(V(P11VW_CKM_SM2_KEY_PAIR_GEN), "S", "", &pub, &priv), CKR_OK);
  // The public point is published as two vendor attributes, one per coordinate. For the 256-bit
  // curve each is 32 bytes, and the two joined in the order X, Y are what the OpenSSL helper
  // takes.
  const Bytes x = Attr(pub, P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_X)]);
  const Bytes y = Attr(pub, P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_Y)]);
  ASSERT_EQ(x.size(), 32u);
  Bytes xy = x;
  xy.insert(xy.end(), y.begin(), y.end());
  vtcos::Key key = vtcos::Sm2KeyFrom(xy);
  ASSERT_NE(key.get(), nullptr);
  const Bytes msg = FromText("abc");
  Bytes sig;
  ASSERT_EQ(Sign(V(P11VW_CKM_SM3_SM2), priv, msg, &sig), CKR_OK);
  // The longest DER form: each 32-byte number may need a leading zero and has a two-byte header,
  // 35 bytes, so two make 70, and the sequence header adds 2.
  EXPECT_LE(sig.size(), 72u);
  // The exports give the signature as DER, while the OpenSSL helper wants both numbers at a fixed
  // 32 bytes, hence the conversion.
  EXPECT_TRUE(vtcos::Sm2Verifies(key.get(), msg, kvtest::DerSigToRaw(sig, 32)));
  EXPECT_EQ(Verify(V(P11VW_CKM_SM3_SM2), pub, msg, sig), CKR_OK);
  // Two parts, then the one-shot verify.
  CK_MECHANISM m{V(P11VW_CKM_SM3_SM2), nullptr, 0};
  ASSERT_EQ(C_SignInit(h_, &m, priv), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(msg), 1), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h_, B(msg) + 1, 2), CKR_OK);
  Bytes parts(72);
  CK_ULONG len = parts.size();
  ASSERT_EQ(C_SignFinal(h_, parts.data(), &len), CKR_OK);
  parts.resize(len);
  // SM2 signatures contain a random number, so this one is verified and not compared with the
  // one-shot signature over the same message.
  EXPECT_TRUE(vtcos::Sm2Verifies(key.get(), msg, kvtest::DerSigToRaw(parts, 32)));
  Bytes s;
  // CKM_SM2_SIGN takes a finished 32-byte digest and does not hash, so one byte less and one byte
  // more are both refused.
  EXPECT_EQ(Sign(V(P11VW_CKM_SM2_SIGN), priv, Bytes(31, 1), &s), CKR_DATA_INVALID);
  EXPECT_EQ(Sign(V(P11VW_CKM_SM2_SIGN), priv, Bytes(33, 1), &s), CKR_DATA_INVALID);

  const Bytes text = FromText("SM2 text from openssl");
  CK_MECHANISM enc{V(P11VW_CKM_SM2_ENCRYPT), nullptr, 0};
  Bytes out;
  ASSERT_EQ(Crypt(false, &enc, priv, vtcos::Sm2EncryptRaw(key.get(), text), &out), CKR_OK);
  EXPECT_EQ(out, text);
  Bytes ct;
  ASSERT_EQ(Crypt(true, &enc, pub, text, &ct), CKR_OK);
  // OpenSSL's own decryption expects a DER structure and gives nothing for the token's ciphertext.
  // That is why the input above comes from the raw helper and this ciphertext goes back to the
  // token.
  EXPECT_EQ(kvtest::EvpSm2Crypt(key.get(), false, ct).size(), 0u) << "not OpenSSL's DER form";
  ASSERT_EQ(Crypt(false, &enc, priv, ct, &out), CKR_OK);
  EXPECT_EQ(out, text);
  // Decryption started and finished with nothing given.
  ASSERT_EQ(C_DecryptInit(h_, &enc, priv), CKR_OK);
  len = 0;
  // The null output pointer does not turn this into a length query: empty ciphertext is refused
  // before any length is reported.
  EXPECT_EQ(C_DecryptFinal(h_, nullptr, &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(P11KeysOnToken, SecretKeysFromTheTokensRandomNumbers) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ULONG len = 0;
  CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  // The second entry points at len, so assigning len changes the template for the calls that
  // follow. Passing a count of 1 cuts the length off and leaves only the class.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE_LEN, &len, sizeof len}};
  EXPECT_EQ(C_GenerateKey(h_, &aes, t, 1, &h), CKR_TEMPLATE_INCOMPLETE);
  len = 20;
  EXPECT_EQ(C_GenerateKey(h_, &aes, t, 2, &h), CKR_ATTRIBUTE_VALUE_INVALID)
      << "the class rules refuse the length before a value is made";
  len = 32;
  ASSERT_EQ(C_GenerateKey(h_, &aes, t, 2, &h), CKR_OK);
  EXPECT_EQ(Attr(h, CKA_LOCAL), Bytes{1});
  EXPECT_EQ(Attr(h, CKA_VALUE).size(), 32u);
  // A valueLen of 0 means that the length is left out of the template. Generic secrets need one,
  // from 1 to 256 bytes, while the DES mechanisms fix their own at 24 and 8.
  const struct {
    CK_MECHANISM_TYPE mech;
    CK_ULONG valueLen;
    CK_RV rv;
    size_t size;
  } rows[] = {{CKM_GENERIC_SECRET_KEY_GEN, 0, CKR_TEMPLATE_INCOMPLETE, 0},
              {CKM_GENERIC_SECRET_KEY_GEN, 1, CKR_OK, 1},
              {CKM_GENERIC_SECRET_KEY_GEN, 256, CKR_OK, 256},
              {CKM_GENERIC_SECRET_KEY_GEN, 257, CKR_KEY_SIZE_RANGE, 0},
              {CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
              {CKM_DES_KEY_GEN, 0, CKR_OK, 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mech);
    SCOPED_TRACE(row.valueLen);
    CK_MECHANISM m{row.mech, nullptr, 0};
    len = row.valueLen;
    h = 0;
    EXPECT_EQ(C_GenerateKey(h_, &m, t, row.valueLen ? 2 : 1, &h), row.rv);
    if (row.rv == CKR_OK) {
      EXPECT_EQ(Attr(h, CKA_VALUE).size(), row.size);
      EXPECT_EQ(Attr(h, CKA_LOCAL), Bytes{1}) << "made by the token's generation";
    }
  }
  CK_KEY_TYPE des = CKK_DES;
  // The mechanism already settles the key type, so a template that names a different one is a
  // contradiction.
  CK_ATTRIBUTE wrong[] = {{CKA_KEY_TYPE, &des, sizeof des}};
  CK_MECHANISM des3{CKM_DES3_KEY_GEN, nullptr, 0};
  EXPECT_EQ(C_GenerateKey(h_, &des3, wrong, 1, &h), CKR_TEMPLATE_INCONSISTENT);
  CK_VERSION version{3, 0};
  CK_MECHANISM pre{CKM_SSL3_PRE_MASTER_KEY_GEN, &version, sizeof version};
  ASSERT_EQ(C_GenerateKey(h_, &pre, t, 1, &h), CKR_OK);
  const Bytes v = Attr(h, CKA_VALUE);
  ASSERT_EQ(v.size(), 48u);
  // The version passed as the mechanism parameter becomes the first two of the 48 bytes; the other
  // 46 are not checked.
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 0);
  CK_MECHANISM derive{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0};
  // The base key is a proper pre-master secret, so the refusal concerns the derivation and not the
  // key.
  EXPECT_EQ(C_DeriveKey(h_, &derive, h, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(P11KeysOnToken, WrapUnderAesCbcPadAndUnwrapInSoftware) {
  const Bytes kek = kvtest::Pattern(32, 3);
  const Bytes value = kvtest::Pattern(16, 9);
  const CK_OBJECT_HANDLE wrapping = Aes(kek, false);
  const CK_OBJECT_HANDLE key = Aes(value, true);
  const Bytes iv(16, 0x42);
  CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), iv.size()};
  CK_ULONG len = 0;
  ASSERT_EQ(C_WrapKey(h_, &m, wrapping, key, nullptr, &len), CKR_OK);
  // CBC padding always adds at least one byte, so a 16-byte value grows to two blocks, 32 bytes.
  EXPECT_EQ(len, 32u);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // Besides proving that the length query closed its operation, this leaves an encryption open on
  // purpose for the next check.
  ASSERT_EQ(C_EncryptInit(h_, &ecb, wrapping), CKR_OK) << "the length query left nothing running";
  Bytes wrapped(len);
  EXPECT_EQ(C_WrapKey(h_, &m, wrapping, key, wrapped.data(), &len), CKR_OPERATION_ACTIVE);
  Bytes scratch(32);
  CK_ULONG sl = scratch.size();
  // Finishing with no data ends the open encryption. Without it the wrap below would be refused as
  // well.
  ASSERT_EQ(C_EncryptFinal(h_, scratch.data(), &sl), CKR_OK);
  ASSERT_EQ(C_WrapKey(h_, &m, wrapping, key, wrapped.data(), &len), CKR_OK);
  Bytes padded = value;
  // The value fills its block exactly, so the padding is a further block of sixteen bytes, each
  // holding 16.
  padded.insert(padded.end(), 16, 0x10);
  EXPECT_EQ(vtcos::Cipher(EVP_aes_256_cbc(), false, kek, iv, wrapped), padded)
      << "OpenSSL deciphers the value and a whole block of padding";
  // A 16-byte value fits ECB without padding, so only the CKA_EXTRACTABLE flag can cause this
  // refusal.
  EXPECT_EQ(C_WrapKey(h_, &ecb, wrapping, Aes(value, false), wrapped.data(), &len),
            CKR_KEY_UNEXTRACTABLE);

  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG aesLen = 16;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_ENCRYPT, &yes, 1}, {CKA_VALUE_LEN, &aesLen, sizeof aesLen}};
  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(C_UnwrapKey(h_, &m, wrapping, wrapped.data(), wrapped.size(), t, 4, &back), CKR_OK);
  Bytes ct;
  // The new key is judged by its effect: it must encrypt a block just as OpenSSL does under the
  // original value.
  ASSERT_EQ(Crypt(true, &ecb, back, Bytes(16, 7), &ct), CKR_OK);
  EXPECT_EQ(ct, vtcos::Cipher(EVP_aes_128_ecb(), true, value, Bytes(), Bytes(16, 7)));
  // An unwrapping key without CKA_UNWRAP.
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE gt[] = {{CKA_VALUE_LEN, &aesLen, sizeof aesLen}, {CKA_UNWRAP, &no, 1}};
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE noUnwrap = 0;
  // This key has nothing to do with the wrapped bytes, so the expected code must come from the
  // missing permission and not from a failed decipherment.
  ASSERT_EQ(C_GenerateKey(h_, &gen, gt, 2, &noUnwrap), CKR_OK);
  EXPECT_EQ(C_UnwrapKey(h_, &m, noUnwrap, wrapped.data(), wrapped.size(), t, 4, &back),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(P11KeysOnToken, AesKeyUnwrappedWithTheContainersRsaKey) {
  Login();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "U", "U#1", &pub, &priv), CKR_OK);
  vtcos::Key key = vtcos::RsaKeyFrom(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT));
  const Bytes aes = kvtest::Pattern(16, 5);
  // OpenSSL wraps with the public half, so the AES key can come back only through the private key
  // in the container.
  const Bytes wrapped = vtcos::RsaEncrypt(key.get(), aes);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG aesLen = 16;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_DECRYPT, &yes, 1}, {CKA_VALUE_LEN, &aesLen, sizeof aesLen}};
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE back = 0;
  // Pair sets CKA_DECRYPT but not CKA_UNWRAP on the private key, and the unwrapping is still
  // expected to succeed.
  ASSERT_EQ(C_UnwrapKey(h_, &m, priv, B(wrapped), wrapped.size(), t, 4, &back), CKR_OK);
  const Bytes text = kvtest::Pattern(32, 1);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  Bytes out;
  ASSERT_EQ(Crypt(false, &ecb, back,
                  vtcos::Cipher(EVP_aes_128_ecb(), true, aes, Bytes(), text), &out),
            CKR_OK);
  EXPECT_EQ(out, text);
  // The public key may not unwrap.
  EXPECT_EQ(C_UnwrapKey(h_, &m, pub, B(wrapped), wrapped.size(), t, 4, &back),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// The token road of unwrapping: an envelope built per the token's import
// rule goes into the signature pair of the container, under the key of the
// unwrapping handle's container; OpenSSL verifies what the imported key signs.
TEST_F(P11KeysOnToken, EnvelopeIsUnwrappedIntoAContainerKey) {
  Login();
  CK_OBJECT_HANDLE exchangePub = 0, exchangePriv = 0, signPub = 0, signPriv = 0;
  // Both pairs share the container E under different key specs. The envelope is closed under the
  // pair E#2, and E#1 is the place where the imported key is to go.
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "E", "E#2", &exchangePub, &exchangePriv), CKR_OK);
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "E", "E#1", &signPub, &signPriv), CKR_OK);
  vtcos::Key transport =
      vtcos::RsaKeyFrom(Attr(exchangePub, CKA_MODULUS), Attr(exchangePub, CKA_PUBLIC_EXPONENT));
  ASSERT_NE(transport.get(), nullptr);
  vtcos::Key imported = vtcos::NewKey("RSA", 1024);
  const Bytes envelope = p11test::Envelope(transport.get(), imported.get());
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  std::string label = "E", id = "E#1";
  // The label and ID name the destination, so the unwrapping replaces the key behind E#1 and does
  // not make a new container.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_LABEL, &label[0], label.size()}, {CKA_ID, &id[0], id.size()},
                      {CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  // The handle passed is that of the signature key, although the envelope was made for the
  // exchange pair: it serves to find the container.
  ASSERT_EQ(C_UnwrapKey(h_, &m, signPriv, B(envelope), envelope.size(), t, 7, &key), CKR_OK);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(key, signPriv) << "the key spec's own private-key object";
  // The container's key spec 2 now holds the imported key: it deciphers
  // what OpenSSL enciphered for the imported key.
  const Bytes text = FromText("for the imported key");
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes out;
  ASSERT_EQ(Crypt(false, &pkcs, key, vtcos::RsaEncrypt(imported.get(), text), &out), CKR_OK);
  EXPECT_EQ(out, text);
  // Its object carries the imported key's public values, so it signs, and
  // OpenSSL verifies with the imported key.
  const Bytes msg = FromText("signed with the imported key");
  Bytes sig;
  ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, key, msg, &sig), CKR_OK);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(imported.get(), msg, sig));
}

// Every private key answers CKA_ALWAYS_AUTHENTICATE false, as clients ask of
// each (a login opens every use): one generated on the token, one the slot
// layer made without the library's attributes, a session key; a search for
// it finds them. A template asking for true is refused, never taken and then
// not kept to; other classes do not have the attribute.
TEST_F(P11KeysOnToken, PrivateKeysAnswerAlwaysAuthenticateFalse) {
  Login();
  CK_OBJECT_HANDLE pub = 0, generated = 0, session = 0;
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "A", "A#1", &pub, &generated), CKR_OK);
  vtcos::Key rsa = vtcos::NewKey("RSA", 1024);
  ASSERT_EQ(p11test::CreateRsaPrivateKey(h_, rsa.get(), &session), CKR_OK);
  CK_OBJECT_HANDLE bare = 0;
  {
    // A pair the slot layer generated in a container of its own.
    u32 cnt = 0;
    ASSERT_EQ(XSlotCntCreate(handle_, "B", &cnt), 0u);
    ASSERT_EQ(XSlotCntGenKey(cnt, 2, KV_ASYM_RSA, 1024, 7), 0u);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::string id = "B#1";
    // This pair was made beneath the exports, so no call returned its handle and it has to be
    // searched for. The class is needed because both halves of a pair carry the same ID.
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id[0], id.size()}};
    ASSERT_EQ(C_FindObjectsInit(h_, byId, 2), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(C_FindObjects(h_, &bare, 1, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(h_), CKR_OK);
    ASSERT_EQ(n, 1u);
  }
  for (const CK_OBJECT_HANDLE key : {generated, session, bare}) {
    // 0xAA is neither CK_TRUE nor CK_FALSE, so a call that reports success without writing the
    // value is noticed.
    CK_BBOOL flag = 0xAA;
    CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &flag, 1};
    EXPECT_EQ(C_GetAttributeValue(h_, key, &a, 1), CKR_OK) << key;
    EXPECT_EQ(a.ulValueLen, 1u);
    EXPECT_EQ(flag, CK_FALSE) << key;
  }
  CK_ATTRIBUTE onPublic{CKA_ALWAYS_AUTHENTICATE, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(h_, pub, &onPublic, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(onPublic.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                           {CKA_ALWAYS_AUTHENTICATE, &no, 1}};
  ASSERT_EQ(C_FindObjectsInit(h_, search, 2), CKR_OK);
  // Room for eight where three are expected, so an additional match would show up in the
  // comparison.
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjects(h_, found, 8, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h_), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> all(found, found + n);
  // The search promises no order, so both lists are sorted before they are compared.
  std::sort(all.begin(), all.end());
  std::vector<CK_OBJECT_HANDLE> expected = {generated, session, bare};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);

  CK_ATTRIBUTE always[] = {{CKA_ALWAYS_AUTHENTICATE, &yes, 1}};
  CK_ATTRIBUTE never[] = {{CKA_ALWAYS_AUTHENTICATE, &no, 1}};
  EXPECT_EQ(C_SetAttributeValue(h_, session, always, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(h_, generated, always, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  // Setting the value that the key already answers with is accepted; only CK_TRUE is refused.
  EXPECT_EQ(C_SetAttributeValue(h_, session, never, 1), CKR_OK);
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(C_CopyObject(h_, session, always, 1, &copy), CKR_ATTRIBUTE_VALUE_INVALID);
  // For a public key even CK_FALSE is refused, because the class does not have the attribute.
  EXPECT_EQ(C_SetAttributeValue(h_, pub, never, 1), CKR_TEMPLATE_INCONSISTENT);
  CK_OBJECT_HANDLE other = 0, otherPub = 0;
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  std::string label = "C";
  std::string id = "C#1";
  CK_ATTRIBUTE pt[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                       {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                       {CKA_LABEL, &label[0], label.size()}};
  // Apart from the last entry the templates are enough for a generation, so the refusal comes from
  // CKA_ALWAYS_AUTHENTICATE.
  CK_ATTRIBUTE vt[] = {{CKA_SIGN, &yes, 1}, {CKA_ID, &id[0], id.size()},
                       {CKA_ALWAYS_AUTHENTICATE, &yes, 1}};
  EXPECT_EQ(C_GenerateKeyPair(h_, &gen, pt, 3, vt, 3, &otherPub, &other),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

// A key whose CKA_EXTRACTABLE is false may not leave the token under any
// mechanism (CKR_KEY_UNEXTRACTABLE); a key the mechanism cannot wrap, of a
// class it does not take or without the flag at all, is not wrappable
// (CKR_KEY_NOT_WRAPPABLE).
TEST_F(P11KeysOnToken, WrapTellsAKeyThatMayNotLeaveFromOneTheMechanismCannotWrap) {
  Login();
  const CK_OBJECT_HANDLE wrapping = Aes(kvtest::Pattern(16, 4), false);
  vtcos::Key rsa = vtcos::NewKey("RSA", 1024);
  CK_OBJECT_HANDLE sessionPrivate = 0;
  ASSERT_EQ(p11test::CreateRsaPrivateKey(h_, rsa.get(), &sessionPrivate), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, tokenPrivate = 0;
  ASSERT_EQ(Pair(CKM_RSA_PKCS_KEY_PAIR_GEN, "X", "X#1", &pub, &tokenPrivate), CKR_OK);
  // The row for the token's private key depends on this flag, so the test stops here if the
  // library did not force it to false.
  ASSERT_EQ(Attr(tokenPrivate, CKA_EXTRACTABLE), Bytes{CK_FALSE});
  const Bytes iv(16, 0x11);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM pad{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), iv.size()};
  const struct {
    const char* name;
    CK_MECHANISM* mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  } rows[] = {
      {"unextractable secret, ECB", &ecb, Aes(kvtest::Pattern(16, 5), false), CKR_KEY_UNEXTRACTABLE},
      {"unextractable secret, CBC-PAD", &pad, Aes(kvtest::Pattern(16, 6), false),
       CKR_KEY_UNEXTRACTABLE},
      {"unextractable token private key", &pad, tokenPrivate, CKR_KEY_UNEXTRACTABLE},
      {"private key under ECB", &ecb, sessionPrivate, CKR_KEY_NOT_WRAPPABLE},
      {"public key", &pad, pub, CKR_KEY_NOT_WRAPPABLE},
      {"extractable secret", &pad, Aes(kvtest::Pattern(16, 7), true), CKR_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With a null buffer only the length is asked for, so a key that cannot be wrapped must be
    // refused at the query already, before any room is allocated.
    CK_ULONG len = 0;
    EXPECT_EQ(C_WrapKey(h_, row.mechanism, wrapping, row.key, nullptr, &len), row.expected);
  }
}

// A session RSA private key wrapped under AES-CBC-PAD: OpenSSL deciphers a
// PrivateKeyInfo of the same key; unwrapped in software it is a key object
// with the same modulus.
TEST_F(P11KeysOnToken, RsaPrivateKeyWrappedUnderAesOpensInOpenssl) {
  Login();
  vtcos::Key rsa = vtcos::NewKey("RSA", 1024);
  CK_OBJECT_HANDLE priv = 0;
  ASSERT_EQ(p11test::CreateRsaPrivateKey(h_, rsa.get(), &priv), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE;
  const Bytes kek = kvtest::Pattern(16, 8);
  const CK_OBJECT_HANDLE wrapping = Aes(kek, false);
  const Bytes iv(16, 0x24);
  CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<u8*>(iv.data()), iv.size()};
  CK_ULONG len = 0;
  ASSERT_EQ(C_WrapKey(h_, &m, wrapping, priv, nullptr, &len), CKR_OK);
  Bytes wrapped(len);
  ASSERT_EQ(C_WrapKey(h_, &m, wrapping, priv, wrapped.data(), &len), CKR_OK);
  // The length query may answer with more than the wrapping needs, so the buffer is cut to the
  // length actually written.
  wrapped.resize(len);
  Bytes der = vtcos::Cipher(EVP_aes_128_cbc(), false, kek, iv, wrapped);
  ASSERT_FALSE(der.empty());
  // The helper leaves the padding in place, and the last byte tells how long it is: a final 06
  // removes six bytes. The bound is checked first, since a wrong key would give a random count.
  ASSERT_LE(der.back(), 16);
  der.resize(der.size() - der.back());
  // d2i_PrivateKey moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = der.data();
  vtcos::Key back(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(back.get(), nullptr) << "a PrivateKeyInfo OpenSSL reads";
  EXPECT_EQ(EVP_PKEY_eq(back.get(), rsa.get()), 1);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(C_WrapKey(h_, &ecb, wrapping, priv, wrapped.data(), &len), CKR_KEY_NOT_WRAPPABLE);
  // Unwrapped in software again: the same modulus.
  CK_ATTRIBUTE ut[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_DECRYPT, &yes, 1}};
  CK_OBJECT_HANDLE again = 0;
  ASSERT_EQ(C_UnwrapKey(h_, &m, wrapping, wrapped.data(), wrapped.size(), ut, 2, &again), CKR_OK);
  EXPECT_EQ(Attr(again, CKA_MODULUS),
            kvtest::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N, kvtest::ModulusBytes(rsa.get())));
}

}  // namespace
