// The built-in configuration table: its layout walked byte by byte, every
// string in all three languages, and the texts and values the programs rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "KvCfgUse.h"
#include "KvConfigProjZARNQel.h"

namespace {

// The top byte is cast to u32 before its shift because a u8 promotes to signed int, where a byte
// of 0x80 or more would run into the sign bit. Bytes 17 00 21 00 give 0x00210017.
u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

struct Record {
  u32 id;
  std::vector<u8> languages;  // of a string, in stored order
};

// Walks the record stream without the reader.
std::vector<Record> WalkTable() {
  // A record is a 4-byte id, a 4-byte data length and the data, with no padding. String data is
  // itself a run of entries, each a language byte, a 4-byte text length and the text.
  std::vector<Record> out;
  const u8* p = KvConfigData();
  const u8* end = p + KvConfigDataLen();
  while (p < end) {
    Record r{Le32(p), {}};
    const u32 len = Le32(p + 4);
    const u8* data = p + 8;
    EXPECT_LE(data + len, end);
    if (KV_CFG_TYPE(r.id) == KV_CFG_TYPE_STRING) {
      // The step covers language byte, length field and text: "OK" with its NUL has length 3, so
      // its NUL sits at q[7] and the next entry starts at q + 8.
      for (const u8* q = data; q < data + len; q += 5 + Le32(q + 1)) {
        r.languages.push_back(q[0]);
        EXPECT_EQ(q[5 + Le32(q + 1) - 1], 0) << std::hex << r.id;  // NUL counted in its length
      }
    }
    out.push_back(r);
    p = data + len;
  }
  // A wrong length field carries the walk past the end instead of landing on it, so this equality
  // vouches for the lengths as a whole.
  EXPECT_EQ(p, end);
  return out;
}

class ConfigTable : public ::testing::Test {
 protected:
  // Each test gets its own handle, so a language chosen in one test cannot affect another.
  void SetUp() override { ASSERT_EQ(KvCfgInit(KvConfigData(), KvConfigDataLen(), &h_), 0u); }
  void TearDown() override { KvCfgRelease(h_); }

  // The expanded text; a failure is reported and gives an empty text.
  std::string String(u32 id, u32 osLanguage) {
    // The language is a setting of the handle and outlives the call, so it is set before each read
    // and not assumed from the previous one.
    EXPECT_EQ(KvCfgSetLangId(h_, osLanguage), 0u);
    char out[4096];
    u32 len = sizeof out;
    const u32 rv = KvCfgGetString(h_, id, out, &len);
    EXPECT_EQ(rv, 0u) << std::hex << id << " language " << osLanguage;
    return rv == 0 ? std::string(out) : std::string();
  }
  // The stored text without expansion.
  std::string Stored(u32 id, u32 osLanguage) {
    KvCfgSetLangId(h_, osLanguage);
    // The buffer is zeroed and its last byte kept out of the stated capacity, so the text ends in
    // a NUL even when the stored value brings none.
    char out[2048] = {0};
    u32 len = sizeof out - 1;
    EXPECT_EQ(KvCfgGetValue(h_, id, out, &len), 0u) << std::hex << id;
    return out;
  }

  KvCfgHandle h_ = nullptr;
};

constexpr u32 kZhCn = 0, kEn = 1, kZhTw = 2;  // system language numbers

TEST_F(ConfigTable, LengthHeaderAndLayout) {
  const u8* blob = g_pu1ConfigProjZARNQel;
  // The length header is big-endian, unlike the little-endian fields inside the records, and
  // counts only the bytes after itself.
  const u32 header = static_cast<u32>(blob[0]) << 24 | blob[1] << 16 | blob[2] << 8 | blob[3];
  EXPECT_EQ(header, KvConfigDataLen());
  EXPECT_EQ(KvConfigData(), blob + 4);

  std::map<u32, int> perGroup, perType;
  for (const Record& r : WalkTable()) {
    ++perGroup[KV_CFG_GROUP(r.id)];
    ++perType[KV_CFG_TYPE(r.id)];
    if (KV_CFG_TYPE(r.id) == KV_CFG_TYPE_STRING) {
      EXPECT_EQ(r.languages, (std::vector<u8>{1, 0, 2})) << std::hex << r.id;
    }
  }
  // Both maps count the same 286 records (76 + 48 + 162 and 4 + 222 + 26 + 1 + 33). Adding or
  // removing a record means changing one number in each, and an unexpected group or type fails
  // too.
  EXPECT_EQ(perGroup, (std::map<u32, int>{{0, 76}, {1, 48}, {2, 162}}));
  EXPECT_EQ(perType, (std::map<u32, int>{{0, 4}, {1, 222}, {2, 26}, {3, 1}, {4, 33}}));
}

TEST_F(ConfigTable, EveryStringReadsInAllLanguages) {
  int strings = 0;
  for (const Record& r : WalkTable()) {
    if (KV_CFG_TYPE(r.id) != KV_CFG_TYPE_STRING) continue;
    ++strings;
    for (u32 lang : {kZhCn, kEn, kZhTw}) {
      const std::string text = String(r.id, lang);
      EXPECT_FALSE(text.empty()) << std::hex << r.id << " " << lang;
      // A remaining "$(0x" is a reference to another item that was not replaced by its text.
      EXPECT_EQ(text.find("$(0x"), std::string::npos) << std::hex << r.id << " " << lang;
    }
  }
  // Without this count the test would pass on a walk that found no strings.
  EXPECT_EQ(strings, 222);
}

TEST_F(ConfigTable, ExpandedTexts) {
  // References to numeric items expand to decimal text: 0x00020010 is 6 and 0x00020011 is 16,
  // hence "(6-16)". Printf formats such as %d must come through unchanged for the caller to fill
  // in.
  const struct {
    u32 id, lang;
    const char* want;
  } cases[] = {
      {0x00210017, kEn, "QEL QKey User Tool(6.3.0.4)"},
      {0x0021006C, kEn, "Message"},
      {0x0001001D, kEn, "Change PIN successfully!"},
      {0x0021007E, kEn, "Please input QKey PIN (6-16)"},
      {0x0021007E, kZhCn, "请输入QKey密码（6-16字符）"},
      {0x00010042, kZhTw, "您的QKey密碼輸入有誤，還有 %d 次機會，請核對後重新輸入!"},
      {0x00010048, kEn, "Unknown error, error code: 0x%08x!"},
      {0x0021006C, kZhTw, "用户提示"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.id, c.lang), c.want) << std::hex << c.id;
}

TEST_F(ConfigTable, GivenChineseTextsByteForByte) {
  const struct {
    u32 id;
    const char* zhCn;
    const char* zhTw;
  } cases[] = {
      {0x00010003, "密码", "密碼"},
      {0x00010004, "用户", "用戶"},
      {0x00210012, "取消", "取消"},
      {0x0021001E, "选择语言：", "選擇語言："},
      {0x00010042,
       "您的$(0x00010002)$(0x00010003)输入有误，还有 %d 次机会，请核对后重新输入!",
       "您的$(0x00010002)$(0x00010003)輸入有誤，還有 %d 次機會，請核對後重新輸入!"},
      {0x0021007E,
       "请输入$(0x00010002)$(0x00010003)（$(0x00020010)-$(0x00020011)字符）",
       "請輸入$(0x00010002)$(0x00010003)（$(0x00020010)-$(0x00020011)字元）"},
      {0x0021009C, "用户提示", "用户提示"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stored(c.id, kZhCn), c.zhCn) << std::hex << c.id;
    EXPECT_EQ(Stored(c.id, kZhTw), c.zhTw) << std::hex << c.id;
  }
}

TEST_F(ConfigTable, NewHandleReadsSimplifiedChinese) {
  KvCfgHandle h = nullptr;
  ASSERT_EQ(KvCfgInit(KvConfigData(), KvConfigDataLen(), &h), 0u);
  char out[64];
  u32 len = sizeof out;
  ASSERT_EQ(KvCfgGetString(h, 0x00010003, out, &len), 0u);
  EXPECT_STREQ(out, "密码");
  KvCfgRelease(h);
}

TEST_F(ConfigTable, Numbers) {
  const struct {
    u32 id, want;
  } cases[] = {
      {0x00020011, 16},         {0x00020010, 6},     {0x00020013, 8},   {0x0004000E, 0xAFC6524E},
      {0x00140012, 300},        {0x00140030, 0x401}, {0x0023000A, 13},  {0x00240003, 0xF0F0F0},
      {0x00120007, 2},          {0x00140001, 1},     {0x0014001F, 32},  {0x00140024, 0x800F},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a failed read cannot pass on the number left by the case before.
    u32 v = 0;
    EXPECT_EQ(KvCfgGetU4(h_, c.id, &v), 0u) << std::hex << c.id;
    EXPECT_EQ(v, c.want) << std::hex << c.id;
  }
}

TEST_F(ConfigTable, RawItems) {
  u32 len = 0;
  // A null buffer asks for the length only. The 16 it returns then serves as the exact capacity of
  // the second call, and the zeroed 17th byte of sm2Id supplies the NUL.
  ASSERT_EQ(KvCfgGetValue(h_, 0x00000018, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  char sm2Id[17] = {0};
  ASSERT_EQ(KvCfgGetValue(h_, 0x00000018, sm2Id, &len), 0u);
  EXPECT_STREQ(sm2Id, "1234567812345678");  // GM/T 0009 default signer identity
  // The stored PINs are build settings: check their form, not their value.
  const struct {
    // minItem and maxItem are ids of numeric items, not lengths. The limits are read from the
    // table, so a build that changes a PIN and its limits together still passes.
    u32 id, minItem, maxItem;
  } pins[] = {{0x00000012, 0x00020010, 0x00020011}, {0x00000015, 0x00020013, 0x00020014}};
  for (const auto& p : pins) {
    u8 pin[64];
    len = sizeof pin;
    ASSERT_EQ(KvCfgGetValue(h_, p.id, pin, &len), 0u);
    u32 lo = 0, hi = 0;
    KvCfgGetU4(h_, p.minItem, &lo);
    KvCfgGetU4(h_, p.maxItem, &hi);
    EXPECT_GE(len, lo);
    EXPECT_LE(len, hi);
    for (u32 i = 0; i < len; ++i) EXPECT_TRUE(std::isgraph(pin[i]));
  }
  u8 trigger[64];
  len = sizeof trigger;
  ASSERT_EQ(KvCfgGetValue(h_, 0x0010002F, trigger, &len), 0u);
  ASSERT_GE(len, 3u);
  EXPECT_EQ(trigger[0], 0x01);
  EXPECT_EQ(trigger[1], 0x08);
}

TEST_F(ConfigTable, UsbIdentity) {
  // "HID=" and one identity, vendor then product id in hexadecimal.
  const std::string text = String(0x00110002, kEn);
  // Stops the test on a wrong size, since substr(4) throws on a text shorter than four characters.
  // Twelve is the prefix of 4 plus two ids of 4 digits.
  ASSERT_EQ(text.size(), 12u);
  EXPECT_EQ(text.substr(0, 4), "HID=");
  EXPECT_EQ(text.substr(4), "4B56C101");
}

}  // namespace
