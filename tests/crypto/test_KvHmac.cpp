// HMAC: RFC 2202 and RFC 4231 vectors, OpenSSL's HMAC over every digest it
// has, the one-shot and streaming forms and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HashTestUtil.h"
#include "KvHmac.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::FromText;
using kvtest::Hex;

namespace {

// MAC in a single call. An empty key is passed as a null pointer with length 0. `data` must not be
// empty, because KvHmac refuses an empty message and the expectation here would fail.
Bytes OneShot(u32 id, const Bytes& key, const Bytes& data) {
  Bytes out(KV_HASH_MAX_DIGEST);
  u32 len = static_cast<u32>(out.size());
  EXPECT_EQ(KV_OK, KvHmac(id, key.empty() ? nullptr : key.data(), static_cast<u32>(key.size()),
                          data.data(), static_cast<u32>(data.size()), out.data(), &len));
  // The length is the room in the buffer on entry and the MAC size on return, so trimming to it
  // lets the hex comparison check the size too.
  out.resize(len);
  return out;
}

// Streaming MAC with the data fed in pieces of at most `piece` bytes.
Bytes Streamed(u32 id, const Bytes& key, const Bytes& data, size_t piece) {
  void* h = nullptr;
  EXPECT_EQ(KV_OK, KvHmacInit(id, nullptr, key.data(), static_cast<u32>(key.size()), &h));
  // `piece` must be greater than 0, or the loop would not advance. Empty data skips the loop, so
  // the MAC is then made from the key alone.
  for (size_t at = 0; at < data.size(); at += piece) {
    const u32 n = static_cast<u32>(std::min(piece, data.size() - at));
    EXPECT_EQ(KV_OK, KvHmacUpdate(h, data.data() + at, n));
  }
  Bytes out(KV_HASH_MAX_DIGEST);
  u32 len = static_cast<u32>(out.size());
  EXPECT_EQ(KV_OK, KvHmacFinal(h, out.data(), &len));
  EXPECT_EQ(KV_OK, KvHmacRelease(h));
  out.resize(len);
  return out;
}

Bytes Fill(u8 value, size_t n) { return Bytes(n, value); }

// Bytes 1, 2, 3 and so on. Counting(25) is the key 0x01 to 0x19 that both RFCs use in their fourth
// test case.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i + 1);
  return b;
}

// `source` names the RFC and section and is printed with the identifier when a check fails, as
// several rows share the same key and data.
struct Vector {
  const char* source;
  u32 id;
  Bytes key;
  Bytes data;
  const char* mac;
};

TEST(KvHmacVectors, Rfc2202AndRfc4231) {
  const Bytes hiThere = FromText("Hi There");
  const Bytes jefe = FromText("Jefe");
  const Bytes what = FromText("what do ya want for nothing?");
  const Bytes hashKeyFirst = FromText("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes rfc2202Long =
      FromText("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  const Bytes rfc4231Long = FromText(
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.");
  // The 80-byte keys exceed the 64-byte block of MD5 and SHA-1, and the 131-byte keys exceed even
  // the 128-byte block of SHA-384 and SHA-512. Those rows therefore need the key to be hashed
  // first, while the others use it padded.
  const Vector cases[] = {
      {"RFC 2202 2.1", KV_HASH_MD5, Fill(0x0b, 16), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"RFC 2202 2.2", KV_HASH_MD5, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {"RFC 2202 2.3", KV_HASH_MD5, Fill(0xaa, 16), Fill(0xdd, 50),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"RFC 2202 2.4", KV_HASH_MD5, Counting(25), Fill(0xcd, 50),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {"RFC 2202 2.6", KV_HASH_MD5, Fill(0xaa, 80), hashKeyFirst,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"RFC 2202 2.7", KV_HASH_MD5, Fill(0xaa, 80), rfc2202Long,
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"RFC 2202 3.1", KV_HASH_SHA1, Fill(0x0b, 20), hiThere,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 3.2", KV_HASH_SHA1, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 2202 3.3", KV_HASH_SHA1, Fill(0xaa, 20), Fill(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"RFC 2202 3.4", KV_HASH_SHA1, Counting(25), Fill(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"RFC 2202 3.6", KV_HASH_SHA1, Fill(0xaa, 80), hashKeyFirst,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC 2202 3.7", KV_HASH_SHA1, Fill(0xaa, 80), rfc2202Long,
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"RFC 4231 4.2", KV_HASH_SHA256, Fill(0x0b, 20), hiThere,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 4.2", KV_HASH_SHA384, Fill(0x0b, 20), hiThere,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
       "fa9cb6"},
      {"RFC 4231 4.2", KV_HASH_SHA512, Fill(0x0b, 20), hiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
       "ea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"RFC 4231 4.3", KV_HASH_SHA256, jefe, what,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 4.3", KV_HASH_SHA384, jefe, what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
       "b21649"},
      {"RFC 4231 4.3", KV_HASH_SHA512, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"RFC 4231 4.4", KV_HASH_SHA256, Fill(0xaa, 20), Fill(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 4.5", KV_HASH_SHA256, Counting(25), Fill(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 4.5", KV_HASH_SHA512, Counting(25), Fill(0xcd, 50),
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
       "5788063a5f19741120c4f2de2adebeb10a298dd"},
      {"RFC 4231 4.7", KV_HASH_SHA256, Fill(0xaa, 131), hashKeyFirst,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 4.7", KV_HASH_SHA384, Fill(0xaa, 131), hashKeyFirst,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
       "3f44952"},
      {"RFC 4231 4.8", KV_HASH_SHA256, Fill(0xaa, 131), rfc4231Long,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"RFC 4231 4.8", KV_HASH_SHA512, Fill(0xaa, 131), rfc4231Long,
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
       "3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " " << std::hex << c.id);
    EXPECT_EQ(c.mac, Hex(OneShot(c.id, c.key, c.data)));
    // With pieces of 7 even the shortest message, the 8 bytes of "Hi There", takes two updates.
    EXPECT_EQ(c.mac, Hex(Streamed(c.id, c.key, c.data, 7)));
  }
}

struct EvpPair {
  u32 id;
  const char* evpName;
};

TEST(KvHmacOpenSsl, EveryDigestAroundTheBlockSize) {
  const EvpPair pairs[] = {
      {KV_HASH_MD5, "MD5"},
      {KV_HASH_SHA1, "SHA1"},
      {KV_HASH_SHA256, "SHA256"},
      {KV_HASH_SHA384, "SHA384"},
      {KV_HASH_SHA512, "SHA512"},
      {KV_HASH_SM3, "SM3"},
      {KV_HASH_RIPEMD160, "RIPEMD160"},
      {KV_HASH_SHA3_224, "SHA3-224"},
      {KV_HASH_SHA3_256, "SHA3-256"},
      {KV_HASH_SHA3_384, "SHA3-384"},
      {KV_HASH_SHA3_512, "SHA3-512"},
  };
  u32 seed = 100;
  for (const auto& p : pairs) {
    u32 block = 0;
    // The key lengths below are built from the block size that the library itself reports, so they
    // sit right at the limit for each digest: 71, 72 and 73 bytes for SHA3-512, 135, 136 and 137
    // for SHA3-256.
    ASSERT_EQ(KV_OK, KvHashGetParam(p.id, &block, nullptr, nullptr));
    // Keys shorter than, as long as and longer than the key block.
    const size_t keyLens[] = {1, 20, block - 1, block, block + 1, 200};
    // 63, 64 and 65 lie around the smallest block size, and 300 is longer than two blocks of every
    // digest in the table. Length 0 is left to the streaming test, since the one-shot form refuses
    // it.
    const size_t dataLens[] = {1, 63, 64, 65, 300};
    for (const size_t keyLen : keyLens) {
      for (const size_t dataLen : dataLens) {
        SCOPED_TRACE(testing::Message() << p.evpName << " key " << keyLen << " data " << dataLen);
        const Bytes key = kvtest::Pattern(keyLen, seed++);
        const Bytes data = kvtest::Pattern(dataLen, seed++);
        const std::string expected = Hex(kvtest::EvpHmac(p.evpName, key, data));
        // An empty reference means that OpenSSL made no MAC, and there is nothing to compare with.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected, Hex(OneShot(p.id, key, data)));
        EXPECT_EQ(expected, Hex(Streamed(p.id, key, data, 13)));
      }
    }
  }
}

// HMAC-SHA3-256 works on a 136-byte key block: a 136-byte key is used as it
// is, a 137-byte one is replaced by its digest.
TEST(KvHmacKeys, KeyBlockIsTheDigestsBlockSize) {
  // The block is written out here and not asked from the library, so a wrong block size in the
  // HMAC code can't hide behind the same wrong value in the test.
  struct Case {
    u32 id;
    u32 block;
  };
  const Case cases[] = {{KV_HASH_SHA256, 64}, {KV_HASH_SHA3_256, 136}, {KV_HASH_KECCAK_224, 144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    const Bytes data = kvtest::Pattern(40, c.block);
    const Bytes longKey = kvtest::Pattern(c.block + 1, 1);
    Bytes hashed(KV_HASH_MAX_DIGEST);
    // KvHashData needs the full-size buffer while it writes. Its return value, 32 for SHA-256,
    // then trims the vector to the digest.
    hashed.resize(
        KvHashData(c.id, longKey.data(), static_cast<u32>(longKey.size()), hashed.data()));
    // A key one byte over the block must act exactly like its own digest used as the key. If the
    // limit were taken too high, the long key would not be hashed and the two MACs would differ.
    EXPECT_EQ(Hex(OneShot(c.id, hashed, data)), Hex(OneShot(c.id, longKey, data)));
    // A key of exactly the block is not hashed: it differs from its digest's MAC.
    const Bytes blockKey = kvtest::Pattern(c.block, 2);
    // The vector was trimmed to the digest size above and has to grow back before KvHashData
    // writes into it again.
    hashed.resize(KV_HASH_MAX_DIGEST);
    hashed.resize(KvHashData(c.id, blockKey.data(), c.block, hashed.data()));
    EXPECT_NE(Hex(OneShot(c.id, hashed, data)), Hex(OneShot(c.id, blockKey, data)));
    // The streaming form must draw the line at the same key length as the one-shot form.
    EXPECT_EQ(Hex(Streamed(c.id, blockKey, data, 1)), Hex(OneShot(c.id, blockKey, data)));
  }
}

// RFC 2104: the key is padded with zeros to the block, so the empty key gives
// the MAC of a block of zeros.
TEST(KvHmacKeys, EmptyKey) {
  const Bytes data = FromText("message");
  // 64 zero bytes are one full SHA-256 key block, which is what an empty key becomes after
  // padding. The reference thus needs no empty key itself.
  const std::string expected = Hex(kvtest::EvpHmac("SHA256", Bytes(64, 0), data));
  u8 out[32];
  u32 len = sizeof out;
  ASSERT_EQ(KV_OK, KvHmac(KV_HASH_SHA256, nullptr, 0, data.data(), 7, out, &len));
  EXPECT_EQ(expected, Hex(out, len));
  // With a key length of 0 the pointer is ignored, so these four bytes must not affect the MAC.
  const u8 someKey[4] = {1, 2, 3, 4};
  ASSERT_EQ(KV_OK, KvHmac(KV_HASH_SHA256, someKey, 0, data.data(), 7, out, &len));
  EXPECT_EQ(expected, Hex(out, len));
  // A null key counts as empty whatever length comes with it: the 16 is ignored, not refused.
  ASSERT_EQ(KV_OK, KvHmac(KV_HASH_SHA256, nullptr, 16, data.data(), 7, out, &len));
  EXPECT_EQ(expected, Hex(out, len));
  EXPECT_EQ(expected, Hex(Streamed(KV_HASH_SHA256, {}, data, 3)));
}

TEST(KvHmacBuffers, ShortBufferAnswersDifferInOneShotAndStreaming) {
  const Bytes key = kvtest::Pattern(16, 5);
  const Bytes data = kvtest::Pattern(10, 6);
  u8 out[64];
  // One byte less than the 32 that SHA-256 needs.
  u32 len = 31;
  // The one-shot form answers a short buffer with KV_ERR_BAD_ARGUMENT, the same code as for a bad
  // pointer, but it still stores the needed size. A caller has to look at the length to tell the
  // cases apart.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT,
            KvHmac(KV_HASH_SHA256, key.data(), 16, data.data(), 10, out, &len));
  EXPECT_EQ(32u, len);
  len = 0;
  // A null output is a size query. It succeeds even though the length passed in is 0.
  EXPECT_EQ(KV_OK, KvHmac(KV_HASH_SHA256, key.data(), 16, data.data(), 10, nullptr, &len));
  EXPECT_EQ(32u, len);

  void* h = nullptr;
  ASSERT_EQ(KV_OK, KvHmacInit(KV_HASH_SHA256, nullptr, key.data(), 16, &h));
  ASSERT_EQ(KV_OK, KvHmacUpdate(h, data.data(), 10));
  len = 31;
  // The streaming form has an error code of its own for a short buffer, and it must check the room
  // before it finishes the inner hash. Otherwise the retry below could not give the right MAC.
  EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvHmacFinal(h, out, &len));
  EXPECT_EQ(32u, len);
  // The refused call changed nothing: the MAC still comes out right.
  len = sizeof out;
  ASSERT_EQ(KV_OK, KvHmacFinal(h, out, &len));
  EXPECT_EQ(Hex(kvtest::EvpHmac("SHA256", key, data)), Hex(out, len));
  EXPECT_EQ(KV_OK, KvHmacRelease(h));
}

TEST(KvHmacStreaming, SizeQueryFeedsNothingAndEmptyMessageWorks) {
  const Bytes key = kvtest::Pattern(20, 7);
  const Bytes data = kvtest::Pattern(20, 8);
  void* h = nullptr;
  ASSERT_EQ(KV_OK, KvHmacInit(KV_HASH_SM3, nullptr, key.data(), 20, &h));
  u32 len = 0;
  // With a null output the call only reports the size, and the 10 bytes passed along are not
  // hashed. A caller must pass the same data again with a real buffer.
  ASSERT_EQ(KV_OK, KvHmacOperation(h, data.data(), 10, nullptr, &len));
  EXPECT_EQ(32u, len);
  u8 out[32];
  // `len` still holds the 32 from the query, which is exactly the room in `out`.
  ASSERT_EQ(KV_OK, KvHmacOperation(h, data.data() + 10, 10, out, &len));
  // The reference covers the last 10 bytes only. Had the size query fed its data, the MAC would be
  // that of all 20 bytes.
  const Bytes second(data.begin() + 10, data.end());
  EXPECT_EQ(Hex(kvtest::EvpHmac("SM3", key, second)), Hex(out, len));
  EXPECT_EQ(KV_OK, KvHmacRelease(h));

  // The empty message has a streaming MAC but no one-shot one.
  ASSERT_EQ(KV_OK, KvHmacInit(KV_HASH_SHA3_256, nullptr, key.data(), 20, &h));
  len = sizeof out;
  ASSERT_EQ(KV_OK, KvHmacFinal(h, out, &len));
  EXPECT_EQ(Hex(kvtest::EvpHmac("SHA3-256", key, {})), Hex(out, len));
  EXPECT_EQ(KV_OK, KvHmacRelease(h));
  len = sizeof out;
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT,
            KvHmac(KV_HASH_SHA3_256, key.data(), 20, data.data(), 0, out, &len));
  // A null message is refused in the one-shot form as well, whatever its length.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHmac(KV_HASH_SHA3_256, key.data(), 20, nullptr, 5, out, &len));
}

// Identifiers whose hashes take no data answer sizes but make no MAC; unknown
// identifiers make nothing.
TEST(KvHmacRefusals, IdentifiersWithoutAMac) {
  // `sizeRv` and `size` are the answers to a size query. A size of 99 means that the length
  // variable was left as it was.
  struct Case {
    u32 id;
    u32 sizeRv;
    u32 size;
  };
  // A successful size query does not promise a MAC: MD5+SHA-1 reports 36 bytes and raw data 0, yet
  // both are refused once a real buffer is passed.
  const Case cases[] = {{KV_HASH_RAW_DATA, KV_OK, 0},
                        {KV_HASH_MD5_SHA1, KV_OK, 36},
                        {0x80000011u, KV_ERR_BAD_ARGUMENT, 99},
                        {0u, KV_ERR_BAD_ARGUMENT, 99}};
  const Bytes key = kvtest::Pattern(100, 9);  // longer than any block: hashed first
  const Bytes data = kvtest::Pattern(10, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    u32 len = 99;
    EXPECT_EQ(c.sizeRv, KvHmac(c.id, key.data(), 16, data.data(), 10, nullptr, &len));
    EXPECT_EQ(c.size, len);
    u8 out[64];
    // A 16-byte key is used directly and a 100-byte key has to be hashed first, so the refusal is
    // checked on both ways through the key setup.
    for (const u32 keyLen : {16u, 100u}) {
      len = sizeof out;
      EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHmac(c.id, key.data(), keyLen, data.data(), 10, out, &len));
    }
    // A marker that is never dereferenced, to show that a refused KvHmacInit leaves the caller's
    // handle alone.
    void* h = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHmacInit(c.id, nullptr, key.data(), 16, &h));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), h);
  }
}

TEST(KvHmacRefusals, NullArguments) {
  const u8 key[4] = {1, 2, 3, 4};
  u8 out[32];
  u32 len = sizeof out;
  void* h = nullptr;
  ASSERT_EQ(KV_OK, KvHmacInit(KV_HASH_SHA256, nullptr, key, 4, &h));
  // The calls run in the order written while the array is initialised, all on the same context. It
  // must stay usable afterwards, as the update below shows.
  const struct {
    const char* what;
    u32 rv;
  } cases[] = {
      {"one shot without length", KvHmac(KV_HASH_SHA256, key, 4, key, 4, out, nullptr)},
      {"init without out", KvHmacInit(KV_HASH_SHA256, nullptr, key, 4, nullptr)},
      {"update null context", KvHmacUpdate(nullptr, key, 4)},
      {"update null data", KvHmacUpdate(h, nullptr, 0)},
      {"final null context", KvHmacFinal(nullptr, out, &len)},
      {"final without length", KvHmacFinal(h, out, nullptr)},
      {"operation null context", KvHmacOperation(nullptr, key, 4, out, &len)},
  };
  for (const auto& c : cases) EXPECT_EQ(KV_ERR_BAD_ARGUMENT, c.rv) << c.what;
  // Zero bytes are accepted when the pointer is real, whereas null data is refused even with
  // length 0, the same rule as in KvHashUpdate.
  EXPECT_EQ(KV_OK, KvHmacUpdate(h, key, 0));
  EXPECT_EQ(KV_OK, KvHmacRelease(h));
  // Releasing a null handle succeeds here, unlike KvHashRelease, which answers null with
  // KV_ERR_BAD_ARGUMENT. Cleanup code can't treat the two alike if it checks the result.
  EXPECT_EQ(KV_OK, KvHmacRelease(nullptr));
}

}  // namespace
