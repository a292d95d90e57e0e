// The PIN rules without a display: tables of PINs and their results, the
// further predicates and the strength measure, and each result's text
// against the configuration table read apart from the dialogs' reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CConfig.h"
#include "CPinValidater.h"
#include "DialogServiceFixture.h"
#include "GUIchangepin.h"
#include "GUIgetpinconfirm.h"

namespace {

using dlgtest::TableText;

// The built-in table with the composition switch (0x220005) at 0.
std::vector<u8> TableWithSwitchOff() { return dlgtest::TableWith(kCfgOnlyOneKindAllowed, 0); }

struct Row {
  std::string pin;
  u32 switchOn;   // result with 0x220005 at 1 (the table's value)
  u32 switchOff;  // result with it at 0
};

TEST(PinRules, OnePinTable) {
  const Row rows[] = {
      {"123456", 2, 12},
      {"654321", 2, 12},
      {"abcdef", 2, 12},
      {"FEDCBA", 2, 12},
      {"890123", 2, 12},   // rising through 9 -> 0
      {"xyzabc", 2, 12},   // rising through z -> a
      {"XYZABC", 2, 12},   // rising through Z -> A
      {"210987", 2, 12},   // falling through 0 -> 9
      {"cbazyx", 2, 12},   // falling through a -> z
      {"!\"#$%&", 2, 2},   // six punctuation bytes of consecutive value
      {"%$#\"! ", 2, 2},
      {"q1234567", 2, 2},  // the run anywhere
      {"12345x", 1, 1},    // five consecutive and an unrelated character
      {"x12345", 1, 1},
      {"9abcde", 1, 1},
      {"aaaaaa", 5, 12},
      {"k777777", 5, 5},
      {"#######", 5, 5},
      {"777778", 1, 12},
      {"193857", 1, 12},   // six different digits, no run
      {"777777", 5, 12},
      {"a1b2c3", 1, 1},    // letters and digits mixed
      {"ab#cd$", 1, 1},
      {"Kq7#Lm", 1, 1},
      {"", 1, 12},
      // Signed bytes: 0x7F is followed by -128, not 128.
      {"\x7B\x7C\x7D\x7E\x7F\x80", 1, 1},
      {"\x80\x7F\x7E\x7D\x7C\x7B", 1, 1},
      {"\x80\x81\x82\x83\x84\x85", 2, 2},
      {"\xFA\xFB\xFC\xFD\xFE\xFF", 2, 2},
  };
  const std::vector<u8> off = TableWithSwitchOff();
  CPinValidater builtIn;
  CPinValidater switchOff(off.data(), static_cast<u32>(off.size()));
  for (const Row& row : rows) {
    EXPECT_EQ(builtIn.Validate(row.pin.c_str()), row.switchOn) << row.pin;
    EXPECT_EQ(switchOff.Validate(row.pin.c_str()), row.switchOff) << row.pin;
  }
  EXPECT_EQ(builtIn.Validate(nullptr), 0u);
}

TEST(PinRules, ThreeTexts) {
  struct Case {
    const char *oldPin, *newPin, *confirm;
    u32 switchOn, switchOff;
  } cases[] = {
      {"111111", "123456", "123457", 11, 11},  // a differing confirmation wins
      {"", "aaaaaa", "aaaaab", 11, 11},
      {"x93857", "x9385", "x93857", 11, 11},   // a prefix is no match
      {"193857", "193857", "193857", 10, 10},  // equal to the old over composition
      {"", "", "", 10, 10},
      {"k1m2n3", "a1b2c3", "a1b2c3", 1, 1},
      {"k1m2n3", "123456", "123456", 2, 12},
      {"k1m2n3", "zzzzzz", "zzzzzz", 5, 12},
      {"", "193857", "193857", 1, 12},
  };
  const std::vector<u8> off = TableWithSwitchOff();
  CPinValidater builtIn;
  CPinValidater switchOff(off.data(), static_cast<u32>(off.size()));
  for (const Case& c : cases) {
    EXPECT_EQ(builtIn.Validate(c.oldPin, c.newPin, c.confirm), c.switchOn) << c.newPin;
    EXPECT_EQ(switchOff.Validate(c.oldPin, c.newPin, c.confirm), c.switchOff) << c.newPin;
  }
}

TEST(PinRules, StrengthAndClasses) {
  CPinValidater v;
  const struct {
    const char* text;
    int strength;
  } rows[] = {{nullptr, 0},  {"x123456", 3}, {"qwerty", 3}, {"QWERTY", 3}, {"193857", 3},
              {"qw3rty", 2}, {"ABCxyz", 2},  {"Ab1!xz", 1}, {"ab1!xz", 1}, {"", 1}};
  for (const auto& row : rows)
    EXPECT_EQ(v.CheckStrength(row.text), row.strength) << (row.text ? row.text : "(null)");
  const struct {
    u32 mask;
    int types;
  } masks[] = {{0, 0}, {1, 1}, {8, 1}, {5, 2}, {7, 3}, {0xF, 4}, {0x10, 0}, {0xFFFFFFF0u, 0},
               {0x1F, 4}};
  for (const auto& m : masks) EXPECT_EQ(HowManyTypes(m.mask), m.types) << m.mask;
}

TEST(PinRules, FurtherPredicates) {
  CPinValidater v;
  EXPECT_TRUE(v.IsUnrepeatedCharsTooFew("ababab"));
  EXPECT_FALSE(v.IsUnrepeatedCharsTooFew("abcabc"));
  EXPECT_TRUE(v.IsUnrepeatedCharsTooFew(""));
  EXPECT_FALSE(v.IsUnrepeatedCharsTooFew(nullptr));

  EXPECT_TRUE(v.IsOnlySpecialCharaters("!@#$ %"));
  EXPECT_TRUE(v.IsOnlySpecialCharaters(""));
  for (const char* text : {"!@#a", "!@#Z", "5!@#", "\xC3\xA9z"})
    EXPECT_FALSE(v.IsOnlySpecialCharaters(text)) << text;
  EXPECT_TRUE(v.IsOnlySpecialCharaters("\xC3\xA9!"));  // bytes outside ASCII are no letters

  for (const char* text : {"abcDEF", "123", ""}) EXPECT_TRUE(v.IsOnlyCharsOrNumbers(text)) << text;
  for (const char* text : {"abc1", "ab c", "\xC3\xA9"})
    EXPECT_FALSE(v.IsOnlyCharsOrNumbers(text)) << text;

  EXPECT_TRUE(v.IsAscendingConsecutiveString("123456"));
  EXPECT_TRUE(v.IsAscendingConsecutiveString("1234567890"));  // its last pair 9, 0
  EXPECT_FALSE(v.IsAscendingConsecutiveString("890123"));     // no other wrap
  EXPECT_FALSE(v.IsAscendingConsecutiveString("12345"));
  EXPECT_TRUE(v.IsDescendingConsecutiveString("654321", 0));
  EXPECT_FALSE(v.IsDescendingConsecutiveString("654320", 0));
  // Inside "0987650", "987650" follows a "0": its last character goes
  // untested; alone it is tested like the others.
  const char outer[] = "0987650";
  EXPECT_TRUE(v.IsDescendingConsecutiveString(outer + 1, 1));
  EXPECT_FALSE(v.IsDescendingConsecutiveString(outer + 1, 0));
  EXPECT_TRUE(v.IsSameAdjacentString("aaaaaa"));
  EXPECT_FALSE(v.IsSameAdjacentString("aaaaab"));
  EXPECT_FALSE(v.IsSameAdjacentString("aaaaa"));
}

TEST(PinRules, PairRuns) {
  CPinValidater v;
  EXPECT_TRUE(v.IsRedupConsecutiveString("112233", true));
  EXPECT_FALSE(v.IsRedupConsecutiveString("112233", false));
  EXPECT_TRUE(v.IsRedupConsecutiveString("332211", false));
  EXPECT_TRUE(v.IsRedupConsecutiveString("aabbccdd", true));
  EXPECT_FALSE(v.IsRedupConsecutiveString("11223", true));  // padded with 0x01
  EXPECT_FALSE(v.IsRedupConsecutiveString("1122", true));
  EXPECT_FALSE(v.IsRedupConsecutiveString("112234", true));
  // Over 32 bytes: judged by the first 32, never read into a longer copy.
  std::string rising;
  for (char c = '1'; rising.size() < 32; ++c) rising += std::string(2, c);
  EXPECT_TRUE(v.IsRedupConsecutiveString((rising + "zq").c_str(), true));
  EXPECT_TRUE(v.IsRedupConsecutiveString((rising + std::string(68, '#')).c_str(), true));
  EXPECT_FALSE(v.IsRedupConsecutiveString(("#" + rising).c_str(), true));

  EXPECT_TRUE(v.AreThereRedupConsecutiveChars("x112233y"));
  EXPECT_TRUE(v.AreThereRedupConsecutiveChars("x332211"));
  EXPECT_FALSE(v.AreThereRedupConsecutiveChars("x11223"));
  EXPECT_FALSE(v.AreThereRedupConsecutiveChars(""));
  EXPECT_TRUE(v.AreThereRedupConsecutiveCharsFromBegin("112233", true));
  EXPECT_FALSE(v.AreThereRedupConsecutiveCharsFromBegin("x112233", true));
}

// A long text through every predicate: AddressSanitizer sees any read past it.
TEST(PinRules, HundredByteText) {
  std::string text;
  for (int i = 0; text.size() < 100; ++i) text += "Kq7#Lm9@"[i % 8];
  std::vector<char> exact(text.begin(), text.end());
  exact.push_back('\0');
  const char* p = exact.data();
  CPinValidater v;
  EXPECT_EQ(v.Validate(p), 1u);
  EXPECT_EQ(v.Validate(p, p, p), 10u);
  EXPECT_EQ(v.CheckStrength(p), 1);
  EXPECT_FALSE(v.AreThereConsecutiveChars(p));
  EXPECT_FALSE(v.AreThereSameAdjacentChars(p));
  EXPECT_FALSE(v.AreThereRedupConsecutiveChars(p));
  EXPECT_FALSE(v.IsRedupConsecutiveString(p, true));
  EXPECT_FALSE(v.IsRedupConsecutiveString(p, false));
  EXPECT_FALSE(v.IsAscendingConsecutiveString(p));
  EXPECT_FALSE(v.IsDescendingConsecutiveString(p + 50, 50));
  EXPECT_FALSE(v.IsSameAdjacentString(p));
  EXPECT_FALSE(v.IsUnrepeatedCharsTooFew(p));
  EXPECT_FALSE(v.IsOnlySpecialCharaters(p));
  EXPECT_FALSE(v.IsOnlyCharsOrNumbers(p));
}

TEST(PinRules, EachResultsText) {
  const std::vector<u8> off = TableWithSwitchOff();
  CConfig builtIn(KvConfigData(), KvConfigDataLen());
  CConfig switchOff(off.data(), static_cast<u32>(off.size()));
  builtIn.SetLanguage(0);
  switchOff.SetLanguage(0);
  const struct {
    u32 result, id;  // id 0: the empty text
  } rows[] = {{0, 0x210089}, {1, 0},         {2, 0x21008a}, {3, 0x21008b}, {4, 0x21008c},
              {5, 0x21008d}, {6, 0x21008e}, {7, 0x21008f}, {8, 0},        {9, 0},
              {10, 0x210092}, {11, 0x210093}, {13, 0},     {0xFFFFFFFFu, 0}};
  for (const auto& row : rows) {
    const std::string expected = row.id ? TableText(row.id) : std::string();
    if (row.id) {
      ASSERT_FALSE(expected.empty()) << std::hex << row.id;
    }
    for (CConfig* config : {&builtIn, &switchOff}) {
      char a[1024], b[1024];
      std::memset(a, 'x', sizeof a);
      std::memset(b, 'x', sizeof b);
      (void)GUIchangepin::ValidateResultToMsgString(static_cast<EnValidateResult>(row.result), a,
                                                    sizeof a, config);
      (void)GUIgetpinconfirm::ValidateResultToMsgString(static_cast<EnValidateResult>(row.result),
                                                        b, sizeof b, config);
      EXPECT_EQ(std::string(a), expected) << row.result;
      EXPECT_EQ(std::string(b), expected) << row.result;
    }
  }
  // The composition text only while its switch is 0.
  char text[1024];
  (void)GUIchangepin::ValidateResultToMsgString(VALIDATE_ONLY_ONE_KIND, text, sizeof text,
                                                &builtIn);
  EXPECT_STREQ(text, "");
  (void)GUIchangepin::ValidateResultToMsgString(VALIDATE_ONLY_ONE_KIND, text, sizeof text,
                                                &switchOff);
  EXPECT_EQ(std::string(text), TableText(0x210091));
  EXPECT_EQ(std::string(text), "密码不能全部为数字或字母！");
}

}  // namespace
