// Device objects on the virtual bus: opening with its retries and kernel
// drivers, the three classes' Write and Read against the daemon's own
// framings, and the faults the bench injects.
#include "KvPauseWatch.h"
#include "KvUsbTestUtil.h"

namespace kvusbtest {
namespace {

using Bytes = std::vector<u8>;

// Open and Close can both be repeated. A second Open on an open object succeeds without touching
// the bus, and a second Close finds nothing to release and still returns 0.
TEST_F(UsbTest, OpenClaimsTheInterfaceAndCloseReleasesIt) {
  // A fatal assertion inside a helper only leaves the helper. The wrapper stops the test too, so
  // that it does not go on with an object_ that PlugOne failed to set.
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::HidToken(1, {1}), 3));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  ASSERT_EQ(object->Open(), 0u);
  EXPECT_EQ(object->Open(), 0u);  // already open: the same handle
  EXPECT_EQ(object->Close(), 0u);
  EXPECT_EQ(object->Close(), 0u);
  ASSERT_EQ(object->Open(), 0u);
  EXPECT_EQ(object->Close(), 0u);
  const vt::VtCounters counters = bench_.Counters(id);
  // Three Open calls succeeded, but the second found the device open, so the bus saw two opens and
  // two claims.
  EXPECT_EQ(counters.opens, 2u);
  EXPECT_EQ(counters.claims, 2u);
}

// The limit is one first try plus ten retries. Eleven failures use up every try, while after ten
// failures the eleventh try succeeds.
TEST_F(UsbTest, OpenRetriesTenTimes) {
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::HidToken(1, {1}), 3));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kOpenFailures, vt::kAnyEndpoint, 11), 0);
  EXPECT_EQ(object->Open(), 0xE060100Au);
  EXPECT_EQ(bench_.Counters(id).opens, 11u);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kOpenFailures, vt::kAnyEndpoint, 10), 0);
  EXPECT_EQ(object->Open(), 0u);
  // The counter runs on from the first call: 11 failed tries, then 10 failed and 1 good, make 22.
  EXPECT_EQ(bench_.Counters(id).opens, 22u);
  object->Close();
}

TEST_F(UsbTest, OpenDetachesTheKernelDriverOfItsInterface) {
  const uint32_t id = bench_.Plug(vt::HidToken(1, {1}));
  // The kernel driver has to hold interface 0 before Open, since the detach is expected to happen
  // there.
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kKernelDriver, 0), 0);
  ASSERT_EQ(Init(), 0u);
  KvUsb::IKvUsbDevice* object = Only(3);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->Open(), 0u);
  object->Close();
  EXPECT_EQ(bench_.Counters(id).detaches[0], 1u);
}

// Both tokens have their CCID function on interface 1 and a HID interface 0 held by a kernel
// driver. Opening the CCID object detaches interface 0 as well for product 0x1004, but leaves it
// alone for 0xC101.
TEST_F(UsbTest, MakerProductsAlsoFreeInterfaceZero) {
  for (const uint16_t product : {0x1004, 0xC101}) {
    vt::DeviceSpec spec = vt::CcidToken(1, {static_cast<uint8_t>(product == 0x1004 ? 1 : 2)}, 0x4B56, product);
    spec.configs[0].interfaces[0].number = 1;
    spec.configs[0].interfaces.push_back(vt::HidInterface(0));
    const uint32_t id = bench_.Plug(spec);
    ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kKernelDriver, 0), 0);
  }
  ASSERT_EQ(Init(AllKinds(0x4B56FFFFu)), 0u);
  const auto paths = Paths(11);
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& path : paths) {
    KvUsb::IKvUsbDevice* object = Object(path);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->Open(), 0u);
    object->Close();
  }
  // The ids are those of the plug order in the loop above, 1 for the first token and 2 for the
  // second.
  EXPECT_EQ(bench_.Counters(1).detaches[0], 1u);  // product 0x1004
  EXPECT_EQ(bench_.Counters(2).detaches.count(0), 0u);
}

TEST_F(UsbTest, HidFeatureReportsGoOutAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::HidToken(1, {1}), 3));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  // Before Open there is no handle to write to, so even a well-formed report gets the no-device
  // code.
  EXPECT_EQ(object->Write(Bytes{5, 1}.data(), 2, 3000), KV_DEV_ERR_NO_DEVICE);
  ASSERT_EQ(object->Open(), 0u);
  Bytes report(64);
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<u8>(i * 7);
  // Byte 0 is the report number, which comes back as the low byte of wValue in the setup packet;
  // the pattern fills the other 63 bytes.
  report[0] = 5;
  EXPECT_EQ(object->Write(report.data(), 64, 3000), 0u);
  // SET_REPORT of feature report 5 to interface 0 (HID 1.11 section 7.2.2).
  EXPECT_EQ(bench_.Counters(id).lastSetup, (Bytes{0x21, 0x09, 0x05, 0x03, 0x00, 0x00, 64, 0}));
  Bytes back(64, 0);
  // Read takes the report number from byte 0 of the caller's buffer. The rest starts as zeros, so
  // a match with the report proves that the data came from the device.
  back[0] = 5;
  u32 length = 64;
  EXPECT_EQ(object->Read(back.data(), &length, 3000), 0u);
  EXPECT_EQ(bench_.Counters(id).lastSetup, (Bytes{0xA1, 0x01, 0x05, 0x03, 0x00, 0x00, 64, 0}));
  EXPECT_EQ(back, report);
  EXPECT_EQ(length, 64u);

  // One byte over the largest message, to be refused by the length check.
  Bytes big(KV_USB_MAX_MESSAGE + 1, 1);
  EXPECT_EQ(object->Write(nullptr, 4, 3000), KV_DEV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(object->Write(report.data(), 0, 3000), KV_DEV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(object->Write(big.data(), static_cast<u32>(big.size()), 3000), KV_DEV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(object->Read(back.data(), nullptr, 3000), KV_DEV_ERR_BAD_ARGUMENT);
  length = 0;
  EXPECT_EQ(object->Read(back.data(), &length, 3000), KV_DEV_ERR_BAD_ARGUMENT);

  // Each fault is injected just before the call meant to meet it. A transfer that moves no bytes
  // is an error here, with the code that LIBUSB_ERROR_IO also maps to.
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kZeroLength, 0), 0);
  EXPECT_EQ(object->Write(report.data(), 64, 3000), 0xE060100Bu);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kTimeout, 0), 0);
  // The refused call above left the length at 0, which would be refused again before the time-out
  // could show.
  length = 64;
  EXPECT_EQ(object->Read(back.data(), &length, 3000), 0xE060100Du);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kStall, 0), 0);
  EXPECT_EQ(object->Write(report.data(), 64, 3000), 0xE0601008u);
  object->Close();
}

TEST_F(UsbTest, ADeviceThatVanishesMidTransferIsGone) {
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::HidToken(1, {1}), 3));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  ASSERT_EQ(object->Open(), 0u);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kVanish), 0);
  Bytes report = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(object->Write(report.data(), 8, 3000), KV_DEV_ERR_NO_DEVICE);
  object->Close();
  EXPECT_TRUE(Paths(3).empty());
  // The object of a pulled device stays usable as an object; opening fails,
  // at once: a device that left is not tried again after pauses.
  EXPECT_STREQ(object->GetPath(), "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_01#Class=03,Interface=00");
  // The code is the same 0xE060100A that used-up retries give, so only the number of pauses shows
  // that Open gave up at once.
  kvdevtest::PauseWatch pauses;
  EXPECT_EQ(object->Open(), 0xE060100Au);
  EXPECT_EQ(pauses.count(), 0u);
}

TEST_F(UsbTest, CcidMessagesCarryTheDataAndThePowerOn) {
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::CcidToken(1, {1}), 11));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  ASSERT_EQ(object->Open(), 0u);

  const Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  ASSERT_EQ(object->Write(apdu.data(), static_cast<u32>(apdu.size()), 5000), 0u);
  // PC_to_RDR_XfrBlock (CCID 1.1 section 6.1.4): length 7, slot 0, the
  // handle's sequence number (from a random start), BWI 0, level parameter 0.
  Bytes sent = bench_.Counters(id).lastOut[0x01];
  // The CCID header is 10 bytes long; without this check a short message would make the read of
  // byte 6 run past its end.
  ASSERT_GE(sent.size(), 10u);
  const u8 sequence = sent[6];
  Bytes xfrBlock = {0x6F, 7, 0, 0, 0, 0, sequence, 0, 0, 0};
  xfrBlock.insert(xfrBlock.end(), apdu.begin(), apdu.end());
  EXPECT_EQ(sent, xfrBlock);
  Bytes answer(64, 0);
  u32 length = static_cast<u32>(answer.size());
  // The length goes in as the buffer's capacity and comes out as the size of the data. The daemon
  // echoes the block, and Read drops the 10-byte header, so 7 bytes remain.
  ASSERT_EQ(object->Read(answer.data(), &length, 5000), 0u);
  answer.resize(length);
  EXPECT_EQ(answer, apdu);

  // Power-on: the daemon answers its ATR (TS 3B).
  ASSERT_EQ(object->Write(nullptr, 0, 5000), 0u);
  // PC_to_RDR_IccPowerOn (section 6.1.1) for 5 V, the next sequence number.
  EXPECT_EQ(bench_.Counters(id).lastOut[0x01],
            (Bytes{0x62, 0, 0, 0, 0, 0, static_cast<u8>(sequence + 1), 0x01, 0, 0}));
  // A null buffer with length 0 gets the answer's length but also takes the answer off the queue,
  // so a caller cannot ask first and then fetch the same message.
  length = 0;
  ASSERT_EQ(object->Read(nullptr, &length, 5000), 0u);  // asks for the length
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(object->Read(answer.data(), &length, 5000), 0xE060100Du);  // consumed; nothing queued

  ASSERT_EQ(object->Write(apdu.data(), static_cast<u32>(apdu.size()), 5000), 0u);
  // Three bytes cannot hold the 7-byte answer: Read fails and sets the length to the size needed.
  length = 3;
  EXPECT_EQ(object->Read(answer.data(), &length, 5000), 0xE0600005u);
  EXPECT_EQ(length, apdu.size());

  // The header counts towards the limit: KV_USB_MAX_MESSAGE - 9 data bytes plus 10 make one byte
  // too many.
  Bytes tooLong(KV_USB_MAX_MESSAGE - 9, 0);
  EXPECT_EQ(object->Write(tooLong.data(), static_cast<u32>(tooLong.size()), 5000), KV_DEV_ERR_BAD_ARGUMENT);

  // Every failed transfer clears its endpoint's halt, the time-out above too.
  const u32 cleared = bench_.Counters(id).clearHalts[0x82];
  // Only the time-out counts. The read into the short buffer failed after its transfer had
  // succeeded, so it cleared nothing.
  EXPECT_EQ(cleared, 1u);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kStall, 0x82), 0);
  length = static_cast<u32>(answer.size());
  EXPECT_EQ(object->Read(answer.data(), &length, 5000), 0xE0601008u);
  EXPECT_EQ(bench_.Counters(id).clearHalts[0x82], cleared + 1);
  ASSERT_EQ(object->Write(apdu.data(), static_cast<u32>(apdu.size()), 5000), 0u);
  length = static_cast<u32>(answer.size());
  EXPECT_EQ(object->Read(answer.data(), &length, 5000), 0u);  // the halt is gone
  object->Close();
}

// Bulk data passes unframed in both directions: the OUT endpoint gets exactly the caller's 8
// bytes, with no header as for CCID.
TEST_F(UsbTest, MassStorageBulkDataAndAStalledEndpoint) {
  ASSERT_NO_FATAL_FAILURE(PlugOne(vt::MassStorageToken(1, {1}), 8));
  const uint32_t id = device_;
  KvUsb::IKvUsbDevice* object = object_;
  ASSERT_EQ(object->Open(), 0u);
  const Bytes block = {'U', 'S', 'B', 'C', 1, 2, 3, 4};
  ASSERT_EQ(object->Write(block.data(), static_cast<u32>(block.size()), 5000), 0u);
  EXPECT_EQ(bench_.Counters(id).lastOut[0x02], block);
  Bytes back(64, 0);
  u32 length = static_cast<u32>(back.size());
  ASSERT_EQ(object->Read(back.data(), &length, 5000), 0u);
  EXPECT_EQ(length, block.size());
  back.resize(length);
  EXPECT_EQ(back, block);
  // A null buffer with a length is refused.
  EXPECT_EQ(object->Write(nullptr, 4, 5000), KV_DEV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(object->Read(back.data(), nullptr, 5000), KV_DEV_ERR_BAD_ARGUMENT);

  // Endpoint 0x81 is the IN side and 0x02 the OUT side; each has its own count of cleared halts,
  // so each ends at 1.
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kStall, 0x81), 0);
  back.assign(64, 0);
  length = 64;
  EXPECT_EQ(object->Read(back.data(), &length, 5000), 0xE0601008u);
  EXPECT_EQ(bench_.Counters(id).clearHalts[0x81], 1u);
  // The halt is cleared: the endpoint answers again (nothing queued: time-out).
  EXPECT_EQ(object->Read(back.data(), &length, 5000), 0xE060100Du);
  ASSERT_EQ(bench_.InjectFault(id, vt::Fault::kTimeout, 0x02), 0);
  EXPECT_EQ(object->Write(block.data(), static_cast<u32>(block.size()), 5000), 0xE060100Du);
  EXPECT_EQ(bench_.Counters(id).clearHalts[0x02], 1u);
  object->Close();
}

TEST(UsbMapError, LibusbResultsToDeviceCodes) {
  struct Case {
    int result;
    u32 direction;
    u32 code;
  };
  // Distinct libusb results may share a code, as overflow and busy do with 0xE060100C. The stall
  // and time-out codes are those the transfer tests above expect.
  const Case cases[] = {
      {LIBUSB_SUCCESS, 1, 0},
      {LIBUSB_ERROR_TIMEOUT, 0, 0xE060100D},
      {LIBUSB_ERROR_PIPE, 1, 0xE0601008},
      {LIBUSB_ERROR_NO_DEVICE, 0, 0xE0601001},
      {LIBUSB_ERROR_IO, 1, 0xE060100B},
      {LIBUSB_ERROR_OVERFLOW, 0, 0xE060100C},
      {LIBUSB_ERROR_BUSY, 0, 0xE060100C},
  };
  for (const auto& c : cases) {
    // The start value 7 is neither expected result, so the check also shows that the flag is
    // written on success, as 0.
    u8 failed = 7;
    EXPECT_EQ(KvUsbMapError(nullptr, c.result, c.direction, &failed), c.code) << c.result;
    EXPECT_EQ(failed, c.code ? 1 : 0);
  }
}

}  // namespace
}  // namespace kvusbtest
