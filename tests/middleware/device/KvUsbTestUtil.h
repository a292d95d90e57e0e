// Fixture of the USB layer tests: a virtual bus of the test's own and the
// process-wide device manager, released before the bus goes.
#ifndef KV_USB_TEST_UTIL_H
#define KV_USB_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "KvUsb.h"
#include "VtBench.h"

namespace kvusbtest {

constexpr u32 kToken = 0x4B56C101u;

// An initialisation block with the given allow lists (kinds 1, 2, 4) and
// deny lists; the mask enables the kinds that have an allow list unless it
// is given.
struct BlockSpec {
  std::vector<u32> allow[3];
  std::vector<u32> deny[3];
  u32 mask = 0;
};

inline BlkDevInitParamTag MakeBlock(const BlockSpec& spec) {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = 0x12345678;
  block.u4KindMask = spec.mask;
  const u32 kinds[3] = {1, 2, 4};
  BlkDevIdListTag* const allow[3] = {&block.stAllowHid, &block.stAllowCcid, &block.stAllowScsi};
  BlkDevIdListTag* const deny[3] = {&block.stRefuseHid, &block.stRefuseCcid, &block.stRefuseScsi};
  for (int k = 0; k < 3; ++k) {
    if (!spec.mask && !spec.allow[k].empty()) block.u4KindMask |= kinds[k];
    allow[k]->u4Count = static_cast<u32>(spec.allow[k].size());
    for (size_t i = 0; i < spec.allow[k].size(); ++i) allow[k]->au4Id[i] = spec.allow[k][i];
    deny[k]->u4Count = static_cast<u32>(spec.deny[k].size());
    for (size_t i = 0; i < spec.deny[k].size(); ++i) deny[k]->au4Id[i] = spec.deny[k][i];
  }
  return block;
}

inline BlockSpec AllKinds(u32 identity = kToken) {
  BlockSpec spec;
  for (auto& list : spec.allow) list = {identity};
  return spec;
}

class UsbTest : public vt::BenchTest {
 protected:
  void SetUp() override {
    vt::BenchTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = KvUsbDeviceManagerCreate();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    for (auto* object : held_) object->Release();
    held_.clear();
    if (manager_) KvUsbDeviceManagerRelease();
    manager_ = nullptr;
    vt::BenchTest::TearDown();
  }

  u32 Init(const BlockSpec& spec = AllKinds()) {
    const BlkDevInitParamTag block = MakeBlock(spec);
    return manager_->Init(&block);
  }

  // The paths of the filed interfaces of a class (events taken up first).
  std::vector<std::string> Paths(u32 interfaceClass) {
    KvUsb::IKvUsbDevice* objects[32] = {};
    u32 count = 32;
    EXPECT_EQ(manager_->Enumerate(objects, &count, interfaceClass), 0u);
    std::vector<std::string> paths;
    for (u32 i = 0; i < count; ++i) {
      paths.push_back(objects[i]->GetPath());
      objects[i]->Release();
    }
    return paths;
  }

  // The object of a path, released at the end of the test.
  KvUsb::IKvUsbDevice* Object(const std::string& path) {
    KvUsb::IKvUsbDevice* object = manager_->OpenDevice(path.c_str());
    if (object) held_.push_back(object);
    return object;
  }

  // The only filed object of a class.
  KvUsb::IKvUsbDevice* Only(u32 interfaceClass) {
    const auto paths = Paths(interfaceClass);
    EXPECT_EQ(paths.size(), 1u);
    return paths.size() == 1 ? Object(paths[0]) : nullptr;
  }

  // Plugs one device, starts the manager (all kinds allowed) and finds the
  // device's only interface of the class: device_ and object_ hold them.
  void PlugOne(const vt::DeviceSpec& spec, u32 interfaceClass) {
    device_ = bench_.Plug(spec);
    ASSERT_NE(device_, 0u);
    ASSERT_EQ(Init(), 0u);
    object_ = Only(interfaceClass);
    ASSERT_NE(object_, nullptr);
  }

  KvUsb::IKvUsbDeviceManager* manager_ = nullptr;
  std::vector<KvUsb::IKvUsbDevice*> held_;
  uint32_t device_ = 0;
  KvUsb::IKvUsbDevice* object_ = nullptr;
};

}  // namespace kvusbtest

#endif
