// Digests, HMAC and the SSL3 MAC through the common init and data bodies, in
// process, against published vectors and OpenSSL's EVP digests and HMAC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HashTestUtil.h"
#include "P11Mech.h"
#include "P11MechTestKeys.h"

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::FromText;
using kvtest::Hex;
using p11test::Attr;

// Sends each operation through the calls an application's session would cause: init with a
// mechanism, then either a one-shot body or updates and a final, then P11OpCtxFree. Keys come from
// a test key store under fixed handles, and the session is a fake one. The data bodies leave the
// context active even on success, so every test that starts a second operation on the same context
// has to free it in between. Expected values are published vectors, OpenSSL results or the SSL3
// formula rebuilt on OpenSSL digests.
constexpr CK_SLOT_ID kSlot = 1;
constexpr CK_OBJECT_HANDLE kKeyA = 0x80000002;
constexpr CK_OBJECT_HANDLE kKeyB = 0x80000001;

BlkP11SessionTag* Session() { return p11test::FakeSession(); }

// Holds one zeroed context for each kind of operation, since init refuses a context that is
// already active.
struct Fixture : ::testing::Test {
  P11DigestCtx digest{};
  P11SignCtx sign{};
  P11SignCtx verify{};
  // Runs even when a fatal assertion has left a test early, so no operation or key reaches the
  // next test. Many tests have freed their contexts by then, which means P11OpCtxFree must accept
  // a context that was already freed.
  void TearDown() override {
    P11OpCtxFree(&digest, P11_OP_DIGEST);
    P11OpCtxFree(&sign, P11_OP_SIGN);
    P11OpCtxFree(&verify, P11_OP_VERIFY);
    p11test::ClearKeys();
  }
  CK_RV DigestInit(CK_MECHANISM_TYPE type) {
    CK_MECHANISM m{type, nullptr, 0};
    return P11OpInit(kSlot, Session(), &digest, 0, &m, 0, P11_OP_DIGEST);
  }
  // The buffer of 64 bytes fits the longest digest used here, SHA-512's. After a failure out is
  // empty, so a stale digest can't pass a later comparison.
  CK_RV Digest(const Bytes& in, Bytes* out) {
    CK_ULONG len = 64;
    out->assign(64, 0);
    const CK_RV rv = P11DoDigest(kSlot, Session(), &digest, out->data(), &len, in.data(), in.size());
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  // Extra attributes go behind the defaults. InitRefusals relies on the later of two equal types
  // winning, for example a false CKA_SIGN after the true one set here.
  static void SecretKey(CK_OBJECT_HANDLE h, const Bytes& value, std::vector<Attr> extra = {}) {
    std::vector<Attr> attrs = {p11test::Ulong(CKA_CLASS, CKO_SECRET_KEY),
                               p11test::Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                               p11test::Bool(CKA_SIGN, true), p11test::Bool(CKA_VERIFY, true),
                               p11test::Bytes(CKA_VALUE, std::string(value.begin(), value.end()))};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    p11test::AddKey(h, attrs);
  }
  // Serves signing and verifying alike: ctx and kind must belong together, and param has to stay
  // alive for the duration of the call. The const_cast is there because the mechanism's parameter
  // pointer is not const.
  CK_RV SignInit(P11SignCtx* ctx, u32 kind, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE h,
                 const void* param = nullptr, CK_ULONG paramLen = 0) {
    CK_MECHANISM m{type, const_cast<void*>(param), paramLen};
    return P11OpInit(kSlot, Session(), ctx, h, &m, 0, kind);
  }
  // Works on the sign context and needs a SignInit before it. A failed call gives empty bytes, so
  // a comparison with the expected MAC fails without a separate check of the code.
  Bytes Sign(const Bytes& data, CK_RV* pRv = nullptr) {
    Bytes out(64);
    CK_ULONG len = out.size();
    const CK_RV rv = P11DoSign(kSlot, Session(), &sign, out.data(), &len, data.data(), data.size());
    if (pRv) *pRv = rv;
    out.resize(rv == CKR_OK ? len : 0);
    return out;
  }
  // The verify body shares its signature with the others, so the data travel in the pair that
  // elsewhere is the output, with the length behind a pointer, and the MAC takes the input pair.
  CK_RV Verify(const Bytes& data, const Bytes& sig) {
    CK_ULONG len = data.size();
    return P11DoVerify(kSlot, Session(), &verify, const_cast<u8*>(data.data()), &len, sig.data(),
                       sig.size());
  }
};

using P11MechDigest = Fixture;
using P11MechHmac = Fixture;
using P11MechSsl3 = Fixture;

TEST_F(P11MechDigest, AbcGivesThePublishedVectors) {
  struct Case {
    CK_MECHANISM_TYPE type;
    const char* hex;
  };
  const Case cases[] = {
      {CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
      {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CKM_SHA384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {CKM_SHA512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {0x10005, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"}};
  for (const Case& c : cases) {
    ASSERT_EQ(DigestInit(c.type), CKR_OK) << std::hex << c.type;
    Bytes out;
    ASSERT_EQ(Digest(FromText("abc"), &out), CKR_OK);
    EXPECT_EQ(Hex(out), c.hex) << std::hex << c.type;
    // Without this the next round's init would answer CKR_OPERATION_ACTIVE, as the one-shot digest
    // does not end the operation.
    P11OpCtxFree(&digest, P11_OP_DIGEST);
  }
}

TEST_F(P11MechDigest, SizesMatchOpenSslAndUpdatesMatchTheOneShot) {
  const char* names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
  const CK_MECHANISM_TYPE types[] = {CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, 0x10005};
  for (size_t i = 0; i < 6; ++i) {
    // The sizes lie around block limits: 55 bytes are the most that share a 64-byte block with the
    // padding, 64 fill one exactly, 129 pass a 128-byte SHA-512 block by one, and 5000 take many
    // blocks.
    for (size_t size : {1u, 55u, 64u, 129u, 5000u}) {
      const Bytes data = kvtest::Pattern(size, static_cast<u32>(size + i));
      ASSERT_EQ(DigestInit(types[i]), CKR_OK);
      Bytes once;
      ASSERT_EQ(Digest(data, &once), CKR_OK);
      EXPECT_EQ(once, kvtest::EvpDigest(names[i], data)) << names[i] << " " << size;
      EXPECT_EQ(digest.active, 0 + 1);  // the export ends it; the body leaves it
      P11OpCtxFree(&digest, P11_OP_DIGEST);

      ASSERT_EQ(DigestInit(types[i]), CKR_OK);
      // Size 1 gives a cut of 0, so the first update is empty and must change nothing; 55 gives
      // parts of 18 and 37, neither of them a whole block.
      const size_t cut = size / 3;
      // An update produces no output, but the shared signature still asks for an output pair: a
      // null buffer and a length of zero.
      CK_ULONG zero = 0;
      ASSERT_EQ(P11DoDigestUpdate(kSlot, Session(), &digest, nullptr, &zero, data.data(), cut), CKR_OK);
      ASSERT_EQ(P11DoDigestUpdate(kSlot, Session(), &digest, nullptr, &zero, data.data() + cut,
                                  size - cut),
                CKR_OK);
      Bytes fin(64);
      CK_ULONG len = fin.size();
      ASSERT_EQ(P11DoDigestFinal(kSlot, Session(), &digest, fin.data(), &len, nullptr, 0), CKR_OK);
      fin.resize(len);
      EXPECT_EQ(fin, once) << names[i] << " " << size;
      P11OpCtxFree(&digest, P11_OP_DIGEST);
    }
  }
}

// Neither a length query nor a short buffer may use up the operation: after both, the same context
// must still give the right digest for "abc".
TEST_F(P11MechDigest, LengthQueryShortBufferAndStateRules) {
  ASSERT_EQ(DigestInit(CKM_SHA256), CKR_OK);
  EXPECT_EQ(DigestInit(CKM_SHA256), CKR_OPERATION_ACTIVE);
  const Bytes abc = FromText("abc");
  CK_ULONG len = 0;
  ASSERT_EQ(P11DoDigest(kSlot, Session(), &digest, nullptr, &len, abc.data(), abc.size()), CKR_OK);
  EXPECT_EQ(len, 32u);
  Bytes out(31);
  // The capacity is what len says. One byte below the 32 of SHA-256 is enough for a refusal, and
  // len then comes back as 32 so that the caller can retry.
  len = 31;
  EXPECT_EQ(P11DoDigest(kSlot, Session(), &digest, out.data(), &len, abc.data(), abc.size()),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u) << "the length the digest needs";
  ASSERT_EQ(Digest(abc, &out), CKR_OK);
  EXPECT_EQ(Hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  P11OpCtxFree(&digest, P11_OP_DIGEST);

  ASSERT_EQ(DigestInit(CKM_SHA_1), CKR_OK);
  CK_ULONG zero = 0;
  ASSERT_EQ(P11DoDigestUpdate(kSlot, Session(), &digest, nullptr, &zero, abc.data(), 1), CKR_OK);
  // Once an update has gone in, the one-shot call is refused; it would otherwise mix its data with
  // the byte already hashed. After the free, the same call reports that there is no operation at
  // all.
  EXPECT_EQ(Digest(abc, &out), CKR_OPERATION_ACTIVE);
  P11OpCtxFree(&digest, P11_OP_DIGEST);
  EXPECT_EQ(Digest(abc, &out), CKR_OPERATION_NOT_INITIALIZED);

  EXPECT_EQ(DigestInit(CKM_MD2), CKR_MECHANISM_INVALID);
  // A refused init must leave the context inactive, or the next init would be turned away with
  // CKR_OPERATION_ACTIVE.
  EXPECT_EQ(digest.active, 0);
  // A mechanism has to fit the kind of operation: the HMAC used for signing below is no digest
  // mechanism.
  EXPECT_EQ(DigestInit(CKM_SHA_1_HMAC), CKR_MECHANISM_INVALID);
}

// RFC 2202 test cases 1 to 7 for HMAC-MD5 and HMAC-SHA-1.
struct Rfc2202 {
  Bytes key;
  Bytes data;
  // Null in md5 or sha1 means that the row has no MAC for that hash.
  const char* md5;
  const char* sha1;
};

// Cases 1, 3 and 5 have a key of 16 bytes for MD5 and one of 20 for SHA-1, so each of them takes
// two rows and the seven cases make ten. The 80-byte keys exceed the 64-byte block of both hashes,
// so HMAC has to hash them first.
std::vector<Rfc2202> Rfc2202Cases() {
  const Bytes aa80(80, 0xaa);
  const Bytes blockKeyData =
      FromText("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes twoBlocks =
      FromText("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  return {
      {Bytes(16, 0x0b), FromText("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
      {Bytes(20, 0x0b), FromText("Hi There"), nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {FromText("Jefe"), FromText("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(16, 0x0c), FromText("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c", nullptr},
      {Bytes(20, 0x0c), FromText("Test With Truncation"), nullptr,
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {aa80, blockKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {aa80, twoBlocks, "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

TEST_F(P11MechHmac, Rfc2202Vectors) {
  for (const Rfc2202& c : Rfc2202Cases()) {
    for (int md5 = 0; md5 < 2; ++md5) {
      const char* want = md5 ? c.md5 : c.sha1;
      if (want == nullptr) continue;
      // The same handle is filled again in every round, so adding a key must replace the one
      // stored there before; a leftover key would give the wrong MAC.
      SecretKey(kKeyA, c.key);
      ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, md5 ? CKM_MD5_HMAC : CKM_SHA_1_HMAC, kKeyA), CKR_OK);
      EXPECT_EQ(Hex(Sign(c.data)), want);
      P11OpCtxFree(&sign, P11_OP_SIGN);
      ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, md5 ? CKM_MD5_HMAC : CKM_SHA_1_HMAC, kKeyA),
                CKR_OK);
      EXPECT_EQ(Verify(c.data, FromHex(want)), CKR_OK);
      P11OpCtxFree(&verify, P11_OP_VERIFY);
    }
  }
}

TEST_F(P11MechHmac, VerifyRefusesShortAndChangedMacs) {
  const Bytes key = FromText("Jefe");
  const Bytes data = FromText("what do ya want for nothing?");
  const Bytes mac = kvtest::EvpHmac("SHA1", key, data);
  SecretKey(kKeyB, key);
  ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, CKM_SHA_1_HMAC, kKeyB), CKR_OK);
  // A MAC of 19 bytes is refused for its length, with a code of its own, before its content
  // matters.
  EXPECT_EQ(Verify(data, Bytes(mac.begin(), mac.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
  P11OpCtxFree(&verify, P11_OP_VERIFY);
  // The first bit, one in the middle and the last of the 160. Bit 77 is bit 5 of byte 9 and bit
  // 159 is the top bit of byte 19, so a comparison that stopped early would be caught.
  for (size_t bit : {0u, 77u, 159u}) {
    Bytes changed = mac;
    changed[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, CKM_SHA_1_HMAC, kKeyB), CKR_OK);
    EXPECT_EQ(Verify(data, changed), CKR_SIGNATURE_INVALID) << bit;
    P11OpCtxFree(&verify, P11_OP_VERIFY);
  }
}

TEST_F(P11MechHmac, UpdatesFinalLengthQueryAndShortBuffer) {
  const Bytes key = kvtest::Pattern(33, 5);
  const Bytes data = kvtest::Pattern(300, 6);
  SecretKey(kKeyA, key);
  ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_MD5_HMAC, kKeyA), CKR_OK);
  Bytes out(64);
  // The vector has 64 bytes, but the call may rely only on len: 15 is one too few for an MD5 MAC.
  CK_ULONG len = 15;
  EXPECT_EQ(P11DoSign(kSlot, Session(), &sign, out.data(), &len, data.data(), data.size()),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  // The refused call must not have fed the data into the MAC; if it had, this second call would
  // hash them twice and differ from OpenSSL.
  EXPECT_EQ(Hex(Sign(data)), Hex(kvtest::EvpHmac("MD5", key, data)));
  P11OpCtxFree(&sign, P11_OP_SIGN);

  ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_OK);
  CK_ULONG zero = 0;
  ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, data.data(), 100), CKR_OK);
  ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, data.data() + 100, 200), CKR_OK);
  len = 0;
  ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, nullptr, &len, nullptr, 0), CKR_OK);
  EXPECT_EQ(len, 20u);
  len = 19;
  // The query and this refusal come after the updates and before the real final, so neither of
  // them may close the running hash. The third call must still give the MAC of all 300 bytes.
  EXPECT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), &len, nullptr, 0),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u) << "the length the MAC needs";
  len = out.size();
  ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), &len, nullptr, 0), CKR_OK);
  out.resize(len);
  EXPECT_EQ(Hex(out), Hex(kvtest::EvpHmac("SHA1", key, data)));
  // Unlike a null buffer, which asks for the length, a null length pointer is an error.
  EXPECT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), nullptr, nullptr, 0),
            CKR_ARGUMENTS_BAD);
  P11OpCtxFree(&sign, P11_OP_SIGN);

  ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, CKM_SHA_1_HMAC, kKeyA), CKR_OK);
  // The one variable serves both updates, so the call has to leave it at 150; a changed value
  // would make the second part the wrong size and the final would fail.
  CK_ULONG part = 150;
  ASSERT_EQ(P11DoVerifyUpdate(kSlot, Session(), &verify, const_cast<u8*>(data.data()), &part,
                              nullptr, 0),
            CKR_OK);
  ASSERT_EQ(P11DoVerifyUpdate(kSlot, Session(), &verify, const_cast<u8*>(data.data()) + 150, &part,
                              nullptr, 0),
            CKR_OK);
  // out still holds the 20-byte SHA-1 MAC from the signing part above, made with the same key over
  // the same data.
  EXPECT_EQ(P11DoVerifyFinal(kSlot, Session(), &verify, nullptr, &zero, out.data(), out.size()),
            CKR_OK);
}

// Every HMAC mechanism the list offers signs and verifies as OpenSSL's HMAC,
// one-shot and in parts; a general one gives the leading bytes of its length.
TEST_F(P11MechHmac, Sha2AndGeneralLengthsEqualOpenSsl) {
  struct Case {
    CK_MECHANISM_TYPE type;
    const char* md;
    CK_ULONG general;  // 0: the whole MAC
  };
  const Case cases[] = {{CKM_SHA256_HMAC, "SHA256", 0},      {CKM_SHA384_HMAC, "SHA384", 0},
                        {CKM_SHA512_HMAC, "SHA512", 0},      {CKM_MD5_HMAC_GENERAL, "MD5", 7},
                        {CKM_SHA_1_HMAC_GENERAL, "SHA1", 20}, {CKM_SHA256_HMAC_GENERAL, "SHA256", 1},
                        {CKM_SHA384_HMAC_GENERAL, "SHA384", 24},
                        {CKM_SHA512_HMAC_GENERAL, "SHA512", 64}};
  const Bytes key = kvtest::Pattern(150, 7);  // longer than a SHA-512 block
  const Bytes data = kvtest::Pattern(300, 8);
  SecretKey(kKeyA, key);
  for (const Case& c : cases) {
    Bytes want = kvtest::EvpHmac(c.md, key, data);
    // A general-length MAC is the front of the full one: for the MD5 row, the first 7 of 16 bytes.
    if (c.general != 0) want.resize(c.general);
    // The parameter points at the row's own length; the mechanisms with a fixed length get no
    // parameter at all, since one would be refused.
    const void* param = c.general != 0 ? &c.general : nullptr;
    const CK_ULONG paramLen = c.general != 0 ? sizeof c.general : 0;
    ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, c.type, kKeyA, param, paramLen), CKR_OK) << c.md;
    EXPECT_EQ(Hex(Sign(data)), Hex(want)) << std::hex << c.type;
    P11OpCtxFree(&sign, P11_OP_SIGN);

    ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, c.type, kKeyA, param, paramLen), CKR_OK);
    CK_ULONG zero = 0;
    ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, data.data(), 100), CKR_OK);
    ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, data.data() + 100, 200),
              CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, nullptr, &len, nullptr, 0), CKR_OK);
    EXPECT_EQ(len, want.size());
    // Larger than the longest MAC of 64 bytes, so the returned len and not the buffer must decide
    // how much counts.
    Bytes out(80);
    len = out.size();
    ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), &len, nullptr, 0), CKR_OK);
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(want)) << std::hex << c.type;
    P11OpCtxFree(&sign, P11_OP_SIGN);

    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, param, paramLen), CKR_OK);
    EXPECT_EQ(Verify(data, want), CKR_OK) << std::hex << c.type;
    P11OpCtxFree(&verify, P11_OP_VERIFY);
    Bytes changed = want;
    // Changes the last byte that is kept. In the row of length 1 it is the only byte, so even the
    // shortest MAC must really be compared.
    changed.back() ^= 1;
    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, param, paramLen), CKR_OK);
    EXPECT_EQ(Verify(data, changed), CKR_SIGNATURE_INVALID) << std::hex << c.type;
    P11OpCtxFree(&verify, P11_OP_VERIFY);
  }
}

TEST_F(P11MechHmac, InitRefusals) {
  SecretKey(kKeyA, Bytes(20, 1));
  for (CK_MECHANISM_TYPE t : {CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL, CKM_SHA224_HMAC}) {
    EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, t, kKeyA), CKR_MECHANISM_INVALID) << std::hex << t;
    EXPECT_EQ(sign.active, 0);
  }
  // 10 would be a valid length for the general mechanism, so the plain one refuses it just because
  // it takes no parameter.
  const CK_ULONG param = 10;
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA, &param, sizeof param),
            CKR_MECHANISM_PARAM_INVALID);
  // A general length: one CK_ULONG of 1 up to the hash's output.
  const CK_ULONG tooLong = 21, none = 0;
  // In order: no parameter, a length of 0, a length of 21 where SHA-1 gives 20 bytes, and the
  // valid 10 announced with a size of 4, which is not that of a CK_ULONG.
  for (const auto& [p, len] : std::vector<std::pair<const CK_ULONG*, CK_ULONG>>{
           {nullptr, 0}, {&none, sizeof none}, {&tooLong, sizeof tooLong}, {&param, 4}}) {
    EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC_GENERAL, kKeyA, p, len),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(sign.active, 0);
  }
  p11test::AddKey(kKeyA, {p11test::Ulong(CKA_KEY_TYPE, CKK_DES), p11test::Bool(CKA_SIGN, true),
                              p11test::Bytes(CKA_VALUE, std::string(8, 'k'))});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_KEY_TYPE_INCONSISTENT);
  // A generic secret without a value is refused at init.
  p11test::AddKey(kKeyA, {p11test::Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                              p11test::Bool(CKA_SIGN, true)});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(sign.active, 0);
  // Usage: CKA_SIGN false but CKA_SIGN_RECOVER true signs; an empty CKA_SIGN
  // is false; verify needs CKA_VERIFY.
  SecretKey(kKeyA, Bytes(20, 1),
            {p11test::Bytes(CKA_SIGN, ""), p11test::Bool(CKA_VERIFY, false)});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(SignInit(&verify, P11_OP_VERIFY, CKM_SHA_1_HMAC, kKeyA),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  SecretKey(kKeyA, Bytes(20, 1),
            {p11test::Bool(CKA_SIGN, false), p11test::Bool(CKA_SIGN_RECOVER, true)});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_OK);
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, kKeyA), CKR_OPERATION_ACTIVE);
  // The handle names no key, yet the answer is that an operation is active, so the context is
  // checked before the key. After the free, the same call gets as far as the handle and reports
  // that instead.
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, 0x80000077), CKR_OPERATION_ACTIVE);
  P11OpCtxFree(&sign, P11_OP_SIGN);
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SHA_1_HMAC, 0x80000077), CKR_KEY_HANDLE_INVALID);
}

// The SSL 3.0 record MAC built independently on OpenSSL's digests.
Bytes Ssl3Mac(const char* md, size_t pad, const Bytes& secret, const Bytes& data, size_t macLen) {
  // The result is H(secret, 0x5c pad, H(secret, 0x36 pad, data)). Unlike HMAC, the pads are
  // appended to the secret and not combined with it by XOR, so the secret's length shifts
  // everything behind it.
  Bytes inner = secret;
  inner.insert(inner.end(), pad, 0x36);
  inner.insert(inner.end(), data.begin(), data.end());
  const Bytes innerDigest = kvtest::EvpDigest(md, inner);
  Bytes outer = secret;
  outer.insert(outer.end(), pad, 0x5c);
  outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
  Bytes mac = kvtest::EvpDigest(md, outer);
  // Shortening comes last. The outer hash takes the whole inner digest, even for a MAC of 8 bytes.
  mac.resize(macLen);
  return mac;
}

TEST_F(P11MechSsl3, MacsEqualTheConstruction) {
  const Bytes secret = kvtest::Pattern(20, 9);
  const Bytes record = kvtest::Pattern(77, 10);
  SecretKey(kKeyA, secret);
  struct Case {
    CK_MECHANISM_TYPE type;
    const char* md;
    size_t pad;
    CK_ULONG macLen;
  };
  // Each hash runs with its full length and a shorter one. The pad is 48 bytes for MD5 and 40 for
  // SHA-1, and with the 20-byte secret the SHA-1 prefix comes to 60 bytes, so the record starts
  // inside the first block.
  for (const Case& c : {Case{CKM_SSL3_MD5_MAC, "MD5", 48, 8}, Case{CKM_SSL3_MD5_MAC, "MD5", 48, 16},
                        Case{CKM_SSL3_SHA1_MAC, "SHA1", 40, 20},
                        Case{CKM_SSL3_SHA1_MAC, "SHA1", 40, 17}}) {
    const Bytes want = Ssl3Mac(c.md, c.pad, secret, record, c.macLen);
    ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    EXPECT_EQ(Hex(Sign(record)), Hex(want)) << c.md << c.macLen;
    P11OpCtxFree(&sign, P11_OP_SIGN);

    // Two updates and a final, with a length query on the way.
    ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    CK_ULONG zero = 0;
    ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, record.data(), 30), CKR_OK);
    // 30 and 47 bytes make up the 77 of the record.
    ASSERT_EQ(P11DoSignUpdate(kSlot, Session(), &sign, nullptr, &zero, record.data() + 30, 47),
              CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, nullptr, &len, nullptr, 0), CKR_OK);
    EXPECT_EQ(len, c.macLen);
    Bytes out(64);
    len = out.size();
    ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), &len, nullptr, 0), CKR_OK);
    out.resize(len);
    EXPECT_EQ(Hex(out), Hex(want));
    P11OpCtxFree(&sign, P11_OP_SIGN);

    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    EXPECT_EQ(Verify(record, want), CKR_OK);
    P11OpCtxFree(&verify, P11_OP_VERIFY);
    // The verify updates take their part in the data pair.
    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    // The parts are 40 and 37 bytes, split elsewhere than in signing, because the MAC must not
    // depend on where the data were cut.
    for (CK_ULONG at : {0ul, 40ul}) {
      CK_ULONG part = at == 0 ? 40 : record.size() - 40;
      ASSERT_EQ(P11DoVerifyUpdate(kSlot, Session(), &verify, const_cast<u8*>(record.data()) + at,
                                  &part, nullptr, 0),
                CKR_OK);
    }
    EXPECT_EQ(P11DoVerifyFinal(kSlot, Session(), &verify, nullptr, &zero, want.data(), want.size()),
              CKR_OK);
    P11OpCtxFree(&verify, P11_OP_VERIFY);
    Bytes changed = want;
    // Flips the top bit of the last byte kept, which in the shortened rows is not the end of the
    // digest.
    changed.back() ^= 0x80;
    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    EXPECT_EQ(Verify(record, changed), CKR_SIGNATURE_INVALID);
    P11OpCtxFree(&verify, P11_OP_VERIFY);
    ASSERT_EQ(SignInit(&verify, P11_OP_VERIFY, c.type, kKeyA, &c.macLen, sizeof c.macLen), CKR_OK);
    // One byte less than the length agreed at init is a length error, even though the bytes that
    // are there are right.
    EXPECT_EQ(Verify(record, Bytes(want.begin(), want.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
    P11OpCtxFree(&verify, P11_OP_VERIFY);
  }
}

// The secret and pad have to enter the hash even when no update comes. If that were left to the
// first update, the final would return something other than the MAC of an empty record.
TEST_F(P11MechSsl3, FinalWithoutUpdateIsTheMacOfNoData) {
  const Bytes secret = kvtest::Pattern(16, 3);
  SecretKey(kKeyA, secret);
  const CK_ULONG macLen = 20;
  ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_SHA1_MAC, kKeyA, &macLen, sizeof macLen),
            CKR_OK);
  Bytes out(64);
  CK_ULONG len = out.size();
  ASSERT_EQ(P11DoSignFinal(kSlot, Session(), &sign, out.data(), &len, nullptr, 0), CKR_OK);
  out.resize(len);
  EXPECT_EQ(Hex(out), Hex(Ssl3Mac("SHA1", 40, secret, {}, 20)));
}

TEST_F(P11MechSsl3, ParameterAndKeyChecks) {
  SecretKey(kKeyA, Bytes(48, 2));
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_ULONG macLen;
    CK_RV rv;
  };
  // For MD5, 4 is accepted while 3 and 17 are refused. SHA-1 takes 17 and refuses 21, so the upper
  // limit follows the hash's output of 16 or 20 bytes.
  for (const Case& c : {Case{CKM_SSL3_MD5_MAC, 3, CKR_MECHANISM_PARAM_INVALID},
                        Case{CKM_SSL3_MD5_MAC, 17, CKR_MECHANISM_PARAM_INVALID},
                        Case{CKM_SSL3_MD5_MAC, 4, CKR_OK}, Case{CKM_SSL3_SHA1_MAC, 17, CKR_OK},
                        Case{CKM_SSL3_SHA1_MAC, 21, CKR_MECHANISM_PARAM_INVALID}}) {
    EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, c.type, kKeyA, &c.macLen, sizeof c.macLen), c.rv)
        << c.macLen;
    // Called after refused inits as well, so freeing must cope with a context that never became
    // active.
    P11OpCtxFree(&sign, P11_OP_SIGN);
  }
  // 16 is a good length for MD5, so only the parameter's size can be the reason for the refusal: a
  // u32 is not taken for a CK_ULONG.
  const u32 four = 16;
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_MD5_MAC, kKeyA, &four, sizeof four),
            CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_MD5_MAC, kKeyA), CKR_MECHANISM_PARAM_INVALID);
  const CK_ULONG macLen = 16;
  // The length is valid from here on, so the refusals below come from the key: first a type that
  // is not a generic secret, then a generic secret without a value.
  p11test::AddKey(kKeyA, {p11test::Ulong(CKA_CLASS, CKO_SECRET_KEY),
                              p11test::Ulong(CKA_KEY_TYPE, CKK_DES3), p11test::Bool(CKA_SIGN, true),
                              p11test::Bytes(CKA_VALUE, std::string(24, 'k'))});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_MD5_MAC, kKeyA, &macLen, sizeof macLen),
            CKR_KEY_TYPE_INCONSISTENT);
  p11test::AddKey(kKeyA, {p11test::Ulong(CKA_CLASS, CKO_SECRET_KEY),
                              p11test::Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                              p11test::Bool(CKA_SIGN, true)});
  EXPECT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_MD5_MAC, kKeyA, &macLen, sizeof macLen),
            CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(sign.active, 0);
  // The SSL3 state within the context has its own flag, and a refused init must leave both at
  // zero.
  EXPECT_EQ(sign.state.active, 0);
}

// Init already opens a hash inside the SSL3 state, so an operation dropped before its final still
// holds a handle. P11OpCtxFree must release that inner handle and clear it; resetting just the
// outer flag would leak it.
TEST_F(P11MechSsl3, EndingBeforeTheFinalReleasesTheEmbeddedDigest) {
  SecretKey(kKeyA, Bytes(20, 4));
  const CK_ULONG macLen = 8;
  ASSERT_EQ(SignInit(&sign, P11_OP_SIGN, CKM_SSL3_MD5_MAC, kKeyA, &macLen, sizeof macLen), CKR_OK);
  ASSERT_NE(sign.state.hash.hHash, nullptr);
  P11OpCtxFree(&sign, P11_OP_SIGN);
  EXPECT_EQ(sign.state.hash.hHash, nullptr);
  EXPECT_EQ(sign.state.active, 0);
}

}  // namespace
