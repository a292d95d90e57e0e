// Fixture of the suites that call the token access layer and the object
// store in process: the slot function list bound, the user logged in, the
// profile's application set to the token's and the application cache made.
#ifndef P11_APP_TOKEN_FIXTURE_H
#define P11_APP_TOKEN_FIXTURE_H

#include <cstdio>

#include "P11Token.h"
#include "SlotUiTokenFixture.h"
#include "XSlot.h"

namespace p11test {

class AppTokenTest : public slotui::SlotUiTokenTest {
 protected:
  void SetUp() override {
    slotui::SlotUiTokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(XSlotLibInit(), 0u);
    bound_ = true;
    ASSERT_EQ(XSlotVerifyPin(handle_, 1, slotui::P(slotui::kUser), slotui::L(slotui::kUser)), 0u);
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  slotui::kApp.c_str());
    ASSERT_EQ(P11AppCacheCreate(), 0u);
    slot_ = handle_ & 0xFF;
  }
  void TearDown() override {
    P11AppCacheFree();
    if (bound_) XSlotLibFinal();
    slotui::SlotUiTokenTest::TearDown();
  }

  bool bound_ = false;
  u32 slot_ = 0;
};

}  // namespace p11test

#endif
