// The 80 33 tag commands over the scripted token: every builder byte for
// byte in its frame (short with a one- or two-byte TLV length, extended),
// the private-key operations' switch to the extended frame, the three-command
// 4096-bit enveloped import, the answers parsed into records and outputs,
// and hostile answers (inflated length fields, short answers) refused with
// exact-size caller buffers under ASan.
#include <cstring>
#include <functional>

#include "CosApduTag.h"
#include "CosScriptedToken.h"
#include "KvAlgSymm.h"

using namespace costest;

namespace {

using CosApduTagTest = ScriptedTokenTest;

// Counts up from first and wraps after 0xFF; Seq(0x30, 256) ends at 0x2F.
Bytes Seq(u8 first, u32 n) {
  Bytes bytes(n);
  for (u32 i = 0; i < n; ++i) bytes[i] = static_cast<u8>(first + i);
  return bytes;
}

// Length fields inside the caller's key buffers are in the host's order, while the frames want the
// high byte first. Building the input this way makes the conversion part of what is tested.
Bytes HostU32(u32 value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Each builder sends exactly the bytes of its frame on its road.
TEST_F(CosApduTagTest, BuildersSendTheirFramesByteForByte) {
  // Inputs start at different values so that each field can be recognised in its frame. The
  // extended frame has 00 and a two-byte Lc after P2, the short one a single Lc byte; the TLV with
  // tag and length follows.
  const Bytes value20 = Seq(0x40, 20);
  const Bytes data3 = Hex("AA BB CC");
  const Bytes hash = Seq(0x90, 32);
  // A bit length of 256 in host order, then the 32-byte private value. The frame below must carry
  // the length as 00 00 01 00.
  const Bytes sm2Private = Concat({HostU32(256), Seq(0x10, 32)});
  const Bytes sessionKey = Seq(0x20, 16);
  const Bytes mediaId = Hex("4D 45 44 49 41");
  // The caller's cipher is x, y, a 32-byte block and the enciphered bytes, with no length between
  // them. The command has to insert 00 00 00 05 before the last 5 bytes.
  const Bytes cipher = Concat({Seq(0x01, 32), Seq(0x21, 32), Seq(0x41, 32), Hex("C0 C1 C2 C3 C4")});
  Run({
      {"reset parameters", [] { return CosApduExtResetParam(kSlot); }, {Ok()},
       {{kChannel, "80 33 00 00 00 00 02 E0 00"}}, 0},
      {"write a 20-byte parameter",
       [&] { return CosApduExtWriteParam(kSlot, value20.data(), 20); }, {Ok()},
       {{kChannel, Concat({Hex("80 33 00 00 00 00 16 E0 14"), value20})}}, 0},
      {"create an object",
       [] { return CosApduExtCreateObject(kSlot, 1, 2, 3, 0x400, 0xFF, 0x11, 0x0A0B0C0D); },
       {Ok()},
       {{kPlain,
         "80 33 00 00 17 E5 15 00 01 00 02 03 00 00 04 00 00 00 00 FF 00 00 00 11 0A 0B 0C 0D"}},
       0},
      {"write an object",
       [&] { return CosApduExtWriteObject(kSlot, 1, 2, 6, data3.data(), 3); }, {Ok()},
       {{kPlain, "80 33 00 00 00 00 0F E8 00 0C 00 01 00 02 06 00 00 00 03 AA BB CC"}}, 0},
      {"delete an object (nothing there counts as done)",
       [] { return CosApduExtDeleteObject(kSlot, 1, 2, 5, 1); }, {Sw(0x6A93)},
       {{kPlain, "80 33 00 00 08 E9 06 00 01 00 02 05 01"}}, 0},
      {"generate an SM2 signature key pair",
       [] {
         // The record may stay uninitialised because the call fills it from the 64-byte answer.
         // The key code 00 00 81 01 stands for 256 bits and key spec 2.
         BlkAsymKeyTag key;
         return CosApduExtGenKeyPair(kSlot, 1, 2, 2, 256, &key);
       },
       {Ok(Bytes(64, 0x55))}, {{kPlain, "80 33 00 00 0A EA 08 00 01 00 02 00 00 81 01"}}, 0},
      {"remove the signature certificate",
       [] { return CosApduExtDeleteCntItem(kSlot, 1, 2, 2, 16); }, {Ok()},
       {{kPlain, "80 33 00 00 0A EC 08 00 01 00 02 00 00 00 01"}}, 0},
      {"remove the exchange key pair",
       [] { return CosApduExtDeleteCntItem(kSlot, 0x0102, 0x0304, 1, 32); }, {Ok()},
       {{kPlain, "80 33 00 00 0A EB 08 01 02 03 04 00 00 00 00"}}, 0},
      {"import an SM2 private key in plain",
       [&] {
         // Lc 0x33 is 51: tag and two-byte length, then 48 bytes made of 4 for application and
         // container, 4 for the key code, 4 for the buffer length 0x24, and the 36-byte buffer.
         return CosApduExtImportKeyPair(kSlot, 1, 2, COS_TAG_KEY_SM2_PRIVATE, sm2Private.data(),
                                        static_cast<u32>(sm2Private.size()));
       },
       {Ok()},
       {{kChannel,
         Concat({Hex("80 33 00 00 00 00 33 EF 00 30 00 01 00 02 00 00 00 81 00 00 00 24"
                     " 00 00 01 00"),
                 Seq(0x10, 32)})}},
       0},
      {"import an SM4 session key",
       [&] {
         // TLV length 0x1A is 26: 4 + 4 for the algorithm code + 2 for the key length + 16 key
         // bytes. With the 3 bytes of tag and length, Lc is 0x1D in a short frame.
         u32 handle = 0;
         return CosApduExtImportSessionKey(kSlot, 1, 2, KV_SYMM_SM4, 0, sessionKey.data(), 16,
                                           &handle);
       },
       {Ok(Hex("00 07"))},
       {{kChannel,
         Concat({Hex("80 33 00 00 1D F7 00 1A 00 01 00 02 00 00 04 01 00 10"), sessionKey})}},
       0},
      {"read the media id",
       [] {
         // The request carries as many zero bytes as are asked for, 33 here, so Lc is 0x23. The
         // answer may be shorter and states its own length after the tag.
         u8 out[33];
         u32 length = sizeof out;
         return CosApduExtReadMediaId(kSlot, 33, out, &length);
       },
       {Ok(Hex("D1 02 AB CD"))}, {{kPlain, Concat({Hex("80 33 00 00 23 D1 21"), Bytes(33, 0)})}},
       0},
      {"change the media id",
       [&] { return CosApduExtChangeMediaId(kSlot, mediaId.data(), 5); }, {Ok()},
       {{kChannel, "80 33 00 00 07 D0 05 4D 45 44 49 41"}}, 0},
      {"sign a hash with SM2",
       [&] {
         // Without the optional first field its length word is still sent as zero. Lc 0x31 is 49:
         // 3 for the TLV head, 4 + 2 + 4 + 4 for the fixed fields and 32 for the hash. The answer
         // states 32, the width of one signature half, not 64.
         u8 out[64];
         u32 length = sizeof out;
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, hash.data(), 32, out, &length);
       },
       {Ok(Concat({Hex("00 00 00 20"), Bytes(64, 0x77)}))},
       {{kChannel,
         Concat({Hex("80 33 00 00 31 ED 00 2E 00 01 00 02 00 01 00 00 00 00 00 00 00 20"), hash})}},
       0},
      {"decrypt with SM2",
       [&] {
         // Coordinates of 32 bytes are announced as 256 bits, 00 00 01 00. Lc 0x76 is 118: 3 + 4 +
         // 2 + 4 + 96 + 4 + 5, where the last 4 are the inserted length word.
         u8 out[8];
         u32 length = sizeof out;
         return CosApduExtSm2Decrypt(kSlot, 1, 2, 1, 32, cipher.data(),
                                     static_cast<u32>(cipher.size()), out, &length);
       },
       {Ok(Hex("00 00 00 05 01 02 03 04 05"))},
       {{kChannel, Concat({Hex("80 33 00 00 76 ED 00 73 00 01 00 02 00 00 00 00 01 00"),
                           Seq(0x01, 32), Seq(0x21, 32), Seq(0x41, 32),
                           Hex("00 00 00 05 C0 C1 C2 C3 C4")})}},
       0},
  });
}

TEST_F(CosApduTagTest, PinStateOfPinTypeFiveGoesInTheExtendedFrame) {
  Queue(Ok(Hex("00 00 0A 05 00")));
  // The values are read from single bytes of the answer: byte 2 is the limit, byte 3 the tries
  // left, byte 4 the initial flag. The 99s show afterwards which outputs were written.
  u32 limit = 99, tries = 99, initial = 99;
  ASSERT_EQ(CosApduExtGetPinInfo(kSlot, 0, &limit, &tries, &initial), 0u);
  EXPECT_EQ(limit, 10u);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(initial, 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Spaced(Sent()[0].command), "80 33 00 00 00 00 06 E3 04 00 00 00 00");
  EXPECT_EQ(Sent()[0].mode, kPlain);
  // Each output is optional; an answer that stops before byte 4 is refused.
  Queue(Ok(Hex("00 00 03 02 01")));
  EXPECT_EQ(CosApduExtGetPinInfo(kSlot, 7, nullptr, &tries, nullptr), 0u);
  EXPECT_EQ(tries, 2u);
  // Four bytes would cover the limit and the tries, but the answer is checked as a whole before an
  // output is written, so tries keeps its 99.
  Queue(Ok(Hex("00 00 0A 05")));
  tries = 99;
  EXPECT_EQ(CosApduExtGetPinInfo(kSlot, 0, &limit, &tries, &initial), 0xE0602001u);
  EXPECT_EQ(tries, 99u);
}

TEST_F(CosApduTagTest, ParameterWriteRefusesValuesBeyondItsArea) {
  // The limit is 247 value bytes: with tag and length that makes Lc 249, 0xF9, and a command of
  // 256 bytes. One more byte is refused, and so is an empty value, both without sending.
  const Bytes value(248, 0x5A);
  EXPECT_EQ(CosApduExtWriteParam(kSlot, value.data(), 248), 0xE0602000u);
  EXPECT_EQ(CosApduExtWriteParam(kSlot, nullptr, 0), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  Queue(Ok());
  ASSERT_EQ(CosApduExtWriteParam(kSlot, value.data(), 247), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command.size(), 256u);
  EXPECT_EQ(Spaced(Bytes(Sent()[0].command.begin(), Sent()[0].command.begin() + 10)),
            "80 33 00 00 00 00 F9 E0 F7 5A");
}

TEST_F(CosApduTagTest, ApplicationCreationCarriesTheRecordInWireOrderAndTwoWords) {
  // Zeroed first, so the three copied letters are followed by zeros in the frame. The values have
  // distinct bytes, which makes the conversion of each field to high byte first visible.
  BlkCosAppCreateTag record{};
  std::memcpy(record.szAppName, "APP", 3);
  record.u4SoPinRetry = 10;
  record.u4UserPinRetry = 6;
  record.u4Rights = 0x11223344;
  record.u1Param76 = 0x76;
  record.u1Param77 = 0x77;
  record.u2Param78 = 0x7879;
  Queue(Ok());
  ASSERT_EQ(CosApduExtCreateApp(kSlot, &record, 0, 0x00010103), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& sent = Sent()[0].command;
  // 5 bytes of head, tag and length, then 88 bytes: the 80-byte record and the two words passed as
  // arguments.
  ASSERT_EQ(sent.size(), 95u);
  EXPECT_EQ(Spaced(Bytes(sent.begin(), sent.begin() + 7)), "80 33 00 00 5A E4 58");
  EXPECT_EQ(Spaced(Bytes(sent.begin() + 7, sent.begin() + 10)), "41 50 50");
  // The record starts at command byte 7, so the retry counts at record offsets 48 and 68 appear at
  // 55 and 75, and the rights at offset 72 appear at 79.
  EXPECT_EQ(Spaced(Bytes(sent.begin() + 55, sent.begin() + 59)), "00 00 00 0A");
  EXPECT_EQ(Spaced(Bytes(sent.begin() + 75, sent.begin() + 79)), "00 00 00 06");
  EXPECT_EQ(Spaced(Bytes(sent.begin() + 79, sent.end())),
            "11 22 33 44 76 77 78 79 00 00 00 00 00 01 01 03");
  EXPECT_EQ(Sent()[0].mode, kChannel);
}

// The decryption switches frames where Lc reaches 256: 242 data bytes are
// the last of the short frame.
TEST_F(CosApduTagTest, RsaDecryptionSwitchesToTheExtendedFrameAtLc256) {
  // Lc is the data length plus 13: 3 for the TLV head and 10 for application, container, key
  // choice and data length. So 242 gives 255 and a total of 5 + 255 = 260, while 243 gives 256
  // and, with the longer head, 7 + 256 = 263.
  struct {
    u32 dataLen;
    const char* head;
    u32 total;
  } const cases[] = {
      {128, "80 33 00 00 8D ED 00 8A 00 01 00 02 00 01 00 00 00 80", 146},
      {242, "80 33 00 00 FF ED 00 FC 00 01 00 02 00 01 00 00 00 F2", 260},
      {243, "80 33 00 00 00 01 00 ED 00 FD 00 01 00 02 00 01 00 00 00 F3", 263},
      {256, "80 33 00 00 00 01 0D ED 01 0A 00 01 00 02 00 01 00 00 01 00", 276},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLen);
    // Dropping earlier exchanges makes Sent()[0] the command of this round.
    Token().sent.clear();
    const Bytes data = Seq(0x30, c.dataLen);
    Queue(Ok(Concat({Hex("00 00 00 03"), Hex("0A 0B 0C")})));
    // Exactly as large as the plain text in the answer, so the accepted cases also run without
    // spare room.
    u8 out[3];
    u32 length = sizeof out;
    ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlot, 1, 2, 2, data.data(), c.dataLen, out, &length),
              0u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Spaced(Bytes(out, out + 3)), "0A 0B 0C");
    ASSERT_EQ(Sent().size(), 1u);
    const Bytes& sent = Sent()[0].command;
    EXPECT_EQ(sent.size(), c.total);
    const Bytes head = Hex(c.head);
    EXPECT_EQ(Spaced(Bytes(sent.begin(), sent.begin() + head.size())), c.head);
    EXPECT_EQ(Bytes(sent.begin() + head.size(), sent.end()), data);
    EXPECT_EQ(Sent()[0].mode, kChannel);
  }
  // The output-buffer rule: a size query, then a buffer one byte short.
  Queue(Ok(Hex("00 00 00 03 0A 0B 0C")));
  // In this family a null output returns 0 with the needed length, and a short buffer returns
  // 0xE0600005, not the 0xE0602002 of the session-key commands. Both still send the command and
  // report 3.
  u32 length = 0;
  const u8 block[4] = {1, 2, 3, 4};
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlot, 1, 2, 1, block, 4, nullptr, &length), 0u);
  EXPECT_EQ(length, 3u);
  Queue(Ok(Hex("00 00 00 03 0A 0B 0C")));
  u8 two[2];
  length = 2;
  EXPECT_EQ(CosApduExtRsaPriKeyDecrypt(kSlot, 1, 2, 1, block, 4, two, &length), 0xE0600005u);
  EXPECT_EQ(length, 3u);
}

TEST_F(CosApduTagTest, SignatureFieldsMustKeepTheShortFrame) {
  // The fixed part costs 17 bytes: 3 for the TLV head, 4 + 2 for the key and 4 + 4 for the two
  // length words. With 7 + 232 or 0 + 239 bytes of fields, Lc comes to 256 either way, so the
  // limit applies to the sum of both.
  const Bytes fields(239, 0x61);
  u8 out[64];
  u32 length = sizeof out;
  // 239 bytes of fields would need Lc 256, whose high byte the frame puts in P2.
  EXPECT_EQ(CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, fields.data(), 7, fields.data(), 232, out,
                              &length),
            0xE0602000u);
  EXPECT_EQ(CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, fields.data(), 239, out, &length),
            0xE0602000u);
  // A missing hash has its own result, whereas a first field that is null but has a length of 3
  // counts as a bad parameter. Null is accepted for the first field only with length 0.
  EXPECT_EQ(CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, nullptr, 32, out, &length),
            0xE0600007u);
  EXPECT_EQ(CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 3, fields.data(), 32, out, &length),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  // 238 bytes: Lc 255 in byte 4, P2 stays 00.
  Queue(Ok(Concat({Hex("00 00 00 20"), Seq(0x01, 32), Seq(0x81, 32)})));
  ASSERT_EQ(CosApduExtSm2Sign(kSlot, 1, 2, 1, 0, fields.data(), 6, fields.data(), 232, out,
                              &length),
            0u);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& sent = Sent()[0].command;
  EXPECT_EQ(sent.size(), 260u);
  EXPECT_EQ(Spaced(Bytes(sent.begin(), sent.begin() + 18)),
            "80 33 00 00 FF ED 00 FC 00 01 00 02 00 00 00 00 00 06");
  // The first field takes bytes 18 to 23, so the second length word, 232 or 0xE8, starts at 24.
  // This shows that it follows the 6 bytes instead of standing beside the first length word.
  EXPECT_EQ(Spaced(Bytes(sent.begin() + 24, sent.begin() + 28)), "00 00 00 E8");
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(Bytes(out, out + 64), Concat({Seq(0x01, 32), Seq(0x81, 32)}));
}

// One row of the key-generation table: the request, the code expected in the frame, the answer's
// length, and the algorithm and byte length the record must show.
struct KeyCase {
  u32 keySpec;
  u32 bits;
  const char* keyCode;
  u32 answerLen;
  u32 algId;
  u32 keyLen;
};

TEST_F(CosApduTagTest, KeyGenerationCodesAndTheRecordItFills) {
  // In the RSA codes the third byte is the size in units of 1024 bits, 01, 02 or 04; SM2 uses 81.
  // The last byte runs against the key spec: spec 1 gives 02 and spec 2 gives 01. RSA answers are
  // the modulus alone, SM2 answers are x and y.
  const KeyCase cases[] = {
      {1, 1024, "00 00 01 02", 128, 1, 128}, {2, 1024, "00 00 01 01", 128, 1, 128},
      {1, 2048, "00 00 02 02", 256, 1, 256}, {2, 2048, "00 00 02 01", 256, 1, 256},
      {1, 4096, "00 00 04 02", 512, 1, 512}, {2, 4096, "00 00 04 01", 512, 1, 512},
      {1, 256, "00 00 81 02", 64, 2, 32},    {2, 256, "00 00 81 01", 64, 2, 32},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + "/" + std::to_string(c.keySpec));
    Token().sent.clear();
    const Bytes answer = Seq(0x01, c.answerLen);
    Queue(Ok(answer));
    BlkAsymKeyTag key;
    // Filled with EE so that the zeros checked below must have been written by the call.
    std::memset(&key, 0xEE, sizeof key);
    ASSERT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, c.keySpec, c.bits, &key), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    // The code starts at byte 11: 5 of head, 2 of tag and length, 4 of application and container.
    EXPECT_EQ(Spaced(Bytes(Sent()[0].command.begin() + 11, Sent()[0].command.end())), c.keyCode);
    EXPECT_EQ(key.u4AlgId, c.algId);
    EXPECT_EQ(key.u4KeyLen, c.keyLen);
    if (c.algId == 1) {
      EXPECT_EQ(Bytes(key.key.rsa.n, key.key.rsa.n + c.keyLen), answer);
      // The answer holds no exponent. The call supplies 65537 itself as the four bytes 00 01 00
      // 01.
      EXPECT_EQ(key.key.rsa.u4ExpLen, 4u);
      EXPECT_EQ(Spaced(Bytes(key.key.rsa.e, key.key.rsa.e + 4)), "00 01 00 01");
      EXPECT_EQ(key.key.rsa.e[4], 0u);
      EXPECT_EQ(key.key.rsa.d[0], 0u);  // zeroed first
    } else {
      EXPECT_EQ(Bytes(key.key.sm2.x, key.key.sm2.x + 32), Seq(0x01, 32));
      EXPECT_EQ(Bytes(key.key.sm2.y, key.key.sm2.y + 32), Seq(0x21, 32));
      // The private field must read as zero: the token sends back only the public half.
      EXPECT_EQ(Bytes(key.key.sm2.d, key.key.sm2.d + 32), Bytes(32, 0));
    }
  }
  // Refused before sending: other key specs and sizes, no record.
  Token().sent.clear();
  BlkAsymKeyTag key;
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 3, 2048, &key), 0xE0602000u);
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 1, 3072, &key), 0xE0602000u);
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 1, 2048, nullptr), 0xE0602000u);
  // Item 16 is the certificate and 32 the key pair, as in the frames above. Their sum 48 is
  // neither, and is refused with a different code than the key-generation arguments.
  EXPECT_EQ(CosApduExtDeleteCntItem(kSlot, 1, 2, 2, 48), 0xE0603001u);
  EXPECT_TRUE(Sent().empty());
}

// Enveloped RSA: one command up to 2048 bits, three for 4096.
TEST_F(CosApduTagTest, EnvelopedRsaImportInOneOrThreeCommands) {
  const Bytes wrapped = Seq(0xA0, 16);
  Queue(Ok());
  const Bytes small = Seq(0x10, 20);
  ASSERT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 1, 1, KV_SYMM_SM4, 1, wrapped.data(), 16,
                                          2048, small.data(), 20),
            0u);
  ASSERT_EQ(Sent().size(), 1u);
  // tlvLength = 16 + 20 + 28 = 64, restLength = 52, key code 0x0102.
  EXPECT_EQ(Spaced(Sent()[0].command),
            Spaced(Concat({Hex("80 33 00 00 00 00 43 EF 00 40 00 01 00 02 00 00 01 02 00 00 00 34"
                               " 00 00 04 02 00 00 00 10"),
                           wrapped, Hex("00 00 08 00 00 00 00 14"), small})));
  EXPECT_EQ(Sent()[0].mode, kChannel);

  // 4096 bits with 1290 enciphered bytes, key spec 2, second unwrapping form.
  Token().sent.clear();
  // 1290 is 1280 for the second command and 10 for the third, so the last part is short enough to
  // compare in full.
  const Bytes enciphered = Seq(0x00, 1290);
  for (int i = 0; i < 3; ++i) Queue(Ok());
  ASSERT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 2, KV_SYMM_SM4, 0, wrapped.data(), 16,
                                          4096, enciphered.data(), 1290),
            0u);
  ASSERT_EQ(Sent().size(), 3u);
  // The first command carries only the wrapped key. The upper half of the key code numbers the
  // commands, 00 01 to 00 03, while the lower half stays 07 02. Lc 0x27 is 39: 3 + 12 + a rest of
  // 24 bytes.
  EXPECT_EQ(Spaced(Sent()[0].command),
            Spaced(Concat({Hex("80 33 00 00 00 00 27 EF 00 24 00 01 00 02 00 01 07 02 00 00 00 18"
                               " 00 00 04 01 00 00 00 10"),
                           wrapped})));
  const Bytes& second = Sent()[1].command;
  // 7 + 3 + 12 + 8 bytes precede the data: frame head, TLV head, the ids with key code and rest
  // length, then the bit length 4096 and the data length 1280. With 1280 bytes that makes 1310.
  ASSERT_EQ(second.size(), 1310u);
  EXPECT_EQ(Spaced(Bytes(second.begin(), second.begin() + 30)),
            "80 33 00 00 00 05 17 EF 05 14 00 01 00 02 00 02 07 02 00 00 05 08 00 00 10 00 00 00 "
            "05 00");
  EXPECT_EQ(Bytes(second.begin() + 30, second.end()),
            Bytes(enciphered.begin(), enciphered.begin() + 1280));
  // The remaining 10 bytes have no bit length or data length of their own; the rest length 0x0A is
  // the only count.
  EXPECT_EQ(Spaced(Sent()[2].command),
            Spaced(Concat({Hex("80 33 00 00 00 00 19 EF 00 16 00 01 00 02 00 03 07 02 00 00 00 0A"),
                           Bytes(enciphered.begin() + 1280, enciphered.end())})));
  for (const Exchange& e : Sent()) EXPECT_EQ(e.mode, kChannel);

  // A failing command ends the import; the rest is not sent.
  Token().sent.clear();
  // Two replies are enough: after the 6982 to the second command no third is sent, so the import
  // ends with the card's status and only part of the key delivered.
  Queue(Ok());
  Queue(Sw(0x6982));
  EXPECT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 1, KV_SYMM_SM4, 0, wrapped.data(), 16,
                                          4096, enciphered.data(), 1290),
            0xE0616982u);
  EXPECT_EQ(Sent().size(), 2u);

  // Refused before anything is sent: too few bytes for 4096 bits, a last
  // command that could not be built, an unknown cipher or mode, other sizes.
  Token().sent.clear();
  // 5400 bytes leave 4120 for the last command, more than one command holds.
  const Bytes huge(5400, 0x01);
  // 1279 bytes would not even fill the second command. This gets a code of its own, 0xE0603004,
  // unlike the oversized input and the unsupported mode and size that follow.
  EXPECT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 1, KV_SYMM_SM4, 0, wrapped.data(), 16,
                                          4096, enciphered.data(), 1279),
            0xE0603004u);
  EXPECT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 1, KV_SYMM_SM4, 0, wrapped.data(), 16,
                                          4096, huge.data(), 5400),
            0xE0602000u);
  EXPECT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 1, KV_SYMM_SM4, 3, wrapped.data(), 16,
                                          2048, small.data(), 20),
            0xE0602000u);
  EXPECT_EQ(CosApduExtImportRsaEnvKeyPair(kSlot, 1, 2, 2, 1, KV_SYMM_SM4, 0, wrapped.data(), 16,
                                          3072, small.data(), 20),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

// A GM/T 0016 enveloped key pair with recognisable bytes in every field.
Bytes Envelope(u32 cipherLen) {
  // 372 bytes of fixed fields, then the cipher. The fields lie at fixed offsets with numbers in
  // the host's order. Each 64-byte field counts up across its whole width, so the frame reveals
  // which half was taken: the field at 80 starts with 00 in its left half and 20 in its right.
  Bytes blob(372 + cipherLen, 0);
  auto put = [&](u32 at, u32 value) { std::memcpy(&blob[at], &value, 4); };
  put(0, 1);
  put(4, 0x00000401);
  put(8, 256);
  for (u32 i = 0; i < 64; ++i) blob[12 + i] = static_cast<u8>(0x10 + i);
  put(76, 256);
  for (u32 i = 0; i < 64; ++i) blob[80 + i] = static_cast<u8>(i);
  for (u32 i = 0; i < 64; ++i) blob[144 + i] = static_cast<u8>(0x40 + i);
  for (u32 i = 0; i < 64; ++i) blob[208 + i] = static_cast<u8>(0x80 + i);
  for (u32 i = 0; i < 64; ++i) blob[272 + i] = static_cast<u8>(0xC0 + i);
  for (u32 i = 0; i < 32; ++i) blob[336 + i] = 0xAA;
  put(368, cipherLen);
  for (u32 i = 0; i < cipherLen; ++i) blob[372 + i] = 0xCC;
  return blob;
}

TEST_F(CosApduTagTest, EnvelopedSm2ImportTakesItsFieldsFromTheEnvelope) {
  const Bytes blob = Envelope(16);
  Queue(Ok());
  ASSERT_EQ(CosApduExtImportEccEnvKeyPair(kSlot, 1, 2, 2, 1, blob.data(),
                                          static_cast<u32>(blob.size())),
            0u);
  ASSERT_EQ(Sent().size(), 1u);
  // restLength = 16 + 4 x 32 + 84 = 228, tlvLength 240, Lc 243.
  const Bytes expected = Concat({
      Hex("80 33 00 00 00 00 F3 EF 00 F0 00 01 00 02 00 00 03 82 00 00 00 E4 00 00 04 01"
          " 00 00 01 00"),
      Seq(0xA0, 32), Seq(0xE0, 32), Bytes(32, 0xAA), Hex("00 00 00 10"), Bytes(16, 0xCC),
      Hex("00 00 01 00"), Seq(0x20, 32), Seq(0x60, 32), Hex("00 00 00 20"), Seq(0x10, 32)});
  EXPECT_EQ(Spaced(Sent()[0].command), Spaced(expected));
  EXPECT_EQ(Sent()[0].mode, kChannel);

  // Selector 2 adds 0x0400 to the key code; key spec 1 is 0x0182.
  Token().sent.clear();
  Queue(Ok());
  ASSERT_EQ(CosApduExtImportEccEnvKeyPair(kSlot, 1, 2, 1, 2, blob.data(),
                                          static_cast<u32>(blob.size())),
            0u);
  // The key code is at byte 14, after 7 of frame head, 3 of TLV head and 4 of ids. The first
  // import had 0x0382, so key spec 2 adds 0x0200 to the 0x0182 of spec 1.
  EXPECT_EQ(Spaced(Bytes(Sent()[0].command.begin() + 14, Sent()[0].command.begin() + 18)),
            "00 00 05 82");

  // A cipher length beyond the envelope, or sizes that leave the fields.
  Token().sent.clear();
  // One more than the 16 cipher bytes present: the stated length is checked against the envelope
  // size the caller passes.
  Bytes inflated = blob;
  const u32 tooLong = 17;
  std::memcpy(&inflated[368], &tooLong, 4);
  EXPECT_EQ(CosApduExtImportEccEnvKeyPair(kSlot, 1, 2, 2, 1, inflated.data(),
                                          static_cast<u32>(inflated.size())),
            0xE0602000u);
  Bytes wide = blob;
  const u32 bits = 512;
  std::memcpy(&wide[8], &bits, 4);
  EXPECT_EQ(CosApduExtImportEccEnvKeyPair(kSlot, 1, 2, 2, 1, wide.data(),
                                          static_cast<u32>(wide.size())),
            0xE0602000u);
  // The fixed fields alone take 372 bytes, so 371 is refused for its size, even though the buffer
  // behind it is complete.
  EXPECT_EQ(CosApduExtImportEccEnvKeyPair(kSlot, 1, 2, 2, 1, blob.data(), 371), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CosApduTagTest, PlainImportKindsAndSessionKeyHandle) {
  Token().sent.clear();
  // Bit length in host order, 128 modulus bytes and the exponent, 136 in total. Kind 2 is refused
  // although the buffer is well formed, and 3 bytes are too few for the bit length itself.
  const Bytes buffer = Concat({HostU32(1024), Seq(0x01, 128), Hex("00 01 00 01")});
  EXPECT_EQ(CosApduExtImportKeyPair(kSlot, 1, 2, 2, buffer.data(), 136), 0xE0602000u);
  EXPECT_EQ(CosApduExtImportKeyPair(kSlot, 1, 2, 0, buffer.data(), 3), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  Queue(Ok());
  ASSERT_EQ(CosApduExtImportKeyPair(kSlot, 1, 2, COS_TAG_KEY_RSA_PUBLIC, buffer.data(), 136), 0u);
  // Buffer length 0x88 is 136, plus 12 fixed bytes gives TLV length 0x94 and Lc 0x97. The last
  // four bytes compared are the bit length, now high byte first.
  EXPECT_EQ(Spaced(Bytes(Sent()[0].command.begin(), Sent()[0].command.begin() + 26)),
            "80 33 00 00 00 00 97 EF 00 94 00 01 00 02 00 00 00 00 00 00 00 88 00 00 04 00");
  EXPECT_EQ(Sent()[0].command.size(), 158u);

  // A handle with two different bytes shows the order in which it is read.
  Queue(Ok(Hex("12 34")));
  const Bytes key = Seq(0x20, 16);
  u32 handle = 0;
  ASSERT_EQ(CosApduExtImportSessionKey(kSlot, 1, 2, KV_SYMM_SM1, 1, key.data(), 16, &handle), 0u);
  EXPECT_EQ(handle, 0x1234u);
  // Index 1 because the public-key import above is still recorded. In this short frame the
  // algorithm code starts at 12, after 5 + 3 + 4 bytes; mode 1 again makes its last byte 02.
  EXPECT_EQ(Spaced(Bytes(Sent()[1].command.begin() + 12, Sent()[1].command.begin() + 16)),
            "00 00 01 02");
  // A one-byte answer cannot hold the handle. This command was sent, so it counts in the total
  // below; the unknown mode and the overlong key were refused beforehand.
  Queue(Ok(Hex("12")));
  EXPECT_EQ(CosApduExtImportSessionKey(kSlot, 1, 2, KV_SYMM_SM1, 1, key.data(), 16, &handle),
            0xE0602001u);
  EXPECT_EQ(CosApduExtImportSessionKey(kSlot, 1, 2, KV_SYMM_SM1, 7, key.data(), 16, &handle),
            0xE0602000u);
  // 243 key bytes would need Lc 256 in one byte.
  const Bytes longKey(243, 1);
  EXPECT_EQ(CosApduExtImportSessionKey(kSlot, 1, 2, KV_SYMM_SM4, 0, longKey.data(), 243, &handle),
            0xE0602000u);
  // The public-key import and two session-key imports, with nothing from the refused calls.
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(CosApduTagTest, ObjectsAndKeyInformation) {
  // An object answer starts with a four-byte head that is not handed out. Only the 3 bytes behind
  // it reach the buffer and the length, although 16 were asked for.
  Queue(Ok(Concat({Hex("00 00 00 00"), Hex("01 02 03")})));
  u8 out[3];
  u32 length = sizeof out;
  ASSERT_EQ(CosApduExtReadObject(kSlot, 1, 2, 3, 16, out, &length), 0u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Spaced(Bytes(out, out + 3)), "01 02 03");
  EXPECT_EQ(Spaced(Sent()[0].command), "80 33 00 00 0B E7 09 00 01 00 02 03 00 00 00 10");

  Bytes answer;
  // Seven big-endian words, 0x101 to 0x107. Their different values show that each one lands in the
  // output of its own position.
  for (u32 i = 1; i <= 7; ++i) answer = Concat({answer, Hex("00 00 01 0" + std::to_string(i))});
  Queue(Ok(answer));
  u32 v[7] = {};
  ASSERT_EQ(CosApduExtGetKeyInfo(kSlot, 1, 2, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 0u);
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(v[i], 0x101u + i);
  EXPECT_EQ(Spaced(Sent()[1].command), "80 33 00 00 06 E6 04 00 01 00 02");
  Queue(Ok(answer));
  // The outputs are optional one by one. With only the last one given, it must still receive the
  // seventh word, so a skipped output may not shift the reading position.
  ASSERT_EQ(CosApduExtGetKeyInfo(kSlot, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &v[0]),
            0u);
  EXPECT_EQ(v[0], 0x107u);

  EXPECT_EQ(CosApduExtWriteObject(kSlot, 1, 2, 3, nullptr, 0), 0xE0600007u);
  // Status 6A82 is passed on as an error, unlike 6A93, which the same command turns into success.
  Queue(Sw(0x6A82));
  EXPECT_EQ(CosApduExtDeleteObject(kSlot, 1, 2, 3, 0), 0xE0616A82u);
}

// Every length a token answer carries is checked against the bytes that
// came and the field or buffer it lands in; buffers are exactly as large as
// the caller says, so ASan sees any copy past them.
TEST_F(CosApduTagTest, InflatedAnswersAreRefusedAndNothingIsCopied) {
  const u8 block[4] = {1, 2, 3, 4};
  const auto decrypt = [&](u8* out, u32* len) {
    return CosApduExtRsaPriKeyDecrypt(kSlot, 1, 2, 1, block, 4, out, len);
  };
  // Each case names the reply, the call, the exact room and the result. The room is chosen so that
  // only one check can refuse: the overlong object, for example, has room for its 17 bytes, so the
  // refusal comes from the 16 asked for.
  struct {
    const char* name;
    Reply reply;
    std::function<u32(u8*, u32*)> call;
    u32 capacity;
    u32 expected;
  } const cases[] = {
      {"decryption length past the answer", Ok(Hex("00 00 00 05 01 02 03 04")),
       decrypt,
       8, 0xE0602001u},
      {"decryption answer without its length", Ok(Hex("00 00 00")),
       decrypt,
       8, 0xE0602001u},
      {"huge decryption length", Ok(Hex("FF FF FF FF 01")),
       [&](u8* out, u32* len) {
         // 96 fixed bytes and 4 enciphered ones, a well-formed request. The answer states
         // 0xFFFFFFFF bytes; adding the 4-byte head to that in 32 bits wraps to 3, so a check by
         // sum could pass. The length has to be compared with what remains after the head.
         const Bytes cipher(100, 1);
         return CosApduExtSm2Decrypt(kSlot, 1, 2, 1, 32, cipher.data(), 100, out, len);
       },
       8, 0xE0602001u},
      {"signature wider than its 64-byte field", Ok(Concat({Hex("00 00 00 41"), Bytes(130, 1)})),
       [&](u8* out, u32* len) {
         // 0x41 states halves of 65 bytes. All 130 bytes are present and the output holds them, so
         // the only reason left for refusing is the width limit of a half.
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, block, 4, out, len);
       },
       130, 0xE0602001u},
      {"signature length past the answer", Ok(Concat({Hex("00 00 00 20"), Bytes(63, 1)})),
       [&](u8* out, u32* len) {
         // The length 32 promises two halves, 64 bytes, and 63 came.
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, block, 4, out, len);
       },
       64, 0xE0602001u},
      {"signature of no bytes", Ok(Hex("00 00 00 00")),
       [&](u8* out, u32* len) {
         // A length of zero agrees with an empty answer, but it would report success without a
         // signature, so it is refused by itself.
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, block, 4, out, len);
       },
       64, 0xE0602001u},
      {"signature answer longer than r and s", Ok(Concat({Hex("00 00 00 20"), Bytes(65, 1)})),
       [&](u8* out, u32* len) {
         // One byte more than the stated 2 x 32. The answer has to match exactly; extra bytes are
         // not ignored.
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, block, 4, out, len);
       },
       64, 0xE0602001u},
      {"signature output one byte short", Ok(Concat({Hex("00 00 00 20"), Bytes(64, 1)})),
       [&](u8* out, u32* len) {
         // The answer is correct here and only the caller's room is short. Signing reports this as
         // 0xE060300C, while decryption, media id and object reads use 0xE0600005.
         return CosApduExtSm2Sign(kSlot, 1, 2, 2, 0, nullptr, 0, block, 4, out, len);
       },
       63, 0xE060300Cu},
      {"media id length past the answer", Ok(Hex("D1 05 01 02 03")),
       [](u8* out, u32* len) { return CosApduExtReadMediaId(kSlot, 33, out, len); }, 33,
       0xE0602001u},
      {"media id answer without its length", Ok(Hex("D1")),
       [](u8* out, u32* len) { return CosApduExtReadMediaId(kSlot, 33, out, len); }, 33,
       0xE0602001u},
      {"media id larger than the output", Ok(Concat({Hex("D1 22"), Bytes(34, 7)})),
       [](u8* out, u32* len) { return CosApduExtReadMediaId(kSlot, 33, out, len); }, 33,
       0xE0600005u},
      {"object longer than asked for", Ok(Bytes(4 + 17, 9)),
       [](u8* out, u32* len) { return CosApduExtReadObject(kSlot, 1, 2, 3, 16, out, len); }, 17,
       0xE0602001u},
      {"object answer without its head", Ok(Hex("00 00 00")),
       [](u8* out, u32* len) { return CosApduExtReadObject(kSlot, 1, 2, 3, 16, out, len); }, 16,
       0xE0603102u},
      {"object larger than the output", Ok(Bytes(4 + 16, 9)),
       [](u8* out, u32* len) { return CosApduExtReadObject(kSlot, 1, 2, 3, 16, out, len); }, 15,
       0xE0600005u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(c.reply);
    // A heap buffer of exactly the stated room, filled with EE, so that ASan sees a write past it
    // and the comparison below sees one inside it.
    std::vector<u8> out(c.capacity, 0xEE);
    u32 length = c.capacity;
    EXPECT_EQ(c.call(out.data(), &length), c.expected);
    EXPECT_EQ(out, Bytes(c.capacity, 0xEE));
  }
  // Key information and key answers shorter than their values: the outputs
  // and the record stay untouched.
  Queue(Ok(Bytes(27, 1)));
  u32 value = 99;
  EXPECT_EQ(CosApduExtGetKeyInfo(kSlot, 1, 2, &value, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
            0xE0602001u);
  EXPECT_EQ(value, 99u);
  Queue(Ok(Bytes(255, 1)));
  BlkAsymKeyTag key;
  // The same record serves the four refused answers that follow, 255, 63, 257 and 65 bytes. The
  // algorithm id is still EE at the end, so none of them got as far as the zeroing done on
  // success.
  std::memset(&key, 0xEE, sizeof key);
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 1, 2048, &key), 0xE0602001u);
  EXPECT_EQ(key.u4AlgId, 0xEEEEEEEEu);
  Queue(Ok(Bytes(63, 1)));
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 1, 256, &key), 0xE0602001u);
  // Nor is a key answer longer than the key: it is not the key asked for.
  Queue(Ok(Bytes(257, 1)));
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 1, 2048, &key), 0xE0602001u);
  Queue(Ok(Bytes(65, 1)));
  EXPECT_EQ(CosApduExtGenKeyPair(kSlot, 1, 2, 2, 256, &key), 0xE0602001u);
  EXPECT_EQ(key.u4AlgId, 0xEEEEEEEEu);
  // A transport that reports more than the answer buffer holds.
  Reply misreport = Ok(Hex("00 00 00 01 05"));
  misreport.misreport = true;
  misreport.reportedLength = 5000;
  Queue(misreport);
  u8 out[4];
  u32 length = sizeof out;
  EXPECT_EQ(CosApduExtRsaPriKeyDecrypt(kSlot, 1, 2, 1, block, 4, out, &length), 0xE0602001u);
}

TEST_F(CosApduTagTest, MediaIdReadAsksAtMostItsAreaAndHandsOutTheId) {
  u8 out[33];
  u32 length = sizeof out;
  // 42 is one more than the largest request; 41 is accepted further down.
  EXPECT_EQ(CosApduExtReadMediaId(kSlot, 42, out, &length), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  Queue(Ok(Concat({Hex("D1 21"), Seq(0x01, 33)})));
  ASSERT_EQ(CosApduExtReadMediaId(kSlot, 33, out, &length), 0u);
  EXPECT_EQ(length, 33u);
  EXPECT_EQ(Bytes(out, out + 33), Seq(0x01, 33));
  Queue(Ok(Hex("D1 03 0A 0B 0C")));
  // A null output works as a length query and returns 0. The id is 3 bytes long although 41 were
  // asked for, so the length comes from the answer.
  length = 0;
  ASSERT_EQ(CosApduExtReadMediaId(kSlot, 41, nullptr, &length), 0u);
  EXPECT_EQ(length, 3u);
  // 5 bytes of head, tag and length, and 41 zero bytes: the largest media id request.
  EXPECT_EQ(Sent()[1].command.size(), 48u);
}

}  // namespace
