// A command the token works on for long (as key generation does): on every
// transport the token answers the host's polls with its busy status (HID
// status packets and frames, CCID 90 60, mass-storage status blocks) and
// the host keeps polling until the answer comes; a token that never answers
// ends with the wait limit. The virtual token holds the command until the
// test releases it, so the test decides when the work ends.
#include <atomic>
#include <thread>

#include "KvDevDriverTestUtil.h"
#include "KvTestSupport.h"

namespace kvdevtest {
namespace {

struct Transport {
  const char* name;
  vt::DeviceSpec (*spec)();
  u32 kind;
  u32 deviceClass;
  u32 protocol;
};

vt::DeviceSpec PacketToken() {
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  spec.model = "token";
  return spec;
}
vt::DeviceSpec Class1Token() {
  vt::DeviceSpec spec = vt::HidToken(1, {1}, 0x4B56, 0x1001);
  spec.model = "class1";
  return spec;
}
vt::DeviceSpec CcidCard() {
  vt::DeviceSpec spec = vt::CcidToken(1, {1});
  spec.model = "token";
  return spec;
}
vt::DeviceSpec GenericStorage() {
  vt::DeviceSpec spec = vt::MassStorageToken(1, {1});
  spec.model = "generic";
  return spec;
}

const Transport kTransports[] = {
    {"HID packets", PacketToken, KV_DEV_KIND_HID, 2, 0},
    {"HID class 1", Class1Token, KV_DEV_KIND_HID, 1, 0},
    {"HID class 1 in its transport session", Class1Token, KV_DEV_KIND_HID, 1, 1},
    {"CCID", CcidCard, KV_DEV_KIND_CCID, 2, 0},
    {"generic mass storage", GenericStorage, KV_DEV_KIND_SCSI, 1, 0},
};

// Each USB request the host made of the token: a poll is at least one.
u32 Traffic(const vt::VtCounters& counters) { return counters.controls + counters.transfers; }

class LongCommandTest : public DriverTest {
 protected:
  // A fresh token of the transport, and the answer of 80 04 while it is quick.
  void* Plug(const Transport& t, Bytes* reference) {
    DriverTest::TearDown();
    DriverTest::SetUp();
    void* handle = PlugAndOpen(t.spec(), t.kind, t.deviceClass);
    if (handle) {
      EXPECT_EQ(Transmit(t.kind, handle, kDeviceInfo, reference, t.protocol), 0u) << t.name;
    }
    return handle;
  }
};

TEST_F(LongCommandTest, HostPollsUntilTheTokenHasTheAnswer) {
  // Requests enough for several busy answers beyond the command's own.
  constexpr u32 kPollTraffic = 12;
  for (const Transport& t : kTransports) {
    Bytes reference;
    void* handle = Plug(t, &reference);
    ASSERT_NE(handle, nullptr) << t.name;
    const u32 commands = bench_.CommandCount(device_, 0x04);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0) << t.name;
    const u32 before = Traffic(bench_.Counters(device_));
    std::atomic<bool> done{false};
    u32 rv = 1;
    Bytes answer;
    std::thread host([&] {
      rv = Transmit(t.kind, handle, kDeviceInfo, &answer, t.protocol);
      done = true;
    });
    // The token works until released, and the host keeps asking meanwhile.
    const bool polled = kvtest::WaitUntil(
        [&] { return done || Traffic(bench_.Counters(device_)) - before >= kPollTraffic; });
    EXPECT_TRUE(polled) << t.name;
    EXPECT_FALSE(done) << t.name;
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0) << t.name;
    host.join();
    EXPECT_EQ(rv, 0u) << t.name;
    EXPECT_EQ(answer, reference) << t.name;
    // The polls reached no command layer: the token ran the command once.
    EXPECT_EQ(bench_.CommandCount(device_, 0x04), commands + 1) << t.name;
    // And the token takes the next command as usual.
    EXPECT_EQ(Transmit(t.kind, handle, kDeviceInfo, &answer, t.protocol), 0u) << t.name;
    EXPECT_EQ(answer, reference) << t.name;
  }
}

TEST_F(LongCommandTest, TokenThatNeverAnswersEndsAtTheWaitLimit) {
  for (const Transport& t : kTransports) {
    Bytes reference;
    void* handle = Plug(t, &reference);
    ASSERT_NE(handle, nullptr) << t.name;
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0) << t.name;
    DevSetWaitLimit(200);  // the build's overall bound, shortened
    Bytes answer;
    EXPECT_EQ(Transmit(t.kind, handle, kDeviceInfo, &answer, t.protocol), 0xE06190F0u) << t.name;
    // The wait command polls the command still at work for its own limit.
    EXPECT_EQ(Transmit(t.kind, handle, WaitCommand(0), &answer, t.protocol), 0xE06190F0u) << t.name;
    DevRestoreWaitLimit();
    // Once the work ends, the wait command collects the answer.
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0) << t.name;
    EXPECT_EQ(Transmit(t.kind, handle, WaitCommand(kvtest::kHangGuardMs), &answer, t.protocol), 0u)
        << t.name;
    EXPECT_EQ(answer, reference) << t.name;
  }
}

// A held command ends unanswered when the token resets (or the host sends
// another command); the token then answers at once again.
TEST_F(LongCommandTest, ResetEndsTheWork) {
  Bytes reference;
  void* handle = Plug(kTransports[0], &reference);
  ASSERT_NE(handle, nullptr);
  const u32 commands = bench_.CommandCount(device_, 0x04);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 2), 0);
  DevSetWaitLimit(200);
  Bytes answer;
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, kDeviceInfo, &answer), 0xE06190F0u);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset, 0, 1), 0);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), commands);  // it never ran
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, kDeviceInfo, &answer), 0xE06190F0u);  // the second hold
  DevRestoreWaitLimit();
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer, reference);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), commands + 1);
}

// The host that goes on waiting for the answer of a command that a reset
// made the token forget learns of the reset at once: the token asks for a
// new request (it owes no answer), and its answer to a poll would be its
// answer-to-reset, whose last two bytes are no status word of the command.
TEST_F(LongCommandTest, WaitForACommandThatAResetEndedEndsWithTheReset) {
  Bytes reference;
  void* handle = Plug(kTransports[0], &reference);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0);
  DevSetWaitLimit(200);
  Bytes answer;
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, kDeviceInfo, &answer), 0xE06190F0u);
  DevRestoreWaitLimit();
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCardReset, 0, 1), 0);
  const u32 traffic = Traffic(bench_.Counters(device_));
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, WaitCommand(kvtest::kHangGuardMs), &answer),
            KV_DEV_ERR_RESET);
  EXPECT_EQ(Traffic(bench_.Counters(device_)), traffic + 1) << "one read, and no poll after it";
  EXPECT_EQ(Transmit(KV_DEV_KIND_HID, handle, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer, reference);
}

}  // namespace
}  // namespace kvdevtest
