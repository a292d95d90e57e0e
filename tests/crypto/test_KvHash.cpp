// Hash facade: published vectors, OpenSSL on random lengths, mid-state export
// and import at every block boundary, sizes, prefixes and refusals.
// The accessor tests drive OpenSSL's low-level SHA-384 context, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "HashTestUtil.h"
#include "KvDigest.h"
#include "KvHash.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::FromText;
using kvtest::Hex;

namespace {

// Digest through a context, fed in pieces of at most `piece` bytes.
Bytes Digest(u32 id, const Bytes& msg, size_t piece = 0) {
  void* h = nullptr;
  EXPECT_EQ(KV_OK, KvHashInit(&h, nullptr, id));
  u32 size = 0;
  // The digest length comes from the context, so `out` is exactly as long as the digest and the
  // hex comparisons made by callers check the length too.
  EXPECT_EQ(KV_OK, KvHashGetInfo(h, nullptr, nullptr, &size));
  // A piece of 0 means the whole message in one update. An empty message never enters the loop, so
  // its digest comes from KvHashInit and KvHashFinal alone.
  const size_t step = piece ? piece : (msg.empty() ? 1 : msg.size());
  for (size_t at = 0; at < msg.size(); at += step) {
    // The last piece is cut to what is left: 200 bytes in pieces of 67 go in as 67, 67 and 66.
    const u32 n = static_cast<u32>(std::min(step, msg.size() - at));
    EXPECT_EQ(KV_OK, KvHashUpdate(h, msg.data() + at, n));
  }
  Bytes out(size);
  EXPECT_EQ(KV_OK, KvHashFinal(h, out.data()));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
  return out;
}

// Joins `times` copies of the text. Repeat("abcd", 16) gives 64 bytes, exactly one SM3 block, so
// the padding has to go into a block of its own.
Bytes Repeat(const std::string& s, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += s;
  return FromText(all);
}

// One known answer. The digest is written in lowercase hex without separators, because it is
// compared as text with what Hex returns.
struct Vector {
  u32 id;
  Bytes msg;
  const char* digest;
};

// Published vectors: RFC 1321 A.5 (MD5); FIPS 180-4 examples (SHA-1, SHA-2);
// GM/T 0004-2012 appendix A (SM3); the RIPEMD-160 authors' test values;
// FIPS 202 examples (SHA-3); the Keccak team's known answers (Keccak).
TEST(KvHashVectors, Published) {
  const Bytes abc = FromText("abc");
  const Bytes empty;
  // These are 56 bytes. The 0x80 marker and the 8-byte length no longer fit in a 64-byte block
  // with them (56 + 1 + 8 = 65), so SHA-1 and SHA-256 must add a second block while finishing.
  const Bytes twoBlock = FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  const Bytes fox = FromText("The quick brown fox jumps over the lazy dog");
  const Vector cases[] = {
      {KV_HASH_MD5, empty, "d41d8cd98f00b204e9800998ecf8427e"},
      {KV_HASH_MD5, abc, "900150983cd24fb0d6963f7d28e17f72"},
      {KV_HASH_MD5, FromText("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
      {KV_HASH_SHA1, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {KV_HASH_SHA1, twoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {KV_HASH_SHA256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {KV_HASH_SHA256, twoBlock,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {KV_HASH_SHA384, abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca13"
       "4c825a7"},
      {KV_HASH_SHA512, abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {KV_HASH_SM3, abc, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {KV_HASH_SM3, Repeat("abcd", 16),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {KV_HASH_RIPEMD160, empty, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {KV_HASH_RIPEMD160, abc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {KV_HASH_SHA3_224, abc, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
      {KV_HASH_SHA3_256, empty, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {KV_HASH_SHA3_256, abc, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {KV_HASH_SHA3_384, abc,
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf22"
       "8376d25"},
      {KV_HASH_SHA3_512, abc,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5764"
       "7e3934057340b4cf408d5a56592f8274eec53f0"},
      {KV_HASH_KECCAK_224, empty, "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
      {KV_HASH_KECCAK_256, empty,
       "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {KV_HASH_KECCAK_256, fox, "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
      {KV_HASH_KECCAK_384, empty,
       "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b5159"
       "11957ff"},
      {KV_HASH_KECCAK_512, empty,
       "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe"
       "06713b435f091ef2769fb160cdab33d3670680e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " len " << std::dec << c.msg.size());
    EXPECT_EQ(c.digest, Hex(Digest(c.id, c.msg)));
    // Feeding one byte at a time makes each block fill up inside the context's buffer, where the
    // call above hands over the message in one go.
    EXPECT_EQ(c.digest, Hex(Digest(c.id, c.msg, 1)));
    // KvHashData refuses an empty message by returning 0, so the empty vectors are checked through
    // a context only.
    if (!c.msg.empty()) {
      u8 out[KV_HASH_MAX_DIGEST];
      // The return value is the digest length. It sets how much of the oversized buffer is
      // compared, so a return of 0 gives an empty string and fails against the vector.
      const u32 n = KvHashData(c.id, c.msg.data(), static_cast<u32>(c.msg.size()), out);
      EXPECT_EQ(c.digest, Hex(out, n));
    }
  }
}

// Ties an identifier to the name under which the OpenSSL helper finds the same digest.
struct EvpPair {
  u32 id;
  const char* evpName;
};

// The Keccak identifiers have no row here. Their results are pinned by the fixed vectors above and
// by the comparison of pieces in KeccakPiecesAgree.
constexpr EvpPair kEvpPairs[] = {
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

// Lengths around every block size and rate (64, 72, 104, 128, 136, 144) and
// the last-block padding limits.
constexpr size_t kLengths[] = {0,   1,   3,   31,  55,  56,  57,  63,  64,  65,   71,  72,
                               73,  103, 104, 105, 111, 112, 113, 119, 127, 128,  129, 135,
                               136, 137, 143, 144, 145, 200, 255, 256, 257, 1000, 4099};

TEST(KvHashOpenSsl, RandomLengthsAndPieces) {
  u32 seed = 1;
  for (const auto& pair : kEvpPairs) {
    for (const size_t len : kLengths) {
      // The seed starts at 1 and grows with each message, so no two combinations of digest and
      // length share a seed, while every run goes through the same ones.
      const Bytes msg = kvtest::Pattern(len, seed++);
      const Bytes expected = kvtest::EvpDigest(pair.evpName, msg);
      // An empty reference means that OpenSSL gave no digest under that name. Stopping here
      // reports the name rather than a list of mismatches against an empty string.
      ASSERT_FALSE(expected.empty()) << pair.evpName;
      SCOPED_TRACE(testing::Message() << pair.evpName << " len " << len);
      EXPECT_EQ(Hex(expected), Hex(Digest(pair.id, msg)));
      // 7 divides none of the block sizes, so blocks are completed across calls. With 64-byte
      // blocks nine pieces give 63 bytes, and the tenth finishes the block with one byte and
      // leaves six in the buffer.
      EXPECT_EQ(Hex(expected), Hex(Digest(pair.id, msg, 7)));
      // 67 is more than a 64-byte block, so for those digests a single update has to finish a
      // block and also keep a remainder. For the wider blocks it is again a partial fill.
      EXPECT_EQ(Hex(expected), Hex(Digest(pair.id, msg, 67)));
      if (len) {
        Bytes out(KV_HASH_MAX_DIGEST);
        const u32 n = KvHashData(pair.id, msg.data(), static_cast<u32>(len), out.data());
        EXPECT_EQ(Hex(expected), Hex(out.data(), n));
      }
    }
  }
}

// The Keccak identifiers share the sponge with SHA-3 and differ in the domain
// byte only; their lengths around the rate are checked against the SHA-3
// front end driven with the Keccak byte, in pieces against one shot.
TEST(KvHashOpenSsl, KeccakPiecesAgree) {
  const u32 ids[] = {KV_HASH_KECCAK_224, KV_HASH_KECCAK_256, KV_HASH_KECCAK_384,
                     KV_HASH_KECCAK_512};
  for (const u32 id : ids) {
    for (const size_t len : kLengths) {
      const Bytes msg = kvtest::Pattern(len, static_cast<u32>(len) + id);
      // This shows only that the split of the input doesn't matter. An error common to both ways
      // of feeding would pass here and has to be caught by the fixed Keccak digests in the
      // Published test.
      EXPECT_EQ(Hex(Digest(id, msg)), Hex(Digest(id, msg, 5))) << std::hex << id;
    }
  }
}

// The expected sizes in bytes. `mid` is the exported chaining state, which can be longer than the
// digest: SHA-384 keeps 64 bytes of state for a 48-byte digest.
struct Sizes {
  u32 id;
  u32 block;
  u32 mid;
  u32 digest;
};

// For the SHA-3 and Keccak rows the state is the full 200 bytes and the block is the rate, 200
// minus twice the digest: 200 - 2 * 32 = 136 for the 256-bit ones. MD5+SHA-1 has 16 + 20 = 36
// bytes, and raw data has no size until something is stored.
constexpr Sizes kSizes[] = {
    {KV_HASH_MD5, 64, 16, 16},          {KV_HASH_SHA1, 64, 20, 20},
    {KV_HASH_SHA256, 64, 32, 32},       {KV_HASH_SHA384, 128, 64, 48},
    {KV_HASH_SHA512, 128, 64, 64},      {KV_HASH_SM3, 64, 32, 32},
    {KV_HASH_MD5_SHA1, 64, 36, 36},     {KV_HASH_RIPEMD160, 64, 20, 20},
    {KV_HASH_SHA3_224, 144, 200, 28},   {KV_HASH_SHA3_256, 136, 200, 32},
    {KV_HASH_SHA3_384, 104, 200, 48},   {KV_HASH_SHA3_512, 72, 200, 64},
    {KV_HASH_KECCAK_224, 144, 200, 28}, {KV_HASH_KECCAK_256, 136, 200, 32},
    {KV_HASH_KECCAK_384, 104, 200, 48}, {KV_HASH_KECCAK_512, 72, 200, 64},
    {KV_HASH_RAW_DATA, 64, 0, 0},
};

TEST(KvHashSizes, ByIdentifierAndByContext) {
  for (const auto& s : kSizes) {
    SCOPED_TRACE(testing::Message() << std::hex << s.id);
    u32 block = 0, mid = 0, digest = 0;
    ASSERT_EQ(KV_OK, KvHashGetParam(s.id, &block, &mid, &digest));
    EXPECT_EQ(s.block, block);
    EXPECT_EQ(s.mid, mid);
    EXPECT_EQ(s.digest, digest);
    void* h = nullptr;
    ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, s.id));
    u32 id = 0;
    EXPECT_EQ(KV_OK, KvHashGetAlgId(h, &id));
    EXPECT_EQ(s.id, id);
    // Cleared so that the value left by KvHashGetParam can't make the next check pass.
    digest = 0;
    EXPECT_EQ(KV_OK, KvHashGetInfo(h, nullptr, nullptr, &digest));  // outputs are optional
    EXPECT_EQ(s.digest, digest);
    EXPECT_EQ(KV_OK, KvHashRelease(h));
  }
}

// The hashing identifiers: everything but MD5+SHA-1 and raw data.
std::vector<u32> HashingIds() {
  std::vector<u32> ids;
  // The list is filtered from kSizes, so a row added there is also run through the block boundary
  // test below. The two identifiers left out refuse KvHashUpdate and so can't be resumed.
  for (const auto& s : kSizes)
    if (s.id != KV_HASH_MD5_SHA1 && s.id != KV_HASH_RAW_DATA) ids.push_back(s.id);
  return ids;
}

// A chaining state together with the number of bytes it accounts for. Bytes of an unfinished block
// are not part of it, so a digest can be resumed from it only at a block boundary.
struct MidState {
  Bytes value;
  u32 count = 0;
};

// Asks for the state size first, as it runs from 16 to 200 bytes depending on the digest. For raw
// data KvHashGetMidValue also reads the count as the buffer size, so this helper, which passes 0,
// suits the hashing identifiers only.
MidState Export(void* h) {
  u32 midSize = 0;
  EXPECT_EQ(KV_OK, KvHashGetInfo(h, nullptr, &midSize, nullptr));
  MidState m;
  m.value.resize(midSize);
  EXPECT_EQ(KV_OK, KvHashGetMidValue(h, m.value.data(), &m.count));
  return m;
}

// Finishes a message in a new context, starting from an exported state. `rest` must begin at the
// byte where the export was taken. With viaInit the state is also handed to KvHashInit, to show
// that loading it there does not disturb the import that follows.
Bytes FinishFrom(u32 id, const MidState& m, const u8* rest, size_t restLen, bool viaInit) {
  void* h = nullptr;
  EXPECT_EQ(KV_OK, KvHashInit(&h, viaInit ? m.value.data() : nullptr, id));
  // The import is needed even when KvHashInit got the state, because KvHashInit leaves the count
  // at 0. MD5, SHA-1, SHA-2 and SM3 put the total length into the padding, so a wrong count would
  // give a wrong digest.
  EXPECT_EQ(KV_OK, KvHashSetMidValue(h, m.value.data(), m.count));
  if (restLen) {
    EXPECT_EQ(KV_OK, KvHashUpdate(h, rest, static_cast<u32>(restLen)));
  }
  u32 size = 0;
  EXPECT_EQ(KV_OK, KvHashGetInfo(h, nullptr, nullptr, &size));
  Bytes out(size);
  EXPECT_EQ(KV_OK, KvHashFinal(h, out.data()));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
  return out;
}

TEST(KvHashMidState, ResumesAtEveryBlockBoundary) {
  for (const u32 id : HashingIds()) {
    u32 block = 0;
    ASSERT_EQ(KV_OK, KvHashGetParam(id, &block, nullptr, nullptr));
    // The 17 bytes past the fourth block leave input to hash after every boundary and make the
    // message end in an unfinished block. SHA-256 gets 273 bytes, and the last export, at 256,
    // leaves 17.
    const Bytes msg = kvtest::Pattern(4 * block + 17, id);
    const std::string whole = Hex(Digest(id, msg));
    // k = 0 exports a context that has taken no data, so the initial chaining value with a count
    // of 0 must be a valid starting point as well.
    for (u32 k = 0; k <= 4; ++k) {
      SCOPED_TRACE(testing::Message() << std::hex << id << " blocks " << k);
      const u32 at = k * block;
      void* h = nullptr;
      ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, id));
      if (at) {
        ASSERT_EQ(KV_OK, KvHashUpdate(h, msg.data(), at));
      }
      const MidState m = Export(h);
      EXPECT_EQ(at, m.count);
      EXPECT_EQ(whole, Hex(FinishFrom(id, m, msg.data() + at, msg.size() - at, false)));
      EXPECT_EQ(whole, Hex(FinishFrom(id, m, msg.data() + at, msg.size() - at, true)));
      // The exporting context carries on as if nothing happened.
      ASSERT_EQ(KV_OK, KvHashUpdate(h, msg.data() + at, static_cast<u32>(msg.size() - at)));
      Bytes out(KV_HASH_MAX_DIGEST);
      ASSERT_EQ(KV_OK, KvHashFinal(h, out.data()));
      // The hex text has two characters per byte, so half its length is the digest size. The rest
      // of the oversized buffer is not compared.
      EXPECT_EQ(whole, Hex(out.data(), whole.size() / 2));
      KvHashRelease(h);
    }
  }
}

// FIPS 180-2 appendix B.2: the SHA-256 chaining value after the first block
// of the padded two-block message.
TEST(KvHashMidState, Sha256NistIntermediateValue) {
  Bytes first = FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // The first padded block is built by hand: 56 bytes of text, 0x80 at offset 56 and zeros up to
  // 64. The length field belongs to the second block and so does not appear here.
  first.push_back(0x80);
  first.resize(64, 0);
  void* h = nullptr;
  ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, KV_HASH_SHA256));
  ASSERT_EQ(KV_OK, KvHashUpdate(h, first.data(), 64));
  // The state is exported without KvHashFinal, which would add padding of its own and move the
  // chaining value on.
  const MidState m = Export(h);
  EXPECT_EQ("85e655d6417a17953363376a624cde5c76e09589cac5f811cc4b32c1f20e533a", Hex(m.value));
  EXPECT_EQ(64u, m.count);
  KvHashRelease(h);
}

// Counts exported after 100 bytes and after an import of count 100: bytes
// for the bit-counting digests, whole blocks x 64 for SM3.
TEST(KvHashMidState, CountUnits) {
  struct Case {
    u32 id;
    u32 exported;
  };
  // 100 is no multiple of any block size in the table, so a part of a block is always pending. For
  // SM3 one whole block of 64 is counted and the other 36 bytes are left out.
  const Case cases[] = {
      {KV_HASH_MD5, 100},       {KV_HASH_SHA1, 100},     {KV_HASH_SHA256, 100},
      {KV_HASH_SHA384, 100},    {KV_HASH_SHA512, 100},   {KV_HASH_SM3, 64},
      {KV_HASH_RIPEMD160, 100}, {KV_HASH_SHA3_256, 100}, {KV_HASH_KECCAK_512, 100}};
  const Bytes msg = kvtest::Pattern(300, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    void* h = nullptr;
    ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, c.id));
    ASSERT_EQ(KV_OK, KvHashUpdate(h, msg.data(), 100));
    const MidState m = Export(h);
    EXPECT_EQ(c.exported, m.count);
    // Bytes of the unfinished block stay in the exporting context.
    ASSERT_EQ(KV_OK, KvHashUpdate(h, msg.data() + 100, 200));
    Bytes out(KV_HASH_MAX_DIGEST);
    ASSERT_EQ(KV_OK, KvHashFinal(h, out.data()));
    // 100 and 200 bytes make up the whole message, so a match proves that the export in between
    // neither dropped the pending bytes nor moved the count.
    EXPECT_EQ(Hex(Digest(c.id, msg)), Hex(out.data(), Digest(c.id, msg).size()));
    // An import of 100 bytes reads back in the same units.
    ASSERT_EQ(KV_OK, KvHashSetMidValue(h, m.value.data(), 100));
    // The same context is used again after KvHashFinal, with the import giving it a new state. SM3
    // rounds the imported 100 down to 64, so an SM3 count that is not on a block boundary does not
    // survive a round trip.
    EXPECT_EQ(c.exported, Export(h).count);
    // A mid-value given to KvHashInit counts as 0 bytes processed.
    void* h2 = nullptr;
    ASSERT_EQ(KV_OK, KvHashInit(&h2, m.value.data(), c.id));
    const MidState loaded = Export(h2);
    EXPECT_EQ(0u, loaded.count);
    EXPECT_EQ(Hex(m.value), Hex(loaded.value));
    KvHashRelease(h2);
    KvHashRelease(h);
  }
}

// The accessors re-initialise what they read, keeping the digest kind: a
// SHA-384 context stays SHA-384.
TEST(KvHashMidState, GetIvLeavesAFreshContextOfTheSameKind) {
  SHA512_CTX sha;
  SHA384_Init(&sha);
  const Bytes msg = kvtest::Pattern(300, 4);
  SHA384_Update(&sha, msg.data(), msg.size());
  // The state is eight 64-bit words, 64 bytes, although the SHA-384 digest has only 48.
  u8 mid[64];
  u32 count = 0;
  kvcrypto::SHA384_GetIv(&sha, mid, &count);
  EXPECT_EQ(300u, count);
  u8 out[48];
  SHA384_Final(out, &sha);
  // After the read the context must equal a new one, so finishing it gives the digest of the empty
  // message. SHA-512 starts from other initial values, so a context reset to that kind would not
  // match.
  EXPECT_EQ(Hex(kvtest::EvpDigest("SHA384", {})), Hex(out, sizeof out));

  kvcrypto::SM3_CTX sm3;
  kvcrypto::SM3_Init(&sm3);
  kvcrypto::SM3_Update(&sm3, msg.data(), 130);
  u8 sm3Mid[32];
  kvcrypto::SM3_GetIv(&sm3, sm3Mid, &count);
  // 130 bytes hold two whole 64-byte blocks, hence 128. The 2 bytes left over must be gone after
  // the reset, or the digest below would not be that of the empty message.
  EXPECT_EQ(128u, count);
  u8 sm3Out[32];
  kvcrypto::SM3_Final(sm3Out, &sm3);
  EXPECT_EQ(Hex(kvtest::EvpDigest("SM3", {})), Hex(sm3Out, sizeof sm3Out));
}

// The 128-bit bit counter of the SHA-3 front end carries from the low word.
TEST(KvHashSha3, BitCounterCarriesAndInitRefusesBadLengths) {
  kvcrypto::KECCAK1600_CTX ctx;
  ASSERT_EQ(1, kvcrypto::SHA3_Init(&ctx, 32, kvcrypto::SHA3_PAD));
  EXPECT_EQ(136u, ctx.blockSize);
  // This sets the low word to 2^64 - 8. Two more bytes add 16 bits, which makes 2^64 + 8: the high
  // word becomes 1 and the low word 8.
  ctx.bitsLow = ~u64{0} - 7;
  const u8 two[2] = {1, 2};
  ASSERT_EQ(1, kvcrypto::SHA3_Update(&ctx, two, 2));
  EXPECT_EQ(1u, ctx.bitsHigh);
  EXPECT_EQ(8u, ctx.bitsLow);
  // Setting the counter by hand does not touch the buffer position, so only the two bytes just fed
  // are pending.
  EXPECT_EQ(2u, ctx.num);
  // A rate of 0 or one wider than the block buffer cannot work.
  for (const size_t bad : {0, 1, 15, 100, 101})
    EXPECT_EQ(0, kvcrypto::SHA3_Init(&ctx, bad, kvcrypto::SHA3_PAD)) << bad;
}

// DigestInfo prefixes against the DER that OpenSSL encodes for the same OID.
TEST(KvHashOid, PrefixesMatchOpenSslDigestInfo) {
  // prefixLen counts the DER bytes in front of the digest. SHA-256 has two SEQUENCE headers of 2
  // bytes each, an OID of 2 + 9, a NULL of 2 and an OCTET STRING header of 2, together 19. The
  // shorter OID of SHA-1, 2 + 5 bytes, gives 15.
  struct Case {
    u32 id;
    const char* oid;
    u32 prefixLen;
  };
  const Case cases[] = {{KV_HASH_MD5, "1.2.840.113549.2.5", 18},
                        {KV_HASH_SHA1, "1.3.14.3.2.26", 15},
                        {KV_HASH_SHA256, "2.16.840.1.101.3.4.2.1", 19},
                        {KV_HASH_SHA384, "2.16.840.1.101.3.4.2.2", 19},
                        {KV_HASH_SHA512, "2.16.840.1.101.3.4.2.3", 19},
                        {KV_HASH_SM3, "1.2.156.10197.1.401", 18},
                        {KV_HASH_SHA3_224, "2.16.840.1.101.3.4.2.7", 19},
                        {KV_HASH_SHA3_256, "2.16.840.1.101.3.4.2.8", 19},
                        {KV_HASH_SHA3_384, "2.16.840.1.101.3.4.2.9", 19},
                        {KV_HASH_SHA3_512, "2.16.840.1.101.3.4.2.10", 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    u32 digestLen = 0;
    ASSERT_EQ(KV_OK, KvHashGetParam(c.id, nullptr, nullptr, &digestLen));
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // Both pointers refer to parts inside `sig` and stay owned by it, so they must not be freed
    // separately.
    X509_SIG_getm(sig, &alg, &digest);
    // X509_ALGOR_set0 takes over the new OID object, which is later released with `sig`.
    // V_ASN1_NULL writes explicit NULL parameters, and those two bytes are part of the expected
    // prefix.
    ASSERT_EQ(1, X509_ALGOR_set0(alg, OBJ_txt2obj(c.oid, 1), V_ASN1_NULL, nullptr));
    // The digest value does not matter, since it is cut off again. Its length does, because the
    // length bytes inside the prefix depend on it.
    const Bytes zeros(digestLen, 0);
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(digest, zeros.data(), static_cast<int>(digestLen)));
    unsigned char* der = nullptr;
    // With `der` null on entry, OpenSSL allocates the output itself, which is why it is released
    // with OPENSSL_free.
    const int derLen = i2d_X509_SIG(sig, &der);
    ASSERT_GT(derLen, static_cast<int>(digestLen));
    // The digest is the last field of the encoding, so dropping its bytes leaves the prefix: 51 -
    // 32 = 19 for SHA-256.
    const std::string expected = Hex(der, derLen - digestLen);
    OPENSSL_free(der);
    X509_SIG_free(sig);

    // The spare byte at the end and the 0xEE filling reveal a write past the prefix, even for the
    // longest one.
    u8 prefix[KV_HASH_MAX_OID + 1];
    std::memset(prefix, 0xEE, sizeof prefix);
    // A null buffer asks for the length only, and it must agree with what the writing call
    // returns.
    EXPECT_EQ(c.prefixLen, KvHashGetOid(c.id, nullptr));
    ASSERT_EQ(c.prefixLen, KvHashGetOid(c.id, prefix));
    EXPECT_EQ(expected, Hex(prefix, c.prefixLen));
    EXPECT_EQ(0xEE, prefix[c.prefixLen]);
  }
  // Identifiers without a prefix, both known and unknown ones, must return 0 and leave the buffer
  // alone. A caller can't tell the two groups apart from this call.
  const u32 none[] = {KV_HASH_MD5_SHA1,   KV_HASH_RIPEMD160,  KV_HASH_KECCAK_224,
                      KV_HASH_KECCAK_256, KV_HASH_KECCAK_384, KV_HASH_KECCAK_512,
                      KV_HASH_RAW_DATA,   0x80000011u,        0u};
  for (const u32 id : none) {
    u8 out[KV_HASH_MAX_OID] = {};
    EXPECT_EQ(0u, KvHashGetOid(id, out)) << std::hex << id;
    EXPECT_EQ(0u, out[0]);
  }
}

constexpr u32 kUnknownIds[] = {0u,          1u,          0x80000000u, 0x80000011u,
                               0x800000FEu, 0x80000100u, 0xFFFFFFFFu};

TEST(KvHashRefusals, UnknownIdentifiers) {
  const u8 data[4] = {1, 2, 3, 4};
  for (const u32 id : kUnknownIds) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    // A marker that is never dereferenced. It is not null, so a refused KvHashInit that clears the
    // handle would be noticed as well as one that sets it.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* h = sentinel;
    EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashInit(&h, nullptr, id));
    EXPECT_EQ(sentinel, h);
    u32 size = 7;
    // All three outputs point to the same variable, so a write to any of them would change the 7.
    EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashGetParam(id, &size, &size, &size));
    EXPECT_EQ(7u, size);
    u8 out[KV_HASH_MAX_DIGEST] = {};
    EXPECT_EQ(0u, KvHashData(id, data, sizeof data, out));
  }
}

TEST(KvHashRefusals, NullArgumentsAndEmptyData) {
  void* h = nullptr;
  ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, KV_HASH_SHA256));
  const u8 data[4] = {1, 2, 3, 4};
  u8 out[KV_HASH_MAX_DIGEST];
  u32 n = 0;
  // The calls run while this array is being initialised, in the order written and on the one live
  // context. None of them may change it: the digest at the end of the test must still be that of
  // the empty message.
  const struct {
    const char* what;
    u32 rv;
  } cases[] = {
      {"init without handle", KvHashInit(nullptr, nullptr, KV_HASH_SHA256)},
      {"update null handle", KvHashUpdate(nullptr, data, 4)},
      {"update null data, length 0", KvHashUpdate(h, nullptr, 0)},
      {"update null data", KvHashUpdate(h, nullptr, 4)},
      {"final null handle", KvHashFinal(nullptr, out)},
      {"final null out", KvHashFinal(h, nullptr)},
      {"release null", KvHashRelease(nullptr)},
      {"alg id null handle", KvHashGetAlgId(nullptr, &n)},
      {"alg id null out", KvHashGetAlgId(h, nullptr)},
      {"info null handle", KvHashGetInfo(nullptr, &n, &n, &n)},
      {"export null handle", KvHashGetMidValue(nullptr, out, &n)},
      {"export null out", KvHashGetMidValue(h, nullptr, &n)},
      {"import null handle", KvHashSetMidValue(nullptr, out, 64)},
      {"import null in", KvHashSetMidValue(h, nullptr, 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(KV_ERR_BAD_ARGUMENT, c.rv) << c.what;

  // A length of 0 is accepted with a real pointer, while the table above shows that a null pointer
  // is refused even with length 0.
  EXPECT_EQ(KV_OK, KvHashUpdate(h, data, 0));
  // An empty message has no one-shot digest, and nothing is written.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(0u, KvHashData(KV_HASH_SHA256, data, 0, out));
  EXPECT_EQ(0u, KvHashData(KV_HASH_SHA256, nullptr, 4, out));
  EXPECT_EQ(0u, KvHashData(KV_HASH_SHA256, data, 4, nullptr));
  EXPECT_EQ(0xEE, out[0]);
  // ...but the context gives it: SHA-256 of nothing.
  ASSERT_EQ(KV_OK, KvHashFinal(h, out));
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", Hex(out, 32));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
}

TEST(KvHashRefusals, Md5Sha1IsKnownButHashesNothing) {
  const u8 mid[36] = {};
  void* h = reinterpret_cast<void*>(0x1234);
  // The identifier is known, but it accepts no starting state. The same call without one succeeds
  // and replaces the marker in `h` with a real handle, which must be released.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashInit(&h, mid, KV_HASH_MD5_SHA1));
  ASSERT_EQ(KV_OK, KvHashInit(&h, nullptr, KV_HASH_MD5_SHA1));
  u8 out[64];
  u32 count = 36;
  // Every operation on data is refused from here on, even an import with count 0, yet the context
  // can still be released normally.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashUpdate(h, mid, sizeof mid));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashFinal(h, out));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashGetMidValue(h, out, &count));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashSetMidValue(h, mid, 0));
  EXPECT_EQ(0u, KvHashData(KV_HASH_MD5_SHA1, mid, sizeof mid, out));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
}

TEST(KvHashRawData, StoresAndReturnsTheDataWithinItsLimit) {
  // One byte more than the limit, so the same buffer serves both the refused import and the
  // largest accepted one.
  const Bytes data = kvtest::Pattern(KV_HASH_RAW_MAX + 1, 3);
  void* h = nullptr;
  const u8 ignored[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(KV_OK, KvHashInit(&h, ignored, KV_HASH_RAW_DATA));  // mid-value ignored
  u32 block = 0, mid = 9, digest = 9;
  ASSERT_EQ(KV_OK, KvHashGetInfo(h, &block, &mid, &digest));
  // Without stored data both sizes are 0, which also shows that the 8 bytes given to KvHashInit
  // were not kept. After an import both follow the stored length.
  EXPECT_EQ(0u, mid);
  EXPECT_EQ(0u, digest);

  EXPECT_EQ(KV_ERR_BAD_LENGTH, KvHashSetMidValue(h, data.data(), KV_HASH_RAW_MAX + 1));
  ASSERT_EQ(KV_OK, KvHashSetMidValue(h, data.data(), KV_HASH_RAW_MAX));
  ASSERT_EQ(KV_OK, KvHashGetInfo(h, &block, &mid, &digest));
  EXPECT_EQ(64u, block);
  EXPECT_EQ(KV_HASH_RAW_MAX, mid);
  EXPECT_EQ(KV_HASH_RAW_MAX, digest);

  Bytes out(KV_HASH_RAW_MAX, 0);
  u32 count = KV_HASH_RAW_MAX;
  // For raw data the count works both ways: it gives the room in the buffer on entry and the
  // stored length on return. The hashing identifiers only write it.
  ASSERT_EQ(KV_OK, KvHashGetMidValue(h, out.data(), &count));
  EXPECT_EQ(KV_HASH_RAW_MAX, count);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  // A short buffer is reported with the length, and left untouched.
  Bytes shortOut(10, 0xEE);
  count = 10;
  EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvHashGetMidValue(h, shortOut.data(), &count));
  EXPECT_EQ(KV_HASH_RAW_MAX, count);
  EXPECT_EQ(0xEE, shortOut[0]);
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashGetMidValue(h, out.data(), nullptr));

  // Raw data goes in only through KvHashSetMidValue and comes out only through KvHashGetMidValue.
  // The update, final and one-shot calls refuse it.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashUpdate(h, data.data(), 4));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvHashFinal(h, out.data()));
  EXPECT_EQ(0u, KvHashData(KV_HASH_RAW_DATA, data.data(), 4, out.data()));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
}

}  // namespace
