// The driver's application operations on the virtual token: both creation
// forms accepted by the token (which keeps the PINs it was given, shown by
// its PIN information), the token's list, two openings and one close without
// a close command, and a deletion from a process that never opened the
// application.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CosFunList.h"
#include "CosPacked.h"
#include "CosTokenFixture.h"
#include "KvProfile.h"

using namespace costoken;

using costest::V;

namespace {

constexpr u8 kInsTagged = 0x33;
constexpr u8 kInsCreate = 0x20;
constexpr u8 kInsDelete = 0x24;

class AppsOnTokenTest : public TokenTest {
 protected:
  u32 Create(const char* name, u32* index) {
    const std::string so = "87654321", user = "12345678";
    return CosAppCreate(kSlotId, name, reinterpret_cast<const u8*>(so.data()), 8, 10,
                        reinterpret_cast<const u8*>(user.data()), 8, 6, 0xFF, index);
  }
  // The token's list of names.
  std::vector<std::string> List() {
    u8 list[8449];
    u32 length = sizeof list;
    EXPECT_EQ(CosAppEnum(kSlotId, list, &length), 0u);
    std::vector<std::string> names;
    for (u32 at = 0; at < length && list[at];) {
      names.emplace_back(reinterpret_cast<const char*>(list + at));
      at += static_cast<u32>(names.back().size()) + 1;
    }
    return names;
  }
  // Creation commands of the tagged form (P1 P2 00 00; the secure session's
  // key exchange shares the instruction byte) that the token accepted.
  u32 TaggedCreations() {
    u32 n = 0;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_))
      if (r.ins == kInsTagged && r.p1 == 0 && r.p2 == 0 && r.sw == 0x9000) ++n;
    return n;
  }
};

TEST_F(AppsOnTokenTest, BothFormsCreateListOpenCloseAndDelete) {
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  const std::string exact = profile->szDefaultAppName;

  u32 plain = 0, tagged = 0;
  ASSERT_EQ(Create("PLAIN", &plain), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCreate), 1u);
  EXPECT_EQ(TaggedCreations(), 0u);
  ASSERT_EQ(Create(exact.c_str(), &tagged), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCreate), 1u);
  EXPECT_EQ(TaggedCreations(), 1u);
  EXPECT_NE(plain, tagged);

  // The token holds the PINs and tries it was given.
  u32 id = 0;
  ASSERT_EQ(CosGetAppId(kSlotId, tagged, &id), 0u);
  u32 soLimit = 0, userLimit = 0, initial = 0;
  ASSERT_EQ(CosApduGetPinInfo(kSlotId, id, 2, nullptr, &soLimit, nullptr), 0u);
  ASSERT_EQ(CosApduGetPinInfo(kSlotId, id, 1, nullptr, &userLimit, &initial), 0u);
  EXPECT_EQ(soLimit, 10u);
  EXPECT_EQ(userLimit, 6u);
  EXPECT_EQ(initial, 1u);

  std::vector<std::string> names = List();
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"PLAIN", exact};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // Created means opened once; one more opening and one close leave it open.
  u32 again = 0;
  ASSERT_EQ(CosAppOpen(kSlotId, "PLAIN", &again), 0u);
  EXPECT_EQ(again, plain);
  ASSERT_EQ(CosAppClose(kSlotId, plain), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);
  ASSERT_EQ(CosGetAppId(kSlotId, plain, &id), 0u);
  ASSERT_EQ(CosAppClose(kSlotId, plain), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);

  // Made by someone else and never opened here: still deleted, with the
  // change counted for the other processes.
  ASSERT_NO_FATAL_FAILURE(CreateApp("OTHER", "87654321", "12345678", 6));
  const u32 before = ctx->pState->au4Counter[COS_COUNTER_10];
  ASSERT_EQ(CosAppDelete(kSlotId, "OTHER"), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsDelete), 1u);
  EXPECT_EQ(ctx->pState->au4Counter[COS_COUNTER_10], before + 1);
  names = List();
  EXPECT_EQ(std::count(names.begin(), names.end(), "OTHER"), 0);
  EXPECT_EQ(CosAppOpen(kSlotId, "OTHER", nullptr), 0xE0616A88u);

  // A name of 33 characters reaches no operation's command.
  const std::string name33(33, 'A');
  const size_t logged = bench_.CommandLog(device_).size();
  u32 index = 0;
  EXPECT_EQ(Create(name33.c_str(), &index), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosAppOpen(kSlotId, name33.c_str(), &index), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosAppDelete(kSlotId, name33.c_str()), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(bench_.CommandLog(device_).size(), logged);
}

}  // namespace

namespace {

// The default application takes record 0 and is found there by its name
// again. A record 0 held under another name (the default name changed
// while a process ran) is left to its holder: the new default application
// takes a record of its own, and both keep their counts.
TEST_F(AppsOnTokenTest, DefaultApplicationTakesRecordZeroAndNeverSharesIt) {
  BlkCosDeviceContextTag* ctx = Open();
  ASSERT_NE(ctx, nullptr);
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  ASSERT_EQ(profile->u4SingleAppMode, 1u);
  const std::string first = profile->szDefaultAppName;
  CreateApp(first.c_str(), "SoPin123", "User1234", 5);
  CreateApp("NEWDEFAULT", "SoPin123", "User1234", 5);
  BlkCosAppRecordTag* app = OpenAppRecord(ctx, first.c_str());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->u4Index, 0u);
  EXPECT_EQ(OpenAppRecord(ctx, first.c_str()), app);
  EXPECT_EQ(app->u4OpenCount, 2u);

  const BlkProfileTag saved = *profile;
  std::snprintf(profile->szDefaultAppName, sizeof profile->szDefaultAppName, "NEWDEFAULT");
  BlkCosAppRecordTag* other = OpenAppRecord(ctx, "NEWDEFAULT");
  *profile = saved;
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->u4Index, 0u);
  EXPECT_EQ(other->u4OpenCount, 1u);
  EXPECT_STREQ(ctx->astApp[0].szName, first.c_str());
  EXPECT_EQ(ctx->astApp[0].u4OpenCount, 2u);
}

}  // namespace
