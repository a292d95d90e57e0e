// Text codecs against RFC 4648 section 10, the Bitcoin base58 test vectors
// and OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "KvCipherTestUtil.h"
#include "KvEncDec.h"

using kvtest::Bytes;
using kvtest::Hex;

namespace {

Bytes Octets(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The buffer has exactly the size the encoder asks for: four characters for each started group of
// three octets, plus the NUL, so 4 octets need 9. It is filled with X so that a terminator has to
// come from the encoder. pad matters only for the URL form.
std::string B64(const Bytes& in, bool url = false, u8 pad = 1) {
  std::vector<char> out(4 * ((in.size() + 2) / 3) + 1, 'X');
  const u32 n = url ? KvBase64UrlEncode(in.data(), static_cast<u32>(in.size()), pad, out.data(),
                                        static_cast<u32>(out.size()))
                    : KvBase64Encode(in.data(), static_cast<u32>(in.size()), out.data(),
                                     static_cast<u32>(out.size()));
  EXPECT_EQ(std::strlen(out.data()), n);
  return std::string(out.data(), n);
}

// Decodes into a buffer of exactly the capacity the decoder assumes;
// first is false on failure.
std::pair<bool, Bytes> Unb64(const std::string& text, bool url = false) {
  // Three octets for each started group of four characters, so even the unpadded "YQ" gets 3
  // although it yields 1. The decoder is given no capacity and relies on the caller for this size.
  Bytes out(3 * ((text.size() + 3) / 4));
  const u32 n = url ? KvBase64UrlDecode(text.data(), static_cast<u32>(text.size()), out.data())
                    : KvBase64Decode(text.data(), static_cast<u32>(text.size()), out.data());
  out.resize(n);
  // The decoder returns only a count, and 0 means failure.
  return {n != 0, out};
}

// RFC 4648 section 10.
const std::pair<const char*, const char*> kRfcBase64[] = {
    {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
// Base32 fills up to groups of eight characters. "fo" has 16 bits, which take four characters of 5
// bits and leave four "=".
const std::pair<const char*, const char*> kRfcBase32[] = {
    {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="}, {"foob", "MZXW6YQ="},
    {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}};

TEST(Base64, RfcVectorsRoundTrip) {
  for (const auto& v : kRfcBase64) {
    EXPECT_EQ(v.second, B64(Octets(v.first)));
    const auto decoded = Unb64(v.second);
    EXPECT_TRUE(decoded.first);
    EXPECT_EQ(Octets(v.first), decoded.second);
  }
}

TEST(Base64, OutputSizeRule) {
  const Bytes abc = Octets("abc"), a = Octets("a");
  char out[8];
  EXPECT_EQ(4u, KvBase64Encode(abc.data(), 3, out, 5));
  EXPECT_STREQ("YWJj", out);
  // Refills the buffer so that the check for '\0' proves the refused call wrote an empty string
  // over the old text.
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(0u, KvBase64Encode(abc.data(), 3, out, 4));
  EXPECT_EQ('\0', out[0]);
  // The unpadded result needs only three chars with its NUL, yet the capacity is checked as if
  // padding were written: 5 passes and 4 does not.
  EXPECT_EQ(2u, KvBase64UrlEncode(a.data(), 1, 0, out, 5));
  EXPECT_STREQ("YQ", out);
  EXPECT_EQ(0u, KvBase64UrlEncode(a.data(), 1, 0, out, 4));  // room for padding still needed
  EXPECT_EQ(0u, KvBase64Encode(nullptr, 3, out, 8));
  EXPECT_EQ(0u, KvBase64Encode(abc.data(), 0, out, 8));
  EXPECT_EQ(0u, KvBase64Encode(abc.data(), 3, nullptr, 8));
  EXPECT_EQ(0u, KvBase64Encode(abc.data(), 3, out, 0));
}

TEST(Base64, UrlAlphabet) {
  // FB FF splits into the 6-bit values 62, 63 and 60. The first two are the only ones on which the
  // alphabets differ, + and / against - and _, so these two octets cover the whole difference.
  EXPECT_EQ("+/8=", B64(Hex("fbff")));
  EXPECT_EQ("-_8=", B64(Hex("fbff"), true));
  EXPECT_EQ("YQ==", B64(Octets("a"), true));
  EXPECT_EQ(Hex("fbff"), Unb64("-_8", true).second);
  EXPECT_FALSE(Unb64("-_8=").first);  // url characters are not base64
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    bool url;
    bool ok;
    const char* octets;
  };
  const Case cases[] = {
      {"YQ==", false, true, "a"},      {"YQ", true, true, "a"},        {"YQ", false, false, ""},
      {"YQ=", false, false, ""},        {"YQ==", true, true, "a"},      {"YWJj", false, true, "abc"},
      {"YWJj====", false, true, "abc"}, {"YW Jj", false, false, ""},   {"YWJj\n", false, false, ""},
      {"YQ==YQ==", false, false, ""},   {"Y", false, false, ""},        {"YWJjZ", true, false, ""},
      {"YWI", true, true, "ab"},        {"YW\x80j", false, false, ""}, {"YW*j", false, false, ""},
  };
  // Plain base64 needs its padding and the URL form may omit it. A run of "=" after complete
  // groups is accepted, but one in the middle is not. A single leftover character carries 6 bits,
  // too few for an octet. Spaces, newlines and octets above 0x7F are refused, not skipped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = Unb64(c.text, c.url);
    EXPECT_EQ(c.ok, decoded.first);
    if (c.ok) {
      EXPECT_EQ(Octets(c.octets), decoded.second);
    }
  }
  u8 out[4];
  EXPECT_EQ(0u, KvBase64Decode(nullptr, 4, out));
  EXPECT_EQ(0u, KvBase64Decode("YWJj", 0, out));
  EXPECT_EQ(0u, KvBase64Decode("YWJj", 4, nullptr));
}

TEST(Base64, AgreesWithOpenSsl) {
  // Steps of 7 change the remainder modulo 3 each time (1, 8, 15 leave 1, 2, 0), so both kinds of
  // padding and the case without any come up.
  for (size_t n = 1; n < 200; n += 7) {
    const Bytes data = kvtest::Pattern(n, static_cast<u32>(n));
    // EVP_EncodeBlock writes a NUL too but leaves it out of its return value, so the buffer needs
    // the extra octet and the string is built from len.
    std::vector<unsigned char> evp(4 * ((n + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(evp.data(), data.data(), static_cast<int>(n));
    const std::string expected(reinterpret_cast<const char*>(evp.data()), static_cast<size_t>(len));
    EXPECT_EQ(expected, B64(data));
    EXPECT_EQ(data, Unb64(expected).second);
  }
}

// Bitcoin Core's base58_encode_decode test vectors, and the leading-zero
// cases of the codec's description.
TEST(Base58, PublishedVectors) {
  // Each leading zero octet becomes one "1", and the rest is a single big number: 00 00 01 gives
  // "11" and then "2", the digit for 1. 61 is 97 = 1 * 58 + 39, hence "2g".
  const std::pair<const char*, const char*> vectors[] = {
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"000001", "112"},
      {"00", "1"},
  };
  for (const auto& v : vectors) {
    const Bytes in = Hex(v.first);
    char out[64];
    u32 len = sizeof out;
    ASSERT_EQ(0u, KvBase58Encode(in.data(), static_cast<u32>(in.size()), out, &len)) << v.first;
    EXPECT_STREQ(v.second, out);
    // len goes in as the capacity and comes out as the size used, NUL included.
    EXPECT_EQ(std::strlen(v.second) + 1, len);
  }
}

TEST(Base58, UpperBoundAndArguments) {
  const Bytes abc = Octets("abc");
  char out[16];
  // The encoder compares the capacity with an upper bound and not with the real size, so 5 is
  // refused although it would do. Unlike in Base32, len is left as it was and does not report the
  // size needed.
  u32 len = 5;  // the text needs 5, the bound is 6
  EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvBase58Encode(abc.data(), 3, out, &len));
  EXPECT_EQ(5u, len);
  len = 6;
  ASSERT_EQ(0u, KvBase58Encode(abc.data(), 3, out, &len));
  EXPECT_STREQ("ZiCa", out);
  EXPECT_EQ(5u, len);
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase58Encode(nullptr, 3, out, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase58Encode(abc.data(), 0, out, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase58Encode(abc.data(), 3, out, nullptr));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase58Encode(abc.data(), 3, nullptr, &len));
}

TEST(Base32, RfcVectorsRoundTrip) {
  for (const auto& v : kRfcBase32) {
    const Bytes in = Octets(v.first);
    u32 len = 0;
    ASSERT_EQ(0u, KvBase32Encode(in.data(), static_cast<u32>(in.size()), nullptr, &len));
    EXPECT_EQ(std::strlen(v.second) + 1, len);
    std::vector<char> text(len);
    ASSERT_EQ(0u, KvBase32Encode(in.data(), static_cast<u32>(in.size()), text.data(), &len));
    EXPECT_STREQ(v.second, text.data());

    u32 bound = 0;
    // For decoding, the null query returns only an upper bound, since padding isn't taken off: 5
    // for "MY======", which holds one octet. The second call puts the real size in bound, and the
    // resize depends on that.
    ASSERT_EQ(0u, KvBase32Decode(v.second, nullptr, &bound));
    Bytes out(bound);
    ASSERT_EQ(0u, KvBase32Decode(v.second, out.data(), &bound));
    out.resize(bound);
    EXPECT_EQ(in, out);
  }
}

TEST(Base32, EncodeSizeRule) {
  const Bytes foo = Octets("foo");
  char out[9];
  // "foo" takes eight characters and a NUL. The encoder's size is exact, and a refusal reports it
  // in len.
  u32 len = 8;
  EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvBase32Encode(foo.data(), 3, out, &len));
  EXPECT_EQ(9u, len);
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase32Encode(nullptr, 3, out, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase32Encode(foo.data(), 0, out, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase32Encode(foo.data(), 3, out, nullptr));
}

TEST(Base32, DecodeTable) {
  struct Case {
    const char* text;
    u32 capacity;
    u32 rv;
    u32 lenAfter;
  };
  // Two different rules meet in lenAfter: a buffer that is too small gets the bound, whereas bad
  // text leaves len at the capacity passed in. 0xC6 is "F" with its top bit set, so the row shows
  // that this bit is not masked away. Text made only of "=" is treated like empty text.
  const Case cases[] = {
      {"MZXW6===", 5, 0, 3},
      {"MZXW6===", 3, 0, 3},                       // the output, not the bound, must fit
      {"MZXW6===", 2, KV_ERR_BUFFER_TOO_SMALL, 5}, // the bound is reported
      {"mzxw6===", 5, KV_ERR_FAILED, 5},           // lower case is outside the alphabet
      {"M", 5, KV_ERR_FAILED, 5},                  // no complete octet
      {"MZ=XW6==", 5, KV_ERR_FAILED, 5},           // "=" before the trailing run
      {"MZXW1===", 5, KV_ERR_FAILED, 5},
      {"MZXW\xC6===", 5, KV_ERR_FAILED, 5},
      {"", 5, KV_ERR_BAD_ARGUMENT, 5},
      {"====", 5, KV_ERR_BAD_ARGUMENT, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u8 out[8] = {};
    u32 len = c.capacity;
    EXPECT_EQ(c.rv, KvBase32Decode(c.text, out, &len));
    EXPECT_EQ(c.lenAfter, len);
  }
  u32 len = 8;
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase32Decode(nullptr, nullptr, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvBase32Decode("MZXW6===", nullptr, nullptr));
}

TEST(Base32, RoundTripsEveryTailLength) {
  // Lengths 1 to 41 pass through every remainder modulo 5 several times, and so through every
  // padding length.
  for (u32 n = 1; n <= 41; ++n) {
    const Bytes data = kvtest::Pattern(n, n);
    u32 len = 0;
    ASSERT_EQ(0u, KvBase32Encode(data.data(), n, nullptr, &len));
    std::vector<char> text(len);
    ASSERT_EQ(0u, KvBase32Encode(data.data(), n, text.data(), &len));
    Bytes out(n);
    // Exactly n octets are offered, often less than the bound: for n = 1 the bound is 5. Decoding
    // must still succeed, because only the real output has to fit.
    u32 outLen = n;
    ASSERT_EQ(0u, KvBase32Decode(text.data(), out.data(), &outLen)) << n;
    EXPECT_EQ(n, outLen);
    EXPECT_EQ(data, out);
  }
}

}  // namespace
