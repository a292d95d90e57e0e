// APDU exchange over a slot against the virtual token: ENVELOPE chaining,
// the 61xx and 6AA6 continuations, 6FF2, and the secure session of every
// mode with the token's own key exchange and session table (OpenSSL).
#include <openssl/sha.h>

#include <cstring>

#include "KvDevDriver.h"
#include "KvDevDriverTestUtil.h"
#include "KvDevSlotTestUtil.h"
#include "KvTestSupport.h"
#include "KvUsb.h"

using namespace kvslottest;

namespace {

const Bytes kDeviceInfo = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

// The token's echo command 80 EC in extended form with n data bytes.
Bytes Echo(u32 n) {
  Bytes command = {0x80, 0xEC, 0x00, 0x00, 0x00, static_cast<u8>(n >> 8), static_cast<u8>(n)};
  for (u32 i = 0; i < n; ++i) command.push_back(static_cast<u8>(i * 7 + 3));
  command.push_back(0x00);
  command.push_back(0x00);
  return command;
}

Bytes EchoAnswer(const Bytes& command) {
  Bytes data(command.begin() + 7, command.end() - 2);
  u8 digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  data.insert(data.end(), digest, digest + sizeof digest);
  return data;
}

class TransmitTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    StartWithCardToken(&device_);
  }

  u32 Send(u32 mode, const Bytes& command, Bytes* answer, u32 capacity = 4096) {
    answer->assign(capacity, 0);
    u32 length = capacity;
    const u32 rv = DevSlotTransmit(1, mode, command.data(), static_cast<u32>(command.size()),
                                   answer->data(), &length);
    answer->resize(rv == 0 ? length : 0);
    return rv;
  }

  // The flags of the slot's shared record.
  static u32 SlotFlags() {
    u32 value = 0, length = 4;
    EXPECT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &value, &length), 0u);
    return value;
  }

  void Switch(vt::Fault fault, uint8_t target, uint32_t count) {
    ASSERT_EQ(bench_.InjectFault(device_, fault, target, count), 0);
  }

  uint32_t device_ = 0;
};

}  // namespace

TEST_F(TransmitTest, EnvelopeCarriesAnExtendedCommand) {
  const u32 one = 1;
  ASSERT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_ENVELOPE, &one, 4), 0u);
  Switch(vt::Fault::kEnvelopeOnly, 1, 1);
  const Bytes command = Echo(591);  // 600 bytes: pieces 255, 255, 90
  ASSERT_EQ(command.size(), 600u);
  Bytes answer;
  ASSERT_EQ(Send(0, command, &answer), 0u);
  EXPECT_EQ(answer, EchoAnswer(command));
}

TEST_F(TransmitTest, ExtendedCommandWithoutEnvelopeFlagIsRefusedByAnEnvelopeOnlyToken) {
  Switch(vt::Fault::kEnvelopeOnly, 1, 1);
  Bytes answer;
  EXPECT_EQ(Send(0, Echo(591), &answer), 0xE0616700u);
}

TEST_F(TransmitTest, ContinuationsJoinTheAnswer) {
  Bytes whole;
  ASSERT_EQ(Send(0, kDeviceInfo, &whole), 0u);
  ASSERT_EQ(whole.size(), 288u);
  for (const vt::Fault fault : {vt::Fault::kPieces61, vt::Fault::kPiecesA6}) {
    Switch(fault, 0, 100);
    Bytes answer;
    ASSERT_EQ(Send(0, kDeviceInfo, &answer), 0u) << static_cast<int>(fault);
    EXPECT_EQ(answer, whole);
    // The caller's capacity holds through every continuation.
    EXPECT_EQ(Send(0, kDeviceInfo, &answer, 250), 0xE0600005u);
    Switch(fault, 0, 0);
  }
}

TEST_F(TransmitTest, Status6FF2MarksTheSlotNotConnected) {
  Switch(vt::Fault::kStatus6FF2, 0, 1);
  Bytes answer;
  EXPECT_EQ(Send(0, kDeviceInfo, &answer), 0xE0616FF2u);
  u32 flags = 0, length = 4;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &flags, &length), 0u);
  EXPECT_EQ(flags & KV_DEV_SLOT_CONNECTED, 0u);
  EXPECT_EQ(flags & KV_DEV_SLOT_PRESENT, KV_DEV_SLOT_PRESENT);
}

// An exchange that ends without its whole answer marks the slot in the
// shared record; the next command, from whatever process, first reads what
// the token still holds (here two packets of a broken answer and the token's
// ask-again packet) and a whole answer clears the mark.
TEST_F(TransmitTest, UnfinishedExchangeIsDrainedBeforeTheNextCommand) {
  const Bytes challenge = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  Switch(vt::Fault::kSplitAnswer, 3, 1);  // 10 bytes in packets of 3, 3, 3, 1
  Switch(vt::Fault::kSequenceBreak, 0, 1);
  Bytes answer;
  EXPECT_EQ(Send(0, challenge, &answer), 0xE0619FFBu);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, KV_DEV_SLOT_DRAIN);
  const vt::VtCounters before = bench_.Counters(device_);
  ASSERT_EQ(Send(0, challenge, &answer), 0u);
  EXPECT_EQ(answer.size(), 8u);
  // Three reads of the drain, then the command and its one-packet answer.
  EXPECT_EQ(bench_.Counters(device_).controls - before.controls, 5u);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, 0u);
  // A status word is a whole answer: nothing is marked.
  EXPECT_EQ(Send(0, {0x80, 0xCA, 0x00, 0x00, 0x00}, &answer), 0xE0616D00u);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, 0u);
}

// The wait command goes on with the caller's command that the token still
// works on: when it runs past its limit the slot stays marked (another
// command would drain the answer to come), but the next wait command fetches
// that answer instead of draining it.
TEST_F(TransmitTest, WaitCommandPastItsLimitLeavesTheAnswerToTheNextWait) {
  const auto wait = [](u32 limitMs) {
    Bytes command = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    std::memcpy(command.data() + 4, &limitMs, 4);
    return command;
  };
  // The caller's GET CHALLENGE, whose answer comes after ten busy packets.
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  ASSERT_EQ(DevSlotLocate(1, &local, &shared), 0u);
  auto* hid = static_cast<BlkDevHidHandleTag*>(local->handle);
  Switch(vt::Fault::kBusy, 0, 10);
  ASSERT_EQ(hid->device->Open(), 0u);
  const Bytes challenge = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  Bytes packet(64, 0);
  packet[0] = 0x21;
  packet[2] = static_cast<u8>(challenge.size());
  std::copy(challenge.begin(), challenge.end(), packet.begin() + 3);
  ASSERT_EQ(HidWriteReport(hid->device, packet.data(), 64), 0u);
  hid->device->Close();

  Bytes answer;
  ASSERT_EQ(Send(0, wait(1), &answer), 0xE06190F0u);  // a busy packet takes 50 ms
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, KV_DEV_SLOT_DRAIN);
  ASSERT_EQ(Send(0, wait(600000), &answer), 0u);
  EXPECT_EQ(answer.size(), 8u);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, 0u);
}

// A mark that no running process left: the token may wait for the rest of
// a command cut after its first packet (here one whose last packet holds Le
// alone), and the next command resynchronises the transport first. When
// both tries fail on the way (the token takes no packet), that command is
// not sent, and the mark stays as it was, so that the next command tries
// again; the cut command never runs.
TEST_F(TransmitTest, CommandIsNotSentWhenTheResyncFails) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  ASSERT_EQ(DevSlotLocate(1, &local, &shared), 0u);
  auto* hid = static_cast<BlkDevHidHandleTag*>(local->handle);
  Bytes cut = {0x80, 0xEE, 0x00, 0x00, 0x38};
  cut.resize(5 + 56, 0x5A);
  ASSERT_EQ(hid->device->Open(), 0u);
  Bytes packet(64, 0);
  packet[0] = 0x21;
  packet[1] = 0x20;  // more to come
  packet[2] = 61;
  std::copy(cut.begin(), cut.end(), packet.begin() + 3);
  ASSERT_EQ(HidWriteReport(hid->device, packet.data(), 64), 0u);
  hid->device->Close();
  shared->exchanger = BlkDevFilerTag{0, 0};  // no process named
  DevSlotFlagsSet(&shared->flags, KV_DEV_SLOT_DRAIN);

  const u32 infos = bench_.CommandCount(device_, 0x04);
  Switch(vt::Fault::kCutCommand, vt::kAnyEndpoint, 2);  // the token takes no packet, twice
  Bytes answer;
  EXPECT_NE(Send(0, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), infos);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, KV_DEV_SLOT_DRAIN);
  EXPECT_EQ(shared->exchanger.pid, 0u);

  ASSERT_EQ(Send(0, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer.size(), 288u);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_DRAIN, 0u);
  EXPECT_EQ(bench_.CommandCount(device_, 0xEE), 0u);
}

// A cut whose own resynchronisation failed, in a process that lives on: the
// slot's record keeps it, so that the next command, from whatever process's
// handle, resynchronises the transport first instead of only draining it
// (a drain alone would have the token join that command to the half one).
// The cut command never runs, and the next one gets its own answer.
TEST_F(TransmitTest, AFailedResyncAfterACutIsMadeFirstByTheNextCommandOfAnyHandle) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  ASSERT_EQ(DevSlotLocate(1, &local, &shared), 0u);
  auto* hid = static_cast<BlkDevHidHandleTag*>(local->handle);
  Bytes cut = {0x80, 0xEE, 0x00, 0x00, 0x80};
  cut.resize(5 + 0x80, 0x5A);  // three packets
  // The token takes the first packet only, then neither the second nor the
  // resync's packet.
  Switch(vt::Fault::kCutCommand, vt::kAnyEndpoint, 2);
  Bytes answer;
  const u32 rv = Send(0, cut, &answer);
  EXPECT_TRUE(KV_DEV_EXCHANGE_CUT(rv)) << std::hex << rv;
  ASSERT_EQ(hid->resyncPending, 1u);
  EXPECT_EQ(SlotFlags() & KV_DEV_SLOT_RESYNC, KV_DEV_SLOT_RESYNC);

  hid->resyncPending = 0;  // another process's handle knows nothing of it
  ASSERT_EQ(Send(0, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer.size(), 288u);
  EXPECT_EQ(SlotFlags() & (KV_DEV_SLOT_RESYNC | KV_DEV_SLOT_DRAIN), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, 0xEE), 0u);
}

// Any process of the user can write the shared record: another driver's kind
// written over it, or one this library has no driver for, leaves this
// process's handle to the driver that opened it, for its exchanges, the
// resync before them (a mark left by an ended process), the drain before a
// control exchange (a mark this process left: here the rest of an answer it
// did not take), the refresh's check and the table's end.
TEST_F(TransmitTest, AKindWrittenOverTheRecordLeavesTheHandleToItsDriver) {
  BlkDevSlotTag* shared = nullptr;
  ASSERT_EQ(DevSlotLocate(1, nullptr, &shared), 0u);
  const auto control = [](Bytes* answer) {
    answer->assign(4096, 0);
    u32 length = 4096;
    const u32 rv = DevSlotControl(1, answer->data(), &length);
    answer->resize(rv == 0 ? length : 0);
    return rv;
  };
  Bytes atr;  // a poll's answer
  ASSERT_EQ(control(&atr), 0u);
  ASSERT_FALSE(atr.empty());
  const BlkDevFilerTag self = shared->exchanger;
  ASSERT_NE(self.pid, 0u);
  enum class Road { kResync, kDrain };
  const struct {
    u32 kind;
    Road road;
  } cases[] = {{KV_DEV_KIND_CCID, Road::kResync},
               {0x5FFFFF02u, Road::kResync},
               {KV_DEV_KIND_SCSI, Road::kResync},
               {KV_DEV_KIND_CCID, Road::kDrain}};
  for (const auto& c : cases) {
    Bytes answer;
    if (c.road == Road::kResync) {
      shared->kind = c.kind;
      shared->exchanger = BlkDevFilerTag{0, 0};  // left by no process: resync first
      DevSlotFlagsSet(&shared->flags, KV_DEV_SLOT_DRAIN);
      ASSERT_EQ(Send(0, kDeviceInfo, &answer), 0u) << std::hex << c.kind;
      EXPECT_EQ(answer.size(), 288u);
    } else {
      // 10 bytes in packets of 3, 3, 3, 1, broken after the first; the
      // token keeps what is left for the next reads, so that only the drain
      // takes it away.
      shared->kind = KV_DEV_KIND_HID;
      Switch(vt::Fault::kKeepUnread, 1, 1);
      Switch(vt::Fault::kSplitAnswer, 3, 1);
      Switch(vt::Fault::kSequenceBreak, 0, 1);
      EXPECT_EQ(Send(0, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}, &answer), 0xE0619FFBu);
      ASSERT_NE(DevSlotFlagsLoad(&shared->flags) & KV_DEV_SLOT_DRAIN, 0u);
      shared->kind = c.kind;
      shared->exchanger = self;
      ASSERT_EQ(control(&answer), 0u) << std::hex << c.kind;
      EXPECT_EQ(answer, atr);
      EXPECT_EQ(DevSlotFlagsLoad(&shared->flags) & KV_DEV_SLOT_DRAIN, 0u);
      Switch(vt::Fault::kKeepUnread, 0, 1);
    }
    const Refresh refresh = RefreshSlots();
    EXPECT_EQ(refresh.rv, 0u);
    EXPECT_TRUE(refresh.removed.empty());
    u32 state = 0;
    EXPECT_EQ(DevSlotGetState(1, &state), 0u);
    EXPECT_EQ(state, KV_DEV_SLOT_STATE_PRESENT);
  }
}

TEST_F(TransmitTest, ModesAboveSixAndClosedSlotsAreRefused) {
  Bytes answer;
  const vt::VtCounters before = bench_.Counters(device_);
  EXPECT_EQ(Send(7, kDeviceInfo, &answer), 0xE0601004u);
  EXPECT_EQ(bench_.Counters(device_).controls, before.controls);
  ASSERT_EQ(DevSlotReset(1), 0u);
  EXPECT_EQ(Send(0, kDeviceInfo, &answer), 0xE0601001u);
  u32 length = 0;
  EXPECT_EQ(DevSlotTransmit(0, 0, kDeviceInfo.data(), 7, nullptr, &length), 0xE0601002u);
}

TEST_F(TransmitTest, SecureModesCarryCommandsAndAnswers) {
  Bytes plain;
  ASSERT_EQ(Send(0, kDeviceInfo, &plain), 0u);
  for (const u32 mode : {2u, 3u, 4u, 5u, 6u}) {
    Bytes answer;
    ASSERT_EQ(Send(mode, kDeviceInfo, &answer), 0u) << mode;
    EXPECT_EQ(answer, plain) << mode;
    const Bytes echo = Echo(1000);
    ASSERT_EQ(Send(mode, echo, &answer), 0u) << mode;
    EXPECT_EQ(answer, EchoAnswer(echo)) << mode;
    // A status word other than 9000 comes through the session.
    EXPECT_EQ(Send(mode, {0x80, 0x50, 0x00, 0x00, 0x00, 0x40, 0x00}, &answer), 0xE0616700u);
    ASSERT_EQ(DevSlotReset(1), 0u);
    ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  }
}

// The secure road chains and continues like any other: with the slot's
// envelope flag, key exchanges and wrapped commands of extended length go in
// ENVELOPE pieces to a token that takes them no other way, and wrapped answers
// cut into 61xx or 6AA6 pieces are joined before they are opened.
TEST_F(TransmitTest, SecureRoadChainsCommandsAndJoinsAnswerPieces) {
  struct Case {
    vt::Fault fault;
    uint8_t target;
    uint32_t count;
  };
  const Case cases[] = {
      {vt::Fault::kEnvelopeOnly, 1, 1},
      {vt::Fault::kPieces61, 0, 100},
      {vt::Fault::kPiecesA6, 0, 100},
  };
  const u32 one = 1;
  ASSERT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_ENVELOPE, &one, 4), 0u);
  const Bytes echo = Echo(1000);  // wrapped: Lc above 255, extended form
  for (const Case& c : cases) {
    for (const u32 mode : {2u, 3u, 4u, 5u, 6u}) {
      ASSERT_EQ(DevSlotReset(1), 0u);
      ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
      Switch(c.fault, c.target, c.count);
      bench_.CommandLog(device_, true);
      Bytes answer;
      EXPECT_EQ(Send(mode, echo, &answer), 0u) << static_cast<int>(c.fault) << " mode " << mode;
      EXPECT_EQ(answer, EchoAnswer(echo)) << static_cast<int>(c.fault) << " mode " << mode;
      const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
      // The echo ran opened from the session, not some command of the exchange.
      EXPECT_TRUE(!log.empty() && log.back().secured && log.back().ins == 0xEC)
          << static_cast<int>(c.fault) << " mode " << mode;
      Switch(c.fault, 0, 0);
    }
  }
}

// Without the envelope flag the secure road sends the wrapped command whole,
// which a token taking extended commands only in ENVELOPE pieces refuses.
TEST_F(TransmitTest, SecureRoadWithoutEnvelopeFlagSendsTheWrappedCommandWhole) {
  Switch(vt::Fault::kEnvelopeOnly, 1, 1);
  Bytes answer;
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);  // short commands only
  EXPECT_EQ(Send(4, Echo(1000), &answer), 0xE0616700u);
}

TEST_F(TransmitTest, LostSessionIsNegotiatedAgainOnce) {
  Bytes answer;
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
  Switch(vt::Fault::kDropSessions, 0, 1);
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
  EXPECT_EQ(answer.size(), 288u);
  // Lost again on the retry: the second answer comes back.
  Switch(vt::Fault::kDropSessions, 0, 1);
  Switch(vt::Fault::kCorruptSignature, 0, 1);
  EXPECT_EQ(Send(4, kDeviceInfo, &answer), 0xE061FFFFu);
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
}

// A command the token forgot in a reset (it was at work on it, held here):
// the wait for its answer ends with the reset, which counts as a forgotten
// session (the card OS reads the count as a reset), and nothing is sent
// again, since whether the command ran is unknown.
TEST_F(TransmitTest, ResetDuringACommandIsCountedAndNotSentAgain) {
  Bytes answer;
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
  const auto lost = [] {
    u32 count = 0;
    u32 length = sizeof count;
    EXPECT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_LOST_SESSIONS, &count, &length), 0u);
    return count;
  };
  const u32 lostBefore = lost();
  Switch(vt::Fault::kHoldAnswer, 0, 1);
  DevSetWaitLimit(200);
  EXPECT_EQ(Send(4, kDeviceInfo, &answer), 0xE06190F0u);
  DevRestoreWaitLimit();
  Switch(vt::Fault::kCardReset, 0, 1);
  const u32 infos = bench_.CommandCount(device_, 0x04);
  EXPECT_EQ(Send(4, kvdevtest::WaitCommand(kvtest::kHangGuardMs), &answer), KV_DEV_ERR_RESET);
  EXPECT_EQ(lost(), lostBefore + 1);
  EXPECT_EQ(bench_.CommandCount(device_, 0x04), infos) << "sent again";
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u) << "a new session";
  EXPECT_EQ(answer.size(), 288u);
}

// A wrapped command whose answer came back goes once, even when the status
// sealed in the answer is one that a refusal of the exchange (the session
// lost, the token busy) would have sent it again for: the token opened the
// command and may have run it.
TEST_F(TransmitTest, WrappedCommandWhoseAnswerCameIsNotSentAgain) {
  for (const uint16_t sw : {0x6FFB, 0x6FFF, 0x6FFA}) {
    Bytes answer;
    ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
    const u32 infos = bench_.CommandCount(device_, 0x04);
    ASSERT_EQ(bench_.ForceStatus(device_, sw, 0x04, 1), 0);
    EXPECT_EQ(Send(4, kDeviceInfo, &answer), KV_DEV_ERR_SW_BASE | sw) << std::hex << sw;
    EXPECT_EQ(bench_.CommandCount(device_, 0x04), infos + 1) << "sent again after " << std::hex << sw;
  }
}

TEST_F(TransmitTest, CorruptedDeviceSignatureSendsNothingInTheClear) {
  Bytes answer;
  // A fresh session costs one key exchange and one wrapped command.
  vt::VtCounters c0 = bench_.Counters(device_);
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
  vt::VtCounters c1 = bench_.Counters(device_);
  Switch(vt::Fault::kDropSessions, 0, 1);
  ASSERT_EQ(DevSlotReset(1), 0u);
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  Switch(vt::Fault::kCorruptSignature, 0, 1);
  vt::VtCounters c2 = bench_.Counters(device_);
  EXPECT_EQ(Send(4, kDeviceInfo, &answer), 0xE061FFFFu);
  vt::VtCounters c3 = bench_.Counters(device_);
  EXPECT_LT(c3.controls - c2.controls, c1.controls - c0.controls);
  EXPECT_GT(c3.controls, c2.controls);
}

TEST_F(TransmitTest, ShortAnswersAndDeviceKeyNumbers) {
  Bytes answer;
  Switch(vt::Fault::kShortAnswer, 0, 1);  // the key exchange's answer
  EXPECT_EQ(Send(4, kDeviceInfo, &answer), 0xE061FFFFu);
  ASSERT_EQ(Send(4, kDeviceInfo, &answer), 0u);
  Switch(vt::Fault::kShortAnswer, 0, 1);  // a wrapped answer
  EXPECT_EQ(Send(4, kDeviceInfo, &answer), 0xE061FFFEu);
  for (const uint8_t number : {1, 2}) {
    ASSERT_EQ(DevSlotReset(1), 0u);
    ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
    Switch(vt::Fault::kDeviceKeyNumber, number, 1);
    EXPECT_EQ(Send(6, kDeviceInfo, &answer), 0u) << int{number};
  }
  ASSERT_EQ(DevSlotReset(1), 0u);
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  Switch(vt::Fault::kDeviceKeyNumber, 3, 1);
  EXPECT_EQ(Send(6, kDeviceInfo, &answer), 0xE061FFFFu);
  EXPECT_EQ(Send(5, kDeviceInfo, &answer), 0xE061FFFFu);
  Switch(vt::Fault::kDeviceKeyNumber, 2, 1);
  EXPECT_EQ(Send(5, kDeviceInfo, &answer), 0u);
  // Mode 3: an answer of 383 bytes.
  ASSERT_EQ(DevSlotReset(1), 0u);
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  Switch(vt::Fault::kShortAnswer, 0, 1);
  EXPECT_EQ(Send(3, kDeviceInfo, &answer), 0xE061FFFFu);
  Switch(vt::Fault::kCorruptSignature, 0, 1);
  EXPECT_EQ(Send(3, kDeviceInfo, &answer), 0xE061FFFFu);
  EXPECT_EQ(Send(3, kDeviceInfo, &answer), 0u);
}

// Mode 2: the token key endorsed by the 2048-bit device key (the whole key
// inside the block) or by 1024-bit key 0 (its last 31 bytes after the block);
// a short first answer or a broken endorsement ends the exchange.
TEST_F(TransmitTest, RsaExchangeWithBothDeviceKeyWidths) {
  Bytes plain;
  ASSERT_EQ(Send(0, kDeviceInfo, &plain), 0u);
  for (const uint8_t number : {0, 1}) {
    ASSERT_EQ(DevSlotReset(1), 0u);
    ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
    Switch(vt::Fault::kDeviceKeyNumber, number, 1);
    Bytes answer;
    ASSERT_EQ(Send(2, kDeviceInfo, &answer), 0u) << int{number};
    EXPECT_EQ(answer, plain);
    const Bytes echo = Echo(300);
    ASSERT_EQ(Send(2, echo, &answer), 0u);
    EXPECT_EQ(answer, EchoAnswer(echo));
    ASSERT_EQ(DevSlotReset(1), 0u);
    ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
    Switch(vt::Fault::kShortAnswer, 0, 1);
    EXPECT_EQ(Send(2, kDeviceInfo, &answer), 0xE061FFFFu) << int{number};
    Switch(vt::Fault::kCorruptSignature, 0, 1);
    EXPECT_EQ(Send(2, kDeviceInfo, &answer), 0xE061FFFFu) << int{number};
    EXPECT_EQ(Send(2, kDeviceInfo, &answer), 0u) << int{number};
  }
}
