// Fixture of the card-OS tests: one virtual token of the "token" model on
// slot 1 of a device table of the test's own, and commands sent to a slot
// plainly (mode 0) or through the secure session (mode 4).
#ifndef VT_CARD_OS_FIXTURE_H
#define VT_CARD_OS_FIXTURE_H

#include "KvDevSlotTestUtil.h"
#include "VtCosTestUtil.h"

namespace vtcos {

constexpr u32 kPlain = 0;
constexpr u32 kChannel = 4;

struct Answer {
  u32 rv = 0;
  uint16_t sw = 0;  // 9000 for success, 0 for a failure that is no status word
  Bytes data;
};

class CardOsSlotTest : public kvslottest::SlotTest {
 public:
  void SetUp() override {
    SlotTest::SetUp();
    vt::DeviceSpec spec = vt::HidToken(1, {4});
    spec.model = "token";
    device_ = bench_.Plug(spec);
    ASSERT_NE(device_, 0u);
    Start();
    ASSERT_EQ(kvslottest::RefreshSlots().added, std::vector<u32>{1});
  }

  Answer Run(u32 mode, const Bytes& command, u32 slot = 1, u32 capacity = 4096) {
    Answer answer;
    answer.data.assign(capacity, 0);
    u32 length = capacity;
    answer.rv = DevSlotTransmit(slot, mode, command.data(), static_cast<u32>(command.size()),
                                answer.data.data(), &length);
    answer.data.resize(answer.rv == 0 ? length : 0);
    answer.sw = answer.rv == 0 ? 0x9000
                : (answer.rv & 0xFFFF0000u) == 0xE0610000u ? static_cast<uint16_t>(answer.rv) : 0;
    return answer;
  }
  uint16_t Sw(u32 mode, const Bytes& command) { return Run(mode, command).sw; }
  vt::Bench& bench() { return bench_; }

  uint32_t device_ = 0;
};

}  // namespace vtcos

#endif
