// CCID exchanges through the CCID driver against the virtual token: the
// answer-to-reset, the 9060 time extension with and without wait command,
// and what the answers may not do.
#include <memory>

#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

constexpr u32 kCcid = KV_DEV_KIND_CCID;

class CcidTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    vt::DeviceSpec spec = vt::CcidToken(1, {1});
    spec.model = "token";
    handle_ = PlugAndOpen(spec, kCcid, 2);
    ASSERT_NE(handle_, nullptr);
  }
  void* handle_ = nullptr;
};

TEST_F(CcidTest, PowerOnKeepsTheLastTwoBytes) {
  Bytes atr(64);
  u32 length = 64;
  ASSERT_EQ(Ops(kCcid).transmitEx(handle_, atr.data(), &length), 0u);
  ASSERT_EQ(length, 12u);  // 3B 88 01, eight historical bytes, TCK
  atr.resize(length);
  EXPECT_EQ(atr[0], 0x3B);
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  EXPECT_EQ(check, 0);  // TCK kept: XOR of T0 to TCK is zero (ISO 7816-3)
}

TEST_F(CcidTest, TimeExtensionThenData) {
  Bytes reference;
  ASSERT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &reference), 0u);
  ASSERT_EQ(reference.size(), kDeviceInfoLength);
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kTimeExtension, 0, 3), 0);
  const u32 transfers = bench_.Counters(device_).transfers;
  Bytes answer;
  ASSERT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer, reference);
  EXPECT_EQ(bench_.Counters(device_).transfers - transfers, 8u);  // command and 3 GET RESPONSE, 4 answers
  EXPECT_EQ(Transmit(kCcid, handle_, {0x80, 0xCA, 0x00, 0x00, 0x00}, &answer), 0xE0616D00u);
}

TEST_F(CcidTest, WaitLimits) {
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kTimeExtension, 0, 3), 0);
  Bytes answer;
  EXPECT_EQ(Transmit(kCcid, handle_, WaitCommand(0), &answer), 0xE06190F0u);
  // An ordinary command is bounded by the build's overall limit.
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kTimeExtension, 0, 1000000), 0);
  DevSetWaitLimit(150);
  EXPECT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &answer), 0xE06190F0u);
}

TEST_F(CcidTest, BrokenDataBlocksAndShortBuffers) {
  // A length field beyond the data, or an answer of another slot and
  // sequence number (not the answer of the message sent): the read fails.
  // The token ran the command, which is not written again; the reader's
  // abort drops what it holds, and the next command gets its own answer.
  Bytes answer;
  for (const vt::Fault fault : {vt::Fault::kInflatedLength, vt::Fault::kForeignTag}) {
    ASSERT_EQ(bench_.InjectFault(device_, fault, 0, 1), 0);
    const u32 infos = bench_.CommandCount(device_, 0x04);
    EXPECT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &answer), 0xE060100Cu) << static_cast<int>(fault);
    EXPECT_EQ(bench_.CommandCount(device_, 0x04), infos + 1) << static_cast<int>(fault);
    EXPECT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &answer), 0u);
    EXPECT_EQ(answer.size(), kDeviceInfoLength);
  }

  auto small = std::make_unique<u8[]>(100);
  u32 length = 100;
  EXPECT_EQ(Ops(kCcid).transmit(handle_, 0, kDeviceInfo.data(), 7, small.get(), &length), 0xE0600005u);
  EXPECT_EQ(length, kDeviceInfoLength);
}

// The late answer of an earlier message (a slow command given up on, or sent
// by a process that died before reading it) arrives before the answer of the
// next message: its sequence number tells it apart, and it is dropped.
TEST_F(CcidTest, LateAnswerOfAnEarlierMessageIsDropped) {
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kKeepUnread, 1, 1), 0);
  auto* ccid = static_cast<BlkDevCcidHandleTag*>(handle_);
  ASSERT_EQ(ccid->device->Open(), 0u);
  const Bytes challenge = GetChallenge(8);
  ASSERT_EQ(ccid->device->Write(challenge.data(), static_cast<u32>(challenge.size()), 1000), 0u);
  ccid->device->Close();
  Bytes answer;
  ASSERT_EQ(Transmit(kCcid, handle_, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer.size(), kDeviceInfoLength);
  ASSERT_EQ(Transmit(kCcid, handle_, challenge, &answer), 0u);
  EXPECT_EQ(answer.size(), 8u);
}

}  // namespace
}  // namespace kvdevtest
