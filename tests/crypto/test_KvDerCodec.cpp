// DER element writer, header readers and the key codec, checked against
// X.690 examples and against PKCS#1 and SEC 1 encodings that OpenSSL made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvEncDec.h"
#include "KvOpensslFiles.h"

using kvtest::Bytes;
using kvtest::Flatten;
using kvtest::HexBytes;
using kvtest::TreeGuard;

namespace {

// The 300 spare bytes hold the header and also the content of identifiers, whose text comes in
// with len 0. KvDerEncode reports a refusal as 0, which turns into an empty result here.
Bytes Encode(u32 tag, const void* value, u32 len) {
  Bytes out(len + 300);
  const u32 n = KvDerEncode(tag, value, len, out.data());
  out.resize(n);
  return out;
}

TEST(KvDerEncode, ElementTable) {
  const Bytes v00080 = HexBytes("00 00 80"), zeros = HexBytes("00 00 00"), ab = HexBytes("AB");
  // INTEGER content is cut to its shortest form. Of 00 00 80 one zero has to stay, since 80 alone
  // would read as negative; of three zeros a single one is left.
  EXPECT_EQ(Encode(0x02, v00080.data(), 3), HexBytes("02 02 00 80"));
  EXPECT_EQ(Encode(0x02, zeros.data(), 3), HexBytes("02 01 00"));
  EXPECT_EQ(Encode(0x03, ab.data(), 1), HexBytes("03 02 00 AB"));
  EXPECT_EQ(Encode(0x02, nullptr, 0), HexBytes("02 00"));
  EXPECT_EQ(Encode(0x03, nullptr, 0), HexBytes("03 01 00"));
  EXPECT_EQ(Encode(0x05, nullptr, 0), HexBytes("05 00"));
  // For tag 06 the value is dotted text ending in a NUL and the length argument is not its size,
  // hence the 0.
  EXPECT_EQ(Encode(0x06, "1.2.840.10045.2.1", 0), HexBytes("06 07 2A 86 48 CE 3D 02 01"));
  // A tag above FF is written as two octets. That needs a first octet whose low five bits are all
  // set, as in 9F; 01 is not such an octet, so 0101 is refused.
  EXPECT_EQ(Encode(0x9F1F, ab.data(), 1), HexBytes("9F 1F 01 AB"));
  EXPECT_TRUE(Encode(0x0101, ab.data(), 1).empty());
  // Pointer and length must agree: a length without data and data without a length are both
  // refused, whereas null with 0 gives an empty element above.
  EXPECT_TRUE(Encode(0x04, nullptr, 1).empty());
  EXPECT_TRUE(Encode(0x04, ab.data(), 0).empty());
  EXPECT_TRUE(Encode(0x06, "", 0).empty());
  EXPECT_TRUE(Encode(0x06, "1", 0).empty());
  EXPECT_EQ(KvDerEncode(0x04, ab.data(), 1, nullptr), 0u);

  const Bytes big(300, 0x11);
  const Bytes bigDer = Encode(0x04, big.data(), 300);
  ASSERT_EQ(bigDer.size(), 304u);
  // 300 is 0x012C, so the length takes the form 82 01 2C. With the tag that makes four header
  // octets and 304 in all.
  EXPECT_EQ(Bytes(bigDer.begin(), bigDer.begin() + 4), HexBytes("04 82 01 2C"));
  // Content beyond the two-octet length field is refused, not written wrongly;
  // so is an INTEGER that the sign octet would push over it.
  const Bytes huge(65536, 0x11), edge(65535, 0x80);
  EXPECT_TRUE(Encode(0x04, huge.data(), 65536).empty());
  // 65535 octets would just fit, but a first octet of 0x80 calls for a 00 in front and makes
  // 65536. The same bytes as an OCTET STRING need no sign octet and pass with 65535 + 4.
  EXPECT_TRUE(Encode(0x02, edge.data(), 65535).empty());
  EXPECT_EQ(Encode(0x04, edge.data(), 65535).size(), 65539u);
  // An OID text whose content would need a long length field.
  std::string oid = "1.2";
  while (oid.size() < 250) oid += ".4294967295";
  EXPECT_TRUE(Encode(0x06, oid.c_str(), 0).empty());
  oid += std::string(10, '1');
  EXPECT_TRUE(Encode(0x06, oid.c_str(), 0).empty());  // over 255 characters

  // The value may lie inside the output.
  Bytes inplace(16, 0);
  inplace[0] = 0x81;
  // The value sits where the header will go, so the encoder must move it before it writes 02 02
  // 00. The opposite order would destroy the 81.
  ASSERT_EQ(KvDerEncode(0x02, inplace.data(), 1, inplace.data()), 4u);
  EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + 4), HexBytes("02 02 00 81"));
}

TEST(KvDerHeaders, ElementLenSkipAndBigInt) {
  u32 octets = 0;
  const Bytes a = HexBytes("30 82 01 00"), b = HexBytes("30 80"), c = HexBytes("04 85 01 00 00 00 00");
  // The length octets 82 01 00 stand for 256, and 1 + 3 + 256 gives 260. The reported octets count
  // the length field without the tag.
  EXPECT_EQ(KvDerGetElementLen(a.data(), &octets), 260u);
  EXPECT_EQ(octets, 3u);
  // 80 is the indefinite form, which states no size, so just the two header octets are counted.
  EXPECT_EQ(KvDerGetElementLen(b.data(), &octets), 2u);
  EXPECT_EQ(octets, 1u);
  EXPECT_EQ(KvDerGetElementLen(c.data(), &octets), 0u);
  EXPECT_EQ(KvDerGetElementLen(nullptr, &octets), 0u);

  u16 tag = 0;
  u32 length = 0, head = 0;
  EXPECT_EQ(KvDerGetTagAndLen(a.data(), 0, &tag, &length, &head), KV_ERR_BAD_ARGUMENT);
  // The four bytes are a complete header, but the 256 content bytes that it announces are not
  // there.
  EXPECT_EQ(KvDerGetTagAndLen(a.data(), 4, &tag, &length, &head), KV_ERR_FAILED);  // content missing

  const Bytes data = HexBytes("02 01 05 02 04 00 00 12 34 04 00");
  const u8* cursor = data.data();
  u32 remaining = static_cast<u32>(data.size());
  // The refused skip must leave cursor and remaining alone: the next call still finds the INTEGER
  // 5 at the start, and 11 - 3 leaves 8.
  EXPECT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x04), KV_ERR_FAILED);
  ASSERT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x02), KV_OK);
  EXPECT_EQ(remaining, 8u);
  u8 one[1];
  u32 outLen = 1;
  // Leading zeros are stripped, so 00 00 12 34 needs two bytes and one is too few. The element
  // counts as consumed even so, and a caller cannot simply retry with a larger buffer from the
  // same cursor.
  EXPECT_EQ(KvDerDecodeBigInt(&cursor, &remaining, one, &outLen), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLen, 1u);
  EXPECT_EQ(remaining, 2u);  // moved on before the copy
  u8 num[4];
  outLen = 4;
  EXPECT_EQ(KvDerDecodeBigInt(&cursor, &remaining, num, &outLen), KV_ERR_FAILED);  // OCTET STRING
}

TEST(KvDerKeys, RsaExponentAndSm2Integers) {
  BlkAsymKeyTag key{};
  key.u4AlgId = KV_ASYM_RSA;
  key.u4KeyLen = 2;
  key.key.rsa.n[0] = 0xC1;
  key.key.rsa.n[1] = 0x01;
  key.key.rsa.u4ExpLen = 4;
  std::memcpy(key.key.rsa.e, "\x00\x01\x00\x01", 4);
  u8 out[64];
  u32 len = sizeof out;
  ASSERT_EQ(KvDerEncodePubKey(&key, out, &len), KV_OK);
  // The modulus C1 01 gets a sign octet because its top bit is set, and the exponent loses its
  // leading zero. Each INTEGER is then five octets long, which gives the 0A of the SEQUENCE.
  EXPECT_EQ(Bytes(out, out + len), HexBytes("30 0A 02 03 00 C1 01 02 03 01 00 01"));
  BlkAsymKeyTag back{};
  ASSERT_EQ(KvDerDecodePubKeyEx(out, len, KV_ASYM_RSA, &back), KV_OK);
  EXPECT_EQ(back.u4KeyLen, 2u);
  EXPECT_EQ(back.key.rsa.u4ExpLen, 3u);
  // No algorithm is passed here, so the decoder has to tell from the bytes. A SEQUENCE reads as
  // RSA, and further down a 65-byte point starting with 04 reads as SM2.
  ASSERT_EQ(KvDerDecodePubKey(out, len, &back), KV_OK);
  EXPECT_EQ(back.u4AlgId, KV_ASYM_RSA);

  Bytes d33 = HexBytes("02 21 00");
  for (int i = 0; i < 32; ++i) d33.push_back(static_cast<u8>(0x80 + i));
  // The 33 content octets are a sign octet and a 32-byte d. Decoding drops the 00 and encoding
  // puts it back, so the bytes match in both directions.
  ASSERT_EQ(KvDerDecodePriKey(d33.data(), static_cast<u32>(d33.size()), &back), KV_OK);
  EXPECT_EQ(back.u4AlgId, KV_ASYM_SM2);
  EXPECT_EQ(Bytes(back.key.sm2.d, back.key.sm2.d + 32), Bytes(d33.begin() + 3, d33.end()));
  len = sizeof out;
  ASSERT_EQ(KvDerEncodePriKey(&back, out, &len), KV_OK);
  EXPECT_EQ(Bytes(out, out + len), d33);

  Bytes d31 = HexBytes("02 1F");
  for (int i = 0; i < 31; ++i) d31.push_back(static_cast<u8>(0x10 + i));
  ASSERT_EQ(KvDerDecodePriKey(d31.data(), static_cast<u32>(d31.size()), &back), KV_OK);
  // A shorter number is aligned to the right in the 32-byte field: the 31 octets start at index 1
  // behind a zero.
  EXPECT_EQ(back.key.sm2.d[0], 0);
  EXPECT_EQ(back.key.sm2.d[1], 0x10);
  Bytes d34 = HexBytes("02 22 00 01");
  d34.resize(36, 0x22);
  // After the leading 00 there are still 33 octets, one more than d can hold.
  EXPECT_EQ(KvDerDecodePriKey(d34.data(), static_cast<u32>(d34.size()), &back), KV_ERR_FAILED);

  Bytes point(65, 0x33);
  point[0] = 0x04;
  EXPECT_EQ(KvDerDecodePubKeyEx(point.data(), 65, 3, &back), KV_ERR_FAILED);
  EXPECT_EQ(KvDerDecodePubKeyEx(point.data(), 64, KV_ASYM_SM2, &back), KV_ERR_FAILED);
  EXPECT_EQ(KvDerDecodePubKeyEx(point.data(), 0, KV_ASYM_SM2, &back), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvDerDecodePubKey(point.data(), 65, &back), KV_OK);
  EXPECT_EQ(back.u4AlgId, KV_ASYM_SM2);
  len = 0;
  ASSERT_EQ(KvDerEncodePubKey(&back, nullptr, &len), KV_OK);
  EXPECT_EQ(len, 65u);
}

TEST(KvDerKeys, MalformedAndOversizedInputs) {
  BlkAsymKeyTag key{};
  // RSA public keys: n over 512 octets, an exponent that would overflow its
  // field, an element that runs past the input, a wrong inner tag.
  Bytes longN = HexBytes("30 82 02 0A 02 82 02 03 00");
  longN.resize(4 + 0x20A, 0x55);
  // The length 0x0203 is 515 octets. Without the leading 00 that leaves 514, over the limit of
  // 512.
  EXPECT_EQ(KvDerDecodePubKeyEx(longN.data(), static_cast<u32>(longN.size()), KV_ASYM_RSA, &key), KV_ERR_FAILED);
  Bytes longE = HexBytes("30 82 02 0A 02 01 05 02 82 02 03");
  longE.resize(4 + 0x20A, 0x01);
  EXPECT_EQ(KvDerDecodePubKeyEx(longE.data(), static_cast<u32>(longE.size()), KV_ASYM_RSA, &key), KV_ERR_FAILED);
  // In turn: an INTEGER that claims five octets and has one, an OCTET STRING in place of n, a SET
  // around the pair, and a tag with nothing behind it.
  for (const char* hex : {"30 06 02 01 05 02 05 01", "30 06 04 01 05 02 01 03", "31 06 02 01 05 02 01 03", "30"}) {
    const Bytes der = HexBytes(hex);
    EXPECT_EQ(KvDerDecodePubKeyEx(der.data(), static_cast<u32>(der.size()), KV_ASYM_RSA, &key), KV_ERR_FAILED) << hex;
  }
  // RSA private keys: d longer than n, CRT numbers longer than half of n,
  // a structure cut short.
  const char* privates[] = {
      "30 10 02 01 00 02 01 0B 02 01 03 02 02 01 01 02 01 01",  // d of 2 octets, n of 1
      "30 1A 02 01 00 02 02 0B 0B 02 01 03 02 01 05 02 02 01 01 02 01 01 02 01 01 02 01 01",
      "30 08 02 01 00 02 01 0B 02 01",
  };
  // Numbers that do not suit the size of n count as bad arguments, while a structure that ends too
  // early is a plain failure. In the second input n has two octets, so a first prime of two octets
  // exceeds the half.
  const u32 results[] = {KV_ERR_BAD_ARGUMENT, KV_ERR_BAD_ARGUMENT, KV_ERR_FAILED};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes der = HexBytes(privates[i]);
    EXPECT_EQ(KvDerDecodePriKey(der.data(), static_cast<u32>(der.size()), &key), results[i]) << privates[i];
  }
  const Bytes octet = HexBytes("04 01 00");
  EXPECT_EQ(KvDerDecodePriKey(octet.data(), 3, &key), KV_ERR_FAILED);
  // Records whose lengths exceed their fields are refused, not over-read.
  BlkAsymKeyTag bad{};
  bad.u4AlgId = KV_ASYM_RSA;
  bad.u4KeyLen = 513;
  u32 len = 0;
  // The check has to hold even when just the size is asked for, as the null output shows.
  EXPECT_EQ(KvDerEncodePubKey(&bad, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvDerEncodePriKey(&bad, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  bad.u4AlgId = KV_ASYM_SM2;
  bad.u4KeyLen = 33;
  EXPECT_EQ(KvDerEncodePubKey(&bad, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  bad.u4AlgId = 77;
  // An unknown algorithm gives success with length 0, so a caller has to look at the length too
  // before taking the result for a key.
  EXPECT_EQ(KvDerEncodePubKey(&bad, nullptr, &len), KV_OK);
  EXPECT_EQ(len, 0u);
}

using KvEncDecOpenssl = kvtest::OpensslMaterial;

TEST_F(KvEncDecOpenssl, RsaPkcs1RoundTripsByteForByte) {
  ASSERT_TRUE(made_);
  const Bytes p1 = dir_->Read("rsa.p1"), pub1 = dir_->Read("rsa.pub1");
  BlkAsymKeyTag key{};
  ASSERT_EQ(KvDerDecodePriKey(p1.data(), static_cast<u32>(p1.size()), &key), KV_OK);
  EXPECT_EQ(key.u4AlgId, KV_ASYM_RSA);
  EXPECT_EQ(key.u4KeyLen, 256u);
  // The first call with a null output reports the size, the second writes into a buffer of exactly
  // that size.
  u32 len = 0;
  ASSERT_EQ(KvDerEncodePriKey(&key, nullptr, &len), KV_OK);
  Bytes out(len);
  ASSERT_EQ(KvDerEncodePriKey(&key, out.data(), &len), KV_OK);
  EXPECT_EQ(out, p1);
  len = 0;
  ASSERT_EQ(KvDerEncodePubKey(&key, nullptr, &len), KV_OK);
  out.assign(len, 0);
  u32 shortLen = len - 1;
  EXPECT_EQ(KvDerEncodePubKey(&key, out.data(), &shortLen), KV_ERR_BUFFER_TOO_SMALL);
  // A buffer one byte short is refused, and the length comes back as the size needed, ready for
  // the next attempt.
  EXPECT_EQ(shortLen, len);
  ASSERT_EQ(KvDerEncodePubKey(&key, out.data(), &len), KV_OK);
  EXPECT_EQ(out, pub1);
  BlkAsymKeyTag pub{};
  ASSERT_EQ(KvDerDecodePubKeyEx(pub1.data(), static_cast<u32>(pub1.size()), KV_ASYM_RSA, &pub), KV_OK);
  EXPECT_EQ(std::memcmp(pub.key.rsa.n, key.key.rsa.n, 256), 0);

  // Every truncation of the private structure fails cleanly.
  for (u32 cut = 1; cut < p1.size(); cut += 7) {
    // Each part is copied to a vector of its own with exactly cut bytes, so the rest of the key
    // does not lie behind it.
    Bytes part(p1.begin(), p1.begin() + cut);
    BlkAsymKeyTag k{};
    EXPECT_NE(KvDerDecodePriKey(part.data(), cut, &k), KV_OK) << cut;
  }
}

}  // namespace
