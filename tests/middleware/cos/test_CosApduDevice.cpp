// Device, PIN, label, application and GET CHALLENGE commands over the
// scripted token: the exact bytes and road of every command, the parsing of
// the answers, and the refusals that send nothing. The CHANGE PIN MAC is
// checked against OpenSSL (SHA-1 and SM4-CBC through EVP).
#include <openssl/evp.h>

#include <cstring>

#include "CosScriptedToken.h"

using namespace costest;

namespace {

// The sixteen bytes all differ, so a row that passes a shorter length shows in its expected
// command exactly which prefix went out: length 2 gives 00 11, length 8 ends at 77.
const Bytes kCryptogram = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

using CosApduDeviceTest = ScriptedTokenTest;

// The expected P2 depends on cipher and version together: 1024 gives 02 for version 1 and 00 for
// version 2, 512 gives the reverse, and 256 gives 01 for both. The version travels by pointer. A
// status word from the token comes back in the low half of the return code, so 6982 becomes
// 0xE0616982, while a call refused before sending returns 0xE0602000.
TEST_F(CosApduDeviceTest, LabelAndDeviceAuthenticationCommands) {
  const u8 v1 = 1, v2 = 2;
  // One byte more than the 32 that a label may hold, to hit the upper limit; the empty label below
  // hits the lower one.
  const std::string label33(33, 'L');
  const u8* c = kCryptogram.data();
  // A row holds its name, the call, the token's scripted answers, the commands expected with their
  // road, and the return code. Empty answer and command lists mean that the call must fail without
  // sending. In the key change rows, a 16-byte key goes out with class 80 and P2 FF, whereas 12
  // bytes go out with class 84 and the P2 that version 1 of the cipher would give.
  Run({
      {"label ABC", [] { return CosApduSetLabel(kSlot, "ABC", 3); }, {Ok()},
       {{kPlain, "80 02 00 00 00 00 03 41 42 43"}}, 0},
      {"label of 33 bytes", [&] { return CosApduSetLabel(kSlot, label33.c_str(), 33); }, {}, {},
       0xE0602000u},
      {"empty label", [] { return CosApduSetLabel(kSlot, "", 0); }, {}, {}, 0xE0602000u},
      {"label refused by the token", [] { return CosApduSetLabel(kSlot, "A", 1); },
       {Sw(0x6982)}, {{kPlain, "80 02 00 00 00 00 01 41"}}, 0xE0616982u},
      {"SM4 version 1", [&] { return CosApduDevAuth(kSlot, 1024, c, 16, &v1); }, {Ok(Hex("01"))},
       {{kChannel, "80 10 00 02 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}}, 0},
      {"SM4 version 2", [&] { return CosApduDevAuth(kSlot, 1024, c, 8, &v2); }, {Ok()},
       {{kChannel, "80 10 00 00 00 00 08 00 11 22 33 44 55 66 77"}}, 0},
      {"SM1 version 1", [&] { return CosApduDevAuth(kSlot, 512, c, 2, &v1); }, {Ok()},
       {{kChannel, "80 10 00 00 00 00 02 00 11"}}, 0},
      {"SM1 version 2", [&] { return CosApduDevAuth(kSlot, 512, c, 2, &v2); }, {Ok()},
       {{kChannel, "80 10 00 02 00 00 02 00 11"}}, 0},
      {"SSF33 version 1", [&] { return CosApduDevAuth(kSlot, 256, c, 2, &v1); }, {Ok()},
       {{kChannel, "80 10 00 01 00 00 02 00 11"}}, 0},
      {"SSF33 version 2", [&] { return CosApduDevAuth(kSlot, 256, c, 2, &v2); }, {Ok()},
       {{kChannel, "80 10 00 01 00 00 02 00 11"}}, 0},
      {"AES is no authentication cipher", [&] { return CosApduDevAuth(kSlot, 8, c, 2, &v1); },
       {}, {}, 0xE0602000u},
      {"wrong device key", [&] { return CosApduDevAuth(kSlot, 1024, c, 2, &v2); },
       {Sw(0x63C4)}, {{kChannel, "80 10 00 00 00 00 02 00 11"}}, 0xE06163C4u},
      {"key change SM4 version 1",
       [&] { return CosApduChangeDevAuthKey(kSlot, 1024, c, 4, &v1); }, {Ok()},
       {{kChannel, "84 12 00 02 00 00 04 00 11 22 33"}}, 0},
      {"key change unknown cipher",
       [&] { return CosApduChangeDevAuthKey(kSlot, 2, c, 4, &v1); }, {}, {}, 0xE0602000u},
      {"key change of 16 bytes", [&] { return CosApduChangeDevAuthKeyEx(kSlot, 1024, c, 16); },
       {Ok()},
       {{kChannel, "80 12 00 FF 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}}, 0},
      {"key change of 12 bytes SM4", [&] { return CosApduChangeDevAuthKeyEx(kSlot, 1024, c, 12); },
       {Ok()}, {{kChannel, "84 12 00 02 00 00 0C 00 11 22 33 44 55 66 77 88 99 AA BB"}}, 0},
      {"key change of 12 bytes SM1", [&] { return CosApduChangeDevAuthKeyEx(kSlot, 512, c, 12); },
       {Ok()}, {{kChannel, "84 12 00 00 00 00 0C 00 11 22 33 44 55 66 77 88 99 AA BB"}}, 0},
      {"key change of 12 bytes SSF33",
       [&] { return CosApduChangeDevAuthKeyEx(kSlot, 256, c, 12); }, {Ok()},
       {{kChannel, "84 12 00 01 00 00 0C 00 11 22 33 44 55 66 77 88 99 AA BB"}}, 0},
      {"key change of 12 bytes 3DES", [&] { return CosApduChangeDevAuthKeyEx(kSlot, 2, c, 12); },
       {}, {}, 0xE0602000u},
  });
}

// The application id is sent as two big-endian bytes, so 0x0102 becomes 01 02, and P2 is 01 for
// PIN type 1 and 00 for type 2. The Lc of VERIFY counts the id as well: 2 + 16 = 18, or 0x12.
TEST_F(CosApduDeviceTest, PinInformationAndVerify) {
  u32 tries = 0, limit = 0, initial = 0;
  // This row runs in a table of its own because the values it stores are checked before the next
  // table passes the same variables again.
  Run({
      {"SO PIN of application 3",
       [&] { return CosApduGetPinInfo(kSlot, 3, 2, &tries, &limit, &initial); },
       {Ok(Hex("0A 07 01"))}, {{kPlain, "80 14 00 00 00 00 02 00 03"}}, 0},
  });
  // The token answers limit, tries, initial flag, while the function takes tries before limit.
  // With 0A 07 01 the limit is 10 and the tries are 7; swapping the two would show here.
  EXPECT_EQ(limit, 10u);
  EXPECT_EQ(tries, 7u);
  EXPECT_EQ(initial, 1u);
  const u8* c = kCryptogram.data();
  // A two-byte answer is too short for the three values and gives 0xE0602001 after the command was
  // sent. That differs from 0xE0602000, which the rows with a bad PIN type or cryptogram length
  // get with nothing sent.
  Run({
      {"user PIN, outputs optional",
       [] { return CosApduGetPinInfo(kSlot, 0x0102, 1, nullptr, nullptr, nullptr); },
       {Ok(Hex("06 06 00"))}, {{kPlain, "80 14 00 01 00 00 02 01 02"}}, 0},
      {"PIN type 3", [&] { return CosApduGetPinInfo(kSlot, 3, 3, &tries, &limit, &initial); },
       {}, {}, 0xE0602000u},
      {"answer of two bytes",
       [&] { return CosApduGetPinInfo(kSlot, 3, 1, &tries, &limit, &initial); },
       {Ok(Hex("0A 07"))}, {{kPlain, "80 14 00 01 00 00 02 00 03"}}, 0xE0602001u},
      {"verify user PIN", [&] { return CosApduVerifyPin(kSlot, 0x0102, 1, c, 16); },
       {Ok()},
       {{kChannel,
         "80 18 00 01 00 00 12 01 02 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}}, 0},
      {"verify SO PIN, wrong", [&] { return CosApduVerifyPin(kSlot, 0x0102, 2, c, 16); },
       {Sw(0x63C2)},
       {{kChannel,
         "80 18 00 00 00 00 12 01 02 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}},
       0xE06163C2u},
      {"cryptogram of 15 bytes", [&] { return CosApduVerifyPin(kSlot, 1, 1, c, 15); }, {}, {},
       0xE0602000u},
      {"verify PIN type 5", [&] { return CosApduVerifyPin(kSlot, 1, 5, c, 16); }, {}, {},
       0xE0602000u},
  });
}

// The 4-byte MAC of the PIN commands, independently: SM4-CBC under the first
// 16 bytes of SHA-1(old PIN), IV challenge || 8 zero bytes, ISO/IEC 9797-1
// padding method 2, first 4 bytes of the last block.
Bytes ReferenceMac(const std::string& oldPin, const Bytes& challenge, const Bytes& data) {
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns Bytes. SHA-1 yields 20 bytes, of which the SM4 key setup below reads the first
  // 16.
  EXPECT_EQ(EVP_Digest(oldPin.data(), oldPin.size(), digest, &digestLen, EVP_sha1(), nullptr), 1);
  Bytes iv = challenge;
  iv.resize(16, 0);
  Bytes padded = data;
  // The 0x80 is added even when the data already fills whole blocks. For a 16-byte PIN block the
  // data is 7 + 2 + 16 = 25 bytes, which grows to 26 and is then filled with zeros to 32.
  padded.push_back(0x80);
  while (padded.size() % 16) padded.push_back(0);
  Bytes out(padded.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, digest, iv.data()), 1);
  // The message is already padded by hand to whole blocks, so EncryptUpdate delivers all of them,
  // the output has the size of the input, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, padded.data(), static_cast<int>(padded.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  // The range starts 16 bytes before the end, at the last cipher block, and stops after four
  // bytes.
  return Bytes(out.end() - 16, out.end() - 12);
}

// Changing a PIN takes two exchanges: a plain request for an 8-byte challenge, then the change
// command on the channel. The challenge feeds the IV of the MAC, so the order cannot be swapped,
// and the scripted answers are queued in that order.
TEST_F(CosApduDeviceTest, ChangePinCarriesTheMacOfTheOldPin) {
  // The device information is put in place beforehand so that the two commands counted below are
  // the challenge and the change, with no 80 04 among them.
  SeedDeviceInfo(1024);
  const Bytes challenge = Hex("A1 B2 C3 D4 E5 F6 07 18");
  const std::string oldPin = "12345678";
  for (const u32 blockLen : {16u, 32u}) {
    SCOPED_TRACE(blockLen);
    Bytes block(blockLen);
    for (u32 i = 0; i < blockLen; ++i) block[i] = static_cast<u8>(0x40 + i);
    // The log is emptied on each pass so that entries 0 and 1 belong to the current block length.
    Token().sent.clear();
    Queue(Ok(challenge));
    Queue(Ok());
    ASSERT_EQ(CosApduChangePin(kSlot, 0x0102, 1, reinterpret_cast<const u8*>(oldPin.data()),
                               static_cast<u32>(oldPin.size()), block.data(), blockLen),
              0u);
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[0].command, Hex("80 50 00 00 00 00 08"));
    EXPECT_EQ(Sent()[0].mode, kPlain);
    // This is the exact input of the MAC: header, Lc, application id and block. Lc already counts
    // the four MAC bytes that follow, hence blockLen + 2 + 4; for 16 bytes that is 22, or 0x16.
    const Bytes head = Concat({Hex("84 16 00 01 00 00"), {static_cast<u8>(blockLen + 6)},
                               Hex("01 02"), block});
    EXPECT_EQ(Sent()[1].command, Concat({head, ReferenceMac(oldPin, challenge, head)}));
    // The total is 7 bytes of header and Lc, 2 of application id, the block and 4 of MAC, so 29
    // bytes for a block of 16.
    EXPECT_EQ(Sent()[1].command.size(), blockLen + 13);
    EXPECT_EQ(Sent()[1].mode, kChannel);
  }

  // The SO PIN's P2 is 00; a wrong old PIN is the token's answer.
  Token().sent.clear();
  Queue(Ok(challenge));
  Queue(Sw(0x63C1));
  const Bytes block(16, 0x33);
  EXPECT_EQ(CosApduChangePin(kSlot, 7, 2, reinterpret_cast<const u8*>("x"), 1, block.data(), 16),
            0xE06163C1u);
  ASSERT_EQ(Sent().size(), 2u);
  // Only the nine bytes before the block are compared, since the loop above has covered the block
  // and the MAC. They show P2 00 and the id 7 as 00 07.
  EXPECT_EQ(Bytes(Sent()[1].command.begin(), Sent()[1].command.begin() + 9),
            Hex("84 16 00 00 00 00 16 00 07"));
}

// Oversized data is reported as 0xE0603004 and a bad PIN type or missing pointer as 0xE0602000. In
// the last row the token refuses the challenge: its status is returned and the change command must
// not follow, because no MAC can be formed without a challenge.
TEST_F(CosApduDeviceTest, PinCommandsRefusedBeforeAnythingIsSent) {
  SeedDeviceInfo(1024);
  // The buffer holds 69 bytes, one more than the largest UNBLOCK data of 68. Its first 33 bytes
  // serve the CHANGE PIN row, where 32 is the largest block.
  const Bytes big(69, 0x11);
  const u8* pin = reinterpret_cast<const u8*>("1234");
  Run({
      {"CHANGE PIN block beyond its area",
       [&] { return CosApduChangePin(kSlot, 1, 1, pin, 4, big.data(), 33); }, {}, {},
       0xE0603004u},
      {"CHANGE PIN of type 3", [&] { return CosApduChangePin(kSlot, 1, 3, pin, 4, big.data(), 16); },
       {}, {}, 0xE0602000u},
      {"CHANGE PIN without old PIN",
       [&] { return CosApduChangePin(kSlot, 1, 1, nullptr, 4, big.data(), 16); }, {}, {},
       0xE0602000u},
      {"UNBLOCK data beyond the block area and MAC",
       [&] { return CosApduUnblockPin(kSlot, 1, big.data(), 69); }, {}, {}, 0xE0603004u},
      {"UNBLOCK without data", [&] { return CosApduUnblockPin(kSlot, 1, nullptr, 20); }, {}, {},
       0xE0602000u},
      {"CHANGE PIN whose challenge fails",
       [&] { return CosApduChangePin(kSlot, 1, 1, pin, 4, big.data(), 16); }, {Sw(0x6D00)},
       {{kPlain, "80 50 00 00 00 00 08"}}, 0xE0616D00u},
  });
}

// Unlike CHANGE PIN, UNBLOCK asks for no challenge and puts the caller's bytes unchanged after the
// application id. Lc is therefore the data length plus 2: 20 bytes give 0x16 and 68 give 0x46.
TEST_F(CosApduDeviceTest, UnblockAndSecurityStateCommands) {
  Bytes data(20);
  for (u32 i = 0; i < 20; ++i) data[i] = static_cast<u8>(i);
  const Bytes largest(68, 0x5A);
  // The table takes a pointer to this text through c_str(), so the string has to be complete
  // before the table is built and must outlive the run.
  std::string largestCommand = "84 1A 00 00 00 00 46 00 05";
  for (int i = 0; i < 68; ++i) largestCommand += " 5A";
  Run({
      {"UNBLOCK to a 6-byte PIN", [&] { return CosApduUnblockPin(kSlot, 0x0005, data.data(), 20); },
       {Ok()},
       {{kChannel, "84 1A 00 00 00 00 16 00 05 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                   "10 11 12 13"}},
       0},
      {"UNBLOCK of the largest block", [&] { return CosApduUnblockPin(kSlot, 5, largest.data(), 68); },
       {Sw(0x6983)},
       {{kChannel, largestCommand.c_str()}},
       0xE0616983u},
      {"clear security state", [] { return CosApduClearSecureState(kSlot, 0x0A0B); }, {Ok()},
       {{kPlain, "80 1C 00 00 00 00 02 0A 0B"}}, 0},
      {"close application", [] { return CosApduCloseApp(kSlot, 0x0102); }, {Ok()},
       {{kPlain, "80 28 00 00 00 00 02 01 02"}}, 0},
      {"delete application", [] { return CosApduDeleteApp(kSlot, "APP", 3); }, {Sw(0x6A88)},
       {{kPlain, "80 24 00 00 00 00 03 41 50 50"}}, 0xE0616A88u},
      {"delete without name", [] { return CosApduDeleteApp(kSlot, nullptr, 3); }, {}, {},
       0xE0602000u},
  });
}

// The record is 80 bytes (0x50): name 32, SO PIN 16, retry count 4, user PIN 16, retry count 4,
// rights 4, two single bytes and a 2-byte word. The numbers go out big-endian, so 0x1234 is sent
// as 12 34. As the conversion happens in the caller's own record, the numeric fields must be set
// again before the record is reused.
TEST_F(CosApduDeviceTest, CreateApplicationSendsTheRecordInWireOrder) {
  BlkCosAppCreateTag record{};
  std::memcpy(record.szAppName, "APP1", 4);
  std::memcpy(record.au1SoPin, "87654321", 8);
  record.u4SoPinRetry = 0x0F;
  std::memcpy(record.au1UserPin, "12345678", 8);
  record.u4UserPinRetry = 0x06;
  record.u4Rights = 0x11;
  record.u1Param76 = 0xA7;
  record.u1Param77 = 0xB8;
  record.u2Param78 = 0x1234;
  Queue(Ok());
  ASSERT_EQ(CosApduCreateApp(kSlot, &record), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  Bytes name(32, 0), so(16, 0), user(16, 0);
  std::memcpy(name.data(), "APP1", 4);
  std::memcpy(so.data(), "87654321", 8);
  std::memcpy(user.data(), "12345678", 8);
  const Bytes wire = Concat({name, so, Hex("00 00 00 0F"), user, Hex("00 00 00 06 00 00 00 11"),
                             Hex("A7 B8 12 34")});
  EXPECT_EQ(Sent()[0].command, Concat({Hex("80 20 00 00 00 00 50"), wire}));
  EXPECT_EQ(Sent()[0].mode, kChannel);
  // The caller's record holds the wire form afterwards.
  EXPECT_EQ(Bytes(reinterpret_cast<u8*>(&record), reinterpret_cast<u8*>(&record) + 80), wire);
  EXPECT_EQ(CosApduCreateApp(kSlot, nullptr), 0xE0602000u);
}

// The list is a run of names that each end in a zero byte: "APP1" and "B" take 5 + 2 = 7 bytes.
// Even a call that only asks for the length sends the command, which is why an answer is queued
// before each one.
TEST_F(CosApduDeviceTest, ApplicationListFollowsTheOutputBufferRule) {
  const Bytes list = Hex("41 50 50 31 00 42 00");
  Queue(Ok(list));
  u32 length = 0;
  ASSERT_EQ(CosApduEnumApp(kSlot, nullptr, &length), 0u);
  EXPECT_EQ(length, 7u);
  Queue(Ok(list));
  std::vector<u8> shortBuffer(6);
  length = 6;
  EXPECT_EQ(CosApduEnumApp(kSlot, shortBuffer.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, 7u);
  Queue(Ok(list));
  std::vector<u8> out(7);
  // The length still holds the 7 reported by the refused call, which is the capacity of this
  // buffer.
  ASSERT_EQ(CosApduEnumApp(kSlot, out.data(), &length), 0u);
  EXPECT_EQ(out, list);
  // No application: one zero byte and success.
  Queue(Sw(0x6A88));
  std::vector<u8> one(1, 0xEE);
  length = 1;
  ASSERT_EQ(CosApduEnumApp(kSlot, one.data(), &length), 0u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(one[0], 0);
  // Only 6A88 counts as an empty list; the similar 6A82 remains an error.
  Queue(Sw(0x6A82));
  EXPECT_EQ(CosApduEnumApp(kSlot, one.data(), &length), 0xE0616A82u);
  for (const Exchange& e : Sent()) {
    EXPECT_EQ(e.command, Hex("80 22 00 00 00 00 00"));
    EXPECT_EQ(e.mode, kPlain);
  }
  EXPECT_EQ(CosApduEnumApp(kSlot, out.data(), nullptr), 0xE0602000u);
}

// The same 13-byte answer is cut at several lengths. Bytes 0 to 3, 6 to 7 and 8 to 9 are
// big-endian numbers, and the fields that depend on later bytes take fallback values when the
// answer ends early. The thirteenth byte changes nothing.
TEST_F(CosApduDeviceTest, OpenApplicationRecordByAnswerLength) {
  const Bytes answer = Hex("00 00 01 02 AA BB 03 04 00 09 01 7E 99");
  const struct {
    u32 length;
    u32 nameForm;
    u32 byte11;  // 0xFFFFFFFF: left as the caller had it
  } cases[] = {{8, 0, 0xFFFFFFFF}, {10, 0, 0xFFFFFFFF}, {11, 1, 0}, {12, 1, 0x7E}, {13, 1, 0x7E}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Token().sent.clear();
    Queue(Ok(Bytes(answer.begin(), answer.begin() + c.length)));
    BlkCosOpenAppTag record;
    // Filling with 0xFF separates a field that was set to zero from one left alone: with 8 bytes
    // the application id must become 0, while u4Byte11 must keep its 0xFFFFFFFF.
    std::memset(&record, 0xFF, sizeof record);
    ASSERT_EQ(CosApduOpenApp(kSlot, "APP1", 4, &record), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].command, Hex("80 26 00 00 00 00 04 41 50 50 31"));
    EXPECT_EQ(Sent()[0].mode, kPlain);
    EXPECT_EQ(record.u4Word0, 0x00000102u);
    EXPECT_EQ(record.au1Bytes4[0], 0xAA);
    EXPECT_EQ(record.au1Bytes4[1], 0xBB);
    EXPECT_EQ(record.u2Word6, 0x0304u);
    EXPECT_EQ(record.u2AppId, c.length >= 10 ? 0x0009u : 0u);
    EXPECT_EQ(static_cast<u32>(record.u4NameForm), c.nameForm);
    EXPECT_EQ(static_cast<u32>(record.u4Byte11), c.byte11);
  }
  Queue(Sw(0x6A88));
  BlkCosOpenAppTag record{};
  EXPECT_EQ(CosApduOpenApp(kSlot, "NONE", 4, &record), 0xE0616A88u);
  EXPECT_EQ(CosApduOpenApp(kSlot, "APP1", 4, nullptr), 0xE0602000u);
}

// With a piece size of 1024, 3000 bytes are fetched as 2048 and then the remaining 952 (0x03B8).
// The count stands big-endian in the last two bytes of the command.
TEST_F(CosApduDeviceTest, RandomBytesComeInPiecesOfTheTokensSize) {
  SeedDeviceInfo(1024);
  // The two pieces follow different patterns, so a piece that is repeated, swapped or stored at
  // the wrong offset shows up in the joined result.
  Bytes piece1(2048), piece2(952);
  for (size_t i = 0; i < piece1.size(); ++i) piece1[i] = static_cast<u8>(i * 3);
  for (size_t i = 0; i < piece2.size(); ++i) piece2[i] = static_cast<u8>(i * 5 + 1);
  Queue(Ok(piece1));
  Queue(Ok(piece2));
  std::vector<u8> out(3000);
  ASSERT_EQ(CosApduGenRandom(kSlot, out.data(), 3000), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].command, Hex("80 50 00 00 00 08 00"));
  EXPECT_EQ(Sent()[1].command, Hex("80 50 00 00 00 03 B8"));
  EXPECT_EQ(out, Concat({piece1, piece2}));

  Token().sent.clear();
  const Bytes eight = Hex("01 02 03 04 05 06 07 08");
  Queue(Ok(eight));
  std::vector<u8> small(8);
  ASSERT_EQ(CosApduGenRandomChannel(kSlot, small.data(), 8), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 50 00 00 00 00 08"));
  EXPECT_EQ(Sent()[0].mode, kChannel);
  EXPECT_EQ(small, eight);
  EXPECT_EQ(CosApduGenRandom(kSlot, nullptr, 8), 0xE0602000u);
}

TEST_F(CosApduDeviceTest, RandomPiecesNeverAskForMoreThanIsMissing) {
  // A token whose largest piece is below the count: the request stays at
  // what the caller's buffer still holds (exact-size buffer under ASan).
  SeedDeviceInfo(16);
  // Twenty bytes are missing, so 0x14 is requested in one command although the seeded size is 16;
  // a full 2048-byte request would overrun the buffer.
  Queue(Ok(Bytes(20, 0x77)));
  std::vector<u8> out(20);
  ASSERT_EQ(CosApduGenRandom(kSlot, out.data(), 20), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 50 00 00 00 00 14"));

  // A token whose largest piece is above the answer buffer: no single
  // request asks for more than 4096 bytes.
  Token().sent.clear();
  SeedDeviceInfo(0xFFFF);
  // Of 5000 bytes, 2048 are fetched first; the 2952 left (0x0B88) fit the 4096 limit and come in
  // one request.
  Queue(Ok(Bytes(2048, 0x55)));
  Queue(Ok(Bytes(2952, 0x66)));
  std::vector<u8> many(5000);
  ASSERT_EQ(CosApduGenRandom(kSlot, many.data(), 5000), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].command, Hex("80 50 00 00 00 08 00"));
  EXPECT_EQ(Sent()[1].command, Hex("80 50 00 00 00 0B 88"));
  EXPECT_EQ(many, Concat({Bytes(2048, 0x55), Bytes(2952, 0x66)}));

  // A piece of the wrong length ends the call; what came before stays.
  Token().sent.clear();
  SeedDeviceInfo(1024);
  Queue(Ok(Bytes(2048, 0x42)));
  // The second request is for 952 bytes but only 100 arrive. Byte 2048 of the buffer must still be
  // 0, so nothing of the short piece was copied.
  Queue(Ok(Bytes(100, 0x43)));
  std::vector<u8> big(3000, 0);
  EXPECT_EQ(CosApduGenRandom(kSlot, big.data(), 3000), 0xE0600003u);
  EXPECT_EQ(big[2047], 0x42);
  EXPECT_EQ(big[2048], 0);
  // An answer that is too long, 9 bytes for 8, is refused with the same code as one that is too
  // short.
  Queue(Ok(Bytes(9, 0x44)));
  EXPECT_EQ(CosApduGenRandom(kSlot, out.data(), 8), 0xE0600003u);
}

// Nothing is seeded here, so the first call has to fetch the device information before its random
// bytes. The second call sends just its own request, which shows that the information is kept:
// three commands for two calls.
TEST_F(CosApduDeviceTest, RandomBytesReadTheDeviceInformationFirst) {
  Bytes info(288, 0);
  info[224] = 0x04;  // largest piece 1024, big-endian on the wire
  Queue(Ok(info));
  Queue(Ok(Bytes(8, 0x01)));
  Queue(Ok(Bytes(8, 0x02)));
  std::vector<u8> out(8);
  ASSERT_EQ(CosApduGenRandom(kSlot, out.data(), 8), 0u);
  ASSERT_EQ(CosApduGenRandom(kSlot, out.data(), 8), 0u);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].command, Hex("80 04 00 00 00 00 00"));
  EXPECT_EQ(Sent()[1].command, Hex("80 50 00 00 00 00 08"));
  EXPECT_EQ(Sent()[2].command, Hex("80 50 00 00 00 00 08"));
}

// The mapping is tested directly, without a token. Version 1 is the special case for 512 and 1024,
// and other versions such as 9 fall in with version 2; 256 ignores the version, and unknown
// ciphers are refused.
TEST(CosAuthAlgToP2, CipherAndVersionByteSelectP2) {
  const struct {
    u32 cipher, version;
    u32 rv;
    u8 p2;
  } cases[] = {{256, 0, 0, 0x01},    {256, 3, 0, 0x01},    {512, 1, 0, 0x00},
               {512, 2, 0, 0x02},    {1024, 1, 0, 0x02},   {1024, 2, 0, 0x00},
               {1024, 9, 0, 0x00},   {2, 1, 0xE0602000u, 0}, {2048, 2, 0xE0602000u, 0}};
  for (const auto& c : cases) {
    // 0xEE is not a P2 the table expects, so a successful return that leaves the output unwritten
    // is caught.
    u8 p2 = 0xEE;
    EXPECT_EQ(CosAuthAlgToP2(c.cipher, c.version, &p2), c.rv) << c.cipher << "/" << c.version;
    if (c.rv == 0) {
      EXPECT_EQ(p2, c.p2) << c.cipher << "/" << c.version;
    }
  }
  EXPECT_EQ(CosAuthAlgToP2(1024, 1, nullptr), 0xE0602000u);
}

}  // namespace
