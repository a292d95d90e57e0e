// Fixture of the container suites: the slot layer started, one token plugged
// and an application of known PINs created on it, the user PIN verified and
// cached. A suite puts its driver entries in place in BeforeStart, so that
// the token object takes them.
#ifndef SLOT_CNT_FIXTURE_H
#define SLOT_CNT_FIXTURE_H

#include <string>
#include <vector>

#include "SlotLayerFixture.h"

namespace slottest {

class SlotCntAppTest : public SlotLayerTest {
 protected:
  static constexpr const char* kSo = "87654321";
  static constexpr const char* kUser = "123456";
  static const u8* P(const char* s) { return reinterpret_cast<const u8*>(s); }
  static u32 L(const char* s) { return static_cast<u32>(std::char_traits<char>::length(s)); }

  virtual void BeforeStart() {}

  void SetUp() override {
    SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    BeforeStart();
    Start();
    device_ = bench_.Plug(Token(2));
    ASSERT_NE(device_, 0u);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    ASSERT_EQ(SlotAppCreate(slot_, kAppName, P(kSo), L(kSo), 10, P(kUser), L(kUser), 6, 0xFF,
                            &app_),
              0u);
    ASSERT_EQ(SlotVerifyPin(app_, 1, P(kUser), L(kUser)), 0u);
    ASSERT_EQ(SlotCachePinSet(app_, P(kUser), L(kUser)), 0u);
    ClearLog();
  }
  // A new container of the application, and a public key of a container.
  u32 Container(const std::string& name) {
    u32 handle = 0;
    EXPECT_EQ(SlotCntCreate(app_, name.c_str(), &handle), 0u);
    return handle;
  }
  BlkAsymKeyTag PublicKey(u32 cnt, u32 keySpec) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(SlotCntReadPubKey2(cnt, keySpec, &key), 0u);
    return key;
  }
  size_t Logged() { return bench_.CommandLog(device_).size(); }
  void ClearLog() { bench_.CommandLog(device_, true); }

  static constexpr const char* kAppName = "CNTAPP";
  uint32_t device_ = 0;
  u32 slot_ = 0;
  u32 app_ = 0;
};

}  // namespace slottest

#endif
