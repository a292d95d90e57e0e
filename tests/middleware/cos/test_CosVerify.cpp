// The driver's host verifications against OpenSSL's signatures: RSA PKCS#1
// v1.5 and SM2 (with Z of the default signer id) over a descriptor's data,
// from a mid-state, over a whole digest and over raw data; a flipped bit and
// a signature of the wrong length are refused. No token is involved.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "CosFunList.h"
#include "EccTestUtil.h"
#include "HashTestUtil.h"
#include "KvCore.h"
#include "KvHash.h"
#include "RsaTestUtil.h"
#include "SlotHash.h"
#include "VtKeyTestUtil.h"

namespace {

using kvtest::Bytes;

// A damaged signature and one of the wrong length give this same code, so a caller cannot tell the
// two apart from the result.
constexpr u32 kVerifyFailed = 0xE0600006u;
// The id has 16 characters. The terminator in the array is not part of it, which is why the copy
// into the descriptor takes 16 bytes.
constexpr char kDefaultId[] = "1234567812345678";

// Gives the same bytes on every run; the sum wraps at 256. Pattern(3, 7) is 7, 20, 33.
Bytes Pattern(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 13);
  return out;
}

// A non-null id selects the SM2 way: the id goes into the digest and the signature is turned from
// DER into its raw form. An empty result stands for failure, which the callers catch by checking
// the size.
Bytes OpenSslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message, const char* id) {
  kvtest::PctxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
  if (id) EVP_PKEY_CTX_set1_id(pctx.get(), id, std::strlen(id));
  kvtest::MdCtxPtr ctx(EVP_MD_CTX_new());
  // The id has to be in place before the signing starts, because Z is hashed ahead of the message.
  // The digest context does not take over pctx, so pctx is declared first and is freed last.
  if (id) EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
  size_t n = 0;
  // The first EVP_DigestSign has no output and asks for the largest size. The real signature can
  // be shorter, as DER lengths vary, hence the second resize.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()) != 1)
    return {};
  Bytes out(n);
  if (EVP_DigestSign(ctx.get(), out.data(), &n, message.data(), message.size()) != 1) return {};
  out.resize(n);
  // The raw form is r and s with 32 bytes each, 64 in all, whatever the length of the DER was.
  return id ? kvtest::DerSigToRaw(out, 32) : out;
}

BlkAsymKeyTag Sm2Public(EVP_PKEY* key) {
  BlkAsymKeyTag record{};
  record.u4AlgId = KV_ASYM_SM2;
  record.u4KeyLen = 32;
  Bytes point(65);
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &n);
  // The point is uncompressed: one leading format byte, x in bytes 1 to 32 and y in bytes 33 to
  // 64.
  std::memcpy(record.key.sm2.x, point.data() + 1, 32);
  std::memcpy(record.key.sm2.y, point.data() + 33, 32);
  return record;
}

// The descriptor points into the caller's data and copies nothing, so the data must outlive it; a
// temporary must not be passed.
BlkSlotSignDescTag Descriptor(u32 hashId, const Bytes& data) {
  BlkSlotSignDescTag d{};
  d.u4HashId = hashId;
  // This value says that nothing was hashed before and the data is the whole message. A count such
  // as 128 in its place says that au1Digest holds a mid-state.
  d.u4Processed = SLOT_SIGN_WHOLE_DIGEST;
  d.pu1Data = data.data();
  d.u4DataLen = static_cast<u32>(data.size());
  return d;
}

// The runtime holds the curve groups the SM2 functions use.
class CosVerify : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KvCommonLibInit(), 0u); }
  void TearDown() override { KvCommonLibRelease(); }
};

u32 Verify(const BlkAsymKeyTag& key, const BlkSlotSignDescTag& d, const Bytes& signature) {
  // The length is taken from the vector, so removing a byte from the signature is enough to test
  // the length check.
  return CosVerifySignHash(1, &key, &d, signature.data(), static_cast<u32>(signature.size()));
}

TEST_F(CosVerify, RsaSignaturesOfOpenSslVerifyFromDataAndFromAMidState) {
  for (int bits : {1024, 2048}) {
    EVP_PKEY* key = kvtest::GenRsa(bits);  // kept by the helper
    const BlkAsymKeyTag record = kvtest::RecordOf(key);
    const Bytes message = Pattern(200, 7);
    Bytes signature = OpenSslSign(key, EVP_sha256(), message, nullptr);
    // Fails for the empty result of a failed signing too, before that could be taken for a failed
    // verification.
    ASSERT_EQ(signature.size(), static_cast<size_t>(bits / 8));
    const BlkSlotSignDescTag whole = Descriptor(KV_HASH_SHA256, message);
    EXPECT_EQ(Verify(record, whole, signature), 0u) << bits;

    // The first two blocks hashed before: the mid-state and its count.
    BlkSlotSignDescTag mid = Descriptor(KV_HASH_SHA256, message);
    void* h = nullptr;
    ASSERT_EQ(KvHashInit(&h, nullptr, KV_HASH_SHA256), 0u);
    // 128 bytes are two full SHA-256 blocks of 64. A mid-state describes whole blocks, so the cut
    // has to be at a multiple of 64.
    ASSERT_EQ(KvHashUpdate(h, message.data(), 128), 0u);
    u32 count = 0;
    ASSERT_EQ(KvHashGetMidValue(h, mid.au1Digest, &count), 0u);
    KvHashRelease(h);
    ASSERT_EQ(count, 128u);
    // The count, the pointer and the length must move together: 128 bytes are done and the last 72
    // of the 200 remain. The count is also needed for the total length in the final padding.
    mid.u4Processed = 128;
    mid.pu1Data += 128;
    mid.u4DataLen -= 128;
    EXPECT_EQ(Verify(record, mid, signature), 0u) << bits;

    // A whole digest through the second verification.
    const Bytes digest = kvtest::EvpDigest("SHA256", message);
    // This function gets the finished digest and does no hashing; the hash id is still needed
    // because PKCS#1 v1.5 names the hash inside the signed block.
    EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_SHA256, digest.data(), 32, signature.data(),
                                 static_cast<u32>(signature.size())),
              0u);

    // One bit changes and the length stays right, so the refusal must come from the RSA result.
    // The three ways in have to agree on it.
    signature[signature.size() - 3] ^= 0x10;
    EXPECT_EQ(Verify(record, whole, signature), kVerifyFailed);
    EXPECT_EQ(Verify(record, mid, signature), kVerifyFailed);
    EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_SHA256, digest.data(), 32, signature.data(),
                                 static_cast<u32>(signature.size())),
              kVerifyFailed);
    signature.pop_back();
    EXPECT_EQ(Verify(record, whole, signature), kVerifyFailed) << "a short signature";
  }
}

TEST_F(CosVerify, RawRsaDataIsComparedWithTheOpenedBlock) {
  EVP_PKEY* key = kvtest::GenRsa(1024);
  const BlkAsymKeyTag record = kvtest::RecordOf(key);
  const Bytes data = Pattern(20, 3);
  Bytes block(128, 0);
  // The 20 data bytes stand at the end of the 128-byte block with zeros before them. The leading
  // zeros also keep the number below the modulus, which RSA without padding requires.
  std::copy(data.begin(), data.end(), block.end() - 20);
  Bytes signature = kvtest::Evp(key, kvtest::EvpOp::Sign, RSA_NO_PADDING, block);
  ASSERT_EQ(signature.size(), 128u);
  // With raw data there is no padding to take off: the signature is opened with the public key and
  // the data compared with the block it gives.
  EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_RAW_DATA, data.data(), 20, signature.data(),
                               128),
            0u);
  signature[5] ^= 1;
  EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_RAW_DATA, data.data(), 20, signature.data(),
                               128),
            kVerifyFailed);
  EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_RAW_DATA, data.data(), 20, signature.data(),
                               127),
            kVerifyFailed);
}

TEST_F(CosVerify, Sm2SignaturesOfOpenSslVerifyWithZOfTheSignerId) {
  kvtest::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_NE(key, nullptr);
  const BlkAsymKeyTag record = Sm2Public(key.get());
  // Z puts 32 bytes ahead of the message, so 0, 55, 64 and 300 bytes become 32, 87, 96 and 332
  // bytes of hash input, from less than one block to several.
  for (size_t size : {0u, 55u, 64u, 300u}) {
    const Bytes message = Pattern(size, 9);
    Bytes signature = OpenSslSign(key.get(), EVP_sm3(), message, kDefaultId);
    ASSERT_EQ(signature.size(), 64u);
    BlkSlotSignDescTag d = Descriptor(KV_HASH_SM3, message);
    d.u4Za = 1;
    d.u4SignerIdLen = 16;
    std::memcpy(d.au1SignerId, kDefaultId, 16);
    EXPECT_EQ(Verify(record, d, signature), 0u) << size;
    // Another signer id gives another Z.
    d.au1SignerId[0] = 'X';
    EXPECT_EQ(Verify(record, d, signature), kVerifyFailed) << size;
    d.au1SignerId[0] = '1';
    const Bytes shortSignature(signature.begin(), signature.end() - 1);
    EXPECT_EQ(Verify(record, d, shortSignature), kVerifyFailed) << "63 bytes";
    // Byte 40 lies in the second half, in s, so the damage is found although r is intact.
    signature[40] ^= 0x80;
    EXPECT_EQ(Verify(record, d, signature), kVerifyFailed) << size;
  }
  // The second verification takes the digest that includes Z.
  const Bytes message = Pattern(33, 1);
  const Bytes signature = OpenSslSign(key.get(), EVP_sm3(), message, kDefaultId);
  // No signer id is passed to the second verification, so Z must already be in the digest; a plain
  // SM3 of the message would not verify.
  const Bytes digest = vtcos::Sm2Hash(vtcos::PublicPoint(key.get()), message);
  EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_SM3, digest.data(), 32, signature.data(), 64),
            0u);
  EXPECT_EQ(CosVerifySignHash2(1, &record, KV_HASH_SM3, digest.data(), 32, signature.data(), 63),
            kVerifyFailed);
}

TEST_F(CosVerify, OtherAlgorithmsAndMissingArgumentsAreRefused) {
  BlkAsymKeyTag key{};
  // 7 is none of the algorithms handled here, and both verifications answer it with the same code.
  key.u4AlgId = 7;
  const Bytes data = Pattern(32, 1), signature(64, 1);
  EXPECT_EQ(CosVerifySignHash2(1, &key, KV_HASH_SM3, data.data(), 32, signature.data(), 64),
            0xE0603001u);
  EXPECT_EQ(CosVerifySignHash2(1, nullptr, KV_HASH_SM3, data.data(), 32, signature.data(), 64),
            0xE0603004u);
  const BlkSlotSignDescTag d = Descriptor(KV_HASH_SM3, data);
  // The key still has the unknown algorithm, yet the code is the one for a missing argument: the
  // pointers are checked before the algorithm is looked at.
  EXPECT_EQ(CosVerifySignHash(1, &key, nullptr, signature.data(), 64), 0xE0603004u);
  EXPECT_EQ(Verify(key, d, signature), 0xE0603001u);
}

}  // namespace
