// GM/T 0016 key and cipher blobs, laid out here as the standard's structures,
// to and from OpenSSL's RSA and SM2 keys and SM2 ciphertexts; and what the
// conversions refuse without reading or writing outside blob or record.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RsaTestUtil.h"
#include "SkfServices.h"
#include "SkfTestBlobs.h"

namespace {

using Bytes = std::vector<u8>;
using kvtest::KeyNumber;
using kvtest::PctxPtr;
using kvtest::PkeyPtr;
using namespace skftest;

// The conversions return this for null pointers, unknown algorithm or flag values, and key lengths
// or exponents that do not fit. Cipher and raw lengths that do not fit give kBadLength instead.
constexpr u32 kBadParam = 0x0A000006;
constexpr u32 kBadLength = 0x0A000010;

template <typename T>
Bytes BytesOf(const T& s) {
  return Bytes(reinterpret_cast<const u8*>(&s), reinterpret_cast<const u8*>(&s) + sizeof s);
}
// An empty range counts as all zero, so the padding checks below still hold for a key that fills
// its whole field.
bool AllZero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// One key for the round trip. The record's exponent is spelled out and not computed, because its
// length is part of what is tested: the blob's four bytes lose their zero top byte and three
// remain, even for exponent 3, which becomes 00 00 03.
struct RsaCase {
  unsigned bits;
  unsigned exponent;
  u32 expLen;          // of the record read from the blob
  Bytes expBytes;      // its exponent bytes
};

class SkfRsaBlob : public ::testing::TestWithParam<RsaCase> {};

// Follows one key in a circle: OpenSSL numbers to blob, blob to record, record to an OpenSSL key,
// and record back to a blob that must equal the first byte for byte. The private form goes first,
// then the public form through the same record.
TEST_P(SkfRsaBlob, PrivateAndPublicBlobsToOpenSslAndBack) {
  const RsaCase& c = GetParam();
  PkeyPtr ossl = GenRsa(c.bits, c.exponent);
  ASSERT_TRUE(ossl);
  const RSAPRIVATEKEYBLOB priv = RsaPrivateBlob(ossl.get());
  // Lengths in bytes: a 1024-bit key has a modulus and d of 128 bytes, and primes and CRT numbers
  // of 64.
  const size_t len = c.bits / 8, half = len / 2;

  // Private blob -> record: numbers from the last bytes of their fields.
  const Bytes privBytes = Exact(priv);
  auto rec = std::make_unique<BlkAsymKeyTag>();
  // Stale bytes in the whole record, so that the zero checks further down prove the conversion
  // clears what it does not fill.
  std::memset(rec.get(), 0xA5, sizeof *rec);
  ASSERT_EQ(SkfRsaBlobToKey(privBytes.data(), SKF_ALG_RSA, 1, rec.get()), 0u);
  // The record numbers its algorithms in its own way, 1 here and 2 for SM2, apart from the SKF
  // constant passed to the conversion.
  EXPECT_EQ(rec->u4AlgId, 1u);
  EXPECT_EQ(rec->u4KeyLen, len);
  EXPECT_EQ(rec->key.rsa.u4ExpLen, c.expLen);
  EXPECT_EQ(Bytes(rec->key.rsa.e, rec->key.rsa.e + c.expLen), c.expBytes);
  EXPECT_EQ(Bytes(rec->key.rsa.n, rec->key.rsa.n + len),
            KeyNumber(ossl.get(), OSSL_PKEY_PARAM_RSA_N, len));
  EXPECT_EQ(Bytes(rec->key.rsa.d, rec->key.rsa.d + len),
            KeyNumber(ossl.get(), OSSL_PKEY_PARAM_RSA_D, len));
  // In the record a number starts at the first byte of its field and the padding follows it, the
  // reverse of the blob, where the padding comes first.
  EXPECT_TRUE(AllZero(rec->key.rsa.n + len, sizeof rec->key.rsa.n - len));
  // The order has to match kRsaCrtNames, because the loop pairs field and OpenSSL parameter by
  // index.
  const u8* crt[5] = {rec->key.rsa.p, rec->key.rsa.q, rec->key.rsa.dp, rec->key.rsa.dq,
                      rec->key.rsa.qinv};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Bytes(crt[i], crt[i] + half), KeyNumber(ossl.get(), kRsaCrtNames[i], half)) << i;
    // The size of p stands for all five fields here, so this line relies on their being equally
    // large.
    EXPECT_TRUE(AllZero(crt[i] + half, sizeof rec->key.rsa.p - half)) << i;
  }

  // The record is the same key for OpenSSL: it signs, the original verifies.
  PkeyPtr fromRecord = kvtest::PkeyOf(*rec, true);
  ASSERT_TRUE(fromRecord);
  EXPECT_EQ(EVP_PKEY_eq(fromRecord.get(), ossl.get()), 1);
  {
    // EVP_PKEY_eq compares public components, so it would accept a wrong d. The private half
    // therefore gets a check of its own.
    PctxPtr check(EVP_PKEY_CTX_new(fromRecord.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
  }

  // Record -> private blob gives the bytes OpenSSL's numbers gave.
  Bytes back(SKF_RSA_PRI_BLOB_SIZE, 0xEE);
  // The buffer starts as 0xEE, so the comparison also covers the zero padding before each number:
  // a byte the conversion left out would show.
  ASSERT_EQ(SkfKeyToBlob(rec.get(), SKF_ALG_RSA, 1, back.data()), 0u);
  EXPECT_EQ(back, privBytes);

  // The public blob: the first four fields.
  RSAPUBLICKEYBLOB pub;
  std::memcpy(&pub, &priv, sizeof pub);
  const Bytes pubBytes = Exact(pub);
  // The record still holds the private key from the steps above. Finding d zero afterwards shows
  // that a public conversion removes an earlier key's private numbers and does not just skip them.
  ASSERT_EQ(SkfRsaBlobToKey(pubBytes.data(), SKF_ALG_RSA, 0, rec.get()), 0u);
  EXPECT_TRUE(AllZero(rec->key.rsa.d, sizeof rec->key.rsa.d));
  PkeyPtr pubFromRecord = kvtest::PkeyOf(*rec, false);
  ASSERT_TRUE(pubFromRecord);
  EXPECT_EQ(EVP_PKEY_eq(pubFromRecord.get(), ossl.get()), 1);
  Bytes pubBack(SKF_RSA_PUB_BLOB_SIZE, 0xEE);
  ASSERT_EQ(SkfKeyToBlob(rec.get(), SKF_ALG_RSA, 0, pubBack.data()), 0u);
  EXPECT_EQ(pubBack, pubBytes);
}

// 1024 and 2048 bits are the lengths missing from the refusals in RefusedBlobs. Exponent 3 needs
// only one byte and so shows the padding to three.
INSTANTIATE_TEST_SUITE_P(Keys, SkfRsaBlob,
                         ::testing::Values(RsaCase{1024, 65537, 3, {0x01, 0x00, 0x01}},
                                           RsaCase{2048, 65537, 3, {0x01, 0x00, 0x01}},
                                           RsaCase{1024, 3, 3, {0x00, 0x00, 0x03}}));

// A key record written by another writer: a four-byte exponent field.
TEST(SkfRsaBlobs, FourByteExponentOfTheRecord) {
  auto rec = std::make_unique<BlkAsymKeyTag>();
  std::memset(rec.get(), 0, sizeof *rec);
  rec->u4AlgId = 1;
  rec->u4KeyLen = 128;
  // Four bytes 00 01 00 01 have the same value as the three bytes 01 00 01. The leading zero is
  // what makes them acceptable; RefusedRecords puts 01 there and expects a refusal.
  rec->key.rsa.u4ExpLen = 4;
  const u8 e[4] = {0x00, 0x01, 0x00, 0x01};
  std::memcpy(rec->key.rsa.e, e, 4);
  // Only the first and last of the 128 modulus bytes are set. They mark both ends of the number,
  // so a shift in either direction is seen in the blob.
  rec->key.rsa.n[0] = 0xC3;
  rec->key.rsa.n[127] = 0x01;
  Bytes blob(SKF_RSA_PUB_BLOB_SIZE);
  ASSERT_EQ(SkfKeyToBlob(rec.get(), SKF_ALG_RSA, 0, blob.data()), 0u);
  RSAPUBLICKEYBLOB pub;
  std::memcpy(&pub, blob.data(), sizeof pub);
  EXPECT_EQ(pub.AlgID, 0x00010000u);
  EXPECT_EQ(pub.BitLen, 1024u);
  EXPECT_EQ(Bytes(pub.PublicExponent, pub.PublicExponent + 4), Bytes(e, e + 4));
  // The modulus field has 256 bytes and the number 128, so it begins at 256 - 128 = 128 and ends
  // at 255, with zeros before it.
  EXPECT_EQ(pub.Modulus[128], 0xC3);
  EXPECT_EQ(pub.Modulus[255], 0x01);
  EXPECT_TRUE(AllZero(pub.Modulus, 128));
}

// What cannot be placed in the fixed fields is refused; the record is left
// cleared, the blob cleared to its own size and not a byte beyond.
TEST(SkfRsaBlobs, RefusedBlobs) {
  PkeyPtr ossl = GenRsa(1024, 65537);
  ASSERT_TRUE(ossl);
  const RSAPRIVATEKEYBLOB good = RsaPrivateBlob(ossl.get());
  // Each case spoils one thing in a good blob. 1032 bits is a whole number of bytes (129) and is
  // refused all the same, so divisibility by 8 is not enough. 0xFFFFFFF8 is also divisible by 8
  // and would mean 0x1FFFFFFF bytes.
  const struct {
    const char* name;
    u32 bitLen;
    u8 exponentTop;
    u32 algId, isPrivate;
  } cases[] = {
      {"BitLen0", 0, 0, SKF_ALG_RSA, 1},        {"BitLen512", 512, 0, SKF_ALG_RSA, 1},
      {"BitLen1023", 1023, 0, SKF_ALG_RSA, 0},  {"BitLen1032", 1032, 0, SKF_ALG_RSA, 1},
      {"BitLen3072", 3072, 0, SKF_ALG_RSA, 0},  {"BitLen4096", 4096, 0, SKF_ALG_RSA, 1},
      {"BitLenHuge", 0xFFFFFFF8, 0, SKF_ALG_RSA, 1},
      {"Exponent2^24", 1024, 0x01, SKF_ALG_RSA, 0},
      {"ExponentTopByte", 1024, 0x80, SKF_ALG_RSA, 1},
      {"UnknownAlgorithm", 1024, 0, 0x00020200, 0}, {"UnknownFlag", 1024, 0, SKF_ALG_RSA, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RSAPRIVATEKEYBLOB blob = good;
    blob.BitLen = c.bitLen;
    // The good exponent is 00 01 00 01, so a zero changes nothing here. With 0x01 it becomes 01 01
    // 00 01, which has four significant bytes and cannot be cut to three.
    blob.PublicExponent[0] = c.exponentTop;
    Bytes bytes = Exact(blob);
    // The unknown flag 2 gets the public size as well, so a conversion that took it for private
    // would read past the vector's elements.
    if (c.isPrivate != 1) bytes.resize(SKF_RSA_PUB_BLOB_SIZE);
    auto rec = std::make_unique<BlkAsymKeyTag>();
    std::memset(rec.get(), 0xA5, sizeof *rec);
    // The stale 0xA5 bytes must be gone after a refusal: a caller that ignores the return code
    // finds an empty record and not parts of a key.
    EXPECT_EQ(SkfRsaBlobToKey(bytes.data(), c.algId, c.isPrivate, rec.get()), kBadParam);
    EXPECT_TRUE(AllZero(rec.get(), sizeof *rec));
  }
  auto rec = std::make_unique<BlkAsymKeyTag>();
  std::memset(rec.get(), 0xA5, sizeof *rec);
  EXPECT_EQ(SkfRsaBlobToKey(nullptr, SKF_ALG_RSA, 1, rec.get()), kBadParam);
  EXPECT_EQ(rec->u4AlgId, 0xA5A5A5A5u);  // nothing written before the null check
  // The temporary vector lives until the end of the full expression, so the blob pointer is valid
  // during the call.
  EXPECT_EQ(SkfRsaBlobToKey(Exact(good).data(), SKF_ALG_RSA, 1, nullptr), kBadParam);
}

// The opposite direction: a good record, made by the blob conversion itself, gets one bad length
// or exponent at a time and must be refused for both blob kinds.
TEST(SkfRsaBlobs, RefusedRecords) {
  PkeyPtr ossl = GenRsa(1024, 65537);
  ASSERT_TRUE(ossl);
  const Bytes goodBlob = Exact(RsaPrivateBlob(ossl.get()));
  auto good = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfRsaBlobToKey(goodBlob.data(), SKF_ALG_RSA, 1, good.get()), 0u);
  // Lengths are in bytes here. 64 would be a 512-bit key, 129 is one more than a valid length, and
  // 512 would be 4096 bits. Exponent lengths 0 and 5 lie just outside the accepted range, as 3 and
  // 4 both convert in the tests above.
  const struct {
    const char* name;
    u32 keyLen, expLen;
    u8 exponentTop;
  } cases[] = {
      {"KeyLen0", 0, 3, 0},        {"KeyLen64", 64, 3, 0},         {"KeyLen129", 129, 3, 0},
      {"KeyLen512", 512, 3, 0},    {"KeyLenHuge", 0xFFFFFFFF, 3, 0},
      {"ExpLen0", 128, 0, 0},      {"ExpLen5", 128, 5, 0},         {"ExpLenHuge", 128, 0xFFFFFFFF, 0},
      {"Exponent2^24", 128, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change carries over to the next.
    auto rec = std::make_unique<BlkAsymKeyTag>(*good);
    rec->u4KeyLen = c.keyLen;
    rec->key.rsa.u4ExpLen = c.expLen;
    // The other cases keep the exponent bytes of the good record, which leaves the changed length
    // as the only reason for the refusal. Here the length 4 is valid and the top byte 01 is the
    // reason.
    if (c.expLen == 4) {
      const u8 e[4] = {c.exponentTop, 0x01, 0x00, 0x01};
      std::memcpy(rec->key.rsa.e, e, 4);
    }
    for (u32 isPrivate : {0u, 1u}) {
      const u32 size = isPrivate ? SKF_RSA_PRI_BLOB_SIZE : SKF_RSA_PUB_BLOB_SIZE;
      // The 16 extra bytes are a guard. Clearing must cover the blob's own size exactly, so the
      // guard keeps its 0xEE. With a public blob this also catches a clear that uses the larger
      // private size.
      Bytes blob(size + 16, 0xEE);
      EXPECT_EQ(SkfKeyToBlob(rec.get(), SKF_ALG_RSA, isPrivate, blob.data()), kBadParam);
      EXPECT_TRUE(AllZero(blob.data(), size));
      EXPECT_EQ(Bytes(blob.begin() + size, blob.end()), Bytes(16, 0xEE));
    }
  }
  // These calls share one buffer that is checked once after them, so a write by any of them would
  // show. An unknown algorithm, an unknown flag and a null record leave the blob alone, whereas
  // the bad lengths above clear it.
  Bytes blob(SKF_RSA_PRI_BLOB_SIZE, 0xEE);
  EXPECT_EQ(SkfKeyToBlob(good.get(), 0x00010001, 1, blob.data()), kBadParam);
  EXPECT_EQ(SkfKeyToBlob(good.get(), SKF_ALG_RSA, 2, blob.data()), kBadParam);
  EXPECT_EQ(SkfKeyToBlob(nullptr, SKF_ALG_RSA, 1, blob.data()), kBadParam);
  EXPECT_EQ(blob, Bytes(SKF_RSA_PRI_BLOB_SIZE, 0xEE));  // unknown kind: nothing written
  EXPECT_EQ(SkfKeyToBlob(good.get(), SKF_ALG_RSA, 1, nullptr), kBadParam);
}

// ---- SM2 ----
TEST(SkfEccBlobs, PublicAndPrivateBlobsToOpenSslAndBack) {
  // The public and private SM2 blobs are separate structures, so the key is split over two records
  // and joined again only for the check by OpenSSL.
  PkeyPtr ossl = GenSm2();
  ASSERT_TRUE(ossl);
  const Bytes pubBytes = Exact(EccPublicBlob(ossl.get()));
  ECCPRIVATEKEYBLOB priv;
  // PutRight fills the end of the 64-byte field. The zeros from this memset remain in front of the
  // 32-byte number and become part of the bytes compared at the end.
  std::memset(&priv, 0, sizeof priv);
  priv.BitLen = 256;
  PutRight(priv.PrivateKey, 64, ossl.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  const Bytes privBytes = Exact(priv);

  auto pubRec = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfRsaBlobToKey(pubBytes.data(), SKF_ALG_SM2_1, 0, pubRec.get()), 0u);
  EXPECT_EQ(pubRec->u4AlgId, 2u);
  EXPECT_EQ(pubRec->u4KeyLen, 32u);
  EXPECT_TRUE(AllZero(pubRec->key.sm2.d, 32));
  auto privRec = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfRsaBlobToKey(privBytes.data(), SKF_ALG_SM2_1, 1, privRec.get()), 0u);
  EXPECT_EQ(privRec->u4KeyLen, 32u);
  // The 64 bytes run from x straight into y, which relies on the two fields lying next to each
  // other in the record. The private blob carries no point, so there is nothing to fill them with.
  EXPECT_TRUE(AllZero(privRec->key.sm2.x, 64));  // x and y stay zero

  // x || y of the public record and d of the private one are OpenSSL's key.
  const Bytes point(pubRec->key.sm2.x, pubRec->key.sm2.x + 64);
  const Bytes d(privRec->key.sm2.d, privRec->key.sm2.d + 32);
  // The point comes from one record and d from the other, so the new key is consistent only if
  // both conversions were right.
  PkeyPtr fromRecords = kvtest::OsslKey("SM2", "SM2", point, 32, d);
  ASSERT_TRUE(fromRecords);
  EXPECT_EQ(EVP_PKEY_eq(fromRecords.get(), ossl.get()), 1);
  // The equality above looks at the public point. Only the pairwise check ties d to it, by
  // computing the point that belongs to d.
  PctxPtr check(EVP_PKEY_CTX_new(fromRecords.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);

  Bytes pubBack(SKF_ECC_PUB_BLOB_SIZE, 0xEE), privBack(SKF_ECC_PRI_BLOB_SIZE, 0xEE);
  ASSERT_EQ(SkfKeyToBlob(pubRec.get(), SKF_ALG_SM2_1, 0, pubBack.data()), 0u);
  ASSERT_EQ(SkfKeyToBlob(privRec.get(), SKF_ALG_SM2_1, 1, privBack.data()), 0u);
  EXPECT_EQ(pubBack, pubBytes);
  EXPECT_EQ(privBack, privBytes);
}

// 256 bits in a blob and 32 bytes in a record are the accepted SM2 lengths; both loops try values
// around them and extreme ones.
TEST(SkfEccBlobs, RefusedLengths) {
  PkeyPtr ossl = GenSm2();
  ASSERT_TRUE(ossl);
  // 255 and 257 are the direct neighbours of the valid length. 512 bits would fill the 64-byte
  // coordinate field completely, so fitting into the field is not enough.
  for (u32 bitLen : {0u, 128u, 255u, 257u, 384u, 512u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bitLen);
    ECCPUBLICKEYBLOB blob = EccPublicBlob(ossl.get());
    blob.BitLen = bitLen;
    auto rec = std::make_unique<BlkAsymKeyTag>();
    std::memset(rec.get(), 0xA5, sizeof *rec);
    EXPECT_EQ(SkfRsaBlobToKey(Exact(blob).data(), SKF_ALG_SM2_1, 0, rec.get()), kBadParam);
    EXPECT_TRUE(AllZero(rec.get(), sizeof *rec));
  }
  // The record counts bytes where the blob counts bits, so 256, right for a blob, is wrong here.
  for (u32 keyLen : {0u, 31u, 33u, 64u, 256u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(keyLen);
    auto rec = std::make_unique<BlkAsymKeyTag>();
    // Nonzero bytes in the numbers: a blob of zeros afterwards can then only come from clearing,
    // not from copying an empty key.
    std::memset(rec.get(), 0x11, sizeof *rec);
    rec->u4AlgId = 2;
    rec->u4KeyLen = keyLen;
    for (u32 isPrivate : {0u, 1u}) {
      const u32 size = isPrivate ? SKF_ECC_PRI_BLOB_SIZE : SKF_ECC_PUB_BLOB_SIZE;
      Bytes blob(size, 0xEE);
      EXPECT_EQ(SkfKeyToBlob(rec.get(), SKF_ALG_SM2_1, isPrivate, blob.data()), kBadParam);
      EXPECT_TRUE(AllZero(blob.data(), size));
    }
  }
}

// ---- SM2 ciphertexts: GM/T 0009 DER SEQUENCE { x, y INTEGER, C3, C2 OCTET STRING } ----
struct Sm2Parts {
  Bytes x, y, c3, c2;
};

struct SeqFree {
  // Frees the elements together with the stack; freeing the stack alone would leak each ASN1_TYPE
  // in it.
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};

// Taken apart with OpenSSL's ASN.1 reader.
bool SplitDer(const Bytes& der, Sm2Parts* parts) {
  // d2i moves the pointer it is given past what it has read, hence the separate variable.
  const unsigned char* p = der.data();
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> seq(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return false;
  Bytes* coords[2] = {&parts->x, &parts->y};
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    if (ASN1_TYPE_get(t) != V_ASN1_INTEGER) return false;
    BnPtr bn(ASN1_INTEGER_to_BN(t->value.integer, nullptr));
    coords[i]->assign(32, 0);
    // A DER INTEGER has no fixed width: leading zeros are dropped, and a 00 is added before a top
    // bit that is set. The number is therefore padded back to 32 bytes, so a 31-byte coordinate
    // gets one 00 in front. A number that needs more than 32 bytes makes the call return -1.
    if (!bn || BN_bn2binpad(bn.get(), coords[i]->data(), 32) < 0) return false;
  }
  Bytes* octets[2] = {&parts->c3, &parts->c2};
  for (int i = 0; i < 2; ++i) {
    // The octet strings follow the two integers, so C3 is element 2 and C2 element 3.
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), 2 + i);
    if (ASN1_TYPE_get(t) != V_ASN1_OCTET_STRING) return false;
    const ASN1_OCTET_STRING* s = t->value.octet_string;
    *octets[i] = Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  }
  return true;
}

// Rebuilt with OpenSSL's ASN.1 writer.
Bytes JoinDer(const Sm2Parts& parts) {
  // The sequence owns what is pushed into it, and each ASN1_TYPE owns the value set in it, so one
  // free at the end releases everything.
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> seq(sk_ASN1_TYPE_new_null());
  for (const Bytes* coord : {&parts.x, &parts.y}) {
    // Through a BIGNUM, so that the writer produces the minimal INTEGER form from the fixed 32
    // bytes.
    BnPtr bn(BN_bin2bn(coord->data(), static_cast<int>(coord->size()), nullptr));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
    sk_ASN1_TYPE_push(seq.get(), t);
  }
  for (const Bytes* octets : {&parts.c3, &parts.c2}) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, octets->data(), static_cast<int>(octets->size()));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq.get(), t);
  }
  // A null output pointer makes i2d allocate the buffer itself, which is why it has to be released
  // with OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &out);
  // A failed encoding has a negative length and yields an empty vector.
  Bytes der(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return der;
}

// The GM/T 0016 cipher blob of the parts, in an exact-size buffer.
Bytes CipherBlobOf(const Sm2Parts& parts) {
  // The zero fill supplies the first 32 bytes of both 64-byte coordinate fields. The header takes
  // 64 + 64 + 32 + 4 = 164 bytes, so a 16-byte C2 gives a blob of 180.
  Bytes blob(SKF_ECC_CIPHER_HEADER + parts.c2.size(), 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  std::memcpy(b->XCoordinate + 32, parts.x.data(), 32);
  std::memcpy(b->YCoordinate + 32, parts.y.data(), 32);
  std::memcpy(b->HASH, parts.c3.data(), 32);
  const u32 len = static_cast<u32>(parts.c2.size());
  std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, 4);
  // Copied through the vector's own pointer and an offset, since the cipher's length varies and
  // its bytes run to the end of the buffer.
  std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, Cipher), parts.c2.data(), len);
  return blob;
}

// The parameter is the message length in bytes, which is also the length of C2.
class SkfCipherBlob : public ::testing::TestWithParam<size_t> {};

TEST_P(SkfCipherBlob, OpenSslCiphertextThroughBothConversionsDecrypts) {
  PkeyPtr key = GenSm2();
  ASSERT_TRUE(key);
  Bytes message(GetParam());
  // Neighbouring bytes differ (1, 8, 15, ...), so bytes shifted or swapped on the way would not
  // decrypt to the same message.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7 + 1);
  const Bytes der = kvtest::EvpSm2Crypt(key.get(), true, message);
  ASSERT_FALSE(der.empty());
  Sm2Parts parts;
  ASSERT_TRUE(SplitDer(der, &parts));
  ASSERT_EQ(parts.c2.size(), message.size());
  const Bytes blob = CipherBlobOf(parts);

  // Blob -> raw x || y || C3 || C2.
  u32 rawLen = 0;
  // With a null output the call only reports the size needed, here 96 bytes for x, y and C3 plus
  // the cipher.
  ASSERT_EQ(SkfEccCipherToRaw(blob.data(), static_cast<u32>(blob.size()), nullptr, &rawLen), 0u);
  ASSERT_EQ(rawLen, 96 + message.size());
  Bytes raw(rawLen);
  // Now rawLen goes in as the capacity of the buffer; the query above has set it to exactly the
  // right value.
  ASSERT_EQ(SkfEccCipherToRaw(blob.data(), static_cast<u32>(blob.size()), raw.data(), &rawLen), 0u);
  Bytes expectedRaw = parts.x;
  for (const Bytes* part : {&parts.y, &parts.c3, &parts.c2})
    expectedRaw.insert(expectedRaw.end(), part->begin(), part->end());
  EXPECT_EQ(raw, expectedRaw);

  // Raw -> blob, written over stale bytes, equals the blob laid out here.
  Bytes again(blob.size(), 0x5A);
  ASSERT_EQ(SkfRawToEccCipher(raw.data(), rawLen, again.data()), 0u);
  EXPECT_EQ(again, blob);

  // The DER rebuilt from the written blob decrypts with OpenSSL.
  Sm2Parts fromBlob;
  const auto* b = reinterpret_cast<const ECCCIPHERBLOB*>(again.data());
  fromBlob.x = Bytes(b->XCoordinate + 32, b->XCoordinate + 64);
  fromBlob.y = Bytes(b->YCoordinate + 32, b->YCoordinate + 64);
  fromBlob.c3 = Bytes(b->HASH, b->HASH + 32);
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, again.data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
  fromBlob.c2 = Bytes(again.data() + 164, again.data() + 164 + cipherLen);
  // SM2 decryption recomputes the hash C3 over the point and the message, so this result depends
  // on all four parts having survived both conversions.
  EXPECT_EQ(kvtest::EvpSm2Crypt(key.get(), false, JoinDer(fromBlob)), message);
}

// The SM2 key stream is made in SM3 blocks of 32 bytes: 1 and 16 use part of one block, 32 exactly
// one, 100 and 1000 several.
INSTANTIATE_TEST_SUITE_P(MessageLengths, SkfCipherBlob, ::testing::Values(1, 16, 32, 100, 1000));

TEST(SkfCipherBlobs, OutputBufferRule) {
  Sm2Parts parts{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(16, 4)};
  const Bytes blob = CipherBlobOf(parts);
  const u32 blobLen = static_cast<u32>(blob.size());
  u32 len = 0;
  ASSERT_EQ(SkfEccCipherToRaw(blob.data(), blobLen, nullptr, &len), 0u);
  // 32 + 32 + 32 + 16 bytes: no padding and no length field in the raw form.
  EXPECT_EQ(len, 112u);
  Bytes out(111, 0xEE);
  // One byte too few. The length stays at 111 after the refusal and is not raised to the 112
  // needed, so a caller learns the size only from the query with a null output.
  len = 111;
  EXPECT_EQ(SkfEccCipherToRaw(blob.data(), blobLen, out.data(), &len), 0x0A000020u);
  EXPECT_EQ(len, 111u);
  EXPECT_EQ(out, Bytes(111, 0xEE));
  EXPECT_EQ(SkfEccCipherToRaw(nullptr, blobLen, out.data(), &len), kBadParam);
  EXPECT_EQ(SkfEccCipherToRaw(blob.data(), blobLen, out.data(), nullptr), kBadParam);
}

// A cipher length that runs past the blob's buffer or beyond the cap, or a
// sum that would wrap in 32 bits, is refused before anything is read past
// the header or written.
TEST(SkfCipherBlobs, LengthsThatDoNotFit) {
  Sm2Parts parts{Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes(16, 4)};
  Bytes blob = CipherBlobOf(parts);
  // 164 + 16 = 180, so 179 is one short. The claimed buffer length 0xFFFFFFFF leaves the cap, and
  // not the buffer, to refuse the cipher just above it. 0xFFFFFFA0 + 96 and 0xFFFFFF5C + 164 are
  // both exactly 2^32, which is 0 in 32 bits and would look like a tiny length.
  const struct {
    const char* name;
    u32 cipherLen;
    u32 blobLen;
  } cases[] = {
      {"BufferOneShort", 16, 179},
      {"ShorterThanHeader", 16, 163},
      {"EmptyBuffer", 16, 0},
      {"AboveCap", SKF_ECC_CIPHER_MAX + 1, 0xFFFFFFFF},
      {"WrapsWith96", 0xFFFFFFA0, 0xFFFFFFFF},
      {"WrapsWith164", 0xFFFFFF5C, 0xFFFFFFFF},
      {"Largest", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the length field changes; the actual cipher stays 16 bytes long. With the huge claimed
    // lengths the buffer therefore ends after 180 bytes, and trusting the field would mean reading
    // outside it.
    std::memcpy(blob.data() + SKF_ECC_CIPHER_LEN_AT, &c.cipherLen, 4);
    // A blob shorter than its header: only the bytes it has (at least one,
    // so that the pointer is not null).
    const Bytes held(blob.begin(),
                     blob.begin() + std::max<size_t>(1, std::min<size_t>(c.blobLen, blob.size())));
    u32 len = 0;
    // Refused in the size query too, so a caller does not allocate by a false length. The length
    // variable keeps its value.
    EXPECT_EQ(SkfEccCipherToRaw(held.data(), c.blobLen, nullptr, &len), kBadLength);
    EXPECT_EQ(len, 0u);
    Bytes out(64, 0xEE);
    len = 64;
    EXPECT_EQ(SkfEccCipherToRaw(held.data(), c.blobLen, out.data(), &len), kBadLength);
    EXPECT_EQ(out, Bytes(64, 0xEE));
  }
  // The cap itself fits.
  parts.c2.assign(SKF_ECC_CIPHER_MAX, 0x77);
  const Bytes big = CipherBlobOf(parts);
  u32 len = 0;
  EXPECT_EQ(SkfEccCipherToRaw(big.data(), static_cast<u32>(big.size()), nullptr, &len), 0u);
  EXPECT_EQ(len, SKF_ECC_CIPHER_MAX + 96);
}

TEST(SkfCipherBlobs, RawLengths) {
  // An empty cipher: a blob of exactly its header.
  Bytes raw(96);
  // The values 1 to 96 are distinct and nonzero, so each byte's place in the blob can be told
  // apart from the others and from padding.
  for (u32 i = 0; i < 96; ++i) raw[i] = static_cast<u8>(i + 1);
  Bytes blob(SKF_ECC_CIPHER_HEADER, 0xEE);
  ASSERT_EQ(SkfRawToEccCipher(raw.data(), 96, blob.data()), 0u);
  Bytes expected(SKF_ECC_CIPHER_HEADER, 0);
  // x goes to 32..63, behind its padding. The next 64 raw bytes can be copied in one piece: y
  // fills 96..127, the second half of its field, and C3 follows directly at 128..159. The cipher
  // length at 160 stays zero.
  std::memcpy(expected.data() + 32, raw.data(), 32);
  std::memcpy(expected.data() + 96, raw.data() + 32, 64);
  EXPECT_EQ(blob, expected);

  // 96 bytes of x, y and C3 are the minimum; 95 is one short.
  for (u32 rawLen : {0u, 95u}) {
    SCOPED_TRACE(rawLen);
    Bytes out(SKF_ECC_CIPHER_HEADER, 0xEE);
    EXPECT_EQ(SkfRawToEccCipher(raw.data(), rawLen, out.data()), kBadLength);
    EXPECT_EQ(out, Bytes(SKF_ECC_CIPHER_HEADER, 0xEE));
  }
  // One cipher byte above the cap. The output has room for the header alone, so the refusal has to
  // come before any cipher byte is written.
  Bytes large(96 + SKF_ECC_CIPHER_MAX + 1, 0x33);
  Bytes out(SKF_ECC_CIPHER_HEADER, 0xEE);
  EXPECT_EQ(SkfRawToEccCipher(large.data(), static_cast<u32>(large.size()), out.data()),
            kBadLength);
  EXPECT_EQ(out, Bytes(SKF_ECC_CIPHER_HEADER, 0xEE));
  EXPECT_EQ(SkfRawToEccCipher(nullptr, 96, out.data()), kBadParam);
  EXPECT_EQ(SkfRawToEccCipher(raw.data(), 96, nullptr), kBadParam);
}

// The enveloped key pair carries a public-key blob at 76 and a cipher blob at
// 208: both read with the conversions at their offsets.
TEST(SkfEnvelopedKeyBlob, PartsConvertInPlace) {
  PkeyPtr key = GenSm2();
  ASSERT_TRUE(key);
  const Bytes sessionKey(16, 0x42);
  Sm2Parts parts;
  ASSERT_TRUE(SplitDer(kvtest::EvpSm2Crypt(key.get(), true, sessionKey), &parts));
  const Bytes cipherBlob = CipherBlobOf(parts);
  // 208 bytes up to the cipher blob, then 164 + 16, make 388 in all. There is nothing spare at the
  // end, so a read beyond the cipher would leave the buffer.
  Bytes env(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipherBlob.size(), 0);
  auto* e = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
  // The conversions get pointers to the inner blobs and do not see these leading fields.
  e->Version = 1;
  e->ulSymmAlgID = 0x00000401;
  e->ulBits = 256;
  e->PubKey = EccPublicBlob(key.get());
  std::memcpy(env.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), cipherBlob.data(),
              cipherBlob.size());

  auto rec = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfRsaBlobToKey(env.data() + offsetof(ENVELOPEDKEYBLOB, PubKey), SKF_ALG_SM2_1, 0,
                            rec.get()),
            0u);
  // Without a d argument this is a public key, enough for the comparison with the generated pair.
  PkeyPtr pub = kvtest::OsslKey("SM2", "SM2", Bytes(rec->key.sm2.x, rec->key.sm2.x + 64), 32);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
  const u32 cipherAt = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
  Bytes raw(96 + 16);
  u32 rawLen = static_cast<u32>(raw.size());
  // The length passed is what remains from the cipher blob onward, 388 - 208 = 180. Passing the
  // size of the whole envelope would claim 208 bytes that do not exist.
  ASSERT_EQ(SkfEccCipherToRaw(env.data() + cipherAt, static_cast<u32>(env.size()) - cipherAt,
                              raw.data(), &rawLen),
            0u);
  EXPECT_EQ(Bytes(raw.begin() + 96, raw.end()), parts.c2);
}

}  // namespace
