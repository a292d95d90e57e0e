// One virtual token bound through the staged token library, as the device
// model's suites on the token start: the token plugged, the library bound
// without a monitor thread, and the build's default application made afresh
// with known PINs. FixedZone keeps the local time of a fixed zone for both
// the model and openssl.
#ifndef MGR_ONE_TOKEN_H
#define MGR_ONE_TOKEN_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "KvMgrInterfaces.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace mgrtest {

// The build's default application name.
constexpr u32 kDefaultAppNameItem = 0x110031;
const std::string kSo = "87654321", kUser = "123456";
constexpr u32 kSoTries = 10, kUserTries = 6;

inline const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
inline u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// A virtual token on the USB port given, of the model given ("fingertoken":
// with a fingerprint sensor).
inline vt::DeviceSpec Token(uint8_t port, const std::string& model = "token") {
  vt::DeviceSpec spec = vt::HidToken(1, {port});
  spec.model = model;
  return spec;
}

// Local time of the zone UTC+8 (no summer time) while it lives.
class FixedZone {
 public:
  FixedZone() {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  ~FixedZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

class OneToken {
 public:
  // Plugs the token and binds the library; its one slot.
  void Bind(vt::Bench& bench, uint32_t* device = nullptr) {
    const uint32_t plugged = bench.Plug(Token(2, model));
    ASSERT_NE(plugged, 0u);
    if (device) *device = plugged;
    ASSERT_EQ(XSlotLibInit(KV_STAGED_LIBRARY, KV_MGR_CALLBACK_INDEX, nullptr), 0u);
    bound_ = true;
    u32 slots[32] = {};
    u32 count = 32;
    ASSERT_EQ(XSlotList(1, slots, &count), 0u);
    ASSERT_EQ(count, 1u);
    slot = slots[0];
  }
  // The default application with the known PINs, opened.
  void MakeApplication() {
    korvane::IConfig* config = korvane::IManagerFactory::GetInstance()->CreateConfig(1);
    char name[64] = {};
    const u32 rv = config->GetString(kDefaultAppNameItem, name, sizeof name);
    config->Release();
    ASSERT_EQ(rv, 0u);
    appName = name;
    (void)SlotAppDelete(slot, appName.c_str());
    ASSERT_EQ(SlotAppCreate(slot, appName.c_str(), P(kSo), L(kSo), kSoTries, P(kUser), L(kUser),
                            kUserTries, 0xFF, &app),
              0u);
  }
  // Closes the application and ends the binding.
  void End() {
    if (app) (void)SlotAppClose(app);
    app = 0;
    if (bound_) {
      EXPECT_EQ(XSlotLibFinal(), 0u);
    }
    bound_ = false;
  }

  // The virtual token's model ("fingertoken": with a fingerprint sensor).
  std::string model = "token";
  u32 slot = 0;
  u32 app = 0;
  std::string appName;

 private:
  bool bound_ = false;
};

}  // namespace mgrtest

#endif
