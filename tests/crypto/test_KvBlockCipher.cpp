// Block-cipher primitives against published vectors (GB/T 32907, FIPS-197,
// SP 800-38A, SP 800-20, SP 800-67, RFC 2268) and OpenSSL's EVP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvBlockCipher.h"
#include "KvCipherTestUtil.h"

using kvtest::Bytes;
using kvtest::Hex;

namespace {

// GB/T 32907-2016, appendix A: key and plaintext are the same 16 bytes.
const Bytes kSm4Key = Hex("0123456789abcdeffedcba9876543210");

// The key block also serves as the plaintext. The second argument picks the direction, 0 to
// encrypt and 1 to decrypt, and the decryption runs in place, with out as both input and output.
TEST(Sm4, StandardExampleEncryptsAndDecrypts) {
  u8 out[16];
  u32 len = 0;
  ASSERT_EQ(0u, SM4EncDec(0, 0, kSm4Key.data(), nullptr, kSm4Key.data(), 16, out, &len));
  EXPECT_EQ(16u, len);
  EXPECT_EQ(Hex("681edf34d206965e86b3e94f536e4246"), Bytes(out, out + 16));
  ASSERT_EQ(0u, SM4EncDec(0, 1, kSm4Key.data(), nullptr, out, 16, out, &len));
  EXPECT_EQ(kSm4Key, Bytes(out, out + 16));
}

// GB/T 32907-2016, appendix A, example 2: 1,000,000 encryptions in a row.
TEST(Sm4, StandardMillionIterations) {
  // Each ciphertext is the next plaintext, encrypted in place under the same key. Only the last
  // block is compared, but one wrong round on the way would carry through to it.
  Bytes block = kSm4Key;
  u32 len = 0;
  for (int i = 0; i < 1000000; ++i)
    ASSERT_EQ(0u, SM4EncDec(0, 0, kSm4Key.data(), nullptr, block.data(), 16, block.data(), &len));
  EXPECT_EQ(Hex("595298c7c6fd271f0402f804c33d3f66"), block);
}

// No padding is added, so the length has to be a nonzero multiple of 16: 0 and 17 are both
// refused. The last two calls pass a null input and a null output.
TEST(Sm4, RefusesEmptyAndPartialBlocks) {
  u8 buf[32] = {};
  u32 len = sizeof buf;
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, SM4EncDec(0, 0, kSm4Key.data(), nullptr, buf, 0, buf, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, SM4EncDec(0, 0, kSm4Key.data(), nullptr, buf, 17, buf, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, SM4EncDec(1, 0, kSm4Key.data(), nullptr, nullptr, 16, buf, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, SM4EncDec(1, 0, kSm4Key.data(), nullptr, buf, 16, nullptr, &len));
}

// The id is not the key length: 8, 16 and 32 select keys of 128, 192 and 256 bits, that is 16, 24
// and 32 bytes.
struct AesKat {
  u32 id;
  const char* key;
  const char* iv;  // null: ECB
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix C (ECB of one block) and SP 800-38A F.2.1, F.2.3, F.2.5
// (CBC over four blocks).
const char kSp80038aPlain[] =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// A row's IV decides its mode, so the three rows without one are single-block ECB and the three
// with one are four-block CBC.
const AesKat kAesKats[] = {
    {8, "000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {16, "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr,
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {32, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {8, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {16, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "000102030405060708090a0b0c0d0e0f",
     kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {32, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Each row is encrypted into a separate buffer, then decrypted in place over that ciphertext, so
// the second call also checks that input and output may be the same memory. The same IV buffer
// serves both calls, which works only because AesEncDec does not update it.
TEST(Aes, PublishedVectorsBothDirections) {
  for (const AesKat& kat : kAesKats) {
    SCOPED_TRACE(kat.cipher);
    const Bytes key = Hex(kat.key), plain = Hex(kat.plain), cipher = Hex(kat.cipher);
    const Bytes iv = kat.iv ? Hex(kat.iv) : Bytes();
    const u32 cbc = kat.iv ? 1 : 0;
    const u8* ivp = kat.iv ? iv.data() : nullptr;
    Bytes out(plain.size());
    u32 len = 0;
    const u32 n = static_cast<u32>(plain.size());
    ASSERT_EQ(0u, AesEncDec(kat.id, cbc, 0, key.data(), ivp, plain.data(), n, out.data(), &len));
    EXPECT_EQ(cipher, out);
    // The reported length equals the input length, 16 for the ECB rows and 64 for the CBC rows, as
    // no padding block is added.
    EXPECT_EQ(n, len);
    ASSERT_EQ(0u, AesEncDec(kat.id, cbc, 1, key.data(), ivp, out.data(), n, out.data(), &len));
    EXPECT_EQ(plain, out);
    if (kat.iv) {
      EXPECT_EQ(Hex(kat.iv), iv);  // the caller's IV is left alone
    }
  }
}

// The id 24 is refused although 24 bytes is a valid AES key length, because 192-bit keys use id
// 16. The length of 15 is one short of a block.
TEST(Aes, RefusesPartialBlocksAndUnknownIds) {
  const Bytes key(32, 1);
  u8 buf[32] = {};
  u32 len = 0;
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, AesEncDec(8, 0, 0, key.data(), nullptr, buf, 15, buf, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, AesEncDec(24, 0, 0, key.data(), nullptr, buf, 16, buf, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, AesEncDec(8, 0, 0, nullptr, nullptr, buf, 16, buf, &len));
}

// Unlike AesEncDec, AesEncCbc writes the last ciphertext block back to the IV buffer, so a long
// message can be encrypted in pieces of whole blocks. Here 96 bytes in one call must equal two
// calls of 48.
TEST(Aes, CbcContinuesThroughTheIvBuffer) {
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes plain = kvtest::Pattern(96, 7);
  u8 iv[16] = {9};
  Bytes whole(96), halves(96);
  u8 ivCopy[16];
  // The copy is needed because the one-call run changes the IV it is given, while the split run
  // has to start from the same one.
  std::memcpy(ivCopy, iv, 16);
  ASSERT_EQ(0u, AesEncCbc(whole.data(), plain.data(), 96, ivCopy, key.data(), 128));
  ASSERT_EQ(0u, AesEncCbc(halves.data(), plain.data(), 48, iv, key.data(), 128));
  // This call has to reuse iv as the call before left it; starting from the original IV would
  // break the chain at the fourth block.
  ASSERT_EQ(0u, AesEncCbc(halves.data() + 48, plain.data() + 48, 48, iv, key.data(), 128));
  EXPECT_EQ(whole, halves);
  // Offset 80 is 96 - 16, the start of the sixth and last block.
  EXPECT_EQ(0, std::memcmp(iv, whole.data() + 80, 16));  // the last ciphertext block
}

// The same five blocks go through OpenSSL and the ECB function at each key size.
TEST(Aes, BlockFunctionsAndEcbAgreeWithOpenSsl) {
  for (u32 bits : {128u, 192u, 256u}) {
    const Bytes key = kvtest::Pattern(bits / 8, bits);
    const Bytes plain = kvtest::Pattern(80, 3);
    Bytes ours(80), evp;
    const std::string name = "AES-" + std::to_string(bits) + "-ECB";
    ASSERT_TRUE(kvtest::EvpCrypt(name.c_str(), true, key, nullptr, plain, &evp));
    ASSERT_EQ(0u, AesEncEcb(ours.data(), plain.data(), 80, key.data(), bits));
    EXPECT_EQ(evp, ours);
    BlkAesKeyTag ks;
    AesSetDecryptKey(key.data(), bits, &ks);
    u8 block[16];
    // The single-block function decrypts the first block with its own schedule. It has to run
    // before AesDecEcb, which overwrites the ciphertext it reads.
    AesDecrypt(ours.data(), block, &ks);
    EXPECT_EQ(0, std::memcmp(block, plain.data(), 16));
    ASSERT_EQ(0u, AesDecEcb(ours.data(), ours.data(), 80, key.data(), bits));
    EXPECT_EQ(plain, ours);
  }
}

// CBC-MAC built from OpenSSL's AES-CBC: the last block of the CBC
// encryption of the (padded) data.
Bytes EvpCbcMac(const Bytes& key, const Bytes& data, bool padMethod2) {
  // Method 2 adds 0x80 and then zeros up to a block boundary, even when the data already ends on
  // one: 32 bytes grow to 48, and 21 become 32. Without it the caller must pass nonempty whole
  // blocks.
  Bytes padded = data;
  if (padMethod2) {
    padded.push_back(0x80);
    while (padded.size() % 16) padded.push_back(0);
  }
  Bytes out;
  // CBC-MAC starts from a zero IV, so the last ciphertext block depends only on the key and the
  // data.
  const u8 zero[16] = {};
  // This is a nonfatal check because the fatal ASSERT forms can't be used in a function that
  // returns a value.
  EXPECT_TRUE(kvtest::EvpCrypt("AES-128-CBC", true, key, zero, padded, &out));
  return Bytes(out.end() - 16, out.end());
}

// The modes differ in when they pad: mode 0 does so even for whole blocks, mode 1 only for a
// partial tail, and mode 2 not at all. With 32 bytes, modes 1 and 2 therefore agree, while mode 0
// runs over an extra block of 0x80 and zeros.
TEST(Aes, MacModes) {
  const Bytes key = kvtest::Pattern(16, 5);
  const Bytes data = kvtest::Pattern(32, 6);
  u8 mode0[16] = {}, mode1[16] = {}, mode2[16] = {};
  EXPECT_EQ(0u, AesMacExtend(mode0, data.data(), 32, key.data(), 128, 0));
  EXPECT_EQ(0u, AesMacExtend(mode1, data.data(), 32, key.data(), 128, 1));
  EXPECT_EQ(0u, AesMacExtend(mode2, data.data(), 32, key.data(), 128, 2));
  EXPECT_EQ(EvpCbcMac(key, data, false), Bytes(mode2, mode2 + 16));
  EXPECT_EQ(0, std::memcmp(mode1, mode2, 16));
  EXPECT_EQ(EvpCbcMac(key, data, true), Bytes(mode0, mode0 + 16));

  // A partial tail: modes 0 and 1 both pad it with method 2.
  const Bytes odd(data.begin(), data.begin() + 21);
  // The 7 in tail2 is a marker: mode 2 refuses the 21 bytes, and the marker must still be there
  // afterwards.
  u8 tail0[16] = {}, tail1[16] = {}, tail2[16] = {7};
  EXPECT_EQ(0u, AesMacExtend(tail0, odd.data(), 21, key.data(), 128, 0));
  EXPECT_EQ(0u, AesMacExtend(tail1, odd.data(), 21, key.data(), 128, 1));
  EXPECT_EQ(EvpCbcMac(key, odd, true), Bytes(tail0, tail0 + 16));
  EXPECT_EQ(0, std::memcmp(tail0, tail1, 16));
  EXPECT_EQ(0xFFFFFFFFu, AesMacExtend(tail2, odd.data(), 21, key.data(), 128, 2));
  EXPECT_EQ(7, tail2[0]);

  // Without padding a partial tail is ignored.
  u8 ignored[16] = {};
  // Here the padding choice comes before the key bits, the other way round from AesMacExtend. Of
  // the 21 bytes only the first 16 count, so the result is the MAC of that one block.
  AesMac(ignored, odd.data(), 21, key.data(), 0, 128);
  const Bytes first(data.begin(), data.begin() + 16);
  EXPECT_EQ(EvpCbcMac(key, first, false), Bytes(ignored, ignored + 16));
}

// SP 800-20 table A.1 (variable-plaintext known answers, all keys 01..01)
// and the SP 800-67 example of three-key TDEA in ECB.
struct DesKat {
  // The id selects the key form: 1 is single DES with 8 bytes, 2 is two-key with 16 and 4 is
  // three-key with 24.
  u32 id;
  const char* key;
  const char* plain;
  const char* cipher;
};
// The third row uses a single-DES vector with id 4. That works because with three equal keys the
// middle decryption undoes the first encryption, and one plain DES encryption is left.
const DesKat kDesKats[] = {
    {1, "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {1, "0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {4, "010101010101010101010101010101010101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {4, "0123456789abcdef23456789abcdef01456789abcdef0123",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
};

// The rows are ECB, so the IV is null. The decryption runs in place over the ciphertext just
// checked, and must give back the plaintext.
TEST(Des, PublishedVectorsBothDirections) {
  for (const DesKat& kat : kDesKats) {
    SCOPED_TRACE(kat.cipher);
    const Bytes key = Hex(kat.key), plain = Hex(kat.plain), cipher = Hex(kat.cipher);
    Bytes out(plain.size());
    u32 len = 0;
    const u32 n = static_cast<u32>(plain.size());
    ASSERT_EQ(0u, DesEncDec(kat.id, 0, 0, key.data(), nullptr, plain.data(), n, out.data(), &len));
    EXPECT_EQ(cipher, out);
    ASSERT_EQ(0u, DesEncDec(kat.id, 0, 1, key.data(), nullptr, out.data(), n, out.data(), &len));
    EXPECT_EQ(plain, out);
  }
}

// Runs one DES call into a new buffer of the same size, so the input must be whole 8-byte blocks.
// The IV is fixed, which lets a decrypting call undo an earlier encrypting one; it is passed in
// ECB mode too.
Bytes DesRun(u32 id, u32 cbc, u32 decrypt, const Bytes& key, const Bytes& in) {
  Bytes out(in.size());
  u32 len = 0;
  const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0u, DesEncDec(id, cbc, decrypt, key.data(), iv, in.data(),
                          static_cast<u32>(in.size()), out.data(), &len));
  return out;
}

// Three-key DES encrypts with the first key, decrypts with the second and encrypts with the third.
// Two-key DES uses the first key again as the third, so K1 K2 must equal K1 K2 K1, and K1 three
// times must equal single DES under K1.
TEST(Des, KeyFormsThatMustAgree) {
  const Bytes k1 = Hex("0123456789abcdef"), k2 = Hex("fedcba9876543210");
  const Bytes plain = kvtest::Pattern(64, 1);
  Bytes twoKey = k1, threeKey = k1, same = k1;
  twoKey.insert(twoKey.end(), k2.begin(), k2.end());
  threeKey.insert(threeKey.end(), k2.begin(), k2.end());
  threeKey.insert(threeKey.end(), k1.begin(), k1.end());
  same.insert(same.end(), k1.begin(), k1.end());
  same.insert(same.end(), k1.begin(), k1.end());
  for (u32 cbc : {0u, 1u}) {
    EXPECT_EQ(DesRun(2, cbc, 0, twoKey, plain), DesRun(4, cbc, 0, threeKey, plain));
    EXPECT_EQ(DesRun(4, cbc, 0, same, plain), DesRun(1, cbc, 0, k1, plain));
    // Parity bits (the low bit of each key byte) take no part.
    Bytes flipped = threeKey;
    for (auto& b : flipped) b ^= 1;
    EXPECT_EQ(DesRun(4, cbc, 0, threeKey, plain), DesRun(4, cbc, 0, flipped, plain));
  }
}

// CBC decryption combines each block with the ciphertext block before it, which an in-place run
// has already overwritten. The function has to save that block first, or all blocks after the
// first of these five would come out wrong.
TEST(Des, CbcDecryptsInPlace) {
  const Bytes key = kvtest::Pattern(24, 2);
  const Bytes plain = kvtest::Pattern(40, 3);
  Bytes buf = DesRun(4, 1, 0, key, plain);
  u32 len = 0;
  // This must equal the IV in DesRun, which made the ciphertext.
  const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(0u, DesEncDec(4, 1, 1, key.data(), iv, buf.data(), 40, buf.data(), &len));
  EXPECT_EQ(plain, buf);
}

// OpenSSL's single DES and RC2 live in its legacy provider; the comparisons
// fail, not pass, when it is missing.
constexpr const char* kNoLegacy = "OpenSSL's legacy provider (ossl-modules/legacy.so) did not load";

// DES, two-key and three-key 3DES in ECB and CBC agree with OpenSSL's EVP
// both ways: our ciphertext is EVP's, and EVP's decrypts to the plaintext.
TEST(Des, EcbAndCbcAgreeWithOpenSsl) {
  // A failed assertion stops the test here, so a missing provider is reported once with its reason
  // and not as a series of cipher errors.
  ASSERT_TRUE(kvtest::OpenSslProviders::Get().HasLegacy()) << kNoLegacy;
  // Each row ties an id to its key length and to the names OpenSSL uses for the same cipher.
  const struct {
    u32 id;
    size_t keyLen;
    const char* ecb;
    const char* cbc;
  } rows[] = {{1, 8, "DES-ECB", "DES-CBC"},
              {2, 16, "DES-EDE-ECB", "DES-EDE-CBC"},
              {4, 24, "DES-EDE3-ECB", "DES-EDE3-CBC"}};
  const u8 iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // DesRun's
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cbc);
    const Bytes key = kvtest::Pattern(row.keyLen, row.id + 20);
    const Bytes plain = kvtest::Pattern(64, row.id + 30);
    for (u32 cbc : {0u, 1u}) {
      Bytes evp;
      ASSERT_TRUE(kvtest::EvpCrypt(cbc ? row.cbc : row.ecb, true, key, cbc ? iv : nullptr, plain,
                                   &evp));
      EXPECT_EQ(DesRun(row.id, cbc, 0, key, plain), evp) << "cbc " << cbc;
      // Decrypting OpenSSL's ciphertext, not our own, means an error made alike in both of our
      // directions can't cancel out.
      EXPECT_EQ(DesRun(row.id, cbc, 1, key, evp), plain) << "cbc " << cbc;
    }
  }
}

// RFC 2268 section 5: key, effective key bits, plaintext, ciphertext.
struct Rc2Kat {
  // The key's length comes from its text and runs from 1 to 33 bytes. The effective bits are a
  // separate setting that limits the key's strength whatever its length.
  const char* key;
  u32 bits;
  const char* plain;
  const char* cipher;
};
// The two rows with the same 16-byte key differ only in effective bits, 64 and 128, and give
// different ciphertexts, so the bit count must really enter the schedule.
const Rc2Kat kRc2Kats[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
     "0000000000000000", "5b78d3a43dfff1f1"},
};

// One schedule serves both directions, and the decryption runs in place.
TEST(Rc2, PublishedVectors) {
  for (const Rc2Kat& kat : kRc2Kats) {
    SCOPED_TRACE(kat.cipher);
    const Bytes key = Hex(kat.key), plain = Hex(kat.plain), cipher = Hex(kat.cipher);
    u8 schedule[KV_RC2_SCHEDULE_BYTES];
    ASSERT_EQ(0u, KvRC2SetKeyBits(key.data(), static_cast<u32>(key.size()), kat.bits, schedule));
    u8 out[8];
    ASSERT_EQ(0u, KvRC2EncEcb(schedule, plain.data(), 8, out));
    EXPECT_EQ(cipher, Bytes(out, out + 8));
    ASSERT_EQ(0u, KvRC2DecEcb(schedule, out, 8, out));
    EXPECT_EQ(plain, Bytes(out, out + 8));
    // Where the RFC's effective bits are 8 x key length, the plain key
    // setup gives the same schedule.
    if (kat.bits == 8 * key.size()) {
      u8 plainSetup[KV_RC2_SCHEDULE_BYTES];
      ASSERT_EQ(0u, KvRC2SetKey(key.data(), static_cast<u32>(key.size()), plainSetup));
      EXPECT_EQ(0, std::memcmp(schedule, plainSetup, sizeof schedule));
    }
  }
}

// An empty key, a null key and a null schedule are refused, but an overlong key is not: only its
// first 128 bytes count, so 200 bytes give the same schedule as 128.
TEST(Rc2, KeyLengthLimits) {
  u8 schedule[KV_RC2_SCHEDULE_BYTES], capped[KV_RC2_SCHEDULE_BYTES];
  const Bytes key = kvtest::Pattern(200, 9);
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2SetKey(key.data(), 0, schedule));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2SetKey(nullptr, 8, schedule));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2SetKey(key.data(), 8, nullptr));
  ASSERT_EQ(0u, KvRC2SetKey(key.data(), 200, schedule));
  ASSERT_EQ(0u, KvRC2SetKey(key.data(), 128, capped));
  EXPECT_EQ(0, std::memcmp(schedule, capped, sizeof schedule));
}

// RC2 in ECB and CBC agrees with OpenSSL's RC2 both ways, with the plain key
// setup (effective bits 8 x key length) and with explicit effective bits.
TEST(Rc2, EcbAndCbcAgreeWithOpenSsl) {
  ASSERT_TRUE(kvtest::OpenSslProviders::Get().HasLegacy()) << kNoLegacy;
  // The first three rows have 8 x key length effective bits and use the plain setup: 5 x 8 = 40,
  // for example. The others need the explicit one, and 100 bits also covers a count that is not a
  // whole number of bytes.
  const struct {
    u32 keyLen, bits;
  } rows[] = {{5, 40}, {8, 64}, {16, 128}, {16, 40}, {16, 64}, {24, 100}};
  const u8 iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.keyLen) + " bytes, " + std::to_string(row.bits) + " bits");
    const Bytes key = kvtest::Pattern(row.keyLen, row.bits);
    const Bytes plain = kvtest::Pattern(48, row.keyLen);
    u8 schedule[KV_RC2_SCHEDULE_BYTES];
    ASSERT_EQ(0u, row.bits == 8 * row.keyLen
                      ? KvRC2SetKey(key.data(), row.keyLen, schedule)
                      : KvRC2SetKeyBits(key.data(), row.keyLen, row.bits, schedule));
    for (bool cbc : {false, true}) {
      Bytes evp, ours(plain.size()), back(plain.size());
      // OpenSSL keeps RC2's effective bits apart from the key length, so they are passed along;
      // for the 16-byte key with 40 bits the two sides would otherwise use different schedules.
      ASSERT_TRUE(kvtest::EvpCrypt(cbc ? "RC2-CBC" : "RC2-ECB", true, key, cbc ? iv : nullptr,
                                   plain, &evp, row.bits));
      const u32 n = static_cast<u32>(plain.size());
      ASSERT_EQ(0u, cbc ? KvRC2EncCbc(schedule, plain.data(), n, iv, ours.data())
                        : KvRC2EncEcb(schedule, plain.data(), n, ours.data()));
      EXPECT_EQ(ours, evp) << "cbc " << cbc;
      // As in the DES comparison, the input is OpenSSL's ciphertext. The same IV is used again,
      // since the CBC functions take it without changing it.
      ASSERT_EQ(0u, cbc ? KvRC2DecCbc(schedule, evp.data(), n, iv, back.data())
                        : KvRC2DecEcb(schedule, evp.data(), n, back.data()));
      EXPECT_EQ(back, plain) << "cbc " << cbc;
    }
  }
}

TEST(Rc2, ModesInPlaceAndArgumentChecks) {
  u8 schedule[KV_RC2_SCHEDULE_BYTES];
  const Bytes key = kvtest::Pattern(16, 4);
  ASSERT_EQ(0u, KvRC2SetKey(key.data(), 16, schedule));
  const Bytes plain = kvtest::Pattern(16, 5);
  Bytes buf = plain;
  ASSERT_EQ(0u, KvRC2EncEcb(schedule, buf.data(), 16, buf.data()));
  // Without this check, two functions that leave the buffer untouched would pass the round trip.
  EXPECT_NE(plain, buf);
  ASSERT_EQ(0u, KvRC2DecEcb(schedule, buf.data(), 16, buf.data()));
  EXPECT_EQ(plain, buf);

  const u8 iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  u8 ivCopy[8];
  // The copy is what the calls receive, so comparing it with the original shows whether they write
  // to it. RC2's CBC must leave it alone, unlike AesEncCbc, and only then can the decryption below
  // pass ivCopy again.
  std::memcpy(ivCopy, iv, 8);
  ASSERT_EQ(0u, KvRC2EncCbc(schedule, buf.data(), 16, ivCopy, buf.data()));
  EXPECT_EQ(0, std::memcmp(iv, ivCopy, 8));
  ASSERT_EQ(0u, KvRC2DecCbc(schedule, buf.data(), 16, ivCopy, buf.data()));
  EXPECT_EQ(plain, buf);

  // The length must be a nonzero multiple of 8, so 12 and 0 are refused, as are a null schedule
  // and a null output.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2EncEcb(schedule, buf.data(), 12, buf.data()));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2EncEcb(schedule, buf.data(), 0, buf.data()));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2EncCbc(nullptr, buf.data(), 8, iv, buf.data()));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvRC2DecCbc(schedule, buf.data(), 8, iv, nullptr));
}

}  // namespace
