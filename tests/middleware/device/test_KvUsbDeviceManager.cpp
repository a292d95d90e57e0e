// The device manager on the virtual bus: filing at Init and on hot-plug
// events taken up by the caller, the paths, the allow and deny lists and the
// limits of the table.
#include "KvUsbTestUtil.h"

namespace kvusbtest {
namespace {

using vt::HidInterface;

// Drives the device manager through a virtual bus. Each fixture test plugs described devices on
// the bench, starts the manager with allow and deny lists, and reads its table back by interface
// class or by path. What is plugged before Init is filed by Init; what changes later waits until
// the test next calls into the manager, so the order of plug, Init and lookup decides what a test
// proves. The class numbers asked for are USB's own: 3 HID, 8 mass storage, 11 CCID. The last test
// leaves the bus aside and checks how the shared manager is counted.
constexpr const char* kPathBus3Port14 =
    "IOUSB#Vid_4B56&Pid_C101#Bus_03#Location_0104#Class=03,Interface=00";

TEST_F(UsbTest, TokenPresentAtInitIsFiledThenArrivalsAndRemovalsOnTheNextPump) {
  // The port chain becomes the Location part of the path, two hex digits per port: {1, 4} gives
  // 0104, the single port {2} below gives 02.
  const uint32_t first = bench_.Plug(vt::HidToken(3, {1, 4}));
  ASSERT_NE(first, 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(3), std::vector<std::string>{kPathBus3Port14});

  ASSERT_NE(bench_.Plug(vt::HidToken(3, {2})), 0u);
  const std::string second = "IOUSB#Vid_4B56&Pid_C101#Bus_03#Location_02#Class=03,Interface=00";
  EXPECT_NE(Object(second), nullptr);  // OpenDevice takes up the arrival itself
  EXPECT_EQ(Paths(3), (std::vector<std::string>{kPathBus3Port14, second}));

  ASSERT_EQ(bench_.Unplug(first), 0);
  EXPECT_EQ(Paths(3), std::vector<std::string>{second});
  EXPECT_EQ(manager_->OpenDevice(kPathBus3Port14), nullptr);
}

TEST_F(UsbTest, PathsIdentityAndPlace) {
  struct Case {
    vt::DeviceSpec spec;
    const char* physical;
    u64 location;
  };
  // Ports are written in hex, so port 10 in the chain {1, 10, 3} shows as 0A and the number is
  // 0x010A03. Seven ports take seven bytes, which is why the location needs 64 bits. Vendor and
  // product print in upper case but the bus in lower case: bus 200 is c8.
  const Case cases[] = {
      {vt::HidToken(1, {2}), "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_02", 0x02},
      {vt::HidToken(0x1A, {1, 10, 3}), "IOUSB#Vid_4B56&Pid_C101#Bus_1a#Location_010A03", 0x010A03},
      {vt::HidToken(2, {1, 2, 3, 4, 5, 6, 7}), "IOUSB#Vid_4B56&Pid_C101#Bus_02#Location_01020304050607",
       0x01020304050607ull},
      {vt::HidToken(200, {0x12}, 0x12ab, 0xabcd), "IOUSB#Vid_12AB&Pid_ABCD#Bus_c8#Location_12", 0x12},
  };
  for (const auto& c : cases) ASSERT_NE(bench_.Plug(c.spec), 0u);
  // The last case has another vendor, so the allow entry has to match any identity; one for 4B56
  // would leave that device unfiled.
  ASSERT_EQ(Init(AllKinds(0xFFFFFFFFu)), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.physical);
    KvUsb::IKvUsbDevice* object = Object(std::string(c.physical) + "#Class=03,Interface=00");
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetPhysicalPath(), c.physical);
    EXPECT_EQ(object->GetLocation(), c.location);
    EXPECT_EQ(object->GetBusNumber(), c.spec.bus);
    // Vendor in the high half, product in the low half: 12AB and ABCD give 0x12ABABCD, the same
    // layout as the list entries.
    EXPECT_EQ(object->GetId(), (static_cast<u32>(c.spec.vendor) << 16) | c.spec.product);
    EXPECT_EQ(object->GetInterfaceClass(), 3u);
    EXPECT_EQ(object->GetInterface(), 0u);
  }
}

TEST_F(UsbTest, ReplugAtTheSamePortGivesTheSamePath) {
  const uint32_t id = bench_.Plug(vt::HidToken(5, {3, 1}));
  ASSERT_EQ(Init(), 0u);
  KvUsb::IKvUsbDevice* before = Only(3);
  ASSERT_NE(before, nullptr);
  const std::string path = before->GetPath();
  // No manager call lies between unplug and replug, so the removal and the arrival are both still
  // pending when Only asks for the device again.
  ASSERT_EQ(bench_.Unplug(id), 0);
  ASSERT_EQ(bench_.Replug(id), 0);
  KvUsb::IKvUsbDevice* after = Only(3);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->GetPath(), path);
  EXPECT_NE(after->GetObjedtId(), before->GetObjedtId());  // a new object for the new plug
}

TEST_F(UsbTest, OpenDeviceIgnoresCaseAndRefusesEmptyPaths) {
  ASSERT_NE(bench_.Plug(vt::HidToken(3, {1, 4})), 0u);
  ASSERT_EQ(Init(), 0u);
  std::string lower = kPathBus3Port14;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  KvUsb::IKvUsbDevice* object = Object(lower);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->GetPath(), kPathBus3Port14);
  EXPECT_EQ(manager_->OpenDevice(nullptr), nullptr);
  EXPECT_EQ(manager_->OpenDevice(""), nullptr);
  // The physical path alone, without the class and interface part, must not match: a lookup
  // compares the whole path, not a prefix.
  EXPECT_EQ(manager_->OpenDevice("IOUSB#Vid_4B56&Pid_C101#Bus_03#Location_0104"), nullptr);
}

TEST_F(UsbTest, TheSameInterfaceReportedTwiceIsFiledOnce) {
  // Two configurations that both carry HID interface 0.
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  // The path carries class and interface number but no configuration value, so both configurations
  // yield the same path and the second must not become another entry.
  spec.configs.push_back(spec.configs[0]);
  spec.configs[1].value = 2;
  ASSERT_NE(bench_.Plug(spec), 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(3).size(), 1u);
}

TEST_F(UsbTest, ADeviceWithoutPortNumbersIsPassedOver) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {})), 0u);
  // The device with a port comes second, to show that passing over the first does not end the walk
  // over the bus.
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {2})), 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(3), std::vector<std::string>{
                          "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_02#Class=03,Interface=00"});
}

TEST_F(UsbTest, AConfigurationWithoutInterfacesIsPassedOver) {
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  // The empty configuration goes in front, moving the HID one to index 1, where it gets value 2.
  // The interface is found only if the walk goes on after a configuration that has none.
  spec.configs.insert(spec.configs.begin(), vt::ConfigSpec{});
  spec.configs[1].value = 2;
  ASSERT_NE(bench_.Plug(spec), 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(3), std::vector<std::string>{
                          "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_01#Class=03,Interface=00"});
}

TEST_F(UsbTest, ShutdownEmptiesTheTableAndALaterInitStartsAgainWithItsLists) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {1})), 0u);
  ASSERT_NE(bench_.Plug(vt::CcidToken(1, {2})), 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(3).size(), 1u);
  EXPECT_EQ(manager_->Shutdown(), 0u);
  EXPECT_TRUE(Paths(3).empty());
  EXPECT_TRUE(Paths(11).empty());
  ASSERT_EQ(Init(), 0u);  // the watch starts again: present devices are filed
  EXPECT_EQ(Paths(3).size(), 1u);
  EXPECT_EQ(Paths(11).size(), 1u);
  // A later start keeps the watch and takes the new lists for what arrives.
  BlockSpec ccidOnly;
  // Index 1 of the lists is CCID and index 0 is HID, so the new block allows no HID token.
  ccidOnly.allow[1] = {kToken};
  const BlkDevInitParamTag block = MakeBlock(ccidOnly);
  // There is no Shutdown before this call, so entries already filed stay. Of the two later
  // arrivals the HID token is refused and the CCID one filed: HID stays at 1, CCID goes from 1 to
  // 2.
  ASSERT_EQ(manager_->Reinit(&block), 0u);
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {3})), 0u);
  ASSERT_NE(bench_.Plug(vt::CcidToken(1, {4})), 0u);
  EXPECT_EQ(Paths(3).size(), 1u);
  EXPECT_EQ(Paths(11).size(), 2u);
}

TEST_F(UsbTest, EnumerateNeedsRoomForTheWholeTable) {
  ASSERT_EQ(Init(), 0u);
  KvUsb::IKvUsbDevice* objects[32] = {};
  // The count is the capacity on the way in and the number of objects found on the way out. 31 is
  // refused even though the table is empty, because the check is against the table's 32 places and
  // not against what is filed.
  u32 count = 31;
  EXPECT_EQ(manager_->Enumerate(objects, &count, 3), 0xE0600005u);
  count = 32;
  EXPECT_EQ(manager_->Enumerate(nullptr, &count, 3), 0xE0600005u);
  EXPECT_EQ(manager_->Enumerate(objects, &count, 3), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(UsbTest, CcidAndMassStorageInterfacesNeedTwoBulkEndpoints) {
  vt::DeviceSpec oneBulk = vt::CcidToken(1, {1});
  // One bulk and one interrupt endpoint: two endpoints in number, but the interrupt one must not
  // count towards the bulk pair.
  oneBulk.configs[0].interfaces[0].endpoints = {{0x01, vt::kEndpointBulk, 64, 0},
                                                {0x83, vt::kEndpointInterrupt, 8, 16}};
  vt::DeviceSpec storageOneBulk = vt::MassStorageToken(1, {2});
  storageOneBulk.configs[0].interfaces[0].endpoints.pop_back();
  ASSERT_NE(bench_.Plug(oneBulk), 0u);
  ASSERT_NE(bench_.Plug(storageOneBulk), 0u);
  // An unchanged token beside the two cut-down ones proves that CCID is allowed, so the others are
  // missing because of their endpoints.
  ASSERT_NE(bench_.Plug(vt::CcidToken(1, {3})), 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(Paths(11), std::vector<std::string>{
                           "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_03#Class=0B,Interface=00"});
  EXPECT_TRUE(Paths(8).empty());
}

// The bulk pair is the first OUT and the first IN endpoint: an interface
// whose bulk endpoints all go one way is passed over (its "OUT" endpoint
// would have the device write into the caller's command, its "IN" one send
// the caller's answer buffer out), and one that declares a second endpoint
// of a direction before the other direction's first writes on its OUT one.
TEST_F(UsbTest, CcidAndMassStorageInterfacesTakeABulkEndpointOfEachDirection) {
  vt::DeviceSpec bothIn = vt::CcidToken(1, {1});
  bothIn.configs[0].interfaces[0].endpoints = {{0x81, vt::kEndpointBulk, 64, 0},
                                               {0x82, vt::kEndpointBulk, 64, 0},
                                               {0x83, vt::kEndpointInterrupt, 8, 16}};
  vt::DeviceSpec bothOut = vt::MassStorageToken(1, {2});
  bothOut.configs[0].interfaces[0].endpoints = {{0x01, vt::kEndpointBulk, 512, 0},
                                                {0x02, vt::kEndpointBulk, 512, 0}};
  // Bit 0x80 of an endpoint address marks IN. Taking the first two bulk endpoints as the pair
  // would pick 0x81 and 0x82 here and miss 0x03, the one OUT endpoint.
  vt::DeviceSpec outLast = vt::MassStorageToken(1, {3});
  outLast.configs[0].interfaces[0].endpoints = {{0x81, vt::kEndpointBulk, 512, 0},
                                                {0x82, vt::kEndpointBulk, 512, 0},
                                                {0x03, vt::kEndpointBulk, 512, 0}};
  ASSERT_NE(bench_.Plug(bothIn), 0u);
  ASSERT_NE(bench_.Plug(bothOut), 0u);
  const uint32_t device = bench_.Plug(outLast);
  ASSERT_NE(device, 0u);
  ASSERT_EQ(Init(), 0u);
  EXPECT_TRUE(Paths(11).empty());
  KvUsb::IKvUsbDevice* storage = Only(8);
  ASSERT_NE(storage, nullptr);
  EXPECT_STREQ(storage->GetPath(), "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_03#Class=08,Interface=00");
  ASSERT_EQ(storage->Open(), 0u);
  const std::vector<uint8_t> block(31, 0x5A);
  EXPECT_EQ(storage->Write(block.data(), static_cast<u32>(block.size()), 1000), 0u);
  storage->Close();
  const vt::VtCounters counters = bench_.Counters(device);
  // Asserted before the lookup below, since at() throws when nothing was sent on that endpoint.
  ASSERT_EQ(counters.lastOut.count(0x03), 1u) << "the write went out on the OUT endpoint";
  EXPECT_EQ(counters.lastOut.at(0x03), block);
}

TEST_F(UsbTest, ProductsFDxxFileOnlyHidInterfaceZero) {
  // Both products carry HID interfaces 0 and 1. FD01 loses interface 1, while C158 keeps both and
  // shows that the rule hangs on the product number.
  for (const uint16_t product : {0xFD01, 0xC158}) {
    vt::DeviceSpec spec = vt::HidToken(1, {product == 0xFD01 ? uint8_t{1} : uint8_t{2}}, 0x4B56, product);
    spec.configs[0].interfaces.push_back(HidInterface(1));
    ASSERT_NE(bench_.Plug(spec), 0u);
  }
  ASSERT_EQ(Init(AllKinds(0x4B56FFFFu)), 0u);
  EXPECT_EQ(Paths(3), (std::vector<std::string>{
                          "IOUSB#Vid_4B56&Pid_FD01#Bus_01#Location_01#Class=03,Interface=00",
                          "IOUSB#Vid_4B56&Pid_C158#Bus_01#Location_02#Class=03,Interface=00",
                          "IOUSB#Vid_4B56&Pid_C158#Bus_01#Location_02#Class=03,Interface=01"}));
}

TEST_F(UsbTest, AFullTableDropsFurtherInterfaces) {
  vt::DeviceSpec spec = vt::HidToken(1, {1});
  spec.configs[0].interfaces.clear();
  // Interfaces 0 to 32 make 33, one more than the table holds. The last one filed is 31, written
  // 1F; number 32 is dropped and Init still succeeds.
  for (uint8_t i = 0; i < 33; ++i) spec.configs[0].interfaces.push_back(HidInterface(i));
  ASSERT_NE(bench_.Plug(spec), 0u);
  ASSERT_EQ(Init(), 0u);
  const auto paths = Paths(3);
  ASSERT_EQ(paths.size(), 32u);
  EXPECT_EQ(paths.back(), "IOUSB#Vid_4B56&Pid_C101#Bus_01#Location_01#Class=03,Interface=1F");
}

struct ListCase {
  const char* name;
  BlockSpec spec;
  u32 result;
  size_t hid;   // HID interfaces filed (token 4B56C101 and 4B56C102 plugged)
  size_t ccid;  // CCID interfaces filed (token 4B56C101 plugged)
};

// googletest finds this by its name and prints the case name on a failure instead of the raw bytes
// of the struct.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class UsbListTest : public UsbTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(UsbListTest, AllowAndDenyLists) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {1})), 0u);
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {2}, 0x4B56, 0xC102)), 0u);
  ASSERT_NE(bench_.Plug(vt::CcidToken(1, {3})), 0u);
  // EXPECT rather than ASSERT, so that the counts are also checked when Init refuses the lists:
  // the table must then be empty.
  EXPECT_EQ(Init(GetParam().spec), GetParam().result);
  EXPECT_EQ(Paths(3).size(), GetParam().hid);
  EXPECT_EQ(Paths(11).size(), GetParam().ccid);
}

// A mask left at 0 does not switch the kinds off; the cases that omit it still file what their
// lists allow.
BlockSpec Lists(std::vector<u32> hid, std::vector<u32> ccid, std::vector<u32> denyHid, u32 mask = 0) {
  BlockSpec spec;
  spec.allow[0] = std::move(hid);
  spec.allow[1] = std::move(ccid);
  spec.deny[0] = std::move(denyHid);
  spec.mask = mask;
  return spec;
}

// FFFF as product matches any product: 4B56FFFF files both C101 and C102. A deny entry with vendor
// FFFF clears the kind whatever its product, so FFFF0001 empties HID though no such product is
// plugged, while vendor 0000 removes nothing. Init fails with 0xE0601000 when no enabled kind has
// an allowed identity left; in DenyWholeVendor the CCID entry remains, so it returns 0.
INSTANTIATE_TEST_SUITE_P(
    Lists, UsbListTest,
    ::testing::Values(
        ListCase{"HidOnly", Lists({kToken}, {}, {}), 0, 1, 0},
        ListCase{"VendorWildcard", Lists({0x4B56FFFF}, {}, {}), 0, 2, 0},
        ListCase{"AnyIdentity", Lists({0xFFFFFFFF}, {kToken}, {}), 0, 2, 1},
        ListCase{"DenyVendorFFFFEmptiesHid", Lists({0x4B56FFFF}, {kToken}, {0xFFFF0001}), 0, 0, 1},
        ListCase{"DenyVendorFFFFLeavesNothing", Lists({kToken}, {}, {0xFFFFC101}), 0xE0601000u, 0, 0},
        ListCase{"DenyWholeVendor", Lists({kToken, 0x4B56C102}, {kToken}, {0x4B56FFFF}), 0, 0, 1},
        ListCase{"DenyVendorZeroRemovesNothing", Lists({kToken}, {}, {0x0000FFFF}), 0, 1, 0},
        ListCase{"DenyOneIdentity", Lists({kToken, 0x4B56C102}, {}, {0x4B56C102}), 0, 1, 0},
        ListCase{"NoKinds", Lists({kToken}, {kToken}, {}, 0x80), 0xE0601000u, 0, 0},
        ListCase{"KindNotEnabled", Lists({kToken}, {kToken}, {}, KV_DEV_KIND_CCID), 0, 0, 1},
        ListCase{"NoAllowedIdentity", Lists({}, {}, {}, KV_DEV_KIND_HID), 0xE0601000u, 0, 0}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(UsbTest, CountsBeyondTheListsAreNotRead) {
  BlkDevInitParamTag block = MakeBlock(AllKinds());
  // The counts come from the caller and may exceed the fixed arrays in the block. Init must bound
  // them by the array size, not walk 1000 entries, and still succeed.
  block.stAllowHid.u4Count = 1000;
  block.stRefuseHid.u4Count = 0xFFFFFFFFu;
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {1})), 0u);
  EXPECT_EQ(manager_->Init(&block), 0u);
  EXPECT_EQ(manager_->Init(nullptr), KV_DEV_ERR_BAD_ARGUMENT);
}

TEST(UsbManagerSingleton, OneManagerCountedByItsCallers) {
  KvUsb::IKvUsbDeviceManager* first = KvUsbDeviceManagerCreate();
  KvUsb::IKvUsbDeviceManager* second = KvUsbDeviceManagerCreate();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Read now, because the object behind the pointer is gone after the second release; each create
  // needs its own release.
  const u32 id = first->GetObjedtId();
  KvUsbDeviceManagerRelease();
  KvUsbDeviceManagerRelease();
  KvUsb::IKvUsbDeviceManager* fresh = KvUsbDeviceManagerCreate();
  ASSERT_NE(fresh, nullptr);
  // The ids are compared and not the pointers, since a new manager may be allocated at the old
  // address.
  EXPECT_NE(fresh->GetObjedtId(), id);  // the last release forgot the old one
  KvUsbDeviceManagerRelease();
}

}  // namespace
}  // namespace kvusbtest
