// Build profile: values from the real configuration table (read independently
// through its reader or taken from its source text), the once-only load, and
// the USB id lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KvConfigProjZARNQel.h"
#include "KvProfileInternal.h"
#include "KvSystem.h"

namespace {

using Bytes = std::vector<u8>;

u32 GetLe32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
void PutLe32(Bytes& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

// The built-in record stream ({u32 id, u32 length, data} records) with the
// records of some ids left out.
Bytes BuiltInWithout(const std::vector<u32>& dropped) {
  const u8* p = KvConfigData();
  const u32 total = KvConfigDataLen();
  Bytes out;
  for (u32 at = 0; at + 8 <= total;) {
    const u32 id = GetLe32(p + at);
    const u32 len = GetLe32(p + at + 4);
    if (std::find(dropped.begin(), dropped.end(), id) == dropped.end())
      out.insert(out.end(), p + at, p + at + 8 + len);
    at += 8 + len;
  }
  return out;
}

// A string record with the same text in all three languages.
void AppendText(Bytes& out, u32 id, const std::string& text) {
  Bytes data;
  for (u8 language : {1, 0, 2}) {
    data.push_back(language);
    PutLe32(data, static_cast<u32>(text.size() + 1));
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
  }
  PutLe32(out, id);
  PutLe32(out, static_cast<u32>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// Kept first: the load below is the process's first.
TEST(KvProfile, FailedLoadsAreNotKept) {
  BlkProfileTag* profile = reinterpret_cast<BlkProfileTag*>(&profile);
  const Bytes broken(KvConfigData(), KvConfigData() + 10);
  EXPECT_NE(ProfileLoadConfigFrom(broken.data(), static_cast<u32>(broken.size()), &profile), 0u);
  EXPECT_EQ(profile, nullptr);

  const Bytes noMaxPin = BuiltInWithout({0x00020011});
  EXPECT_EQ(ProfileLoadConfigFrom(noMaxPin.data(), static_cast<u32>(noMaxPin.size()), &profile),
            0xE0600008u);
  EXPECT_EQ(profile, nullptr);

  ASSERT_EQ(LoadConfig(&profile), 0u);
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->u4UserPinMaxLen, 16u);
  // Once loaded, no table is read again.
  BlkProfileTag* again = nullptr;
  EXPECT_EQ(ProfileLoadConfigFrom(broken.data(), static_cast<u32>(broken.size()), &again), 0u);
  EXPECT_EQ(again, profile);
  EXPECT_EQ(LoadConfig(&again), 0u);
  EXPECT_EQ(again, profile);
  EXPECT_EQ(LoadConfig(nullptr), 0xE0600007u);
}

// Raw value of an item, read through the configuration reader.
Bytes RawItem(u32 id) {
  KvCfgHandle cfg = nullptr;
  EXPECT_EQ(KvCfgInit(KvConfigData(), KvConfigDataLen(), &cfg), 0u);
  u8 buffer[64] = {};
  u32 len = sizeof buffer;
  EXPECT_EQ(KvCfgGetValue(cfg, id, buffer, &len), 0u);
  KvCfgRelease(cfg);
  return Bytes(buffer, buffer + len);
}

TEST(KvProfile, ValuesOfTheBuiltInTable) {
  u32 language = 9;
  KvOsGetLanguage(&language);
  ASSERT_EQ(language, 0u) << "the platform reports simplified Chinese";
  BlkProfileTag* p = nullptr;
  ASSERT_EQ(LoadConfig(&p), 0u);
  EXPECT_EQ(p->u4ProductId, 2949009998u);
  EXPECT_EQ(p->u4UserPinMinLen, 6u);
  EXPECT_EQ(p->u4UserPinMaxLen, 16u);
  EXPECT_EQ(Bytes(p->au1DefUserPin, p->au1DefUserPin + p->u4DefUserPinLen), RawItem(0x12));
  EXPECT_EQ(p->u4SoPinMinLen, 8u);
  EXPECT_EQ(p->u4SoPinMaxLen, 16u);
  EXPECT_EQ(Bytes(p->au1DefSoPin, p->au1DefSoPin + p->u4DefSoPinLen), RawItem(0x15));
  EXPECT_EQ(p->u4UserIdMinLen, 6u);
  EXPECT_EQ(p->u4UserIdMaxLen, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->au1DefUserId), p->u4DefUserIdLen),
            "1234567812345678");
  EXPECT_EQ(p->u4LabelMinLen, 2u);
  EXPECT_EQ(p->u4LabelMaxLen, 16u);
  EXPECT_STREQ(p->szDefLabel, "QKey");
  EXPECT_EQ(p->u4MwItem06, 0u);
  EXPECT_EQ(p->u4MwItem33, 1u);
  EXPECT_EQ(p->u4MwItem32, 1u);
  EXPECT_EQ(p->u4PinStateScope, 2u);
  const u32 modes[7] = {0, 1, 1, 1, 2, 1, 1};  // items 0x120009, 0b, 0c, 0d, 0e, 0a, 35
  for (u32 i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p->astConfirmPolicy[i].u4Mode, modes[i]);
    EXPECT_EQ(p->astConfirmPolicy[i].u4Flag, 0u);  // item 0x40001 is 0
    EXPECT_EQ(p->astConfirmPolicy[i].u4Extra, 0u);
  }
  const BlkDevInitParamTag& d = p->stDevInit;
  EXPECT_EQ(d.u4Key, p->u4ProductId);
  EXPECT_EQ(d.u4KindMask, 1u);
  ASSERT_EQ(d.stAllowHid.u4Count, 1u);
  EXPECT_EQ(d.stAllowHid.au4Id[0], 0x4B56C101u);
  for (const BlkDevIdListTag* list : {&d.stAllowCcid, &d.stAllowScsi, &d.stRefuseHid,
                                      &d.stRefuseCcid, &d.stRefuseScsi})
    EXPECT_EQ(list->u4Count, 0u);
  EXPECT_EQ(p->u4NoUi, 1u);
  EXPECT_EQ(p->u4PromptType, 1u);
  // Item 0x14001f is 32: only bit 5 (the fourth option) is set.
  for (u32 i = 0; i < 7; ++i) {
    EXPECT_EQ(p->astMwOption[i].u4Value, 300u);
    EXPECT_EQ(p->astMwOption[i].u4Enabled, i == 3 ? 1u : 0u);
  }
  EXPECT_EQ(p->au4ConfigValue15[1], 0u);
  EXPECT_EQ(p->au4ConfigValue16[1], 0u);
  EXPECT_STREQ(p->szCspName, "Korvane QEL Cryptographic Service Provider");
  const u32 words[7] = {0x3E00, 0xBE00, 0x800F, 0x6621, 0x6623, 0x6633, 2};
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(p->au4MwWord[i], words[i]);
  EXPECT_EQ(p->u4SkfInitFlags, 0x401u);
  EXPECT_STREQ(p->szDefaultAppName, "QZTSM2");
  EXPECT_EQ(p->u4HasDefaultApp, 1u);
  // Read after the switch to English although the platform reports Chinese.
  EXPECT_STREQ(p->szCaName, "QZT Certificate Authority");
  EXPECT_STREQ(p->szCompanyName, "Korvane Technology Co., Ltd.");
  EXPECT_EQ(p->u4AllowReservedName, 0u);
  EXPECT_STREQ(p->szReservedAppPrefix, "qzt_app_");
  EXPECT_STREQ(p->szManufacturer, "Korvane");
  EXPECT_STREQ(p->szLibraryDesc, "Korvane PKCS#11 Library");
  EXPECT_STREQ(p->szSlotDesc, "Korvane QKey Token");
  EXPECT_EQ(p->u4DialogPinLen, 10u);
  EXPECT_EQ(Bytes(p->au1DialogPin, p->au1DialogPin + p->u4DialogPinLen), RawItem(0x0010002F));
  EXPECT_EQ(p->u4GenKeyFlags, 0u);
  EXPECT_EQ(p->u4MwWord698, 1u);
  EXPECT_EQ(p->u4PinCacheLifetime, 0u);
  EXPECT_EQ(p->u4VerifyPinFlags, 0u);
  EXPECT_EQ(p->u4PinPromptLimit, 0u);
  // The default application is the only one (it takes application record 0).
  EXPECT_EQ(p->u4SingleAppMode, 1u);
}

// A number record of the table: u8 items (type 2) hold one byte, u32 items
// (type 4) four.
void AppendNumber(Bytes& out, u32 id, u32 value) {
  const u32 width = ((id >> 16) & 0xF) == 2 ? 1 : 4;
  PutLe32(out, id);
  PutLe32(out, width);
  for (u32 i = 0; i < width; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Items of the confirmation policies and of the options, in the record's
// order, and the bit of the flag word that each entry takes.
constexpr u32 kPolicyItems[7] = {0x120009, 0x12000b, 0x12000c, 0x12000d,
                                 0x12000e, 0x12000a, 0x120035};
constexpr u32 kPolicyBits[7] = {0, 2, 3, 4, 5, 1, 7};
constexpr u32 kOptionItems[7] = {0x140013, 0x140014, 0x140015, 0x140012,
                                 0x140016, 0x14001d, 0x14001c};
constexpr u32 kOptionBits[7] = {1, 6, 8, 5, 10, 2, 12};

// The built-in table with distinct policy modes and option values, the flag
// word 0x40001 and, when given, the option flag word 0x14001f.
Bytes TableWithFlags(u32 policyFlags, const u32* optionFlags) {
  std::vector<u32> dropped = {0x40001, 0x14001f};
  dropped.insert(dropped.end(), std::begin(kPolicyItems), std::end(kPolicyItems));
  dropped.insert(dropped.end(), std::begin(kOptionItems), std::end(kOptionItems));
  Bytes table = BuiltInWithout(dropped);
  AppendNumber(table, 0x40001, policyFlags);
  if (optionFlags) AppendNumber(table, 0x14001f, *optionFlags);
  for (u32 i = 0; i < 7; ++i) AppendNumber(table, kPolicyItems[i], 10 + i);
  for (u32 i = 0; i < 7; ++i) AppendNumber(table, kOptionItems[i], 500 + i);
  return table;
}

// Loads that table; every policy and option entry must take its own item and
// its own flag bit (the options those of 0x40001 when 0x14001f is missing).
bool FlagsMapped(u32 policyFlags, const u32* optionFlagsItem) {
  const Bytes table = TableWithFlags(policyFlags, optionFlagsItem);
  BlkProfileTag* p = nullptr;
  if (ProfileLoadConfigFrom(table.data(), static_cast<u32>(table.size()), &p) != 0) return false;
  const u32 optionFlags = optionFlagsItem ? *optionFlagsItem : policyFlags;
  bool ok = true;
  for (u32 i = 0; i < 7; ++i) {
    ok = ok && p->astConfirmPolicy[i].u4Mode == 10 + i &&
         p->astConfirmPolicy[i].u4Flag == ((policyFlags >> kPolicyBits[i]) & 1) &&
         p->astConfirmPolicy[i].u4Extra == 0;
    ok = ok && p->astMwOption[i].u4Value == 500 + i &&
         p->astMwOption[i].u4Enabled == ((optionFlags >> kOptionBits[i]) & 1);
  }
  const u32 bit13 = (optionFlags >> 13) & 1;
  return ok && p->au4ConfigValue15[0] == 0 && p->au4ConfigValue15[1] == bit13 &&
         p->au4ConfigValue16[0] == 0 && p->au4ConfigValue16[1] == bit13;
}

// In a fresh process (the record of this one may be loaded already).
class KvProfileFresh : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KvProfileFresh, EmptyDefaultAppNameAndRefusedLists) {
  EXPECT_EXIT(
      {
        Bytes table = BuiltInWithout({0x00110031});
        AppendText(table, 0x00110031, "");
        AppendText(table, 0x00110003, "SCSI=FFFF0001|2,HID=0x1234abcd");
        BlkProfileTag* p = nullptr;
        const bool ok =
            ProfileLoadConfigFrom(table.data(), static_cast<u32>(table.size()), &p) == 0 &&
            p->u4HasDefaultApp == 0 && p->stDevInit.stRefuseHid.u4Count == 1 &&
            p->stDevInit.stRefuseHid.au4Id[0] == 0x1234ABCD &&
            p->stDevInit.stRefuseCcid.u4Count == 0 && p->stDevInit.stRefuseScsi.u4Count == 2 &&
            p->stDevInit.stRefuseScsi.au4Id[0] == 0xFFFF0001 &&
            p->stDevInit.stRefuseScsi.au4Id[1] == 2 && p->stDevInit.stAllowHid.u4Count == 1;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Bit k of pattern m is bit m of k, so any two flag bits differ in some
// pattern; the last pattern sees every bit clear that the first saw set.
// Without item 0x14001f the options take the bits of item 0x40001.
TEST_F(KvProfileFresh, PolicyAndOptionFlagsComeFromTheirOwnBits) {
  for (const u32 pattern : {0xAAAAu, 0xCCCCu, 0xF0F0u, 0xFF00u, 0x5555u}) {
    SCOPED_TRACE(pattern);
    const u32 optionFlags = ~pattern & 0xFFFF;
    EXPECT_EXIT(std::exit(FlagsMapped(pattern, &optionFlags) ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(FlagsMapped(pattern, nullptr) ? 0 : 1), testing::ExitedWithCode(0), "");
  }
}

TEST_F(KvProfileFresh, ConcurrentFirstCallsShareOneRecord) {
  EXPECT_EXIT(
      {
        std::vector<BlkProfileTag*> seen(8, nullptr);
        std::vector<u32> results(8, 1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
          threads.emplace_back([&, i] { results[i] = LoadConfig(&seen[i]); });
        for (auto& t : threads) t.join();
        bool ok = true;
        for (size_t i = 0; i < seen.size(); ++i)
          ok = ok && results[i] == 0 && seen[i] == seen[0] && seen[0] != nullptr;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- id lists ----

struct IdLists {
  u32 hid[32], ccid[32], scsi[32];
  u32 hidCount = 32, ccidCount = 32, scsiCount = 32;
};

// Parses the lists of a table that holds only item 0x110002 (when text is
// given); the arrays start out filled with garbage.
IdLists ParseAllowed(const char* text) {
  Bytes table;
  if (text) AppendText(table, 0x00110002, text);
  PutLe32(table, 0x00040001);  // one more item, so that the table is never empty
  PutLe32(table, 4);
  PutLe32(table, 0);
  KvCfgHandle cfg = nullptr;
  EXPECT_EQ(KvCfgInit(table.data(), static_cast<u32>(table.size()), &cfg), 0u);
  IdLists l;
  std::memset(l.hid, 0xAB, sizeof l.hid);
  std::memset(l.ccid, 0xAB, sizeof l.ccid);
  std::memset(l.scsi, 0xAB, sizeof l.scsi);
  ProfileParseDevIdLists(cfg, 1, l.hid, &l.hidCount, l.ccid, &l.ccidCount, l.scsi, &l.scsiCount);
  KvCfgRelease(cfg);
  return l;
}

std::vector<u32> Ids(const u32* ids, u32 count) { return std::vector<u32>(ids, ids + count); }

TEST(KvProfileIdLists, Cases) {
  std::string forty = "HID=";
  for (int i = 1; i <= 40; ++i) forty += (i > 1 ? "|" : "") + std::to_string(i);
  std::vector<u32> first32;
  for (u32 i = 1; i <= 32; ++i) first32.push_back(std::stoul(std::to_string(i), nullptr, 16));
  struct Case {
    const char* name;
    const char* text;
    std::vector<u32> hid, ccid, scsi;
  } cases[] = {
      {"three ids", "HID=1|2|3", {1, 2, 3}, {}, {}},
      {"not a number counts as 0", "HID=zz", {0}, {}, {}},
      {"more than 32 keep the first 32", forty.c_str(), first32, {}, {}},
      {"PCSC fills CCID", "PCSC=4B56C101|ffff0001", {}, {0x4B56C101, 0xFFFF0001}, {}},
      {"SCSI only", "SCSI=12", {}, {}, {0x12}},
      {"all three in any order", "SCSI=3,HID=1|2,PCSC=4", {1, 2}, {4}, {3}},
      {"empty part", "HID=,PCSC=5", {}, {5}, {}},
      {"trailing bar", "HID=7|", {7}, {}, {}},
      {"beyond 32 bits or signed", "HID=100000000|-1|ffffffff", {0, 0, 0xFFFFFFFF}, {}, {}},
      {"no tags", "USB=1|2", {}, {}, {}},
      {"missing item", nullptr, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdLists l = ParseAllowed(c.text);
    EXPECT_EQ(Ids(l.hid, l.hidCount), c.hid);
    EXPECT_EQ(Ids(l.ccid, l.ccidCount), c.ccid);
    EXPECT_EQ(Ids(l.scsi, l.scsiCount), c.scsi);
    // Slots behind the count were cleared.
    for (u32 i = l.hidCount; i < 32; ++i) EXPECT_EQ(l.hid[i], 0u);
    for (u32 i = l.scsiCount; i < 32; ++i) EXPECT_EQ(l.scsi[i], 0u);
  }
}

TEST(KvProfileIdLists, OneListWithinItsCapacity) {
  char text[] = "1|2|3|4";
  u32 ids[3] = {9, 9, 9};
  u32 count = 2;
  ProfileParseDevIdList(text, ids, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 9u);
  count = 3;
  ProfileParseDevIdList(nullptr, ids, &count);
  EXPECT_EQ(count, 0u);
  char empty[] = "";
  count = 3;
  ProfileParseDevIdList(empty, ids, &count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
