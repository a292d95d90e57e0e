// Draining what a token still holds, on every framing of the virtual token:
// a command whose answer nobody read (its process gave up or died) is read
// and dropped up to the token's "nothing pending", and the next exchange
// gets its own answer. Resynchronising a transport that a command was left
// half sent on, by another process or by a failed write of this one.
#include <functional>

#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

const Bytes kChallenge = GetChallenge(8);

// Writes raw bytes with the interface claimed, as a process would that dies
// before it reads the answer.
void Unanswered(KvUsb::IKvUsbDevice* device, const std::function<void()>& write) {
  ASSERT_EQ(device->Open(), 0u);
  write();
  device->Close();
}

class DrainTest : public DriverTest {
 protected:
  // A fresh token of the model for each case, its kind's driver started and
  // a handle open on it.
  void* FreshToken(vt::DeviceSpec spec, const char* model, u32 kind, u32 deviceClass) {
    DriverTest::TearDown();
    DriverTest::SetUp();
    spec.model = model;
    return PlugAndOpen(spec, kind, deviceClass);
  }
};

TEST_F(DrainTest, EveryFramingDropsWhatANewCommandWouldHaveRead) {
  struct Case {
    const char* what;
    vt::DeviceSpec spec;
    const char* model;
    u32 kind;
    u32 deviceClass;
    u32 dropped;  // reads that found something
    std::function<void(void*)> leave;
  };
  const Case cases[] = {
      {"HID packets", vt::HidToken(1, {1}), "token", KV_DEV_KIND_HID, 2, 1,
       [](void* handle) {
         auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
         Unanswered(hid->device, [&] {
           Bytes packet(64, 0);
           packet[0] = 0x21;
           packet[2] = static_cast<u8>(kChallenge.size());
           std::copy(kChallenge.begin(), kChallenge.end(), packet.begin() + 3);
           EXPECT_EQ(HidWriteReport(hid->device, packet.data(), 64), 0u);
         });
       }},
      {"HID class-1 frames", vt::HidToken(1, {1}, 0x4B56, 0x1001), "class1-plain", KV_DEV_KIND_HID,
       1, 1,
       [](void* handle) {
         auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
         Unanswered(hid->device, [&] {
           u8 frame[KV_DEV_MAX_FRAME] = {};
           frame[2] = 0x04;
           std::copy(kChallenge.begin(), kChallenge.end(), frame + 3);
           const u32 size = HidReportSize(frame, static_cast<u32>(kChallenge.size()));
           EXPECT_EQ(HidWriteReport(hid->device, frame, size), 0u);
         });
       }},
      {"CCID", vt::CcidToken(1, {1}), "token", KV_DEV_KIND_CCID, 2, 1,
       [](void* handle) {
         auto* ccid = static_cast<BlkDevCcidHandleTag*>(handle);
         Unanswered(ccid->device, [&] {
           EXPECT_EQ(ccid->device->Write(kChallenge.data(), 7, 1000), 0u);
         });
       }},
      // The command goes whole; the wrapper that fetches its answer is sent,
      // and its data and status wrapper stay unread.
      {"mass storage, class 2", vt::MassStorageToken(1, {1}), "token", KV_DEV_KIND_SCSI, 2, 2,
       [](void* handle) {
         auto* scsi = static_cast<BlkDevScsiHandleTag*>(handle);
         Unanswered(scsi->device, [&] {
           u8 block[16] = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
           Bytes frame = {0x12, 0x00, static_cast<u8>(kChallenge.size())};
           frame.insert(frame.end(), kChallenge.begin(), kChallenge.end());
           u8 status = 0;
           EXPECT_EQ(ScsiBulkOut(scsi->device, 5, block, 16, frame.data(),
                                 static_cast<u32>(frame.size()), &status),
                     0u);
           Bytes wrapper = {'U', 'S', 'B', 'C', 1, 2, 3, 4, 0x00, 0x10, 0x00, 0x00, 0x80, 0x00, 16,
                            0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
           wrapper.resize(31, 0);
           EXPECT_EQ(scsi->device->Write(wrapper.data(), 31, 1000), 0u);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* handle = FreshToken(c.spec, c.model, c.kind, c.deviceClass);
    ASSERT_NE(handle, nullptr);
    ASSERT_NO_FATAL_FAILURE(c.leave(handle));
    u32 dropped = 0;
    ASSERT_EQ(DevDrainHandle(c.kind, handle, &dropped), 0u);
    EXPECT_EQ(dropped, c.dropped);
    ASSERT_EQ(DevDrainHandle(c.kind, handle, &dropped), 0u);
    EXPECT_EQ(dropped, 0u);
    Bytes answer;
    ASSERT_EQ(Transmit(c.kind, handle, kChallenge, &answer), 0u);
    EXPECT_EQ(answer.size(), 8u);
  }
}

// Resynchronising after a command half sent (its process died between two
// packets or transfers): the token waits for the command's rest, which a
// drain does not give it; the next command would complete the dead one (the
// card answers 6700 for the joined bytes, or the transport refuses them).
// After DevResyncHandle the next exchange gets its own answer, on every
// transport; a resync with nothing half sent costs no answer either. The
// card never runs the half-sent command: cut just before a last HID packet
// that holds only Le, its first packet is a whole command without Le.
TEST_F(DrainTest, EveryTransportResyncsAfterACommandHalfSent) {
  // Commands of two HID packets, of which only the first goes out: one with
  // 61 bytes of data, cut in the middle of them; one with 56 and Le, cut
  // just before its last packet, the Le byte alone.
  Bytes cutInData = {0x80, 0x50, 0x00, 0x00, 0x3D};
  cutInData.resize(5 + 61, 0x5A);
  Bytes cutBeforeLe = {0x80, 0xEE, 0x00, 0x00, 0x38};
  cutBeforeLe.resize(5 + 56, 0x5A);
  cutBeforeLe.push_back(0x00);
  const auto firstPacketOnly = [](const Bytes& command) {
    return [command](void* handle) {
      auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
      Unanswered(hid->device, [&] {
        Bytes packet = Packet(0x20, Bytes(command.begin(), command.begin() + 61));
        EXPECT_EQ(HidWriteReport(hid->device, packet.data(), 64), 0u);
      });
    };
  };
  struct Case {
    const char* what;
    vt::DeviceSpec spec;
    const char* model;
    u32 kind;
    u32 deviceClass;
    std::function<void(void*)> leave;  // null: nothing half sent
    u8 cutIns;                         // the half-sent command's instruction, which never runs
    bool resetRecovery;                // the bulk-only reset clears both endpoints' halts
  };
  const Case cases[] = {
      {"HID packets, cut in the data", vt::HidToken(1, {1}), "token", KV_DEV_KIND_HID, 2,
       firstPacketOnly(cutInData), 0x50, false},
      {"HID packets, cut before a last packet of Le alone", vt::HidToken(1, {1}), "token",
       KV_DEV_KIND_HID, 2, firstPacketOnly(cutBeforeLe), 0xEE, false},
      {"HID packets, nothing half sent", vt::HidToken(1, {1}), "token", KV_DEV_KIND_HID, 2, nullptr,
       0, false},
      {"HID class-1 frames", vt::HidToken(1, {1}, 0x4B56, 0x1001), "class1-plain", KV_DEV_KIND_HID,
       1, nullptr, 0, false},
      // The reader's abort; a CCID message is one transfer, which the virtual
      // token takes whole, so what it drops is an answer nobody read.
      {"CCID", vt::CcidToken(1, {1}), "token", KV_DEV_KIND_CCID, 2,
       [](void* handle) {
         auto* ccid = static_cast<BlkDevCcidHandleTag*>(handle);
         Unanswered(ccid->device, [&] {
           EXPECT_EQ(ccid->device->Write(kChallenge.data(), 7, 1000), 0u);
         });
       },
       0, false},
      // A command wrapper announcing data that never come.
      {"mass storage, class 2", vt::MassStorageToken(1, {1}), "token", KV_DEV_KIND_SCSI, 2,
       [](void* handle) {
         auto* scsi = static_cast<BlkDevScsiHandleTag*>(handle);
         Unanswered(scsi->device, [&] {
           Bytes wrapper = {'U', 'S', 'B', 'C', 1, 2, 3, 4, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 16,
                            0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
           wrapper.resize(31, 0);
           EXPECT_EQ(scsi->device->Write(wrapper.data(), 31, 1000), 0u);
         });
       },
       0, true},
      {"mass storage, generic", vt::MassStorageToken(1, {1}), "generic", KV_DEV_KIND_SCSI, 1,
       [](void* handle) {
         auto* scsi = static_cast<BlkDevScsiHandleTag*>(handle);
         Unanswered(scsi->device, [&] {
           Bytes wrapper = {'U', 'S', 'B', 'C', 1, 2, 3, 4, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 16,
                            0xFF, 'K', 'V', 'K', 'E', 'Y', 0x04, 0x00, 0x07};
           wrapper.resize(31, 0);
           EXPECT_EQ(scsi->device->Write(wrapper.data(), 31, 1000), 0u);
         });
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* handle = FreshToken(c.spec, c.model, c.kind, c.deviceClass);
    ASSERT_NE(handle, nullptr);
    if (c.leave) {
      ASSERT_NO_FATAL_FAILURE(c.leave(handle));
    }
    vt::VtCounters before = bench_.Counters(device_);
    ASSERT_EQ(DevResyncHandle(c.kind, handle), 0u);
    if (c.cutIns) {
      EXPECT_EQ(bench_.CommandCount(device_, c.cutIns), 0u);
    }
    if (c.resetRecovery) {
      vt::VtCounters after = bench_.Counters(device_);
      EXPECT_EQ(after.clearHalts[0x81], before.clearHalts[0x81] + 1);
      EXPECT_EQ(after.clearHalts[0x02], before.clearHalts[0x02] + 1);
    }
    Bytes answer;
    ASSERT_EQ(Transmit(c.kind, handle, kChallenge, &answer), 0u);
    EXPECT_EQ(answer.size(), 8u);
    ASSERT_EQ(Transmit(c.kind, handle, kChallenge, &answer), 0u);
    EXPECT_EQ(answer.size(), 8u);
  }
}

// A command whose exchange failed part way on the wire: the token ran it,
// or took part of it, but the host did not hear back. The driver never sends
// it again (the token's log shows it at most once), fails it as a cut, and
// puts the transport back in step, so that the next command gets its own
// answer: the status read of a mass-storage command that times out after its
// data went (the old driver sent the whole command again), the read of a
// CCID answer that times out (the old driver wrote the command again), a HID
// packet command whose second packet the token does not take (it waits for
// the rest of the command, which the next command's packets would complete).
TEST_F(DrainTest, EveryTransportRunsACommandCutOnTheWireAtMostOnce) {
  // 80 50 with 121 data bytes and Le: three packets; whole, the token
  // refuses data in GET CHALLENGE with 6700.
  Bytes longChallenge = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 121};
  longChallenge.resize(longChallenge.size() + 121, 0x5A);
  longChallenge.push_back(0x00);
  longChallenge.push_back(0x08);
  struct Token {
    const char* what;
    vt::DeviceSpec spec;
    const char* model;
    u32 kind;
    u32 deviceClass;
  };
  struct Case {
    Token token;
    vt::Fault fault;
    u8 target;
    Bytes command;
    u32 ranAtMost;  // times the token may have run the cut command
  };
  const Case cases[] = {
      {{"CCID, the answer's read times out", vt::CcidToken(1, {1}), "token", KV_DEV_KIND_CCID, 2},
       vt::Fault::kTimeout, 0x82, kDeviceInfo, 1},
      {{"mass storage class 2, the status read times out", vt::MassStorageToken(1, {1}), "token",
        KV_DEV_KIND_SCSI, 2},
       vt::Fault::kTimeout, 0x81, kDeviceInfo, 1},
      {{"mass storage generic, the status read times out", vt::MassStorageToken(1, {1}),
        "generic", KV_DEV_KIND_SCSI, 1},
       vt::Fault::kTimeout, 0x81, kDeviceInfo, 1},
      {{"HID packets, the second packet is not taken", vt::HidToken(1, {1}), "token",
        KV_DEV_KIND_HID, 2},
       vt::Fault::kCutCommand, vt::kAnyEndpoint, longChallenge, 0},
  };
  for (const Case& c : cases) {
    const Token& t = c.token;
    SCOPED_TRACE(t.what);
    void* handle = FreshToken(t.spec, t.model, t.kind, t.deviceClass);
    ASSERT_NE(handle, nullptr);
    const u8 ins = c.command[1];
    const u32 before = bench_.CommandCount(device_, ins);
    ASSERT_EQ(bench_.InjectFault(device_, c.fault, c.target, 1), 0);
    Bytes answer;
    const u32 rv = Transmit(t.kind, handle, c.command, &answer);
    EXPECT_TRUE(rv != 0 && KV_DEV_EXCHANGE_CUT(rv)) << std::hex << rv;
    const u32 ran = bench_.CommandCount(device_, ins);
    EXPECT_LE(ran, before + c.ranAtMost) << "sent again";
    // The next commands, each run once with its own answer.
    ASSERT_EQ(Transmit(t.kind, handle, kChallenge, &answer), 0u);
    EXPECT_EQ(answer.size(), 8u);
    ASSERT_EQ(Transmit(t.kind, handle, kDeviceInfo, &answer), 0u);
    EXPECT_EQ(answer.size(), kDeviceInfoLength);
    EXPECT_EQ(bench_.CommandCount(device_, ins), ran + 1);
  }
}

}  // namespace
}  // namespace kvdevtest
