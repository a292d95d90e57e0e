// Time: the 1601-based microsecond clock, broken-down records on the proleptic
// Gregorian calendar, local-time conversion, formatting and timing objects.
#include "KvTime.h"

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KvCore.h"
#include "KvSystem.h"

namespace {

// Time values are microseconds since 1601 held in 63 bits of a u64. The code splits them into
// seconds since 1970 and a microsecond part, turns the seconds into calendar fields by integer
// arithmetic, and joins them again on the way back. Only local-time conversion leans on the C
// library's zone rules, with years outside mktime's relied-on range mapped to years of the same
// calendar. Records must pass KvTimeCheck before they are converted or formatted. Timing objects
// stand apart: they measure laps on the tick clock, and their tag is checked before their times
// are read.
constexpr s64 kMicro = 1000000;
constexpr s64 kDaySeconds = 86400;
constexpr s64 kEpochDelta = static_cast<s64>(KV_TIME_EPOCH_DELTA);
constexpr s32 kSafeFirst = 1971;  // years that mktime handles on every system
constexpr s32 kSafeLast = 2037;

constexpr bool IsLeap(s64 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

u32 MonthLength(s64 year, u32 month) {
  static const u8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (whole 400-year eras of
// 146097 days, then the day of the era), valid for any year.
constexpr s64 DaysFromCivil(s64 year, u32 month, u32 day) {
  // Years start in March here, so a leap day falls at the end of its year. For 1970-01-01 the year
  // becomes 1969 and the month index 10: era 4, year of era 369, day of year 306, day of era
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives -400 /
  // 400 = -1 and year 399 of that era.
  const s64 era = (year >= 0 ? year : year - 399) / 400;
  const s64 yearOfEra = year - era * 400;
  const s64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const s64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

constexpr u32 WeekdayOfDays(s64 days) {  // 1970-01-01 was a Thursday
  // A negative dividend can leave a negative remainder: days = -5 gives w = -1, which becomes 6, a
  // Saturday.
  const s64 w = (days + 4) % 7;
  return static_cast<u32>(w < 0 ? w + 7 : w);
}

struct CivilTime {
  s64 year;
  u32 month, day, dayOfWeek, hour, minute, second;
};

CivilTime CivilFromSeconds(s64 seconds) {
  s64 days = seconds / kDaySeconds;
  s64 rest = seconds % kDaySeconds;
  // Rounds down for times before 1970: -1 second becomes day -1 with 86399 seconds left,
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kDaySeconds;
    --days;
  }
  CivilTime c{};
  c.dayOfWeek = WeekdayOfDays(days);
  const s64 z = days + 719468;
  const s64 era = (z >= 0 ? z : z - 146096) / 146097;
  const s64 dayOfEra = z - era * 146097;
  // Takes out the leap days so that a plain division by 365 finds the year. The last term matters
  // only on the era's final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
  // give 400.
  const s64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const s64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March: day of year 306 gives mp = 1532 / 153 = 10, which is January, day 1,
  // and belongs to the next calendar year.
  const s64 mp = (5 * dayOfYear + 2) / 153;
  c.day = static_cast<u32>(dayOfYear - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<u32>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yearOfEra + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<u32>(rest / 3600);
  c.minute = static_cast<u32>(rest / 60 % 60);
  c.second = static_cast<u32>(rest % 60);
  return c;
}

// No field is range-checked; a second of 60 simply runs into the next minute.
s64 SecondsFromCivil(s64 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  return DaysFromCivil(year, month, day) * kDaySeconds + hour * 3600 + minute * 60 + second;
}

// Seconds since 1970 and microseconds of a non-negative time value.
bool SplitTime(u64 time, s64* seconds, s64* micro) {
  const s64 t = static_cast<s64>(time);
  if (t < 0) return false;
  *seconds = t / kMicro - kEpochDelta;
  *micro = t % kMicro;
  return true;
}

// The time value of seconds since 1970 and microseconds, when it fits in 63 bits.
bool JoinTime(s64 seconds, s64 micro, u64* time) {
  // The limit is worked out by division, so the multiplication below cannot overflow. It needs
  // micro to be non-negative, and *time is left alone on failure.
  if (seconds < -kEpochDelta || seconds > (INT64_MAX - micro) / kMicro - kEpochDelta) return false;
  *time = static_cast<u64>((seconds + kEpochDelta) * kMicro + micro);
  return true;
}

// Years from 1971 to 2037 with the leap status and weekday of January 1 of any
// other year: the earliest such year stands in for years before 1971 and the
// latest for years after 2037, so calendars and weekday-based daylight-saving
// rules line up day for day.
struct SafeYearTables {
  s32 before[2][7];
  s32 after[2][7];
};

constexpr u32 Jan1Weekday(s64 year) { return WeekdayOfDays(DaysFromCivil(year, 1, 1)); }

constexpr SafeYearTables MakeSafeYearTables() {
  SafeYearTables t{};
  // Later writes replace earlier ones, so counting down leaves the earliest matching year in
  // `before`, and counting up leaves the latest in `after`.
  for (s32 y = kSafeLast; y >= kSafeFirst; --y) t.before[IsLeap(y)][Jan1Weekday(y)] = y;
  for (s32 y = kSafeFirst; y <= kSafeLast; ++y) t.after[IsLeap(y)][Jan1Weekday(y)] = y;
  return t;
}

constexpr SafeYearTables kSafeYears = MakeSafeYearTables();

constexpr bool SafeYearTablesComplete() {
  for (int leap = 0; leap < 2; ++leap)
    for (int w = 0; w < 7; ++w)
      if (kSafeYears.before[leap][w] == 0 || kSafeYears.after[leap][w] == 0) return false;
  return true;
}
static_assert(SafeYearTablesComplete(), "every leap status and weekday has a safe year");

// For example, 2038 is a common year starting on a Friday, so it maps to 2027, the last such year
// up to 2037.
s32 SafeYear(s64 year) {
  const SafeYearTables& t = kSafeYears;
  const u32 w = Jan1Weekday(year);
  return year < kSafeFirst ? t.before[IsLeap(year)][w] : t.after[IsLeap(year)][w];
}

// Local wall-clock seconds to UTC seconds through mktime, on a safe year when
// the real one lies outside the range that mktime is relied on for.
bool LocalToUtcSeconds(s64 localSeconds, s64* utc) {
  const CivilTime c = CivilFromSeconds(localSeconds);
  s64 year = c.year;
  s64 shift = 0;
  if (year < kSafeFirst || year > kSafeLast) {
    const s32 safe = SafeYear(year);
    // Both years have the same day layout, so the distance between their January firsts is right
    // for every date in them. It is added back to mktime's result, even when the UTC time falls in
    // a neighbouring year.
    shift = (DaysFromCivil(year, 1, 1) - DaysFromCivil(safe, 1, 1)) * kDaySeconds;
    year = safe;
  }
  struct tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  tm.tm_isdst = -1;  // the zone's rules decide
  tm.tm_wday = -1;   // stays -1 only when mktime fails
  const time_t t = mktime(&tm);
  // -1 is also the valid time one second before 1970, so the untouched weekday is what tells a
  // failure apart.
  if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
  *utc = static_cast<s64>(t) + shift;
  return true;
}

bool UtcToLocalSeconds(s64 utcSeconds, s64* local) {
  const time_t t = static_cast<time_t>(utcSeconds);
  struct tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  // The local date and time read as if they were UTC.
  *local = SecondsFromCivil(static_cast<s64>(tm.tm_year) + 1900, static_cast<u32>(tm.tm_mon + 1),
                            static_cast<u32>(tm.tm_mday), static_cast<u32>(tm.tm_hour),
                            static_cast<u32>(tm.tm_min), static_cast<u32>(tm.tm_sec));
  return true;
}

// Applies a seconds conversion to a time value in place, keeping microseconds.
u32 ConvertInPlace(u64* pTime, bool (*convert)(s64, s64*)) {
  if (!pTime) return KV_ERR_BAD_ARGUMENT;
  s64 seconds = 0;
  s64 micro = 0;
  s64 converted = 0;
  u64 result = 0;
  // *pTime is written only after all three steps succeed, so a failed conversion leaves the
  // caller's value as it was.
  if (!SplitTime(*pTime, &seconds, &micro) || !convert(seconds, &converted) ||
      !JoinTime(converted, micro, &result))
    return KV_ERR_FAILED;
  *pTime = result;
  return KV_OK;
}

// Formatting letters, converted in this order within one step.
enum class FieldStyle { kYear, kPair, kTriple, kAmPm };

struct FormatLetterTag {
  char letter;
  FieldStyle style;
  u32 (*value)(const BlkSysTimeTag& r);
};

// Row order affects the output, because FormatRecord tries each row once per step. "YYYYMMDD"
// converts in a single step, but a letter that directly follows one from a later row is copied as
// plain text, and the next step starts after it.
const FormatLetterTag kFormatLetters[] = {
    {'Y', FieldStyle::kYear, [](const BlkSysTimeTag& r) -> u32 { return r.year; }},
    {'M', FieldStyle::kPair, [](const BlkSysTimeTag& r) -> u32 { return r.month; }},
    {'D', FieldStyle::kPair, [](const BlkSysTimeTag& r) -> u32 { return r.day; }},
    {'H', FieldStyle::kPair, [](const BlkSysTimeTag& r) -> u32 { return r.hour; }},
    {'h', FieldStyle::kPair,
     [](const BlkSysTimeTag& r) -> u32 { return r.hour % 12 == 0 ? 12u : r.hour % 12u; }},
    {'m', FieldStyle::kPair, [](const BlkSysTimeTag& r) -> u32 { return r.minute; }},
    {'s', FieldStyle::kPair, [](const BlkSysTimeTag& r) -> u32 { return r.second; }},
    {'S', FieldStyle::kTriple, [](const BlkSysTimeTag& r) -> u32 { return r.milliseconds; }},
    {'u', FieldStyle::kTriple, [](const BlkSysTimeTag& r) -> u32 { return r.microseconds; }},
    {'t', FieldStyle::kAmPm, [](const BlkSysTimeTag& r) -> u32 { return r.hour < 12 ? 0u : 1u; }},
};

void AppendNumber(std::string* text, const char* format, u32 value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, format, value);
  text->append(digits);
}

// Appends a run of n letters of one kind.
void AppendRun(std::string* text, const FormatLetterTag& kind, size_t n, u32 value) {
  switch (kind.style) {
    case FieldStyle::kYear:
      // Six letters for 2024 give "202424", three give "24Y": whatever is left after the four- and
      // two-digit forms stays as letters.
      for (; n >= 4; n -= 4) AppendNumber(text, "%04u", value);
      if (n >= 2) {
        AppendNumber(text, "%02u", value % 100);
        n -= 2;
      }
      text->append(n, kind.letter);
      break;
    case FieldStyle::kPair:
      // An odd letter at the end prints without padding, so for the value 5 one letter gives "5"
      // and three give "055".
      for (; n >= 2; n -= 2) AppendNumber(text, "%02u", value);
      if (n == 1) AppendNumber(text, "%u", value);
      break;
    case FieldStyle::kTriple:
      for (; n >= 3; n -= 3) AppendNumber(text, "%03u", value);
      text->append(n, kind.letter);
      break;
    case FieldStyle::kAmPm:
      for (; n >= 2; n -= 2) text->append(value ? "PM" : "AM");
      if (n == 1) text->push_back(value ? 'P' : 'A');
      break;
  }
}

std::string FormatRecord(const BlkSysTimeTag& r, const char* format) {
  std::string text;
  size_t i = 0;
  for (;;) {
    for (const FormatLetterTag& kind : kFormatLetters) {
      size_t n = 0;
      while (format[i + n] == kind.letter) ++n;
      // A run is consumed whole before the next row is tried, so i already points past it when the
      // terminator is tested.
      if (n) AppendRun(&text, kind, n, kind.value(r));
      i += n;
    }
    if (format[i] == '\0') return text;
    text.push_back(format[i++]);
  }
}

constexpr char kTimingTag[4] = {'E', 'M', 'I', 'T'};

// Every result is a multiple of 1000, so the microsecond figures move in whole milliseconds.
u64 NowMicroseconds() { return KvOsGetTickCount64() * 1000; }

}  // namespace

struct BlkTimingTag {
  char tag[4];
  u64 start;    // microseconds of the tick clock
  u64 lastLap;  // 0 until the first lap
};

namespace {

bool TimingValid(const BlkTimingTag* timing) {
  return timing && std::memcmp(timing->tag, kTimingTag, sizeof kTimingTag) == 0;
}

// Microseconds since the last lap (or the start) and since the start; false
// when the clock went back.
bool TimingElapsed(const BlkTimingTag* timing, u64 now, u64* sinceLap, u64* sinceStart) {
  const u64 from = timing->lastLap ? timing->lastLap : timing->start;
  if (now < timing->start || now < timing->lastLap) return false;
  *sinceLap = now - from;
  *sinceStart = now - timing->start;
  return true;
}

s32 RoundUpMilliseconds(u64 micro) {
  // Any started millisecond counts: 1 gives 1 and 1001 gives 2. The cap keeps long spans from
  // turning negative, which callers would read as the -1 error.
  const u64 ms = (micro + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<s32>(ms);
}

}  // namespace

extern "C" {

u64 KvTime(void) {
  struct timeval tv{};
  u64 time = 0;
  // A failed clock read yields 0, which is in 1601 and so is later refused by KvTimeCheck in
  // KvTimeGm.
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return JoinTime(tv.tv_sec, tv.tv_usec, &time) ? time : 0;
}

const BlkSysTimeTag* KvTimeCheck(const BlkSysTimeTag* r) {
  // The month is tested before MonthLength uses it as an array index. Second 60 is let through for
  // leap seconds, and dayOfWeek is checked for range only, not against the date.
  if (!r || r->year < 1900 || r->month < 1 || r->month > 12 || r->day < 1 ||
      r->day > MonthLength(r->year, r->month) || r->dayOfWeek > 6 || r->hour > 23 ||
      r->minute > 59 || r->second > 60 || r->milliseconds > 999 || r->microseconds > 999)
    return nullptr;
  return r;
}

u32 KvTimeToSysTime(u64 time, BlkSysTimeTag* record) {
  if (!record) return KV_ERR_BAD_ARGUMENT;
  s64 seconds = 0;
  s64 micro = 0;
  if (!SplitTime(time, &seconds, &micro)) return KV_ERR_FAILED;
  const CivilTime c = CivilFromSeconds(seconds);
  std::memset(record, 0, sizeof *record);
  // 63 bits of microseconds reach far beyond year 65535, which would be cut off in the u16 field;
  // the record is then left zeroed.
  if (c.year > UINT16_MAX) return KV_ERR_FAILED;
  record->year = static_cast<u16>(c.year);
  record->month = static_cast<u16>(c.month);
  record->day = static_cast<u16>(c.day);
  record->dayOfWeek = static_cast<u16>(c.dayOfWeek);
  record->hour = static_cast<u16>(c.hour);
  record->minute = static_cast<u16>(c.minute);
  record->second = static_cast<u16>(c.second);
  record->milliseconds = static_cast<u16>(micro / 1000);
  record->microseconds = static_cast<u16>(micro % 1000);
  // Years before 1900 fail here although the record has been filled in, so time 0 gives a 1601
  // date together with KV_ERR_FAILED.
  return KvTimeCheck(record) ? KV_OK : KV_ERR_FAILED;
}

u32 KvSysTimeToKvTime(const BlkSysTimeTag* record, u64* pTime) {
  if (!KvTimeCheck(record) || !pTime) return KV_ERR_BAD_ARGUMENT;
  const s64 seconds = SecondsFromCivil(record->year, record->month, record->day, record->hour,
                                       record->minute, record->second);
  const s64 micro = record->milliseconds * 1000 + record->microseconds;
  return JoinTime(seconds, micro, pTime) ? KV_OK : KV_ERR_FAILED;
}

u32 KvTimeGm(BlkSysTimeTag* record) {
  if (!record) return KV_ERR_BAD_ARGUMENT;
  return KvTimeToSysTime(KvTime(), record);
}

u32 KvTimeLocal(BlkSysTimeTag* record) {
  if (!record) return KV_ERR_BAD_ARGUMENT;
  u64 now = KvTime();
  const u32 rv = KvTimeToLocal(&now);
  return rv != KV_OK ? rv : KvTimeToSysTime(now, record);
}

u32 KvTimeToLocal(u64* pTime) { return ConvertInPlace(pTime, UtcToLocalSeconds); }

u32 KvTimeToGm(u64* pTime) { return ConvertInPlace(pTime, LocalToUtcSeconds); }

u32 KvSysTimeToLocal(BlkSysTimeTag* record) {
  u64 time = 0;
  if (KvSysTimeToKvTime(record, &time) != KV_OK) return KV_ERR_BAD_ARGUMENT;
  // The result is built in a separate record so that the caller's stays unchanged if either
  // conversion fails.
  BlkSysTimeTag local{};
  if (KvTimeToLocal(&time) != KV_OK || KvTimeToSysTime(time, &local) != KV_OK)
    return KV_ERR_FAILED;
  *record = local;
  return KV_OK;
}

u32 KvSysTimeFormat(const BlkSysTimeTag* record, const char* format, char* out, u32* pLen) {
  if (!KvTimeCheck(record) || !pLen) return KV_ERR_BAD_ARGUMENT;
  std::string text;
  if (!format || format[0] == '\0') {
    char fixed[64];
    std::snprintf(fixed, sizeof fixed, "%04d-%02d-%02d %02d:%02d:%02d", record->year,
                  record->month, record->day, record->hour, record->minute, record->second);
    text = fixed;
  } else {
    text = FormatRecord(*record, format);
  }
  // Keeps the length plus one within a u32.
  if (text.size() >= 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;
  return KvGetReturnString(text.data(), static_cast<u32>(text.size()), out, pLen);
}

BlkTimingTag* KvTimingStart(void) {
  void* memory = nullptr;
  if (KvMemAlloc(&memory, nullptr, sizeof(BlkTimingTag)) != KV_OK) return nullptr;
  BlkTimingTag* timing = static_cast<BlkTimingTag*>(memory);
  std::memcpy(timing->tag, kTimingTag, sizeof kTimingTag);
  timing->start = NowMicroseconds();
  return timing;
}

s32 KvTiming(BlkTimingTag* timing) {
  if (!TimingValid(timing)) return -1;
  const u64 now = NowMicroseconds();
  u64 sinceLap = 0;
  u64 sinceStart = 0;
  if (!TimingElapsed(timing, now, &sinceLap, &sinceStart)) return -1;
  // Moved only after a successful measurement. With a start at 5000000, calls at 5020000 and
  // 5050000 return 20 and 30.
  timing->lastLap = now;
  return RoundUpMilliseconds(sinceLap);
}

s32 KvTimingEnd(BlkTimingTag** pTiming, u64* pMicroseconds) {
  if (!pTiming || !TimingValid(*pTiming)) return -1;
  u64 sinceLap = 0;
  u64 sinceStart = 0;
  // On failure the object is neither freed nor cleared, so the caller still owns it.
  if (!TimingElapsed(*pTiming, NowMicroseconds(), &sinceLap, &sinceStart)) return -1;
  // The two results cover different spans: this one runs from the last lap, the return value from
  // the start.
  if (pMicroseconds) *pMicroseconds = sinceLap;
  KvTimingDestroy(pTiming);
  return RoundUpMilliseconds(sinceStart);
}

void KvTimingDestroy(BlkTimingTag** pTiming) {
  if (!pTiming) return;
  // An object without the tag is not freed, but the caller's pointer is cleared either way, so a
  // second call does nothing.
  if (TimingValid(*pTiming)) {
    KvMemSafeClear(*pTiming, sizeof(BlkTimingTag));
    void* memory = *pTiming;
    KvMemFree(&memory);
  }
  *pTiming = nullptr;
}

}  // extern "C"
