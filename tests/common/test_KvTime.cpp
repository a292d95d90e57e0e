// Time: the 1601-based clock against glibc's gmtime_r, local conversions under
// several TZ settings against the date program, the safe-year mapping for
// years outside 1971-2037, the formatting language and the timing objects.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvSystem.h"
#include "KvTestSupport.h"
#include "KvTime.h"

namespace {

constexpr u64 kMicro = 1000000;
// Signed, so that instants before 1970 come out as negative Unix seconds instead of wrapping.
constexpr s64 kDelta = static_cast<s64>(KV_TIME_EPOCH_DELTA);

// Seconds may be negative back to 1601, where the sum reaches 0. FromUnix(0) is 11644473600000000,
// the value that ClockAndEpoch expects to read as 1970-01-01.
u64 FromUnix(s64 seconds, u64 micro = 0) {
  return static_cast<u64>(seconds + kDelta) * kMicro + micro;
}

// Dividing before subtracting drops the microseconds downwards for early instants too: half a
// second before 1970 gives -1, not 0.
s64 ToUnix(u64 time) { return static_cast<s64>(time / kMicro) - kDelta; }

// Runs the date program with TZ set to zone; returns its one line.
std::string Date(const std::string& zone, const std::vector<std::string>& args) {
  // TZ is set through env for the child process only, so the reference answer does not depend on
  // the zone that UseZone has set in this process.
  std::vector<std::string> argv{"/usr/bin/env", "TZ=" + zone, "/usr/bin/date"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string out = kvtest::RunCapture(argv, &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

s64 DateSeconds(const std::string& zone, const std::string& wallClock) {
  // date reads the wall clock by the rules of the given zone and prints Unix seconds. With "UTC"
  // this turns the text into a plain count with no offset.
  return std::stoll(Date(zone, {"-d", wallClock, "+%s"}));
}

// The first call has no buffer and only reports the size, terminator included; the second fills a
// buffer of exactly that size. A wrong size therefore shows up here as a failed second call.
std::string Format(const BlkSysTimeTag& record, const char* format) {
  u32 len = 0;
  EXPECT_EQ(KvSysTimeFormat(&record, format, nullptr, &len), 0u);
  std::vector<char> out(len);
  EXPECT_EQ(KvSysTimeFormat(&record, format, out.data(), &len), 0u);
  return std::string(out.data());
}

std::string WallClock(u64 time) {
  BlkSysTimeTag record{};
  EXPECT_EQ(KvTimeToSysTime(time, &record), 0u);
  return Format(record, nullptr);
}

// Sets TZ for this process and restores it afterwards.
class KvTimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not outlive a later
    // setenv. hadTz_ keeps an unset TZ apart from an empty one, which libc treats differently.
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Without this, libc could go on using the zone of the finished test.
    tzset();
  }
  static void UseZone(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded explicitly.
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

const char* const kZones[] = {"UTC", "Asia/Shanghai", "America/New_York"};
// The dates lie on both sides of the 1971-2037 range, in January and July to meet standard and
// summer time, and at noon to stay clear of the hours when clocks change.
const char* const kWallClocks[] = {
    "1900-01-15 12:00:00", "1900-07-15 12:00:00", "1969-01-15 12:00:00",
    "1969-07-15 12:00:00", "2038-01-20 12:00:00", "2038-07-15 12:00:00",
    "2100-01-15 12:00:00", "2100-07-15 12:00:00", "3000-01-15 12:00:00",
    "3000-07-15 12:00:00",
};

// UTC instants through KvTimeToLocal match the zone's real rules (glibc's
// localtime, including local mean time before standard zones) as date shows.
TEST_F(KvTimeZoneTest, UtcToLocalMatchesDate) {
  for (const char* zone : kZones) {
    UseZone(zone);
    for (const char* utc : kWallClocks) {
      SCOPED_TRACE(std::string(zone) + " " + utc);
      // The text is read as UTC to get an instant. For Shanghai, 2038-01-20 12:00:00 must then
      // become 20:00:00 in both the converted time and the output of date.
      const s64 seconds = DateSeconds("UTC", utc);
      u64 time = FromUnix(seconds, 123456);
      ASSERT_EQ(KvTimeToLocal(&time), 0u);
      EXPECT_EQ(time % kMicro, 123456u);
      EXPECT_EQ(WallClock(time), Date(zone, {"-d", "@" + std::to_string(seconds),
                                             "+%Y-%m-%d %H:%M:%S"}));
    }
  }
}

// Local wall-clock times through KvTimeToGm. Years outside 1971-2037 use the
// rules of a year inside it with the same calendar, so they match date except
// where the zone's history differs: Shanghai kept local mean time (+08:05:43)
// until 1901 and New York had no summer time in 1900.
TEST_F(KvTimeZoneTest, LocalToUtc) {
  struct Exception {
    const char* zone;
    const char* wallClock;
    s64 offset;  // seconds east of UTC that the mapping uses
  };
  const Exception exceptions[] = {
      {"Asia/Shanghai", "1900-01-15 12:00:00", 8 * 3600},
      {"Asia/Shanghai", "1900-07-15 12:00:00", 8 * 3600},
      {"America/New_York", "1900-07-15 12:00:00", -4 * 3600},
  };
  for (const char* zone : kZones) {
    UseZone(zone);
    for (const char* local : kWallClocks) {
      SCOPED_TRACE(std::string(zone) + " " + local);
      // A local time is stored as if its wall clock were UTC, and KvTimeToGm takes the zone's
      // offset away. Noon in Shanghai on 2100-01-15 must become 04:00 UTC, which is asUtc - 28800.
      const s64 asUtc = DateSeconds("UTC", local);
      s64 expected = 0;
      bool exceptional = false;
      for (const Exception& e : exceptions) {
        if (std::strcmp(e.zone, zone) == 0 && std::strcmp(e.wallClock, local) == 0) {
          // East is positive, so the offset is subtracted: New York's -4 hours turn 12:00 local
          // time into 16:00 UTC.
          expected = asUtc - e.offset;
          exceptional = true;
        }
      }
      if (!exceptional) expected = DateSeconds(zone, local);
      u64 time = FromUnix(asUtc, 999999);
      ASSERT_EQ(KvTimeToGm(&time), 0u);
      EXPECT_EQ(ToUnix(time), expected);
      EXPECT_EQ(time % kMicro, 999999u);
      // The exceptions cannot make the round trip, since KvTimeToLocal follows the zone's real
      // history. Shanghai's noon in January 1900 maps to 04:00 UTC and would return as 12:05:43.
      if (!exceptional) {  // and back again
        ASSERT_EQ(KvTimeToLocal(&time), 0u);
        EXPECT_EQ(ToUnix(time), asUtc);
      }
    }
  }
}

TEST_F(KvTimeZoneTest, SysTimeToLocal) {
  UseZone("Asia/Shanghai");
  // 20:05:09 UTC plus 8 hours passes midnight, so the day and the weekday must move on as well,
  // from Tuesday the 5th to Wednesday the 6th.
  BlkSysTimeTag record{2024, 3, 5, 2, 20, 5, 9, 7, 8, {}};
  ASSERT_EQ(KvSysTimeToLocal(&record), 0u);
  EXPECT_EQ(Format(record, "YYYY-MM-DD HH:mm:ss.SSSuuu"), "2024-03-06 04:05:09.007008");
  EXPECT_EQ(record.dayOfWeek, 3);  // a Wednesday
  BlkSysTimeTag bad{2024, 13, 1, 0, 0, 0, 0, 0, 0, {}};
  EXPECT_EQ(KvSysTimeToLocal(&bad), 0xE0600007u);
  EXPECT_EQ(KvSysTimeToLocal(nullptr), 0xE0600007u);
}

TEST_F(KvTimeZoneTest, CurrentLocalRecord) {
  UseZone("Asia/Shanghai");
  BlkSysTimeTag gm{}, local{};
  ASSERT_EQ(KvTimeGm(&gm), 0u);
  ASSERT_EQ(KvTimeLocal(&local), 0u);
  u64 gmTime = 0, localTime = 0;
  ASSERT_EQ(KvSysTimeToKvTime(&gm, &gmTime), 0u);
  ASSERT_EQ(KvSysTimeToKvTime(&local, &localTime), 0u);
  const s64 offset = ToUnix(localTime) - ToUnix(gmTime);
  // The two records come from separate clock reads, so the difference may be slightly off 8 hours;
  // the 5 seconds allow for a slow machine.
  EXPECT_NEAR(offset, 8 * 3600, 5);
  EXPECT_EQ(KvTimeGm(nullptr), 0xE0600007u);
  EXPECT_EQ(KvTimeLocal(nullptr), 0xE0600007u);
}

TEST(KvTime, ClockAndEpoch) {
  const s64 now = ToUnix(KvTime());
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
  BlkSysTimeTag record{};
  ASSERT_EQ(KvTimeToSysTime(11644473600000000ull, &record), 0u);
  EXPECT_EQ(Format(record, nullptr), "1970-01-01 00:00:00");
  EXPECT_EQ(record.dayOfWeek, 4);  // a Thursday
  EXPECT_EQ(KvTimeToSysTime(0, &record), 0xE0600003u);  // 1601 is before 1900
  EXPECT_EQ(KvTimeToSysTime(1ull << 63, &record), 0xE0600003u);
  EXPECT_EQ(KvTimeToSysTime(0x7FFFFFFFFFFFFFFFull, &record), 0xE0600003u);  // past 65535
  EXPECT_EQ(KvTimeToSysTime(11644473600000000ull, nullptr), 0xE0600007u);
  u64 negative = 1ull << 63;
  EXPECT_EQ(KvTimeToLocal(&negative), 0xE0600003u);
  EXPECT_EQ(KvTimeToGm(&negative), 0xE0600003u);
  EXPECT_EQ(KvTimeToGm(nullptr), 0xE0600007u);
}

// A deterministic sweep of instants from 1900 to 3000 against glibc's gmtime_r,
// and back through KvSysTimeToKvTime.
TEST(KvTime, RecordsMatchGmtime) {
  const s64 first = -2208988800;  // 1900-01-01
  const s64 span = 32503680000 - first;  // to 3000-01-01
  // The fixed start value makes each run test the same instants, so a failure can be repeated. The
  // multiplication is meant to wrap at 64 bits.
  u64 state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift drops the low bits, which repeat after short periods in such a generator. The
    // remainder stays below span, so the latest possible instant is 2999-12-31 23:59:59.
    const s64 seconds = first + static_cast<s64>((state >> 11) % static_cast<u64>(span));
    const u64 micro = (state >> 3) % kMicro;
    const time_t t = seconds;
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    BlkSysTimeTag r{};
    ASSERT_EQ(KvTimeToSysTime(FromUnix(seconds, micro), &r), 0u) << seconds;
    ASSERT_EQ(r.year, tm.tm_year + 1900) << seconds;
    ASSERT_EQ(r.month, tm.tm_mon + 1) << seconds;
    ASSERT_EQ(r.day, tm.tm_mday) << seconds;
    ASSERT_EQ(r.dayOfWeek, tm.tm_wday) << seconds;
    ASSERT_EQ(r.hour, tm.tm_hour) << seconds;
    ASSERT_EQ(r.minute, tm.tm_min) << seconds;
    ASSERT_EQ(r.second, tm.tm_sec) << seconds;
    // The record splits the fraction in two: 123456 microseconds are stored as 123 milliseconds
    // and 456 microseconds.
    ASSERT_EQ(r.milliseconds * 1000u + r.microseconds, micro);
    u64 back = 0;
    ASSERT_EQ(KvSysTimeToKvTime(&r, &back), 0u);
    ASSERT_EQ(back, FromUnix(seconds, micro));
  }
}

TEST(KvTime, RecordCheck) {
  struct Case {
    BlkSysTimeTag record;
    bool valid;
  };
  // The fields run year, month, day, weekday, hour, minute, second, milliseconds, microseconds.
  // 1900 is no leap year but 2000 is, and second 60 is accepted as a leap second. The weekday is
  // checked for its range only: 2000-02-29 was a Tuesday, yet passes with 0.
  const Case cases[] = {
      {{2023, 0, 1, 0, 0, 0, 0, 0, 0, {}}, false},
      {{2023, 2, 30, 0, 0, 0, 0, 0, 0, {}}, false},
      {{1900, 2, 29, 0, 0, 0, 0, 0, 0, {}}, false},
      {{2000, 2, 29, 0, 0, 0, 0, 0, 0, {}}, true},
      {{2016, 12, 31, 6, 23, 59, 60, 999, 999, {}}, true},
      {{1899, 12, 31, 0, 0, 0, 0, 0, 0, {}}, false},
      {{2023, 4, 31, 0, 0, 0, 0, 0, 0, {}}, false},
      {{2023, 1, 1, 7, 0, 0, 0, 0, 0, {}}, false},
      {{2023, 1, 1, 0, 24, 0, 0, 0, 0, {}}, false},
      {{2023, 1, 1, 0, 0, 0, 0, 1000, 0, {}}, false},
      {{2023, 1, 1, 0, 0, 0, 0, 0, 1000, {}}, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KvTimeCheck(&cases[i].record) != nullptr, cases[i].valid);
    u64 time = 0;
    EXPECT_EQ(KvSysTimeToKvTime(&cases[i].record, &time), cases[i].valid ? 0u : 0xE0600007u);
  }
  EXPECT_EQ(KvTimeCheck(nullptr), nullptr);
  // Row 3 is a valid record, so the refusal can only come from the missing output pointer.
  EXPECT_EQ(KvSysTimeToKvTime(&cases[3].record, nullptr), 0xE0600007u);
}

TEST(KvTime, FormatLanguage) {
  // 2024-03-05 13:05:09.007008, a Tuesday.
  const BlkSysTimeTag afternoon{2024, 3, 5, 2, 13, 5, 9, 7, 8, {}};
  const BlkSysTimeTag midnight{2024, 3, 5, 2, 0, 0, 0, 0, 0, {}};
  struct Case {
    const BlkSysTimeTag* record;
    const char* format;
    const char* text;
  };
  // At each place the longest matching code wins and the rest is read again: "YYYYYY" is YYYY then
  // YY, "MMM" is MM then M. Letters that form no code are copied, as in "SS u". A minute code
  // right after seconds loses its first letter: "ssmm" gives 09, a copied m, then 5 for the
  // remaining m. "hH" copies its H in the same way, while "Hh" converts both.
  const Case cases[] = {
      {&afternoon, nullptr, "2024-03-05 13:05:09"},
      {&afternoon, "", "2024-03-05 13:05:09"},
      {&afternoon, "YYYY/MM/DD hh:mm:ss tt", "2024/03/05 01:05:09 PM"},
      {&afternoon, "M/D", "3/5"},
      {&afternoon, "DDMM", "05M3"},  // M follows D: one letter copied first
      {&afternoon, "YY", "24"},
      {&afternoon, "YYY", "24Y"},
      {&afternoon, "Y", "Y"},
      {&afternoon, "YYYYYY", "202424"},
      {&afternoon, "MMM", "033"},
      {&afternoon, "HH:mm:ss.SSS uuu", "13:05:09.007 008"},
      {&afternoon, "SS u", "SS u"},
      {&afternoon, "SSSS", "007S"},
      {&afternoon, "t tt ttt", "P PM PMP"},
      {&afternoon, "Hh", "131"},
      {&afternoon, "hH", "1H"},
      {&afternoon, "ssmm", "09m5"},
      {&afternoon, "at YYYY", "aP 2024"},
      {&afternoon, "[H]", "[13]"},
      {&midnight, "h tt", "12 AM"},
      {&midnight, "H:m:s", "0:0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "(null)");
    EXPECT_EQ(Format(*c.record, c.format), c.text);
  }
}

TEST(KvTime, FormatOutputRule) {
  const BlkSysTimeTag record{2024, 3, 5, 2, 13, 5, 9, 7, 8, {}};
  u32 len = 0;
  ASSERT_EQ(KvSysTimeFormat(&record, "YYYY", nullptr, &len), 0u);
  // Four digits and the terminator.
  EXPECT_EQ(len, 5u);
  char out[5];
  // One byte short, for the terminator alone. The call fails but writes the needed size back to
  // len, so a caller can retry with it.
  len = 4;
  EXPECT_EQ(KvSysTimeFormat(&record, "YYYY", out, &len), 0xE0600005u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(KvSysTimeFormat(&record, "YYYY", out, nullptr), 0xE0600007u);
  BlkSysTimeTag bad = record;
  // len is 5 again after the failed call above, so the hour is the only thing wrong here.
  bad.hour = 24;
  EXPECT_EQ(KvSysTimeFormat(&bad, "YYYY", out, &len), 0xE0600007u);
}

TEST(KvTime, Timing) {
  BlkTimingTag* timing = KvTimingStart();
  ASSERT_NE(timing, nullptr);
  const u64 before = KvOsGetTickCount64();
  // Spins until the tick count has moved by 3. Timing began before that count was read, so the
  // total must be at least 3 ms.
  while (KvOsGetTickCount64() < before + 3) {
  }
  EXPECT_GE(KvTiming(timing), 1);
  // This read follows at once, so it is only required not to be negative.
  EXPECT_GE(KvTiming(timing), 0);
  u64 micro = 0xFFFFFFFF;
  const s32 total = KvTimingEnd(&timing, &micro);
  EXPECT_GE(total, 3);
  // The total is in milliseconds and micro in microseconds: a total of 3 allows at most 3000. The
  // large starting value would break this bound if micro were left unwritten.
  EXPECT_LE(micro, static_cast<u64>(total) * 1000);
  EXPECT_EQ(timing, nullptr);
  EXPECT_EQ(KvTiming(nullptr), -1);
  EXPECT_EQ(KvTimingEnd(&timing, &micro), -1);
  EXPECT_EQ(KvTimingEnd(nullptr, &micro), -1);

  // An object whose tag was destroyed is refused and not freed by the
  // destroying call.
  BlkTimingTag* broken = KvTimingStart();
  ASSERT_NE(broken, nullptr);
  // The tag is the first four bytes of the object. They are saved before being zeroed, since the
  // object can be freed only with its tag in place.
  char savedTag[4];
  std::memcpy(savedTag, broken, sizeof savedTag);
  std::memset(broken, 0, 4);
  EXPECT_EQ(KvTiming(broken), -1);
  // The destroying call clears the pointer it is given even when it refuses the object. Passing a
  // second pointer keeps broken usable for the repair.
  BlkTimingTag* alias = broken;
  KvTimingDestroy(&alias);
  EXPECT_EQ(alias, nullptr);
  std::memcpy(broken, savedTag, sizeof savedTag);  // repair it to free it
  KvTimingDestroy(&broken);
  EXPECT_EQ(broken, nullptr);
  KvTimingDestroy(nullptr);
}

}  // namespace
