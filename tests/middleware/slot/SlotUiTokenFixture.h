// Fixture of the dialog-driven slot suites on the virtual token: the slot
// layer started with a dialog channel of the test's own (named by the
// profile's product number), one token with an application whose PINs are
// known, and the token's command log.
#ifndef SLOT_UI_TOKEN_FIXTURE_H
#define SLOT_UI_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "KvProfile.h"
#include "SlotLayerFixture.h"
#include "UiBridgeFixture.h"

namespace slotui {

constexpr u8 kInsVerify = 0x18;
constexpr u32 kOperation = 3;  // a key use whose policy the test sets
const std::string kSo = "87654321", kUser = "123456", kApp = "PINAPP";

inline const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
inline u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

class SlotUiTokenTest : public kvui::UiBridgeTest {
 protected:
  // What a suite puts in place before the slot layer starts (entries of
  // the card-OS table, clocks).
  virtual void BeforeLibInit() {}
  // The virtual token's model.
  virtual const char* TokenModel() const { return "token"; }

  void SetUp() override {
    kvui::UiBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    kvtest::ClearCosEntries();
    BlkProfileTag* profile = nullptr;
    ASSERT_EQ(LoadConfig(&profile), 0u);
    profile_ = profile;
    saved_ = *profile;
    // The channel is named by the product number: the test's own.
    profile->u4ProductId = uiId_;
    BeforeLibInit();
    ASSERT_EQ(SlotLibInit(), 0u);
    started_ = true;
    ASSERT_NO_FATAL_FAILURE(
        slottest::PlugTokenWithApp(bench_, kApp, kSo, kUser, 6, &device_, &handle_, TokenModel()));
    // The driver's summary of the token, read once as every client does.
    TokenInfo();
    ClearTokenLog();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SlotLibFinal(), 0u);
    }
    if (profile_) *profile_ = saved_;
    kvtest::ClearCosEntries();
    kvui::UiBridgeTest::TearDown();
    EXPECT_TRUE(bench_.Stop());
  }

  void SetPolicy(u32 mode) { profile_->astConfirmPolicy[kOperation].u4Mode = mode; }
  u32 UiVerify(u32 type = 1) {
    const BlkUiVerifyPinOptionTag options = {0, kOperation};
    return SlotUiVerifyPin(handle_, type, &options);
  }
  u32 TriesLeft() {
    u32 left = 99;
    EXPECT_EQ(SlotGetPinInfo(handle_, 1, nullptr, &left, nullptr), 0u);
    return left;
  }
  BlkTokenInfoTag TokenInfo() {
    BlkTokenInfoTag info{};
    info.u4Size = SLOT_TOKEN_INFO_SIZE;
    info.u4Version = SLOT_TOKEN_INFO_VERSION;
    EXPECT_EQ(SlotGetTokenInfo(handle_ & 0xFF, &info), 0u);
    return info;
  }
  void ClearTokenLog() { bench_.CommandLog(device_, true); }
  u32 Verifies() { return bench_.CommandCount(device_, kInsVerify); }

  vt::Bench bench_;
  bool started_ = false;
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
  uint32_t device_ = 0;
  u32 handle_ = 0;
};

}  // namespace slotui

#endif
