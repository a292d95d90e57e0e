// Token selection with the headless answerer in the dialog service's place:
// several initialised tokens are offered by their "SN: ... Name: ..." texts and
// the user's choice names the slot; a single one is taken without a dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "KvProfile.h"
#include "SlotLayerFixture.h"
#include "UiBridgeFixture.h"
#include "UiClient.h"

namespace {

constexpr u32 kDialogSelect = 0x10000u + 9;
constexpr size_t kBodyOffset = 312;

// The token information the driver reports per slot.
std::map<u32, bool> g_initialised;
u32 TokenInfo(u32 slot, BlkTokenInfoTag* info) {
  const std::string label = "Label" + std::to_string(slot);
  const std::string serial = "SN000" + std::to_string(slot);
  std::memcpy(info->achLabel, label.data(), label.size());
  info->u4LabelLen = static_cast<u32>(label.size());
  std::memcpy(info->achSerial, serial.data(), serial.size());
  info->u4SerialLen = static_cast<u32>(serial.size());
  info->u4Flags = g_initialised[slot] ? 0x400u : 0x4u;
  return 0;
}

std::string Text(u32 slot) {
  return "SN: SN000" + std::to_string(slot) + " Name: Label" + std::to_string(slot);
}

std::string Hex(const std::string& text) {
  std::string hex;
  char byte[3];
  for (const unsigned char c : text) {
    std::snprintf(byte, sizeof byte, "%02X", c);
    hex += byte;
  }
  return hex + "00";
}

class SlotSelect : public kvui::UiBridgeTest {
 protected:
  void SetUp() override {
    kvui::UiBridgeTest::SetUp();
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    kvtest::ClearCosEntries();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetTokenInfo>(&TokenInfo);
    g_initialised.clear();
    // The bridge names its channel by the profile's product number: the
    // test's own, so that suites running side by side meet only their own
    // answerer.
    BlkProfileTag* profile = nullptr;
    ASSERT_EQ(LoadConfig(&profile), 0u);
    profile_ = profile;
    savedProductId_ = profile->u4ProductId;
    profile->u4ProductId = uiId_;
    ASSERT_EQ(SlotLibInit(), 0u);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SlotLibFinal(), 0u);
    }
    if (profile_) profile_->u4ProductId = savedProductId_;
    kvtest::ClearCosEntries();
    kvui::UiBridgeTest::TearDown();
    EXPECT_TRUE(bench_.Stop());
  }

  std::vector<u32> PlugTokens(int n) {
    for (int i = 0; i < n; ++i) EXPECT_NE(bench_.Plug(slottest::Token(static_cast<uint8_t>(2 + i))), 0u);
    u32 slots[32];
    u32 count = 0;
    EXPECT_EQ(SlotList(1, slots, &count), 0u);
    return std::vector<u32>(slots, slots + count);
  }

  // The texts of the selection requests the answerer received.
  std::vector<std::vector<std::string>> Offered() const {
    std::vector<std::vector<std::string>> offers;
    for (const auto& block : Requests()) {
      if (kvui::ReadU32(block, 4) != kDialogSelect) continue;
      std::vector<std::string> texts;
      size_t at = kBodyOffset;
      while (at < kBodyOffset + 2048 && block.at(at) != 0) {
        const std::string text(reinterpret_cast<const char*>(&block[at]));
        texts.push_back(text);
        at += text.size() + 1;
      }
      offers.push_back(texts);
    }
    return offers;
  }

  vt::Bench bench_;
  bool started_ = false;
  BlkProfileTag* profile_ = nullptr;
  u32 savedProductId_ = 0;
};

TEST_F(SlotSelect, SeveralTokensAskTheUserWithTheirTexts) {
  KV_ANSWERER_ONLY("the service has no token selection dialog; uses raw=");
  const std::vector<u32> slots = PlugTokens(2);
  ASSERT_EQ(slots.size(), 2u);
  g_initialised[slots[0]] = g_initialised[slots[1]] = true;
  // One answer per dialog, consumed in order.
  Script("select x raw=2360:" + Hex(Text(slots[1])) + "\nselect x raw=2360:" +
         Hex("SN: nobody Name: none") + "\ncancel\n");
  u32 chosen = 0;
  EXPECT_EQ(SlotSelectToken(&chosen), 0u);
  EXPECT_EQ(chosen, slots[1]);
  EXPECT_EQ(Offered(), (std::vector<std::vector<std::string>>{{Text(slots[0]), Text(slots[1])}}));

  // A chosen text that names no candidate, and a cancelled dialog.
  EXPECT_EQ(SlotSelectToken(&chosen), 0xE0FFFFFFu);
  EXPECT_EQ(SlotSelectToken(&chosen), 0xE0603007u);
}

TEST_F(SlotSelect, OneInitialisedTokenIsTakenWithoutADialog) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  const std::vector<u32> slots = PlugTokens(2);
  ASSERT_EQ(slots.size(), 2u);
  g_initialised[slots[1]] = true;
  u32 chosen = 0;
  EXPECT_EQ(SlotSelectToken(&chosen), 0u);
  EXPECT_EQ(chosen, slots[1]);
  EXPECT_TRUE(Requests().empty());
  // The start bound the dialog bridge with the no-UI value 0 of the slot
  // hook, which reaches for the dialog service at once: one answerer starts.
  EXPECT_TRUE(WaitForAnswerers(1));
  EXPECT_EQ(AnswererPids().size(), 1u);

  g_initialised.clear();
  EXPECT_EQ(SlotSelectToken(&chosen), 0xE0601001u);
}

TEST_F(SlotSelect, TheInitFlagsHookDecidesTheNoUiValue) {
  // A profile that asks for no dialogs: the slot hook of this build still
  // binds the dialog bridge with the no-UI value 0.
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  ASSERT_EQ(SlotLibFinal(), 0u);
  started_ = false;
  const u32 saved = profile->u4NoUi;
  profile->u4NoUi = 1;
  const u32 rv = SlotLibInit();
  profile->u4NoUi = saved;
  ASSERT_EQ(rv, 0u);
  started_ = true;
  EXPECT_FALSE(uibridge::UiNoUiSelected());
}

}  // namespace
