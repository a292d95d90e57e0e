// The symmetric facade against OpenSSL's EVP (every identifier OpenSSL also
// has, ECB and CBC, in place, several lengths), the command MAC against the
// same MAC built step by step from OpenSSL, RC4 against RFC 6229, and the
// facade's argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvAlgSymm.h"
#include "KvCipherTestUtil.h"

using kvtest::Bytes;
using kvtest::Hex;

namespace {

// Ties a facade identifier to the OpenSSL ciphers that must give the same bytes. A null cbc ends
// the row's comparison after ECB.
struct EvpRow {
  SymmAlgId id;
  const char* ecb;  // OpenSSL names
  const char* cbc;
  bool legacy;      // needs OpenSSL's legacy provider
  unsigned rc2Bits; // effective key bits, RC2 only
};

// The three RC2 rows share OpenSSL's names and differ only in the effective key bits handed to
// EvpCrypt.
const EvpRow kEvpRows[] = {
    {KV_SYMM_DES, "DES-ECB", "DES-CBC", true, 0},
    {KV_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC", false, 0},
    {KV_SYMM_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC", false, 0},
    {KV_SYMM_AES128, "AES-128-ECB", "AES-128-CBC", false, 0},
    {KV_SYMM_AES192, "AES-192-ECB", "AES-192-CBC", false, 0},
    {KV_SYMM_AES256, "AES-256-ECB", "AES-256-CBC", false, 0},
    {KV_SYMM_SM4, "SM4-ECB", "SM4-CBC", false, 0},
    {KV_SYMM_RC2_128, "RC2-ECB", "RC2-CBC", true, 128},
    {KV_SYMM_RC2_64, "RC2-ECB", "RC2-CBC", true, 64},
    {KV_SYMM_RC2_40, "RC2-ECB", "RC2-CBC", true, 40},
    {KV_SYMM_RC4, "RC4", nullptr, true, 0},
};

// Returns true only when the row needs the legacy provider and it is absent. The caller then moves
// on to the next row, so the remaining ciphers are still compared, and the printed line shows what
// was left out.
bool SkipLegacy(const EvpRow& row) {
  if (!row.legacy || kvtest::OpenSslProviders::Get().HasLegacy()) return false;
  std::printf("OpenSSL legacy provider not available: %s not compared\n", row.ecb);
  return true;
}

struct Sizes {
  u32 block = 0, key = 0;
};
// A failed lookup is recorded as a test failure but does not stop the caller, which goes on with
// whatever sizes the lookup left.
Sizes InfoOf(SymmAlgId id) {
  Sizes s;
  EXPECT_EQ(0u, KvSymmGetInfo(id, &s.block, &s.key));
  return s;
}

using FacadeCall = u32 (*)(SymmAlgId, const u8*, const u8*, const u8*, u32, u8*, u32*);
// Takes an IV and ignores it, so that ECB has the same signature as the CBC calls and can be
// passed to Facade.
u32 EncEcb(SymmAlgId id, const u8* key, const u8*, const u8* in, u32 n, u8* out, u32* len) {
  return KvSymmEncEcb(id, key, in, n, out, len);
}
u32 DecEcb(SymmAlgId id, const u8* key, const u8*, const u8* in, u32 n, u8* out, u32* len) {
  return KvSymmDecEcb(id, key, in, n, out, len);
}

// Runs one facade call out of place and again in place; both must agree.
Bytes Facade(FacadeCall call, SymmAlgId id, const Bytes& key, const u8* iv, const Bytes& in) {
  Bytes out(in.size(), 0xAA);
  // Passed in as the capacity of out and returned as the number of bytes written. The in-place
  // call below reuses it, by then equal to the input size.
  u32 len = static_cast<u32>(out.size());
  EXPECT_EQ(0u, call(id, key.data(), iv, in.data(), static_cast<u32>(in.size()), out.data(), &len));
  EXPECT_EQ(in.size(), len);
  Bytes inPlace = in;
  EXPECT_EQ(0u, call(id, key.data(), iv, inPlace.data(), static_cast<u32>(in.size()),
                     inPlace.data(), &len));
  EXPECT_EQ(out, inPlace);
  return out;
}

TEST(SymmFacade, MatchesOpenSslForEveryShared) {
  for (const EvpRow& row : kEvpRows) {
    if (SkipLegacy(row)) continue;
    const Sizes sizes = InfoOf(row.id);
    const Bytes key = kvtest::Pattern(sizes.key, row.id);
    const Bytes iv = kvtest::Pattern(sizes.block, row.id + 1);
    for (u32 blocks : {1u, 3u, 64u, 259u}) {
      SCOPED_TRACE(std::string(row.ecb) + " blocks " + std::to_string(blocks));
      // RC4 has a block size of 1, so the 5 extra bytes give lengths of 6, 8, 69 and 264; the
      // block ciphers stay at whole blocks.
      const Bytes plain = kvtest::Pattern(sizes.block * blocks + (row.id == KV_SYMM_RC4 ? 5 : 0), blocks);
      Bytes evp;
      ASSERT_TRUE(kvtest::EvpCrypt(row.ecb, true, key, nullptr, plain, &evp, row.rc2Bits));
      const Bytes ecb = Facade(EncEcb, row.id, key, nullptr, plain);
      EXPECT_EQ(evp, ecb);
      EXPECT_EQ(plain, Facade(DecEcb, row.id, key, nullptr, ecb));
      if (!row.cbc) continue;
      ASSERT_TRUE(kvtest::EvpCrypt(row.cbc, true, key, iv.data(), plain, &evp, row.rc2Bits));
      const Bytes cbc = Facade(KvSymmEncCbc, row.id, key, iv.data(), plain);
      EXPECT_EQ(evp, cbc);
      // evp is overwritten here with OpenSSL's decryption of the facade's ciphertext. It is then
      // compared with both the facade's decryption and the plaintext, so the two libraries cannot
      // agree on a wrong result.
      ASSERT_TRUE(kvtest::EvpCrypt(row.cbc, false, key, iv.data(), cbc, &evp, row.rc2Bits));
      EXPECT_EQ(evp, Facade(KvSymmDecCbc, row.id, key, iv.data(), cbc));
      EXPECT_EQ(plain, evp);
    }
  }
}

TEST(SymmFacade, NullIvIsZeroAndCallerIvIsKept) {
  for (SymmAlgId id : {KV_SYMM_DES, KV_SYMM_3DES_2KEY, KV_SYMM_3DES_3KEY, KV_SYMM_AES128,
                       KV_SYMM_AES256, KV_SYMM_SM4, KV_SYMM_RC2_128, KV_SYMM_RC2_40}) {
    SCOPED_TRACE(id);
    const Sizes sizes = InfoOf(id);
    const Bytes key = kvtest::Pattern(sizes.key, id);
    const Bytes plain = kvtest::Pattern(4 * sizes.block, 2);
    const Bytes zero(sizes.block, 0);
    // Both sides go through Facade, so a null IV is tried out of place and in place.
    EXPECT_EQ(Facade(KvSymmEncCbc, id, key, zero.data(), plain),
              Facade(KvSymmEncCbc, id, key, nullptr, plain));
    Bytes iv = kvtest::Pattern(sizes.block, 3);
    // CBC chaining must work on a copy of the IV. If a call wrote the chain back, this comparison
    // would fail, and so would the second call inside Facade, which reuses the same pointer.
    const Bytes ivBefore = iv;
    const Bytes c = Facade(KvSymmEncCbc, id, key, iv.data(), plain);
    EXPECT_EQ(plain, Facade(KvSymmDecCbc, id, key, iv.data(), c));
    EXPECT_EQ(ivBefore, iv);
  }
}

// RFC 6229 section 2: the 128-bit key 0x0102...10, keystream offsets 0 and
// 16 (the facade always keys RC4 with 16 bytes).
TEST(SymmFacade, Rc4KeystreamAndRoundTrip) {
  const Bytes key = Hex("0102030405060708090a0b0c0d0e0f10");
  // RC4 XORs its keystream into the input, so encrypting zeros yields the keystream itself.
  const Bytes zeros(32, 0);
  Bytes stream(32);
  u32 len = 32;
  ASSERT_EQ(0u, KvSymmEncEcb(KV_SYMM_RC4, key.data(), zeros.data(), 32, stream.data(), &len));
  EXPECT_EQ(Hex("9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"), stream);

  const Bytes plain = kvtest::Pattern(77, 1);
  Bytes buf = plain;
  len = 77;
  ASSERT_EQ(0u, KvSymmEncEcb(KV_SYMM_RC4, key.data(), buf.data(), 77, buf.data(), &len));
  // Decryption is the same XOR and recovers the text only because each facade call starts the
  // keystream from the beginning again.
  ASSERT_EQ(0u, KvSymmDecEcb(KV_SYMM_RC4, key.data(), buf.data(), 77, buf.data(), &len));
  EXPECT_EQ(plain, buf);

  // CBC with a null IV is plain RC4; an IV is refused.
  Bytes cbc(32);
  ASSERT_EQ(0u, KvSymmEncCbc(KV_SYMM_RC4, key.data(), nullptr, zeros.data(), 32, cbc.data(), &len));
  EXPECT_EQ(stream, cbc);
  // The refused IV is all zeros, which a block cipher treats like a null one; for RC4 the pointer
  // being non-null is enough.
  EXPECT_EQ(KV_ERR_RC4_IV,
            KvSymmEncCbc(KV_SYMM_RC4, key.data(), zeros.data(), zeros.data(), 32, cbc.data(), &len));
}

// RFC 6229 section 2: the 40-bit key 0x0102030405; the stream continues
// across KvRc4Crypt calls.
TEST(Rc4, PublishedStreamAcrossCalls) {
  const Bytes key = Hex("0102030405");
  BlkRc4StateTag state;
  KvRc4Setup(&state, key.data(), 5);
  Bytes data(32, 0);
  KvRc4Crypt(&state, data.data(), 10);
  // A length of zero or below must leave the state alone. If either call advanced the stream, the
  // 22 bytes that follow the first 10 would no longer match the published ones.
  KvRc4Crypt(&state, data.data() + 10, 0);
  KvRc4Crypt(&state, data.data() + 10, -3);
  KvRc4Crypt(&state, data.data() + 10, 22);
  EXPECT_EQ(Hex("b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919"), data);
}

TEST(SymmFacade, GetInfoTable) {
  struct Row {
    SymmAlgId id;
    u32 rv, block, key;
  };
  // The identifiers are written as numbers, which pins their values as well as the sizes. 3
  // combines the bits of 1 and 2 and is refused, so only single identifiers count. 4096 has sizes
  // here although the dispatcher refuses to encrypt with it.
  const Row rows[] = {
      {1, 0, 8, 8},        {2, 0, 8, 16},       {4, 0, 8, 24},      {8, 0, 16, 16},
      {16, 0, 16, 24},     {32, 0, 16, 32},     {256, 0, 16, 16},   {512, 0, 16, 16},
      {1024, 0, 16, 16},   {2048, 0, 1, 16},    {4096, 0, 1, 5},    {8192, 0, 8, 16},
      {16384, 0, 8, 8},    {32768, 0, 8, 5},    {0, KV_ERR_BAD_ARGUMENT, 0, 0},
      {3, KV_ERR_BAD_ARGUMENT, 0, 0},           {65536, KV_ERR_BAD_ARGUMENT, 0, 0},
  };
  using Lookup = u32 (*)(SymmAlgId, u32*, u32*);
  // Both entry points must answer alike, so one table serves them.
  for (const Lookup lookup : {Lookup{_CheckAlgId}, Lookup{KvSymmGetInfo}}) {
    for (const Row& r : rows) {
      // Starting from 99 shows that the outputs are written even on failure, when both must become
      // 0.
      u32 block = 99, key = 99;
      EXPECT_EQ(r.rv, lookup(r.id, &block, &key)) << r.id;
      EXPECT_EQ(r.block, block) << r.id;
      EXPECT_EQ(r.key, key) << r.id;
    }
    // Either output may be null, so the call can serve as a plain check of the identifier.
    EXPECT_EQ(0u, lookup(8, nullptr, nullptr));
  }
}

// The dispatcher's checks in their order: identifier, null or empty
// arguments, whole blocks, size query, short buffer.
TEST(SymmFacade, ArgumentChecksInOrder) {
  const Bytes key(32, 7);
  u8 in[32] = {}, out[32];
  struct Case {
    const char* what;
    SymmAlgId id;
    bool nullKey, nullIn, nullOut, nullLen;
    u32 inLen, outLen;
    u32 rv, lenAfter;
  };
  // Rows with two faults fix the order of the checks. The null key comes with 15 bytes, also a
  // partial block, and must report the bad argument. 17 bytes with room for 1 must report the
  // length, not the buffer. The size query returns 0 and stores 16, and a short buffer reports the
  // 32 bytes it needs.
  const Case cases[] = {
      {"unknown id", 3, false, false, false, false, 16, 32, KV_ERR_BAD_ARGUMENT, 32},
      {"reserved 4096", 4096, false, false, false, false, 16, 32, KV_ERR_BAD_ARGUMENT, 32},
      {"null key", 8, true, false, false, false, 15, 32, KV_ERR_BAD_ARGUMENT, 32},
      {"null in", 8, false, true, false, false, 16, 32, KV_ERR_BAD_ARGUMENT, 32},
      {"zero length", 8, false, false, false, false, 0, 32, KV_ERR_BAD_ARGUMENT, 32},
      {"null length", 8, false, false, false, true, 16, 32, KV_ERR_BAD_ARGUMENT, 0},
      {"partial block before size query", 4, false, false, true, false, 15, 32,
       KV_ERR_BAD_LENGTH, 32},
      {"partial block before short buffer", 1024, false, false, false, false, 17, 1,
       KV_ERR_BAD_LENGTH, 1},
      {"size query", 4, false, false, true, false, 16, 0, 0, 16},
      {"short buffer", 8, false, false, false, false, 32, 31, KV_ERR_BUFFER_TOO_SMALL, 32},
      {"SSF33 not installed", 256, false, false, false, false, 16, 32, KV_ERR_NOT_SUPPORTED, 32},
      {"SM1 not installed", 512, false, false, false, false, 16, 32, KV_ERR_NOT_SUPPORTED, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A known fill lets the loop below notice any byte written by a refused call.
    std::memset(out, 0x5C, sizeof out);
    u32 len = c.outLen;
    EXPECT_EQ(c.rv, KvSymmEncEcb(c.id, c.nullKey ? nullptr : key.data(), c.nullIn ? nullptr : in,
                                 c.inLen, c.nullOut ? nullptr : out, c.nullLen ? nullptr : &len));
    if (!c.nullLen) {
      EXPECT_EQ(c.lenAfter, len);
    }
    if (c.rv != 0) {
      for (u8 b : out) ASSERT_EQ(0x5C, b);  // nothing written on a failed check
    }
  }
}

// A stand-in external cipher recording how the facade reached it.
struct ExtCall {
  int calls = 0;
  // cbc and encrypt start at 9, which is neither of the values expected later, so a flag that was
  // not recorded cannot pass for one.
  u32 id = 0, cbc = 9, encrypt = 9;
};
// The hook is a plain function pointer with no context argument, so its record has to be global
// and is reset before each step that reads it.
ExtCall g_extCall;
u32 RecordingCipher(u32 id, u32 cbc, u32 encrypt, const u8*, const u8*, const u8* in, u32 inLen,
                    u8* out, u32* pOutLen) {
  ++g_extCall.calls;
  g_extCall.id = id;
  g_extCall.cbc = cbc;
  g_extCall.encrypt = encrypt;
  std::memcpy(out, in, inLen);
  *pOutLen = inLen;
  // An unusual return value, so the test can tell that the facade hands the hook's result back
  // unchanged.
  return 0x1234;
}

TEST(SymmFacade, ExternalImplementationHooks) {
  const Bytes key(16, 1), data(16, 2);
  Bytes out(16);
  u32 len = 16;
  // SM4 has a built-in implementation, and a hook for it is refused.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmSetExternImpl(KV_SYMM_SM4, 1, RecordingCipher));

  ASSERT_EQ(0u, KvSymmSetExternImpl(KV_SYMM_SSF33, KV_SYMM_EXT_CBC, RecordingCipher));
  g_extCall = {};
  EXPECT_EQ(0x1234u, KvSymmEncCbc(KV_SYMM_SSF33, key.data(), nullptr, data.data(), 16, out.data(), &len));
  EXPECT_EQ(1, g_extCall.calls);
  EXPECT_EQ(KV_SYMM_SSF33, g_extCall.id);
  EXPECT_EQ(1u, g_extCall.cbc);
  EXPECT_EQ(1u, g_extCall.encrypt);

  // Installing again replaces the earlier registration. Without KV_SYMM_EXT_CBC the facade refuses
  // CBC before calling the hook, hence the zero calls, while ECB still reaches it.
  ASSERT_EQ(0u, KvSymmSetExternImpl(KV_SYMM_SSF33, 0, RecordingCipher));
  g_extCall = {};
  EXPECT_EQ(KV_ERR_NOT_SUPPORTED,
            KvSymmEncCbc(KV_SYMM_SSF33, key.data(), nullptr, data.data(), 16, out.data(), &len));
  EXPECT_EQ(0, g_extCall.calls);
  EXPECT_EQ(0x1234u, KvSymmDecEcb(KV_SYMM_SSF33, key.data(), data.data(), 16, out.data(), &len));
  EXPECT_EQ(0u, g_extCall.cbc);
  EXPECT_EQ(0u, g_extCall.encrypt);
  // SM1 keeps its own record.
  EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvSymmEncEcb(KV_SYMM_SM1, key.data(), data.data(), 16, out.data(), &len));

  // A null function removes the hook. The registration outlives the test, and
  // ArgumentChecksInOrder expects SSF33 to have none.
  ASSERT_EQ(0u, KvSymmSetExternImpl(KV_SYMM_SSF33, 0, nullptr));
  EXPECT_EQ(KV_ERR_NOT_SUPPORTED,
            KvSymmEncEcb(KV_SYMM_SSF33, key.data(), data.data(), 16, out.data(), &len));
}

// The command MAC rebuilt from OpenSSL: CBC of the whole blocks with the
// body cipher (single DES under K1 for 3DES, done as 3DES with K1 K1 K1),
// the tail with 0x80 and zeros XOR-ed into the chaining value, one ECB
// encryption under the full cipher, the first 4 bytes.
struct MacRow {
  SymmAlgId id;
  const char* bodyCbc;
  const char* finalEcb;
  bool bodyKeyIsK1;
};
// DES is written as three-key 3DES with K1 in all three places: the middle decryption undoes the
// first encryption and leaves single DES. This also keeps the table clear of the DES names that
// need the legacy provider.
const MacRow kMacRows[] = {
    {KV_SYMM_DES, "DES-EDE3-CBC", "DES-EDE3-ECB", true},
    {KV_SYMM_3DES_2KEY, "DES-EDE3-CBC", "DES-EDE-ECB", true},
    {KV_SYMM_3DES_3KEY, "DES-EDE3-CBC", "DES-EDE3-ECB", true},
    {KV_SYMM_AES128, "AES-128-CBC", "AES-128-ECB", false},
    {KV_SYMM_AES256, "AES-256-CBC", "AES-256-ECB", false},
    {KV_SYMM_SM4, "SM4-CBC", "SM4-ECB", false},
};

// Works from the chaining value alone. With a 16-byte block and 21 bytes of data, whole is 16, the
// last ciphertext block becomes chain, the 5 remaining bytes are XOR-ed into chain[0] to chain[4],
// and 0x80 into chain[5]. The block size is taken from the IV, which therefore must be exactly one
// block.
Bytes EvpCommandMac(const MacRow& row, const Bytes& key, const Bytes& iv, const Bytes& data) {
  const size_t block = iv.size();
  const size_t whole = data.size() - data.size() % block;
  Bytes bodyKey = key;
  if (row.bodyKeyIsK1) {
    bodyKey.assign(key.begin(), key.begin() + 8);
    bodyKey.insert(bodyKey.end(), key.begin(), key.begin() + 8);
    bodyKey.insert(bodyKey.end(), key.begin(), key.begin() + 8);
  }
  Bytes finalKey = key;
  // The DES key has only 8 bytes, but the final cipher is named as three-key 3DES, so it needs the
  // repeated key too.
  if (row.id == KV_SYMM_DES) finalKey = bodyKey;
  // Data shorter than a block has no body to encrypt, so the IV itself takes the tail.
  Bytes chain = iv;
  if (whole) {
    Bytes body;
    EXPECT_TRUE(kvtest::EvpCrypt(row.bodyCbc, true, bodyKey, iv.data(),
                                 Bytes(data.begin(), data.begin() + whole), &body));
    chain.assign(body.end() - block, body.end());
  }
  for (size_t i = whole; i < data.size(); ++i) chain[i - whole] ^= data[i];
  // The tail is always shorter than a block, so the index stays in range. Data that ends on a
  // block boundary has an empty tail, and 0x80 lands on chain[0]: padding is added even then. The
  // zeros need no step, as XOR with zero changes nothing.
  chain[data.size() - whole] ^= 0x80;
  Bytes mac;
  EXPECT_TRUE(kvtest::EvpCrypt(row.finalEcb, true, finalKey, nullptr, chain, &mac));
  return Bytes(mac.begin(), mac.begin() + 4);
}

TEST(SymmMac, MatchesMacBuiltFromOpenSsl) {
  for (const MacRow& row : kMacRows) {
    const Sizes sizes = InfoOf(row.id);
    const Bytes key = kvtest::Pattern(sizes.key, row.id);
    const Bytes iv = kvtest::Pattern(sizes.block, 11);
    // The lengths fall below, on and past both the 8-byte and the 16-byte block boundary.
    for (u32 n : {1u, 5u, 8u, 15u, 16u, 21u, 64u, 100u}) {
      SCOPED_TRACE(std::string(row.finalEcb) + " length " + std::to_string(n));
      const Bytes data = kvtest::Pattern(n, n);
      u8 mac[8] = {};
      // Offers 8 bytes of room and must come back as 4, the length of the MAC.
      u32 len = sizeof mac;
      ASSERT_EQ(0u, KvSymmMac(row.id, key.data(), iv.data(), data.data(), n, mac, &len));
      EXPECT_EQ(4u, len);
      EXPECT_EQ(EvpCommandMac(row, key, iv, data), Bytes(mac, mac + 4));
    }
  }
}

TEST(SymmMac, Failures) {
  const Bytes key(24, 3), iv(16, 0), data(16, 4);
  u8 mac[4];
  // One byte too few: the call must fail and still report the 4 bytes it needs.
  u32 len = 3;
  EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvSymmMac(2, key.data(), iv.data(), data.data(), 8, mac, &len));
  EXPECT_EQ(4u, len);
  len = 4;
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmMac(3, key.data(), iv.data(), data.data(), 8, mac, &len));
  // Unlike the CBC calls, where a null IV stands for zeros, the MAC insists on one.
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmMac(2, key.data(), nullptr, data.data(), 8, mac, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmMac(2, key.data(), iv.data(), data.data(), 0, mac, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmMac(2, key.data(), iv.data(), data.data(), 8, nullptr, &len));
  EXPECT_EQ(KV_ERR_RC4_IV, KvSymmMac(KV_SYMM_RC4, key.data(), iv.data(), data.data(), 8, mac, &len));
  EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvSymmMac(KV_SYMM_SM1, key.data(), iv.data(), data.data(), 8, mac, &len));
  EXPECT_EQ(KV_ERR_BAD_ARGUMENT, KvSymmMac(KV_SYMM_RESERVED, key.data(), iv.data(), data.data(), 8, mac, &len));
}

TEST(SymmFacade, Sm9EntriesAreNotSupported) {
  // The braced list compiles only if all the entries have the same function type, so each can be
  // called here without arguments.
  for (auto fn : {KvSm9Init, KvSm9Release, KvSM9GenMasterSignKey, KvSM9Sign, KvSM9Verify2,
                  KvSM9Dec, KvSM9KeyExB2})
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, fn());
}

}  // namespace
