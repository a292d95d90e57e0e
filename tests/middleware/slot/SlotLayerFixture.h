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
#include "CosFunListTestSeam.h"
#include "KvProfile.h"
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

// Creation commands a token received, in either form (80 20, 80 33 00 00 with
// tag E4; the secure session's key exchange also has INS 33, with P1 P2 4B
// 4E), and those of them it accepted.
constexpr uint8_t kInsCreateApp = 0x20;
constexpr uint8_t kInsTagged = 0x33;
struct Creations {
  u32 sent = 0;
  u32 accepted = 0;
};
inline Creations CreationsOf(vt::Bench& bench, uint32_t device) {
  Creations out;
  for (const vt::VtCommandRecord& record : bench.CommandLog(device)) {
    const bool tagged = record.ins == kInsTagged && record.p1 == 0 && record.p2 == 0;
    if (record.ins != kInsCreateApp && !tagged) continue;
    ++out.sent;
    if (record.sw == 0x9000) ++out.accepted;
  }
  return out;
}

inline const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

// The names of SlotAppEnum's list.
inline std::vector<std::string> AppNames(u32 slot) {
  std::vector<u8> list(8449);
  u32 length = static_cast<u32>(list.size());
  EXPECT_EQ(SlotAppEnum(slot, list.data(), &length), 0u);
  std::vector<std::string> names;
  for (u32 at = 0; at < length && list[at];) {
    names.emplace_back(reinterpret_cast<const char*>(&list[at]));
    at += static_cast<u32>(names.back().size()) + 1;
  }
  return names;
}

// A HID token of this build's identity with the card OS, at a port of bus 1.
inline vt::DeviceSpec Token(uint8_t port, const char* model = "token") {
  vt::DeviceSpec spec = vt::HidToken(1, {port});
  spec.model = model;
  return spec;
}

// Plugs such a token at port 2, the only one of the test, and makes an
// application on it (SO PIN with 10 tries, user PIN with its tries, every
// right): its device and the application's slot handle. An application of
// the name that the driver made at the token's open (the default one) is
// made afresh.
inline void PlugTokenWithApp(vt::Bench& bench, const std::string& app, const std::string& so,
                             const std::string& user, u32 userTries, uint32_t* device,
                             u32* handle, const char* model = "token") {
  *device = bench.Plug(Token(2, model));
  ASSERT_NE(*device, 0u);
  u32 slots[32];
  u32 count = 0;
  ASSERT_EQ(SlotList(1, slots, &count), 0u);
  ASSERT_EQ(count, 1u);
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const u8*>(s.data()); };
  if (app == Profile().szDefaultAppName) (void)SlotAppDelete(slots[0], app.c_str());
  ASSERT_EQ(SlotAppCreate(slots[0], app.c_str(), bytes(so), static_cast<u32>(so.size()), 10,
                          bytes(user), static_cast<u32>(user.size()), userTries, 0xFF, handle),
            0u);
}

class SlotLayerTest : public vt::BenchTest {
 protected:
  void SetUp() override {
    vt::BenchTest::SetUp();
    ASSERT_TRUE(runtime_.ok());
    kvtest::ClearCosEntries();
    TakeDeliveries();
  }
  void TearDown() override {
    for (u32 i = 1; i <= SLOT_CALLBACKS; ++i) SlotRegDevEventCallback(i, 0, nullptr);
    while (started_ > 0) {
      EXPECT_EQ(SlotLibFinal(), 0u);
      --started_;
    }
    kvtest::ClearCosEntries();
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
