// Fixture of the driver-state suites on the virtual token: one HID token with
// its card OS as slot 1 of a device table of the test's own, the driver's
// clock on a value the test sets, and helpers that reach the token by the
// command layer alone.
#ifndef COS_TOKEN_FIXTURE_H
#define COS_TOKEN_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosContextTestSeam.h"
#include "KvDevSlotTestUtil.h"

namespace costoken {

using kvslottest::Bytes;

constexpr u32 kSlotId = 1;
constexpr u8 kInsOpenApp = 0x26;
constexpr u8 kInsCloseApp = 0x28;
constexpr u64 kStart = 5000000;  // the driver's clock at the first opening

inline u64& ClockValue() {
  static u64 value = kStart;
  return value;
}
inline u64 FakeClock() { return ClockValue(); }

class TokenTest : public kvslottest::SlotTest {
 protected:
  void SetUp() override {
    kvslottest::SlotTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartWithCardToken(&device_));
    ClockValue() = kStart;
    CosSetTickSource(FakeClock);
  }
  void TearDown() override {
    BlkCosDeviceContextTag* ctx = nullptr;
    if (CosGetDeviceContext(kSlotId, &ctx) == 0) {
      EXPECT_EQ(CosContextClose(ctx, 0), 0u);
    }
    DevSlotSetAttr(kSlotId, COS_ATTR_CONTEXT, nullptr, 0);
    DevSlotSetAttr(kSlotId, COS_ATTR_DEV_SETTINGS, nullptr, 0);
    DevSlotSetAttr(kSlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
    CosSetTickSource(nullptr);
    kvslottest::SlotTest::TearDown();
  }

  BlkCosDeviceContextTag* Open() {
    EXPECT_EQ(CosContextOpen(kSlotId), 0u);
    BlkCosDeviceContextTag* ctx = nullptr;
    EXPECT_EQ(CosGetDeviceContext(kSlotId, &ctx), 0u);
    return ctx;
  }

  // The segment's name from the token's own answer to 80 04: the serial
  // field up to its terminator, each byte as two upper-case hex digits.
  std::string ExpectedShmName() {
    const u8 command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    u8 answer[512];
    u32 length = sizeof answer;
    EXPECT_EQ(DevSlotTransmit(kSlotId, 0, command, sizeof command, answer, &length), 0u);
    EXPECT_GE(length, 196u);
    std::string name = "GMTOKEN_471_";
    for (u32 i = 164; i < 196 && answer[i]; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", answer[i]);
      name += hex;
    }
    return name;
  }

  // Creates an application on the token (CREATE APPLICATION through the
  // secure session) with rights for anyone's files.
  void CreateApp(const char* name, const std::string& so, const std::string& user, u32 tries) {
    BlkCosAppCreateTag record{};
    std::strncpy(record.szAppName, name, sizeof record.szAppName);
    std::memcpy(record.au1SoPin, so.data(), so.size());
    record.u4SoPinRetry = 10;
    std::memcpy(record.au1UserPin, user.data(), user.size());
    record.u4UserPinRetry = tries;
    record.u4Rights = 0xFF;
    ASSERT_EQ(CosApduCreateApp(kSlotId, &record), 0u);
  }

  // Opens the application in this process's records (the token sees OPEN
  // APPLICATION only when no process has it open).
  BlkCosAppRecordTag* OpenAppRecord(BlkCosDeviceContextTag* ctx, const char* name,
                                    BlkCosSharedAppTag** ppShared = nullptr) {
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    EXPECT_EQ(CosAppOpenRecord(ctx, name, &app, &shared), 0u);
    if (ppShared) *ppShared = shared;
    return app;
  }

  uint32_t device_ = 0;
};

}  // namespace costoken

#endif
