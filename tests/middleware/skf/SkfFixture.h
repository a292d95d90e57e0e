// Fixture of the SKF suites: the slot layer's fixture (a virtual bus and a
// private runtime folder of the test's own), with the SKF layer ended when
// the test ends.
#ifndef SKF_FIXTURE_H
#define SKF_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "SkfInternal.h"
#include "SlotLayerFixture.h"

namespace skftest {

inline std::string DeviceName(u32 slot, bool lower = false) {
  char name[16] = {};
  SkfDeviceName(slot, lower ? 1 : 0, name);
  return name;
}

// Handles as the interface passes them and as the layer keeps them.
inline SkfHandleArg Arg(SkfHandle h) { return SkfHandleToArg(h); }
inline SkfHandle Handle(SkfHandleArg a) {
  SkfHandle h = 0;
  EXPECT_EQ(SkfHandleFromArg(a, &h), 0u);
  return h;
}
// True while a handle names a record of the layer.
inline bool Known(SkfHandle h) { return SkfHandleResolve(h, nullptr, nullptr, nullptr) == 0; }

class SkfTest : public slottest::SlotLayerTest {
 protected:
  void TearDown() override {
    (void)SkfLibUnload();
    slottest::SlotLayerTest::TearDown();
  }
  // A token plugged at a port (of the model given, else the standard one);
  // its slot id once the SKF layer lists it.
  u32 PlugToken(uint8_t port, uint32_t* device = nullptr, const char* model = nullptr) {
    vt::DeviceSpec spec = slottest::Token(port);
    if (model) spec.model = model;
    const uint32_t id = bench_.Plug(spec);
    EXPECT_NE(id, 0u);
    if (device) *device = id;
    u32 size = 0;
    EXPECT_EQ(KvSKF_EnumDev(1, nullptr, &size), SAR_OK);
    char names[16 * 32 + 1] = {};
    EXPECT_EQ(KvSKF_EnumDev(1, names, &size), SAR_OK);
    u32 slot = 0;
    for (u32 at = 0; at + 1 < size; at += 16) {
      u32 s = 0;
      EXPECT_EQ(SkfParseDeviceName(names + at, 1, &s), 0u);
      slot = s > slot ? s : slot;  // the newest token takes the highest slot
    }
    return slot;
  }
  SkfHandle Connect(u32 slot) {
    SkfHandleArg h = nullptr;
    EXPECT_EQ(KvSKF_ConnectDev(DeviceName(slot).c_str(), &h), SAR_OK);
    SkfHandle handle = 0;
    EXPECT_EQ(SkfHandleFromArg(h, &handle), 0u);
    return handle;
  }
};

}  // namespace skftest

#endif
