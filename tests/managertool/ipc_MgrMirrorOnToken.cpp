// The windows' manager on virtual tokens through the staged token library:
// certificate rows with their display names (openssl's certificates and
// dates), the SM2 show state, the name capacity, a multi-application token
// without a selected application, and a reader thread that reads the mirror under the manager
// lock while the device manager's monitor thread changes it through plug
// and pull cycles of two tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "KvMgrDeviceManager.h"
#include "KvMgrMainToolManager.h"
#include "MgrCertMaker.h"
#include "MgrOneToken.h"
#include "MgrStopJoin.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace {

using korvane::CMainToolManager;
using korvane::CRef;
using korvane::ICert;
using korvane::ICryptDevice;
using korvane::IManagerFactory;
using korvane::MirrorEntry;

constexpr u32 kSign = 2;
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

using mgrtest::Token;

// A manager whose selection is the device the test names.
class SelectingManager : public CMainToolManager {
 public:
  SelectingManager() : CMainToolManager(nullptr) {}
  ICryptDevice* GetSelectedDevice() override {
    if (selected) selected->AddRef();
    return selected;
  }
  ICryptDevice* selected = nullptr;
};

class MgrMirrorOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
  }
  void TearDown() override {
    token_.End();
    EXPECT_TRUE(bench_.Stop());
  }

  // One token with the default application, its user PIN verified.
  void BindOneToken() {
    ASSERT_NO_FATAL_FAILURE(token_.Bind(bench_));
    ASSERT_NO_FATAL_FAILURE(token_.MakeApplication());
    slot_ = token_.slot;
    app_ = token_.app;
    ASSERT_EQ(SlotVerifyPin(app_, 1, mgrtest::P(mgrtest::kUser), 6), 0u);
  }

  // A container with a key pair and the certificate for each key spec.
  void Container(const std::string& name, bool sm2, const std::vector<u32>& keySpecs,
                 const std::vector<unsigned char>& der) {
    u32 cnt = 0;
    ASSERT_EQ(SlotCntCreate(app_, name.c_str(), &cnt), 0u);
    for (u32 keySpec : keySpecs) {
      ASSERT_EQ(SlotCntGenKey(cnt, keySpec, sm2 ? 2 : 1, sm2 ? 256 : 1024, 0), 0u);
      ASSERT_EQ(SlotCntWriteCert(cnt, keySpec, der.data(), static_cast<u32>(der.size())), 0u);
    }
  }

  // The hidden flags of the rows, with their SM2 flags.
  std::vector<std::pair<u32, u32>> Rows(CMainToolManager& manager) {
    std::vector<std::pair<u32, u32>> rows;
    EXPECT_EQ(manager.Lock(KV_INFINITE), 0u);
    const MirrorEntry* entry = manager.GetMirrorEntry(0);
    for (u32 i = 0; entry && i < entry->certCount; ++i)
      rows.emplace_back(entry->certs[i].sm2, entry->certs[i].hidden);
    EXPECT_EQ(manager.Unlock(), 0u);
    return rows;
  }

  mgrtest::FixedZone zone_;
  vt::Bench bench_;
  mgrtest::OneToken token_;
  u32 slot_ = 0;
  u32 app_ = 0;
};

TEST_F(MgrMirrorOnToken, RowsNamesAndTheSm2ShowState) {
  ASSERT_NO_FATAL_FAILURE(BindOneToken());
  mgrtest::CertMaker maker;
  const std::string cn20 = "ABCDEFGHIJKLMNOPQRST";
  const mgrtest::MadeCert rsa = maker.Make("RSA", "/O=Korvane/CN=" + cn20, 36 * 3600);
  const mgrtest::MadeCert sm2 = maker.Make("SM2", "/CN=SM2 Holder", 12 * 3600);
  ASSERT_TRUE(maker.ok());
  ASSERT_NO_FATAL_FAILURE(Container("rsa", false, {kSign}, rsa.der));
  ASSERT_NO_FATAL_FAILURE(Container("sm2", true, {kSign}, sm2.der));
  ASSERT_EQ(SlotChangeLabel(slot_, "Mirror Token"), 0u);

  CRef<ICryptDevice> device(IManagerFactory::GetInstance()->CreateDevice(slot_, nullptr));
  ASSERT_EQ(device->RefreshData(), 0u);
  {
    CMainToolManager& manager = *new CMainToolManager(nullptr);
    manager.AddRef();
    ASSERT_EQ(manager.AddDevice(device.get()), 0u);
    ASSERT_EQ(manager.Lock(KV_INFINITE), 0u);
    ASSERT_EQ(manager.GetMirrorCount(), 1u);
    const MirrorEntry* entry = manager.GetMirrorEntry(0);
    EXPECT_EQ(entry->refreshed, 1u);
    EXPECT_EQ(std::wstring(entry->name), L"Mirror Token");
    ASSERT_EQ(entry->certCount, 2u);
    std::vector<std::wstring> names;
    for (u32 i = 0; i < entry->certCount; ++i) names.push_back(entry->certs[i].name);
    const auto shown = [](const std::string& cn, const mgrtest::MadeCert& made) {
      return Wide(cn + "(" + made.notBefore.substr(0, 8) + "-" + made.notAfter.substr(0, 8) + ")");
    };
    EXPECT_NE(std::find(names.begin(), names.end(), shown(cn20, rsa)), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), shown("SM2 Holder", sm2)), names.end());
    EXPECT_EQ(manager.Unlock(), 0u);

    // The name's room: the common name and 20 characters more.
    ICert* rsaCert = nullptr;
    for (u32 i = 0; i < entry->certCount; ++i)
      if (!entry->certs[i].sm2) rsaCert = entry->certs[i].cert;
    ASSERT_NE(rsaCert, nullptr);
    struct Room {
      u32 capacity;
      u32 answer;
    };
    for (const Room& room : {Room{39, 0xE0600005u}, Room{40, 0u}}) {
      SCOPED_TRACE(room.capacity);
      std::vector<wchar_t> wide(room.capacity);
      EXPECT_EQ(manager.FormatCertName(rsaCert, wide.data(), room.capacity), room.answer);
      std::vector<char> bytes(room.capacity);
      EXPECT_EQ(manager.FormatCertName(rsaCert, bytes.data(), room.capacity), room.answer);
      if (room.answer == 0) {
        EXPECT_EQ(std::wstring(wide.data()), shown(cn20, rsa));
        EXPECT_EQ(std::string(bytes.data()), cn20 + "(" + rsa.notBefore.substr(0, 8) + "-" +
                                                 rsa.notAfter.substr(0, 8) + ")");
      }
    }

    // {sm2, hidden} of the rows after each step, in row order.
    const auto expect = [&](u32 sm2Hidden, u32 state) {
      EXPECT_EQ(manager.GetSm2HidingState(), state);
      for (const auto& [isSm2, hidden] : Rows(manager)) EXPECT_EQ(hidden, isSm2 ? sm2Hidden : 0u);
    };
    expect(0, 0);
    ASSERT_EQ(manager.ReverseSM2ShowState(), 0u);
    expect(1, 1);
    ASSERT_EQ(manager.RefreshDevice(device.get()), 0u);
    expect(1, 1);  // new rows take the state over
    ASSERT_EQ(manager.ReverseSM2ShowState(), 0u);
    expect(0, 0);
    ASSERT_EQ(manager.ShowSm2Cert(KV_TRUE), 0u);
    expect(1, 0);  // the rows only, not the state
    ASSERT_EQ(manager.ShowSm2Cert(KV_FALSE), 0u);
    expect(0, 0);
    EXPECT_EQ(manager.Release(), 0);
  }
  EXPECT_EQ(device->ClearData(), 0u);
}

TEST_F(MgrMirrorOnToken, AMultiApplicationTokenWithoutAnApplicationOpensNoDialog) {
  ASSERT_NO_FATAL_FAILURE(BindOneToken());
  // A device whose tables were never read holds no application.
  CRef<ICryptDevice> device(IManagerFactory::GetInstance()->CreateDevice(slot_, nullptr));
  ASSERT_EQ(device->IsSupportMultiApp(), 1u);
  SelectingManager& manager = *new SelectingManager();
  manager.AddRef();
  manager.selected = device.get();
  EXPECT_EQ(manager.ChangeUserPin(), 0xE060001Cu);
  EXPECT_EQ(manager.VerifySoPin(), 0xE060001Cu);
  EXPECT_EQ(manager.GetSelectedApp(), nullptr);
  EXPECT_EQ(manager.Release(), 0);
}

// The monitor thread changes the mirror while a reader reads whole entries
// under the manager lock; the sanitizers see every access.
TEST_F(MgrMirrorOnToken, AReaderNeverMeetsATornEntryDuringPlugAndPullCycles) {
  const uint32_t first = bench_.Plug(Token(2));
  const uint32_t second = bench_.Plug(Token(3));
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  korvane::IConfig* config = IManagerFactory::GetInstance()->CreateConfig(1);
  korvane::IDeviceManager* devices = IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
  auto* manager = new CMainToolManager(config);
  manager->AddRef();
  ASSERT_EQ(devices->RegisterEventHandler(manager), 0u);
  ASSERT_EQ(devices->Init(const_cast<char*>(KV_STAGED_LIBRARY)), 0u);
  const auto mirrored = [&](u32 count) {
    return kvtest::WaitUntil([&] { return manager->GetMirrorCount() == count; });
  };

  std::atomic<bool> stop{false};
  std::atomic<u32> reads{0}, torn{0};
  // The lock is waited for without limit, so it has no reason to fail: the
  // first failed Lock or Unlock ends the reader and the test reports it.
  std::atomic<u32> lockResult{0}, unlockResult{0};
  std::thread reader([&] {
    while (!stop) {
      const u32 locked = manager->Lock(KV_INFINITE);
      if (locked != 0) {
        lockResult = locked;
        return;
      }
      for (u32 i = 0; i < manager->GetMirrorCount(); ++i) {
        const MirrorEntry* entry = manager->GetMirrorEntry(i);
        bool whole = entry && entry->device && entry->certCount <= MirrorEntry::kRows &&
                     entry->appCount <= MirrorEntry::kRows &&
                     std::wmemchr(entry->name, L'\0', 65) != nullptr;
        for (u32 r = 0; whole && r < entry->certCount; ++r) whole = entry->certs[r].cert != nullptr;
        for (u32 r = 0; whole && r < entry->appCount; ++r) whole = entry->apps[r].app != nullptr;
        if (whole && entry->refreshed) (void)entry->device->GetSlotId();
        if (!whole) ++torn;
      }
      const u32 unlocked = manager->Unlock();
      if (unlocked != 0) {
        unlockResult = unlocked;
        return;
      }
      ++reads;
    }
  });
  mgrtest::StopAndJoin joinReader(stop, reader);

  ASSERT_TRUE(mirrored(2));
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(bench_.Unplug(first), 0);
    ASSERT_TRUE(mirrored(1));
    ASSERT_EQ(bench_.Unplug(second), 0);
    ASSERT_TRUE(mirrored(0));
    ASSERT_EQ(bench_.Replug(second), 0);
    ASSERT_EQ(bench_.Replug(first), 0);
    ASSERT_TRUE(mirrored(2));
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    return reads.load() > 10 || lockResult.load() != 0 || unlockResult.load() != 0;
  }));
  joinReader.Now();
  EXPECT_EQ(lockResult.load(), 0u) << "the reader's Lock failed";
  EXPECT_EQ(unlockResult.load(), 0u) << "the reader's Unlock failed";
  EXPECT_GT(reads.load(), 10u);
  EXPECT_EQ(torn.load(), 0u);

  EXPECT_EQ(devices->Final(), 0u);
  EXPECT_EQ(devices->UnregisterAllHandler(), 0u);
  EXPECT_EQ(manager->Release(), 0);
  devices->Release();
  config->Release();
}

}  // namespace
