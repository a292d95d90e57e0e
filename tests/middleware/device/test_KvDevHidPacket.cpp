// HID packet framing (device classes other than 1): through the HID driver
// against the virtual token with its fault switches, and byte for byte
// against scripted reports.
#include <memory>

#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

constexpr u32 kHid = KV_DEV_KIND_HID;

class PacketTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    vt::DeviceSpec spec = vt::HidToken(1, {1});
    spec.model = "token";
    handle_ = PlugAndOpen(spec, kHid, 2);
    ASSERT_NE(handle_, nullptr);
  }
  void* handle_ = nullptr;
};

TEST_F(PacketTest, DeviceInformationComesBack) {
  Bytes answer;
  ASSERT_EQ(Transmit(kHid, handle_, kDeviceInfo, &answer), 0u);
  ASSERT_EQ(answer.size(), kDeviceInfoLength);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[4])), "Virtual token maker");
  EXPECT_EQ(answer[196], 2);
  EXPECT_EQ(Transmit(kHid, handle_, {0x80, 0xCA, 0x00, 0x00, 0x00}, &answer), 0xE0616D00u);
  EXPECT_EQ(Transmit(kHid, handle_, {0x90, 0x04, 0x00, 0x00, 0x00}, &answer), 0xE0616E00u);
}

TEST_F(PacketTest, PollAnswersTheAnswerToReset) {
  Bytes answer(64);
  u32 length = 64;
  ASSERT_EQ(Ops(kHid).transmitEx(handle_, answer.data(), &length), 0u);
  ASSERT_EQ(length, 12u);
  EXPECT_EQ(answer[0], 0x3B);
}

// The token takes only full packets numbered from 0 with the more bit on
// all but the last; a 130-byte command reaches its command layer, which
// refuses data in GET CHALLENGE with 6700.
TEST_F(PacketTest, LongCommandReachesTheToken) {
  // Extended case 4: 80 50 00 00, Lc 00 00 79, 121 data bytes, Le 00 08.
  Bytes command = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 121};
  command.resize(command.size() + 121, 0x5A);
  command.push_back(0x00);
  command.push_back(0x08);
  ASSERT_EQ(command.size(), 130u);
  Bytes answer;
  EXPECT_EQ(Transmit(kHid, handle_, command, &answer), 0xE0616700u);
}

TEST_F(PacketTest, FaultsOfTheToken) {
  struct Case {
    vt::Fault fault;
    u8 target;
    u32 count;
    u32 result;
  };
  const Case cases[] = {
      {vt::Fault::kErrorStatus, 0x05, 1, 0xE0619005u},
      {vt::Fault::kSequenceBreak, 0, 1, 0xE0619FFBu},
      {vt::Fault::kOversizedLength, 0, 1, 0xE0619FFBu},
      {vt::Fault::kInflatedLength, 0, 1, 0xE0619FFBu},  // beyond 4110 bytes
      {vt::Fault::kBusy, 0, 3, 0u},
      {vt::Fault::kSplitAnswer, 1, 1, 0u},  // 290 packets of one byte
  };
  for (const Case& c : cases) {
    // A fresh token for each case: faults may leave packets behind.
    DriverTest::TearDown();
    DriverTest::SetUp();
    vt::DeviceSpec spec = vt::HidToken(1, {1});
    spec.model = "token";
    handle_ = PlugAndOpen(spec, kHid, 2);
    ASSERT_NE(handle_, nullptr);
    Bytes reference;
    ASSERT_EQ(Transmit(kHid, handle_, kDeviceInfo, &reference), 0u);
    ASSERT_EQ(bench_.InjectFault(device_, c.fault, c.target, c.count), 0);
    Bytes answer;
    EXPECT_EQ(Transmit(kHid, handle_, kDeviceInfo, &answer), c.result) << static_cast<int>(c.fault);
    if (c.result == 0) {
      EXPECT_EQ(answer, reference) << static_cast<int>(c.fault);
    }
  }
}

// The caller's buffer bounds the copy: an exact-size heap buffer shows any
// write past it.
TEST_F(PacketTest, AnswerLargerThanTheCallersBufferIsRefused) {
  const Bytes command = GetChallenge(4000);
  auto small = std::make_unique<u8[]>(64);
  u32 length = 64;
  EXPECT_EQ(Ops(kHid).transmit(handle_, 0, command.data(), 7, small.get(), &length), 0xE0600005u);
  EXPECT_EQ(length, 4000u);
  length = 0;
  EXPECT_EQ(Ops(kHid).transmit(handle_, 0, command.data(), 7, nullptr, &length), 0u);
  EXPECT_EQ(length, 4000u);
  EXPECT_EQ(Ops(kHid).transmit(handle_, 0, command.data(), 7, small.get(), nullptr), 0xE0601004u);
}

TEST_F(PacketTest, BusyTokenIsBoundedByTheWaitLimits) {
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kBusy, 0, 100000), 0);
  DevSetWaitLimit(200);  // the build's overall bound, shortened
  Bytes answer;
  EXPECT_EQ(Transmit(kHid, handle_, kDeviceInfo, &answer), 0xE06190F0u);
  // The wait command polls the running command for its own limit.
  EXPECT_EQ(Transmit(kHid, handle_, WaitCommand(0), &answer), 0xE06190F0u);
}

// Byte forms of the packets.
class PacketScriptTest : public ScriptTest {
 protected:
  u32 Run(const Bytes& command, Bytes* answer) {
    BlkDevHidHandleTag handle{};
    handle.deviceClass = 2;
    handle.writeReport = ScriptWrite;
    handle.readReport = ScriptRead;
    answer->assign(4096, 0);
    u32 length = 4096;
    const u32 rv = HidTransmitPacketed(&handle, 0, command.empty() ? nullptr : command.data(),
                                       static_cast<u32>(command.size()), answer->data(), &length);
    answer->resize(rv == 0 ? length : 0);
    return rv;
  }
};

TEST_F(PacketScriptTest, CommandOf130BytesGoesOutIn61And61And8) {
  Bytes command(130);
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<u8>(i);
  script_.answers = {Packet(0x00, {0x90, 0x00})};
  Bytes answer;
  ASSERT_EQ(Run(command, &answer), 0u);
  ASSERT_EQ(script_.written.size(), 3u);
  const u8 controls[] = {0x20, 0x21, 0x02};
  const u8 lengths[] = {61, 61, 8};
  size_t offset = 0;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& packet = script_.written[i];
    ASSERT_EQ(packet.size(), 64u);
    EXPECT_EQ(packet[0], 0x21);
    EXPECT_EQ(packet[1], controls[i]);
    EXPECT_EQ(packet[2], lengths[i]);
    EXPECT_TRUE(std::equal(command.begin() + static_cast<long>(offset),
                           command.begin() + static_cast<long>(offset + lengths[i]), packet.begin() + 3));
    for (size_t b = 3 + lengths[i]; b < 64; ++b) EXPECT_EQ(packet[b], 0) << i;
    offset += lengths[i];
  }
}

// A token pulled during the command: the packet that meets its absence is
// not sent again, and nothing pauses for it.
TEST_F(PacketScriptTest, APulledTokenEndsTheCommandAtOnce) {
  script_.gone = true;
  PauseWatch pauses;
  Bytes answer;
  EXPECT_EQ(Run(Bytes(130, 0x5A), &answer), KV_DEV_ERR_NO_DEVICE);
  EXPECT_EQ(script_.written.size(), 1u);
  EXPECT_EQ(pauses.count(), 0u);
}

// A packet whose write failed may still have reached the token: it is not
// written again (the last one, again, would have the token run the command,
// or its last bytes, once more). The exchange fails as a cut, and the
// transport is resynchronised at once: an empty "more" packet, which the
// token refuses together with whatever half command it holds, then a poll.
TEST_F(PacketScriptTest, AFailedPacketIsNotWrittenAgain) {
  Bytes command(130);  // packets of 61, 61 and 8 bytes
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<u8>(i);
  const u8 controls[] = {0x20, 0x21, 0x02};
  Bytes endHalfCommand(64, 0);
  endHalfCommand[0] = 0x21;
  endHalfCommand[1] = 0x20;
  Bytes poll(64, 0);
  poll[0] = 0x21;
  for (const size_t failing : {0u, 1u, 2u}) {
    SCOPED_TRACE(failing);
    script_ = Script();
    script_.failing = {failing};
    Bytes answer;
    const u32 rv = Run(command, &answer);
    EXPECT_EQ(rv, KV_DEV_ERR_WRITE);
    EXPECT_TRUE(KV_DEV_EXCHANGE_CUT(rv));
    ASSERT_EQ(script_.written.size(), failing + 3);
    for (size_t i = 0; i <= failing; ++i) EXPECT_EQ(script_.written[i][1], controls[i]);
    EXPECT_EQ(script_.written[failing + 1], endHalfCommand);
    EXPECT_EQ(script_.written[failing + 2], poll);
  }
}

// A resynchronisation that fails in its turn stays due on the handle: the
// next command has it done first, and is not sent while it fails.
TEST_F(PacketScriptTest, ACommandWaitsForTheResyncOfAFailedWrite) {
  BlkDevHidHandleTag handle{};
  handle.deviceClass = 2;
  handle.writeReport = ScriptWrite;
  handle.readReport = ScriptRead;
  const auto send = [&](const Bytes& command) {
    u8 answer[64];
    u32 length = sizeof answer;
    return HidTransmitPacketed(&handle, 0, command.data(), static_cast<u32>(command.size()), answer,
                               &length);
  };
  const Bytes twoPackets(70, 0x5A);
  const Bytes info = {0x80, 0x04, 0x00, 0x00, 0x00};
  // The command's second packet and the resync's first packet fail.
  script_.failing = {1, 2};
  EXPECT_EQ(send(twoPackets), KV_DEV_ERR_WRITE);
  ASSERT_EQ(script_.written.size(), 3u);
  EXPECT_EQ(handle.resyncPending, 1u);
  // It fails again: the command is not sent.
  script_.failing = {3};
  EXPECT_EQ(send(info), KV_DEV_ERR_WRITE);
  ASSERT_EQ(script_.written.size(), 4u);
  EXPECT_EQ(script_.written[3][1], 0x20);
  EXPECT_EQ(handle.resyncPending, 1u);
  // Then it succeeds (each drain ends at the token's ask-again packet), and
  // the command goes.
  script_.failing.clear();
  script_.answers = {Packet(0xC4, {}), Packet(0xC4, {}), Packet(0xC4, {}), Packet(0x00, {0x90, 0x00})};
  EXPECT_EQ(send(info), 0u);
  ASSERT_EQ(script_.written.size(), 7u);
  EXPECT_EQ(script_.written[4][1], 0x20);  // the empty "more" packet
  EXPECT_EQ(script_.written[5][1], 0x00);  // the poll
  EXPECT_EQ(script_.written[5][2], 0);
  EXPECT_EQ(script_.written[6][2], info.size());
  EXPECT_TRUE(std::equal(info.begin(), info.end(), script_.written[6].begin() + 3));
  EXPECT_EQ(handle.resyncPending, 0u);
}

TEST_F(PacketScriptTest, AnswersAreJoinedAndCheckedPacketByPacket) {
  struct Case {
    std::vector<Bytes> packets;
    u32 result;
    Bytes data;
  };
  const Case cases[] = {
      {{Packet(0x20, {1, 2}), Packet(0x21, {3}), Packet(0x02, {4, 0x90, 0x00})}, 0, {1, 2, 3, 4}},
      {{Packet(0x20, {1, 2}), Packet(0x22, {3, 0x90, 0x00})}, 0xE0619FFBu, {}},
      {{Packet(0xC3, {0x05})}, 0xE0619005u, {}},
      {{Packet(0xC3, {}), Packet(0x00, {0x6A, 0x82})}, 0xE0616A82u, {}},
      {{Packet(0xC3, {1, 2})}, 0xE0619FFBu, {}},
      {{Packet(0x40, {0x90, 0x00})}, 0xE0619FFBu, {}},  // unknown high nibble
      {{Packet(0x00, {0x90})}, 0xE0619FFBu, {}},        // no status word
      {{Packet(0x20, Bytes(61, 7)), Packet(0x01, {0x90, 0x00})}, 0, Bytes(61, 7)},
      {{Packet(0x20, Bytes(61, 7)), Packet(0x11, {0x90, 0x00})}, 0xE0619FFBu, {}},
      // The rest of another answer is no beginning of this one.
      {{Packet(0x03, {0x90, 0x00})}, 0xE0619FFBu, {}},
      {{Packet(0x21, {1, 2}), Packet(0x02, {0x90, 0x00})}, 0xE0619FFBu, {}},
  };
  for (const Case& c : cases) {
    script_ = Script();
    script_.answers.assign(c.packets.begin(), c.packets.end());
    Bytes answer;
    EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), c.result);
    if (c.result == 0) {
      EXPECT_EQ(answer, c.data);
    }
  }
  // A length byte above 61 is refused before anything is copied.
  Bytes oversized = Packet(0x00, {0x90, 0x00});
  oversized[2] = 62;
  script_ = Script();
  script_.answers = {oversized};
  Bytes answer;
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0xE0619FFBu);
}

// What an earlier exchange left is read up to the token's ask-again packet,
// and never more than a few answers' worth from a token that keeps talking.
TEST_F(PacketScriptTest, DrainReadsUpToTheAskAgainPacketAndNoFurther) {
  BlkDevHidHandleTag handle{};
  handle.deviceClass = 2;
  handle.writeReport = ScriptWrite;
  handle.readReport = ScriptRead;
  const Bytes next = Packet(0x00, {0x90, 0x00});
  script_.answers = {Packet(0xC3, {}), Packet(0x21, {1}), Packet(0x02, {0x90, 0x00}),
                     Packet(0xC4, {}), next};
  u32 dropped = 0;
  ASSERT_EQ(HidDrainPacketed(&handle, &dropped), 0u);
  EXPECT_EQ(dropped, 3u);
  ASSERT_EQ(script_.answers.size(), 1u);
  EXPECT_EQ(script_.answers.front(), next);
  EXPECT_TRUE(script_.written.empty());  // draining sends nothing

  script_ = Script();
  for (int i = 0; i < 1000; ++i) script_.answers.push_back(Packet(0x20 | (i & 0x0F), Bytes(61, 1)));
  ASSERT_EQ(HidDrainPacketed(&handle, &dropped), 0u);
  EXPECT_EQ(dropped, 2 * (4110u / 61 + 1));
  script_ = Script();  // a token that answers nothing at all
  ASSERT_EQ(HidDrainPacketed(&handle, &dropped), 0u);
  EXPECT_EQ(dropped, 0u);
}

// A token that asks for a new request while it owes a command's answer has
// forgotten the command (a reset): the host neither polls (the answer would
// be the answer-to-reset) nor takes anything for the command's answer.
TEST_F(PacketScriptTest, AskAgainDuringACommandIsAReset) {
  script_.answers = {Packet(0xC3, {}), Packet(0xC4, {}), Packet(0x00, {0x3B, 0x8D, 0xD7})};
  Bytes answer;
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), KV_DEV_ERR_RESET);
  EXPECT_EQ(script_.written.size(), 1u) << "the command only";
  EXPECT_EQ(script_.answers.size(), 1u) << "read past the token's request";
}

TEST_F(PacketScriptTest, PollAndWaitCommand) {
  script_.answers = {Packet(0x00, {0x3B, 0x00})};
  Bytes answer;
  ASSERT_EQ(Run({}, &answer), 0u);
  EXPECT_EQ(answer, (Bytes{0x3B, 0x00}));  // receive-only: everything is data
  ASSERT_EQ(script_.written.size(), 1u);
  Bytes poll(64, 0);
  poll[0] = 0x21;
  EXPECT_EQ(script_.written[0], poll);

  script_ = Script();
  script_.answers = {Packet(0x00, {0x12, 0x90, 0x00})};
  ASSERT_EQ(Run(WaitCommand(5000), &answer), 0u);
  EXPECT_EQ(answer, (Bytes{0x12}));
  EXPECT_TRUE(script_.written.empty());  // the wait command is never sent
}

}  // namespace
}  // namespace kvdevtest
