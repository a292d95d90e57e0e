// Fixture of the suites that call the interface's exports in process on the
// virtual token: the profile's application set to the token's, the library
// initialised, its one slot and a read-write session of the test.
#ifndef P11_EXPORTS_TOKEN_FIXTURE_H
#define P11_EXPORTS_TOKEN_FIXTURE_H

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KvTestSupport.h"
#include "P11Types.h"
#include "SlotUiTokenFixture.h"

namespace p11test {

class ExportsTokenTest : public slotui::SlotUiTokenTest {
 protected:
  void SetUp() override {
    slotui::SlotUiTokenTest::SetUp();
    if (HasFatalFailure()) return;
    std::snprintf(profile_->szDefaultAppName, sizeof profile_->szDefaultAppName, "%s",
                  slotui::kApp.c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    CK_SLOT_ID slots[32];
    CK_ULONG count = 32;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    session_ = Open();
  }
  void TearDown() override {
    if (initialised_) C_Finalize(nullptr);
    slotui::SlotUiTokenTest::TearDown();
  }
  CK_SESSION_HANDLE Open(bool readWrite = true) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot_, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), nullptr,
                            nullptr, &h),
              CKR_OK);
    return h;
  }
  void Login() {
    std::string pin = slotui::kUser;
    ASSERT_EQ(C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()),
              CKR_OK);
  }

  // The attribute's value as the test's session reads it (empty when it is
  // unavailable).
  std::vector<u8> Read(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    std::vector<u8> value(512);
    CK_ATTRIBUTE attr = {type, value.data(), value.size()};
    EXPECT_EQ(C_GetAttributeValue(session_, handle, &attr, 1), CKR_OK);
    value.resize(attr.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attr.ulValueLen);
    return value;
  }
  // Makes call on a thread of its own while the token holds its command
  // number held (the commands before it run as they come; with ran, the held
  // one runs and only its answer waits for a release that never comes), and
  // resets the token once the host polls that command: false when the call
  // never reached it.
  bool CutByReset(uint32_t held, bool ran, const std::function<void()>& call) {
    bool holds = bench_.InjectFault(device_, vt::Fault::kHoldAnswer, ran ? 1 : 0, held + 1) == 0;
    if (holds && held > 0)
      holds = bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, held) == 0;
    if (!holds) return false;
    std::thread caller(call);
    const bool holding = kvtest::WaitUntil([&] { return bench_.AwaitsRelease(device_); });
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset), 0);
    caller.join();
    return holding;
  }

  bool initialised_ = false;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

}  // namespace p11test

#endif
