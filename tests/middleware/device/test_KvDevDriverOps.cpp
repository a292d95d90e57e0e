// The driver table and the operations that do not move APDUs: start and
// stop with their manager references, enumeration, open, check and close,
// against the virtual bus.
#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

// A kind names exactly one driver and is no mask: 3 is refused although 1 and 2 each have a
// driver.
TEST(DevGetDriverOps, KindsWithoutDriverGiveZeroedTable) {
  for (const u32 kind : {0u, 3u, 8u, 128u, 256u}) {
    BlkDevDriverOpsTag ops;
    // Filled with a nonzero pattern first, so the zeros compared below can only have been written
    // by the failing call.
    std::memset(&ops, 0xAB, sizeof ops);
    EXPECT_EQ(DevGetDriverOps(kind, &ops), 0xE0601004u) << kind;
    const BlkDevDriverOpsTag zero{};
    EXPECT_EQ(std::memcmp(&ops, &zero, sizeof ops), 0) << kind;
  }
  for (const u32 kind : {1u, 2u, 4u}) {
    BlkDevDriverOpsTag ops{};
    ASSERT_EQ(DevGetDriverOps(kind, &ops), 0u);
    EXPECT_TRUE(ops.init && ops.release && ops.enumerate && ops.open && ops.check && ops.close &&
                ops.transmit && ops.transmitEx)
        << kind;
  }
}

// The vendor id lands in the upper 16 bits and the product id in the lower: Vid_4B56 with Pid_C101
// gives 0x4B56C101.
TEST(DevParseVidPid, ReadsTheMarkersIgnoringCase) {
  struct Case {
    const char* path;
    u32 result;
    u32 identity;
  };
  const Case cases[] = {
      {"IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_01#Class=03,Interface=00", 0, 0x4B56C101u},
      {"usb#VID_ABCD&PID_00ff", 0, 0xABCD00FFu},
      {"IOUSB#Pid_C101&Vid_4B56", 0xFFFFFFFFu, 0},  // no "pid_" after "vid_"
      {"IOUSB#Vid_4B56", 0xFFFFFFFFu, 0},
      // Four hexadecimal digits each, read inside the path only.
      {"IOUSB#Vid_4B5G&Pid_C101", 0xFFFFFFFFu, 0},
      {"IOUSB#Vid_4B56&Pid_C1 1", 0xFFFFFFFFu, 0},
      {"IOUSB#Vid_4B56&Pid_C10", 0xFFFFFFFFu, 0},
      {"", 0xFFFFFFFFu, 0},
      {"IOUSB#Vid_4B5", 0xFFFFFFFFu, 0},              // the text ends inside the digits
      {"IOUSB#Vid_4B5Z&Pid_C101", 0xFFFFFFFFu, 0},   // not a hexadecimal digit
  };
  for (const Case& c : cases) {
    u32 identity = 0;
    EXPECT_EQ(DevParseVidPid(c.path, &identity), c.result) << c.path;
    // On failure only the result code is fixed; what identity then holds is left open.
    if (c.result == 0) {
      EXPECT_EQ(identity, c.identity) << c.path;
    }
  }
}

// Runs outside the fixture and calls no init, so it relies on all three drivers being stopped when
// it starts. The stopped state is reported ahead of bad arguments: check(nullptr) gives 0xE0601000
// here, but an argument or device error once the driver is started.
TEST(DriverStopped, OperationsAnswerNotStarted) {
  for (const u32 kind : {1u, 2u, 4u}) {
    BlkDevDriverOpsTag ops{};
    ASSERT_EQ(DevGetDriverOps(kind, &ops), 0u);
    EXPECT_EQ(ops.enumerate(Collect), 0xE0601000u);
    void* handle = nullptr;
    EXPECT_EQ(ops.open("IOUSB#Vid_4B56&Pid_C101", 2, &handle), 0xE0601000u);
    EXPECT_EQ(ops.check(nullptr), 0xE0601000u);
    // Releasing a stopped driver is no error, so callers may release without tracking whether init
    // succeeded.
    EXPECT_EQ(ops.release(), 0u);
  }
}

TEST_F(DriverTest, InitWithoutTheDeviceTableBlockFails) {
  DevDriverSetInitBlock(nullptr);
  EXPECT_EQ(Ops(KV_DEV_KIND_HID).init(), 0xE0601000u);  // no kind enabled
}

// Each driver drops only its own reference: the manager stays while another
// driver holds it.
TEST_F(DriverTest, ReleaseDropsOneManagerReference) {
  const BlkDevInitParamTag block = AllowAll();
  DevDriverSetInitBlock(&block);
  ASSERT_EQ(Ops(KV_DEV_KIND_HID).init(), 0u);
  ASSERT_EQ(Ops(KV_DEV_KIND_HID).init(), 0u);  // a second init takes no second reference
  ASSERT_EQ(Ops(KV_DEV_KIND_CCID).init(), 0u);
  // Create hands out the manager the drivers already share and takes a reference on it. That
  // reference is given back as soon as the id is read, so that only the drivers keep the manager
  // alive. Ids are compared, not pointers, because a new manager could be placed at the old
  // address.
  KvUsb::IKvUsbDeviceManager* manager = KvUsbDeviceManagerCreate();
  ASSERT_NE(manager, nullptr);
  const u32 id = manager->GetObjedtId();
  KvUsbDeviceManagerRelease();

  EXPECT_EQ(Ops(KV_DEV_KIND_HID).release(), 0u);
  // This driver has no reference left. If the second release dropped one anyway, it would be the
  // CCID driver's, and the id check below would meet a new manager.
  EXPECT_EQ(Ops(KV_DEV_KIND_HID).release(), 0u);
  EXPECT_EQ(List(KV_DEV_KIND_CCID).paths.size(), 0u);  // the CCID driver's manager is alive
  manager = KvUsbDeviceManagerCreate();
  EXPECT_EQ(manager->GetObjedtId(), id);
  KvUsbDeviceManagerRelease();

  EXPECT_EQ(Ops(KV_DEV_KIND_CCID).release(), 0u);
  manager = KvUsbDeviceManagerCreate();  // the last reference went: a new manager
  EXPECT_NE(manager->GetObjedtId(), id);
  KvUsbDeviceManagerRelease();
}

TEST_F(DriverTest, HidProductsOfTheFxxxRangeAreListedOnce) {
  for (const u16 product : {0xF123, 0xC158}) {
    vt::DeviceSpec spec = vt::HidToken(1, {static_cast<u8>(product >> 12)}, 0x4B56, product);
    // Each token now has two HID interfaces. Product F123 must be listed with interface 00 alone,
    // product C158 with both.
    spec.configs[0].interfaces.push_back(vt::HidInterface(1));
    ASSERT_NE(bench_.Plug(spec), 0u);
  }
  const BlkDevInitParamTag block = AllowAll();
  DevDriverSetInitBlock(&block);
  ASSERT_EQ(Ops(KV_DEV_KIND_HID).init(), 0u);
  const Listing listing = List(KV_DEV_KIND_HID);
  std::vector<std::string> f123, c158;
  // Whatever is not F123 falls into c158, so the Pid_C158 check below also catches a stray
  // identity.
  for (size_t i = 0; i < listing.paths.size(); ++i)
    (listing.identities[i] == 0x4B56F123u ? f123 : c158).push_back(listing.paths[i]);
  ASSERT_EQ(f123.size(), 1u);
  EXPECT_NE(f123[0].find("Interface=00"), std::string::npos);
  EXPECT_EQ(c158.size(), 2u);
  for (const auto& path : c158) EXPECT_NE(path.find("Pid_C158"), std::string::npos);
  EXPECT_EQ(Ops(KV_DEV_KIND_HID).enumerate(nullptr), 0xE0601004u);
}

TEST_F(DriverTest, CheckFollowsTheDeviceAndCloseFreesTheHandle) {
  void* handle = PlugAndOpen(vt::CcidToken(1, {1}), KV_DEV_KIND_CCID, 2);
  ASSERT_NE(handle, nullptr);
  const BlkDevDriverOpsTag ops = Ops(KV_DEV_KIND_CCID);
  EXPECT_EQ(ops.check(handle), 0u);
  ASSERT_EQ(bench_.Unplug(device_), 0);
  // The handle is tied to the device object it was opened on. Once that object is gone the handle
  // stays dead, even with the token back at the same path, and a new open is needed.
  EXPECT_EQ(ops.check(handle), 0xE0601001u);
  ASSERT_EQ(bench_.Replug(device_), 0);
  EXPECT_EQ(ops.check(handle), 0xE0601001u);  // another object for the same path
  Bytes answer;
  EXPECT_EQ(Transmit(KV_DEV_KIND_CCID, handle, kDeviceInfo, &answer), 0xE060100Au);
}

TEST_F(DriverTest, BadHandlesAndPathsAreRefused) {
  const BlkDevInitParamTag block = AllowAll();
  DevDriverSetInitBlock(&block);
  void* handle = nullptr;
  for (const u32 kind : {1u, 2u, 4u}) {
    const BlkDevDriverOpsTag ops = Ops(kind);
    // Without a successful init every call below would answer 0xE0601000 and the argument checks
    // would not be reached.
    ASSERT_EQ(ops.init(), 0u);
    // For a null handle, check and close of kind 1 give the code of an absent device, the other
    // kinds that of a bad argument; transmit gives the latter for all three.
    const u32 badHandle = kind == 1 ? 0xE0601001u : 0xE0601004u;
    EXPECT_EQ(ops.check(nullptr), badHandle);
    EXPECT_EQ(ops.close(nullptr), badHandle);
    EXPECT_EQ(ops.open(nullptr, 2, &handle), 0xE0601004u);
    EXPECT_EQ(ops.open("IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_09#Class=03,Interface=00", 2, nullptr),
              0xE0601004u);
    // The path is well formed but nothing is plugged in at location 09, so the lookup fails and
    // not the argument check.
    EXPECT_EQ(ops.open("IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_09#Class=03,Interface=00", 2, &handle),
              0xE0601001u);
    u32 length = 0;
    EXPECT_EQ(ops.transmit(nullptr, 0, kDeviceInfo.data(), 7, nullptr, &length), 0xE0601004u);
  }
  // The HID driver reads the vendor and product ids out of the path, so a path without them, or
  // with a digit that is not hexadecimal, is a bad argument and not an absent device.
  EXPECT_EQ(Ops(KV_DEV_KIND_HID).open("no markers", 2, &handle), 0xE0601004u);
  EXPECT_EQ(Ops(KV_DEV_KIND_HID).open("IOUSB#Vid_4B56&Pid_C1x1", 2, &handle), 0xE0601004u);
}

}  // namespace
}  // namespace kvdevtest
