// Marker-file applications of device-type-1 tokens, on a virtual token whose
// token object is marked as device type 1. The slot layer's file,
// initialisation, PIN and container operations are not in the product yet:
// their test stand-ins keep the token's files in memory here and record the
// initialisation, the PIN changes and the container deletions, and the
// driver's token information gives a label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvProfile.h"
#include "SlotLayerFixture.h"
#include "SlotStandIns.h"

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNoApp = 0xE060310Au;
constexpr u32 kExists = 0xE0603109u;

struct FakeFile {
  std::string name;
  std::vector<u8> data;
};

struct FakeToken {
  std::map<u32, FakeFile> files;
  u32 nextId = 1;
  std::vector<BlkInitTokenParamTag> inits;
  std::vector<std::pair<u32, std::string>> pinChanges;  // type, new PIN
  std::vector<u32> containers;
  std::vector<u32> deleted;
};
FakeToken g_token;

u32 FileEnum(u32, u32 kind, u32* ids, u32* count) {
  if (kind != 1 || !count) return kBadArgument;
  std::vector<u32> all;
  for (const auto& f : g_token.files) all.push_back(f.first);
  if (!ids) {
    *count = static_cast<u32>(all.size());
    return 0;
  }
  if (*count < all.size()) {
    *count = static_cast<u32>(all.size());
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  std::copy(all.begin(), all.end(), ids);
  *count = static_cast<u32>(all.size());
  return 0;
}
u32 FileGetName(u32, u32 id, char* name, u32* length) {
  const auto f = g_token.files.find(id);
  if (f == g_token.files.end()) return 0xE0616A82u;
  return KvGetReturnString(f->second.name.c_str(), static_cast<u32>(f->second.name.size()), name,
                           length);
}
u32 FileRead(u32, u32 id, u8* buffer, u32 offset, u32 length) {
  const auto f = g_token.files.find(id);
  if (f == g_token.files.end()) return 0xE0616A82u;
  if (offset + length > f->second.data.size()) return 0xE0616B00u;
  std::copy_n(f->second.data.begin() + offset, length, buffer);
  return 0;
}
u32 FileWrite(u32, u32 id, const u8* data, u32 offset, u32 length) {
  const auto f = g_token.files.find(id);
  if (f == g_token.files.end()) return 0xE0616A82u;
  if (offset + length > f->second.data.size()) return 0xE0616B00u;
  std::copy_n(data, length, f->second.data.begin() + offset);
  return 0;
}
u32 FileCreate(u32, const char* name, u32 size, u32 kind, u32* id) {
  if (kind != 1) return kBadArgument;
  for (const auto& f : g_token.files)
    if (f.second.name == name) return 0xE0616A89u;
  *id = g_token.nextId++;
  g_token.files[*id] = FakeFile{name, std::vector<u8>(size, 0)};
  return 0;
}
u32 FileDelete(u32, u32 id) { return g_token.files.erase(id) ? 0 : 0xE0616A82u; }
u32 InitToken(u32, const BlkInitTokenParamTag* param) {
  g_token.inits.push_back(*param);
  g_token.containers.clear();
  return 0;
}
u32 ChangePin(u32, u32 type, const u8*, u32, const u8* pin, u32 length) {
  g_token.pinChanges.emplace_back(type, std::string(reinterpret_cast<const char*>(pin), length));
  return 0;
}
u32 CntList(u32, u32* handles, u32* count) {
  if (*count < g_token.containers.size()) return KV_ERR_BUFFER_TOO_SMALL;
  std::copy(g_token.containers.begin(), g_token.containers.end(), handles);
  *count = static_cast<u32>(g_token.containers.size());
  return 0;
}
u32 CntDelete(u32 handle, u32 what) {
  if (what != 51) return kBadArgument;
  g_token.deleted.push_back(handle);
  return 0;
}

// The token's information is not in the product yet either: its label.
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  std::memcpy(info->achLabel, "LBL", 3);
  info->u4LabelLen = 3;
  return 0;
}

using slottest::Profile;

class MarkerAppsTest : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    g_token = FakeToken();
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileEnum>(&FileEnum);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileGetName>(&FileGetName);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileRead>(&FileRead);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileWrite>(&FileWrite);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileCreateViaName>(&FileCreate);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotFileDelete>(&FileDelete);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotInitToken>(&InitToken);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotChangePin>(&ChangePin);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotCntList>(&CntList);
    kvtest::SetSlotStandIn<SLOT_FUN_INDEX_SlotCntDelete>(&CntDelete);
    kvtest::SetCosStandIn<COS_FUN_INDEX_CosGetTokenInfo>(&TokenInfo);
    Start();
    ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    // The token's object as a device-type-1 driver would have opened it.
    BlkTokenObjTag* token = nullptr;
    ASSERT_EQ(SlotTokenGet(slot_, &token), 0u);
    token->u4DeviceKind = 1;
    ASSERT_EQ(SlotTokenRelease(token), 0u);
  }
  void TearDown() override {
    kvtest::ClearSlotStandIns();
    SlotLayerTest::TearDown();
  }
  std::vector<std::string> Names() { return slottest::AppNames(slot_); }
  u32 Create(const char* name, u32* handle) {
    return SlotAppCreate(slot_, name, reinterpret_cast<const u8*>("87654321"), 8, 9,
                         reinterpret_cast<const u8*>("123456"), 6, 5, 0xFF, handle);
  }
  // The marker file of a name and its header; null when there is none.
  const FakeFile* Marker(const std::string& name) {
    const std::string full = std::string(Profile().szReservedAppPrefix) + name;
    for (const auto& f : g_token.files)
      if (f.second.name == full) return &f.second;
    return nullptr;
  }

  u32 slot_ = 0;
};

TEST_F(MarkerAppsTest, WithoutMarkersTheDefaultApplicationStandsAlone) {
  const std::string def = Profile().szDefaultAppName;
  EXPECT_EQ(Names(), std::vector<std::string>{def});
  u32 handle = 0;
  ASSERT_EQ(SlotAppOpen(slot_, def.c_str(), &handle), 0u);
  EXPECT_EQ(handle, slot_);
  EXPECT_EQ(SlotAppOpen(slot_, "OTHER", &handle), kNoApp);
}

TEST_F(MarkerAppsTest, DeletingTheDefaultApplicationLeavesADeletedMarkerAndAnEmptyList) {
  const std::string def = Profile().szDefaultAppName;
  g_token.containers = {slot_ | 1u << 16, slot_ | 2u << 16};
  ASSERT_EQ(SlotAppDelete(slot_, def.c_str()), 0u);
  const FakeFile* marker = Marker(def);
  ASSERT_NE(marker, nullptr);
  ASSERT_EQ(marker->data.size(), 32u);
  EXPECT_EQ(marker->data[1], 1u);
  EXPECT_EQ(marker->data[2] & 1u, 1u);
  EXPECT_EQ(g_token.deleted, g_token.containers) << "its containers go with it";
  u32 length = 99;
  u8 list[8];
  ASSERT_EQ(SlotAppEnum(slot_, list, &length), 0u);
  EXPECT_EQ(length, 0u);
  u32 handle = 0;
  EXPECT_EQ(SlotAppOpen(slot_, def.c_str(), &handle), kNoApp);
  EXPECT_EQ(SlotAppDelete(slot_, def.c_str()), kNoApp);
  EXPECT_EQ(SlotAppDelete(slot_, "NEVER"), kNoApp);

  // Created again under that name: the mark is gone, the token initialised
  // with its label and default PINs, which the caller's PINs replace.
  ASSERT_EQ(Create(def.c_str(), &handle), 0u);
  EXPECT_EQ(handle, slot_);
  marker = Marker(def);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->data[0], 9u);  // the SO PIN's retry count
  EXPECT_EQ(marker->data[1], 1u);
  EXPECT_EQ(marker->data[2], 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{def});
  ASSERT_EQ(g_token.inits.size(), 1u);
  const BlkInitTokenParamTag& init = g_token.inits[0];
  EXPECT_EQ(init.u4Kind, 0u);
  EXPECT_EQ(init.u1UserPinRetry, 5u);
  EXPECT_EQ(std::string(init.achLabel, init.u4LabelLen), "LBL");
  EXPECT_EQ(init.u4SoPinLen, Profile().u4DefSoPinLen);
  EXPECT_EQ(init.u4UserPinLen, Profile().u4DefUserPinLen);
  EXPECT_EQ(g_token.pinChanges,
            (std::vector<std::pair<u32, std::string>>{{2, "87654321"}, {1, "123456"}}));
}

TEST_F(MarkerAppsTest, FurtherApplicationsAreMarkersAndANameIsCreatedOnce) {
  u32 handle = 0;
  ASSERT_EQ(Create("SECOND", &handle), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"SECOND"});
  EXPECT_EQ(Create("SECOND", &handle), kExists);
  EXPECT_EQ(g_token.inits.size(), 1u) << "a refused creation initialises nothing";
  ASSERT_EQ(SlotAppOpen(slot_, "SECOND", &handle), 0u);
  EXPECT_EQ(handle, slot_);
  ASSERT_EQ(SlotAppDelete(slot_, "SECOND"), 0u);
  EXPECT_EQ(Marker("SECOND")->data[2] & 1u, 1u);
  EXPECT_EQ(SlotAppOpen(slot_, "SECOND", &handle), kNoApp);

  // Without a name the token is initialised alone.
  ASSERT_EQ(Create(nullptr, &handle), 0u);
  EXPECT_EQ(g_token.inits.size(), 2u);
  EXPECT_EQ(g_token.files.size(), 1u);
}

TEST_F(MarkerAppsTest, NamesThatDoNotFitBesideThePrefixAreRefused) {
  const size_t room = 32 - std::string(Profile().szReservedAppPrefix).size();
  const std::string fits(room, 'F'), tooLong(room + 1, 'F'), name33(33, 'F');
  u32 handle = 0;
  for (const std::string& name : {tooLong, name33}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(Create(name.c_str(), &handle), kBadArgument);
    EXPECT_EQ(SlotAppOpen(slot_, name.c_str(), &handle), kBadArgument);
    EXPECT_EQ(SlotAppDelete(slot_, name.c_str()), kBadArgument);
  }
  EXPECT_TRUE(g_token.inits.empty());
  EXPECT_TRUE(g_token.files.empty());
  ASSERT_EQ(Create(fits.c_str(), &handle), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{fits});
}

}  // namespace
