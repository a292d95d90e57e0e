/* Time of the common library: a u64 count of microseconds since 1601-01-01
 * 00:00 UTC (the scale of Windows file times divided by ten), its broken-down
 * record, UTC and local wall-clock conversion for any year, record formatting
 * and elapsed-time measurement. */
#ifndef KV_TIME_H
#define KV_TIME_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds from 1601-01-01 to 1970-01-01. */
#define KV_TIME_EPOCH_DELTA 11644473600ull

/* Broken-down time, 13 u16 fields (26 bytes). */
typedef struct BlkSysTimeTag {
  u16 year;         /* 1900 and later */
  u16 month;        /* 1 to 12 */
  u16 day;          /* 1 to the length of the month */
  u16 dayOfWeek;    /* 0 Sunday to 6 */
  u16 hour;         /* 0 to 23 */
  u16 minute;       /* 0 to 59 */
  u16 second;       /* 0 to 60 */
  u16 milliseconds; /* 0 to 999 */
  u16 microseconds; /* 0 to 999 */
  u16 reserved[4];  /* written as 0 */
} BlkSysTimeTag;

/* Values of the time type are u64, read as signed: negative ones are refused. */
u64 KvTime(void);
u32 KvTimeToSysTime(u64 time, BlkSysTimeTag* record);
u32 KvSysTimeToKvTime(const BlkSysTimeTag* record, u64* pTime);
u32 KvTimeGm(BlkSysTimeTag* record);
u32 KvTimeLocal(BlkSysTimeTag* record);
u32 KvTimeToLocal(u64* pTime);
u32 KvTimeToGm(u64* pTime);
u32 KvSysTimeToLocal(BlkSysTimeTag* record);
const BlkSysTimeTag* KvTimeCheck(const BlkSysTimeTag* record);

/* Letters Y M D H h m s S u t; a null or empty format gives
 * "YYYY-MM-DD HH:mm:ss". The text is handed out by the output-buffer rule. */
u32 KvSysTimeFormat(const BlkSysTimeTag* record, const char* format, char* out, u32* pLen);

/* Elapsed time on the tick clock. The measuring calls answer milliseconds
 * rounded up, or -1 for a bad object or a clock that went back. */
typedef struct BlkTimingTag BlkTimingTag;
BlkTimingTag* KvTimingStart(void);
s32 KvTiming(BlkTimingTag* timing);
s32 KvTimingEnd(BlkTimingTag** pTiming, u64* pMicroseconds);
void KvTimingDestroy(BlkTimingTag** pTiming);

#ifdef __cplusplus
}
#endif

#endif
