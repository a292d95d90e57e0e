// The device manager as the manager tool runs it: bound to the staged token
// library with its callback, fed by the monitor thread while virtual tokens
// are plugged, pulled and plugged again. A recording handler sees the device
// event tags in order, and the device of a token that stays keeps its object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvMgrInterfaces.h"
#include "MgrRecorder.h"
#include "MgrOneToken.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace {

using korvane::CRef;
using korvane::ICryptDevice;
using korvane::IDeviceManager;
using korvane::IManagerFactory;
using mgrtest::SeenEvent;

using mgrtest::Token;

class MgrDeviceManagerOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    config_ = IManagerFactory::GetInstance()->CreateConfig(1);
    manager_ = IManagerFactory::GetInstance()->GetSingletonDeviceManager(config_);
    recorder_ = new mgrtest::Recorder(manager_);
    recorder_->AddRef();
    ASSERT_EQ(manager_->RegisterEventHandler(recorder_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(manager_->Final(), 0u);
    EXPECT_EQ(manager_->UnregisterAllHandler(), 0u);
    EXPECT_EQ(manager_->Release(), 0);
    EXPECT_EQ(recorder_->Release(), 0);
    EXPECT_EQ(config_->Release(), 0);
    EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0xE060001Du) << "the binding ended";
    EXPECT_TRUE(bench_.Stop());
  }

  // Waits until the recorder has seen the tag for the slot (any slot for 0)
  // and takes everything seen so far.
  std::vector<SeenEvent> TakeUpTo(u32 tag, u32 slot = 0) {
    EXPECT_TRUE(kvtest::WaitUntil([&] {
      for (const SeenEvent& e : recorder_->Peek())
        if (e.tag == tag && (slot == 0 || e.slot == slot)) return true;
      return false;
    })) << "tag " << tag << " slot " << slot;
    return recorder_->Take();
  }
  // The tags an arrival gives for a token: 1, and 6 while its user PIN is
  // still the initial one (as the library reports it).
  std::vector<u32> ArrivalTags(u32 slot) {
    u32 original = 0;
    (void)SlotGetPinInfo(slot, 1, nullptr, nullptr, &original);
    return original == 1 ? std::vector<u32>{1, 6} : std::vector<u32>{1};
  }
  u32 DeviceId(u32 slot) {
    CRef<ICryptDevice> device(manager_->GetDevice(slot));
    return device ? device->GetObjedtId() : 0;
  }
  std::string Serial(u32 slot) {
    CRef<ICryptDevice> device(manager_->GetDevice(slot));
    char serial[65] = {};
    if (!device || device->GetSn(serial, sizeof serial) != 0) return "";
    return serial;
  }

  vt::Bench bench_;
  korvane::IConfig* config_ = nullptr;
  IDeviceManager* manager_ = nullptr;
  mgrtest::Recorder* recorder_ = nullptr;
};

TEST_F(MgrDeviceManagerOnToken, PlugPullAndReplugGiveTheTagsInOrder) {
  const uint32_t first = bench_.Plug(Token(2));
  const uint32_t second = bench_.Plug(Token(3));
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(manager_->Init(const_cast<char*>(KV_STAGED_LIBRARY)), 0u);
  // Tokens present at the start arrive like tokens plugged later.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    u32 arrived = 0;
    for (const SeenEvent& e : recorder_->Peek()) arrived += e.tag == 1;
    return arrived == 2;
  }));
  std::vector<u32> slots;
  for (const SeenEvent& e : recorder_->Peek())
    if (e.tag == 1) slots.push_back(e.slot);
  ASSERT_EQ(slots.size(), 2u);
  const size_t expectedCount = ArrivalTags(slots[0]).size() + ArrivalTags(slots[1]).size();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return recorder_->Peek().size() >= expectedCount; }));
  const std::vector<SeenEvent> arrivals = recorder_->Take();
  EXPECT_EQ(arrivals.size(), expectedCount);
  for (const SeenEvent& e : arrivals) {
    EXPECT_TRUE(e.tag == 1 || e.tag == 6) << e;
    EXPECT_EQ(e.objectId, DeviceId(e.slot)) << e;
  }

  // Each token answers a serial number of its own, which finds its device.
  const std::string serialA = Serial(slots[0]);
  const std::string serialB = Serial(slots[1]);
  EXPECT_FALSE(serialA.empty());
  EXPECT_NE(serialA, serialB);
  for (u32 slot : slots) {
    CRef<ICryptDevice> bySerial(manager_->GetDevice(Serial(slot).c_str()));
    ASSERT_TRUE(bySerial);
    EXPECT_EQ(bySerial->GetSlotId(), slot);
  }

  // The first token pulled: its removal, and no last removal with one left.
  ASSERT_EQ(bench_.Unplug(first), 0);
  std::vector<SeenEvent> pulled = TakeUpTo(4);
  ASSERT_EQ(pulled.size(), 1u);
  const u32 slotA = pulled[0].slot;
  const u32 slotB = slotA == slots[0] ? slots[1] : slots[0];
  const u32 idB = DeviceId(slotB);
  EXPECT_EQ(pulled[0].deviceCount, 1u);
  EXPECT_EQ(manager_->GetDevice(slotA), nullptr);
  const std::string serialB2 = Serial(slotB);

  // Plugged again: a new device object in its slot; the other keeps its own.
  ASSERT_EQ(bench_.Replug(first), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !recorder_->Peek().empty(); }));
  const std::vector<u32> tags = ArrivalTags(slotA);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return recorder_->Peek().size() >= tags.size(); }));
  std::vector<SeenEvent> back = recorder_->Take();
  const u32 idA = DeviceId(slotA);
  std::vector<SeenEvent> expected;
  for (u32 tag : tags) expected.push_back({tag, slotA, idA, 2});
  EXPECT_EQ(back, expected);
  EXPECT_NE(idA, pulled[0].objectId) << "a new object for the token that came back";
  EXPECT_EQ(DeviceId(slotB), idB) << "the token that stayed keeps its object";
  EXPECT_EQ(Serial(slotB), serialB2);

  // Both pulled: removal, then removal and last removal with none left.
  ASSERT_EQ(bench_.Unplug(second), 0);
  const std::vector<SeenEvent> firstGone = TakeUpTo(4, slotB);
  EXPECT_EQ(firstGone, (std::vector<SeenEvent>{{4, slotB, idB, 1}}));
  ASSERT_EQ(bench_.Unplug(first), 0);
  const std::vector<SeenEvent> lastGone = TakeUpTo(18, slotA);
  EXPECT_EQ(lastGone, (std::vector<SeenEvent>{{4, slotA, idA, 0}, {18, slotA, idA, 0}}));
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
}

}  // namespace
