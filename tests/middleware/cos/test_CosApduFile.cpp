// File and container commands over the scripted token: exact command bytes,
// answer parsing, the 6E02 and 6A94 rules, and hostile answers (inflated
// length fields, answers longer than asked for or than the record they
// fill) refused with exact-size caller buffers under ASan.
#include <cstring>

#include "CosScriptedToken.h"

using namespace costest;

namespace {

using CosApduFileTest = ScriptedTokenTest;

// Both byte strings pass through Spaced, so the comparison is made on their text form. Each
// expected command is also tied to plain mode and to kSlot, so a command with the right bytes sent
// in another mode or to another slot still fails.
void ExpectSent(const Exchange& e, const Bytes& command) {
  EXPECT_EQ(Spaced(e.command), Spaced(command));
  EXPECT_EQ(e.mode, kPlain);
  EXPECT_EQ(e.slot, kSlot);
}

// The 24-bit offset is split: its top byte goes in P2 and its low 16 bits in the body. Offset
// 0x012345 gives P2 01 and body bytes 23 45. The body's application id, count and name length take
// two bytes each, high byte first.
TEST_F(CosApduFileTest, ReadAndWriteCarryOffsetAppIdAndName) {
  Queue(Ok(Bytes(256, 0x61)));
  std::vector<u8> out(256);
  u32 length = 256;
  ASSERT_EQ(CosApduReadFile(kSlot, 5, "A", 1, 0x012345, 256, out.data(), &length), 0u);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(out, Bytes(256, 0x61));

  Queue(Ok());
  // The body is 13 bytes (0D): application id 2, offset 2, name length 2, name 2, data length 2,
  // data 3. The 7 header bytes bring the command to 20.
  ASSERT_EQ(CosApduWriteFile(kSlot, 5, "AB", 2, 16, Hex("01 02 03").data(), 3), 0u);

  // Offsets below 65536 keep P2 00; reading with count 0 reads the file whole.
  Queue(Ok(Hex("10 20 30")));
  length = 3;
  // 0xFFFF is the largest offset that fits the two body bytes alone, so P2 stays 00. The length
  // passed in is 3, not the vector's 256, so the answer exactly fills the room the caller
  // declared.
  ASSERT_EQ(CosApduReadFile(kSlot, 0x0102, "F", 1, 0xFFFF, 0, out.data(), &length), 0u);
  EXPECT_EQ(length, 3u);

  ASSERT_EQ(Sent().size(), 3u);
  ExpectSent(Sent()[0], Hex("80 38 00 01 00 00 09 00 05 23 45 01 00 00 01 41"));
  ExpectSent(Sent()[1], Hex("80 3A 00 00 00 00 0D 00 05 00 10 00 02 41 42 00 03 01 02 03"));
  EXPECT_EQ(Sent()[1].command.size(), 20u);
  ExpectSent(Sent()[2], Hex("80 38 00 00 00 00 09 01 02 FF FF 00 00 00 01 46"));
}

// No answer is queued for the refusals here; they must come from argument checks alone, which the
// empty Sent() confirms.
TEST_F(CosApduFileTest, FileDataThatDoesNotFitIsRefusedBeforeSending) {
  const Bytes data(4096, 0x11);
  const std::string longName(300, 'n');
  std::vector<u8> out(16);
  u32 length = 16;
  // 7 header bytes + 8 field bytes + name + data must fit the 4096 bytes.
  EXPECT_EQ(CosApduWriteFile(kSlot, 1, "F", 1, 0, data.data(), 4096 - 15), 0xE0602000u);
  // 0x1000000 is the first offset that needs a 25th bit, which P2 and the two body bytes cannot
  // carry.
  EXPECT_EQ(CosApduWriteFile(kSlot, 1, "F", 1, 0x1000000, data.data(), 1), 0xE0602000u);
  EXPECT_EQ(CosApduWriteFile(kSlot, 1, nullptr, 1, 0, data.data(), 1), 0xE0602000u);
  EXPECT_EQ(CosApduWriteFile(kSlot, 1, "F", 1, 0, nullptr, 1), 0xE0602000u);
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0x1000000, 16, out.data(), &length), 0xE0602000u);
  // A count of 0x10000 does not fit the two-byte count field; cut to 16 bits it would become 0,
  // which asks for the whole file.
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 0x10000, out.data(), &length), 0xE0602000u);
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 16, out.data(), nullptr), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());

  // The largest write that fits goes out whole, its lengths as given.
  Queue(Ok());
  // 7 + 8 + 1 + 4080 is exactly 4096, while the 4081 bytes refused above would make 4097. Offset
  // 0x10000 also shows the split at its lowest carry: P2 is 01 and the body offset 00 00.
  ASSERT_EQ(CosApduWriteFile(kSlot, 1, "F", 1, 0x10000, data.data(), 4096 - 16), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& sent = Sent()[0].command;
  EXPECT_EQ(sent.size(), 4096u);
  // The first 17 bytes are the 16 in front of the data plus one data byte. The body length 0F F9
  // is 4089 (8 + 1 + 4080) and the data length 0F F0 is 4080.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 17),
            Hex("80 3A 00 01 00 0F F9 00 01 00 00 00 01 46 0F F0 11"));
}

TEST_F(CosApduFileTest, ReadAnswersFollowTheOutputBufferRuleAndTheCount) {
  Queue(Ok(Bytes(40, 0x33)));
  u32 length = 0;
  // A null buffer turns the call into a size query: the command is still sent, and the length
  // comes back as 40.
  ASSERT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 40, nullptr, &length), 0u);
  EXPECT_EQ(length, 40u);
  Queue(Ok(Bytes(40, 0x33)));
  std::vector<u8> shortBuffer(39);
  length = 39;
  // On a buffer one byte short the call fails but still reports the 40 bytes needed, so a caller
  // can allocate and repeat it.
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 40, shortBuffer.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, 40u);
  // More bytes than were asked for: refused, nothing copied.
  Queue(Ok(Bytes(41, 0x33)));
  std::vector<u8> out(41, 0);
  length = 41;
  // The buffer has room for all 41 bytes, so only the comparison with the requested count of 40
  // can cause this refusal.
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 40, out.data(), &length), 0xE0602001u);
  EXPECT_EQ(out, Bytes(41, 0));
  // Past the end of the file.
  Queue(Sw(0x6B00));
  // A card status other than success comes back in the low 16 bits of the error: 6B00 becomes
  // 0xE0616B00.
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 9999, 4, out.data(), &length), 0xE0616B00u);
  // An answer larger than the 4096-byte answer buffer never reaches it.
  Queue(Ok(Bytes(4097, 0x44)));
  // Count 0 sets no limit to compare the answer with, so the size of the answer buffer is what
  // stops this one, and the code is the one for a short buffer.
  EXPECT_EQ(CosApduReadFile(kSlot, 1, "F", 1, 0, 0, out.data(), &length), 0xE0600005u);
}

// The last argument selects the form: 0 sends one 32-byte name field, 1 adds a second field of 32
// zero bytes. With 12 bytes of numbers the bodies are 44 (2C) and 76 (4C) bytes long.
TEST_F(CosApduFileTest, CreateFileInBothNameForms) {
  BlkCosFileAttrTag attr{};
  std::memcpy(attr.szFileName, "F1", 2);
  attr.u4FileSize = 1024;
  attr.u4ReadRights = 0x10;
  attr.u4WriteRights = 0x11;
  Queue(Ok());
  Queue(Ok());
  ASSERT_EQ(CosApduCreateFile(kSlot, 2, attr, 0), 0u);
  ASSERT_EQ(CosApduCreateFile(kSlot, 2, attr, 1), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  Bytes name(32, 0);
  name[0] = 0x46;
  name[1] = 0x31;
  // Size 1024, read rights 0x10 and write rights 0x11, each as four bytes with the high byte
  // first.
  const Bytes numbers = Hex("00 00 04 00 00 00 00 10 00 00 00 11");
  ExpectSent(Sent()[0], Concat({Hex("80 30 00 02 00 00 2C"), name, numbers}));
  EXPECT_EQ(Sent()[0].command.size(), 51u);
  ExpectSent(Sent()[1], Concat({Hex("80 30 00 02 00 00 4C"), name, Bytes(32, 0), numbers}));
  EXPECT_EQ(Sent()[1].command.size(), 83u);
}

// The file-information answer: exactly 12 bytes, and a size that the file
// commands' 24-bit offsets reach (callers allocate by it). A refused answer
// leaves the record untouched.
TEST_F(CosApduFileTest, FileInformationAnswerTable) {
  struct Case {
    const char* name;
    Bytes answer;
    u32 rv;
    u32 size;
  };
  const Bytes rights = Hex("00 00 00 11 00 00 00 FF");
  // The size limit is 0x1000000 itself, not one less: the last byte of such a file lies at offset
  // 0xFFFFFF, the highest that 24 bits hold.
  const Case cases[] = {
      {"empty", Bytes{}, 0xE0602001u, 0},
      {"size field cut", Hex("00 00 01"), 0xE0602001u, 0},
      {"rights cut", Concat({Hex("00 00 01 00"), Hex("00 00 00 11 00 00 00")}), 0xE0602001u, 0},
      {"one byte more", Concat({Hex("00 00 01 00"), rights, Hex("00")}), 0xE0602001u, 0},
      {"size 0", Concat({Hex("00 00 00 00"), rights}), 0u, 0},
      {"largest size", Concat({Hex("01 00 00 00"), rights}), 0u, 0x1000000u},
      {"one byte beyond", Concat({Hex("01 00 00 01"), rights}), 0xE0602001u, 0},
      {"0xFFFFFF00", Concat({Hex("FF FF FF 00"), rights}), 0xE0602001u, 0},
      {"all ones", Concat({Hex("FF FF FF FF"), rights}), 0xE0602001u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(Ok(c.answer));
    BlkCosFileAttrTag attr;
    // The 0xEE fill makes any write visible, including zeros, which a cleared record would hide.
    std::memset(&attr, 0xEE, sizeof attr);
    // A mismatch here ends the whole test, not just the row; the trace above names the row that
    // failed.
    ASSERT_EQ(CosApduGetFileInfo(kSlot, 1, "F", 1, &attr), c.rv);
    if (c.rv != 0) {
      const u8* raw = reinterpret_cast<const u8*>(&attr);
      // The comparison covers every byte of the record, the name field included, so filling in the
      // name before the answer is checked would fail here. The size column of a refused row is not
      // looked at.
      EXPECT_EQ(Bytes(raw, raw + sizeof attr), Bytes(sizeof attr, 0xEE));
      continue;
    }
    EXPECT_EQ(attr.u4FileSize, c.size);
    EXPECT_EQ(attr.u4ReadRights, 0x11u);
    EXPECT_EQ(attr.u4WriteRights, 0xFFu);
  }
}

// These three commands carry the application id in P1 and P2, and the file name, if there is one,
// is the whole body without a length in front. Read and write instead put both id and name length
// in the body.
TEST_F(CosApduFileTest, FileListDeleteAndAttributes) {
  Queue(Ok(Hex("46 31 00 46 32 00")));
  std::vector<u8> list(6);
  u32 length = 6;
  ASSERT_EQ(CosApduEnumFile(kSlot, 0x0203, list.data(), &length), 0u);
  EXPECT_EQ(list, Hex("46 31 00 46 32 00"));
  Queue(Ok());
  ASSERT_EQ(CosApduDeleteFile(kSlot, 0x0203, "F1", 2), 0u);
  Queue(Ok(Hex("00 00 04 00 00 00 00 10 00 00 00 11")));
  BlkCosFileAttrTag attr;
  std::memset(&attr, 0xEE, sizeof attr);
  ASSERT_EQ(CosApduGetFileInfo(kSlot, 0x0203, "F1", 2, &attr), 0u);
  // The 12 answer bytes hold no name, so F1 must come from the caller's argument. As the record
  // was filled with 0xEE, the string ends after two characters only if the call wrote a zero
  // there.
  EXPECT_STREQ(attr.szFileName, "F1");
  EXPECT_EQ(attr.u4FileSize, 1024u);
  EXPECT_EQ(attr.u4ReadRights, 0x10u);
  EXPECT_EQ(attr.u4WriteRights, 0x11u);
  ASSERT_EQ(Sent().size(), 3u);
  ExpectSent(Sent()[0], Hex("80 34 02 03 00 00 00"));
  ExpectSent(Sent()[1], Hex("80 32 02 03 00 00 02 46 31"));
  ExpectSent(Sent()[2], Hex("80 36 02 03 00 00 02 46 31"));

  // An answer of other than 12 bytes leaves the record untouched.
  for (const u32 size : {11u, 13u}) {
    Queue(Ok(Bytes(size, 0x01)));
    // The record is refilled on each pass, because the successful call above has already
    // overwritten the earlier fill.
    std::memset(&attr, 0xEE, sizeof attr);
    EXPECT_EQ(CosApduGetFileInfo(kSlot, 0x0203, "F1", 2, &attr), 0xE0602001u);
    const u8* raw = reinterpret_cast<const u8*>(&attr);
    EXPECT_EQ(Bytes(raw, raw + sizeof attr), Bytes(sizeof attr, 0xEE));
  }
  // A name longer than the field leaves the field empty.
  const std::string longName(33, 'N');
  Queue(Ok(Hex("00 00 00 10 00 00 00 FF 00 00 00 FF")));
  // The record still holds 0xEE from the last refused answer, so the 32 zeros expected next must
  // be written by this call. The overlong name does not fail the call, and the numbers are still
  // parsed.
  ASSERT_EQ(CosApduGetFileInfo(kSlot, 1, longName.c_str(), 33, &attr), 0u);
  EXPECT_EQ(Bytes(attr.szFileName, attr.szFileName + 32), Bytes(32, 0));
  EXPECT_EQ(attr.u4FileSize, 16u);
}

TEST_F(CosApduFileTest, CreatingAnExistingContainerOpensIt) {
  Queue(Ok(Hex("00 07")));
  u32 id = 0;
  ASSERT_EQ(CosApduCreateContainer(kSlot, 1, "K", 1, &id), 0u);
  EXPECT_EQ(id, 7u);
  Queue(Sw(0x6E02));
  Queue(Ok(Hex("01 02")));
  // One call makes two exchanges here: create (80 40) is answered 6E02, then open (80 42) goes out
  // with the same body, and the id comes from the second answer.
  ASSERT_EQ(CosApduCreateContainer(kSlot, 1, "K", 1, &id), 0u);
  EXPECT_EQ(id, 0x0102u);
  // Other errors are returned, and only 6E02 opens.
  Queue(Sw(0x6A84));
  EXPECT_EQ(CosApduCreateContainer(kSlot, 1, "K", 1, &id), 0xE0616A84u);
  // Three calls give four commands. The 6A84 answer was followed by no open, which would have made
  // a fifth.
  ASSERT_EQ(Sent().size(), 4u);
  ExpectSent(Sent()[0], Hex("80 40 00 00 00 00 03 00 01 4B"));
  ExpectSent(Sent()[1], Hex("80 40 00 00 00 00 03 00 01 4B"));
  ExpectSent(Sent()[2], Hex("80 42 00 00 00 00 03 00 01 4B"));
  ExpectSent(Sent()[3], Hex("80 40 00 00 00 00 03 00 01 4B"));
  // An id answer of one byte is no id.
  Queue(Ok(Hex("07")));
  EXPECT_EQ(CosApduOpenContainer(kSlot, 1, "K", 1, &id), 0xE0602001u);
}

TEST_F(CosApduFileTest, ContainerNamesOfOneTo64Bytes) {
  const std::string name64(64, 'c'), name65(65, 'c');
  u32 id = 0;
  BlkCosCntInfoTag info{};
  EXPECT_EQ(CosApduCreateContainer(kSlot, 1, name65.c_str(), 65, &id), 0xE0602000u);
  EXPECT_EQ(CosApduCreateContainer(kSlot, 1, "", 0, &id), 0xE0602000u);
  EXPECT_EQ(CosApduCreateContainer(kSlot, 1, "K", 1, nullptr), 0xE0602000u);
  EXPECT_EQ(CosApduOpenContainer(kSlot, 1, nullptr, 1, &id), 0xE0602000u);
  EXPECT_EQ(CosApduOpenContainer(kSlot, 1, "K", 1, nullptr), 0xE0602000u);
  EXPECT_EQ(CosApduDeleteContainer(kSlot, 1, name65.c_str(), 65), 0xE0602000u);
  EXPECT_EQ(CosApduGetContainerInfo(kSlot, 1, "", 0, &info), 0xE0602000u);
  EXPECT_EQ(CosApduGetContainerInfo(kSlot, 1, "K", 1, nullptr), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  Queue(Ok());
  // The longest name gives a body of 66 bytes (42): two for the application id and 64 for the
  // name.
  ASSERT_EQ(CosApduDeleteContainer(kSlot, 0x0A0B, name64.c_str(), 64), 0u);
  Queue(Ok());
  // Close names the container by its two-byte id, as create and open return it, while delete takes
  // the name.
  ASSERT_EQ(CosApduCloseContainer(kSlot, 0x0A0B, 0x0C0D), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  ExpectSent(Sent()[0], Concat({Hex("80 48 00 00 00 00 42 0A 0B"), Bytes(64, 'c')}));
  ExpectSent(Sent()[1], Hex("80 44 00 00 00 00 04 0A 0B 0C 0D"));
}

TEST_F(CosApduFileTest, ContainerListEmptyOnNoContainer) {
  Queue(Ok(Hex("4B 00 4C 00")));
  std::vector<u8> out(4);
  u32 length = 4;
  ASSERT_EQ(CosApduEnumContainer(kSlot, 0x0102, out.data(), &length), 0u);
  EXPECT_EQ(out, Hex("4B 00 4C 00"));
  Queue(Sw(0x6A94));
  // The 6A94 status becomes success with a list of a single zero byte, so callers find an empty
  // string in the buffer and not an error.
  ASSERT_EQ(CosApduEnumContainer(kSlot, 0x0102, out.data(), &length), 0u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[0], 0);
  Queue(Ok(Hex("4B 00 4C 00")));
  // The vector really has four bytes; only the declared length is short, and it is the declared
  // length that must decide.
  length = 3;
  EXPECT_EQ(CosApduEnumContainer(kSlot, 0x0102, out.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(Sent().size(), 3u);
  for (const Exchange& e : Sent()) ExpectSent(e, Hex("80 46 00 00 00 00 02 01 02"));
  // Unlike CosApduReadFile, this call does not take a null buffer as a size query.
  EXPECT_EQ(CosApduEnumContainer(kSlot, 1, nullptr, &length), 0xE0602000u);
  EXPECT_EQ(CosApduEnumContainer(kSlot, 1, out.data(), nullptr), 0xE0602000u);
}

TEST_F(CosApduFileTest, ContainerInformationByAnswerLength) {
  // The 19 bytes are type (1), signing key bits (4), exchange key bits (4), two certificate flags
  // (1 each) and two words (4 each), which puts the words at offsets 11 and 15.
  const Bytes full = Hex("02 00 00 04 00 00 00 01 00 01 00 00 00 00 05 00 00 00 06");
  BlkCosCntInfoTag info;

  Queue(Ok(full));
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(CosApduGetContainerInfo(kSlot, 1, "K", 1, &info), 0u);
  ExpectSent(Sent()[0], Hex("80 4A 00 00 00 00 03 00 01 4B"));
  EXPECT_EQ(info.u1Type, 2);
  EXPECT_EQ(static_cast<u32>(info.u4SignKeyBits), 1024u);
  EXPECT_EQ(static_cast<u32>(info.u4ExchangeKeyBits), 256u);
  EXPECT_EQ(info.u1SignCert, 1);
  EXPECT_EQ(info.u1ExchangeCert, 0);
  EXPECT_EQ(static_cast<u32>(info.u4Word11), 5u);
  EXPECT_EQ(static_cast<u32>(info.u4Word15), 6u);

  // Eleven bytes: the rest of the record zero, the words at 11 and 15 unset.
  Queue(Ok(Bytes(full.begin(), full.begin() + 11)));
  std::memset(&info, 0xEE, sizeof info);
  // Eleven bytes end right after the certificate flags. The zeros in both words must have been
  // written by the call, since the record was full of 0xEE.
  ASSERT_EQ(CosApduGetContainerInfo(kSlot, 1, "K", 1, &info), 0u);
  EXPECT_EQ(static_cast<u32>(info.u4SignKeyBits), 1024u);
  EXPECT_EQ(static_cast<u32>(info.u4Word11), 0u);
  EXPECT_EQ(static_cast<u32>(info.u4Word15), 0u);

  // Longer than the record: refused, the record as it was.
  Queue(Ok(Concat({full, Hex("07")})));
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(CosApduGetContainerInfo(kSlot, 1, "K", 1, &info), 0xE0602001u);
  const u8* raw = reinterpret_cast<const u8*>(&info);
  EXPECT_EQ(Bytes(raw, raw + sizeof info), Bytes(sizeof info, 0xEE));
}

TEST_F(CosApduFileTest, CertificateWriteCarriesFlagAndLength) {
  Bytes cert(300);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<u8>(i);
  Queue(Ok());
  Queue(Ok());
  // The fifth body byte is the flag: 01 when the fourth argument is 2, 00 when it is 1. The body
  // length 01 35 is 309: two ids of 2 bytes, the flag, a 4-byte certificate length and 300 bytes
  // of data.
  ASSERT_EQ(CosApduImportCert(kSlot, 1, 2, 2, cert.data(), 300), 0u);
  ASSERT_EQ(CosApduImportCert(kSlot, 1, 2, 1, cert.data(), 300), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  ExpectSent(Sent()[0], Concat({Hex("80 4C 00 00 00 01 35 00 01 00 02 01 00 00 01 2C"), cert}));
  ExpectSent(Sent()[1], Concat({Hex("80 4C 00 00 00 01 35 00 01 00 02 00 00 00 01 2C"), cert}));

  // 4080 bytes fill the command buffer; one more is refused unsent.
  const Bytes big(4081, 0x30);
  // Emptying the log drops the two commands checked above, so the empty check and index 0 below
  // refer to the calls that follow.
  Token().sent.clear();
  EXPECT_EQ(CosApduImportCert(kSlot, 1, 2, 2, big.data(), 4081), 0xE0602000u);
  EXPECT_EQ(CosApduImportCert(kSlot, 1, 2, 2, nullptr, 10), 0xE0602000u);
  EXPECT_TRUE(Sent().empty());
  Queue(Ok());
  // 7 header bytes, 9 field bytes and 4080 of certificate make 4096. The body length 0F F9 is 9 +
  // 4080 = 4089.
  ASSERT_EQ(CosApduImportCert(kSlot, 1, 2, 2, big.data(), 4080), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command.size(), 4096u);
  EXPECT_EQ(Bytes(Sent()[0].command.begin(), Sent()[0].command.begin() + 16),
            Hex("80 4C 00 00 00 0F F9 00 01 00 02 01 00 00 0F F0"));
}

// Here the selector travels in P1 (01 for 2, 00 for 1), where the certificate write has it in the
// body. The answer starts with a 4-byte length, 00 00 01 F4 for 500, which is removed before the
// certificate is copied out.
TEST_F(CosApduFileTest, CertificateReadChecksItsLengthField) {
  Bytes cert(500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<u8>(i * 7);
  const Bytes answer = Concat({Hex("00 00 01 F4"), cert});

  Queue(Ok(answer));
  std::vector<u8> shortBuffer(400);
  u32 length = 400;
  EXPECT_EQ(CosApduExportCert(kSlot, 1, 2, 2, shortBuffer.data(), &length), 0xE0600005u);
  EXPECT_EQ(length, 500u);
  Queue(Ok(answer));
  std::vector<u8> out(500);
  // The length was left at 500 by the refused call, so it serves directly as the size of the
  // second buffer.
  ASSERT_EQ(CosApduExportCert(kSlot, 1, 2, 1, out.data(), &length), 0u);
  EXPECT_EQ(out, cert);
  ASSERT_EQ(Sent().size(), 2u);
  ExpectSent(Sent()[0], Hex("80 4E 01 00 00 00 04 00 01 00 02"));
  ExpectSent(Sent()[1], Hex("80 4E 00 00 00 00 04 00 01 00 02"));

  // Length fields that do not describe the bytes received are refused: an
  // inflated one, one that hides trailing bytes, one beyond the buffer, and
  // an answer too short for the field itself.
  const Bytes hostile[] = {
      Concat({Hex("00 00 01 F4"), Bytes(100, 1)}),
      Concat({Hex("00 00 00 10"), Bytes(100, 1)}),
      Concat({Hex("FF FF FF FC"), Bytes(100, 1)}),
      Hex("00 00 01"),
  };
  for (const Bytes& h : hostile) {
    // FF FF FF FC is chosen for 32-bit arithmetic: adding the 4 bytes of the field itself wraps to
    // 0, so a check by that sum would let it pass.
    Queue(Ok(h));
    std::vector<u8> exact(100, 0);
    length = 100;
    // The first row claims 500 bytes against a buffer of 100, yet the expected code is that of a
    // bad answer, not of a short buffer. The field must therefore be compared with the bytes
    // received before the caller's length is considered.
    EXPECT_EQ(CosApduExportCert(kSlot, 1, 2, 2, exact.data(), &length), 0xE0602001u);
    EXPECT_EQ(exact, Bytes(100, 0));
  }
  EXPECT_EQ(CosApduExportCert(kSlot, 1, 2, 2, nullptr, &length), 0xE0602000u);
  EXPECT_EQ(CosApduExportCert(kSlot, 1, 2, 2, out.data(), nullptr), 0xE0602000u);
}

}  // namespace
