// Block padding: PKCS#1 v1.5 blocks and PKCS#7 padding checked against
// OpenSSL in both directions, the ISO/IEC 7816-4 and zero-fill schemes against
// hand-made vectors, and the refusal of short PKCS#1 padding strings.
#define OPENSSL_SUPPRESS_DEPRECATED  // the raw PKCS#1 padding calls are deprecated in 3.0
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "KvPadding.h"

namespace {

using Bytes = std::vector<u8>;

// Pads in two calls: a null output asks for the length, the second call fills the buffer. A
// failure gives an empty vector and puts the code in rv, because emptiness alone does not tell the
// cause.
Bytes Pad(const Bytes& in, u32 scheme, u32 blockLen, u32* rv = nullptr) {
  u32 len = 0;
  u32 r = KvPadding(in.data(), static_cast<u32>(in.size()), scheme, blockLen, nullptr, &len);
  Bytes out(r == 0 ? len : 0);
  if (r == 0) r = KvPadding(in.data(), static_cast<u32>(in.size()), scheme, blockLen, out.data(), &len);
  if (rv) *rv = r;
  return r == 0 ? Bytes(out.begin(), out.begin() + len) : Bytes();
}

// len goes in as the capacity and comes back as the data length. The 0xEE fill makes bytes that
// are counted in len but not written stand out. A failure leaves out empty, which the removal
// vectors rely on.
u32 Unpad(const Bytes& in, u32 scheme, u32 blockLen, Bytes* out) {
  u32 len = static_cast<u32>(in.size());
  out->assign(in.size(), 0xEE);
  const u32 rv =
      KvPaddingRemove(in.data(), static_cast<u32>(in.size()), scheme, blockLen, out->data(), &len);
  out->resize(rv == 0 ? len : 0);
  return rv;
}

// Counts up from first modulo 256, so Sequence(256) runs from 1 to 255 and ends with 00.
Bytes Sequence(size_t n, u8 first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(first + i);
  return b;
}

// A PKCS#1 block 00 type PS 00 data whose padding string has fillerLen bytes.
Bytes MakeBlock(u8 type, size_t fillerLen, const Bytes& data) {
  Bytes block{0x00, type};
  // Type 1 filler is FF. For type 2 the bytes must not be zero, since a zero ends the filler: 0x11
  // + i would reach 00 at i = 239, and the tests here use at most 13.
  for (size_t i = 0; i < fillerLen; ++i) block.push_back(type == 1 ? 0xFF : static_cast<u8>(0x11 + i));
  block.push_back(0x00);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

constexpr int kModulus = 128;  // a 1024-bit key's block

TEST(KvPadding, OpenSslAcceptsOurPkcs1Blocks) {
  for (u32 scheme : {KV_PAD_PKCS1_TYPE1, KV_PAD_PKCS1_TYPE2}) {
    SCOPED_TRACE(scheme);
    const Bytes data = Sequence(kModulus - 11);  // the longest RFC 8017 message
    const Bytes block = Pad(data, scheme, kModulus);
    ASSERT_EQ(block.size(), static_cast<size_t>(kModulus));
    Bytes recovered(kModulus);
    const int n = scheme == KV_PAD_PKCS1_TYPE1
                      ? RSA_padding_check_PKCS1_type_1(recovered.data(), kModulus, block.data(),
                                                       kModulus, kModulus)
                      : RSA_padding_check_PKCS1_type_2(recovered.data(), kModulus, block.data(),
                                                       kModulus, kModulus);
    ASSERT_EQ(n, static_cast<int>(data.size()));
    recovered.resize(n);
    EXPECT_EQ(recovered, data);
  }
}

TEST(KvPadding, WeAcceptOpenSslPkcs1Blocks) {
  // 117 is 128 - 11 and leaves the minimum filler of 8 bytes; 1 leaves 124.
  for (size_t dataLen : {1u, 20u, 51u, 117u}) {
    SCOPED_TRACE(dataLen);
    const Bytes data = Sequence(dataLen, 0x40);
    Bytes block1(kModulus), block2(kModulus);
    ASSERT_EQ(RSA_padding_add_PKCS1_type_1(block1.data(), kModulus, data.data(),
                                           static_cast<int>(dataLen)), 1);
    ASSERT_EQ(RSA_padding_add_PKCS1_type_2(block2.data(), kModulus, data.data(),
                                           static_cast<int>(dataLen)), 1);
    Bytes out;
    ASSERT_EQ(Unpad(block1, KV_PAD_PKCS1_TYPE1, kModulus, &out), 0u);
    EXPECT_EQ(out, data);
    ASSERT_EQ(Unpad(block2, KV_PAD_PKCS1_TYPE2, kModulus, &out), 0u);
    EXPECT_EQ(out, data);
  }
}

// RFC 8017 requires a padding string of at least eight bytes; a signature
// check must not accept less. OpenSSL serves as the referee for each length.
TEST(KvPadding, ShortPkcs1PaddingStringIsRefused) {
  const size_t blockLen = 32;
  for (u8 type : {u8{1}, u8{2}}) {
    for (size_t filler : {0u, 1u, 7u, 8u, 9u}) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(filler));
      // The data shrinks as the filler grows, so each block has exactly 32 bytes (filler 8 leaves
      // 21 for data) and only the filler can be the reason for a refusal.
      const Bytes block = MakeBlock(type, filler, Sequence(blockLen - 3 - filler));
      Bytes out;
      const u32 rv = Unpad(block, type, static_cast<u32>(blockLen), &out);
      Bytes scratch(blockLen);
      const int ossl = type == 1 ? RSA_padding_check_PKCS1_type_1(scratch.data(), blockLen,
                                                                  block.data(), blockLen, blockLen)
                                 : RSA_padding_check_PKCS1_type_2(scratch.data(), blockLen,
                                                                  block.data(), blockLen, blockLen);
      EXPECT_EQ(rv == 0, filler >= 8);
      EXPECT_EQ(ossl >= 0, filler >= 8);
      if (filler < 8) {
        EXPECT_EQ(rv, 0xE0600003u);
      }
    }
  }
}

TEST(KvPadding, Type9KeepsItsOwnForm) {
  const Bytes block = MakeBlock(1, 2, {0xAB, 0xCD});  // FF FF filler
  Bytes type9 = block;
  // With the type byte changed the block reads 00 09 FF FF 00 AB CD. Two filler bytes are enough
  // for this scheme; the minimum of eight holds for removing types 1 and 2.
  type9[1] = 0x09;
  Bytes out;
  ASSERT_EQ(Unpad(type9, KV_PAD_TYPE9, 7, &out), 0u);
  EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(Pad({0xAB, 0xCD}, KV_PAD_TYPE9, 7), type9);
  EXPECT_EQ(Unpad(type9, KV_PAD_PKCS1_TYPE1, 7, &out), 0xE0600003u);  // wrong block type
}

TEST(KvPadding, Pkcs1AddingEdges) {
  // 13 data bytes and the three fixed ones fill a block of 16, so the filler is empty, which
  // adding accepts. One byte more no longer fits, and a single data byte needs a block of at least
  // 4.
  const Bytes data = Sequence(13);
  Bytes expected{0x00, 0x01, 0x00};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(Pad(data, KV_PAD_PKCS1_TYPE1, 16), expected);
  u32 rv = 0;
  Pad(Sequence(14), KV_PAD_PKCS1_TYPE1, 16, &rv);
  EXPECT_EQ(rv, 0xE0600007u);
  Pad(Bytes(), KV_PAD_PKCS1_TYPE2, 16, &rv);
  EXPECT_EQ(rv, 0xE0600007u);
  Pad({1}, KV_PAD_PKCS1_TYPE1, 3, &rv);
  EXPECT_EQ(rv, 0xE0600007u);
}

TEST(KvPadding, Type2FillerHasNoZero) {
  // PKCS#1 asks for random filler in type 2, so one block shows little: 64 rounds look at 252
  // bytes each. A zero among them would end the filler early on removal and turn the rest into
  // data.
  for (int round = 0; round < 64; ++round) {
    const Bytes block = Pad({0x5A}, KV_PAD_PKCS1_TYPE2, 256);
    ASSERT_EQ(block.size(), 256u);
    ASSERT_EQ(block[0], 0x00);
    ASSERT_EQ(block[1], 0x02);
    for (size_t i = 2; i < 254; ++i) ASSERT_NE(block[i], 0) << "index " << i;
    ASSERT_EQ(block[254], 0x00);
    ASSERT_EQ(block[255], 0x5A);
  }
}

// PKCS#7 against OpenSSL's AES-CBC padding: our padded text enciphered without
// padding equals OpenSSL's enciphering with its own padding, and the reverse.
TEST(KvPadding, Pkcs5MatchesOpenSslCbc) {
  // A fixed key and IV make equal inputs give equal ciphertexts, so comparing ciphertexts compares
  // the padding.
  const Bytes key(16, 0x2B);
  const Bytes iv(16, 0x7E);
  auto cipher = [&](const Bytes& in, bool encrypt, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    const int ok = EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok == 1 ? n + tail : 0);
    return out;
  };
  // 0 and 16 are whole-block lengths, where a full block of padding is added; 15 and 47 need a
  // single byte.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 47u}) {
    SCOPED_TRACE(len);
    const Bytes data = Sequence(len);
    const Bytes padded = Pad(data, KV_PAD_PKCS5, 16);
    EXPECT_EQ(cipher(padded, true, false), cipher(data, true, true));
    Bytes out;
    // The inner call lets OpenSSL pad and encipher; the outer one deciphers with padding off, so
    // the padding bytes survive for Unpad to judge.
    ASSERT_EQ(Unpad(cipher(cipher(data, true, true), false, false), KV_PAD_PKCS5, 16, &out), 0u);
    EXPECT_EQ(out, data);
  }
}

struct VectorCase {
  u32 scheme;
  u32 blockLen;
  Bytes in;
  Bytes padded;
};

TEST(KvPadding, AddingVectors) {
  // PKCS#7 adds 1 to blockLen bytes that each hold their count, so a full block of 8 gains eight
  // 08, and with a block of 256 the count wraps to 00. ISO 7816-4 adds 80 and zeros, but here a
  // full block stays as it is while empty input gets a whole block. Zero-fill puts its zeros in
  // front: 12 34 becomes 00 00 00 00 12 34.
  const VectorCase cases[] = {
      {KV_PAD_PKCS5, 8, {}, Bytes(8, 0x08)},
      {KV_PAD_PKCS5, 8, Sequence(7), [] { Bytes b = Sequence(7); b.push_back(1); return b; }()},
      {KV_PAD_PKCS5, 8, Sequence(8), [] { Bytes b = Sequence(8); b.resize(16, 0x08); return b; }()},
      {KV_PAD_PKCS5, 256, Sequence(256), [] { Bytes b = Sequence(256); b.resize(512, 0x00); return b; }()},
      {KV_PAD_ISO7816, 8, Sequence(5), {1, 2, 3, 4, 5, 0x80, 0, 0}},
      {KV_PAD_ISO7816, 8, Sequence(8), Sequence(8)},
      {KV_PAD_ISO7816, 8, {}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {KV_PAD_ZERO, 6, {0x12, 0x34}, {0, 0, 0, 0, 0x12, 0x34}},
      {KV_PAD_ZERO, 2, {0x12, 0x34}, {0x12, 0x34}},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.scheme) + "/" + std::to_string(c.in.size()));
    EXPECT_EQ(Pad(c.in, c.scheme, c.blockLen), c.padded);
  }
}

TEST(KvPadding, AddingRefusals) {
  struct Case {
    u32 scheme;
    u32 blockLen;
    size_t inLen;
  };
  // The block lengths 257 and 0, four bytes for a zero-filled block of 3, and the scheme number 3
  // are refused alike. 256, tested above, is the longest block PKCS#7 takes.
  const Case cases[] = {
      {KV_PAD_PKCS5, 257, 4}, {KV_PAD_PKCS5, 0, 4}, {KV_PAD_ZERO, 3, 4}, {3, 8, 4}, {KV_PAD_ISO7816, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    u32 rv = 0;
    Pad(Sequence(c.inLen), c.scheme, c.blockLen, &rv);
    EXPECT_EQ(rv, 0xE0600007u);
  }
  u32 len = 0;
  EXPECT_EQ(KvPadding(nullptr, 1, KV_PAD_PKCS5, 8, nullptr, &len), 0xE0600007u);
  // Empty input may be null, and the length output may be null with it; null with a length of 1 is
  // refused.
  EXPECT_EQ(KvPadding(nullptr, 0, KV_PAD_PKCS5, 8, nullptr, nullptr), 0u);
}

TEST(KvPadding, InPlace) {
  Bytes buffer(16, 0);
  buffer[0] = 0xAA;
  buffer[1] = 0xBB;
  u32 len = 0;
  // Output and input are the same buffer, and zero-fill writes in front: AA BB must move up three
  // places before the zeros go in, or the data would be lost.
  ASSERT_EQ(KvPadding(buffer.data(), 2, KV_PAD_ZERO, 5, buffer.data(), &len), 0u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0, 0, 0, 0xAA, 0xBB}));
  ASSERT_EQ(KvPadding(buffer.data(), 5, KV_PAD_PKCS5, 8, buffer.data(), &len), 0u);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{0, 0, 0, 0xAA, 0xBB, 3, 3, 3}));
}

struct RemovalCase {
  u32 scheme;
  u32 blockLen;
  Bytes in;
  u32 rv;
  Bytes out;
};

TEST(KvPadding, RemovalVectors) {
  // The last PKCS#7 byte is the count, and all bytes it covers must hold it: 3 3 3 loses three
  // bytes, 3 3 2 fails because the byte before the 2 is a 3. The eight ISO 7816-4 bytes 0x11 to
  // 0x18 carry no marker and come back whole, the counterpart of adding nothing to a full block;
  // all zeros without an 80 fail.
  const RemovalCase cases[] = {
      {KV_PAD_PKCS5, 8, {1, 2, 3, 4, 5, 3, 3, 3}, 0, {1, 2, 3, 4, 5}},
      {KV_PAD_PKCS5, 8, Bytes(8, 0x08), 0, {}},
      {KV_PAD_PKCS5, 8, {1, 2, 3, 4, 5, 3, 3, 2}, 0xE0600003u, {}},
      {KV_PAD_PKCS5, 8, {1, 2, 3, 4, 5, 6, 7, 3}, 0xE0600003u, {}},
      {KV_PAD_PKCS5, 8, {0, 3, 3, 2, 9, 9, 3, 9}, 0xE0600003u, {}},  // 09 > block
      {KV_PAD_PKCS5, 4, {1, 2, 3, 4, 5, 6, 7, 0}, 0xE0600003u, {}},  // pad byte 0
      {KV_PAD_PKCS5, 8, {1, 2, 3, 1}, 0xE0600007u, {}},               // not whole blocks
      {KV_PAD_PKCS5, 256, [] { Bytes b = Sequence(256); b.resize(512, 0x00); return b; }(),
       0xE0600003u, {}},  // 256 bytes of pad value 256 mod 256 are never removed
      {KV_PAD_ISO7816, 8, Sequence(8, 0x11), 0, Sequence(8, 0x11)},
      {KV_PAD_ISO7816, 8, {0x11, 0x80, 0, 0, 0, 0, 0, 0}, 0, {0x11}},
      {KV_PAD_ISO7816, 8, Bytes(8, 0), 0xE0600003u, {}},
      {KV_PAD_ISO7816, 4, {1, 0x80, 0, 0, 0, 0, 0, 0}, 0xE0600003u, {}},  // more zeros than a block
      {KV_PAD_ZERO, 4, {0, 0, 0x12, 0x34}, 0, {0x12, 0x34}},
      {KV_PAD_ZERO, 4, {0, 0, 0, 0}, 0, {}},
      {KV_PAD_ZERO, 4, {0, 0x12, 0x34}, 0xE0600007u, {}},
      {KV_PAD_PKCS1_TYPE2, 16, MakeBlock(1, 10, {0x42, 0x43, 0x44}), 0xE0600003u, {}},
      {KV_PAD_PKCS1_TYPE2, 16, MakeBlock(2, 12, {0x42}), 0, {0x42}},
      {KV_PAD_PKCS1_TYPE2, 16, [] { Bytes b = MakeBlock(2, 12, {0x42}); b[0] = 0x01; return b; }(),
       0xE0600003u, {}},  // the leading byte must be 00
      {KV_PAD_PKCS1_TYPE2, 16, MakeBlock(2, 13, {}), 0xE0600003u, {}},  // no data behind the 00
      {KV_PAD_PKCS1_TYPE1, 16, [] { Bytes b = MakeBlock(1, 10, {1, 2, 3}); b[5] = 0xFE; return b; }(),
       0xE0600003u, {}},
      {KV_PAD_PKCS1_TYPE1, 15, MakeBlock(1, 10, {1, 2, 3}), 0xE0600007u, {}},
      {KV_PAD_PKCS1_TYPE1, 16, MakeBlock(1, 10, {1, 2, 3}), 0, {1, 2, 3}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const RemovalCase& c = cases[i];
    SCOPED_TRACE(i);
    Bytes out;
    EXPECT_EQ(Unpad(c.in, c.scheme, c.blockLen, &out), c.rv);
    EXPECT_EQ(out, c.out);
  }
}

// A decrypted block is judged whole: wherever the first zero after the block
// type lies, a block that is not 00 02, eight or more non-zero bytes, 00 and
// at least one data byte answers the one failure code.
TEST(KvPadding, Type2StripAnswersOneCodeForEveryMalformedBlock) {
  constexpr u32 kLen = 32;
  // The first zero moves from index 2 to the end, and 32 stands for none at all. With three types
  // and two leading bytes that makes 186 blocks.
  for (u32 separator = 2; separator <= kLen; ++separator) {
    for (u8 type : {0x02, 0x01, 0x00}) {
      for (u8 lead : {0x00, 0x01}) {
        Bytes block(kLen, 0x5A);
        block[0] = lead;
        block[1] = type;
        if (separator < kLen) block[separator] = 0x00;
        // A zero after the first one stays part of the data.
        if (separator + 2 < kLen) block[separator + 2] = 0x00;
        // Eight filler bytes fill indices 2 to 9, so the separator may stand at 10 at the
        // earliest, and at 30 at the latest to leave one data byte at 31.
        const bool valid =
            lead == 0x00 && type == 0x02 && separator >= 10 && separator + 1 < kLen;
        SCOPED_TRACE(::testing::Message() << separator << " " << int(type) << " " << int(lead));
        Bytes out;
        EXPECT_EQ(Unpad(block, KV_PAD_PKCS1_TYPE2, kLen, &out), valid ? 0u : 0xE0600003u);
        if (valid) {
          EXPECT_EQ(out, Bytes(block.begin() + separator + 1, block.end()));
        }
      }
    }
  }
}

TEST(KvPadding, IsoRemovalFollowsTheOutputRule) {
  const Bytes in{0x11, 0x22, 0x80, 0, 0, 0, 0, 0};
  u32 len = 0;
  EXPECT_EQ(KvPaddingRemove(in.data(), 8, KV_PAD_ISO7816, 8, nullptr, &len), 0u);
  EXPECT_EQ(len, 2u);
  u8 out[2] = {0xEE, 0xEE};
  // Capacity 1 is too small for two bytes: the call fails, leaves out alone and sets len to the
  // needed 2, which the next removal then uses as its capacity.
  len = 1;
  EXPECT_EQ(KvPaddingRemove(in.data(), 8, KV_PAD_ISO7816, 8, out, &len), 0xE0600005u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(KvPaddingRemove(in.data(), 8, KV_PAD_ISO7816, 8, out, &len), 0u);
  EXPECT_EQ(out[1], 0x22);
  EXPECT_EQ(KvPaddingRemove(in.data(), 8, KV_PAD_ISO7816, 8, out, nullptr), 0xE0600007u);
  EXPECT_EQ(KvPaddingRemove(nullptr, 8, KV_PAD_ISO7816, 8, out, &len), 0xE0600007u);
  EXPECT_EQ(KvPaddingRemove(in.data(), 8, 7, 8, out, &len), 0xE0600007u);
}

TEST(KvPadding, CapacityCheckedForms) {
  const Bytes data = Sequence(5);
  u8 out[8];
  std::fill(out, out + 8, 0xEE);
  u32 len = 0;
  // The Ex forms take the capacity as an argument of their own, so len is output only. A short
  // buffer gets the needed length reported, 8 here, and stays unwritten.
  EXPECT_EQ(KvPaddingEx(data.data(), 5, KV_PAD_PKCS5, 8, out, 7, &len), 0xE0600005u);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(KvPaddingEx(data.data(), 5, KV_PAD_PKCS5, 8, out, 8, &len), 0u);
  EXPECT_EQ(out[7], 3);
  u8 result[4];
  std::fill(result, result + 4, 0xEE);
  EXPECT_EQ(KvPaddingRemoveEx(out, 8, KV_PAD_PKCS5, 8, result, 4, &len), 0xE0600005u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(result[0], 0xEE);
  const Bytes block = MakeBlock(2, 9, Sequence(4));
  // The capacity has to hold only the data: of the 16 block bytes 3 are fixed and 9 are filler, so
  // 4 are enough.
  EXPECT_EQ(KvPaddingRemoveEx(block.data(), 16, KV_PAD_PKCS1_TYPE2, 16, result, 4, &len), 0u);
  EXPECT_EQ(Bytes(result, result + 4), Sequence(4));
}

}  // namespace
