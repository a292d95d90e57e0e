// Fixture of the slot-layer suites: a virtual bus of the test's own, a
// private runtime folder (so the device table, the slot mutexes and the token
// state of the test meet no other test's), the slot layer started as a client
// starts it, and the device-event callbacks it registered.
#ifndef SLOT_LAYER_FIXTURE_H
#define SLOT_LAYER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CosApdu.h"
#include "CosStandIns.h"
#include "KvTestSupport.h"
#include "SlotFunList.h"
#include "SlotLayer.h"
#include "VtBench.h"

namespace slottest {

// What a registered callback received, in order: {callback, slot, event}.
struct Delivery {
  int callback;
  u32 slot;
  u32 event;
  bool operator==(const Delivery& o) const {
    return callback == o.callback && slot == o.slot && event == o.event;
  }
};

inline std::mutex& DeliveryMutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::vector<Delivery>& Deliveries() {
  static std::vector<Delivery> deliveries;
  return deliveries;
}
template <int N>
u32 Record(u32 slot, u32 event) {
  std::lock_guard<std::mutex> lock(DeliveryMutex());
  Deliveries().push_back({N, slot, event});
  return 0;
}
inline std::vector<Delivery> TakeDeliveries() {
  std::lock_guard<std::mutex> lock(DeliveryMutex());
  return std::exchange(Deliveries(), {});
}

// The default application that the driver asked to create, and the token's
// answer: the creation itself goes to the token as CREATE APPLICATION.
struct AppCreateCall {
  std::string name;
  u32 soRetry = 0;
  u32 userRetry = 0;
  u32 rights = 0;
  u32 appIndexIn = 0;
  u32 result = 0;
};
inline std::vector<AppCreateCall>& AppCreates() {
  static std::vector<AppCreateCall> calls;
  return calls;
}
inline u32 CreateAppOnToken(u32 slot, const char* name, const u8* soPin, u32 soLength,
                            u32 soRetry, const u8* userPin, u32 userLength, u32 userRetry,
                            u32 rights, u32* appIndex) {
  AppCreateCall call{name ? name : "", soRetry, userRetry, rights, appIndex ? *appIndex : 0, 0};
  BlkCosAppCreateTag record{};
  std::strncpy(record.szAppName, call.name.c_str(), sizeof record.szAppName - 1);
  std::memcpy(record.au1SoPin, soPin, soLength < 16 ? soLength : 16);
  std::memcpy(record.au1UserPin, userPin, userLength < 16 ? userLength : 16);
  record.u4SoPinRetry = soRetry;
  record.u4UserPinRetry = userRetry;
  record.u4Rights = rights;
  call.result = CosApduCreateApp(slot, &record);
  AppCreates().push_back(call);
  return call.result;
}

// A HID token of this build's identity with the card OS, at a port of bus 1.
inline vt::DeviceSpec Token(uint8_t port) {
  vt::DeviceSpec spec = vt::HidToken(1, {port});
  spec.model = "token";
  return spec;
}

class SlotLayerTest : public vt::BenchTest {
 protected:
  void SetUp() override {
    vt::BenchTest::SetUp();
    ASSERT_TRUE(runtime_.ok());
    kvtest::ClearCosStandIns();
    kvtest::SetCosStandIn<COS_FUN_INDEX_CosAppCreate>(&CreateAppOnToken);
    AppCreates().clear();
    TakeDeliveries();
  }
  void TearDown() override {
    for (u32 i = 1; i <= SLOT_CALLBACKS; ++i) SlotRegDevEventCallback(i, 0, nullptr);
    while (started_ > 0) {
      EXPECT_EQ(SlotLibFinal(), 0u);
      --started_;
    }
    kvtest::ClearCosStandIns();
    vt::BenchTest::TearDown();
  }

  void Start() {
    ASSERT_EQ(SlotLibInit(), 0u);
    ++started_;
  }
  u32 Finish() {
    --started_;
    return SlotLibFinal();
  }

  std::vector<u32> List(u32 mode = 1) {
    u32 slots[32] = {};
    u32 count = 0;
    EXPECT_EQ(SlotList(mode, slots, &count), 0u);
    return std::vector<u32>(slots, slots + count);
  }

  // Named objects left in the test's runtime folder.
  std::vector<std::string> NamedObjects() const {
    std::vector<std::string> names;
    std::error_code error;
    const std::filesystem::path dir = runtime_.ObjectDir();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  kvtest::PrivateRuntime runtime_{"kvslotrt"};
  int started_ = 0;
};

}  // namespace slottest

#endif
