// Fingerprint (80 57) and remote-authentication (80 3B) commands over the
// scripted token: the exact bytes and road of every command, the parsing of
// the fingerprint list and of the remote-authentication parameters, and the
// refusal of answers whose lengths point past their end.
#include <cstring>
#include <string>

#include "CosApduFp.h"
#include "CosScriptedToken.h"

using namespace costest;

namespace {

using CosApduFpTest = ScriptedTokenTest;

constexpr u32 kSha1 = 0x80000002u;  // token hash code 02
// The token code for this hash is 01 although the identifier ends in 6, so a code can't be read
// off the low digits. RemoteUnblock expects 01 as P2 for it, and 02 for kSha1.
constexpr u32 kHashCode1 = 0x80000006u;

Bytes Repeat(u8 byte, size_t n) { return Bytes(n, byte); }

// An aliased list entry: the finger index and a 16-byte alias.
Bytes AliasedEntry(u8 finger, const char* alias) {
  // One finger byte plus a zero-padded alias of 16, so 17 bytes per entry; the length bytes in the
  // list tests are worked out from that. The alias is copied without its terminator and must not
  // exceed COS_FP_ALIAS_SIZE, or the copy runs past the vector.
  Bytes entry(1 + COS_FP_ALIAS_SIZE, 0);
  entry[0] = finger;
  std::memcpy(entry.data() + 1, alias, std::strlen(alias));
  return entry;
}

// A row holds a name, the call, the scripted replies, the expected commands with their road, and
// the return value. Rows with both lists empty expect a refusal before anything reaches the token.
// A status the call doesn't translate comes back as 0xE0610000 plus the status word, so 6FF8 gives
// 0xE0616FF8.
TEST_F(CosApduFpTest, FingerprintCommandsAreSentByteForByte) {
  BlkCosFpRegisterTag plain{};
  std::strcpy(plain.szAlias, "A");
  plain.u2First = 0x0102;
  plain.u2Second = 0x0304;
  BlkCosFpRegisterTag third = plain;
  third.u4HasThird = 1;
  // Only the low 16 bits travel: 0xAABB0506 goes out as 05 06, and Lc grows from 18 to 1A for
  // those two bytes. The upper half is set so that a copy of the wrong half would show.
  third.u4Third = 0xAABB0506u;
  BlkCosFpRegisterTag full = plain;
  // Seventeen bytes are the 16 letters and their terminator. The terminator stays in the record
  // and is not sent, but it must be there: the next record has none within its field and is
  // refused unsent.
  std::memcpy(full.szAlias, "0123456789ABCDEF", 17);
  BlkCosFpRegisterTag unterminated = plain;
  std::memset(unterminated.szAlias, 'x', sizeof unterminated.szAlias);
  // The state rows write these through references, and the checks after Run read them. Of those
  // rows the extended one is the last to succeed, and the four-byte answer after it must leave its
  // values alone.
  u32 second = 0, first = 0, flag = 0;
  const Bytes hmac = Repeat(0x5A, COS_FP_HMAC_DATA_SIZE);
  std::string hmacBytes = "80 57 0D 00 1C 00 01 01 02";
  // Lc 1C is 28: two bytes of application, one of PIN type, the hash code 02 and 24 data bytes.
  // The rows keep the c_str() pointer of this string, so it must not change once the table is
  // built.
  for (int i = 0; i < 24; ++i) hmacBytes += " 5A";
  // Finger 255 deletes all: P2 turns 00 and the finger byte is dropped. With a last argument of 1,
  // verify tries the new form and falls back to the old one on 6A86 alone; 63C2 ends it at once,
  // so one touch isn't tried twice. For the HMAC check 6A83 and 6A8C both become 0xE060300D, and
  // 6300 is reported as 63C0. Cancel and set alias take the plain road, the others here the
  // channel.
  Run({
      {"delete finger 3 of PIN type 6", [] { return CosApduFpDelete(kSlot, 1, 1, 3); }, {Ok()},
       {{kChannel, "80 57 04 01 04 00 01 01 03"}}, 0},
      {"delete every finger", [] { return CosApduFpDelete(kSlot, 1, 1, 255); }, {Ok()},
       {{kChannel, "80 57 04 00 03 00 01 01"}}, 0},
      {"register finger 0, alias A, no third value",
       [&] { return CosApduFpRegister(kSlot, 1, 1, 0, &plain); }, {Ok()},
       {{kChannel, "80 57 02 01 18 00 01 01 00 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                   "01 02 03 04"}},
       0},
      {"register with a third value", [&] { return CosApduFpRegister(kSlot, 0x0203, 0, 9, &third); },
       {Ok()},
       {{kChannel, "80 57 02 00 1A 02 03 00 09 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                   "01 02 03 04 05 06"}},
       0},
      {"register with a 16-letter alias", [&] { return CosApduFpRegister(kSlot, 1, 1, 2, &full); },
       {Ok()},
       {{kChannel, "80 57 02 01 18 00 01 01 02 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 "
                   "01 02 03 04"}},
       0},
      {"register with an unterminated alias",
       [&] { return CosApduFpRegister(kSlot, 1, 1, 2, &unterminated); }, {}, {}, 0xE0602000u},
      {"register without a record", [] { return CosApduFpRegister(kSlot, 1, 1, 2, nullptr); }, {},
       {}, 0xE0602000u},
      {"cancel", [] { return CosApduFpCancel(kSlot); }, {Sw(0x6FF8)},
       {{kPlain, "80 57 05 00 00"}}, 0xE0616FF8u},
      {"set alias AB", [] { return CosApduFpSetAlias(kSlot, 1, 1, 2, (const u8*)"AB", 2); },
       {Ok()},
       {{kPlain, "80 57 0B 01 14 00 01 01 02 41 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}}, 0},
      {"alias of 17 bytes",
       [] { return CosApduFpSetAlias(kSlot, 1, 1, 2, (const u8*)"0123456789ABCDEFG", 17); }, {},
       {}, 0xE0602000u},
      {"state", [&] { return CosApduFpGetState(kSlot, 1, 1, 0, &second, &first, &flag); },
       {Ok(Hex("00 05 00 03 00"))}, {{kChannel, "80 57 01 00 04 00 01 01 00"}}, 0},
      {"extended state", [&] { return CosApduFpGetState(kSlot, 1, 0, 1, &second, &first, &flag); },
       {Ok(Hex("01 02 03 04 07"))}, {{kChannel, "80 57 01 00 04 00 01 00 03"}}, 0},
      {"state answer of four bytes",
       [&] { return CosApduFpGetState(kSlot, 1, 1, 0, &second, &first, &flag); },
       {Ok(Hex("00 05 00 03"))}, {{kChannel, "80 57 01 00 04 00 01 01 00"}}, 0xE0602001u},
      {"verify, new form", [] { return CosApduFpVerify(kSlot, 1, 1, 1); }, {Ok()},
       {{kChannel, "80 57 03 02 05 00 01 01 00 00"}}, 0},
      {"verify, new form unknown to the token", [] { return CosApduFpVerify(kSlot, 1, 1, 1); },
       {Sw(0x6A86), Ok()},
       {{kChannel, "80 57 03 02 05 00 01 01 00 00"}, {kChannel, "80 57 03 01 03 00 01 01"}}, 0},
      {"verify, wrong finger in the new form", [] { return CosApduFpVerify(kSlot, 1, 1, 1); },
       {Sw(0x63C2)}, {{kChannel, "80 57 03 02 05 00 01 01 00 00"}}, 0xE06163C2u},
      {"verify, old form", [] { return CosApduFpVerify(kSlot, 1, 0, 0); }, {Sw(0x6A86)},
       {{kChannel, "80 57 03 01 03 00 01 00"}}, 0xE0616A86u},
      {"HMAC check", [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 24); },
       {Ok()}, {{kChannel, hmacBytes.c_str()}}, 0},
      {"HMAC check, nothing registered",
       [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 24); }, {Sw(0x6A83)},
       {{kChannel, hmacBytes.c_str()}}, 0xE060300Du},
      {"HMAC check, no key", [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 24); },
       {Sw(0x6A8C)}, {{kChannel, hmacBytes.c_str()}}, 0xE060300Du},
      {"HMAC check, mismatch",
       [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 24); }, {Sw(0x6300)},
       {{kChannel, hmacBytes.c_str()}}, 0xE06163C0u},
      {"HMAC check, other status",
       [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 24); }, {Sw(0x6982)},
       {{kChannel, hmacBytes.c_str()}}, 0xE0616982u},
      {"HMAC data of 23 bytes",
       [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, kSha1, hmac.data(), 23); }, {}, {},
       0xE0602000u},
      {"HMAC with a hash the token lacks",
       [&] { return CosApduFpVerifyHmac(kSlot, 1, 1, 0x80000007u, hmac.data(), 24); }, {}, {},
       0xE0602000u},
  });
  // The last state answer parsed: counters 0x0102 and 0x0304, flag set.
  EXPECT_EQ(first, 0x0102u);
  EXPECT_EQ(second, 0x0304u);
  // The answer's flag byte was 07, yet the caller gets 2, so the raw byte is not simply handed
  // through.
  EXPECT_EQ(flag, 2u);
}

TEST_F(CosApduFpTest, StateCountersAndFlag) {
  // The outputs start at 9 so that a flag of 0 proves a write. Mind the argument order: the
  // answer's leading pair, 00 05, lands in the second of the three pointers and 00 03 in the
  // first.
  u32 second = 9, first = 9, flag = 9;
  Queue(Ok(Hex("00 05 00 03 00")));
  ASSERT_EQ(CosApduFpGetState(kSlot, 1, 1, 0, &second, &first, &flag), 0u);
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(flag, 0u);
}

// One list answer and the outcome it must have. A non-zero alias sets the top bit of P2 (81
// instead of 01), and kind 255 asks for both kinds, which clears the low bit of P2 and drops the
// kind byte from the data.
struct ListCase {
  const char* name;
  u32 kind;
  u32 alias;
  Reply reply;
  // Passed in as the record count and expected back unchanged after a refusal. It may not exceed
  // 2, the size of the array in the loop.
  u32 capacity;
  u32 rv;
  const char* command;
};

TEST_F(CosApduFpTest, ListAnswersAreParsedOrRefused) {
  // A group is a length byte, a kind byte and the entries, and the length counts the kind byte
  // too: 0x23 is 35, or 1 + 2 * 17.
  const Bytes twoAliased = Concat({Hex("23 01"), AliasedEntry(2, "left"), AliasedEntry(5, "right")});
  const Bytes eleven = [] {
    // 1 + 11 * 17 is 188, which still fits the length byte, so the answer is well formed. It fails
    // on the record alone: 186 bytes less a 6-byte head leave room for ten 18-byte slots.
    Bytes b = {static_cast<u8>(1 + 11 * 17), 1};
    for (u8 i = 0; i < 11; ++i) {
      const Bytes e = AliasedEntry(i, "f");
      b.insert(b.end(), e.begin(), e.end());
    }
    return b;
  }();
  // The first row's 0x14 is 20, leaving 19 bytes after the kind byte, which is no multiple of 17.
  // Malformed answers give 0xE0602001, while sound ones that don't fit the records or their slots
  // give 0xE0602002.
  const ListCase cases[] = {
      {"c = 20", 1, 1, Ok(Concat({Hex("14 01"), Repeat(0, 19)})), 2, 0xE0602001u,
       "80 57 00 81 03 00 01 01"},
      {"count past the answer's end", 1, 1, Ok(Concat({Hex("23 01"), AliasedEntry(2, "x")})), 2,
       0xE0602001u, "80 57 00 81 03 00 01 01"},
      {"second group past the end", 255, 1, Ok(Concat({twoAliased, Hex("12 00 07")})), 2,
       0xE0602001u, "80 57 00 80 02 00 01"},
      {"answer of 18 bytes", 1, 1, Ok(Repeat(0, 18)), 2, 0xE0602001u, "80 57 00 81 03 00 01 01"},
      {"more groups than records", 255, 1, Ok(Concat({twoAliased, twoAliased})), 1, 0xE0602002u,
       "80 57 00 80 02 00 01"},
      {"eleven entries", 1, 1, Ok(eleven), 2, 0xE0602002u, "80 57 00 81 03 00 01 01"},
      {"seventeen plain entries", 0, 0, Ok(Concat({Hex("12 00"), Repeat(3, 17)})), 2, 0xE0602002u,
       "80 57 00 01 03 00 01 00"},
      {"token error", 1, 0, Sw(0x6982), 2, 0xE0616982u, "80 57 00 01 03 00 01 01"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect exactly one command and look at index 0, so commands of the previous
    // case have to go first.
    Token().sent.clear();
    Queue(c.reply);
    BlkCosFpListTag records[2];
    u32 count = c.capacity;
    EXPECT_EQ(CosApduFpEnum(kSlot, 1, c.kind, c.alias, records, &count), c.rv);
    EXPECT_EQ(count, c.capacity);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].command, Hex(c.command));
    EXPECT_EQ(Sent()[0].mode, kChannel);
  }
}

TEST_F(CosApduFpTest, ListOfTwoKindsWithAliases) {
  // Kind 0 with nothing registered, kind 1 with fingers 2 and 5.
  Queue(Ok(Concat({Hex("01 00"), Hex("23 01"), AliasedEntry(2, "left"),
                   AliasedEntry(5, "right")})));
  BlkCosFpListTag records[3];
  // The marker makes untouched bytes visible: the comparisons below cover all 186 bytes of a
  // record, so unused slots must have been zeroed.
  std::memset(records, 0xEE, sizeof records);
  u32 count = 3;
  ASSERT_EQ(CosApduFpEnum(kSlot, 1, 255, 7, records, &count), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 57 00 80 02 00 01"));
  ASSERT_EQ(count, 2u);
  const u32 flag = 7;
  Bytes empty(186, 0);
  // The alias argument, 7 here, is stored as given in host order at offset 2, directly behind the
  // kind and count bytes. It is filled in even for a kind with no fingers, whose group is just 01
  // 00.
  std::memcpy(empty.data() + 2, &flag, 4);
  const u8* first = reinterpret_cast<const u8*>(&records[0]);
  EXPECT_EQ(Bytes(first, first + 186), empty);
  const u8* second = reinterpret_cast<const u8*>(&records[1]);
  Bytes expected(186, 0);
  expected[0] = 1;
  expected[1] = 2;
  std::memcpy(expected.data() + 2, &flag, 4);
  expected[6] = 2;
  std::memcpy(expected.data() + 7, "left", 4);
  // Slots are 18 bytes apart from offset 6: the finger, then 17 bytes for the alias. The list
  // entry has only 16 alias bytes, so the extra one keeps a full-length alias terminated.
  expected[6 + 18] = 5;
  std::memcpy(expected.data() + 7 + 18, "right", 5);
  EXPECT_EQ(Bytes(second, second + 186), expected);
}

TEST_F(CosApduFpTest, NothingRegisteredGivesEmptyRecords) {
  BlkCosFpListTag records[2];
  std::memset(records, 0xEE, sizeof records);
  u32 count = 2;
  // Status 6A83 is no error for a list: the call succeeds and builds the empty records itself, one
  // for a single kind and two for kind 255.
  Queue(Sw(0x6A83));
  ASSERT_EQ(CosApduFpEnum(kSlot, 1, 1, 0, records, &count), 0u);
  EXPECT_EQ(count, 1u);  // the records filled, not the caller's number
  EXPECT_EQ(records[0].u1Kind, 1u);
  EXPECT_EQ(records[0].u1Count, 0u);
  EXPECT_EQ(records[1].u1Kind, 0xEEu);  // one kind: only the first record

  // The previous call overwrote the count with 1, which would be too small for two kinds.
  count = 2;
  Queue(Sw(0x6A83));
  ASSERT_EQ(CosApduFpEnum(kSlot, 1, 255, 0, records, &count), 0u);
  EXPECT_EQ(count, 2u);
  const u8* raw = reinterpret_cast<const u8*>(records);
  Bytes expected(2 * 186, 0);
  expected[186] = 1;
  EXPECT_EQ(Bytes(raw, raw + 2 * 186), expected);

  count = 1;  // two empty records do not fit one
  Queue(Sw(0x6A83));
  EXPECT_EQ(CosApduFpEnum(kSlot, 1, 255, 0, records, &count), 0xE0602002u);
}

// C0 L value, C1 0084: four bytes, the key's 64, and 64 more.
Bytes RemoteAnswer(const Bytes& appItem, u16 keyItemLength = 0x84) {
  Bytes key(64);
  // Values 1 to 64 make a shifted copy show, since the test expects key[i] to be i + 1. The F1 to
  // F4 bytes before the key and the CC bytes behind it must not reach the caller.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i + 1);
  return Concat({Hex("C0"), {static_cast<u8>(appItem.size() >> 8), static_cast<u8>(appItem.size())},
                 appItem, Hex("C1"), {static_cast<u8>(keyItemLength >> 8),
                                      static_cast<u8>(keyItemLength)},
                 Hex("F1 F2 F3 F4"), key, Repeat(0xCC, 64)});
}

// Lc 0D is 13: tag C0 with its two length bytes and four value bytes, then tag C1 with its two
// length bytes and the three data bytes. The application 0102 fills the first half of the C0
// value.
TEST_F(CosApduFpTest, RemoteAuthenticationParameters) {
  const Bytes data = Hex("11 22 33");
  const char* command = "80 3B 02 00 0D C0 00 04 01 02 00 00 C1 00 03 11 22 33";
  u8 out[8] = {};
  u32 outLen = sizeof out;
  u8 key[COS_REMOTE_PUBKEY_SIZE] = {};
  Queue(Ok(RemoteAnswer(Hex("AA BB"))));
  ASSERT_EQ(CosApduGetRemoteAuthParam(kSlot, 0x0102, data.data(), 3, out, &outLen, key), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, Hex(command));
  EXPECT_EQ(Sent()[0].mode, kChannel);
  EXPECT_EQ(Bytes(out, out + outLen), Hex("AA BB"));
  for (u32 i = 0; i < COS_REMOTE_PUBKEY_SIZE; ++i) EXPECT_EQ(key[i], i + 1) << i;

  // The output-buffer rule: a size query, then a short buffer.
  u32 asked = 0;
  Queue(Ok(RemoteAnswer(Hex("AA BB CC"))));
  ASSERT_EQ(CosApduGetRemoteAuthParam(kSlot, 0x0102, data.data(), 3, nullptr, &asked, key), 0u);
  EXPECT_EQ(asked, 3u);
  // The short buffer gives 0xE0600005 and the count is raised to the 3 bytes needed. The size
  // query above succeeds instead, though it also goes to the token.
  u32 shortLen = 2;
  Queue(Ok(RemoteAnswer(Hex("AA BB CC"))));
  EXPECT_EQ(CosApduGetRemoteAuthParam(kSlot, 0x0102, data.data(), 3, out, &shortLen, key),
            0xE0600005u);
  EXPECT_EQ(shortLen, 3u);
}

TEST_F(CosApduFpTest, RemoteAuthenticationRefusals) {
  const Bytes data = Hex("11 22 33");
  // The two items add 10 bytes to the data, so 245 gives an Lc of 255, the largest one byte can
  // hold, and 246 must be refused unsent.
  const Bytes longest(245, 0x77);
  const Bytes tooLong(246, 0x77);
  u8 out[8];
  u32 outLen = sizeof out;
  u8 key[COS_REMOTE_PUBKEY_SIZE];
  const std::string longestCommand = [] {
    std::string s = "80 3B 02 00 FF C0 00 04 00 01 00 00 C1 00 F5";
    for (int i = 0; i < 245; ++i) s += " 77";
    return s;
  }();
  const char* command = "80 3B 02 00 0D C0 00 04 00 01 00 00 C1 00 03 11 22 33";
  auto call = [&](const Bytes& d) {
    // The call writes the length back, so it is reset to keep one row from narrowing the buffer of
    // the next.
    outLen = sizeof out;
    return CosApduGetRemoteAuthParam(kSlot, 1, d.data(), static_cast<u32>(d.size()), out,
                                     &outLen, key);
  };
  Bytes inflated = RemoteAnswer(Hex("AA BB"));
  inflated[2] = 0xF0;  // C0 length past the answer's end
  Bytes truncated = RemoteAnswer(Hex("AA BB"));
  // The key item still claims 0x84, or 132 bytes, but only 131 follow.
  truncated.resize(truncated.size() - 1);
  Run({
      {"C1 of length 0x0080", [&] { return call(data); }, {Ok(RemoteAnswer(Hex("AA"), 0x80))},
       {{kChannel, command}}, 0xE0602001u},
      {"C0 length past the end", [&] { return call(data); }, {Ok(inflated)},
       {{kChannel, command}}, 0xE0602001u},
      {"key item one byte short", [&] { return call(data); }, {Ok(truncated)},
       {{kChannel, command}}, 0xE0602001u},
      {"answer of six bytes", [&] { return call(data); }, {Ok(Hex("C0 00 01 AA C1 00"))},
       {{kChannel, command}}, 0xE0602001u},
      {"no C0 first", [&] { return call(data); }, {Ok(Concat({Hex("C1"), RemoteAnswer({})}))},
       {{kChannel, command}}, 0xE0602001u},
      {"token error", [&] { return call(data); }, {Sw(0x6A88)}, {{kChannel, command}},
       0xE0616A88u},
      {"data of 245 bytes", [&] { return call(longest); }, {Ok(RemoteAnswer({}))},
       {{kChannel, longestCommand.c_str()}}, 0},
      {"data of 246 bytes", [&] { return call(tooLong); }, {}, {}, 0xE0602000u},
  });
}

TEST_F(CosApduFpTest, RemoteUnblock) {
  const Bytes first = Hex("AA BB");
  const Bytes second = Hex("01 02 03 04");
  const Bytes big(4096, 0x11);
  // Here Lc takes three bytes, unlike the parameter command. In the first row 0x13 is 19: 7 for
  // C0, 5 for C1 and 7 for C2. A null second field of length 0 is allowed and still sends its item
  // as C2 00 00.
  Run({
      {"SHA-1", [&] { return CosApduUnblockPinRemote(kSlot, 1, kSha1, first.data(), 2,
                                                     second.data(), 4); },
       {Ok()},
       {{kChannel, "80 3B 03 02 00 00 13 C0 00 04 00 01 00 00 C1 00 02 AA BB C2 00 04 01 02 03 04"}},
       0},
      {"hash code 1, empty second field",
       [&] { return CosApduUnblockPinRemote(kSlot, 0x0A0B, kHashCode1, first.data(), 2, nullptr, 0); },
       {Sw(0x6982)}, {{kChannel, "80 3B 03 01 00 00 0F C0 00 04 0A 0B 00 00 C1 00 02 AA BB C2 00 00"}},
       0xE0616982u},
      {"fields that do not fit", [&] { return CosApduUnblockPinRemote(kSlot, 1, kSha1, first.data(),
                                                                      2, big.data(), 4096); },
       {}, {}, 0xE0602000u},
      {"hash without a token code",
       [&] { return CosApduUnblockPinRemote(kSlot, 1, 0x80000009u, first.data(), 2, second.data(),
                                            4); },
       {}, {}, 0xE0602000u},
  });
}

}  // namespace
