// System queries: version-text parser, word size, language, UUIDs, ticks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "KvSystem.h"
#include "KvSystemInternal.h"
#include "KvTestSupport.h"
#include "LinuxGlobalApi.h"

namespace {

// 36 upper-case hexadecimal digits in groups 8-4-4-4-12.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The hyphens follow 8, 12, 16 and 20 digits, and each earlier hyphen shifts the next by one:
    // 8, 12 + 1 = 13, 16 + 2 = 18 and 20 + 3 = 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct VersionCase {
  const char* release;
  u32 major, minor, patch, result;
};

TEST(KvSystem, VersionTextTable) {
  // The return value repeats the patch number. Parts missing from the text count as 0, a fourth
  // part is ignored, and text that does not start with a digit gives 0 throughout, even when
  // numbers follow, as in "x.1.2".
  const VersionCase cases[] = {
      {"4.19.90-23", 4, 19, 90, 90},
      {"5.10", 5, 10, 0, 0},
      {"6.1.0-18-amd64", 6, 1, 0, 0},
      {"5.15.0.1-rt", 5, 15, 0, 0},
      {"3", 3, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"-7.8.9", 0, 0, 0, 0},
      {"x.1.2", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a part that the parser leaves unwritten fails the checks below; "3"
    // must still set minor and patch to 0.
    u32 major = 99, minor = 99, patch = 99;
    EXPECT_EQ(KvOsParseVersionText(c.release, &major, &minor, &patch), c.result) << c.release;
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
    EXPECT_EQ(patch, c.patch) << c.release;
  }
  EXPECT_EQ(KvOsParseVersionText("1.2.3", nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(KvOsParseVersionText(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(KvSystem, VersionNumberMatchesUname) {
  const std::string release = kvtest::RunCapture({"/usr/bin/uname", "-r"});
  unsigned major = 0, minor = 0, patch = 0;
  // Two numbers are enough because a release may have no patch number; patch then stays 0, which
  // is what the parser reports for it.
  ASSERT_GE(std::sscanf(release.c_str(), "%u.%u.%u", &major, &minor, &patch), 2) << release;
  u32 gotMajor = 0, gotMinor = 0, gotPatch = 0;
  EXPECT_EQ(KvOsGetVersionNumber(&gotMajor, &gotMinor, &gotPatch), patch);
  EXPECT_EQ(gotMajor, major);
  EXPECT_EQ(gotMinor, minor);
  EXPECT_EQ(gotPatch, patch);
}

struct LongBitCase {
  std::vector<const char*> argv;
  int want;
};

TEST(KvSystem, LongBitOutputTable) {
  // The result is 1 when the program prints 64, with or without a newline, 0 when it prints
  // something else, -2 when it prints nothing and -1 when it cannot be run.
  const LongBitCase cases[] = {
      {{"/bin/echo", "64"}, 1},
      {{"/bin/echo", "32"}, 0},
      {{"/bin/echo", "6"}, 0},
      {{"/bin/echo", "-n", "64"}, 1},
      {{"/bin/true"}, -2},
      {{"/nonexistent/getconf", "LONG_BIT"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.argv;
    // The null pointer ends the list as exec expects. It goes into a copy so that c.argv.back() is
    // still a real argument for the failure message.
    argv.push_back(nullptr);
    EXPECT_EQ(LinuxLongBitFrom(argv.data()), c.want) << c.argv.back();
  }
  EXPECT_EQ(LinuxLongBitFrom(nullptr), -1);
}

TEST(KvSystem, WordSizeOfThisHost) {
  const int want = sizeof(long) == 8 ? 1 : 0;
  EXPECT_EQ(LinuxIs64bit(), want);
  EXPECT_EQ(KvOsIs64Bit(), static_cast<u32>(want));
}

TEST(KvSystem, LanguageAndSessions) {
  u32 language = 7;
  EXPECT_EQ(KvOsGetLanguage(&language), 0u);
  EXPECT_EQ(language, 0u);
  EXPECT_EQ(KvOsGetLanguage(nullptr), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvOsProcRunInRemoteSession(), 0u);
  EXPECT_EQ(KvOsProcRunInActiveSession(), 1u);
}

TEST(KvSystem, UuidFormat) {
  char small[36];
  // 36 bytes would hold the digits and hyphens but not the terminator, so no partial text may
  // appear. The 'z' filling shows that the bytes were really cleared.
  std::memset(small, 'z', sizeof small);
  KvGenUuid(small, sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), std::string(36, '\0')) << "too small: all zero";

  char exact[37];
  std::memset(exact, 'z', sizeof exact);
  KvGenUuid(exact, sizeof exact);
  EXPECT_EQ(exact[36], '\0');
  EXPECT_TRUE(IsUuidText(exact)) << exact;

  char roomy[48];
  std::memset(roomy, 'z', sizeof roomy);
  KvGenUuid(roomy, sizeof roomy);
  EXPECT_TRUE(IsUuidText(roomy)) << roomy;
  EXPECT_EQ(std::string(roomy + 36, 12), std::string(12, '\0')) << "the rest is cleared";
  EXPECT_NE(std::string(exact), std::string(roomy));
  KvGenUuid(nullptr, 37);  // nothing to write, nothing happens
}

TEST(KvSystem, TicksIdsAndLastError) {
  const u64 before = KvOsGetTickCount64();
  Sleep(20);
  const u64 after = KvOsGetTickCount64();
  EXPECT_GE(after - before, 20u);
  // The 32-bit count is the low half of the 64-bit one. Reads one after the
  // other may straddle a tick, so the 32-bit read is bracketed by two 64-bit
  // reads and must fall between their low halves (modulo 2^32).
  const u64 first = KvOsGetTickCount64();
  const u32 low = KvOsGetTickCount();
  const u64 last = KvOsGetTickCount64();
  // The unsigned subtraction survives a wrap of the low half: with first = 0x1FFFFFFFE, low = 1
  // and last = 0x200000001, both sides are 3.
  EXPECT_LE(static_cast<u32>(low - static_cast<u32>(first)), last - first)
      << "low half: " << low << " not within [" << first << ", " << last << "]";
  EXPECT_EQ(KvOsGetCurrentPid(), static_cast<u32>(getpid()));
  EXPECT_EQ(KvOsGetCurrentTid(), static_cast<u64>(pthread_self()));
  // Set directly before the read, because library calls in between could change errno.
  errno = EAGAIN;
  EXPECT_EQ(KvOsGetLastError(), static_cast<u32>(EAGAIN));
}

}  // namespace
