// The device manager on the binding fixture, whose tokens the test declares
// present or gone: devices kept per slot, slot events turned into tags in the
// parser table's order, handlers, the device table's places and limits.
// Events arrive through the callback the manager registered with the library.
#include <gtest/gtest.h>

#include <vector>

#include "KvMgrDeviceManager.h"
#include "MgrFixture.h"
#include "MgrRecorder.h"

namespace {

using korvane::CDeviceManager;
using korvane::CRef;
using korvane::EnDeviceEventTag;
using korvane::ICryptDevice;
using mgrtest::Recorder;
using mgrtest::SeenEvent;

// The manager gives this code for a slot without a device and for an arrival whose token does not
// answer.
constexpr u32 kNotFound = 0xE0600008u;
// One code for three shortages: a full device table, no handler place left, and an output array
// with too little room.
constexpr u32 kTooSmall = 0xE0600005u;

// Slot ids count from 1, so slot 3 is 1 << 2 = 4 and slot 32 is the top bit. Slots 0 and 33 would
// shift by an invalid count and must not be passed.
u32 Bit(u32 slot) { return 1u << (slot - 1); }

class MgrDeviceManager : public mgrtest::FixtureTest {
 protected:
  // The recorder is registered before Init, so it is in place before the library can deliver an
  // event. The tests then call the fetched callback themselves, on their own thread, and read the
  // recorder right after it returns.
  void SetUp() override {
    FixtureTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    manager_ = new CDeviceManager(nullptr);
    manager_->AddRef();
    recorder_ = new Recorder(manager_);
    recorder_->AddRef();
    ASSERT_EQ(manager_->RegisterEventHandler(recorder_), 0u);
    ASSERT_EQ(manager_->Init(const_cast<char*>(KV_MGR_FIXTURE)), 0u);
    event_ = Callback(KV_MGR_CALLBACK_INDEX);
    ASSERT_EQ(event_, &CDeviceManager::SlotEventCallBack);
  }
  // The order matters: the handlers must be unregistered before the recorder's own Release can
  // reach 0. The null checks cover a SetUp that stopped early.
  void TearDown() override {
    if (manager_) {
      EXPECT_EQ(manager_->Final(), 0u);
      EXPECT_EQ(manager_->UnregisterAllHandler(), 0u);
      EXPECT_EQ(manager_->Release(), 0) << "the devices hold no manager reference any more";
    }
    if (recorder_) {
      EXPECT_EQ(recorder_->Release(), 0);
    }
    FixtureTest::TearDown();
  }
  // The object id of the device in a slot, 0 for none.
  u32 DeviceId(u32 slot) {
    // CRef takes over the reference that GetDevice returns and gives it back at the end of the
    // scope.
    CRef<ICryptDevice> device(manager_->GetDevice(slot));
    return device ? device->GetObjedtId() : 0;
  }
  // Builds the expected broadcasts, one for each tag, with the device id the slot has at the time
  // of this call. It therefore fits only events that leave the device in place; after a removal
  // the id would be 0, and those tests write their expectation with an id saved earlier.
  std::vector<SeenEvent> Seen(u32 slot, std::vector<u32> tags, u32 count) {
    std::vector<SeenEvent> seen;
    for (u32 tag : tags) seen.push_back({tag, slot, DeviceId(slot), count});
    return seen;
  }

  CDeviceManager* manager_ = nullptr;
  Recorder* recorder_ = nullptr;
  SlotDevEventCallback event_ = nullptr;
};

TEST_F(MgrDeviceManager, ArrivalsRemovalsAndChangesBecomeTagsInTableOrder) {
  Set(mgrtest::kPresentSlots, Bit(3) | Bit(5));
  Set(mgrtest::kUserPinOriginal, 1);
  ASSERT_EQ(event_(3, 1), 0u);
  EXPECT_EQ(recorder_->Take(), Seen(3, {1, 6}, 1)) << "arrival, and the user PIN is the initial one";
  const u32 first = DeviceId(3);
  ASSERT_EQ(event_(3, 1), 0u);
  EXPECT_EQ(DeviceId(3), first) << "a second arrival refreshes the same object";
  EXPECT_EQ(manager_->GetDeviceCount(), 1u);
  EXPECT_EQ(recorder_->Take(), Seen(3, {1, 6}, 1));

  // Without the initial user PIN the next arrival brings no tag 6. Event 0x80000001 gives tag 2 in
  // place of tag 1, and the count is 2 because slot 3 still has its device.
  Set(mgrtest::kUserPinOriginal, 0);
  ASSERT_EQ(event_(5, 0x80000001u), 0u);
  EXPECT_EQ(recorder_->Take(), Seen(5, {2}, 2));

  // Each value of a token's own change.
  const struct {
    u32 event;
    std::vector<u32> tags;
  } changes[] = {{4, {3}}, {8, {11}}, {16, {16}}, {64, {13}}, {128, {14}}, {256, {15}},
                 {32, {}}, {1024, {}}};
  // Events 32 and 1024 succeed without a broadcast, so a result of 0 does not mean that a handler
  // was called. For 32 the tag rule knows tag 12, but the parser table has no row for it.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.event);
    EXPECT_EQ(event_(3, change.event), 0u);
    EXPECT_EQ(recorder_->Take(), Seen(3, change.tags, 2));
  }

  // A removal while the token still answers: the device stays, no tag 18.
  ASSERT_EQ(event_(3, 2), 0u);
  EXPECT_EQ(recorder_->Take(), Seen(3, {4}, 2));
  EXPECT_EQ(DeviceId(3), first);
  Set(mgrtest::kPresentSlots, Bit(5));
  // The handlers see the table after the removal, hence a count of 1, but still get the id of the
  // device that left.
  const std::vector<SeenEvent> removed = {{4, 3, first, 1}};
  ASSERT_EQ(event_(3, 2), 0u);
  EXPECT_EQ(recorder_->Take(), removed);
  EXPECT_EQ(DeviceId(3), 0u);
  // The last device gone through 512: tag 18 only, with no device left.
  const u32 second = DeviceId(5);
  // The id was saved above because the slot is empty after the event. Event 512 also matches tag
  // 17 in the tag rule, but without a table row that tag is not broadcast.
  Set(mgrtest::kPresentSlots, 0);
  ASSERT_EQ(event_(5, 512), 0u);
  const std::vector<SeenEvent> last = {{18, 5, second, 0}};
  EXPECT_EQ(recorder_->Take(), last);
}

TEST_F(MgrDeviceManager, TheOnlyTokenPulledGivesRemovalThenLastRemoval) {
  Set(mgrtest::kPresentSlots, Bit(9));
  ASSERT_EQ(event_(9, 1), 0u);
  const u32 id = DeviceId(9);
  (void)recorder_->Take();
  Set(mgrtest::kPresentSlots, 0);
  ASSERT_EQ(event_(9, 2), 0u);
  // One event, two tags: 4 comes before 18 as in the parser table, and both already carry a count
  // of 0.
  const std::vector<SeenEvent> expected = {{4, 9, id, 0}, {18, 9, id, 0}};
  EXPECT_EQ(recorder_->Take(), expected);
}

TEST_F(MgrDeviceManager, EventsWithoutADeviceAreRefusedWithoutTags) {
  EXPECT_EQ(event_(7, 16), kNotFound) << "no device in that slot";
  EXPECT_EQ(event_(7, 2), kNotFound);
  EXPECT_EQ(event_(7, 1), kNotFound) << "an arrival whose token does not answer";
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
  EXPECT_TRUE(recorder_->Take().empty());
  // Removing by slot gives the same answer as the events when there is no device.
  EXPECT_EQ(manager_->RemoveDevice(7), kNotFound);
}

TEST_F(MgrDeviceManager, NewDevicesTakeTheHighestFreePlaces) {
  Set(mgrtest::kPresentSlots, Bit(3) | Bit(5) | Bit(8));
  ASSERT_EQ(event_(3, 1), 0u);
  ASSERT_EQ(event_(5, 1), 0u);
  unsigned int position = 0;
  std::vector<u32> slots;
  std::vector<unsigned int> positions;
  // EnumDevice searches from position and moves it one past the place it found. Counted from 0,
  // slot 3 came first and took place 31, slot 5 then took place 30, so the walk meets 5 before 3.
  // Each device comes with a reference to release.
  while (ICryptDevice* device = manager_->EnumDevice(position)) {
    slots.push_back(device->GetSlotId());
    positions.push_back(position);
    device->Release();
  }
  EXPECT_EQ(slots, (std::vector<u32>{5, 3}));
  EXPECT_EQ(positions, (std::vector<unsigned int>{31, 32}));
  EXPECT_EQ(position, 32u);
  // A start beyond the 32 places finds nothing and is left as it was, not cut down to 32.
  position = 40;
  EXPECT_EQ(manager_->EnumDevice(position), nullptr);
  EXPECT_EQ(position, 40u);

  CRef<ICryptDevice> bySerial(manager_->GetDevice("FIX-5"));
  ASSERT_TRUE(bySerial);
  EXPECT_EQ(bySerial->GetSlotId(), 5u);
  EXPECT_EQ(manager_->GetDevice("FIX-8"), nullptr) << "present, but without a device";
  EXPECT_EQ(manager_->GetDevice(static_cast<const char*>(nullptr)), nullptr);
}

TEST_F(MgrDeviceManager, AFullTableTakesNoFurtherDevice) {
  Set(mgrtest::kPresentSlots, 0xFFFFFFFFu);
  for (u32 slot = 1; slot <= 32; ++slot) ASSERT_EQ(event_(slot, 1), 0u) << slot;
  EXPECT_EQ(manager_->GetDeviceCount(), 32u);
  ICryptDevice* device = nullptr;
  // The direct call names the full table as the reason, while the event for the same slot below
  // reports only that there is no device.
  EXPECT_EQ(manager_->AddDevice(33, &device), kTooSmall);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(event_(33, 1), kNotFound);
}

TEST_F(MgrDeviceManager, HandlersCountPerRegistrationAndByTheirOwnChoice) {
  Set(mgrtest::kPresentSlots, Bit(2));
  ASSERT_EQ(manager_->RegisterEventHandler(recorder_), 0u) << "no test for a second registration";
  // This one accepts tag 4 alone, so the arrival passes it by and the removal reaches it.
  auto* choosy = new Recorder(manager_, {4});
  auto* vague = new Recorder(manager_, {}, 2);  // takes a tag only for exactly 1
  // The CRef does not add a reference of its own, so the AddRef calls below supply the one it
  // releases at the end.
  CRef<Recorder> choosyRef(choosy), vagueRef(vague);
  choosy->AddRef();
  vague->AddRef();
  ASSERT_EQ(manager_->RegisterEventHandler(choosy), 0u);
  ASSERT_EQ(manager_->RegisterEventHandler(vague), 0u);
  ASSERT_EQ(event_(2, 1), 0u);
  EXPECT_EQ(recorder_->Take().size(), 2u) << "tag 1 once per registration";
  EXPECT_TRUE(choosy->Take().empty());
  EXPECT_TRUE(vague->Take().empty());
  // Takes away one of the recorder's two registrations, so the next tag reaches it once. The token
  // still answers at that removal, so the device stays and no tag 18 follows.
  ASSERT_EQ(manager_->UnregisterEventHandler(recorder_), 0u);
  ASSERT_EQ(event_(2, 2), 0u);
  EXPECT_EQ(recorder_->Take().size(), 1u);
  EXPECT_EQ(choosy->Take().size(), 1u);
  EXPECT_EQ(manager_->UnregisterEventHandler(nullptr), 0u);
  ASSERT_EQ(manager_->UnregisterEventHandler(choosy), 0u);
  ASSERT_EQ(manager_->UnregisterEventHandler(vague), 0u);
  ASSERT_EQ(manager_->UnregisterEventHandler(choosy), 0u) << "not registered: still 0";

  // 128 places in all.
  for (u32 i = 1; i < CDeviceManager::kHandlerPlaces; ++i)
    ASSERT_EQ(manager_->RegisterEventHandler(choosy), 0u) << i;
  EXPECT_EQ(manager_->RegisterEventHandler(choosy), kTooSmall);
  EXPECT_EQ(manager_->UnregisterAllHandler(), 0u);
  // The test's own reference plus this new one make 2; a registration that kept its reference
  // would show as a higher number.
  EXPECT_EQ(choosy->AddRef(), 2) << "every registration's reference was given back";
  choosy->Release();
  ASSERT_EQ(manager_->RegisterEventHandler(recorder_), 0u);
}

TEST_F(MgrDeviceManager, MoreMatchingTagsThanRoomBroadcastNothing) {
  Set(mgrtest::kPresentSlots, Bit(4));
  Set(mgrtest::kUserPinOriginal, 1);
  ASSERT_EQ(event_(4, 1), 0u);
  (void)recorder_->Take();
  CRef<ICryptDevice> device(manager_->GetDevice(4u));
  EnDeviceEventTag tags[2] = {};
  // On input the count is the room in the array. The arrival matches tags 1 and 6, so room for one
  // fails and leaves the count at 1, unlike GetEventParsers, which reports the number needed.
  unsigned int count = 1;
  EXPECT_EQ(manager_->ParseDeviceEvent(1, device.get(), tags, &count), kTooSmall);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(manager_->ParseDeviceEvent(1, device.get(), tags, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(tags[0], korvane::kDeviceEventArrived);
  EXPECT_EQ(tags[1], korvane::kDeviceEventUserPinOriginal);
}

TEST_F(MgrDeviceManager, BindingWithoutAPathOrWithABadOne) {
  EXPECT_EQ(manager_->Init(), 0xE0600007u);
  // Bound already: a second binding only counts, Final below ends both.
  EXPECT_EQ(manager_->Init(const_cast<char*>(KV_MGR_FIXTURE)), 0u);
  EXPECT_EQ(Record(mgrtest::kInitCalls), 1u);
  // TearDown calls Final once more and expects 0, so ending a manager that is no longer bound must
  // succeed too.
  EXPECT_EQ(manager_->Final(), 0u);
}

// The parser table and the tag rules, without a device where none is needed.
TEST(MgrDeviceEvents, ParserTableInItsOrder) {
  CDeviceManager manager(nullptr);
  unsigned int count = 0;
  // Without an array the call only reports the number of rows.
  EXPECT_EQ(manager.GetEventParsers(nullptr, &count), 0u);
  EXPECT_EQ(count, 11u);
  CDeviceManager::BlkDeviceEventParserTag rows[12] = {};
  count = 5;
  EXPECT_EQ(manager.GetEventParsers(rows, &count), kTooSmall);
  EXPECT_EQ(count, 11u);
  // More room than needed is fine: the count comes back as the 11 rows written.
  count = 12;
  ASSERT_EQ(manager.GetEventParsers(rows, &count), 0u);
  ASSERT_EQ(count, 11u);
  // This order is also the order of the broadcasts for one event. Tags 12 and 17 are absent,
  // although CheckDeviceEvent matches them below.
  const u32 order[] = {1, 2, 3, 4, 6, 11, 13, 14, 15, 16, 18};
  for (u32 i = 0; i < 11; ++i) {
    EXPECT_EQ(rows[i].tag, order[i]) << i;
    EXPECT_EQ(rows[i].parser, &CDeviceManager::CheckDeviceEvent) << i;
  }
}

TEST(MgrDeviceEvents, EachTagMatchesItsSlotEvent) {
  CDeviceManager manager(nullptr);  // no device: tag 18 holds for removals
  const struct {
    u32 event;
    u32 tag;
    bool matches;
  } cases[] = {
      {1, 1, true},          {0x80000001u, 2, true}, {4, 3, true},      {2, 4, true},
      {8, 11, true},         {32, 12, true},         {64, 13, true},    {128, 14, true},
      {256, 15, true},       {16, 16, true},         {512, 17, true},   {2, 18, true},
      {512, 18, true},       {1, 18, false},         {0x80000001u, 1, false},
      {1, 2, false},         {2, 3, false},          {1, 0, false},     {1, 8, false},
      {1, 9, false},         {1, 10, false},         {1, 19, false},    {1, 5, false},
      {1, 6, false},         {1, 7, false},
  };
  // Events are compared as whole values: 0x80000001 contains bit 1 but does not match tag 1. Tag 6
  // fails for an arrival here because no device is passed whose user PIN could be the initial one.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "event " << c.event << " tag " << c.tag);
    EXPECT_EQ(CDeviceManager::CheckDeviceEvent(c.event, c.tag, nullptr), c.matches ? 0u : kNotFound);
  }
}

}  // namespace
