// Fingerprint state shared by two real processes on the virtual token: the
// list of PIN type 6 that one process read and the tries left its
// verification left in the shared application record are what the second
// process (kvcospeer) answers, without a fingerprint command of its own on
// the token; and a right user PIN proved by the second process after wrong
// fingers blocked the fingerprint, which this process then reads again from
// the token that takes the enrolled finger again.
#include <string>

#include "CosFunList.h"
#include "CosPeerFixture.h"
#include "UiBridge.h"
#include "VtWire.h"

using namespace costoken;

namespace {

constexpr u8 kInsFingerprint = 0x57;

class FpTwoProcessTest : public PeerTest {
 protected:
  // The application "FPAPP" made and opened here, the dialog bridge started.
  void OpenFingerApp(u32* index) {
    ASSERT_NO_FATAL_FAILURE(CreateApp("FPAPP", "87654321", "12345678", 4));
    BlkCosDeviceContextTag* ctx = Open();
    ASSERT_NE(ctx, nullptr);
    BlkCosAppRecordTag* app = OpenAppRecord(ctx, "FPAPP");
    ASSERT_NE(app, nullptr);
    *index = app->u4Index;
    ASSERT_EQ(UiInit(1, 0, nullptr), 1u);
  }
  void Sensor(vt::VtSensorEvent event, u32 times = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event),
                                 times),
              0);
  }
};

TEST_F(FpTwoProcessTest, KeptListAndTriesLeftReachTheOtherProcess) {
  u32 index = 0;
  ASSERT_NO_FATAL_FAILURE(OpenFingerApp(&index));
  Sensor(vt::VtSensorEvent::kProgress, 2);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(CosFpRegister(kSlotId, index, 6, 2, 0, "two"), 0u);
  u8 ids[16] = {};
  u32 count = sizeof ids;
  ASSERT_EQ(CosFpEnum(kSlotId, index, 6, ids, &count), 0u);
  ASSERT_EQ(count, 1u);
  Sensor(vt::VtSensorEvent::kWrongFinger);
  ASSERT_EQ(CosFpVerify(kSlotId, index, 6, 1, nullptr, nullptr), 0xE06163CFu);

  ASSERT_EQ(Ask("clock " + std::to_string(kStart + 799)), "0");
  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask("openapp FPAPP");
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  const std::string peerIndex = opened.substr(2);
  bench_.CommandLog(device_, true);
  EXPECT_EQ(Ask("fpenum " + peerIndex + " 6"), "0 2");
  EXPECT_EQ(Ask("pininfo " + peerIndex + " 6"), "0 5 4 0");
  EXPECT_EQ(bench_.CommandCount(device_, kInsFingerprint), 0u);
  // PIN type 7's list is the token's, asked every time.
  EXPECT_EQ(Ask("fpenum " + peerIndex + " 7"), "0");
  EXPECT_EQ(bench_.CommandCount(device_, kInsFingerprint), 1u);
}

TEST_F(FpTwoProcessTest, UserPinProvedByTheOtherProcessGivesTheBlockedFingerprintItsTriesBack) {
  u32 index = 0;
  ASSERT_NO_FATAL_FAILURE(OpenFingerApp(&index));
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  ASSERT_EQ(CosFpRegister(kSlotId, index, 6, 0, 0, "A"), 0u);
  Sensor(vt::VtSensorEvent::kWrongFinger, 5);
  ASSERT_EQ(CosFpVerify(kSlotId, index, 6, 5, nullptr, nullptr), 0xE06163C0u);
  u32 limit = 0, tries = 0;
  ASSERT_EQ(CosGetPinInfo(kSlotId, index, 6, &limit, &tries, nullptr), 0u);
  ASSERT_EQ(tries, 0u);

  ASSERT_EQ(Ask("clock " + std::to_string(kStart + 799)), "0");
  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask("openapp FPAPP");
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  const std::string peerIndex = opened.substr(2);
  EXPECT_EQ(Ask("verify " + peerIndex + " 1 12345678"), "0");
  bench_.CommandLog(device_, true);
  ASSERT_EQ(CosGetPinInfo(kSlotId, index, 6, &limit, &tries, nullptr), 0u);
  EXPECT_EQ(limit, 5u);
  EXPECT_EQ(tries, 5u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsFingerprint), 1u);  // read again
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  EXPECT_EQ(CosFpVerify(kSlotId, index, 6, 1, nullptr, nullptr), 0u);

  // With no tries spent a right user PIN leaves the kept state standing.
  EXPECT_EQ(Ask("verify " + peerIndex + " 1 12345678"), "0");
  bench_.CommandLog(device_, true);
  EXPECT_EQ(Ask("pininfo " + peerIndex + " 6"), "0 5 5 0");
  EXPECT_EQ(bench_.CommandCount(device_, kInsFingerprint), 0u);
}

}  // namespace
