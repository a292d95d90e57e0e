// The driver's fingerprint operations on the virtual token's sensor, with
// no dialog shown: enrolment through a scripted number of touches, the list
// and aliases the token keeps, verification with the enrolled finger (the
// token's key, checked again by the token's HMAC check), wrong fingers that
// count the tries down, a sensor that never answers (the wait bound ends
// the operation and the token stops waiting), and deletion. The token's
// command log shows every start command and the end of a wait.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CosApduFp.h"
#include "CosFpInternal.h"
#include "CosFunList.h"
#include "CosTokenFixture.h"
#include "KvDevTestSeam.h"
#include "KvProfile.h"
#include "UiBridge.h"
#include "VtWire.h"

using namespace costoken;

namespace {

constexpr u8 kInsFingerprint = 0x57;
constexpr u32 kKeySize = 24;

class FpOnTokenTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(CreateApp("FPAPP", "87654321", "12345678", 4));
    ctx_ = Open();
    ASSERT_NE(ctx_, nullptr);
    BlkCosAppRecordTag* app = OpenAppRecord(ctx_, "FPAPP", &shared_);
    ASSERT_NE(app, nullptr);
    index_ = app->u4Index;
    ASSERT_EQ(UiInit(1, 0, nullptr), 1u);
    ASSERT_EQ(LoadConfig(&profile_), 0u);
    saved_ = *profile_;
    bench_.CommandLog(device_, true);
  }
  void TearDown() override {
    if (profile_) *profile_ = saved_;
    DevRestoreWaitLimit();
    TokenTest::TearDown();
  }
  void Sensor(vt::VtSensorEvent event, u32 times = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event),
                                 times),
              0);
  }
  // The fingerprint commands the token received: function and status word.
  std::vector<std::pair<u8, u16>> FpCommands() {
    std::vector<std::pair<u8, u16>> out;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
      if (r.ins == kInsFingerprint) out.emplace_back(r.p1, r.sw);
    return out;
  }
  std::vector<u8> Fingers(u32 type) {
    u8 ids[16] = {};
    u32 count = sizeof ids;
    EXPECT_EQ(CosFpEnum(kSlotId, index_, type, ids, &count), 0u);
    return std::vector<u8>(ids, ids + count);
  }
  std::string Alias(u32 type, u32 finger, u32 expected = 0) {
    char text[17] = {};
    u32 length = sizeof text;
    EXPECT_EQ(CosFpGetAlias(kSlotId, index_, type, finger, text, &length), expected);
    return expected == 0 ? std::string(text, length) : std::string();
  }
  u32 Enrol(u32 type, u32 finger, const char* alias, u32 touches) {
    Sensor(vt::VtSensorEvent::kProgress, touches);
    Sensor(vt::VtSensorEvent::kEnrolledFinger);
    return CosFpRegister(kSlotId, index_, type, finger, 0, alias);
  }
  u32 TriesLeft() const { return shared_->u4FpTriesLeft; }

  BlkCosDeviceContextTag* ctx_ = nullptr;
  BlkCosSharedAppTag* shared_ = nullptr;
  u32 index_ = 0;
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
};

using Log = std::vector<std::pair<u8, u16>>;

TEST_F(FpOnTokenTest, EnrolmentThroughTouchesThenListAliasAndDeletion) {
  ASSERT_EQ(Enrol(6, 0, "A", 3), 0u);
  EXPECT_EQ(FpCommands(), (Log{{0x02, 0x90E0}}));
  ASSERT_EQ(Enrol(6, 3, "right thumb", 1), 0u);
  ASSERT_EQ(Enrol(7, 1, "admin", 0), 0u);
  (void)FpCommands();
  EXPECT_EQ(Fingers(6), (std::vector<u8>{0, 3}));
  EXPECT_EQ(Fingers(7), (std::vector<u8>{1}));
  EXPECT_EQ(Alias(6, 3), "right thumb");
  EXPECT_EQ(Alias(6, 0), "A");
  Alias(6, 1, 0xE0603107u);
  // Type 6's list was kept: one list command for all of it; type 7's is
  // read every time.
  EXPECT_EQ(FpCommands(), (Log{{0x00, 0x9000}, {0x00, 0x9000}}));
  ASSERT_EQ(CosFpSetAlias(kSlotId, index_, 6, 3, "left thumb"), 0u);
  EXPECT_EQ(Alias(6, 3), "left thumb");
  // Enrolling a registered finger is refused by the token.
  EXPECT_EQ(CosFpRegister(kSlotId, index_, 6, 0, 0, "again"), 0xE0616A80u);
  ASSERT_EQ(CosFpUnregister(kSlotId, index_, 6, 0), 0u);
  EXPECT_EQ(Fingers(6), (std::vector<u8>{3}));
  ASSERT_EQ(CosFpUnregister(kSlotId, index_, 6, 255), 0u);
  EXPECT_EQ(Fingers(6), std::vector<u8>{});
  EXPECT_EQ(Fingers(7), (std::vector<u8>{1}));
}

TEST_F(FpOnTokenTest, EnrolledFingerGivesTheKeyThatTheHmacCheckProves) {
  profile_->u4PinStateScope = 1;  // the key is wanted
  ASSERT_EQ(Enrol(6, 2, "B", 2), 0u);
  Sensor(vt::VtSensorEvent::kProgress);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  u8 key[64] = {};
  u32 keyLength = sizeof key;
  ASSERT_EQ(CosFpVerify(kSlotId, index_, 6, 1, key, &keyLength), 0u);
  ASSERT_EQ(keyLength, kKeySize);
  EXPECT_EQ(TriesLeft(), 5u);
  EXPECT_EQ(CosFpVerifyHmac(kSlotId, index_, 6, key, kKeySize), 0u);
  key[20] ^= 1;
  EXPECT_EQ(CosFpVerifyHmac(kSlotId, index_, 6, key, kKeySize), 0xE06163C0u);
  // Type 7 has no key: nothing the token can check, and its cache goes.
  EXPECT_EQ(CosFpVerifyHmac(kSlotId, index_, 7, key, kKeySize), 0xE060300Du);
}

TEST_F(FpOnTokenTest, WrongFingersCountDownAndEachAttemptStartsAgain) {
  ASSERT_EQ(Enrol(6, 0, "A", 0), 0u);
  (void)FpCommands();
  Sensor(vt::VtSensorEvent::kWrongFinger, 3);
  EXPECT_EQ(CosFpVerify(kSlotId, index_, 6, 3, nullptr, nullptr), 0xE06163CFu);
  EXPECT_EQ(TriesLeft(), 2u);
  const Log log = FpCommands();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::make_pair(u8{0x03}, u16{0x90E0})), 3);
  // Two more wrong fingers leave none: 63C0 at once.
  Sensor(vt::VtSensorEvent::kWrongFinger, 2);
  EXPECT_EQ(CosFpVerify(kSlotId, index_, 6, 2, nullptr, nullptr), 0xE06163C0u);
  EXPECT_EQ(TriesLeft(), 0u);
  // Blocked: the token refuses to start.
  EXPECT_EQ(CosFpVerify(kSlotId, index_, 6, 1, nullptr, nullptr), 0xE0616983u);
}

TEST_F(FpOnTokenTest, SensorThatNeverAnswersEndsWithinTheBoundAndStopsTheToken) {
  DevSetWaitLimit(1);
  EXPECT_EQ(CosFpRegister(kSlotId, index_, 6, 4, 0, "lost"), 0xE0603008u);
  EXPECT_EQ(FpCommands(), (Log{{0x02, 0x90E0}, {0x05, 0x6FF8}}));
  // The token waits no more: a later finger is not taken for it.
  DevRestoreWaitLimit();
  EXPECT_EQ(Fingers(6), std::vector<u8>{});
}

TEST_F(FpOnTokenTest, PollWaitsUntilTheSensorAnswers) {
  BlkCosFpRegisterTag block{};
  block.szAlias[0] = 'A';
  ASSERT_EQ(CosApduFpRegister(kSlotId, shared_->u4AppId, 1, 0, &block), 0xE06190E0u);
  u8 answer[64];
  u32 length = sizeof answer;
  u32 state = 9;
  // Nothing on the sensor: the wait command's limit passes, still waiting.
  ASSERT_EQ(CosFpPoll(kSlotId, &state, answer, &length), 0u);
  EXPECT_EQ(state, COS_FP_STATE_WAITING);
  Sensor(vt::VtSensorEvent::kEnrolledFinger);
  length = sizeof answer;
  ASSERT_EQ(CosFpPoll(kSlotId, &state, answer, &length), 0u);
  EXPECT_EQ(state, COS_FP_STATE_DONE);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Fingers(6), std::vector<u8>{0});
}

TEST_F(FpOnTokenTest, SensorTimeOutEndsTheOperation) {
  Sensor(vt::VtSensorEvent::kTimeOut);
  EXPECT_EQ(CosFpRegister(kSlotId, index_, 7, 0, 0, "A"), 0xE0603008u);
}

}  // namespace
