// Bounded strings and memory: capacities, cut results, null handling and
// locale-independent case folding.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "KvSafeStr.h"

namespace {

using StrOp = u32 (*)(char*, u32, const char*);

// One row runs either KvStrCopy or KvStrCat, which share the StrOp signature. A result of 1 means
// the whole source fit; 0 covers both a cut text and a refused call, so the text in want tells
// these two apart.
struct CopyCase {
  const char* name;
  StrOp op;
  const char* start;  // dst content before the call
  // Counts the NUL, so 4 leaves room for three characters. It is only what the call is told: the
  // array behind it has 16 bytes in each row, which lets a row claim less room than start already
  // fills.
  u32 capacity;
  const char* src;
  u32 wantResult;
  const char* want;  // dst content after the call
};

TEST(KvSafeStr, CopyAndCatTable) {
  const CopyCase cases[] = {
      {"copy cut at capacity - 1", KvStrCopy, "", 4, "abcdef", 0, "abc"},
      {"copy whole text", KvStrCopy, "", 7, "abcdef", 1, "abcdef"},
      {"copy into capacity 1 keeps only the NUL", KvStrCopy, "zz", 1, "abc", 0, ""},
      {"copy of an empty source", KvStrCopy, "zz", 4, "", 1, ""},
      {"copy with capacity 0 writes nothing", KvStrCopy, "zz", 0, "abc", 0, "zz"},
      {"copy of a null source writes nothing", KvStrCopy, "zz", 4, nullptr, 0, "zz"},
      {"cat cut", KvStrCat, "ab", 4, "cd", 0, "abc"},
      {"cat whole", KvStrCat, "ab", 5, "cd", 1, "abcd"},
      {"cat of an empty text onto a full dst", KvStrCat, "abc", 4, "", 1, "abc"},
      {"cat onto a dst already at capacity", KvStrCat, "abcd", 4, "x", 0, "abcd"},
      {"cat onto a dst longer than capacity", KvStrCat, "abcdef", 3, "x", 0, "abcdef"},
      {"cat of a null source", KvStrCat, "ab", 8, nullptr, 0, "ab"},
      {"cat with capacity 0", KvStrCat, "ab", 0, "cd", 0, "ab"},
  };
  for (const auto& c : cases) {
    char dst[16] = {};
    // The longest start text has six characters, so it fits the 16 bytes. The array is rebuilt for
    // each row and no result leaks into the next.
    std::strcpy(dst, c.start);
    EXPECT_EQ(c.op(dst, c.capacity, c.src), c.wantResult) << c.name;
    EXPECT_STREQ(dst, c.want) << c.name;
    // Repeated in each row so that both operations meet a null destination.
    EXPECT_EQ(c.op(nullptr, 4, "abc"), 0u) << c.name;
  }
}

TEST(KvSafeStr, CatNeverReadsPastCapacity) {
  // An unterminated destination of exactly `capacity` bytes is refused, not scanned on.
  std::vector<char> exact(4, 'a');
  // The four bytes hold no NUL, so a search for the end of the text has to give up at the
  // capacity. The result is then compared as a byte range, because a string comparison would
  // itself run past the vector.
  EXPECT_EQ(KvStrCat(exact.data(), 4, "b"), 0u);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), "aaaa");
}

TEST(KvSafeStr, WideCopyAndCat) {
  wchar_t dst[8] = {};
  // The calls share dst and build on each other: "abc" is a cut copy, "ab" replaces it, and
  // appending "cd" at capacity 4 has room for the c only, giving "abc" again. Changing one step
  // changes what the later ones start from.
  EXPECT_EQ(KvWcsCopy(dst, 4, L"abcdef"), 0u);
  EXPECT_STREQ(dst, L"abc");
  EXPECT_EQ(KvWcsCopy(dst, 3, L"ab"), 1u);
  EXPECT_EQ(KvWcsCat(dst, 4, L"cd"), 0u);
  EXPECT_STREQ(dst, L"abc");
  // Three characters and the NUL already fill capacity 4, yet appending nothing counts as success.
  EXPECT_EQ(KvWcsCat(dst, 4, L""), 1u);
  EXPECT_EQ(KvWcsCopy(dst, 0, L"x"), 0u);
  EXPECT_STREQ(dst, L"abc");
}

TEST(KvSafeStr, PrintfCutsAndTerminates) {
  char dst[8];
  // With no zero byte in the buffer beforehand, the terminator that the string comparison finds
  // must come from the call.
  std::memset(dst, 'z', sizeof dst);
  EXPECT_EQ(KvStrPrintf(dst, 4, "%d", 12345), 0u);
  EXPECT_STREQ(dst, "123");
  EXPECT_EQ(KvStrPrintf(dst, 6, "%d", 12345), 1u);
  EXPECT_STREQ(dst, "12345");
  // Five digits need six units with the NUL, so capacity 5 keeps "1234" and reports the cut.
  EXPECT_EQ(KvStrPrintf(dst, 5, "%d", 12345), 0u) << "text of exactly capacity characters";
  EXPECT_STREQ(dst, "1234");
  EXPECT_EQ(KvStrPrintf(nullptr, 4, "%d", 1), 0u);
  EXPECT_EQ(KvStrPrintf(dst, 0, "%d", 1), 0u);
  EXPECT_STREQ(dst, "1234") << "capacity 0 writes nothing";

  wchar_t wide[8];
  std::wmemset(wide, L'z', 8);
  EXPECT_EQ(KvWcsPrintf(wide, 4, L"%d", 12345), 0u);
  EXPECT_STREQ(wide, L"123");
  EXPECT_EQ(KvWcsPrintf(wide, 8, L"%ls-%d", L"ab", 7), 1u);
  EXPECT_STREQ(wide, L"ab-7");
  EXPECT_EQ(KvWcsPrintf(wide, 8, nullptr), 0u);
}

// Both functions get the same arguments, and the two wanted contents show where they differ: a
// refused copy clears the destination, a refused move leaves it alone.
struct MemCase {
  const char* name;
  bool nullDst;
  bool nullSrc;
  u32 capacity;
  u32 n;
  u32 wantCopy;
  std::vector<u8> wantCopyDst;  // dst after KvMemCopy
  u32 wantMove;
  std::vector<u8> wantMoveDst;  // dst after KvMemMove
};

TEST(KvSafeStr, MemCopyAndMoveTable) {
  // Nines differ from the source bytes and from zero, so untouched, copied and cleared bytes can
  // be told apart.
  const std::vector<u8> before = {9, 9, 9, 9};
  const MemCase cases[] = {
      {"n above capacity", false, false, 4, 5, 0, {0, 0, 0, 0}, 0, before},
      {"null source", false, true, 4, 2, 0, {0, 0, 0, 0}, 0, before},
      {"n 0", false, false, 4, 0, 1, before, 1, before},
      {"n 0 with null pointers", true, true, 4, 0, 1, before, 1, before},
      {"fits", false, false, 4, 3, 1, {1, 2, 3, 9}, 1, {1, 2, 3, 9}},
  };
  // Five bytes, so the row with n 5 exceeds only the destination's capacity and not the source.
  const u8 src[5] = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    std::vector<u8> dst = before;
    // In the row with null pointers dst is not passed at all, which is why its wanted content is
    // the unchanged start value.
    EXPECT_EQ(KvMemCopy(c.nullDst ? nullptr : dst.data(), c.capacity, c.nullSrc ? nullptr : src, c.n),
              c.wantCopy)
        << c.name;
    EXPECT_EQ(dst, c.wantCopyDst) << c.name;
    // The copy may have changed or cleared the bytes, so the move needs a fresh start.
    dst = before;
    EXPECT_EQ(KvMemMove(c.nullDst ? nullptr : dst.data(), c.capacity, c.nullSrc ? nullptr : src, c.n),
              c.wantMove)
        << c.name;
    EXPECT_EQ(dst, c.wantMoveDst) << c.name;
  }
  // A null destination is accepted only together with a count of 0, as in the table; here two
  // bytes are asked for.
  EXPECT_EQ(KvMemCopy(nullptr, 4, src, 2), 0u);
  EXPECT_EQ(KvMemMove(nullptr, 4, src, 2), 0u);
}

TEST(KvSafeStr, MemMoveOverlaps) {
  u8 b[6] = {1, 2, 3, 4, 5, 6};
  // Source bytes 0 to 3 overlap target bytes 2 to 5. A plain forward byte loop would read bytes it
  // had already overwritten and end in 1, 2, 1, 2, 1, 2.
  EXPECT_EQ(KvMemMove(b + 2, 4, b, 4), 1u);
  EXPECT_EQ(std::vector<u8>(b, b + 6), (std::vector<u8>{1, 2, 1, 2, 3, 4}));
  // The copy function is held to the same overlap rule, here towards lower addresses. The last
  // byte lies outside the five copied ones and stays 4.
  EXPECT_EQ(KvMemCopy(b, 6, b + 1, 5), 1u);
  EXPECT_EQ(std::vector<u8>(b, b + 6), (std::vector<u8>{2, 1, 2, 3, 4, 4}));
}

TEST(KvSafeStr, WideMemoryCountsUnits) {
  wchar_t dst[4] = {L'z', L'z', L'z', L'z'};
  const wchar_t src[5] = {L'a', L'b', L'c', L'd', L'e'};
  // No terminator is reserved here: four units fill a capacity of four.
  EXPECT_EQ(KvWMemCopy(dst, 4, src, 4), 1u);
  EXPECT_EQ(std::wmemcmp(dst, src, 4), 0);
  EXPECT_EQ(KvWMemCopy(dst, 4, src, 5), 0u);
  EXPECT_EQ(std::vector<wchar_t>(dst, dst + 4), std::vector<wchar_t>(4, 0));
  EXPECT_EQ(KvWMemMove(dst, 4, src, 2), 1u);
  EXPECT_EQ(KvWMemMove(dst, 4, src, 5), 0u);
  EXPECT_EQ(dst[1], L'b') << "a refused move leaves dst";
  // Unit counts whose byte size does not fit 32 bits must not wrap to a short copy.
  EXPECT_EQ(KvWMemCopy(dst, 4, src, 0x40000001u), 0u);
  // With a four-byte wchar_t, 0x40000001 units are 0x100000004 bytes, which 32 bits would cut to
  // 4. Such a call would copy one unit and report success; instead the destination is cleared as
  // for any other count above capacity.
  EXPECT_EQ(std::vector<wchar_t>(dst, dst + 4), std::vector<wchar_t>(4, 0));
  EXPECT_EQ(KvWMemMove(dst, 4, src, 0x40000001u), 0u);
  // The capacity's byte size does not fit 32 bits either, but with nothing to copy the call still
  // succeeds.
  EXPECT_EQ(KvWMemCopy(dst, 0xFFFFFFFFu, src, 0), 1u);
}

struct CmpCase {
  const char* name;
  const char* a;
  u32 aLen;
  const char* b;
  u32 bLen;
  // Checked as an exact value, not just a sign: the difference of the first differing bytes, or -1
  // and 1 when one side is a prefix of the other.
  s32 want;
  s32 wantIgnoringCase;
};

TEST(KvSafeStr, MemCmpTable) {
  const CmpCase cases[] = {
      {"shorter equal prefix", "ab", 2, "abc", 3, -1, -1},
      {"both missing", nullptr, 0, nullptr, 0, 0, 0},
      {"a missing by length", "x", 0, nullptr, 0, 0, 0},
      {"a missing, b present", nullptr, 0, "a", 1, -1, -1},
      {"b missing", "a", 1, nullptr, 0, 1, 1},
      {"case differs only", "aB", 2, "Ab", 2, 'a' - 'A', 0},
      {"real difference is of the bytes as they stand", "a", 1, "B", 1, 0x61 - 0x42, 0x61 - 0x42},
      {"bytes compare unsigned", "\xff", 1, "a", 1, 0xff - 0x61, 0xff - 0x61},
      {"equal", "abc", 3, "abc", 3, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KvMemCmp(c.a, c.aLen, c.b, c.bLen), c.want) << c.name;
    // Folding only decides whether two bytes are equal; the result comes from the original bytes.
    // For "a" and "B" that is 0x61 - 0x42 = 31, where folded bytes would give -1.
    EXPECT_EQ(KvMemICmp(c.a, c.aLen, c.b, c.bLen), c.wantIgnoringCase) << c.name;
  }
}

// Reduces a result to -1, 0 or 1, for comparisons where only the direction is of interest and the
// size may differ between implementations.
int Sign(s32 v) { return (v > 0) - (v < 0); }

TEST(KvSafeStr, StrCmpTreatsNullAsEmpty) {
  EXPECT_EQ(KvStrCmp(nullptr, ""), 0);
  EXPECT_EQ(KvStrCmp(nullptr, nullptr), 0);
  EXPECT_LT(KvStrCmp(nullptr, "a"), 0);
  EXPECT_GT(KvStrCmp("b", "a"), 0);
  EXPECT_EQ(KvWcsCmp(nullptr, L""), 0);
  EXPECT_GT(KvWcsCmp(L"a", nullptr), 0);
  EXPECT_EQ(KvStrICmp("HeLLo", "hello"), 0);
  EXPECT_EQ(KvStrICmp(nullptr, ""), 0);
  // Without folding, the first pair 'a' and 'A' would already give a positive result; with it, the
  // third pair decides.
  EXPECT_EQ(Sign(KvStrICmp("abc", "ABD")), -1);
  // The underscore (0x5F) lies between 'A' (0x41) and 'a' (0x61), so its order against a letter
  // reveals the direction of folding: below the letter in lower case, above it in upper case.
  EXPECT_EQ(Sign(KvStrICmp("_", "A")), Sign(std::strcmp("_", "a"))) << "folds to lower case";
  EXPECT_EQ(KvWcsICmp(L"HeLLo", L"hello"), 0);
  EXPECT_EQ(Sign(KvWcsICmp(L"b", L"A")), 1);
}

TEST(KvSafeStr, CaseConversionIsBounded) {
  char s[] = "abc";
  EXPECT_EQ(KvStrUpper(s, 2), s);
  EXPECT_STREQ(s, "ABc");
  EXPECT_STREQ(KvStrLower(s, 100), "abc") << "the string's length bounds n";
  EXPECT_STREQ(KvStrUpper(s, 0), "abc");
  EXPECT_EQ(KvStrUpper(nullptr, 3), nullptr);
  wchar_t w[] = L"abc\x3b1";  // Greek alpha stays: outside the byte range
  EXPECT_STREQ(KvWcsUpper(w, 4), L"ABC\x3b1");
  EXPECT_STREQ(KvWcsLower(w, 1), L"aBC\x3b1");
  wchar_t negative[] = {static_cast<wchar_t>(-5), L'a', 0};
  // Where wchar_t is signed this unit is negative, so testing only an upper limit before a table
  // lookup would index in front of the table. The unit must pass through and the next one still be
  // converted.
  EXPECT_EQ(KvWcsUpper(negative, 2)[0], static_cast<wchar_t>(-5));
  EXPECT_EQ(negative[1], L'A');
}

// Programs with a user interface call setlocale(LC_ALL, ""); folding must stay
// the POSIX locale's ASCII tables whatever the user's locale is. Only a
// single-byte locale whose own toupper folds non-ASCII bytes (and, in the
// Turkish one, 'i' to a dotted capital) can tell ASCII folding from the C
// library's, so such a locale is required: the install step generates
// tr_TR.ISO-8859-9 (scripts/install-deps.sh).
class KvSafeStrLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null name only asks for the current locale. The answer is copied to a string because later
    // setlocale calls may overwrite the library's buffer.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    saved_ = previous ? previous : "C";
    for (const char* name : {"tr_TR.ISO-8859-9", "de_DE.ISO-8859-1"}) {
      ::setenv("LC_ALL", name, 1);
      // The empty name takes the locale from the environment, where LC_ALL has just been set, the
      // same route a program with a user interface takes. The result is null when that locale is
      // not installed.
      const char* chosen = std::setlocale(LC_ALL, "");
      if (chosen && std::strcmp(chosen, "C") != 0 && FoldsNonAscii()) {
        chosen_ = chosen;
        break;
      }
    }
    ::unsetenv("LC_ALL");
    // A candidate may have been set and then failed the folding check, so the old locale is put
    // back before the failure is reported.
    if (chosen_.empty()) std::setlocale(LC_ALL, saved_.c_str());
    ASSERT_FALSE(chosen_.empty())
        << "no single-byte locale that folds non-ASCII bytes is installed; run "
           "scripts/install-deps.sh (it generates tr_TR.ISO-8859-9)";
  }
  // The locale belongs to the whole process; left in place, it would affect the tests that run
  // afterwards.
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

  // The C library's own folding in the current locale: a-umlaut (0xE4 in
  // both Latin-1 and Latin-5) to its capital, in bytes and wide characters.
  static bool FoldsNonAscii() {
    // Both halves must hold, since the test checks byte and wide functions and each needs a locale
    // in which the C library would answer differently.
    return std::toupper(0xE4) == 0xC4 && std::towupper(L'\xe4') == L'\xc4';
  }

  std::string saved_;
  // Stays empty until a candidate passes all checks, so it also serves as the found flag.
  std::string chosen_;
};

TEST_F(KvSafeStrLocale, FoldingStaysAscii) {
  SCOPED_TRACE(chosen_);
  // Latin-1 a-umlaut and upper-case A-umlaut, dotted i and upper-case I.
  char bytes[] = "\xe4i";
  EXPECT_STREQ(KvStrUpper(bytes, 2), "\xe4I");
  char upper[] = "\xc4I";
  EXPECT_STREQ(KvStrLower(upper, 2), "\xc4i");
  EXPECT_EQ(KvStrICmp("i", "I"), 0);
  // Unequal is the right answer: the two bytes are a case pair only in the locale's table, not in
  // ASCII.
  EXPECT_NE(KvStrICmp("\xe4", "\xc4"), 0);
  EXPECT_NE(KvMemICmp("\xe4", 1, "\xc4", 1), 0);
  EXPECT_EQ(KvMemICmp("i", 1, "I", 1), 0);
  wchar_t wide[] = L"\xe4i";
  EXPECT_STREQ(KvWcsUpper(wide, 2), L"\xe4I");
  EXPECT_NE(KvWcsICmp(L"\xe4", L"\xc4"), 0);
  EXPECT_EQ(KvWcsICmp(L"i", L"I"), 0);
}

TEST(KvSafeStr, TokensAndLengths) {
  char text[] = ",a,,bc,";
  char* save = nullptr;
  // Neither refused call may alter text, because the loop below still expects to find all its
  // tokens.
  EXPECT_EQ(KvStrTok(text, nullptr, &save), nullptr);
  EXPECT_EQ(KvStrTok(text, ",", nullptr), nullptr);
  std::vector<std::string> tokens;
  // Only the first call passes the text; the later ones pass null and continue from save. Leading,
  // doubled and trailing commas give no empty tokens, so ",a,,bc," yields just two.
  for (char* t = KvStrTok(text, ",", &save); t; t = KvStrTok(nullptr, ",", &save)) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "bc"}));
  char* fresh = nullptr;
  EXPECT_EQ(KvStrTok(nullptr, ",", &fresh), nullptr) << "no string and no saved position";

  EXPECT_EQ(KvStrlen(nullptr), 0u);
  EXPECT_EQ(KvStrlen("abc"), 3u);
  EXPECT_EQ(KvWcslen(L"ab"), 2u);
  // The limit wins when it comes before the NUL, and the NUL wins otherwise, as with limit 9
  // below.
  EXPECT_EQ(KvStrnlen("abc", 2), 2u);
  EXPECT_EQ(KvStrnlen("", 5), 0u);
  EXPECT_EQ(KvStrnlen("abc", 0), 0u);
  EXPECT_EQ(KvStrnlen(nullptr, 5), 0u);
  EXPECT_EQ(KvWcsnlen(L"abc", 2), 2u);
  EXPECT_EQ(KvWcsnlen(L"abc", 9), 3u);
}

}  // namespace
