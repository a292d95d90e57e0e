// Fixture of the device-table tests: a virtual bus of the test's own and a
// device table of a product number that no other test uses, started from the
// initialisation block of the build profile (HID tokens of this build's
// identity) and ended at the end of the test.
#ifndef KV_DEV_SLOT_TEST_UTIL_H
#define KV_DEV_SLOT_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "KvDevSlot.h"
#include "KvDevSlotBlock.h"
#include "VtBench.h"

namespace kvslottest {

using Bytes = std::vector<u8>;

// A product number of this process's own, so that parallel tests never meet
// in one table.
inline u32 FreshProduct() {
  static std::atomic<u32> counter{0};
  return (static_cast<u32>(getpid()) << 8) ^ (0x5A000000u + counter++);
}

struct Refresh {
  u32 rv = 0;
  std::vector<u32> removed;
  std::vector<u32> added;
};

inline Refresh RefreshSlots() {
  Refresh r;
  u32 removed[32], added[32];
  u32 nRemoved = 32, nAdded = 32;
  r.rv = DevSlotRefresh(removed, &nRemoved, added, &nAdded);
  if (r.rv == 0) {
    r.removed.assign(removed, removed + nRemoved);
    r.added.assign(added, added + nAdded);
  }
  return r;
}

class SlotTest : public vt::BenchTest {
 protected:
  void SetUp() override {
    vt::BenchTest::SetUp();
    product_ = FreshProduct();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(DevSlotFinal(), 0u);
    }
    vt::BenchTest::TearDown();
  }
  void Start(BlkDevInitParamTag block) {
    ASSERT_EQ(DevSlotInit(&block), 0u);
    started_ = true;
  }
  void Start() { Start(ProfileBlock(product_)); }
  // One HID token with the card OS behind it, found as slot 1.
  void StartWithCardToken(uint32_t* device) {
    vt::DeviceSpec spec = vt::HidToken(1, {4});
    spec.model = "token";
    *device = bench_.Plug(spec);
    ASSERT_NE(*device, 0u);
    Start();
    ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  }

  u32 product_ = 0;
  bool started_ = false;
};

}  // namespace kvslottest

#endif
