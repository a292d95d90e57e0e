// Marker-file applications of device-type-1 tokens, on a virtual token of
// device class 1 served by the driver of device kind 2 (SlotKind1Fixture.h).
// That driver has no file operations
// by file id, and the container operations are not in the product yet: the
// driver operations that the slot layer's file and container operations call
// are played here by test entries that send the token's own file and container
// commands in the token's default application. The slot layer's initialisation is real; the driver's
// initialisation under it is recorded and then run (it deletes and
// re-creates that application, whose new id the test entries take up). PIN
// changes reach the driver, where they are recorded; the driver's token
// information gives a label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosFunList.h"
#include "CosFunListTestSeam.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvProfile.h"
#include "SlotKind1Fixture.h"

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNoApp = 0xE060310Au;
constexpr u32 kExists = 0xE0603109u;

using slottest::Profile;

// What the test entries know of the token: its default application, the names
// behind the file ids and container handles they gave out, and the calls
// they recorded.
struct OnToken {
  u32 slot = 0;
  u32 appId = 0;
  u32 nameForm = 0;
  std::vector<std::string> files;       // id - 1
  std::vector<std::string> containers;  // handle bits 16-31, - 1
  std::vector<BlkInitTokenParamTag> inits;
  std::vector<std::pair<u32, std::string>> pinChanges;  // type, new PIN
};
OnToken g_on;

std::vector<std::string> SplitNames(const u8* list, u32 length) {
  std::vector<std::string> names;
  for (u32 at = 0; at < length && list[at];) {
    const size_t n = strnlen(reinterpret_cast<const char*>(list + at), length - at);
    names.emplace_back(reinterpret_cast<const char*>(list + at), n);
    at += static_cast<u32>(n) + 1;
  }
  return names;
}

u32 IdOf(std::vector<std::string>& table, const std::string& name) {
  const auto found = std::find(table.begin(), table.end(), name);
  if (found != table.end()) return static_cast<u32>(found - table.begin()) + 1;
  table.push_back(name);
  return static_cast<u32>(table.size());
}

const std::string* NameOf(const std::vector<std::string>& table, u32 id) {
  return id >= 1 && id <= table.size() ? &table[id - 1] : nullptr;
}

// The default application as the token knows it now.
u32 FindDefaultApp() {
  const std::string def = Profile().szDefaultAppName;
  BlkCosOpenAppTag open{};
  const u32 rv = CosApduOpenApp(g_on.slot, def.c_str(), static_cast<u32>(def.size()), &open);
  g_on.appId = open.u2AppId;
  g_on.nameForm = open.u4NameForm;
  return rv;
}

u32 FileEnum(u32, u32 kind, u32* ids, u32* count) {
  if (kind != 1 || !count) return kBadArgument;
  u8 list[4096];
  u32 length = sizeof list;
  const u32 rv = CosApduEnumFile(g_on.slot, g_on.appId, list, &length);
  if (rv != 0) return rv;
  std::vector<u32> found;
  for (const std::string& name : SplitNames(list, length)) found.push_back(IdOf(g_on.files, name));
  if (!ids || *count < found.size()) {
    *count = static_cast<u32>(found.size());
    return ids ? KV_ERR_BUFFER_TOO_SMALL : 0;
  }
  std::copy(found.begin(), found.end(), ids);
  *count = static_cast<u32>(found.size());
  return 0;
}
u32 FileGetName(u32, u32, u32 id, u8* name, u32* length) {
  const std::string* file = NameOf(g_on.files, id);
  if (!file) return 0xE0616A82u;
  return KvGetReturnString(file->c_str(), static_cast<u32>(file->size()),
                           reinterpret_cast<char*>(name), length);
}
u32 FileRead(u32, u32, u32 id, u8* buffer, u32 offset, u32 length) {
  const std::string* file = NameOf(g_on.files, id);
  if (!file) return 0xE0616A82u;
  u32 got = length;
  const u32 rv = CosApduReadFile(g_on.slot, g_on.appId, file->c_str(),
                                 static_cast<u32>(file->size()), offset, length, buffer, &got);
  return rv != 0 ? rv : got == length ? 0 : 0xE0602001u;
}
u32 FileWrite(u32, u32, u32 id, const u8* data, u32 offset, u32 length) {
  const std::string* file = NameOf(g_on.files, id);
  if (!file) return 0xE0616A82u;
  return CosApduWriteFile(g_on.slot, g_on.appId, file->c_str(), static_cast<u32>(file->size()),
                          offset, data, length);
}
u32 FileCreate(u32, const char* name, u32 size, u32 kind, u32* id) {
  if (kind != 1) return kBadArgument;
  BlkCosFileAttrTag attr{};
  std::strncpy(attr.szFileName, name, sizeof attr.szFileName);
  attr.u4FileSize = size;
  attr.u4ReadRights = 0xFF;
  attr.u4WriteRights = 0xFF;
  const u32 rv = CosApduCreateFile(g_on.slot, g_on.appId, attr, g_on.nameForm);
  if (rv == 0) *id = IdOf(g_on.files, name);
  return rv;
}
u32 FileDelete(u32, u32, u32 id) {
  const std::string* file = NameOf(g_on.files, id);
  if (!file) return 0xE0616A82u;
  return CosApduDeleteFile(g_on.slot, g_on.appId, file->c_str(), static_cast<u32>(file->size()));
}
u32 InitToken(u32 slot, const BlkInitTokenParamTag* param) {
  g_on.inits.push_back(*param);
  const u32 rv = CosInitToken(slot, param);
  return rv != 0 ? rv : FindDefaultApp();
}
// The slot layer's PIN change reaches the driver with blocks made here as
// the PINs themselves, so the change shows the caller's PIN.
u32 PinToBlock(u32, u32*, const u8* pin, u32 length, u8* block, u32* blockLength) {
  if (length > *blockLength) return KV_ERR_BUFFER_TOO_SMALL;
  std::memcpy(block, pin, length);
  *blockLength = length;
  return 0;
}
u32 ChangePin(u32, u32, u32 type, const u8*, u32, const u8* pin, u32 length) {
  g_on.pinChanges.emplace_back(type, std::string(reinterpret_cast<const char*>(pin), length));
  return 0;
}
// The driver's container list and deletion, by the ids of the slot layer's
// container handles.
u32 CntList(u32, u32, u32* ids, u32* count) {
  u8 list[4096];
  u32 length = sizeof list;
  const u32 rv = CosApduEnumContainer(g_on.slot, g_on.appId, list, &length);
  if (rv != 0) return rv;
  const std::vector<std::string> names = SplitNames(list, length);
  if (*count < names.size()) return KV_ERR_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < names.size(); ++i)
    ids[i] = IdOf(g_on.containers, names[i]);
  *count = static_cast<u32>(names.size());
  return 0;
}
u32 CntDelete(u32, u32, u32 id, u32 what) {
  const std::string* name = NameOf(g_on.containers, id);
  if (what != 51 || !name) return kBadArgument;
  return CosApduDeleteContainer(g_on.slot, g_on.appId, name->c_str(),
                                static_cast<u32>(name->size()));
}

// The token's information is not in the product yet either: its label.
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  std::memcpy(info->achLabel, "LBL", 3);
  info->u4LabelLen = 3;
  return 0;
}

class MarkerAppsTest : public slottest::Kind1TokenTest {
 protected:
  void InstallEntries() override {
    g_on = OnToken();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileEnum>(&FileEnum);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileGetName>(&FileGetName);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileRead>(&FileRead);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileWrite>(&FileWrite);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileCreateViaName>(&FileCreate);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFileDelete>(&FileDelete);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosInitToken>(&InitToken);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinToBlock>(&PinToBlock);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosChangePin>(&ChangePin);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntList>(&CntList);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntDelete>(&CntDelete);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetTokenInfo>(&TokenInfo);
  }
  void SetUp() override {
    Kind1TokenTest::SetUp();
    if (HasFatalFailure()) return;
    g_on.slot = slot_;
    ASSERT_EQ(SlotLock(slot_), 0u);
    EXPECT_EQ(FindDefaultApp(), 0u);
    ASSERT_EQ(SlotUnlock(slot_), 0u);
  }
  std::vector<std::string> Names() { return slottest::AppNames(slot_); }
  u32 Create(const char* name, u32* handle) {
    return SlotAppCreate(slot_, name, reinterpret_cast<const u8*>("87654321"), 8, 9,
                         reinterpret_cast<const u8*>("123456"), 6, 5, 0xFF, handle);
  }
  // The token's own view, in the default application: the header of a
  // name's marker file (empty when there is none), the file and container
  // names.
  std::vector<u8> MarkerHeader(const std::string& name) {
    const std::string file = std::string(Profile().szReservedAppPrefix) + name;
    std::vector<u8> header(32);
    u32 length = 32;
    EXPECT_EQ(SlotLock(slot_), 0u);
    const u32 rv = CosApduReadFile(slot_, g_on.appId, file.c_str(), static_cast<u32>(file.size()),
                                   0, 32, header.data(), &length);
    EXPECT_EQ(SlotUnlock(slot_), 0u);
    if (rv != 0) return {};
    header.resize(length);
    return header;
  }
  std::vector<std::string> TokenList(bool containers) {
    u8 list[4096];
    u32 length = sizeof list;
    EXPECT_EQ(SlotLock(slot_), 0u);
    const u32 rv = containers ? CosApduEnumContainer(slot_, g_on.appId, list, &length)
                              : CosApduEnumFile(slot_, g_on.appId, list, &length);
    EXPECT_EQ(SlotUnlock(slot_), 0u);
    EXPECT_EQ(rv, 0u);
    return rv == 0 ? SplitNames(list, length) : std::vector<std::string>{};
  }
  void CreateContainer(const char* name) {
    ASSERT_EQ(SlotLock(slot_), 0u);
    u32 id = 0;
    EXPECT_EQ(CosApduCreateContainer(slot_, g_on.appId, name, static_cast<u32>(strlen(name)), &id),
              0u);
    EXPECT_EQ(SlotUnlock(slot_), 0u);
  }

};

TEST_F(MarkerAppsTest, WithoutMarkersTheDefaultApplicationStandsAlone) {
  const std::string def = Profile().szDefaultAppName;
  EXPECT_EQ(Names(), std::vector<std::string>{def});
  u32 handle = 0;
  ASSERT_EQ(SlotAppOpen(slot_, def.c_str(), &handle), 0u);
  EXPECT_EQ(handle, slot_);
  EXPECT_EQ(SlotAppOpen(slot_, "OTHER", &handle), kNoApp);
  EXPECT_TRUE(TokenList(false).empty());
}

TEST_F(MarkerAppsTest, DeletingTheDefaultApplicationLeavesADeletedMarkerAndAnEmptyList) {
  const std::string def = Profile().szDefaultAppName;
  CreateContainer("C1");
  CreateContainer("C2");
  ASSERT_EQ(SlotAppDelete(slot_, def.c_str()), 0u);
  std::vector<u8> header = MarkerHeader(def);
  ASSERT_EQ(header.size(), 32u);
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2] & 1u, 1u);
  EXPECT_TRUE(TokenList(true).empty()) << "its containers go with it";
  u32 length = 99;
  u8 list[8];
  ASSERT_EQ(SlotAppEnum(slot_, list, &length), 0u);
  EXPECT_EQ(length, 0u);
  u32 handle = 0;
  EXPECT_EQ(SlotAppOpen(slot_, def.c_str(), &handle), kNoApp);
  EXPECT_EQ(SlotAppDelete(slot_, def.c_str()), kNoApp);
  EXPECT_EQ(SlotAppDelete(slot_, "NEVER"), kNoApp);

  // Created again under that name: the token initialised with its label and
  // the default PINs, which the caller's PINs replace; the mark is gone.
  ASSERT_EQ(Create(def.c_str(), &handle), 0u);
  EXPECT_EQ(handle, slot_);
  header = MarkerHeader(def);
  ASSERT_EQ(header.size(), 32u);
  EXPECT_EQ(header[0], 9u);  // the SO PIN's retry count
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{def});
  ASSERT_EQ(g_on.inits.size(), 1u);
  const BlkInitTokenParamTag& init = g_on.inits[0];
  EXPECT_EQ(init.u4Kind, 0u);
  EXPECT_EQ(init.u1UserPinRetry, 5u);
  EXPECT_EQ(std::string(init.achLabel, init.u4LabelLen), "LBL");
  EXPECT_EQ(init.u4SoPinLen, Profile().u4DefSoPinLen);
  EXPECT_EQ(init.u4UserPinLen, Profile().u4DefUserPinLen);
  EXPECT_EQ(g_on.pinChanges,
            (std::vector<std::pair<u32, std::string>>{{2, "87654321"}, {1, "123456"}}));
}

TEST_F(MarkerAppsTest, CreationReinitialisesTheTokenAndAddsAMarker) {
  CreateContainer("KEYS");
  u32 handle = 0;
  ASSERT_EQ(Create("SECOND", &handle), 0u);
  EXPECT_TRUE(TokenList(true).empty()) << "the initialisation leaves no container";
  EXPECT_EQ(TokenList(false),
            std::vector<std::string>{std::string(Profile().szReservedAppPrefix) + "SECOND"});
  EXPECT_EQ(Names(), std::vector<std::string>{"SECOND"});
  EXPECT_EQ(Create("SECOND", &handle), kExists);
  EXPECT_EQ(g_on.inits.size(), 1u) << "a refused creation initialises nothing";
  ASSERT_EQ(SlotAppOpen(slot_, "SECOND", &handle), 0u);
  EXPECT_EQ(handle, slot_);
  ASSERT_EQ(SlotAppDelete(slot_, "SECOND"), 0u);
  EXPECT_EQ(MarkerHeader("SECOND").at(2) & 1u, 1u);
  EXPECT_EQ(SlotAppOpen(slot_, "SECOND", &handle), kNoApp);
  EXPECT_TRUE(Names().empty());

  // Without a name the token is initialised alone: no marker is left.
  ASSERT_EQ(Create(nullptr, &handle), 0u);
  EXPECT_EQ(g_on.inits.size(), 2u);
  EXPECT_TRUE(TokenList(false).empty());
  EXPECT_EQ(Names(), std::vector<std::string>{Profile().szDefaultAppName});
}

TEST_F(MarkerAppsTest, NamesThatDoNotFitBesideThePrefixAreRefused) {
  const size_t room = 32 - std::string(Profile().szReservedAppPrefix).size();
  const std::string fits(room, 'F'), tooLong(room + 1, 'F'), name33(33, 'F');
  u32 handle = 0;
  const size_t logged = bench_.CommandLog(device_).size();
  for (const std::string& name : {tooLong, name33}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(Create(name.c_str(), &handle), kBadArgument);
    EXPECT_EQ(SlotAppOpen(slot_, name.c_str(), &handle), kBadArgument);
    EXPECT_EQ(SlotAppDelete(slot_, name.c_str()), kBadArgument);
  }
  EXPECT_EQ(bench_.CommandLog(device_).size(), logged);
  EXPECT_TRUE(g_on.inits.empty());
  ASSERT_EQ(Create(fits.c_str(), &handle), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{fits});
}

}  // namespace
