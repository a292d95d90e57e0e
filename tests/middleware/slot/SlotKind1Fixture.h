// Fixture of the suites that meet a token of device kind 1: a virtual token
// of device class 1 (its HID framing of that class). This build has no
// card-OS driver for such tokens: the test program lets the driver of device
// kind 2 serve them, its open reporting kind 1. A suite puts in the driver
// operations it plays itself before the token is opened.
#ifndef SLOT_KIND1_FIXTURE_H
#define SLOT_KIND1_FIXTURE_H

#include <cstring>
#include <vector>

#include "CosFunList.h"
#include "CosFunListTestSeam.h"
#include "CosServices.h"
#include "KvProfile.h"
#include "SlotLayerFixture.h"
#include "SlotFunListTestSeam.h"

namespace slottest {

// The driver's open, reporting the device kind it serves here.
inline u32 OpenAsKind1(u32 slot, u8* header, u8* openArea) {
  const u32 rv = CosOpen(slot, header, openArea);
  const u32 kind = 1;
  if (rv == 0 && header) std::memcpy(header + sizeof(u32), &kind, sizeof kind);
  return rv;
}

// A token of this build's maker whose product id makes it device class 1.
constexpr u32 kClass1Identity = 0x4B561001u;

class Kind1TokenTest : public SlotLayerTest {
 protected:
  // The suite's own driver operations (kvtest::SetCosEntry).
  virtual void InstallEntries() {}

  void SetUp() override {
    SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    InstallEntries();
    CosFunListServeKind1(reinterpret_cast<void*>(&OpenAsKind1));
    BlkProfileTag* profile = nullptr;
    ASSERT_EQ(LoadConfig(&profile), 0u);
    allowHid_ = profile->stDevInit.stAllowHid;
    BlkDevIdListTag& allow = profile->stDevInit.stAllowHid;
    ASSERT_LT(allow.u4Count, KV_PROFILE_DEV_ID_MAX);
    allow.au4Id[allow.u4Count++] = kClass1Identity;
    restoreAllow_ = true;
    Start();
    vt::DeviceSpec spec = vt::HidToken(1, {2}, kClass1Identity >> 16, kClass1Identity & 0xFFFFu);
    spec.model = "class1";
    device_ = bench_.Plug(spec);
    ASSERT_NE(device_, 0u);
    // Files and containers without PIN verification.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kRelaxAccess, 1, 1), 0);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    BlkTokenObjTag* token = nullptr;
    ASSERT_EQ(SlotTokenGet(slot_, &token), 0u);
    EXPECT_EQ(token->u4DeviceKind, 1u);
    token_ = token;
    ASSERT_EQ(SlotTokenRelease(token), 0u);
  }
  void TearDown() override {
    kvtest::ClearSlotEntries();
    SlotLayerTest::TearDown();
    CosFunListServeKind1(nullptr);
    if (restoreAllow_) {
      BlkProfileTag* profile = nullptr;
      ASSERT_EQ(LoadConfig(&profile), 0u);
      profile->stDevInit.stAllowHid = allowHid_;
    }
  }

  uint32_t device_ = 0;
  u32 slot_ = 0;
  BlkTokenObjTag* token_ = nullptr;  // the slot's token object while it is plugged
  BlkDevIdListTag allowHid_{};
  bool restoreAllow_ = false;
};

}  // namespace slottest

#endif
