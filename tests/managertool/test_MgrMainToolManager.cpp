// The windows' manager on the binding fixture (devices of the factory for
// slots the fixture declares present or absent): the mirror's order under
// arrival and removal events, the 33rd token, late events, and the actions
// without a selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KvCore.h"
#include "KvMgrDevice.h"
#include "KvMgrMainToolManager.h"
#include "KvString.h"
#include "MgrFixture.h"
#include "MgrStopJoin.h"

namespace {

using korvane::CMainToolManager;
using korvane::ICryptDevice;
using korvane::IManagerFactory;

// The answer that the actions on a selected token or certificate give while nothing is selected;
// ViewCertContent is the exception and answers 0xE0600008.
constexpr u32 kNoSelection = 0xE0600010u;

// Owns one manager and 33 devices for each test. The tests play the part of the event source: they
// set which slots answer, pass in events or devices, and read the mirror back.
class MgrMainToolManager : public mgrtest::FixtureTest {
 protected:
  void SetUp() override {
    mgrtest::FixtureTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the library is used.
    if (HasFatalFailure()) return;
    // No callback is given, so events reach the manager only through Event and each test decides
    // their order.
    ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, KV_MGR_CALLBACK_INDEX, nullptr), 0u);
    manager_ = new CMainToolManager(nullptr);
    // A new object starts with a count of 0. This reference is the one TearDown gives back, and
    // that Release has to end at 0.
    manager_->AddRef();
    // CreateDevice hands out one reference per device, which the fixture keeps until TearDown. The
    // 33rd device is one more than the presence mask has bits for.
    for (u32 slot = 1; slot <= 33; ++slot)
      devices_.push_back(IManagerFactory::GetInstance()->CreateDevice(slot, nullptr));
  }
  void TearDown() override {
    if (manager_) {
      // The manager goes first because its mirror may still hold devices; only after that can each
      // device's own Release reach 0. The library is ended last, when these objects are gone.
      EXPECT_EQ(manager_->Release(), 0);
    }
    for (ICryptDevice* device : devices_) EXPECT_EQ(device->Release(), 0);
    EXPECT_EQ(XSlotLibFinal(), 0u);
    mgrtest::FixtureTest::TearDown();
  }

  // Slots whose token answers.
  void Present(std::initializer_list<u32> slots) {
    u32 bits = 0;
    // Slot n is bit n - 1, so slots 1 and 3 give 5. Slots must lie in 1 to 32, as any other shift
    // count is undefined for a u32.
    for (u32 slot : slots) bits |= 1u << (slot - 1);
    Set(mgrtest::kPresentSlots, bits);
  }
  void PresentFirst(u32 count) {
    // Shifting a u32 by 32 is undefined, so the full mask is written out; a count of 3 gives 7.
    Set(mgrtest::kPresentSlots, count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1);
  }
  // An event as the device manager broadcasts it: with one reference.
  u32 Event(korvane::EnDeviceEventTag tag, u32 slot) {
    ICryptDevice* device = devices_[slot - 1];
    // This reference belongs to HandleEvent, which has to give it back whatever it decides. If it
    // kept one, the device's Release in TearDown would not reach 0.
    device->AddRef();
    return manager_->HandleEvent(tag, device);
  }
  std::vector<u32> Mirror() const {
    std::vector<u32> slots;
    // Entries are read only under the lock, and slot numbers rather than entry pointers leave it.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(manager_->Lock(KV_INFINITE), 0u);
    for (u32 i = 0; i < manager_->GetMirrorCount(); ++i)
      slots.push_back(manager_->GetMirrorEntry(i)->device->GetSlotId());
    EXPECT_EQ(manager_->Unlock(), 0u);
    return slots;
  }

  CMainToolManager* manager_ = nullptr;
  // The device of slot n is at index n - 1.
  std::vector<ICryptDevice*> devices_;
};

TEST_F(MgrMainToolManager, TheMirrorFollowsTheEventsInArrivalOrder) {
  using korvane::EnDeviceEventTag;
  // One event with the slots that answer at that moment and the whole mirror expected afterwards.
  // Each step starts from the mirror the step before left, so steps cannot be reordered or dropped
  // alone.
  struct Step {
    const char* what;
    std::vector<u32> present;
    EnDeviceEventTag tag;
    u32 slot;
    u32 answer;
    std::vector<u32> mirror;
  };
  const std::vector<Step> steps = {
      {"three arrive", {1, 2, 3}, korvane::kDeviceEventArrived, 1, 0, {1}},
      {"", {1, 2, 3}, korvane::kDeviceEventArrivedAgain, 2, 0, {1, 2}},
      {"", {1, 2, 3}, korvane::kDeviceEventArrived, 3, 0, {1, 2, 3}},
      {"a second arrival moves the slot to the end", {1, 2, 3}, korvane::kDeviceEventArrived, 1, 0,
       {2, 3, 1}},
      {"a removal while the token answers changes nothing", {1, 2, 3},
       korvane::kDeviceEventRemoved, 2, 0, {2, 3, 1}},
      {"removing the first keeps the others in order", {1, 3}, korvane::kDeviceEventRemoved, 2, 0,
       {3, 1}},
      {"an arrival of a token that is gone changes nothing", {1, 3}, korvane::kDeviceEventArrived,
       5, 0, {3, 1}},
      {"the other removal tag", {3}, korvane::kDeviceEventEvent512, 1, 0, {3}},
      {"a refresh of a slot outside the mirror", {3, 4}, korvane::kDeviceEventPinChanged, 4, 0, {3}},
      {"the last-removal tag changes nothing", {}, korvane::kDeviceEventLastRemoved, 3, 0, {3}},
      {"", {}, korvane::kDeviceEventRemoved, 3, 0, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    u32 bits = 0;
    for (u32 slot : step.present) bits |= 1u << (slot - 1);
    // The mask is replaced as a whole and before the event, because the outcome depends on whether
    // the token answers and not on the tag alone. With slots 1 and 3 present the mask is 5, so a
    // removal of slot 2 takes effect while one of slot 3 would not.
    Set(mgrtest::kPresentSlots, bits);
    EXPECT_EQ(Event(step.tag, step.slot), step.answer);
    EXPECT_EQ(Mirror(), step.mirror);
  }
}

TEST_F(MgrMainToolManager, TheThirtyThirdTokenIsRefusedAndTheMirrorStays) {
  PresentFirst(32);
  std::vector<u32> expected;
  for (u32 slot = 1; slot <= 32; ++slot) {
    // A failure here ends the test, since the refusal below means nothing unless all 32 places are
    // taken.
    ASSERT_EQ(Event(korvane::kDeviceEventArrived, slot), 0u);
    expected.push_back(slot);
  }
  Set(mgrtest::kPresentSlots, 0xFFFFFFFFu);
  // Slot 33 cannot be a slot of the library; its device stands for a 33rd token.
  ICryptDevice* extra = devices_[32];
  // AddDevice is called directly, so the test holds a reference for the call and gives it back
  // itself. The refused call must leave the count alone: 1, 2, then 1 again for TearDown.
  extra->AddRef();
  EXPECT_EQ(manager_->AddDevice(extra), 0xE0600005u);
  extra->Release();
  EXPECT_EQ(Mirror(), expected);
  // The refused device did not enter the mirror, so a refresh does not find it.
  EXPECT_EQ(manager_->RefreshDevice(extra), 0xE0600008u);
  // Every entry was filled (the fixture's tokens have no label to read).
  ASSERT_EQ(manager_->Lock(KV_INFINITE), 0u);
  for (u32 i = 0; i < manager_->GetMirrorCount(); ++i)
    EXPECT_EQ(manager_->GetMirrorEntry(i)->refreshed, 1u);
  EXPECT_EQ(manager_->Unlock(), 0u);
}

TEST_F(MgrMainToolManager, SupportedTagsAndAnswersOfTheBase) {
  const std::vector<u32> supported = {1, 2, 3, 4, 11, 16, 17, 18};
  // The range runs from 0 to one past the highest supported tag, 18, so the gaps at 5 to 10 and 12
  // to 15 are checked too.
  for (u32 tag = 0; tag < 20; ++tag) {
    const bool expected = std::find(supported.begin(), supported.end(), tag) != supported.end();
    EXPECT_EQ(manager_->IsEventSupported(static_cast<korvane::EnDeviceEventTag>(tag)),
              expected ? 1u : 0u)
        << tag;
  }
  EXPECT_EQ(manager_->RefreshDevice(devices_[0]), 0xE0600008u) << "an empty mirror";
  EXPECT_EQ(manager_->GotoPersonalBankPage(), 0xE0FFFFFFu);
  EXPECT_EQ(manager_->GotoEnterpriseBankPage(), 0xE0FFFFFFu);
  // Without a selection (the base selects nothing).
  using Action = u32 (CMainToolManager::*)();
  // Only actions without parameters fit this member pointer type; FormatDevice and
  // Set2GSignTimeOut take an argument and are called separately below.
  const std::vector<std::pair<const char*, Action>> actions = {
      {"ChangeUserPin", &CMainToolManager::ChangeUserPin},
      {"VerifyUserPin", &CMainToolManager::VerifyUserPin},
      {"VerifySoPin", &CMainToolManager::VerifySoPin},
      {"ChangeSoPin", &CMainToolManager::ChangeSoPin},
      {"UnlockUserPin", &CMainToolManager::UnlockUserPin},
      {"ChangeDeviceLabel", &CMainToolManager::ChangeDeviceLabel},
      {"DeleteCert", &CMainToolManager::DeleteCert},
      {"DeleteApp", &CMainToolManager::DeleteApp},
      {"RegisterCert", &CMainToolManager::RegisterCert},
  };
  for (const auto& [name, action] : actions) EXPECT_EQ((manager_->*action)(), kNoSelection) << name;
  EXPECT_EQ(manager_->FormatDevice(nullptr), kNoSelection);
  EXPECT_EQ(manager_->Set2GSignTimeOut(5), kNoSelection);
  EXPECT_EQ(manager_->ViewCertContent(), 0xE0600008u);
}

}  // namespace

namespace {

// A device that hands out more certificates and applications than the
// mirror's rows: 70 of each, numbered from 0.
constexpr u32 kMany = 70;

// An application whose handle is also its position in the enumeration, so a test can tell from a
// row which application it came from.
class FakeApp : public korvane::IApplication, public korvane::CObject {
 public:
  // The device pointer is stored without a reference, so the device has to outlive the
  // application.
  FakeApp(ICryptDevice* device, u32 handle) : device_(device), handle_(handle) {}
  u32 GetAppHandle() const override { return handle_; }
  u32 GetAppName(u8* out, u32* outLength) const override {
    const std::string name = "APP" + std::to_string(handle_);
    // The length includes the terminator: handle 7 gives "APP7" and a length of 5.
    return KvGetReturnData(name.c_str(), static_cast<u32>(name.size() + 1), out, outLength);
  }
  ICryptDevice* GetDevice() const override {
    // The caller receives a reference of its own and has to release it.
    device_->AddRef();
    return device_;
  }

 private:
  ICryptDevice* device_;
  u32 handle_;
};

// Replaces the token's enumeration with generated rows. Without multi_ the 70 certificates come
// straight from the device; with it they come one from each of 70 applications.
class ManyDevice : public korvane::CCryptDevice {
 public:
  ManyDevice(u32 slot, bool multi) : CCryptDevice(slot, nullptr, KV_FALSE), multi_(multi) {}
  u32 IsSupportMultiApp() override { return multi_ ? 1 : 0; }
  u32 GetLabel(wchar_t* out, u32 capacity) const override {
    // The conversion works on the address of this function's own copy of capacity, so a change to
    // it does not reach the caller.
    return KvMultiByteToWideChar("Many", 0, out, &capacity);
  }
  korvane::ICert* EnumCert(u32& iterator) override {
    // The iterator belongs to the caller and starts at 0. Calls hand out handles 0 to 69, and the
    // call at 70 returns null, which ends the enumeration.
    if (iterator >= kMany) return nullptr;
    return IManagerFactory::GetInstance()->CreateCert(this, iterator++, 2);
  }
  korvane::ICert* EnumCert(u32 appHandle, u32& iterator) override {
    // One certificate per application.
    if (iterator++ > 0) return nullptr;
    // The application's handle becomes the certificate's container handle, so certificate row i
    // has handle i in both modes and one check serves both.
    return IManagerFactory::GetInstance()->CreateCert(this, appHandle, 2);
  }
  korvane::IApplication* EnumApp(u32& iterator) override {
    if (iterator >= kMany) return nullptr;
    auto* app = new FakeApp(this, iterator++);
    // The new object has a count of 0; this gives the caller the one reference it has to release.
    app->AddRef();
    return app;
  }

 private:
  bool multi_;
};

TEST_F(MgrMainToolManager, MoreThan64RowsKeepTheFirst64) {
  Present({1, 2});
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "applications" : "certificates");
    auto* device = new ManyDevice(multi ? 2 : 1, multi);
    device->AddRef();
    ASSERT_EQ(manager_->AddDevice(device), 0u);
    ASSERT_EQ(manager_->Lock(KV_INFINITE), 0u);
    // A new entry goes to the end of the mirror, so the last place is the device just added. The
    // pointer is used only while the lock is held.
    const korvane::MirrorEntry* entry = manager_->GetMirrorEntry(manager_->GetMirrorCount() - 1);
    EXPECT_EQ(std::wstring(entry->name), L"Many");
    ASSERT_EQ(entry->certCount, 64u);
    // Of the handles 0 to 69, rows 0 to 63 have to be the first ones in order; 64 to 69 are left
    // out.
    for (u32 i = 0; i < 64; ++i) EXPECT_EQ(entry->certs[i].cert->GetCntHandle(), i) << i;
    if (multi) {
      ASSERT_EQ(entry->appCount, 64u);
      for (u32 i = 0; i < 64; ++i) {
        EXPECT_EQ(entry->apps[i].app->GetAppHandle(), i) << i;
        EXPECT_EQ(std::wstring(entry->apps[i].name), L"APP" + std::to_wstring(i));
      }
    } else {
      EXPECT_EQ(entry->appCount, 0u);
    }
    EXPECT_EQ(manager_->Unlock(), 0u);
    // The slot still answers here, yet the entry goes: RemoveDevice called directly does not
    // depend on presence as the removal event does.
    ASSERT_EQ(manager_->RemoveDevice(device), 0u);
    EXPECT_EQ(device->Release(), 0) << "every row's reference went with the entry";
  }
}

// A reader that holds the manager lock sees every entry whole (just added and
// not yet filled, or with all its rows) while another thread refreshes, drops
// and adds the token again; the sanitizers see every row it touches.
TEST_F(MgrMainToolManager, AReaderUnderTheLockSeesWholeEntriesWhileTheyAreSwapped) {
  Present({1, 2});
  auto* device = new ManyDevice(2, true);
  device->AddRef();
  ASSERT_EQ(manager_->AddDevice(device), 0u);
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<u32> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      if (manager_->Lock(KV_INFINITE) != 0) {
        failed = true;
        break;
      }
      for (u32 place = 0; place < manager_->GetMirrorCount(); ++place) {
        const korvane::MirrorEntry* entry = manager_->GetMirrorEntry(place);
        // An entry not yet refreshed must have no rows, and a refreshed one must have all 64 of
        // both kinds. Any mixture, such as 64 certificates with 0 applications, counts as torn.
        bool whole = entry->refreshed ? entry->certCount == 64 && entry->appCount == 64
                                      : entry->certCount == 0 && entry->appCount == 0;
        // The loop stops at the first wrong row, and the pointer is tested before it is used.
        for (u32 i = 0; whole && i < entry->certCount; ++i)
          whole = entry->certs[i].cert && entry->certs[i].cert->GetCntHandle() == i;
        for (u32 i = 0; whole && i < entry->appCount; ++i)
          whole = entry->apps[i].app && entry->apps[i].app->GetAppHandle() == i &&
                  std::wstring(entry->apps[i].name) == L"APP" + std::to_wstring(i);
        if (!whole) ++torn;
      }
      if (manager_->Unlock() != 0) {
        failed = true;
        break;
      }
      // Counted after the unlock, so reads holds finished passes only.
      ++reads;
    }
  });
  // A std::thread that is still joinable when destroyed ends the program, so this guard has to
  // exist before the first ASSERT that could return early.
  mgrtest::StopAndJoin joinReader(stop, reader);
  // The writer starts only once the reader is known to be running, so that the two overlap.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reads.load() > 0; }));
  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      EXPECT_EQ(manager_->RefreshDevice(device), 0u);
      // Rounds 2, 5 and so on up to 59 also drop and add the token, 20 times in all. Between the
      // two calls the mirror is empty, which the reader accepts as a pass without entries.
      if (round % 3 == 2) {
        EXPECT_EQ(manager_->RemoveDevice(device), 0u);
        EXPECT_EQ(manager_->AddDevice(device), 0u);
      }
    }
  });
  writer.join();
  const u32 before = reads;
  // One pass may already have been under way when before was read; the second one surely began
  // after the writer's last change.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reads.load() >= before + 2; }));
  // The reader is joined before its results are judged and before the final removal, so neither
  // can change underneath the checks.
  joinReader.Now();
  EXPECT_FALSE(failed) << "the reader's Lock or Unlock failed";
  EXPECT_EQ(torn.load(), 0u);
  ASSERT_EQ(manager_->RemoveDevice(device), 0u);
  EXPECT_EQ(device->Release(), 0) << "every row's reference went with the entries";
}

}  // namespace
