// Fixture of the transport-driver tests: a virtual bus of the test's own,
// the drivers started with an initialisation block that allows this maker's
// products on every kind, and helpers that plug a token and open a driver
// handle on it. Scripted report and bulk functions stand in for the device
// where a test needs exact bytes.
#ifndef KV_DEV_DRIVER_TEST_UTIL_H
#define KV_DEV_DRIVER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "KvDevDriver.h"
#include "KvDevTestSeam.h"
#include "KvPauseWatch.h"
#include "VtBench.h"

namespace kvdevtest {

using Bytes = std::vector<u8>;

constexpr u32 kAllMakerProducts = 0x4B56FFFFu;
const Bytes kDeviceInfo = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr u32 kDeviceInfoLength = 288;

inline Bytes GetChallenge(u32 length) {
  return {0x80, 0x50, 0x00, 0x00, 0x00, static_cast<u8>(length >> 8), static_cast<u8>(length)};
}

inline Bytes WaitCommand(u32 milliseconds) {
  Bytes command = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  std::memcpy(command.data() + 4, &milliseconds, 4);
  return command;
}

inline BlkDevInitParamTag AllowAll() {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = 0x12345678;
  block.u4KindMask = KV_DEV_KIND_HID | KV_DEV_KIND_CCID | KV_DEV_KIND_SCSI;
  for (BlkDevIdListTag* list : {&block.stAllowHid, &block.stAllowCcid, &block.stAllowScsi}) {
    list->u4Count = 1;
    list->au4Id[0] = kAllMakerProducts;
  }
  return block;
}

// Paths the enumeration reported, in order.
struct Listing {
  std::vector<std::string> paths;
  std::vector<u32> identities;
};
inline Listing* g_listing = nullptr;
inline u32 Collect(const char* path, const char* description, u32 identity, u32) {
  EXPECT_EQ(description, nullptr);
  if (g_listing) {
    g_listing->paths.push_back(path);
    g_listing->identities.push_back(identity);
  }
  return 0;
}

class DriverTest : public vt::BenchTest {
 protected:
  void TearDown() override {
    for (auto& [ops, handle] : handles_) ops.close(handle);
    handles_.clear();
    for (const u32 kind : {KV_DEV_KIND_HID, KV_DEV_KIND_CCID, KV_DEV_KIND_SCSI}) Ops(kind).release();
    DevRestoreWaitLimit();
    DevDriverSetInitBlock(nullptr);
    vt::BenchTest::TearDown();
  }

  static BlkDevDriverOpsTag Ops(u32 kind) {
    BlkDevDriverOpsTag ops;
    EXPECT_EQ(DevGetDriverOps(kind, &ops), 0u);
    return ops;
  }

  Listing List(u32 kind) {
    Listing listing;
    g_listing = &listing;
    EXPECT_EQ(Ops(kind).enumerate(Collect), 0u);
    g_listing = nullptr;
    return listing;
  }

  // Plugs the token, starts the kind's driver and opens its only interface
  // of that kind for the device class; the handle is closed at the end.
  void* PlugAndOpen(const vt::DeviceSpec& spec, u32 kind, u32 deviceClass) {
    device_ = bench_.Plug(spec);
    EXPECT_NE(device_, 0u);
    const BlkDevInitParamTag block = AllowAll();
    DevDriverSetInitBlock(&block);
    const BlkDevDriverOpsTag ops = Ops(kind);
    EXPECT_EQ(ops.init(), 0u);
    const Listing listing = List(kind);
    EXPECT_EQ(listing.paths.size(), 1u);
    if (listing.paths.size() != 1) return nullptr;
    void* handle = nullptr;
    EXPECT_EQ(ops.open(listing.paths[0].c_str(), deviceClass, &handle), 0u);
    if (handle) handles_.push_back({ops, handle});
    return handle;
  }

  // One exchange through the driver's transmit; the answer is resized to
  // what came back.
  static u32 Transmit(u32 kind, void* handle, const Bytes& command, Bytes* answer, u32 protocol = 0,
                      u32 capacity = 4096) {
    answer->assign(capacity, 0);
    u32 length = capacity;
    const u32 rv = Ops(kind).transmit(handle, protocol, command.empty() ? nullptr : command.data(),
                                      static_cast<u32>(command.size()), answer->data(), &length);
    answer->resize(rv == 0 || (rv >> 16) == 0xE061u ? std::min(length, capacity) : 0);
    return rv;
  }

  std::vector<std::pair<BlkDevDriverOpsTag, void*>> handles_;
  uint32_t device_ = 0;
};

// A device played by a script: every report or bulk write is recorded, every
// read takes the next scripted answer (a time-out when none is left).
struct Script {
  std::vector<Bytes> written;
  std::deque<Bytes> answers;
  bool gone = false;  // the device has left: every write fails after it is recorded
  // Report writes (numbered from 0) that fail after they are recorded, as a
  // transfer that reports a failure although it reached the device.
  std::set<size_t> failing;
};
inline Script* g_script = nullptr;

inline u32 ScriptWrite(KvUsb::IKvUsbDevice*, u8* report, u32 length) {
  g_script->written.emplace_back(report, report + length);
  if (g_script->gone) return KV_DEV_ERR_NO_DEVICE;
  return g_script->failing.count(g_script->written.size() - 1) ? KV_DEV_ERR_WRITE : 0;
}


inline u32 ScriptRead(KvUsb::IKvUsbDevice*, u8* report, u32 length) {
  if (g_script->answers.empty()) return KV_DEV_ERR_TIMEOUT;
  const Bytes next = g_script->answers.front();
  g_script->answers.pop_front();
  std::memcpy(report, next.data(), std::min<size_t>(length, next.size()));
  return 0;
}

inline u32 ScriptBulkOut(KvUsb::IKvUsbDevice*, u32, const u8* block, u8, const u8* data, u32 length,
                         u8* status) {
  *status = 0;
  Bytes record(block, block + 16);
  record.insert(record.end(), data, data + length);
  g_script->written.push_back(record);
  return 0;
}

inline u32 ScriptBulkIn(KvUsb::IKvUsbDevice*, u32, const u8* block, u8, u8* data, u32* length,
                        u8* status) {
  *status = 0;
  g_script->written.emplace_back(block, block + 16);
  if (g_script->answers.empty()) return KV_DEV_ERR_TIMEOUT;
  const Bytes next = g_script->answers.front();
  g_script->answers.pop_front();
  if (next.size() > *length) return KV_DEV_ERR_READ;
  if (!next.empty()) std::memcpy(data, next.data(), next.size());
  *length = static_cast<u32>(next.size());
  return 0;
}

// A 64-byte answer packet.
inline Bytes Packet(u8 control, const Bytes& data) {
  Bytes packet(64, 0);
  packet[0] = 0x21;
  packet[1] = control;
  packet[2] = static_cast<u8>(data.size());
  std::copy(data.begin(), data.end(), packet.begin() + 3);
  return packet;
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { g_script = &script_; }
  void TearDown() override {
    g_script = nullptr;
    DevRestoreWaitLimit();
  }
  Script script_;
};

}  // namespace kvdevtest

#endif
