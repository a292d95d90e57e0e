// The driver's fingerprint operations over the scripted token, with no
// dialog shown (the wait loop runs the poll callback alone): the enrolment
// and verification commands and the wait commands that follow them, the
// classification of the wait answers, the tries left mirrored in the shared
// record, the lists and aliases, the HMAC check (computed again with
// OpenSSL), the 32-bit deadline and the bound of a token that never reports.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "CosApduFp.h"
#include "CosContextFixture.h"
#include "CosFpInternal.h"
#include "CosFunList.h"
#include "KvDevTestSeam.h"
#include "KvProfile.h"
#include "UiBridge.h"

using namespace costest;

namespace {

// The driver calls take the index, while the commands carry the id as the bytes 01 02, high byte
// first. The two values differ, so a mix-up of index and id shows in the expected bytes.
constexpr u32 kAppIndex = 1;
constexpr u32 kAppId = 0x0102;
// The wait command travels in channel mode and the cancel in plain mode; the tests check the mode
// as well as the bytes.
const char* const kWait = "FF FF FF FF 14 05 00 00";
const char* const kCancel = "80 57 05 00 00";

Bytes Repeat(u8 value, size_t n) { return Bytes(n, value); }

// One byte for the finger and 16 for the alias, padded with zeros. The copy has no bound of its
// own, so an alias must not exceed 16 bytes, and one of exactly 16 has no closing zero.
Bytes AliasedEntry(u8 finger, const std::string& alias) {
  Bytes entry(17, 0);
  entry[0] = finger;
  std::memcpy(entry.data() + 1, alias.data(), alias.size());
  return entry;
}

// A list answer of one group: c = 1 + 17 x entries, the kind, the entries.
Bytes ListAnswer(u8 kind, std::initializer_list<std::pair<u8, std::string>> entries) {
  // The count covers the kind and the entries but not itself: two entries give 1 + 34 = 35. It is
  // one byte wide, so a group can hold at most 14 entries (239); with 15 the sum is 256 and wraps
  // to 0.
  Bytes answer = {static_cast<u8>(1 + 17 * entries.size()), kind};
  for (const auto& e : entries) {
    const Bytes entry = AliasedEntry(e.first, e.second);
    answer.insert(answer.end(), entry.begin(), entry.end());
  }
  return answer;
}

// Fixture for scripted runs: a test queues the token's answers in order, calls a driver operation,
// then compares the commands in Sent() and the shared record with what it expects. The record and
// the profile are changed directly, so a test can start from a chosen state without the commands
// that would normally lead to it. Tests that loop over cases clear Token().sent first, because
// their counts and indexes refer to one call.
class FpTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    SeedDeviceInfo(1024);
    OpenApp(kAppIndex, "APP", kAppId);
    state_->stInfo.u4HardwareMajor = 2;
    // With the flag set the record counts as read. The tests' exact command counts leave no room
    // for an extra command that fetches the device information.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    ASSERT_EQ(UiInit(1, 0, nullptr), 1u);
    ASSERT_EQ(LoadConfig(&profile_), 0u);
    // The copy must be taken before the writes below, since TearDown puts it back for the tests
    // that follow.
    saved_ = *profile_;
    // These two values and the 30 below match the bytes 01 02, 03 04 and 00 1E that
    // RegisterCommand spells out, so a change here needs the same change there.
    profile_->au4FpParam[0] = 0x0102;
    profile_->au4FpParam[1] = 0x0304;
    profile_->au4ConfigValue15[0] = 30;
    profile_->au4ConfigValue15[1] = 7;
    profile_->au4ConfigValue16[0] = 20;
    profile_->au4ConfigValue16[1] = 2;
    BlkDevSettingsTag settings{};
    settings.au4Word[68] = 0x44;
    ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEV_SETTINGS, &settings, sizeof settings), 0u);
  }
  // Undoes what outlives a single test, and does so before the base fixture goes away.
  void TearDown() override {
    *profile_ = saved_;
    // Restored here and not at the end of the test that changes the limit, so that a failed ASSERT
    // leaving that test early cannot hand its short bound to the next one.
    DevRestoreWaitLimit();
    DevSlotSetAttr(kSlot, COS_ATTR_DEV_SETTINGS, nullptr, 0);
    ContextTest::TearDown();
  }
  // Returns a reference to the first application record, the one SetUp's single OpenApp fills, so
  // a later read sees what the driver wrote in the meantime.
  BlkCosSharedAppTag& Shared() { return state_->astApp[0]; }
  // The fingerprint state of PIN type 6 as the shared record mirrors it.
  void MirrorFp(u32 limit, u32 tries) {
    // The flag is what makes the driver use the two numbers. Without it a verification first sends
    // a command to read the state, which would take the first queued answer and shift the others
    // by one.
    Shared().u4FpRetryLimit = limit;
    Shared().u4FpTriesLeft = tries;
    Shared().u4Flags |= COS_APP_FLAG_FP_INFO;
  }
  // A kept list of PIN type 6 for the application.
  void KeepList(u8 count) {
    // The id and the name must match the application opened in SetUp for the list to count as its
    // own. An empty name marks a dropped list, which is what the tests look for afterwards.
    BlkCosSharedFpTag& list = state_->astFp[0];
    list.u4AppId = kAppId;
    std::strcpy(list.szAppName, "APP");
    list.u1Type6 = 1;
    list.u1Count = count;
    for (u8 i = 0; i < count; ++i) list.astEntry[i].u1FingerId = i;
  }
  // Commands as spaced hex text, in sending order, so that a whole sequence can be compared at
  // once and a mismatch prints readable bytes.
  std::vector<std::string> SentHex() const {
    std::vector<std::string> out;
    for (const Exchange& e : Sent()) out.push_back(Spaced(e.command));
    return out;
  }

  // Points at the profile that LoadConfig hands out; a write through it changes what the driver
  // works with.
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
};

// The length byte must agree with the data: 2 + 1 + 1 + 16 + 2 + 2 = 24 is 18 in hex, and the
// second value makes it 26, or 1A. The byte before the length changes with the option too, 00 with
// the second value and 01 without.
std::string RegisterCommand(bool third) {
  // appId 01 02, kind 01, finger 00, alias "A" in 16 bytes, first value
  // 01 02, time-out 00 1E, and with an option the second value 03 04.
  std::string hex = third ? "80 57 02 00 1A 01 02 01 00 41" : "80 57 02 01 18 01 02 01 00 41";
  // The 41 already written is the first alias byte; fifteen zeros complete the field of 16.
  for (int i = 0; i < 15; ++i) hex += " 00";
  hex += " 01 02 00 1E";
  if (third) hex += " 03 04";
  return hex;
}

// The first of the six answers belongs to the enrolment command and the other five to waits. Both
// 90F0 (still waiting) and the progress answers 90E1 and 90E2 lead to another wait; 9000 ends the
// loop.
TEST_F(FpTest, EnrolmentPollsThroughProgressUntilTheTokenIsDone) {
  KeepList(2);
  MirrorFp(5, 5);
  for (const Reply& r : {Sw(0x90E0), Sw(0x90F0), Sw(0x90E1), Sw(0x90F0), Sw(0x90E2), Ok()})
    Queue(r);
  ASSERT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "A"), 0u);
  const std::vector<std::string> expected = {Spaced(Hex(RegisterCommand(false))),
                                             Spaced(Hex(kWait)), Spaced(Hex(kWait)),
                                             Spaced(Hex(kWait)), Spaced(Hex(kWait)),
                                             Spaced(Hex(kWait))};
  EXPECT_EQ(SentHex(), expected);
  // The enrolment command itself goes through the channel too, not just the waits.
  for (const Exchange& e : Sent()) EXPECT_EQ(e.mode, kChannel);
  // PIN type 6's state and list are read again from now on.
  EXPECT_EQ(Shared().u4Flags & COS_APP_FLAG_FP_INFO, 0u);
  EXPECT_EQ(state_->astFp[0].szAppName[0], '\0');
}

TEST_F(FpTest, EnrolmentStartAnswersEndTheCallWithoutAWait) {
  const struct {
    const char* name;
    u32 type;
    u32 option;
    u16 sw;
    // A status word the driver passes on comes back added to 0xE0610000, so 0x6A80 gives
    // 0xE0616A80.
    u32 rv;
  } cases[] = {
      {"done at once, with the option's second value", 7, 1, 0x9000, 0},
      {"refused", 6, 0, 0x6A80, 0xE0616A80u},
      {"not accepted", 6, 0, 0x63C3, 0xE06163C3u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token().sent.clear();
    Queue(Sw(c.sw));
    EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, c.type, 0, c.option, "A"), c.rv);
    // One command in total shows that no wait followed, even after the 9000 that means success.
    ASSERT_EQ(Sent().size(), 1u);
    if (c.type == 7) {
      Bytes command = Hex(RegisterCommand(c.option != 0));
      // Index 7 lies behind the five header bytes and the two bytes of the application id.
      command[7] = 0x00;  // PIN type 7 travels as kind 0
      EXPECT_EQ(Spaced(Sent()[0].command), Spaced(command));
    }
  }
}

// No answers are queued, since the arguments must be refused before anything reaches the token.
// Other tests use PIN types 6 and 7 with success; here 1, 5 and 8 are turned down.
TEST_F(FpTest, RefusedArgumentsSendNothing) {
  u8 ids[10];
  u32 count = 10;
  EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 5, 0, 0, "A"), 0xE0603004u);
  // Seventeen characters, one more than the alias field of the command holds.
  EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "0123456789ABCDEFG"), 0xE0603004u);
  EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, nullptr), 0xE0603004u);
  EXPECT_EQ(CosFpUnregister(kSlot, kAppIndex, 1, 0), 0xE0603004u);
  EXPECT_EQ(CosFpEnum(kSlot, kAppIndex, 8, ids, &count), 0xE0603004u);
  EXPECT_EQ(CosFpVerify(kSlot, kAppIndex, 1, 1, nullptr, nullptr), 0xE0603004u);
  const u8 key[24] = {};
  // One byte short of the 24 that the key must have.
  EXPECT_EQ(CosFpVerifyHmac(kSlot, kAppIndex, 6, key, 23), 0xE0603004u);
  EXPECT_EQ(CosFpVerifyHmac(kSlot, kAppIndex, 6, nullptr, 24), 0xE0603004u);
  EXPECT_EQ(CosFpVerifyHmac(kSlot, kAppIndex, 5, key, 24), 0xE0603004u);
  EXPECT_TRUE(Sent().empty());
}

// The poll reports in two ways, through the state and through the return value, and they are
// independent: 63C4 is a finished wait (DONE) that still returns an error, while a time-out or a
// cancel returns 0 and shows in the state alone.
TEST_F(FpTest, PollClassifiesTheWaitAnswers) {
  const struct {
    Reply reply;
    u32 state;
    u32 rv;
    u32 length;
  } cases[] = {
      {Sw(0x90F0), COS_FP_STATE_WAITING, 0, 0},
      {Sw(0x6FF9), COS_FP_STATE_TIMEOUT, 0, 0},
      {Ok(Hex("00 00 05")), COS_FP_STATE_DONE, 0, 3},
      {Sw(0x6FF8), COS_FP_STATE_CANCELLED, 0, 0},
      {Sw(0x63C4), COS_FP_STATE_DONE, 0xE06163C4u, 0},
      {Sw(0x90E3), COS_FP_STATE_NONE, 0xE06190E3u, 0},
      {Sw(0x6A82), COS_FP_STATE_NONE, 0xE0616A82u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Spaced({static_cast<u8>(c.reply.sw >> 8), static_cast<u8>(c.reply.sw)}));
    Token().sent.clear();
    Queue(c.reply);
    u8 answer[16] = {};
    u32 length = sizeof answer;
    // A value that none of the expected states should equal, so a call that leaves the state
    // unwritten fails the comparison.
    u32 state = 99;
    EXPECT_EQ(CosFpPoll(kSlot, &state, answer, &length), c.rv);
    EXPECT_EQ(state, c.state);
    // On an error the length is left open, and callers should not rely on it.
    if (c.rv == 0) {
      EXPECT_EQ(length, c.length);
    }
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].command, Hex(kWait));
    EXPECT_EQ(Sent()[0].mode, kChannel);
  }
  // An answer longer than the caller's buffer is refused, not copied.
  Queue(Ok(Repeat(0, 20)));
  u8 small[4] = {};
  u32 length = sizeof small;
  u32 state = 0;
  EXPECT_EQ(CosFpPoll(kSlot, &state, small, &length), 0xE0602002u);
}

// Three commands, the start and two waits, show that no cancel goes out when the token has ended
// the operation itself. 6A88 during a wait is reported with the same code as the token's own
// cancel.
TEST_F(FpTest, WaitEndsWithTheTokensCancelAndTimeOut) {
  const struct {
    u16 sw;
    u32 rv;
  } cases[] = {{0x6FF8, 0xE0603007u}, {0x6FF9, 0xE0603008u}, {0x6A88, 0xE0603007u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rv);
    Token().sent.clear();
    Queue(Sw(0x90E0));
    Queue(Sw(0x90F0));
    Queue(Sw(c.sw));
    EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 7, 1, 0, "A"), c.rv);
    EXPECT_EQ(Sent().size(), 3u);
  }
}

TEST_F(FpTest, ATokenThatNeverReportsEndsWithinTheWaitBound) {
  // Every poll answers "still waiting"; the bound ends the wait and the
  // token is told to stop.
  DevSetWaitLimit(0);
  Queue(Sw(0x90E0));
  Queue(Sw(0x6FF8));  // the cancel
  EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "A"), 0xE0603008u);
  ASSERT_EQ(Sent().size(), 2u);
  // With a limit of 0 the bound is reached before the first wait, so the cancel directly follows
  // the start.
  EXPECT_EQ(Sent()[1].command, Hex(kCancel));
  EXPECT_EQ(Sent()[1].mode, kPlain);

  Token().sent.clear();
  DevSetWaitLimit(30);
  Queue(Sw(0x90E0));
  // The cancel also takes a 90F0 from this queue, and the result is still the time-out code: the
  // answer to the cancel does not replace it.
  for (int i = 0; i < 200000; ++i) Queue(Sw(0x90F0));
  // The bound is measured on the real clock; the queue outlasts it.
  u32 rv = CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "A");
  EXPECT_EQ(rv, 0xE0603008u);
  // The number of waits depends on the speed of the machine, so the check asks for a start, at
  // least one wait and the cancel.
  ASSERT_GE(Sent().size(), 3u);
  EXPECT_EQ(Sent().back().command, Hex(kCancel));
  // Unused answers would otherwise be given to whatever is sent next.
  Token().replies.clear();
}

// The old form has three data bytes, the id and the kind; the new form adds two zero bytes. The
// tests get the old one with u4PinStateScope 0 and the new one with 1.
std::string VerifyCommand(bool newForm) {
  return newForm ? "80 57 03 02 05 01 02 01 00 00" : "80 57 03 01 03 01 02 01";
}

TEST_F(FpTest, ThreeRejectedFingersMirrorTheLastTriesLeft) {
  profile_->u4PinStateScope = 0;  // no key wanted: the old form
  // The first attempt reads the state (limit 5, tries 5); the others use
  // the mirror.
  Queue(Ok(Hex("00 05 00 05 00")));
  for (const char* answer : {"01 00 04", "01 00 03", "01 00 02"}) {
    Queue(Sw(0x90E0));
    Queue(Sw(0x90F0));
    Queue(Ok(Hex(answer)));
  }
  // The code ends in CF, not C2, so it does not tell the tries left; that number, 2 after the last
  // answer, is read from the shared record.
  EXPECT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 3, nullptr, nullptr), 0xE06163CFu);
  EXPECT_EQ(u32{Shared().u4FpTriesLeft}, 2u);
  const std::vector<std::string> sent = SentHex();
  // One read of the state plus three rounds of a start and two waits make 10, which puts the
  // starts at 1, 4 and 7.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], Spaced(Hex("80 57 01 00 04 01 02 01 00")));
  for (size_t at : {1u, 4u, 7u}) EXPECT_EQ(sent[at], Spaced(Hex(VerifyCommand(false))));
}

// The mirror begins at 4 so that each outcome can be told apart: 63C0 and 6983 set it to 0, 63CF
// sets it to the low digit, 15, and 6A80 leaves the 4 alone.
TEST_F(FpTest, StartAnswersOfVerificationSetTheTriesLeft) {
  profile_->u4PinStateScope = 0;
  const struct {
    u16 sw;
    u32 rv;
    u32 tries;
  } cases[] = {{0x63C0, 0xE06163C0u, 0}, {0x6983, 0xE0616983u, 0}, {0x63CF, 0xE06163CFu, 15},
               {0x6A80, 0xE0616A80u, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rv);
    Token().sent.clear();
    MirrorFp(5, 4);
    Queue(Sw(c.sw));
    EXPECT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 1, nullptr, nullptr), c.rv);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(u32{Shared().u4FpTriesLeft}, c.tries);
  }
}

TEST_F(FpTest, StartThatAcceptsAtOnceResetsTheTriesLeftWithoutAWait) {
  profile_->u4PinStateScope = 1;
  MirrorFp(5, 2);
  Queue(Ok());
  u8 out[64] = {};
  u32 outLen = sizeof out;
  ASSERT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 1, out, &outLen), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(outLen, 0u);  // no answer, no key
  // Back to the limit of 5, not to the 2 that was mirrored before the call.
  EXPECT_EQ(u32{Shared().u4FpTriesLeft}, 5u);
}

TEST_F(FpTest, AcceptedFingerGivesTheKeyAndResetsTheTriesLeft) {
  profile_->u4PinStateScope = 1;
  Bytes key(24);
  for (u8 i = 0; i < 24; ++i) key[i] = static_cast<u8>(0xA0 + i);
  // Three leading bytes and the 24-byte key make 27 bytes, the length at which the parser finds a
  // key.
  const Bytes answer = Concat({Hex("00 00 05"), key});
  for (u32 capacity : {64u, 10u}) {
    SCOPED_TRACE(capacity);
    Token().sent.clear();
    // Mirrored anew in each round, because the success of the round before has already raised the
    // tries to 5 and would hide a missing reset.
    MirrorFp(5, 1);
    Queue(Sw(0x90E0));
    Queue(Sw(0x90E1));  // progress refreshes the dialog and polls on
    Queue(Ok(answer));
    u8 out[64] = {};
    u32 outLen = capacity;
    ASSERT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 1, out, &outLen), 0u);
    EXPECT_EQ(Sent()[0].command, Hex(VerifyCommand(true)));
    EXPECT_EQ(u32{Shared().u4FpTriesLeft}, 5u);
    if (capacity == 64) {
      EXPECT_EQ(Bytes(out, out + outLen), key);
    } else {
      EXPECT_EQ(outLen, 0u);  // too short for the key: none, and still success
    }
  }
  // A null output asks for the key's length.
  MirrorFp(5, 1);
  Queue(Sw(0x90E0));
  Queue(Ok(answer));
  u32 outLen = 0;
  ASSERT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 1, nullptr, &outLen), 0u);
  EXPECT_EQ(outLen, 24u);
}

TEST_F(FpTest, ListsAliasesAndTheAliasRecord) {
  Queue(Ok(ListAnswer(1, {{2, "left"}, {5, "right"}})));
  u8 ids[10] = {};
  u32 count = 1;
  EXPECT_EQ(CosFpEnum(kSlot, kAppIndex, 6, ids, &count), 0xE060300Cu);
  // The list has two entries and the room is for one; the count stays as the caller gave it and
  // does not report the number needed.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Sent()[0].command, Hex("80 57 00 81 03 01 02 01"));
  // Type 6's list is kept: no more commands.
  count = 10;
  ASSERT_EQ(CosFpEnum(kSlot, kAppIndex, 6, ids, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Bytes(ids, ids + 2), Hex("02 05"));
  char alias[17] = {};
  u32 aliasLen = sizeof alias;
  ASSERT_EQ(CosFpGetAlias(kSlot, kAppIndex, 6, 5, alias, &aliasLen), 0u);
  // The length that comes back is that of the text, 5 here, without the closing zero.
  EXPECT_EQ(std::string(alias, aliasLen), "right");
  aliasLen = sizeof alias;
  // Finger 3 is absent from the kept list, so this is answered without a command, as the total of
  // one at the end of this part confirms.
  EXPECT_EQ(CosFpGetAlias(kSlot, kAppIndex, 6, 3, alias, &aliasLen), 0xE0603107u);
  u8 record[233];
  // Filled with a non-zero pattern so that a missing closing zero or an unwritten field does not
  // pass by luck.
  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(CosFpEnumAlias(kSlot, kAppIndex, 6, record), 0u);
  u32 word = 0;
  std::memcpy(&word, record + 8, 4);
  EXPECT_EQ(word, 6u);
  std::memcpy(&word, record + 12, 4);
  EXPECT_EQ(word, 2u);
  // The finger numbers lie 22 bytes apart, at 17 and 39, each with its alias in the bytes after
  // it.
  EXPECT_EQ(record[17], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 18)), "left");
  EXPECT_EQ(record[39], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record + 40)), "right");
  EXPECT_EQ(Sent().size(), 1u);
  // Type 7's list is read every time.
  Token().sent.clear();
  Queue(Ok(ListAnswer(0, {{12, "twelve"}})));
  aliasLen = sizeof alias;
  // Finger 12 is in the list just queued, and yet the answer is the one for an absent finger. The
  // command is sent all the same.
  EXPECT_EQ(CosFpGetAlias(kSlot, kAppIndex, 7, 12, alias, &aliasLen), 0xE0603107u);
  Queue(Sw(0x6A83));
  EXPECT_EQ(CosFpGetAlias(kSlot, kAppIndex, 7, 1, alias, &aliasLen), 0xE0603107u);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].command, Hex("80 57 00 81 03 01 02 00"));
}

TEST_F(FpTest, DeletionAndAliasChangeDropTheKeptList) {
  KeepList(3);
  MirrorFp(5, 5);
  Queue(Ok());
  // With finger 255 the command carries the id and the kind but no finger number, and both the
  // list and the mirrored state are dropped.
  ASSERT_EQ(CosFpUnregister(kSlot, kAppIndex, 6, 255), 0u);
  EXPECT_EQ(Sent()[0].command, Hex("80 57 04 00 03 01 02 01"));
  EXPECT_EQ(state_->astFp[0].szAppName[0], '\0');
  EXPECT_EQ(Shared().u4Flags & COS_APP_FLAG_FP_INFO, 0u);

  Token().sent.clear();
  KeepList(3);
  Queue(Ok());
  ASSERT_EQ(CosFpSetAlias(kSlot, kAppIndex, 6, 1, "B"), 0u);
  EXPECT_EQ(Spaced(Sent()[0].command),
            Spaced(Hex("80 57 0B 01 14 01 02 01 01 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(state_->astFp[0].szAppName[0], '\0');

  // A failed deletion keeps everything.
  Token().sent.clear();
  KeepList(3);
  Queue(Sw(0x6A88));
  EXPECT_EQ(CosFpUnregister(kSlot, kAppIndex, 6, 1), 0xE0616A88u);
  EXPECT_EQ(state_->astFp[0].u1Count, 3);
}

// The 28 data bytes (1C) are the id, the kind, a hash code, the first 8 key bytes and the first 16
// of the 32 MAC bytes. The MAC is keyed with the full 24 bytes.
TEST_F(FpTest, HmacCheckSendsTheKeyHeadAndTheMacOfTheTokensChallenge) {
  const Bytes challenge = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  Bytes key(24);
  for (u8 i = 0; i < 24; ++i) key[i] = static_cast<u8>(i * 7 + 1);
  u8 mac[32] = {};
  unsigned macLen = sizeof mac;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), 24, challenge.data(), challenge.size(), mac, &macLen),
            nullptr);
  const Bytes data = Concat({Bytes(key.begin(), key.begin() + 8), Bytes(mac, mac + 16)});
  const Bytes command = Concat({Hex("80 57 0D 00 1C 01 02 01"), {CosHashCode(0x80000003u)}, data});
  const struct {
    Reply reply;
    // Two answers are translated and not just added to the base: 6300 is reported as 63C0, and
    // 6A83 gets a driver code.
    u32 rv;
  } cases[] = {{Ok(), 0}, {Sw(0x6300), 0xE06163C0u}, {Sw(0x6A83), 0xE060300Du}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rv);
    Token().sent.clear();
    Queue(Ok(challenge));
    Queue(c.reply);
    EXPECT_EQ(CosFpVerifyHmac(kSlot, kAppIndex, 6, key.data(), 24), c.rv);
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[0].mode, kChannel);
    EXPECT_EQ(Spaced(Sent()[1].command), Spaced(command));
  }
}

// Both arguments are added and multiplied by 1000, modulo 2^32. In the last case 0xFFFFFFF0 + 0x20
// wraps to 16, hence 16000.
TEST(CosFpDeadline, IsThirtyTwoBitArithmetic) {
  EXPECT_EQ(CosFpDeadline(1000, 30), 1030000u);
  // 4294968 x 1000 = 4294968000 = 2^32 + 704.
  EXPECT_EQ(CosFpDeadline(4294968, 0), 704u);
  // The sum wraps too.
  EXPECT_EQ(CosFpDeadline(0xFFFFFFF0u, 0x20), 16000u);
}

// Fewer than three bytes are refused unless there are none, which is a valid answer with nothing
// judged. The key needs 27 bytes; with 26 the call still succeeds and the key stays null.
TEST(CosFpWaitAnswer, LengthsAreCheckedBeforeAnyByteIsRead) {
  BlkCosFpWaitAnswerTag out;
  const u8 rejected[] = {1, 0, 3};
  ASSERT_EQ(CosFpParseWaitAnswer(rejected, 3, &out), 0u);
  EXPECT_EQ(out.judged, 1u);
  EXPECT_EQ(out.triesLeft, 3u);
  EXPECT_EQ(out.key, nullptr);
  EXPECT_EQ(CosFpParseWaitAnswer(rejected, 2, &out), 0xE0602001u);
  const u8 done[27] = {0, 0, 5};
  ASSERT_EQ(CosFpParseWaitAnswer(done, 27, &out), 0u);
  // The key is a pointer into the caller's answer, not a copy, so that buffer must outlive its
  // use.
  EXPECT_EQ(out.key, done + 3);
  ASSERT_EQ(CosFpParseWaitAnswer(done, 26, &out), 0u);
  EXPECT_EQ(out.key, nullptr);
  ASSERT_EQ(CosFpParseWaitAnswer(nullptr, 0, &out), 0u);
  EXPECT_EQ(out.judged, 0u);
  EXPECT_EQ(CosFpParseWaitAnswer(nullptr, 3, &out), 0xE0603004u);
}

}  // namespace
