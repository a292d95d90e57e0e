// The fingerprint operations' confirmation dialog, shown by the headless
// answerer (a second process started through the bridge's own start path)
// while the driver polls the scripted token: the answerer's log shows the
// dialog opened with the enrolment's body, refreshed with each progress step
// the token reports and closed; a rejected finger refreshes the dialog with
// the rejection and each attempt has its own dialog; a dialog the user
// cancels ends the poll with the cancel code and tells the token to stop.
#include <cstring>
#include <ctime>
#include <string>

#include "CosApduFp.h"
#include "CosContext.h"
#include "CosFpInternal.h"
#include "CosFunList.h"
#include "CosContextFixture.h"
#include "KvDevSlot.h"
#include "KvProfile.h"
#include "UiBridgeFixture.h"

using namespace costest;

namespace {

constexpr u32 kAppIndex = 1;
constexpr u32 kAppId = 0x0102;
constexpr u32 kCmdUpdate = 1;
constexpr u32 kCmdEnd = 2;
constexpr u32 kCmdStatus = 3;
constexpr u32 kCmdConfirm = 0x10004;
const char* const kCancel = "80 57 05 00 00";

class FpDialogTest : public kvui::UiBridgeTest {
 protected:
  void SetUp() override {
    kvui::UiBridgeTest::SetUp();
    Token() = costest::Script();
    BlkCosDeviceInfoTag info{};
    info.u2MaxPiece = 1024;
    ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, &info, sizeof info), 0u);
    ASSERT_NO_FATAL_FAILURE(MakeContext(&state_, &ctx_));
    OpenAppIn(ctx_, state_.get(), kAppIndex, "APP", kAppId);
    BlkCosSharedAppTag& shared = state_->astApp[0];
    shared.u4FpRetryLimit = 5;
    shared.u4FpTriesLeft = 5;
    shared.u4Flags |= COS_APP_FLAG_FP_INFO;
    state_->stInfo.u4HardwareMajor = 2;
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    ASSERT_EQ(LoadConfig(&profile_), 0u);
    saved_ = *profile_;
    profile_->au4ConfigValue15[0] = 30;
    profile_->au4ConfigValue16[0] = 20;
    profile_->u4PinStateScope = 0;
    BlkDevSettingsTag settings{};
    ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEV_SETTINGS, &settings, sizeof settings), 0u);
    ASSERT_EQ(Init(), 1u);
  }
  void TearDown() override {
    EXPECT_TRUE(Token().replies.empty()) << "scripted answers left unused";
    *profile_ = saved_;
    DevSlotSetAttr(kSlot, COS_ATTR_DEV_SETTINGS, nullptr, 0);
    DevSlotSetAttr(kSlot, COS_ATTR_CONTEXT, nullptr, 0);
    DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
    kvui::UiBridgeTest::TearDown();
  }
  void Queue(Reply reply) { Token().replies.push_back(std::move(reply)); }
  // The dialog requests the answerer logged but the status polls: the
  // dialog's begin and refreshes with a body word, its end.
  std::vector<std::vector<unsigned char>> Dialogs() const {
    std::vector<std::vector<unsigned char>> out;
    for (auto& block : Requests())
      if (kvui::ReadU32(block, UI_OFF_COMMAND) != kCmdStatus) out.push_back(std::move(block));
    return out;
  }
  std::vector<std::pair<u32, u32>> Commands(u32 bodyWord) const {
    std::vector<std::pair<u32, u32>> out;
    for (const auto& block : Dialogs()) {
      const u32 command = kvui::ReadU32(block, UI_OFF_COMMAND);
      out.emplace_back(command, command == kCmdEnd ? 0 : kvui::ReadU32(block, UI_OFF_BODY + bodyWord));
    }
    return out;
  }

  std::unique_ptr<BlkCosSharedStateTag> state_;
  BlkCosDeviceContextTag* ctx_ = nullptr;
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
};

using Sequence = std::vector<std::pair<u32, u32>>;

TEST_F(FpDialogTest, EnrolmentKeepsTheDialogOpenAndRefreshesItWithProgress) {
  Script("ok hold\n");
  for (const Reply& r : {Sw(0x90E0), Sw(0x90F0), Sw(0x90E1), Sw(0x90F0), Sw(0x90E2), Ok()})
    Queue(r);
  const u32 before = static_cast<u32>(std::time(nullptr));
  ASSERT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "A"), 0u);
  const u32 after = static_cast<u32>(std::time(nullptr));
  // Opened (body word 12 none), refreshed with E1 and E2 in word 12, closed.
  EXPECT_EQ(Commands(12), (Sequence{{kCmdConfirm, 0}, {kCmdUpdate, 0xE1}, {kCmdUpdate, 0xE2},
                                    {kCmdEnd, 0}}));
  const auto blocks = Dialogs();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(kvui::ReadU32(blocks[0], UI_OFF_BODY), 15u);  // the enrolment's dialog
  EXPECT_EQ(kvui::ReadU32(blocks[0], UI_OFF_BODY + 3100), 30u);
  // The deadline: (now + 30) x 1000 in 32-bit arithmetic, "now" being any
  // second during the call (a loaded machine may take seconds over it).
  const u32 deadline = kvui::ReadU32(blocks[0], UI_OFF_BODY + 8);
  bool within = false;
  for (u32 second = before; second <= after && !within; ++second)
    within = deadline == CosFpDeadline(second, 30);
  EXPECT_TRUE(within) << deadline << " for a call from " << before << " to " << after;
}

TEST_F(FpDialogTest, EachRejectedAttemptHasItsOwnDialog) {
  Script("ok hold\nok hold\n");
  for (const char* answer : {"01 00 04", "01 00 03"}) {
    Queue(Sw(0x90E0));
    Queue(Ok(Hex(answer)));
  }
  EXPECT_EQ(CosFpVerify(kSlot, kAppIndex, 6, 2, nullptr, nullptr), 0xE06163CFu);
  EXPECT_EQ(Commands(12), (Sequence{{kCmdConfirm, 0x90E0},
                                    {kCmdUpdate, 0xE06163CFu},
                                    {kCmdEnd, 0},
                                    {kCmdConfirm, 0x90E0},
                                    {kCmdUpdate, 0xE06163CFu},
                                    {kCmdEnd, 0}}));
  // Tries left and attempt number of the second dialog.
  const auto blocks = Dialogs();
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(kvui::ReadU32(blocks[3], UI_OFF_BODY), 16u);
  EXPECT_EQ(kvui::ReadU32(blocks[3], UI_OFF_BODY + 16), 4u);
  EXPECT_EQ(kvui::ReadU32(blocks[3], UI_OFF_BODY + 20), 1u);
  EXPECT_EQ(u32{state_->astApp[0].u4FpTriesLeft}, 3u);
}

TEST_F(FpDialogTest, CancelledDialogEndsThePollAndStopsTheToken) {
  // Running at the first status poll, cancelled at the second.
  Script("cancel polls=2\n");
  Queue(Sw(0x90E0));
  Queue(Sw(0x90F0));
  Queue(Sw(0x6FF8));  // the token's answer to the cancel
  EXPECT_EQ(CosFpRegister(kSlot, kAppIndex, 6, 0, 0, "A"), 0xE0603007u);
  ASSERT_EQ(Token().sent.size(), 3u);
  EXPECT_EQ(Token().sent[2].command, Hex(kCancel));
  EXPECT_EQ(Log("terminate").size(), 1u) << "the dialog is ended";
}

}  // namespace
