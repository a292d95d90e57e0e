// Command transport over the scripted token: the header table, the plain and
// secure roads, the slot's cached device information, the algorithm and hash
// codes and the slot helpers.
#include <cstring>

#include "CosApduInternal.h"
#include "CosScriptedToken.h"
#include "KvDevSlot.h"

using namespace costest;

namespace {

// The array reference keeps the length of eight in the type, so a row of another size does not
// compile.
Bytes Row(const u8 (&row)[8]) { return Bytes(row, row + 8); }

TEST(CosApduHeaderTable, RowsStandInTheirFixedOrder) {
  const struct {
    u32 index;
    const char* bytes;
  } rows[] = {
      {COS_ROW_READ_DEVICE_INFO, "80 04 00 00 00 00 00 00"},
      {COS_ROW_GET_PIN_INFO, "80 14 00 00 00 00 02 00"},
      {COS_ROW_VERIFY_PIN, "80 18 00 00 00 00 12 00"},
      {COS_ROW_OPEN_CONTAINER, "80 42 00 00 00 00 00 00"},
      {COS_ROW_CREATE_CONTAINER, "80 40 00 00 00 00 00 00"},
      {COS_ROW_CHANGE_PIN, "84 16 00 00 00 00 00 00"},
      {COS_ROW_RSA_EXPONENT, "00 01 00 01 00 00 00 00"},
      {COS_ROW_RSA_SIGN_DATA, "80 58 02 00 00 00 00 00"},
      {COS_ROW_CLOSE_HANDLE, "80 C4 00 00 00 00 06 00"},
      {COS_ROW_EXT_GEN_KEY_PAIR, "80 33 00 00 0A EA 08 00"},
      {COS_ROW_EXT_WRITE_OBJECT, "80 33 00 00 00 00 00 E8"},
      {COS_ROW_SET_SYMM_KEY, "80 A2 00 00 00 00 00 00"},
      {COS_ROW_FP_VERIFY, "80 57 03 02 05 00 00 00"},
      {COS_ROW_EXT_READ_MEDIA_ID, "80 33 00 00 CC D1 CC 00"},
      {COS_ROW_HASH_CODES, "02 03 04 05 01 00 00 00"},
      {COS_ROW_FP_SET_ALIAS, "80 57 0B 01 14 00 00 00"},
  };
  // The rows are found by number, so a row inserted or removed in the middle of the table shifts
  // the ones behind it and fails here.
  for (const auto& row : rows)
    EXPECT_EQ(Row(CosApduHeaderTable[row.index]), Hex(row.bytes)) << "row " << row.index;

  // Eight zero rows, each completing the row before it; every other row but
  // the two data rows is a header of class 80 or 84.
  const std::vector<u32> zeroRows = {67, 70, 74, 79, 83, 91, 93, 95};
  std::vector<u32> found;
  // The scan covers the whole table, so a zero row that appears or disappears anywhere changes the
  // list of indexes found.
  for (u32 i = 0; i < COS_APDU_HEADER_ROWS; ++i) {
    const Bytes row = Row(CosApduHeaderTable[i]);
    if (row == Bytes(8, 0)) {
      found.push_back(i);
    } else if (i != COS_ROW_RSA_EXPONENT && i != COS_ROW_HASH_CODES) {
      // The two data rows are skipped because their first bytes, 00 and 02, are values and not a
      // command class.
      EXPECT_TRUE(row[0] == 0x80 || row[0] == 0x84) << "row " << i;
    }
  }
  EXPECT_EQ(found, zeroRows);
  // Eight zero rows and two data rows leave 93 headers, which fixes the table at 103 rows.
  EXPECT_EQ(COS_APDU_HEADER_ROWS - zeroRows.size() - 2, 93u);

  EXPECT_EQ(Row(CosApduExtHeaderTable[COS_EXT_ROW_UNBLOCK_PIN]), Hex("84 1A 00 00 00 00 00 00"));
  EXPECT_EQ(Row(CosApduExtHeaderTable[COS_EXT_ROW_VERIFY_PIN]), Hex("80 18 00 00 00 00 12 00"));
  EXPECT_EQ(Row(CosApduExtHeaderTable[COS_EXT_ROW_CHANGE_PIN]), Hex("84 16 00 00 00 00 00 00"));
  EXPECT_EQ(Row(CosApduExtHeaderTable[COS_EXT_ROW_PARAM]), Hex("80 33 00 00 00 00 02 E0"));
  // As with the zero rows of the main table, this row is all zeros and so cannot be sent as a
  // header by itself.
  EXPECT_EQ(Row(CosApduExtHeaderTable[COS_EXT_ROW_PARAM_MORE]), Bytes(8, 0));
}

// The code is a cipher value joined with a mode bit: cipher 256 gives 0x200 and mode 4 gives 0x10,
// together 0x210. The bits do not follow the mode numbers in order, since mode 8 gives 0x08. An
// unknown cipher or mode makes the whole code 0, never half a code.
TEST(CosMapAlgId, CipherAndModeGiveTheTokenCode) {
  const struct {
    u32 algId, mode, code;
  } cases[] = {
      {1024, 0, 0x00000401}, {512, 1, 0x00000102},  {256, 4, 0x00000210},
      {2, 8, 0x80000208},    {1024, 1, 0x00000402}, {32, 4, 0x80002010},
      {1, 0, 0x80000101},    {4, 2, 0x80000404},    {8, 0, 0x80000801},
      {16, 1, 0x80001002},   {1024, 3, 0},          {2048, 0, 0},
      {1024, 5, 0},          {1024, 9, 0},          {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CosMapAlgId(c.algId, c.mode), c.code) << c.algId << " mode " << c.mode;
}

// The ids 0x80000002 to 0x80000006 give 2, 3, 4, 5 and 1, the same five codes in the same order as
// the hash row of the header table. The neighbours on both sides and 0 give 0xFF, which callers
// must treat as no code.
TEST(CosHashCode, HashIdsGiveTheTokenHashCode) {
  const struct {
    u32 hashId;
    u8 code;
  } cases[] = {{0x80000001, 0xFF}, {0x80000002, 0x02}, {0x80000003, 0x03}, {0x80000004, 0x04},
               {0x80000005, 0x05}, {0x80000006, 0x01}, {0x80000007, 0xFF}, {0, 0xFF}};
  for (const auto& c : cases) EXPECT_EQ(CosHashCode(c.hashId), c.code) << std::hex << c.hashId;
}

TEST(CosPutU32, WritesFourBigEndianBytes) {
  u8 out[4];
  // The result is the number of bytes written, so a caller can add it to its write position.
  EXPECT_EQ(CosPutU32(out, 0x12345678u), 4u);
  EXPECT_EQ(Bytes(out, out + 4), Hex("12 34 56 78"));
}

using CosTransportTest = ScriptedTokenTest;

TEST_F(CosTransportTest, PlainAndSecureRoadsSendTheCommandUnchanged) {
  // The replies queued below are used up in order, one for each command sent.
  const Bytes command = Hex("80 22 00 00 00 00 00");
  Queue(Ok(Hex("41 00")));
  Queue(Sw(0x6A88));
  Queue(Ok(Hex("01 02 03")));
  u8 answer[8];
  u32 length = sizeof answer;
  EXPECT_EQ(CosTransmit(kSlot, 1, 0xFFFF, command.data(), 7, answer, &length), 0u);
  EXPECT_EQ(Bytes(answer, answer + length), Hex("41 00"));
  // The length is capacity on the way in and answer size on the way out. Without setting it again,
  // the next call would think the buffer has two bytes.
  length = sizeof answer;
  // A status word other than success becomes the low half of the error: 6A88 is joined to
  // 0xE0610000.
  EXPECT_EQ(CosTransmit(kSlot, 1, 0xFFFF, command.data(), 7, answer, &length), 0xE0616A88u);
  length = sizeof answer;
  EXPECT_EQ(CosTransmitChannel(kSlot, 1, 2, command.data(), 7, answer, &length), 0u);
  EXPECT_EQ(Bytes(answer, answer + length), Hex("01 02 03"));
  ASSERT_EQ(Sent().size(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(Sent()[i].slot, kSlot);
    EXPECT_EQ(Sent()[i].command, command);
    // The first two commands took the plain road and the third the channel, though the bytes given
    // were the same.
    EXPECT_EQ(Sent()[i].mode, i < 2 ? kPlain : kChannel);
  }
}

TEST_F(CosTransportTest, EmptyExtensionEntriesSendNothing) {
  // The build's table with its transmit and serial-number entries emptied.
  BlkCosExtFunListTag empty = g_stProfileHooks.stCosExt;
  // The entries are emptied in a copy, so the build's own table stays whole for the other tests.
  empty.pfnCosExtTransmit = nullptr;
  empty.pfnCosExtGetSerialNumber = nullptr;
  const Bytes command = Hex("80 50 00 00 00 00 08");
  u8 answer[8];
  u32 length = sizeof answer;
  // A null entry is checked before the call and reported as an error of its own; calling through
  // it would crash.
  EXPECT_EQ(CosTransmitChannelWith(&empty, kSlot, command.data(), 7, answer, &length),
            0xE0600003u);
  EXPECT_EQ(CosGetSerialNumberWith(&empty, kSlot, answer, &length), 0xE0600003u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CosTransportTest, ATransportThatReportsMoreThanTheBufferIsRefused) {
  const Bytes command = Hex("80 22 00 00 00 00 00");
  Reply lying = Ok(Hex("41 42 43 44"));
  lying.misreport = true;
  // Four bytes are delivered and nine are claimed, for a buffer of four. The reply is queued
  // twice, once for each road.
  lying.reportedLength = 9;
  Queue(lying);
  Queue(lying);
  std::vector<u8> answer(4);
  u32 length = 4;
  EXPECT_EQ(CosTransmit(kSlot, 0, 0, command.data(), 7, answer.data(), &length), 0xE0602001u);
  // The length is set to zero along with the error. Had the claimed nine come back, a caller that
  // trusts it would read five bytes past its buffer.
  EXPECT_EQ(length, 0u);
  length = 4;
  EXPECT_EQ(CosTransmitChannel(kSlot, 0, 0, command.data(), 7, answer.data(), &length),
            0xE0602001u);
  EXPECT_EQ(length, 0u);
}

TEST_F(CosTransportTest, CommandsWithoutAnswerDataIgnoreWhatTheTokenAdds) {
  // The secure session reports the length of data it was given no buffer
  // for; on the plain road the exchange drops it. Either way the command's
  // result comes back unchanged.
  const Bytes command = Hex("84 1A 00 00 00 00 02 00 01");
  Reply extra = Ok(Hex("01 02"));
  extra.misreport = true;
  extra.reportedLength = 2;
  Queue(extra);
  Queue(extra);
  // Both the buffer and the length pointer are null here, so this road must not write a length
  // back without looking.
  EXPECT_EQ(CosTransmitChannel(kSlot, 1, 0xFFFF, command.data(), 9, nullptr, nullptr), 0u);
  // A length of 7 with a null buffer must not count as capacity. It comes back as 0, not as the
  // two bytes the token reported.
  u32 length = 7;
  EXPECT_EQ(CosTransmit(kSlot, 1, 0xFFFF, command.data(), 9, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(Sent().size(), 2u);
  // The transport was told that no answer is wanted, so the token's two bytes had nowhere to go.
  EXPECT_FALSE(Sent()[0].withAnswer);
  EXPECT_EQ(Sent()[0].mode, kChannel);
  EXPECT_FALSE(Sent()[1].withAnswer);
}

// The 80 04 answer: numbers big-endian, texts and bytes 230 and 231 as sent.
Bytes DeviceInfoAnswer(u32 size) {
  // The answer is built at 300 bytes and then cut to the size asked for: 288 is the full record,
  // 200 stops just before the capability words, and 300 is too long.
  Bytes answer(300, 0);
  const char serial[] = "SN0042";
  std::memcpy(answer.data() + 4, "Maker", 5);
  // The terminator is not copied; the zeros already in the answer end the text.
  std::memcpy(answer.data() + 164, serial, sizeof serial - 1);
  const Bytes fields = Hex("02 01 03 04 00 00 04 01 00 02 03 00 00 00 00 07 00 00 01 01 "
                           "00 10 00 00 00 08 00 00");
  // These 28 bytes fill offsets 196 to 223: two version bytes for the hardware, two for the
  // firmware, then six numbers of four bytes. The first number, 00 00 04 01 at offset 200, reads
  // as 0x401.
  std::copy(fields.begin(), fields.end(), answer.begin() + 196);
  const Bytes pieces = Hex("04 00 12 34 56 78 9A BC DE F0");
  // Offsets 224 to 233 hold three 16-bit words, the single bytes 230 and 231, and one more word.
  // 12 34 therefore reads as 0x1234, while 9A and BC must not be swapped.
  std::copy(pieces.begin(), pieces.end(), answer.begin() + 224);
  answer.resize(size);
  return answer;
}

TEST_F(CosTransportTest, DeviceInformationIsReadOnceAndKeptInHostOrder) {
  // One reply is queued for several reads, so a second command would show up in the count of what
  // was sent.
  Queue(Ok(DeviceInfoAnswer(288)));
  BlkCosDeviceInfoTag* first = nullptr;
  ASSERT_EQ(CosReadDeviceInfo(kSlot, &first), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 04 00 00 00 00 00"));
  EXPECT_EQ(Sent()[0].mode, kPlain);
  EXPECT_STREQ(first->szManufacturer, "Maker");
  EXPECT_STREQ(first->szSerialNumber, "SN0042");
  EXPECT_EQ(first->au1HwVersion[0], 2);
  EXPECT_EQ(first->u4SymmAlgCaps, 0x00000401u);
  EXPECT_EQ(first->u4AsymAlgCaps, 0x00020300u);
  EXPECT_EQ(first->u4HashAlgCaps, 0x00000007u);
  EXPECT_EQ(first->u4DevAuthAlgId, 0x00000101u);
  EXPECT_EQ(first->u4TotalSpace, 0x00100000u);
  EXPECT_EQ(first->u4FreeSpace, 0x00080000u);
  EXPECT_EQ(first->au1FwVersion[0], 3);
  EXPECT_EQ(first->au1FwVersion[1], 4);
  EXPECT_EQ(first->u2MaxPiece, 0x0400u);
  EXPECT_EQ(first->u2Param226, 0x1234u);
  EXPECT_EQ(first->u2Param228, 0x5678u);
  EXPECT_EQ(first->u1Param230, 0x9A);
  EXPECT_EQ(first->u1Param231, 0xBC);
  EXPECT_EQ(first->u2Param232, 0xDEF0u);

  // The second read sends nothing and gives the same record.
  BlkCosDeviceInfoTag* second = nullptr;
  ASSERT_EQ(CosReadDeviceInfo(kSlot, &second), 0u);
  // Equal pointers mean that callers share the slot's own record. CosCopyDeviceInfo is the way to
  // get one that is the caller's.
  EXPECT_EQ(second, first);
  BlkCosDeviceInfoTag copy;
  ASSERT_EQ(CosCopyDeviceInfo(kSlot, &copy), 0u);
  EXPECT_EQ(std::memcmp(&copy, first, sizeof copy), 0);
  EXPECT_EQ(Sent().size(), 1u);
  // A null destination is refused even though the record is already cached.
  EXPECT_EQ(CosCopyDeviceInfo(kSlot, nullptr), 0xE0602000u);

  // Once the slot drops the record, the next read asks the token again.
  ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0), 0u);
  Queue(Ok(DeviceInfoAnswer(288)));
  ASSERT_EQ(CosReadDeviceInfo(kSlot, &second), 0u);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(CosTransportTest, DeviceInformationAnswersOfOtherSizes) {
  // Shorter: the bytes that came, zeros behind them.
  Queue(Ok(DeviceInfoAnswer(200)));
  BlkCosDeviceInfoTag* info = nullptr;
  ASSERT_EQ(CosReadDeviceInfo(kSlot, &info), 0u);
  EXPECT_STREQ(info->szSerialNumber, "SN0042");
  // The answer ended at byte 200, where this word begins, so it must read as zero and not as
  // something left in memory.
  EXPECT_EQ(info->u4SymmAlgCaps, 0u);
  const u8* raw = reinterpret_cast<const u8*>(info);
  EXPECT_EQ(Bytes(raw + 200, raw + 288), Bytes(88, 0));
  // The short record was cached like a full one, so it has to be dropped before the next reads can
  // reach the token.
  ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0), 0u);

  // Longer than the record, or a failing token: refused, nothing cached, so
  // the next read asks again.
  Queue(Ok(DeviceInfoAnswer(300)));
  Queue(Sw(0x6D00));
  Queue(Ok(DeviceInfoAnswer(288)));
  // The record takes 288 bytes, so 300 do not fit. The whole answer is refused, not cut to size.
  EXPECT_EQ(CosReadDeviceInfo(kSlot, &info), 0xE0602001u);
  EXPECT_EQ(CosReadDeviceInfo(kSlot, &info), 0xE0616D00u);
  u8* cached = nullptr;
  u32 length = 0;
  // A failed read must leave no attribute behind; otherwise the next read would take a broken
  // record from the cache.
  EXPECT_NE(DevSlotGetAttr(kSlot, COS_ATTR_DEVICE_INFO, &cached, &length), 0u);
  ASSERT_EQ(CosReadDeviceInfo(kSlot, &info), 0u);
  EXPECT_EQ(info->u2MaxPiece, 0x0400u);
  // Four commands in all: the short answer, the long one, the failure and the good one.
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(CosTransportTest, UsbIdentitySplitsIntoVendorAndProduct) {
  Token().identitySet = true;
  Token().identity = 0x2B0A1C3Du;
  // Starting from 1 makes sure that the zeros checked after the failing call were written by it.
  u16 vendor = 1, product = 1;
  ASSERT_EQ(CosReadUsbId(kSlot, &vendor, &product), 0u);
  // The vendor is the upper half of the 32-bit identity and the product the lower half: 0x2B0A1C3D
  // gives 0x2B0A and 0x1C3D.
  EXPECT_EQ(vendor, 0x2B0Au);
  EXPECT_EQ(product, 0x1C3Du);
  // A slot the device table does not know: the attribute's error, zeros.
  EXPECT_NE(CosReadUsbId(0, &vendor, &product), 0u);
  EXPECT_EQ(vendor, 0u);
  EXPECT_EQ(product, 0u);
}

TEST_F(CosTransportTest, ResetAnswerFollowsTheOutputBufferRule) {
  Token().controlAnswer = Hex("3B 9F 95 81 31");
  u32 length = 0;
  // A null buffer asks for the size alone and counts as success.
  ASSERT_EQ(CosResetCard(kSlot, nullptr, &length), 0u);
  EXPECT_EQ(length, 5u);
  std::vector<u8> shortBuffer(4);
  // Four bytes are one too few: the call fails and writes back the five it needs, and the next
  // call uses that length as it stands.
  length = 4;
  EXPECT_EQ(CosResetCard(kSlot, shortBuffer.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, 5u);
  std::vector<u8> out(5);
  ASSERT_EQ(CosResetCard(kSlot, out.data(), &length), 0u);
  EXPECT_EQ(out, Token().controlAnswer);
  // An error of the control call comes back unchanged, even with a buffer that is large enough.
  Token().controlResult = 0xE0601001u;
  EXPECT_EQ(CosResetCard(kSlot, out.data(), &length), 0xE0601001u);
}

}  // namespace
