// String utilities: code pages (checked against the code-page tables of GB18030
// and CP950 and against iconv's own command), hexadecimal text, scanners,
// device-name ids, id tables, the program's directory and wildcard matching
// (cross-checked with fnmatch where the two agree by design).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KvString.h"

namespace {

// Stops at the first NUL and yields unsigned bytes, so values such as 0xC3 compare as written
// whatever the sign of char.
std::vector<u8> Bytes(const char* s) {
  return std::vector<u8>(reinterpret_cast<const u8*>(s),
                         reinterpret_cast<const u8*>(s) + std::strlen(s));
}

// Converts a byte text between code pages and returns the bytes without NUL.
u32 ConvertBytes(const std::string& text, u32 from, u32 to, std::vector<u8>* out) {
  // The conversion runs twice: a null output asks for a size in len, then the second call fills a
  // buffer of that size and sets len to what it really wrote.
  u32 len = 0;
  u32 rv = KvMultiByteToMultiByte(text.c_str(), from, to, nullptr, &len);
  if (rv != 0) return rv;
  std::vector<char> buffer(len);
  rv = KvMultiByteToMultiByte(text.c_str(), from, to, buffer.data(), &len);
  // The first size is an upper estimate, so the end is taken from the updated len and not from the
  // buffer's size; one less drops the NUL.
  if (rv == 0) out->assign(buffer.begin(), buffer.begin() + (len - 1));
  return rv;
}

struct CodePageCase {
  const char* utf8;
  u32 codePage;
  std::vector<u8> expected;
};

TEST(KvString, ChineseCodePagesByTable) {
  // GB 18030-2005 and the CP950 (Big5) table: 密 C3DC, 码 C2EB; 密 B14B, 碼 BD58.
  const CodePageCase cases[] = {
      {"\xE5\xAF\x86\xE7\xA0\x81", KV_CP_GB18030, {0xC3, 0xDC, 0xC2, 0xEB}},
      {"\xE5\xAF\x86\xE7\xA2\xBC", KV_CP_BIG5, {0xB1, 0x4B, 0xBD, 0x58}},
      // GB 18030 maps U+10000.. linearly from 90 30 81 30 (bytes of 10, 126,
      // 10 and 126 values): U+1F600 is 0xF600 further, 94 39 FC 36.
      {"\xF0\x9F\x98\x80", KV_CP_GB18030, {0x94, 0x39, 0xFC, 0x36}},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.codePage);
    std::vector<u8> out;
    ASSERT_EQ(ConvertBytes(c.utf8, KV_CP_UTF8, c.codePage, &out), 0u);
    EXPECT_EQ(out, c.expected);
    std::vector<u8> back;
    // The way back starts from the table's bytes and not from the output above, so an error that
    // cancels itself out in both directions would still show.
    const std::string legacy(c.expected.begin(), c.expected.end());
    // Code page 0 stands for UTF-8 here, as the comparison with the original text shows.
    ASSERT_EQ(ConvertBytes(legacy, c.codePage, 0, &back), 0u);
    EXPECT_EQ(back, Bytes(c.utf8));
  }
}

TEST(KvString, WideRoundTripThroughUtf8) {
  // Four characters needing 1, 4, 3 and 1 bytes in UTF-8. The one beyond U+FFFF takes a single
  // unit where wchar_t has 32 bits, which the counts below rely on.
  const wchar_t wide[] = L"a\U0001F600\u5BC6z";
  u32 len = 0;
  ASSERT_EQ(KvWideCharToMultiByte(wide, KV_CP_UTF8, nullptr, &len), 0u);
  // The estimate allows four bytes for each character and for the NUL, without looking at the
  // text: (4 + 1) * 4 = 20.
  EXPECT_EQ(len, 5u * 4);
  std::vector<char> utf8(len);
  ASSERT_EQ(KvWideCharToMultiByte(wide, KV_CP_UTF8, utf8.data(), &len), 0u);
  EXPECT_EQ(len, 10u);  // 1 + 4 + 3 + 1 bytes and the NUL
  EXPECT_EQ(Bytes(utf8.data()), Bytes("a\xF0\x9F\x98\x80\xE5\xAF\x86z"));

  u32 chars = 0;
  ASSERT_EQ(KvMultiByteToWideChar(utf8.data(), 0, nullptr, &chars), 0u);
  EXPECT_EQ(chars, 10u);  // the byte count bounds the characters
  std::vector<wchar_t> back(chars);
  ASSERT_EQ(KvMultiByteToWideChar(utf8.data(), 0, back.data(), &chars), 0u);
  // The exact count replaces the estimate after a real conversion: four characters and the NUL.
  EXPECT_EQ(chars, 5u);
  EXPECT_EQ(std::wstring(back.data()), std::wstring(wide));
}

TEST(KvString, ConversionArgumentsAndLengths) {
  u32 len = 0;
  EXPECT_EQ(KvWideCharToMultiByte(L"abc", KV_CP_UTF8, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  // Unsupported code pages, an empty text, a null text and a null length all get the same error
  // code, even when only the size is asked for.
  EXPECT_EQ(KvWideCharToMultiByte(L"abc", 936, nullptr, &len), 0xE0600007u);
  EXPECT_EQ(KvWideCharToMultiByte(L"", KV_CP_UTF8, nullptr, &len), 0xE0600007u);
  EXPECT_EQ(KvWideCharToMultiByte(nullptr, KV_CP_UTF8, nullptr, &len), 0xE0600007u);
  EXPECT_EQ(KvWideCharToMultiByte(L"abc", KV_CP_UTF8, nullptr, nullptr), 0xE0600007u);
  EXPECT_EQ(KvMultiByteToWideChar("abc", 437, nullptr, &len), 0xE0600007u);
  EXPECT_EQ(KvMultiByteToMultiByte("abc", KV_CP_UTF8, 1252, nullptr, &len), 0xE0600007u);

  // A short output answers the estimate and stays untouched.
  char small[4] = {'x', 'x', 'x', 'x'};
  len = sizeof small;
  EXPECT_EQ(KvWideCharToMultiByte(L"\u5BC6\u7801", KV_CP_UTF8, small, &len), 0xE0600005u);
  // The estimate again, (2 + 1) * 4, although the conversion itself needs only 7 bytes.
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(std::string(small, 4), "xxxx");
  // Two characters of three bytes and the NUL. The call succeeds below the estimate of 12, so the
  // buffer is judged by the real result; a caller may pass less than the size query answered.
  len = 7;
  char exact[7];
  EXPECT_EQ(KvWideCharToMultiByte(L"\u5BC6\u7801", KV_CP_UTF8, exact, &len), 0u);
  EXPECT_EQ(len, 7u);
}

TEST(KvString, InvalidSequencesAreBadData) {
  // In order: a lead byte without its continuation byte, a three-byte character cut short, a byte
  // that UTF-8 never uses, and an encoded surrogate (U+D800).
  const char* bad[] = {"\xC3\x28", "ab\xE5\xAF", "\xFF", "\xED\xA0\x80"};  // RFC 3629
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::vector<u8> out;
    EXPECT_EQ(ConvertBytes(text, 0, KV_CP_GB18030, &out), 0xE0600003u);
    u32 chars = 16;
    std::vector<wchar_t> wide(chars);
    EXPECT_EQ(KvMultiByteToWideChar(text, KV_CP_UTF8, wide.data(), &chars), 0xE0600003u);
  }
  // The same surrogate as a wide character has no valid UTF-8 form, so this direction must refuse
  // it too.
  const wchar_t surrogate[] = {0xD800, 0};
  u32 len = 16;
  char out[16];
  EXPECT_EQ(KvWideCharToMultiByte(surrogate, KV_CP_UTF8, out, &len), 0xE0600003u);
}

TEST(KvString, SameCodePageCopiesWithoutConverting) {
  // Equal numbers copy as they stand, even bytes that are not UTF-8; 0 and
  // 65001 both mean UTF-8 but go through iconv, which refuses them.
  std::vector<u8> out;
  EXPECT_EQ(ConvertBytes("a\xFF", KV_CP_UTF8, KV_CP_UTF8, &out), 0u);
  EXPECT_EQ(out, Bytes("a\xFF"));
  EXPECT_EQ(ConvertBytes("a\xFF", 0, KV_CP_UTF8, &out), 0xE0600003u);
  EXPECT_EQ(ConvertBytes("abc", 0, KV_CP_UTF8, &out), 0u);
  EXPECT_EQ(out, Bytes("abc"));
}

TEST(KvString, LongInputConverts) {
  std::string text;
  for (int i = 0; i < 1700; ++i) text += "\xE5\xAF\x86";  // 5100 bytes of UTF-8
  std::vector<u8> out;
  ASSERT_EQ(ConvertBytes(text, KV_CP_UTF8, KV_CP_GB18030, &out), 0u);
  // Each of the 1700 characters shrinks from three bytes to two. Checking each pair afterwards
  // would reveal a character lost or split anywhere along the text.
  ASSERT_EQ(out.size(), 3400u);
  for (size_t i = 0; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], 0xC3);
    ASSERT_EQ(out[i + 1], 0xDC);
  }
}

// This decoder accepts any text: a character that is no hex digit counts as 0, and an odd last
// digit becomes the high half of a byte. So "1g2" gives 0x10 from "1g" and 0x20 from the lone 2.
TEST(KvString, LenientHexDecoder) {
  struct Case {
    const char* text;
    std::vector<u8> bytes;
  };
  const Case cases[] = {
      {"1g2", {0x10, 0x20}}, {"", {}}, {"aBcD", {0xAB, 0xCD}}, {"zz", {0x00}}, {"f", {0xF0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u8 out[8] = {};
    EXPECT_EQ(KvAsc2Hex(c.text, out), c.bytes.size());
    EXPECT_EQ(std::vector<u8>(out, out + c.bytes.size()), c.bytes);
  }
  u8 two[2] = {0x55, 0x55};
  u32 need = 0;
  // Six digits need three bytes and two are offered. The needed size is reported and the output is
  // left as it was.
  EXPECT_EQ(KvAsc2HexEx("123456", two, sizeof two, &need), 0xE0600005u);
  EXPECT_EQ(need, 3u);
  EXPECT_EQ(two[0], 0x55);
  EXPECT_EQ(KvAsc2Hex(nullptr, two), 0u);
}

TEST(KvString, StrictHexDecoder) {
  struct Case {
    const char* text;
    // 0xFFFFFFFF means up to the NUL; any other value limits the digits read, so "0aFf99" with 4
    // ignores the 99.
    u32 len;
    u32 rv;
    // On a bad digit this is the number of whole bytes decoded before it: 0 for "1g23" and 1 for
    // "12g3". An odd or zero length is refused earlier and leaves the variable at its start value.
    u32 outLen;
    std::vector<u8> bytes;
  };
  const Case cases[] = {
      {"1g2", 3, 0xE0600003u, 0xAAu, {}},
      {"1g23", 4, 0xE0600003u, 0, {}},
      {"12g3", 4, 0xE0600003u, 1, {0x12}},
      {"0aFf", 0xFFFFFFFFu, 0, 2, {0x0A, 0xFF}},
      {"0aFf99", 4, 0, 2, {0x0A, 0xFF}},
      {"12", 0, 0xE0600007u, 0xAAu, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u8 out[8] = {};
    // A value that no row can produce as a count, so a call that leaves the length alone is
    // visible.
    u32 outLen = 0xAA;
    EXPECT_EQ(KvAscToHexA(c.text, c.len, out, &outLen), c.rv);
    EXPECT_EQ(outLen, c.outLen);
    EXPECT_EQ(std::vector<u8>(out, out + c.bytes.size()), c.bytes);
  }
  u32 outLen = 0;
  EXPECT_EQ(KvAscToHexA("abcdef", 6, nullptr, &outLen), 0u);
  EXPECT_EQ(outLen, 3u);
  u8 out[4] = {};
  EXPECT_EQ(KvAscToHexW(L"C0dE", 0xFFFFFFFFu, out, &outLen), 0u);
  EXPECT_EQ(outLen, 2u);
  EXPECT_EQ(out[0], 0xC0);
  EXPECT_EQ(out[1], 0xDE);
  // The low byte of U+0130 is 0x30, the digit 0. A decoder that narrowed wide characters to bytes
  // before testing them would accept this text.
  EXPECT_EQ(KvAscToHexW(L"C0\u0130E", 4, out, &outLen), 0xE0600003u);  // not a hex digit
  EXPECT_EQ(KvAscToHexA("12", 2, out, nullptr), 0xE0600007u);
}

TEST(KvString, HexEncoders) {
  const u8 bytes[] = {0x00, 0x00, 0x0A, 0xBC};
  char text[16];
  EXPECT_EQ(KvHex2Asc(bytes, 4, text), 8u);
  EXPECT_STREQ(text, "00000ABC");
  // Only whole zero bytes are dropped: 00 00 0A becomes "0A" and keeps the zero within its byte.
  // Input of nothing but zeros gives an empty text.
  EXPECT_EQ(KvHex2AscNoZeroLeading(bytes, 3, text), 2u);
  EXPECT_STREQ(text, "0A");
  EXPECT_EQ(KvHex2AscNoZeroLeading(bytes, 2, text), 0u);
  EXPECT_STREQ(text, "");

  char small[8] = "keepme";
  u32 need = 0;
  EXPECT_EQ(KvHex2AscEx(bytes, 4, small, sizeof small, &need), 0xE0600005u);
  // Eight digits and the NUL, one more than the buffer holds. KvHex2Asc returns 8 for the same
  // bytes because it leaves the NUL out.
  EXPECT_EQ(need, 9u);
  EXPECT_STREQ(small, "keepme");

  u32 len = 4;
  EXPECT_EQ(KvHexToAscA(bytes + 2, 2, text, &len), 0xE0600005u);
  EXPECT_EQ(len, 5u);
  // No reset of len is needed: the refused call stored the required 5 in it, and that now serves
  // as the capacity.
  EXPECT_EQ(KvHexToAscA(bytes + 2, 2, text, &len), 0u);
  EXPECT_STREQ(text, "0ABC");
  EXPECT_EQ(KvHexToAscA(bytes, 2, nullptr, &len), 0u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(KvHexToAscA(bytes, 0, text, &len), 0xE0600007u);
  wchar_t wide[8];
  len = 8;
  EXPECT_EQ(KvHexToAscW(bytes + 3, 1, wide, &len), 0u);
  EXPECT_EQ(std::wstring(wide), L"BC");
  EXPECT_EQ(len, 3u);
}

TEST(KvString, HexTextTests) {
  EXPECT_EQ(KvIsHexrStringA("09afAF", 0xFFFFFFFFu), 1u);
  // An empty text passes when its end is found by the NUL, but an explicit length of 0, tested
  // below, is answered with 0.
  EXPECT_EQ(KvIsHexrStringA("", 0xFFFFFFFFu), 1u);
  EXPECT_EQ(KvIsHexrStringA("0g", 0xFFFFFFFFu), 0u);
  // Only the first character is looked at, so the g behind it does not count.
  EXPECT_EQ(KvIsHexrStringA("0g", 1), 1u);
  EXPECT_EQ(KvIsHexrStringA("ab", 0), 0u);
  EXPECT_EQ(KvIsHexrStringA(nullptr, 2), 0u);
  EXPECT_EQ(KvIsHexStringW(L"Fe", 0xFFFFFFFFu), 1u);
  EXPECT_EQ(KvIsHexStringW(L"F e", 3), 0u);
}

TEST(KvString, Scanners) {
  // Control characters such as 0x01 are stripped along with blanks, while the space inside the
  // text stays.
  EXPECT_STREQ(KvStrTrimLeftA(" \t\r\n\x01x y"), "x y");
  EXPECT_STREQ(KvStrTrimLeftA("   "), "");
  EXPECT_EQ(KvStrTrimLeftA(nullptr), nullptr);
  EXPECT_EQ(std::wstring(KvStrTrimLeftW(L"\t \u4E2D")), L"\u4E2D");
  const char* s = "abc,def;g";
  // The earliest hit in the text wins, not the first character of the set: the comma at index 3 is
  // found although the semicolon is listed first.
  EXPECT_EQ(KvStrFindOneOfCharA(s, ";,"), s + 3);
  EXPECT_EQ(KvStrFindOneOfCharA(s, "xyz"), nullptr);
  EXPECT_EQ(KvStrFindOneOfCharA("", ","), nullptr);
  EXPECT_EQ(KvStrFindOneOfCharA(s, ""), nullptr);
  const wchar_t* w = L"ab#c";
  EXPECT_EQ(KvStrFindOneOfCharW(w, L"#"), w + 2);
  EXPECT_EQ(KvStrGetOneLineLengthA("ab\r\ncd"), 2u);
  EXPECT_EQ(KvStrGetOneLineLengthA("abc"), 3u);
  EXPECT_EQ(KvStrGetOneLineLengthW(L"a\nb"), 1u);
}

// Each name sits in a heap block of its exact size, so AddressSanitizer sees
// any read past its end.
TEST(KvString, VidPidFromDeviceNames) {
  struct Case {
    const char* name;
    // 1 only when both ids are complete with four hex digits each; the prefixes match in either
    // case.
    u32 result;
    // With both ids the vendor part fills the upper 16 bits, so 0ABC and 0DEF give 0x0ABC0DEF. If
    // only the first id is readable, it is stored unshifted in the lower half although the result
    // is 0.
    u32 vidPid;  // 0x55555555: left untouched
  };
  const Case cases[] = {
      {"IOUSB#Vid_0ABC&Pid_0DEF#Bus_01#Location_1-2", 1, 0x0ABC0DEFu},
      {"IOUSB#Vid_0ABC#Bus_01", 0, 0x00000ABCu},
      {"usb vid_1234 pid_56", 0, 0x00001234u},
      {"vid_1234pid_abcd", 1, 0x1234ABCDu},
      {"vid_12", 0, 0x55555555u},
      {"xxvid_", 0, 0x55555555u},
      {"vid_0x12&pid_3456", 0, 0x55555555u},
      {"vid_1234&pid_00G0", 0, 0x00001234u},
      {"no ids here", 0, 0x55555555u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = std::strlen(c.name) + 1;
    std::unique_ptr<char, decltype(&std::free)> exact(static_cast<char*>(std::malloc(size)),
                                                      &std::free);
    std::memcpy(exact.get(), c.name, size);
    u32 vidPid = 0x55555555u;
    EXPECT_EQ(KvGetVidPidFromName(exact.get(), &vidPid), c.result);
    EXPECT_EQ(vidPid, c.vidPid);
  }
  u32 vidPid = 0;
  EXPECT_EQ(KvGetVidPidFromName("", &vidPid), 0u);
  EXPECT_EQ(KvGetVidPidFromName("vid_1234pid_5678", nullptr), 0u);
}

TEST(KvString, IdTables) {
  // The entry with the empty name ends the table. Two entries share a name on purpose: looking up
  // "two" must give the first one's id, 2.
  const BlkIdNameTag names[] = {{1, "one"}, {2, "two"}, {3, "two"}, {0, ""}};
  // The end is recognised by the empty name and not by id 0, so even id 7 is not found here.
  const BlkIdNameTag empty[] = {{7, ""}};
  EXPECT_STREQ(KvFindNameViaId(2, names), "two");
  EXPECT_EQ(KvFindNameViaId(9, names), nullptr);
  EXPECT_EQ(KvFindNameViaId(7, empty), nullptr);
  EXPECT_EQ(KvFindIdViaName("two", names), 2);
  EXPECT_EQ(KvFindIdViaName("Two", names), -1);
  EXPECT_EQ(KvFindIdViaName("tw", names), -1);
  EXPECT_EQ(KvFindIdViaName("one", empty), -1);
  // Value tables end at the pair of -1, and -1 is also the answer for an id or value that is not
  // found.
  const BlkIdValueTag values[] = {{1, 10}, {2, 20}, {-1, -1}};
  EXPECT_EQ(KvFindValueViaId(2, values), 20);
  EXPECT_EQ(KvFindValueViaId(3, values), -1);
  EXPECT_EQ(KvFindIdViaValue(10, values), 1);
  EXPECT_EQ(KvFindIdViaValue(30, values), -1);
}

TEST(KvString, Char2Char) {
  u32 len = 0;
  EXPECT_EQ(KvChar2Char("hello", nullptr, &len), 0u);
  EXPECT_EQ(len, 6u);
  char out[6];
  // One short of the five characters and the NUL, so the copy is refused instead of cut.
  len = 5;
  EXPECT_EQ(KvChar2Char("hello", out, &len), 0xE0600005u);
  len = 6;
  EXPECT_EQ(KvChar2Char("hello", out, &len), 0u);
  EXPECT_STREQ(out, "hello");
  EXPECT_EQ(KvChar2Char(nullptr, out, &len), 0xE0600007u);
}

TEST(KvString, CurrentPath) {
  const std::string expected =
      std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
  char path[KV_MAX_PATH];
  ASSERT_EQ(KvGetCurrentPath(path), 0u);
  EXPECT_EQ(std::string(path), expected);
  char small[4];
  EXPECT_EQ(KvGetCurrentPathEx(small, sizeof small), 0xE0600005u);
  // The path and its NUL exactly, the smallest buffer that must still be accepted.
  std::vector<char> exact(expected.size() + 1);
  EXPECT_EQ(KvGetCurrentPathEx(exact.data(), static_cast<u32>(exact.size())), 0u);
  EXPECT_EQ(std::string(exact.data()), expected);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  u32 ignoreCase;
  u32 matches;
};

// Cases where fnmatch (POSIX, no flags or FNM_CASEFOLD) gives the same answer.
const MatchCase kPosixCases[] = {
    {"*.txt", "a.txt", 0, 1},   {"*.txt", ".txt", 0, 1},     {"*.txt", "a.txt.bak", 0, 0},
    {"a?c", "abc", 0, 1},       {"a?c", "ac", 0, 0},         {"[a-c]x", "bx", 0, 1},
    {"[^a-c]x", "bx", 0, 0},    {"[^a-c]x", "dx", 0, 1},     {"[A-C]x", "bx", 1, 1},
    {"[A-C]x", "bx", 0, 0},     {"*", "", 0, 1},             {"a*", "a", 0, 1},
    {"a*b*", "ab", 0, 1},       {"\\*", "*", 0, 1},          {"\\*", "a", 0, 0},
    {"ABC", "abc", 1, 1},       {"ABC", "abc", 0, 0},        {"*a*b", "xaybz", 0, 0},
    {"*a*b", "xayb", 0, 1},     {"**.c", "x.c", 0, 1},       {"a[\\]]b", "a]b", 0, 1},
    {"?", "", 0, 0},            {"", "", 0, 1},              {"", "a", 0, 0},
    {"*.cer", "root.cer", 0, 1}, {"a[xyz]c", "ayc", 0, 1},   {"abc", "abcd", 0, 0},
};

// Cases where this matcher's own rules differ from fnmatch.
const MatchCase kOwnCases[] = {
    {"[c-a]", "b", 0, 1},   // a range in either order
    {"[\\A]", "a", 1, 0},   // an escaped member is compared exactly
    {"[]a", "a", 0, 0},     // an immediately closed class has no members
    {"[^]", "q", 0, 1},     // and negated matches any character
    {"a\\", "a\\", 0, 1},   // a final backslash is itself literal
    {"[ab", "b", 0, 1},     // a class may end with the pattern
};

TEST(KvString, WildcardMatch) {
  for (const MatchCase& c : kPosixCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(KvStrMatch(c.pattern, c.text, c.ignoreCase), c.matches);
    const int flags = c.ignoreCase ? FNM_CASEFOLD : 0;
    // fnmatch returns 0 for a match, the reverse of KvStrMatch. Running it on the same rows also
    // checks the table itself, so a row where the two disagree belongs in kOwnCases.
    EXPECT_EQ(fnmatch(c.pattern, c.text, flags) == 0 ? 1u : 0u, c.matches);
  }
  for (const MatchCase& c : kOwnCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(KvStrMatch(c.pattern, c.text, c.ignoreCase), c.matches);
  }
  EXPECT_EQ(KvStrMatch(nullptr, "a", 0), 0u);
  EXPECT_EQ(KvStrMatch("a", nullptr, 0), 0u);
  // Counted forms stop at the given lengths.
  EXPECT_EQ(KvStrMatchLen("*.txtJUNK", 5, "a.txtMORE", 5, 0), 1u);
  // With both lengths 0 an empty pattern meets an empty text and matches; the 'a' behind the
  // pointer must not count.
  EXPECT_EQ(KvStrMatchLen("a", 0, "", 0, 0), 1u);
}

// Random patterns of stars, question marks, letters and simple classes against
// random texts, with fnmatch as the referee: its rules agree with ours on all
// of these elements.
TEST(KvString, WildcardMatchAgreesWithFnmatch) {
  const char* const elements[] = {"a", "b", "*", "?", "[ab]", "[^a]", "**"};
  // The fixed start value makes each run produce the same patterns, so a failure can be repeated.
  // The multiplication is meant to wrap at 64 bits.
  u64 state = 0x2545F4914F6CDD1Dull;
  auto next = [&state](u32 bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Uses the upper bits because the low bits of such a generator repeat after short periods.
    return static_cast<u32>((state >> 33) % bound);
  };
  for (int i = 0; i < 4000; ++i) {
    std::string pattern;
    // The count is drawn once, giving 0 to 6 elements; the text below gets 0 to 8 letters. Empty
    // patterns and texts therefore occur as well.
    for (u32 n = next(7); n > 0; --n) pattern += elements[next(7)];
    std::string text;
    for (u32 n = next(9); n > 0; --n) text += next(2) ? 'a' : 'b';
    SCOPED_TRACE(pattern + " / " + text);
    ASSERT_EQ(KvStrMatch(pattern.c_str(), text.c_str(), 0),
              fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1u : 0u);
  }
}

// Many stars before a last element that never matches: trying every suffix
// again behind each star would take exponentially many steps; the answer must
// come at once.
TEST(KvString, WildcardMatchWithManyStars) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  // Holds no b, so the final "*b" cannot match and a matcher that backtracks into each star would
  // try all divisions of the 250 letters among 30 stars.
  const std::string text(250, 'a');
  EXPECT_EQ(KvStrMatch(pattern.c_str(), text.c_str(), 0), 0u);
  // A single b at the end turns the same pattern into a match, so the quick refusal above is not
  // bought by giving up early.
  EXPECT_EQ(KvStrMatch(pattern.c_str(), (text + "b").c_str(), 0), 1u);
  EXPECT_EQ(KvStrMatchLen(pattern.data(), static_cast<u32>(pattern.size()), text.data(), 250, 1),
            0u);
}

}  // namespace
