// Applications, PINs and containers of the SKF interface inside one process,
// on the virtual token: the token's own counters and command log are the
// reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SkfFixture.h"

namespace {

using skftest::SkfTest;

constexpr char kSoPin[] = "so-pin-1234";
constexpr char kUserPin[] = "user-pin-1234";
constexpr u32 kUserTries = 5;
constexpr u32 kSoTries = 8;

SkfHandleArg Arg(SkfHandle h) { return SkfHandleToArg(h); }
SkfHandle Handle(SkfHandleArg a) {
  SkfHandle h = 0;
  EXPECT_EQ(SkfHandleFromArg(a, &h), 0u);
  return h;
}
bool Known(SkfHandle h) { return SkfHandleResolve(h, nullptr, nullptr, nullptr) == 0; }

class SkfApps : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    slot_ = PlugToken(1, &device_);
    dev_ = Connect(slot_);
  }
  // A new application with every right, open.
  SkfHandle CreateApp(const char* name, u32 rights = 0xFF) {
    SkfHandleArg app = nullptr;
    EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), name, kSoPin, kSoTries, kUserPin, kUserTries,
                                      rights, &app),
              SAR_OK);
    return Handle(app);
  }
  u32 slot_ = 0;
  uint32_t device_ = 0;
  SkfHandle dev_ = 0;
};

TEST_F(SkfApps, CreateVerifyAndContainers) {
  const SkfHandle app = CreateApp("APP1");
  ASSERT_EQ(SKF_HANDLE_KIND(app), SKF_KIND_APP);
  u32 tries = 0xDEAD;
  SkfHandleArg cnt = nullptr;
  EXPECT_NE(KvSKF_CreateContainer(Arg(app), "C1", &cnt), SAR_OK) << "no verified PIN";
  ASSERT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  EXPECT_EQ(tries, kUserTries);
  ASSERT_EQ(KvSKF_CreateContainer(Arg(app), "C1", &cnt), SAR_OK);
  const SkfHandle c1 = Handle(cnt);
  EXPECT_EQ(SKF_HANDLE_KIND(c1), SKF_KIND_CONTAINER);
  SkfHandleArg again = nullptr;
  ASSERT_EQ(KvSKF_OpenContainer(Arg(app), "C1", &again), SAR_OK);
  EXPECT_NE(Handle(again), c1);
  EXPECT_EQ(KvSKF_CloseContainer(again), SAR_OK);
  EXPECT_FALSE(Known(Handle(again)));
  EXPECT_EQ(KvSKF_CloseContainer(Arg(app)), SAR_INVALIDHANDLEERR) << "an application handle";

  // Closing the application closes its containers.
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
  EXPECT_FALSE(Known(app));
  EXPECT_FALSE(Known(c1));
  SkfHandleArg opened = nullptr;
  ASSERT_EQ(KvSKF_OpenApplication(Arg(dev_), "APP1", &opened), SAR_OK);
  EXPECT_EQ(KvSKF_OpenContainer(opened, "C1", &cnt), SAR_OK);
  EXPECT_EQ(KvSKF_CloseApplication(opened), SAR_OK);
}

}  // namespace
