// The fingerprint functions through their unexported entry points, on the
// virtual token's fingerprint sensor, with the headless answerer in the
// dialog service's place: registration with the alias the function gives,
// the list and presence, verification (finger 0 asks for one finger) and the
// tries a wrong finger counts down to the locked state, removal of all, and
// the refusals of bad finger ids and user types.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SkfInternal.h"
#include "SlotFunListTestSeam.h"
#include "SlotUiTokenFixture.h"
#include "VtWire.h"

namespace {

std::vector<u32> g_verifyArguments;
u32 SetParamEx(u32 handle, u32 paramId, const u8* data, u32 length, u32 argument) {
  if (paramId == 8) g_verifyArguments.push_back(argument);
  return SlotSetParamEx(handle, paramId, data, length, argument);
}

class SkfFpTest : public slotui::SlotUiTokenTest {
 protected:
  const char* TokenModel() const override { return "fingertoken"; }
  void SetUp() override {
    g_verifyArguments.clear();
    kvtest::ClearSlotEntries();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSetParamEx>(&SetParamEx);
    slotui::SlotUiTokenTest::SetUp();
    if (HasFatalFailure()) return;
    u32 size = 0;
    ASSERT_EQ(KvSKF_EnumDev(1, nullptr, &size), SAR_OK);
    const u32 slot = handle_ & 0xFF;
    char name[16] = {};
    SkfDeviceName(slot, 0, name);
    SkfHandleArg dev = nullptr;
    ASSERT_EQ(KvSKF_ConnectDev(name, &dev), SAR_OK);
    SkfAppRec app = {};
    app.u8DevHandle = reinterpret_cast<uintptr_t>(dev);
    app.u4SlotId = slot;
    std::strcpy(app.szName, slotui::kApp.c_str());
    app.u4SlotApp = handle_;
    ASSERT_EQ(SkfNewAppHandle(&app), 0u);
    app_ = SkfHandleToArg(static_cast<SkfHandle>(app.u8Handle));
  }
  void TearDown() override {
    (void)SkfLibUnload();
    kvtest::ClearSlotEntries();
    slotui::SlotUiTokenTest::TearDown();
  }
  void Sensor(vt::VtSensorEvent event, u32 times = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event),
                                 times),
              0);
  }
  std::vector<u8> Flags(u32 userType) {
    std::vector<u8> flags(10, 0xEE);
    EXPECT_EQ(SKF_Ex_FpEnum(app_, userType, flags.data()), SAR_OK);
    return flags;
  }
  SkfHandleArg app_ = nullptr;
};

TEST_F(SkfFpTest, RegisterListVerifyAndRemove) {
  std::string script;
  for (int i = 0; i < 16; ++i) script += "ok hold\n";
  Script(script);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(SKF_Ex_FpRegister(app_, 1, 0x103), SAR_OK) << "the finger id's low byte counts";
  char alias[17] = {};
  u32 length = sizeof alias;
  ASSERT_EQ(SlotFpGetAlias(handle_, 6, 3, alias, &length), 0u);
  EXPECT_STREQ(alias, "FP3");

  std::vector<u8> expected(10, 0);
  expected[3] = 1;
  EXPECT_EQ(Flags(1), expected);
  EXPECT_EQ(Flags(0), std::vector<u8>(10, 0)) << "no administrator fingerprint";
  u8 present = 0xEE;
  ASSERT_EQ(SKF_Ex_HasFingerprint(app_, 1, &present), SAR_OK);
  EXPECT_EQ(present, 1);
  ASSERT_EQ(SKF_Ex_HasFingerprint(app_, 0, &present), SAR_OK);
  EXPECT_EQ(present, 0);
  u32 limit = 0, tries = 0;
  ASSERT_EQ(SKF_Ex_FpGetInfo(app_, 1, &limit, &tries), SAR_OK);
  EXPECT_EQ(limit, 5u);
  EXPECT_EQ(tries, 5u);

  // Finger 0 asks the token for one finger.
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  u32 retries = 0;
  ASSERT_EQ(SKF_Ex_FpVerify(app_, 1, 0, &retries), SAR_OK);
  EXPECT_EQ(g_verifyArguments, std::vector<u32>{0x06000001u});

  // A finger the token does not accept counts the tries down to the lock.
  for (u32 left = 4; left > 0; --left) {
    Sensor(vt::VtSensorEvent::kWrongFinger);
    EXPECT_EQ(SKF_Ex_FpVerify(app_, 1, 1, &retries), SAR_PIN_INCORRECT);
    EXPECT_EQ(retries, left);
  }
  Sensor(vt::VtSensorEvent::kWrongFinger);
  EXPECT_EQ(SKF_Ex_FpVerify(app_, 1, 1, &retries), SAR_PIN_LOCKED);
  EXPECT_EQ(retries, 0u);
  const size_t asked = g_verifyArguments.size();
  EXPECT_EQ(SKF_Ex_FpVerify(app_, 1, 1, &retries), SAR_PIN_LOCKED);
  EXPECT_EQ(g_verifyArguments.size(), asked) << "no verification starts without tries";

  // Removal: 10 is no finger, 255 all of them.
  EXPECT_EQ(SKF_Ex_FpUnregister(app_, 1, 10), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_FpUnregister(app_, 1, 254), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_Ex_FpUnregister(app_, 1, 255), SAR_OK);
  EXPECT_EQ(Flags(1), std::vector<u8>(10, 0));
}

TEST_F(SkfFpTest, Refusals) {
  u8 flags[10];
  u32 a = 0, b = 0;
  EXPECT_EQ(SKF_Ex_FpEnum(app_, 2, flags), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_HasFingerprint(app_, 2, flags), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_FpGetInfo(app_, 2, &a, &b), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_FpRegister(app_, 2, 1), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_FpUnregister(app_, 2, 1), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_FpVerify(app_, 2, 1, &a), 0x0A00002Au);
  EXPECT_EQ(SKF_Ex_FpEnum(app_, 1, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_HasFingerprint(app_, 1, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_FpGetInfo(app_, 1, &a, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_FpVerify(app_, 1, 1, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_FpRegister(app_, 1, 10), SAR_INVALIDPARAMERR);
  // The handle is resolved first.
  const SkfHandleArg unknown = SkfHandleToArg(SKF_KIND_APP << 24 | 0x00ABCDEF);
  EXPECT_EQ(SKF_Ex_FpEnum(unknown, 2, nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Ex_FpRegister(unknown, 7, 99), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(g_verifyArguments.empty());
}

}  // namespace
