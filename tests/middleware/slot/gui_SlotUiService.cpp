// The slot layer's dialog-driven operations end to end on the virtual token
// with the dialog service itself: the library's bridge starts the service
// (built as a test program) on the test's own X server, and the player types
// into its windows what the script says. The titles of the windows played
// are compared with the table's texts, the results with the token's own
// state and command log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SlotUiTokenFixture.h"

namespace {

using namespace slotui;
using dlgtest::TableText;

constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kWrongPin = 0xE06163C5u;
constexpr u32 kTitleVerify = 0x0021007A, kTitleMessage = 0x0021009C, kTitleUnblock = 0x0021007B,
              kTitleChangePin = 0x0021007C, kTitleChangeLabel = 0x00210099;

class SlotUiService : public SlotUiTokenTest {
 protected:
  void SetUp() override {
    // This suite always plays the dialog service itself.
    ASSERT_EQ(setenv("KVTEST_UI_SERVICE", "real", 1), 0);
    SlotUiTokenTest::SetUp();
  }

  // The titles of the windows the player answered, in order.
  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const std::string& line : Played()) titles.push_back(line.substr(0, line.find('\t')));
    return titles;
  }
};

TEST_F(SlotUiService, RightPinTypedVerifies) {
  SetPolicy(2);
  Script("pin " + kUser + "\n");
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_EQ(Verifies(), 1u);
  EXPECT_EQ(Titles(), std::vector<std::string>{TableText(kTitleVerify)});
}

// The wrong PIN brings the service's message; Yes opens the PIN dialog again.
TEST_F(SlotUiService, WrongPinThenYesThenRightPinVerifies) {
  SetPolicy(2);
  Script("pin 00000000\nbutton 1\npin " + kUser + "\n");
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_EQ(Verifies(), 2u);
  EXPECT_EQ(Titles(), (std::vector<std::string>{TableText(kTitleVerify), TableText(kTitleMessage),
                                                TableText(kTitleVerify)}));
  EXPECT_EQ(TriesLeft(), 6u);  // the right PIN gave the try back
}

TEST_F(SlotUiService, CancelAnswersCancelledWithoutACommand) {
  SetPolicy(2);
  Script("cancel\n");
  EXPECT_EQ(UiVerify(), kCancelled);
  EXPECT_EQ(Verifies(), 0u);
  EXPECT_EQ(Titles(), std::vector<std::string>{TableText(kTitleVerify)});
}

TEST_F(SlotUiService, ChangedPinIsTheTokensNewPin) {
  const std::string newPin = "a1b2c3d4";
  Script("change " + kUser + " " + newPin + "\n");
  EXPECT_EQ(SlotUiChangePin(handle_, 1), 0u);
  EXPECT_EQ(Titles(), std::vector<std::string>{TableText(kTitleChangePin)});
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), kWrongPin);
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(newPin), L(newPin)), 0u);
}

// The service answers the configured default user PIN as the new one.
TEST_F(SlotUiService, UnblockedUserPinIsTheConfiguredDefault) {
  const std::string defaultPin = dlgtest::DefaultUserPinSetting(KV_CONFIG_SETTINGS_FILE);
  ASSERT_FALSE(defaultPin.empty()) << "no KV_DEFAULT_USER_PIN in " << KV_CONFIG_SETTINGS_FILE;
  const std::string wrong = "00000000";
  u32 rv = 0;
  for (int i = 0; i < 6; ++i) rv = SlotVerifyPin(handle_, 1, P(wrong), L(wrong));
  ASSERT_TRUE(rv == 0xE06163C0u || rv == 0xE0616983u) << std::hex << rv;
  Script("unblock " + kSo + "\n");
  EXPECT_EQ(SlotUiUnblockPin(handle_), 0u);
  EXPECT_EQ(Titles(), std::vector<std::string>{TableText(kTitleUnblock)});
  // Compared by the token, without printing the setting.
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(defaultPin), L(defaultPin)), 0u);
}

TEST_F(SlotUiService, TypedLabelIsTheTokensNewLabel) {
  Script("label Token-7x\n");
  EXPECT_EQ(SlotUiChangeLabel(handle_ & 0xFF), 0u);
  EXPECT_EQ(Titles(), std::vector<std::string>{TableText(kTitleChangeLabel)});
  const BlkTokenInfoTag info = TokenInfo();
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), "Token-7x");
}

}  // namespace
