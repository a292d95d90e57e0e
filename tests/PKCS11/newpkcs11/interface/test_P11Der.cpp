// The DER writer and reader: length forms, the PrivateKeyInfo wrapper, the
// bounded header reader and malformed RSA keys.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "P11Der.h"
#include "P11TmplTestUtil.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

// Exercises the encoders and readers on byte strings spelled out by hand, so that a mistake shared
// by writer and reader still shows. Encoders are called in the PKCS #11 two-step way: a
// length-only call with a null output first, then a call that hands back an allocated buffer. Take
// copies that buffer into a vector and frees it at once. Wrapped keys then go back through the
// PrivateKeyInfo parser, the RSA decoder and the template import, and damaged variants are made by
// changing a few bytes of a good encoding.
const Bytes kRsaAlgorithmId = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                               0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// Ends the ownership of an encoder's buffer: the bytes are copied before P11DerFree gets the
// pointer with its length, so the caller must not use p afterwards. Tests that read the same out
// and len again first fill them with another encoder call.
Bytes Take(CK_BYTE* p, CK_ULONG len) {
  Bytes out(p, p + len);
  P11DerFree(p, len);
  return out;
}

// The lengths sit on both sides of each change of form. Up to 127 one byte holds the length; 128
// needs 0x81 and one byte, 256 needs 0x82 and two, 65536 needs 0x83 and three.
TEST(P11Der, IntegerLengthForms) {
  struct Case {
    CK_ULONG len;
    Bytes header;
  } cases[] = {{127, {0x02, 0x7F}},
               {128, {0x02, 0x81, 0x80}},
               {255, {0x02, 0x81, 0xFF}},
               {256, {0x02, 0x82, 0x01, 0x00}},
               {65535, {0x02, 0x82, 0xFF, 0xFF}},
               {65536, {0x02, 0x83, 0x01, 0x00, 0x00}}};
  for (const Case& c : cases) {
    // Every content byte has its top bit set, yet the expected size is just header plus content,
    // so a zero byte put in front by the encoder would fail the size check.
    Bytes content(c.len, 0xA5);
    CK_ULONG queried = 0;
    ASSERT_EQ(BerEncodeInteger(CK_TRUE, nullptr, &queried, content.data(), c.len), CKR_OK);
    CK_BYTE* out = nullptr;
    CK_ULONG len = 0;
    ASSERT_EQ(BerEncodeInteger(CK_FALSE, &out, &len, content.data(), c.len), CKR_OK);
    EXPECT_EQ(len, queried);
    Bytes got = Take(out, len);
    // Has to be fatal: the next line builds a range of header.size() bytes from got, which would
    // run past the end of a shorter result.
    ASSERT_EQ(got.size(), c.header.size() + c.len);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.header.size()), c.header) << c.len;
    // The reader takes the same forms back.
    const CK_BYTE* content2 = nullptr;
    CK_ULONG contentLen = 0, elementLen = 0;
    ASSERT_EQ(BerReadHeader(got.data(), got.size(), &content2, &contentLen, &elementLen), CKR_OK);
    EXPECT_EQ(contentLen, c.len);
    // The element length counts the header too: for 128 content bytes it is 3 + 128 = 131, while
    // contentLen stays 128.
    EXPECT_EQ(elementLen, got.size());
  }
}

// BerEncodeInteger wraps the bytes as they are: 0x80 becomes 02 01 80, not the 02 02 00 80 that
// DER wants for a positive 128. The RSA encoder below is the one whose results carry that zero
// byte.
TEST(P11Der, IntegerStaysRawSequenceTagAndLimits) {
  CK_BYTE b = 0x80;
  CK_BYTE* out = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(BerEncodeInteger(CK_FALSE, &out, &len, &b, 1), CKR_OK);
  EXPECT_EQ(Take(out, len), (Bytes{0x02, 0x01, 0x80}));
  ASSERT_EQ(BerEncodeSequence(CK_FALSE, &out, &len, &b, 1), CKR_OK);
  EXPECT_EQ(Take(out, len), (Bytes{0x30, 0x01, 0x80}));
  EXPECT_EQ(BerEncodeSequence(CK_FALSE, nullptr, &len, &b, 1), CKR_ARGUMENTS_BAD);
  // 0xFFFFFF is the largest length that three length bytes can hold, so one more is refused even
  // when only the size is asked. The content pointer may be null here because a size query needs
  // only the length.
  EXPECT_EQ(BerEncodeSequence(CK_TRUE, nullptr, &len, nullptr, 0x1000000), CKR_FUNCTION_FAILED);
  ASSERT_EQ(BerEncodeSequence(CK_TRUE, nullptr, &len, nullptr, 0xFFFFFF), CKR_OK);
  // Five header bytes: the tag, 0x83 and three bytes of length.
  EXPECT_EQ(len, 0xFFFFFFu + 5);
}

// The first row is refused for its form alone: 0x84 announces four length bytes, and the length of
// 1 they give does fit the data. 0x80 is BER's indefinite length. The last row passes although its
// length of 1 would have fitted the short form, so the reader does not insist on the shortest
// encoding, and its 0x04 tag shows that the tag is left to the caller.
TEST(P11Der, ReadHeaderIsBoundedAndRefusesOtherLongForms) {
  struct Case {
    Bytes element;
    CK_RV rv;
  } cases[] = {
      {{0x30, 0x84, 0, 0, 0, 1, 0}, CKR_FUNCTION_FAILED},
      {{0x30, 0x80, 0}, CKR_FUNCTION_FAILED},
      {{0x30, 0x03, 1, 2}, CKR_FUNCTION_FAILED},       // content past the end
      {{0x30, 0x82, 0x01}, CKR_FUNCTION_FAILED},       // length bytes past the end
      {{0x30}, CKR_FUNCTION_FAILED},
      {{0x30, 0x00}, CKR_OK},
      {{0x04, 0x81, 0x01, 0xEE}, CKR_OK},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so ASan sees any read past the element.
    std::unique_ptr<CK_BYTE[]> copy(new CK_BYTE[c.element.size()]);
    std::memcpy(copy.get(), c.element.data(), c.element.size());
    CK_ULONG contentLen = 0, elementLen = 0;
    // The content pointer is an optional output: null is passed for it in the accepted rows as
    // well.
    EXPECT_EQ(BerReadHeader(copy.get(), c.element.size(), nullptr, &contentLen, &elementLen), c.rv);
  }
}

TEST(P11Der, WrapperOfAThreeByteKey) {
  const Bytes key = {0xAA, 0xBB, 0xCC};
  CK_ULONG queried = 0;
  ASSERT_EQ(P11DerWrapPrivateKeyInfo(CK_TRUE, nullptr, &queried, kRsaAlgorithmId.data(),
                                     kRsaAlgorithmId.size(), key.data(), key.size()),
            CKR_OK);
  CK_BYTE* out = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(P11DerWrapPrivateKeyInfo(CK_FALSE, &out, &len, kRsaAlgorithmId.data(),
                                     kRsaAlgorithmId.size(), key.data(), key.size()),
            CKR_OK);
  // 0x17 is 23: three bytes of version INTEGER, fifteen of algorithm SEQUENCE and five of OCTET
  // STRING around the key.
  Bytes expected = {0x30, 0x17, 0x02, 0x01, 0x00};
  expected.insert(expected.end(), kRsaAlgorithmId.begin(), kRsaAlgorithmId.end());
  expected.insert(expected.end(), {0x04, 0x03, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(queried, expected.size());
  Bytes got = Take(out, len);
  EXPECT_EQ(got, expected);

  const CK_BYTE* alg = nullptr;
  const CK_BYTE* parsedKey = nullptr;
  CK_ULONG algLen = 0, keyLen = 0;
  ASSERT_EQ(P11DerParsePrivateKeyInfo(got.data(), got.size(), &alg, &algLen, &parsedKey, &keyLen),
            CKR_OK);
  // The parser hands back the content of the algorithm SEQUENCE without its two header bytes, so
  // the comparison starts at the OID's tag 06. The key likewise comes without the OCTET STRING
  // header.
  EXPECT_EQ(Bytes(alg, alg + algLen), Bytes(kRsaAlgorithmId.begin() + 2, kRsaAlgorithmId.end()));
  EXPECT_EQ(Bytes(parsedKey, parsedKey + keyLen), key);

  // The older form with 05 00 after the OCTET STRING reads the same.
  Bytes trailing = expected;
  // The outer length must grow with the two added bytes, 0x17 to 0x19; otherwise they would lie
  // outside the SEQUENCE and this case would not test trailing content inside it.
  trailing[1] = 0x19;
  trailing.insert(trailing.end(), {0x05, 0x00});
  ASSERT_EQ(P11DerParsePrivateKeyInfo(trailing.data(), trailing.size(), &alg, &algLen, &parsedKey,
                                      &keyLen),
            CKR_OK);
  EXPECT_EQ(Bytes(parsedKey, parsedKey + keyLen), key);
}

TEST(P11Der, ParseRefusesMalformedInfo) {
  const Bytes cases[] = {
      {},
      {0x31, 0x00},
      {0x30, 0x03, 0x04, 0x01, 0x00},                         // no version
      {0x30, 0x05, 0x02, 0x01, 0x00, 0x04, 0x00},             // no algorithm
      {0x30, 0x07, 0x02, 0x01, 0x00, 0x30, 0x00, 0x05, 0x00}, // no OCTET STRING
      {0x30, 0x09, 0x02, 0x01, 0x00, 0x30, 0x00, 0x04, 0x05, 0x01, 0x02},  // key past the end
      {0x30, 0x84, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00},
  };
  // All four outputs are null, so the refusal has to come from the bytes alone.
  for (const Bytes& c : cases) {
    std::unique_ptr<CK_BYTE[]> copy(new CK_BYTE[c.size() + 1]);
    // The empty case is passed as a null pointer with length zero, and memcpy is skipped for it
    // because data() of an empty vector may be null.
    if (!c.empty()) std::memcpy(copy.get(), c.data(), c.size());
    EXPECT_EQ(P11DerParsePrivateKeyInfo(c.empty() ? nullptr : copy.get(), c.size(), nullptr,
                                        nullptr, nullptr, nullptr),
              CKR_FUNCTION_FAILED);
  }
}

// The values cover the ways a number can change on its way into DER: a top bit that needs a zero
// byte (C1 02 to 00 C1 02), surplus zeros that are dropped (00 00 7F to 7F), and an empty value
// that becomes the single byte 00.
TEST(P11Der, RsaEncoderWritesDerIntegersAndTheDecoderReadsThemBack) {
  const Bytes values[P11_RSA_PARTS] = {{0xC1, 0x02}, {0x01, 0x00, 0x01}, {0x00, 0x00, 0x7F},
                                       {}, {0x80}, {0x05}, {0x06}, {0xFF, 0xFF}};
  P11Attribute* parts[P11_RSA_PARTS];
  // The index is the position of the INTEGER after the version, so values, types and decoded must
  // keep the same order.
  const CK_ATTRIBUTE_TYPE types[P11_RSA_PARTS] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT,
                                                  CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                  CKA_PRIME_2, CKA_EXPONENT_1,
                                                  CKA_EXPONENT_2, CKA_COEFFICIENT};
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    parts[i] = P11AttrNew(types[i], values[i].data(), values[i].size());
  }
  CK_BYTE* out = nullptr;
  CK_ULONG len = 0, queried = 0;
  ASSERT_EQ(P11DerEncodeRsaPrivateKey(CK_TRUE, nullptr, &queried, parts), CKR_OK);
  ASSERT_EQ(P11DerEncodeRsaPrivateKey(CK_FALSE, &out, &len, parts), CKR_OK);
  EXPECT_EQ(len, queried);
  Bytes der = Take(out, len);
  for (P11Attribute* p : parts) P11AttrFree(p);
  // The RSAPrivateKey: shortest INTEGERs, a zero byte before a top bit.
  const Bytes rsaKey = {0x30, 0x22, 0x02, 0x01, 0x00, 0x02, 0x03, 0x00, 0xC1, 0x02,
                        0x02, 0x03, 0x01, 0x00, 0x01, 0x02, 0x01, 0x7F, 0x02, 0x01,
                        0x00, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x05, 0x02, 0x01,
                        0x06, 0x02, 0x03, 0x00, 0xFF, 0xFF};
  // The key is the content of the last element in the wrapper, so it can be compared from the end
  // without spelling out the headers before it. The size check keeps der.end() minus the key's
  // size inside the vector.
  ASSERT_GE(der.size(), rsaKey.size());
  EXPECT_EQ(Bytes(der.end() - rsaKey.size(), der.end()), rsaKey);

  P11Attribute* back[P11_RSA_PARTS];
  ASSERT_EQ(P11DerDecodeRsaPrivateKey(der.data(), der.size(), back), CKR_OK);
  // The round trip does not restore the input bytes: the decoder returns the INTEGER contents as
  // encoded, sign byte included, so C1 02 comes back as 00 C1 02 and the empty value as 00.
  const Bytes decoded[P11_RSA_PARTS] = {{0x00, 0xC1, 0x02}, {0x01, 0x00, 0x01}, {0x7F}, {0x00},
                                        {0x00, 0x80}, {0x05}, {0x06}, {0x00, 0xFF, 0xFF}};
  for (u32 i = 0; i < P11_RSA_PARTS; ++i) {
    EXPECT_EQ(back[i]->type, types[i]);
    const auto* p = static_cast<const CK_BYTE*>(back[i]->pValue);
    EXPECT_EQ(Bytes(p, p + back[i]->ulValueLen), decoded[i]) << i;
    P11AttrFree(back[i]);
  }
}

TEST(P11Der, DecoderRefusesOtherAlgorithmsAndShortKeys) {
  // DSA's OID in place of rsaEncryption.
  const Bytes dsaAlg = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
  // Nine INTEGERs of three bytes each, the version and the eight key parts, make the length 27, or
  // 0x1B.
  const Bytes nine = {0x30, 0x1B, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01,
                      0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01,
                      0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  const Bytes eight(nine.begin(), nine.end() - 3);
  // EXPECT is used because the fatal ASSERT macros return without a value, which a lambda
  // returning Bytes cannot do.
  auto wrap = [](const Bytes& alg, Bytes key) {
    CK_BYTE* out = nullptr;
    CK_ULONG len = 0;
    EXPECT_EQ(P11DerWrapPrivateKeyInfo(CK_FALSE, &out, &len, alg.data(), alg.size(), key.data(),
                                       key.size()),
              CKR_OK);
    return Take(out, len);
  };
  P11Attribute* parts[P11_RSA_PARTS];
  Bytes good = wrap(kRsaAlgorithmId, nine);
  // The unchanged key must decode first; only then can each refusal below be put down to the one
  // thing changed in it.
  ASSERT_EQ(P11DerDecodeRsaPrivateKey(good.data(), good.size(), parts), CKR_OK);
  for (P11Attribute* p : parts) P11AttrFree(p);

  Bytes dsa = wrap(dsaAlg, nine);
  EXPECT_EQ(P11DerDecodeRsaPrivateKey(dsa.data(), dsa.size(), parts), CKR_FUNCTION_FAILED);
  Bytes eightOnly = eight;
  // Dropping the last INTEGER leaves 26 bytes, so the SEQUENCE length becomes 24. Without this the
  // key would be refused for running past its end, not for the missing part.
  eightOnly[1] = static_cast<CK_BYTE>(eight.size() - 2);
  Bytes shortKey = wrap(kRsaAlgorithmId, eightOnly);
  EXPECT_EQ(P11DerDecodeRsaPrivateKey(shortKey.data(), shortKey.size(), parts),
            CKR_FUNCTION_FAILED);
  Bytes notSequence = nine;
  notSequence[0] = 0x31;
  Bytes bad = wrap(kRsaAlgorithmId, notSequence);
  EXPECT_EQ(P11DerDecodeRsaPrivateKey(bad.data(), bad.size(), parts), CKR_FUNCTION_FAILED);
  // The slots last held the attributes freed after the good decode, so null here means that a
  // refused decode clears them and a caller may not count on old values.
  for (P11Attribute* p : parts) EXPECT_EQ(p, nullptr);
}

// Here the modulus 00 81 must arrive in the template as 81, unlike in the plain decoder's result,
// which keeps the zero byte.
TEST(P11Der, KeyValueImportOfAnRsaKeyStripsLeadingZeros) {
  const Bytes nine = {0x30, 0x1C, 0x02, 0x01, 0x00, 0x02, 0x02, 0x00, 0x81, 0x02, 0x01,
                      0x03, 0x02, 0x01, 0x04, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x02,
                      0x01, 0x07, 0x02, 0x01, 0x08, 0x02, 0x01, 0x09};
  CK_BYTE* out = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(P11DerWrapPrivateKeyInfo(CK_FALSE, &out, &len, kRsaAlgorithmId.data(),
                                     kRsaAlgorithmId.size(), nine.data(), nine.size()),
            CKR_OK);
  Bytes der = Take(out, len);
  auto t = p11test::NewTmpl();
  ASSERT_EQ(P11KeyValueImport(t.get(), CKO_PRIVATE_KEY, CKK_RSA, der.data(), der.size(), CK_FALSE),
            CKR_OK);
  EXPECT_EQ(p11test::ValueOf(t.get(), CKA_MODULUS), (Bytes{0x81}));
  EXPECT_EQ(p11test::ValueOf(t.get(), CKA_COEFFICIENT), (Bytes{0x09}));
  // The same valid RSA data under another key type gets a different code from the one for data
  // that do not decode.
  EXPECT_EQ(P11KeyValueImport(t.get(), CKO_PRIVATE_KEY, CKK_EC, der.data(), der.size(), CK_FALSE),
            CKR_WRAPPED_KEY_INVALID);
  // Data the decoder refuses answer with the decoder's code, and add nothing.
  auto fresh = p11test::NewTmpl();
  Bytes eight(nine.begin(), nine.end() - 3);
  eight[1] = static_cast<CK_BYTE>(eight.size() - 2);
  ASSERT_EQ(P11DerWrapPrivateKeyInfo(CK_FALSE, &out, &len, kRsaAlgorithmId.data(),
                                     kRsaAlgorithmId.size(), eight.data(), eight.size()),
            CKR_OK);
  Bytes shortKey = Take(out, len);
  EXPECT_EQ(P11KeyValueImport(fresh.get(), CKO_PRIVATE_KEY, CKK_RSA, shortKey.data(),
                              shortKey.size(), CK_FALSE),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(fresh->head, nullptr);
}

}  // namespace
