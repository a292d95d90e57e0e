// Key-pair, signature and public-key commands over the scripted token: the
// exact bytes and road of every command (P1 by key spec, P2 by hash, both
// layouts of the enveloped SM2 import), the key records the answers fill
// (zeroed first, values at the start of their fields, the public-key form
// alone for an exported key), and hostile answers whose length fields do not
// describe the bytes received or overflow their fields, refused with
// exact-size buffers under ASan. Public keys read back are compared with the
// OpenSSL keys they came from.
#include <cstring>

#include "CosScriptedToken.h"
#include "EccTestUtil.h"
#include "RsaTestUtil.h"

using namespace costest;

namespace {

// The tests tie these identifiers to the P2 byte of a signature command: SHA-1 gives 02, SHA-256
// gives 03 and SM3 gives 01. MD5 has no code and goes out as FF instead of being refused.
constexpr u32 kSha1 = 0x80000002u;
constexpr u32 kSha256 = 0x80000003u;
constexpr u32 kSm3 = 0x80000006u;
constexpr u32 kMd5 = 0x80000001u;
constexpr u32 kRecordSize = sizeof(BlkAsymKeyTag);
// Three u32 values and two 512-byte fields: 12 + 512 + 512. The exponent field starts at 12 and
// the modulus at 524. The full record is larger, and an export must not touch what lies behind
// this point.
constexpr u32 kPublicForm = 1036;

// Bytes count up from start and wrap after FF, so a copy that is shifted or taken from the wrong
// field doesn't compare equal.
Bytes Pattern(size_t n, u8 start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(start + i);
  return b;
}

// Comparing raw bytes instead of fields also catches stray writes into the unused rest of a field.
// A smaller n limits the view to the front of the record.
Bytes RecordBytes(const BlkAsymKeyTag& key, size_t n = kRecordSize) {
  const u8* raw = reinterpret_cast<const u8*>(&key);
  return Bytes(raw, raw + n);
}

// A record filled with a marker byte, to see what a builder writes.
std::unique_ptr<BlkAsymKeyTag> Marked() {
  auto key = std::make_unique<BlkAsymKeyTag>();
  std::memset(key.get(), 0xEE, sizeof *key);
  return key;
}

using CosApduKeyTest = ScriptedTokenTest;

// ---- generation ----

TEST_F(CosApduKeyTest, RsaGenerationSendsBitsAndFillsAZeroedRecord) {
  // The token answers with the modulus alone. The exponent in the record, 00 01 00 01, and its
  // length 4 are supplied by the call, and u4KeyLen counts bytes although the request carries
  // bits: 2048 becomes 256.
  const Bytes modulus = Pattern(256, 0x40);
  auto key = Marked();
  Run({{"2048 bits in application 1, container 2",
        [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 2048, key.get()); }, {Ok(modulus)},
        {{kPlain, Hex("80 54 00 00 00 00 06 00 01 00 02 08 00")}}, 0}});
  EXPECT_EQ(key->u4AlgId, 1u);
  EXPECT_EQ(key->u4KeyLen, 256u);
  EXPECT_EQ(key->key.rsa.u4ExpLen, 4u);
  BlkAsymKeyTag expected{};
  expected.u4AlgId = 1;
  expected.u4KeyLen = 256;
  expected.key.rsa.u4ExpLen = 4;
  std::memcpy(expected.key.rsa.e, Hex("00 01 00 01").data(), 4);
  std::memcpy(expected.key.rsa.n, modulus.data(), modulus.size());
  // Everything else, the private fields included, is zero.
  EXPECT_EQ(RecordBytes(*key), RecordBytes(expected));

  BlkAsymKeyTag other{};
  // Sizes are given in bits, so 256, the byte count of a 2048-bit modulus, is refused unsent like
  // 2047.
  Run({
      {"1024 bits", [&] { return CosApduGenRsaKeyPair(kSlot, 0x0A0B, 0x0C0D, 1024, &other); },
       {Ok(Bytes(128, 1))}, {{kPlain, Hex("80 54 00 00 00 00 06 0A 0B 0C 0D 04 00")}}, 0},
      {"4096 bits", [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 4096, &other); },
       {Ok(Bytes(512, 2))}, {{kPlain, Hex("80 54 00 00 00 00 06 00 01 00 02 10 00")}}, 0},
      {"a byte count is no size", [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 256, &other); },
       {}, {}, 0xE0602000u},
      {"2047 bits", [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 2047, &other); }, {}, {},
       0xE0602000u},
      {"no record", [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 2048, nullptr); }, {}, {},
       0xE0602000u},
      {"PIN not verified", [&] { return CosApduGenRsaKeyPair(kSlot, 1, 2, 2048, &other); },
       {Sw(0x6982)}, {{kPlain, Hex("80 54 00 00 00 00 06 00 01 00 02 08 00")}}, 0xE0616982u},
  });
  // The 4096-bit row was the last to succeed, giving 512 bytes. The refused rows and the 6982
  // answer after it must leave the record alone.
  EXPECT_EQ(other.u4KeyLen, 512u);
}

// Lc is 8 and not 6 as for RSA, because the bit length takes four bytes: 256 goes out as 00 00 01
// 00. The record then holds 32, the bytes of one coordinate.
TEST_F(CosApduKeyTest, Sm2GenerationSendsBitsAsU32AndTakesXThenY) {
  const Bytes x = Pattern(32, 0x10), y = Pattern(32, 0x80);
  auto key = Marked();
  Run({{"256 bits", [&] { return CosApduGenEccKeyPair(kSlot, 1, 2, 256, key.get()); },
        {Ok(Concat({x, y}))},
        {{kPlain, Hex("80 70 00 00 00 00 08 00 01 00 02 00 00 01 00")}}, 0}});
  BlkAsymKeyTag expected{};
  expected.u4AlgId = 2;
  expected.u4KeyLen = 32;
  std::memcpy(expected.key.sm2.x, x.data(), 32);
  std::memcpy(expected.key.sm2.y, y.data(), 32);
  EXPECT_EQ(RecordBytes(*key), RecordBytes(expected));
  BlkAsymKeyTag other{};
  Run({{"a byte count is no size", [&] { return CosApduGenEccKeyPair(kSlot, 1, 2, 32, &other); },
        {}, {}, 0xE0602000u},
       {"no record", [&] { return CosApduGenEccKeyPair(kSlot, 1, 2, 256, nullptr); }, {}, {},
        0xE0602000u}});
}

TEST_F(CosApduKeyTest, KeyAnswersOfAnotherSizeLeaveTheRecordAsItWas) {
  struct Hostile {
    const char* name;
    bool rsa;
    Bytes answer;
  };
  // A 2048-bit request must bring exactly 256 bytes and an SM2 request exactly 64. One byte either
  // way is refused, as is an empty answer.
  const Hostile cases[] = {
      {"modulus one byte short", true, Bytes(255, 1)},
      {"modulus one byte long", true, Bytes(257, 1)},
      {"no modulus", true, {}},
      {"whole answer buffer", true, Bytes(4096, 1)},
      {"X and Y one byte short", false, Bytes(63, 1)},
      {"X and Y one byte long", false, Bytes(65, 1)},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    Queue(Ok(h.answer));
    auto key = Marked();
    EXPECT_EQ(h.rsa ? CosApduGenRsaKeyPair(kSlot, 1, 2, 2048, key.get())
                    : CosApduGenEccKeyPair(kSlot, 1, 2, 256, key.get()),
              0xE0602001u);
    // The length has to be checked before the record is zeroed. Zeroing first would wipe the
    // caller's record on a bad answer, and the marker bytes would be gone.
    EXPECT_EQ(RecordBytes(*key), Bytes(kRecordSize, 0xEE));
  }
  // A transport that reports more than the answer buffer holds.
  Reply misreport = Ok(Bytes(256, 1));
  misreport.misreport = true;
  // Just 256 bytes are delivered, the right size for this key, but the reported length is one more
  // than 4096. The report itself must be refused; relying on it would mean reading past the answer
  // buffer.
  misreport.reportedLength = 4097;
  Queue(misreport);
  auto key = Marked();
  EXPECT_EQ(CosApduGenRsaKeyPair(kSlot, 1, 2, 2048, key.get()), 0xE0602001u);
  EXPECT_EQ(RecordBytes(*key), Bytes(kRecordSize, 0xEE));
}

// ---- public key export ----

TEST_F(CosApduKeyTest, ExportedKeysMatchTheOpenSslKeysTheyCameFrom) {
  // RSA-2048: bit length, modulus, exponent.
  EVP_PKEY* rsa = kvtest::GenRsa(2048);
  ASSERT_NE(rsa, nullptr);
  const Bytes n = kvtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_N, 256);
  // Asking for four bytes pads the exponent at the front, the width in which the answer carries it
  // after the modulus.
  const Bytes e = kvtest::KeyNumber(rsa, OSSL_PKEY_PARAM_RSA_E, 4);
  auto key = Marked();
  // For an export, key spec 1 gives P1 01 and key spec 2 gives P1 00. Signing uses other values,
  // 02 and 01, so the two mappings can't be shared.
  Run({{"RSA exchange key", [&] { return CosApduExportPublicKey(kSlot, 1, 2, 1, key.get()); },
        {Ok(Concat({Hex("00 00 08 00"), n, e}))},
        {{kChannel, Hex("80 88 01 00 00 00 04 00 01 00 02")}}, 0}});
  EXPECT_EQ(key->u4AlgId, 1u);
  EXPECT_EQ(key->u4KeyLen, 256u);
  // Only the public-key form is written: the record's tail stays as it was.
  const Bytes rsaRecord = RecordBytes(*key);
  EXPECT_EQ(Bytes(rsaRecord.begin() + kPublicForm, rsaRecord.end()),
            Bytes(kRecordSize - kPublicForm, 0xEE));
  BlkAsymKeyTag copy{};
  // Only the public-key form is copied into a zeroed record, so rebuilding the OpenSSL key proves
  // that these 1036 bytes are enough on their own.
  std::memcpy(&copy, key.get(), kPublicForm);
  const kvtest::PkeyPtr back = kvtest::PkeyOf(copy, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), rsa), 1);

  // SM2: bit length 256, X and Y.
  const kvtest::PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(sm2);
  u8 point[65];
  size_t pointLen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                            sizeof point, &pointLen),
            1);
  ASSERT_EQ(pointLen, 65u);
  key = Marked();
  Run({{"SM2 signature key", [&] { return CosApduExportPublicKey(kSlot, 1, 2, 2, key.get()); },
        {Ok(Concat({Hex("00 00 01 00"), Bytes(point + 1, point + 65)}))},
        {{kChannel, Hex("80 88 00 00 00 00 04 00 01 00 02")}}, 0}});
  EXPECT_EQ(key->u4AlgId, 2u);
  EXPECT_EQ(key->u4KeyLen, 32u);
  const Bytes record = RecordBytes(*key);
  // The algorithm, the key length and two 32-byte coordinates end at 4 + 4 + 32 + 32 = 72. From
  // there to the end of the public-key form the marker must have been replaced by zeros.
  EXPECT_EQ(Bytes(record.begin() + 72, record.begin() + kPublicForm),
            Bytes(kPublicForm - 72, 0));
  EXPECT_EQ(Bytes(record.begin() + kPublicForm, record.end()),
            Bytes(kRecordSize - kPublicForm, 0xEE));
  const kvtest::PkeyPtr sm2Back = kvtest::OsslKey(
      "SM2", "SM2", Concat({Bytes(key->key.sm2.x, key->key.sm2.x + 32),
                            Bytes(key->key.sm2.y, key->key.sm2.y + 32)}),
      32);
  ASSERT_TRUE(sm2Back);
  EXPECT_EQ(EVP_PKEY_eq(sm2Back.get(), sm2.get()), 1);
}

// An RSA answer must be 4 bytes of bit length, then bits / 8 of modulus, then 4 of exponent. A bit
// length of 256 selects SM2 and asks for exactly 64 bytes after it. A refused answer must leave
// the whole record untouched.
TEST_F(CosApduKeyTest, ExportRefusesBitLengthsThatDoNotDescribeTheAnswer) {
  struct Hostile {
    const char* name;
    Bytes answer;
  };
  // Some rows agree with their own length and need a check of their own. 0x1008 bits are 513
  // bytes, and with the exponent the 517 sent match, but the modulus field holds 512. 0x0401 bits
  // divide down to 128, so the 132 bytes would pass if the remainder were ignored. A bit length of
  // 0 would leave just an exponent.
  const Hostile cases[] = {
      {"RSA bit length above the bytes sent", Concat({Hex("00 00 08 00"), Bytes(100, 1)})},
      {"RSA bytes behind the exponent", Concat({Hex("00 00 04 00"), Bytes(133, 1)})},
      {"modulus beyond the 512-byte field", Concat({Hex("00 00 10 08"), Bytes(517, 1)})},
      {"bit length near 2^32", Concat({Hex("FF FF FF F8"), Bytes(100, 1)})},
      {"bit length not whole bytes", Concat({Hex("00 00 04 01"), Bytes(132, 1)})},
      {"bit length 0", Hex("00 00 00 00 00 01 00 01")},
      {"SM2 one byte short", Concat({Hex("00 00 01 00"), Bytes(63, 1)})},
      {"SM2 one byte long", Concat({Hex("00 00 01 00"), Bytes(65, 1)})},
      {"no bit length", Hex("00 00 01")},
      {"empty", {}},
  };
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    Queue(Ok(h.answer));
    auto key = Marked();
    EXPECT_EQ(CosApduExportPublicKey(kSlot, 1, 2, 2, key.get()), 0xE0602001u);
    EXPECT_EQ(RecordBytes(*key), Bytes(kRecordSize, 0xEE));
  }
  // The exported key may land in the 1036-byte public-key form alone.
  std::vector<u8> form(kPublicForm);
  Queue(Ok(Concat({Hex("00 00 10 00"), Bytes(516, 7)})));
  ASSERT_EQ(CosApduExportPublicKey(kSlot, 1, 2, 2, reinterpret_cast<BlkAsymKeyTag*>(form.data())),
            0u);
  // The head is read as little-endian u32 values: algorithm 1, key length 512 (00 02 00 00) and
  // exponent length 4.
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 12), Hex("01 00 00 00 00 02 00 00 04 00 00 00"));
  EXPECT_EQ(Bytes(form.begin() + 12, form.begin() + 16), Bytes(4, 7));
  EXPECT_EQ(Bytes(form.begin() + 524, form.end()), Bytes(512, 7));
  EXPECT_EQ(CosApduExportPublicKey(kSlot, 1, 2, 2, nullptr), 0xE0602000u);
}

// ---- signatures ----

TEST_F(CosApduKeyTest, RsaSignatureP1ByKeySpecAndP2ByHash) {
  const Bytes block = Pattern(256, 0x20);
  const Bytes signature = Pattern(256, 0x90);
  std::vector<u8> out(256);
  u32 length = 256;
  // Returns a closure that Run calls later. The key spec and hash are captured by value because
  // they are parameters of this lambda and gone by then; the buffers outlive the table and are
  // captured by reference.
  const auto sign = [&](u32 keySpec, u32 hash) {
    return [&, keySpec, hash] {
      length = 256;
      return CosApduRsaSignData(kSlot, 1, 2, keySpec, hash, block.data(), 256, out.data(),
                                &length);
    };
  };
  // The three bytes 00 01 04 are Lc: 260, for four bytes of application and container and the
  // 256-byte block.
  const auto sent = [&](const char* p1p2) {
    return Concat({Hex("80 58"), Hex(p1p2), Hex("00 01 04 00 01 00 02"), block});
  };
  Run({
      {"key spec 1, SHA-256", sign(1, kSha256), {Ok(signature)}, {{kChannel, sent("02 03")}}, 0},
      {"key spec 2, SHA-256", sign(2, kSha256), {Ok(signature)}, {{kChannel, sent("01 03")}}, 0},
      {"SM3", sign(1, kSm3), {Ok(signature)}, {{kChannel, sent("02 01")}}, 0},
      {"SHA-1", sign(1, kSha1), {Ok(signature)}, {{kChannel, sent("02 02")}}, 0},
      {"MD5 has no token code", sign(1, kMd5), {Ok(signature)}, {{kChannel, sent("02 FF")}}, 0},
      {"PIN not verified", sign(1, kSha256), {Sw(0x6982)}, {{kChannel, sent("02 03")}},
       0xE0616982u},
  });
  // The last row failed with 6982, so this also shows that a token error does not clear the output
  // of an earlier signature.
  EXPECT_EQ(out, signature);
  EXPECT_EQ(length, 256u);

  // The output-buffer rule; answers no RSA key can give are refused.
  Queue(Ok(signature));
  // With no output buffer the call succeeds and reports 256 even from a length of 0. The command
  // is still sent, which is why a reply is queued for it.
  length = 0;
  ASSERT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, block.data(), 256, nullptr, &length), 0u);
  EXPECT_EQ(length, 256u);
  Queue(Ok(signature));
  std::vector<u8> shortOut(255, 0);
  length = 255;
  EXPECT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, block.data(), 256, shortOut.data(),
                               &length),
            0xE0600005u);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(shortOut, Bytes(255, 0));
  // An RSA signature here has 1 to 512 bytes. The output has room for 512, so 513 is the first
  // size above the limit, and the buffer must stay zero in each case.
  for (const size_t size : {size_t{0}, size_t{513}, size_t{4096}}) {
    Queue(Ok(Bytes(size, 3)));
    std::vector<u8> exact(512, 0);
    length = 512;
    EXPECT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, block.data(), 256, exact.data(),
                                 &length),
              0xE0602001u);
    EXPECT_EQ(exact, Bytes(512, 0));
  }
  Token().sent.clear();
  // With 7 bytes of header and 4 of application and container, 4086 bytes of data make a command
  // of 4097, one more than 4096, so it is refused unsent.
  const Bytes tooBig(4096 - 10, 1);
  EXPECT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, tooBig.data(), 4086, out.data(), &length),
            0xE0602000u);
  EXPECT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, nullptr, 256, out.data(), &length),
            0xE0602000u);
  EXPECT_EQ(CosApduRsaSignData(kSlot, 1, 2, 1, kSha256, block.data(), 256, out.data(), nullptr),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

// Key spec 1 sends P1 02 and the bare hash: Lc 24 is 36, or 4 + 32. Key spec 2 sends P1 01 and
// puts a four-byte identifier length and the identifier before the data: Lc 38 is 56, or 4 + 4 +
// 16 + 32.
TEST_F(CosApduKeyTest, Sm2SignatureWithAndWithoutSignerId) {
  const Bytes hash = Pattern(32, 0x01);
  const Bytes id = Hex("31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38");
  const Bytes r = Pattern(32, 0xA0), s = Pattern(32, 0x30);
  const Bytes answer = Concat({Hex("00 00 01 00"), r, s});
  std::vector<u8> out(64);
  u32 length = 64;
  Run({
      {"key spec 1: the hash alone",
       [&] {
         return CosApduEccSignData(kSlot, 1, 2, 1, nullptr, 0, hash.data(), 32, out.data(),
                                   &length);
       },
       {Ok(answer)}, {{kChannel, Concat({Hex("80 74 02 00 00 00 24 00 01 00 02"), hash})}}, 0},
  });
  EXPECT_EQ(out, Concat({r, s}));
  EXPECT_EQ(length, 64u);
  // Both rows produce the same r and s, so without clearing, the second comparison could pass on
  // what the first call left behind.
  std::fill(out.begin(), out.end(), 0);
  // Key spec 2 can't do without the identifier. A null output is an error here, while the RSA call
  // takes it as a size query.
  Run({
      {"key spec 2: identifier length, identifier, data",
       [&] {
         return CosApduEccSignData(kSlot, 0x0102, 0x0304, 2, id.data(), 16, hash.data(), 32,
                                   out.data(), &length);
       },
       {Ok(answer)},
       {{kChannel,
         Concat({Hex("80 74 01 00 00 00 38 01 02 03 04 00 00 00 10"), id, hash})}}, 0},
      {"key spec 2 without identifier",
       [&] {
         return CosApduEccSignData(kSlot, 1, 2, 2, nullptr, 0, hash.data(), 32, out.data(),
                                   &length);
       },
       {}, {}, 0xE0602000u},
      {"no output",
       [&] {
         return CosApduEccSignData(kSlot, 1, 2, 1, nullptr, 0, hash.data(), 32, nullptr,
                                   &length);
       },
       {}, {}, 0xE0602000u},
  });
  EXPECT_EQ(out, Concat({r, s}));

  // r || s does not fit 63 bytes: nothing is written.
  Queue(Ok(answer));
  std::vector<u8> shortOut(63, 0);
  // One byte short gives 0xE060300C, not the 0xE0600005 of the RSA call, and the length is raised
  // to the 64 bytes needed.
  length = 63;
  EXPECT_EQ(CosApduEccSignData(kSlot, 1, 2, 1, nullptr, 0, hash.data(), 32, shortOut.data(),
                               &length),
            0xE060300Cu);
  EXPECT_EQ(shortOut, Bytes(63, 0));
  EXPECT_EQ(length, 64u);
}

TEST_F(CosApduKeyTest, Sm2SignatureAnswersMustMatchTheirBitLength) {
  struct Hostile {
    const char* name;
    Bytes answer;
  };
  // The bit length describes r or s alone, so the bytes behind it must be twice bits / 8. 0x0200
  // stands for 64 + 64 bytes and 0x0080 for 16 + 16, and neither matches the 64 sent. 0x0208 does
  // match its 130 bytes, but 65 per value is beyond the fields.
  const Hostile cases[] = {
      {"bit length above the bytes sent", Concat({Hex("00 00 02 00"), Bytes(64, 1)})},
      {"bit length below the bytes sent", Concat({Hex("00 00 00 80"), Bytes(64, 1)})},
      {"r and s beyond their 64-byte fields", Concat({Hex("00 00 02 08"), Bytes(130, 1)})},
      {"bit length near 2^32", Concat({Hex("FF FF FF F8"), Bytes(64, 1)})},
      {"bit length not whole bytes", Concat({Hex("00 00 01 01"), Bytes(64, 1)})},
      {"bit length 0", Hex("00 00 00 00")},
      {"no bit length", Hex("00 01")},
  };
  const Bytes hash(32, 9);
  for (const Hostile& h : cases) {
    SCOPED_TRACE(h.name);
    Queue(Ok(h.answer));
    // With 128 bytes there is room for the largest signature, so the refusal can't come from the
    // output size.
    std::vector<u8> out(128, 0);
    u32 length = 128;
    EXPECT_EQ(CosApduEccSignData(kSlot, 1, 2, 1, nullptr, 0, hash.data(), 32, out.data(),
                                 &length),
              0xE0602001u);
    EXPECT_EQ(out, Bytes(128, 0));
    EXPECT_EQ(length, 128u);
  }
  // The largest fields that exist: 64-byte r and s.
  Queue(Ok(Concat({Hex("00 00 02 00"), Bytes(64, 1), Bytes(64, 2)})));
  std::vector<u8> out(128, 0);
  u32 length = 128;
  ASSERT_EQ(CosApduEccSignData(kSlot, 1, 2, 1, nullptr, 0, hash.data(), 32, out.data(), &length),
            0u);
  EXPECT_EQ(out, Concat({Bytes(64, 1), Bytes(64, 2)}));
}

// The values lie at the start of 64-byte fields, and n says how many bytes of each are used: with
// 32, bytes 32 to 63 of r must not slip in between r and s.
TEST_F(CosApduKeyTest, JoinSignatureCopiesNBytesOfEachField) {
  const Bytes r = Pattern(64, 0), s = Pattern(64, 0x80);
  std::vector<u8> out(64, 0);
  u32 length = 63;
  EXPECT_EQ(CosJoinSignature(r.data(), s.data(), 32, out.data(), &length), 0xE060300Cu);
  EXPECT_EQ(out, Bytes(64, 0));
  length = 64;
  ASSERT_EQ(CosJoinSignature(r.data(), s.data(), 32, out.data(), &length), 0u);
  EXPECT_EQ(out, Concat({Pattern(32, 0), Pattern(32, 0x80)}));
  EXPECT_EQ(length, 64u);
  // Two values of 65 bytes need 130, which is within 200, so the size check is not what refuses
  // the call: n above 64 is an error in itself.
  length = 200;
  EXPECT_EQ(CosJoinSignature(r.data(), s.data(), 65, out.data(), &length), 0xE0602000u);
  EXPECT_EQ(CosJoinSignature(r.data(), nullptr, 32, out.data(), &length), 0xE0602000u);
}

// ---- imports ----

TEST_F(CosApduKeyTest, RsaImportCarriesTheAlgorithmCodeAndBothLengths) {
  const Bytes wrapped = Pattern(16, 0x50);
  const Bytes enciphered = Pattern(40, 0x70);
  // Algorithm 1024 with mode 1 goes out as 00 00 04 02. Lc 4C is 76: 4 for the ids, 4 for the
  // algorithm, 4 + 16 for the wrapped key, 4 for the bits and 4 + 40 for the enciphered pair. The
  // last row claims 4096 bytes over a 40-byte buffer, so the size must be refused before any byte
  // is copied.
  Run({
      {"SM4-CBC, 2048 bits",
       [&] {
         return CosApduImportRsaKeyPair(kSlot, 1, 2, 1024, 1, wrapped.data(), 16, 2048,
                                        enciphered.data(), 40);
       },
       {Ok()},
       {{kChannel, Concat({Hex("80 56 00 00 00 00 4C 00 01 00 02 00 00 04 02 00 00 00 10"),
                           wrapped, Hex("00 00 08 00 00 00 00 28"), enciphered})}},
       0},
      {"RC4 has no token code",
       [&] {
         return CosApduImportRsaKeyPair(kSlot, 1, 2, 2048, 0, wrapped.data(), 16, 2048,
                                        enciphered.data(), 40);
       },
       {}, {}, 0xE0602000u},
      {"a byte count is no size",
       [&] {
         return CosApduImportRsaKeyPair(kSlot, 1, 2, 1024, 0, wrapped.data(), 16, 256,
                                        enciphered.data(), 40);
       },
       {}, {}, 0xE0602000u},
      {"no enciphered pair",
       [&] {
         return CosApduImportRsaKeyPair(kSlot, 1, 2, 1024, 0, wrapped.data(), 16, 2048, nullptr,
                                        40);
       },
       {}, {}, 0xE0602000u},
      {"more than the command holds",
       [&] {
         return CosApduImportRsaKeyPair(kSlot, 1, 2, 1024, 0, wrapped.data(), 16, 2048,
                                        enciphered.data(), 4096);
       },
       {}, {}, 0xE0602000u},
  });
}

// A GM/T 0016 enveloped SM2 key pair, u32 fields in host order, every field
// with bytes of its own so that a misplaced copy shows.
struct Envelope {
  Bytes bytes;
  Bytes priv, pubX, pubY, cipherX, cipherY, hash, cipher;
};

// Copying byte by byte works at offsets that are not aligned for a u32. The caller keeps at + 4
// within the buffer.
void PutHost32(Bytes& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

Envelope MakeEnvelope(u32 cipherLen) {
  Envelope env;
  // The fixed part is 372 bytes and the cipher follows it. The CC filler stays in the unused
  // halves of the 64-byte fields, so it would turn up in the command if such a half were sent.
  env.bytes.assign(372 + cipherLen, 0xCC);
  PutHost32(env.bytes, 0, 0);
  PutHost32(env.bytes, 4, 0x00000401);
  PutHost32(env.bytes, 8, 256);
  PutHost32(env.bytes, 76, 256);
  PutHost32(env.bytes, 368, cipherLen);
  // Writes one pattern to the envelope and keeps the same bytes in a field, from which the tests
  // put together the expected commands. The starts are 0x20 apart, so the 32-byte fields share no
  // value.
  const auto fill = [&](size_t at, size_t n, u8 start, Bytes* field) {
    *field = Pattern(n, start);
    std::memcpy(env.bytes.data() + at, field->data(), n);
  };
  fill(12, 32, 0x01, &env.priv);      // the first 32 bytes of the private-key field
  fill(80 + 32, 32, 0x21, &env.pubX);  // coordinates at 32 into their fields
  fill(144 + 32, 32, 0x41, &env.pubY);
  fill(208 + 32, 32, 0x61, &env.cipherX);
  fill(272 + 32, 32, 0x81, &env.cipherY);
  fill(336, 32, 0xA1, &env.hash);
  fill(372, cipherLen, 0xC1, &env.cipher);
  return env;
}

TEST_F(CosApduKeyTest, Sm2ImportInTheLayoutOfTheVersionByte) {
  const Envelope env = MakeEnvelope(16);
  const u8 v1 = 1, v2 = 2, v0 = 0;
  const u32 size = static_cast<u32>(env.bytes.size());
  // The version pointer is captured by value, so each closure keeps its own, including the null
  // one that must be refused.
  const auto import = [&](const u8* version) {
    return [&, version] {
      return CosApduImportEccKeyPair(kSlot, 1, 2, 0x00020100, env.bytes.data(), size, version);
    };
  };
  // Lc = 2 x 32 + 2 x 32 + 16 + 92 = 236.
  const Bytes first = Concat({Hex("80 72 00 00 00 00 EC 00 01 00 02"),
                              Hex("00 00 00 01 00 00 04 01 00 00 01 00 00 00 00 20"), env.priv,
                              env.pubX, env.pubY, Hex("00 00 01 00"), env.cipherX, env.cipherY,
                              env.hash, Hex("00 00 00 10"), env.cipher});
  // The same 236 bytes in another order: the caller's 0x00020100 leads, the enciphered part
  // follows, and the public and private keys come last. In the first layout the leading word is 1
  // and that argument doesn't appear at all.
  const Bytes second = Concat({Hex("80 72 00 00 00 00 EC 00 01 00 02"),
                               Hex("00 02 01 00 00 00 04 01 00 00 01 00"), env.cipherX,
                               env.cipherY, env.hash, Hex("00 00 00 10"), env.cipher,
                               Hex("00 00 01 00"), env.pubX, env.pubY, Hex("00 00 00 20"),
                               env.priv});
  Run({
      {"version byte 1", import(&v1), {Ok()}, {{kChannel, first}}, 0},
      {"version byte 0", import(&v0), {Ok()}, {{kChannel, first}}, 0},
      {"version byte 2", import(&v2), {Ok()}, {{kChannel, second}}, 0},
      {"no version byte", import(nullptr), {}, {}, 0xE0602000u},
  });
  EXPECT_EQ(first.size(), 7u + 236u);

  // Envelopes whose lengths do not fit what they claim send nothing.
  struct Bad {
    const char* name;
    size_t at;
    u32 value;
    u32 size;
  };
  // The envelope is 388 bytes, so a cipher of 17 is one too many. Added to 372 in 32 bits,
  // 0xFFFFFFF0 wraps to 356, which looks as if it fits; the check must not depend on that sum. 371
  // ends inside the cipher length field, so that field may not be read at all.
  const Bad bad[] = {
      {"cipher length past the envelope", 368, 17, size},
      {"cipher length near 2^32", 368, 0xFFFFFFF0u, size},
      {"envelope shorter than its fixed part", 368, 0, 371},
      {"public key of another size", 76, 512, size},
      {"private key of another size", 8, 264, size},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // A fresh envelope per case keeps the previous patch from causing the refusal.
    Envelope e = MakeEnvelope(16);
    PutHost32(e.bytes, b.at, b.value);
    Token().sent.clear();
    EXPECT_EQ(CosApduImportEccKeyPair(kSlot, 1, 2, 0x00020100, e.bytes.data(), b.size, &v2),
              0xE0602000u);
    EXPECT_TRUE(Sent().empty());
  }
  // A cipher that would overflow the command buffer is refused unsent.
  const Envelope big = MakeEnvelope(4000);
  EXPECT_EQ(CosApduImportEccKeyPair(kSlot, 1, 2, 0x00020100, big.bytes.data(),
                                    static_cast<u32>(big.bytes.size()), &v1),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

// ---- public-key commands ----

BlkAsymKeyTag RsaRecord(u32 keyLen) {
  // keyLen counts bytes and must not exceed 512, the size of the modulus field the pattern is
  // copied into.
  BlkAsymKeyTag key{};
  key.u4AlgId = 1;
  key.u4KeyLen = keyLen;
  key.key.rsa.u4ExpLen = 4;
  std::memcpy(key.key.rsa.e, Hex("00 01 00 01").data(), 4);
  const Bytes n = Pattern(keyLen, 0x11);
  std::memcpy(key.key.rsa.n, n.data(), keyLen);
  return key;
}

BlkAsymKeyTag Sm2Record() {
  BlkAsymKeyTag key{};
  key.u4AlgId = 2;
  key.u4KeyLen = 32;
  std::memcpy(key.key.sm2.x, Pattern(32, 0x10).data(), 32);
  std::memcpy(key.key.sm2.y, Pattern(32, 0x50).data(), 32);
  return key;
}

TEST_F(CosApduKeyTest, RsaVerifyCarriesTheKeyInTheCommand) {
  const BlkAsymKeyTag k1024 = RsaRecord(128);
  const BlkAsymKeyTag k4096 = RsaRecord(512);
  const Bytes digest = Pattern(32, 0x61);
  const Bytes sig128 = Pattern(128, 0x81), sig512 = Pattern(512, 0x81);
  BlkAsymKeyTag longModulus = RsaRecord(128);
  // The length is raised only after the record is built. Asking RsaRecord for 513 bytes would
  // itself write past the field.
  longModulus.u4KeyLen = 513;
  BlkAsymKeyTag longExponent = RsaRecord(128);
  longExponent.key.rsa.u4ExpLen = 513;
  const BlkAsymKeyTag sm2 = Sm2Record();
  // The closure keeps its own copy of the signature and takes the digest by reference. The key is
  // captured as a pointer, so the records above must outlive Run.
  const auto verify = [&](u32 keySpec, const BlkAsymKeyTag* key, const Bytes& sig) {
    return [=, &digest] {
      return CosApduRsaVerify(kSlot, keySpec, kSha256, key, digest.data(), 32, sig.data(),
                              static_cast<u32>(sig.size()));
    };
  };
  // Lc = key length + 14 + data length + signature length.
  Run({
      {"1024-bit key, key spec 1", verify(1, &k1024, sig128), {Ok()},
       {{kPlain, Concat({Hex("80 5E 02 03 00 01 2E 00 00 04 00"), Pattern(128, 0x11),
                         Hex("00 01 00 01 00 00 00 20"), digest, Hex("00 80"), sig128})}},
       0},
      {"4096-bit key, key spec 2: its own size in bits", verify(2, &k4096, sig512), {Sw(0x6A80)},
       {{kPlain, Concat({Hex("80 5E 01 03 00 04 2E 00 00 10 00"), Pattern(512, 0x11),
                         Hex("00 01 00 01 00 00 00 20"), digest, Hex("02 00"), sig512})}},
       0xE0616A80u},
      {"modulus beyond its field", verify(1, &longModulus, sig128), {}, {}, 0xE0602000u},
      {"exponent beyond its field", verify(1, &longExponent, sig128), {}, {}, 0xE0602000u},
      {"an SM2 key", verify(1, &sm2, sig128), {}, {}, 0xE0602000u},
      {"no key", verify(1, nullptr, sig128), {}, {}, 0xE0602000u},
  });
}

TEST_F(CosApduKeyTest, Sm2VerifyAndEncryptCarryTheKeyInTheCommand) {
  const BlkAsymKeyTag key = Sm2Record();
  BlkAsymKeyTag wide = Sm2Record();
  // The coordinate fields hold 32 bytes, so 33 would read one byte into the neighbouring field.
  wide.u4KeyLen = 33;
  const Bytes digest = Pattern(32, 0x61);
  const Bytes rs = Pattern(64, 0x91);
  // Here the key length goes out in bytes, 00 00 00 20, while the RSA verify command states its
  // key in bits.
  const Bytes keyBytes = Concat({Hex("00 00 00 20"), Pattern(32, 0x10), Pattern(32, 0x50)});
  const Bytes message = Pattern(16, 0x71);
  // In the last row r || s has 66 bytes, twice the claimed 33, so the signature agrees with the
  // key and only the coordinate width can cause the refusal.
  Run({
      {"verify: Lc = 4 x 32 + 8 + 32",
       [&] { return CosApduEccVerify(kSlot, &key, digest.data(), 32, rs.data(), 64); }, {Ok()},
       {{kPlain, Concat({Hex("80 76 00 00 00 00 A8"), keyBytes, Hex("00 00 00 20"), digest,
                         rs})}},
       0},
      {"verify: r || s of 63 bytes",
       [&] { return CosApduEccVerify(kSlot, &key, digest.data(), 32, rs.data(), 63); }, {}, {},
       0xE0602000u},
      {"verify: coordinates beyond their fields",
       [&] { return CosApduEccVerify(kSlot, &wide, digest.data(), 32, rs.data(), 66); }, {}, {},
       0xE0602000u},
  });

  // Encryption: the cipher record over 165 zeroed bytes, within the output.
  const Bytes command =
      Concat({Hex("80 7A 00 00 00 00 58"), keyBytes, Hex("00 00 00 10"), message});
  // Longer than 165 bytes, to show that 165 is a minimum to be zeroed and not a cap on the answer.
  const Bytes record = Pattern(180, 0x03);
  std::vector<u8> out(180, 0xEE);
  u32 length = 180;
  Run({{"encrypt 16 bytes",
        [&] { return CosApduExtEccEncrypt(kSlot, &key, message.data(), 16, out.data(), &length); },
        {Ok(record)}, {{kPlain, command}}, 0}});
  EXPECT_EQ(out, record);
  EXPECT_EQ(length, 180u);

  // An answer longer than the output is refused with the length it needs.
  std::vector<u8> exact(179, 0xEE);
  length = 179;
  Queue(Ok(record));
  EXPECT_EQ(CosApduExtEccEncrypt(kSlot, &key, message.data(), 16, exact.data(), &length),
            0xE0602002u);
  EXPECT_EQ(length, 180u);
  EXPECT_EQ(exact, Bytes(179, 0xEE));

  // A short answer: the rest of the 165 bytes is zero.
  std::vector<u8> small(165, 0xEE);
  // The length reports the 100 bytes received, but the call writes all 165, so a caller can't size
  // its buffer by the answer alone.
  length = 165;
  Queue(Ok(Pattern(100, 0x05)));
  ASSERT_EQ(CosApduExtEccEncrypt(kSlot, &key, message.data(), 16, small.data(), &length), 0u);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(small, Concat({Pattern(100, 0x05), Bytes(65, 0)}));
  // The output must hold the 165 bytes whatever the answer.
  std::vector<u8> tiny(164, 0xEE);
  // The answer would fit in 164 bytes, but the zeroing wouldn't. The call must find that out
  // before it writes, leave the buffer alone and ask for 165.
  length = 164;
  Queue(Ok(Pattern(100, 0x05)));
  EXPECT_EQ(CosApduExtEccEncrypt(kSlot, &key, message.data(), 16, tiny.data(), &length),
            0xE0602002u);
  EXPECT_EQ(length, 165u);
  EXPECT_EQ(tiny, Bytes(164, 0xEE));
  // Emptied so that the final check proves both refusals, the wide key and the missing length,
  // happen before a command is sent.
  Token().sent.clear();
  EXPECT_EQ(CosApduExtEccEncrypt(kSlot, &wide, message.data(), 16, out.data(), &length),
            0xE0602000u);
  EXPECT_EQ(CosApduExtEccEncrypt(kSlot, &key, message.data(), 16, out.data(), nullptr),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
