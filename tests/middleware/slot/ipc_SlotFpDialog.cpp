// The slot layer's fingerprint operations on the virtual token's sensor,
// with the headless answerer in the dialog service's place: an enrolment
// of finger 0 with alias "A" (the token receives the 29-byte command) while
// the answerer's log shows the dialog opened, refreshed with each progress
// touch and closed; the refusals of an index beyond 9 and of an enrolled
// index; the list, the alias and the removal of all; and a dialog the user
// cancels while the sensor waits, which ends the poll with the cancel code
// and stops the token's wait; on the token model with a fingerprint sensor,
// a verification that caches the token's key, proved later by the PIN
// cache's fingerprint branch without a dialog; a fingerprint blocked by
// wrong fingers that the user PIN's verification, change or unblock gives
// its tries back, shown by the library and proved by the token taking the
// enrolled finger again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SlotUiTokenFixture.h"
#include "VtWire.h"

namespace {

constexpr u8 kInsFingerprint = 0x57;
constexpr u32 kCmdUpdate = 1;
constexpr u32 kCmdEnd = 2;
constexpr u32 kCmdStatus = 3;
constexpr u32 kCmdConfirm = 0x10004;

class SlotFpDialogTest : public slotui::SlotUiTokenTest {
 protected:
  const char* TokenModel() const override { return "fingertoken"; }
  void Sensor(vt::VtSensorEvent event, u32 times = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event),
                                 times),
              0);
  }
  // The dialog requests but the status polls: command and body word 12.
  std::vector<std::pair<u32, u32>> Dialogs() const {
    std::vector<std::pair<u32, u32>> out;
    for (const auto& block : Requests()) {
      const u32 command = kvui::ReadU32(block, UI_OFF_COMMAND);
      if (command == kCmdStatus) continue;
      out.emplace_back(command, command == kCmdEnd ? 0 : kvui::ReadU32(block, UI_OFF_BODY + 12));
    }
    return out;
  }
  std::vector<vt::VtCommandRecord> FpCommands() {
    std::vector<vt::VtCommandRecord> out;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
      if (r.ins == kInsFingerprint) out.push_back(r);
    return out;
  }
  std::vector<u8> Fingers(u32 type) {
    u8 ids[16] = {};
    u32 count = sizeof ids;
    EXPECT_EQ(SlotFpEnum(handle_, type, ids, &count), 0u);
    return std::vector<u8>(ids, ids + count);
  }
};

using Sequence = std::vector<std::pair<u32, u32>>;

TEST_F(SlotFpDialogTest, EnrolmentShowsTheDialogThroughItsTouches) {
  Script("ok hold\n");
  Sensor(vt::VtSensorEvent::kProgress, 2);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(SlotFpRegister(handle_, 6, 0, 0, "A"), 0u);
  EXPECT_EQ(Dialogs(), (Sequence{{kCmdConfirm, 0}, {kCmdUpdate, 0xE1}, {kCmdUpdate, 0xE1},
                                 {kCmdEnd, 0}}));
  const auto blocks = Requests();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(kvui::ReadU32(blocks[0], UI_OFF_BODY), 15u);  // the enrolment's dialog
  const std::vector<vt::VtCommandRecord> sent = FpCommands();
  ASSERT_GE(sent.size(), 2u);
  // The list the slot layer checks, then the enrolment: 5 header bytes and
  // 24 data bytes, through the secure session.
  EXPECT_EQ(sent[0].p1, 0x00);
  EXPECT_EQ(sent.back().p1, 0x02);
  EXPECT_EQ(sent.back().p2, 0x01);
  EXPECT_EQ(sent.back().lc, 24u);
  EXPECT_TRUE(sent.back().secured);
  EXPECT_EQ(sent.back().sw, 0x90E0);

  // Index 10 and an enrolled index are refused; neither starts an enrolment.
  EXPECT_EQ(SlotFpRegister(handle_, 6, 10, 0, "B"), 0xE0603004u);
  EXPECT_EQ(SlotFpRegister(handle_, 6, 0, 0, "B"), 0xE0603109u);
  for (const vt::VtCommandRecord& r : FpCommands()) EXPECT_NE(r.p1, 0x02);
  EXPECT_EQ(Fingers(6), std::vector<u8>{0});
  char alias[17] = {};
  u32 length = sizeof alias;
  ASSERT_EQ(SlotFpGetAlias(handle_, 6, 0, alias, &length), 0u);
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(alias, "A");
  ASSERT_EQ(SlotFpUnregister(handle_, 6, 255), 0u);
  EXPECT_EQ(Fingers(6), std::vector<u8>{});
}

TEST_F(SlotFpDialogTest, CancelWhileTheSensorWaitsEndsThePollAndTheTokensWait) {
  // Running at the first status poll, cancelled at the second.
  Script("cancel polls=2\n");
  EXPECT_EQ(SlotFpRegister(handle_, 7, 3, 0, "C"), 0xE0603007u);
  const std::vector<vt::VtCommandRecord> sent = FpCommands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().p1, 0x05);
  EXPECT_EQ(sent.back().sw, 0x6FF8);  // the token was still waiting
  EXPECT_EQ(Log("terminate").size(), 1u) << "the dialog is ended";
  EXPECT_EQ(Fingers(7), std::vector<u8>{});
}

TEST_F(SlotFpDialogTest, VerifiedFingerIsProvedAgainFromThePinCache) {
  profile_->u4PinStateScope = 1;  // the key is kept in the process's record
  Script("ok hold\nok hold\nok hold\n");
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(SlotFpRegister(handle_, 6, 0, 0, "A"), 0u);
  // A verification with the enrolled finger (one attempt): its key goes to
  // the PIN cache of type 6.
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(SlotSetParamEx(handle_, 8, nullptr, 0, 0x06000001u), 0u);
  const size_t dialogs = Dialogs().size();
  (void)FpCommands();
  // The cache's fingerprint branch proves the finger with the token's HMAC
  // check: no dialog, no sensor.
  ASSERT_EQ(SlotCachePinVerifyEx(handle_, 1), 0u);
  EXPECT_EQ(Dialogs().size(), dialogs);
  const std::vector<vt::VtCommandRecord> sent = FpCommands();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().p1, 0x0D);
  EXPECT_EQ(sent.back().sw, 0x9000);
  // A wrong finger: the tries the token counts down, no key cached anew.
  Sensor(vt::VtSensorEvent::kWrongFinger);
  EXPECT_EQ(SlotSetParamEx(handle_, 8, nullptr, 0, 0x06000001u), 0xE06163CFu);
  u32 limit = 0, tries = 0;
  ASSERT_EQ(SlotGetPinInfo(handle_, 6, &limit, &tries, nullptr), 0u);
  EXPECT_EQ(limit, 5u);
  EXPECT_EQ(tries, 4u);
}

// The user PIN stands behind the user's fingerprint: once wrong fingers
// have used up its tries, proving, changing or unblocking the user PIN
// gives them back, on the token and in what the library reports.
TEST_F(SlotFpDialogTest, UserPinActionsGiveABlockedFingerprintItsTriesBack) {
  using slotui::kSo, slotui::kUser, slotui::L, slotui::P;
  constexpr u32 kVerifyFinger = 0x06000001u, kLimit = 5;
  std::string user = kUser;
  const std::string other = "654321";
  struct Case {
    const char* name;
    std::function<u32()> act;
  };
  const std::vector<Case> cases = {
      {"verification", [&] { return SlotVerifyPin(handle_, 1, P(user), L(user)); }},
      {"change",
       [&] {
         const std::string next = user == kUser ? other : kUser;
         const u32 rv = SlotChangePin(handle_, 1, P(user), L(user), P(next), L(next));
         if (rv == 0) user = next;
         return rv;
       }},
      {"unblock", [&] {
         const u32 rv = SlotUnblockPin(handle_, P(kSo), L(kSo), P(kUser), L(kUser));
         if (rv == 0) user = kUser;
         return rv;
       }}};
  SetPolicy(2);
  std::string script;
  for (int i = 0; i < 64; ++i) script += "ok hold\n";
  Script(script);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(SlotFpRegister(handle_, 6, 0, 0, "A"), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 limit = 0, tries = 0;
    for (u32 i = 0; i < kLimit; ++i) {
      Sensor(vt::VtSensorEvent::kWrongFinger);
      EXPECT_NE(SlotSetParamEx(handle_, 8, nullptr, 0, kVerifyFinger), 0u);
    }
    ASSERT_EQ(SlotGetPinInfo(handle_, 6, &limit, &tries, nullptr), 0u);
    ASSERT_EQ(tries, 0u);
    // Blocked: the token refuses to wait for a finger at all.
    (void)FpCommands();
    EXPECT_EQ(SlotSetParamEx(handle_, 8, nullptr, 0, kVerifyFinger), 0xE0616983u);

    ASSERT_EQ(c.act(), 0u);
    ASSERT_EQ(SlotGetPinInfo(handle_, 6, &limit, &tries, nullptr), 0u);
    EXPECT_EQ(limit, kLimit);
    EXPECT_EQ(tries, kLimit);
    // The dialog-driven verification (a policy that always asks) checks
    // the tries first: it reaches the sensor, which takes the enrolled
    // finger.
    Sensor(vt::VtSensorEvent::kEnrolledFinger);
    EXPECT_EQ(UiVerify(6), 0u);
    const std::vector<vt::VtCommandRecord> sent = FpCommands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().p1, 0x03);
    EXPECT_EQ(sent.back().sw, 0x90E0);
  }
}

}  // namespace
