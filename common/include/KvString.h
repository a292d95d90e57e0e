/* String utilities of the common library: code-page conversion through iconv,
 * hexadecimal text both ways, small scanners, the USB vendor and product id of
 * a device name, id tables, the running program's directory and a wildcard
 * matcher. Wide strings are UTF-32 in host order (wchar_t on Linux). */
#ifndef KV_STRING_H
#define KV_STRING_H

#include <wchar.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Windows code-page numbers that exist on this platform; 0 means UTF-8 too. */
#define KV_CP_GB18030 54936u
#define KV_CP_BIG5 950u
#define KV_CP_UTF8 65001u

/* Longest path handled, with its NUL. */
#define KV_MAX_PATH 4096u

/* Code pages. Lengths count the terminating NUL, in bytes for byte strings and
 * in characters for wide strings; the output-buffer rule applies. */
u32 KvWideCharToMultiByte(const wchar_t* text, u32 codePage, char* out, u32* pLen);
u32 KvMultiByteToWideChar(const char* text, u32 codePage, wchar_t* out, u32* pLen);
u32 KvMultiByteToMultiByte(const char* text, u32 fromCodePage, u32 toCodePage, char* out,
                           u32* pLen);

/* Hexadecimal text. The forms without a capacity write exactly the documented
 * size (KvAsc2Hex: (strlen + 1) / 2 bytes; KvHex2Asc: 2n + 1 characters); the
 * Ex forms check a capacity and answer 0xE0600005 with the required size
 * written to *pRequired (when non-null) before writing anything. */
u32 KvAsc2Hex(const char* text, u8* out);
u32 KvAsc2HexEx(const char* text, u8* out, u32 capacity, u32* pWritten);
u32 KvAscToHexA(const char* text, u32 len, u8* out, u32* pOutLen);
u32 KvAscToHexW(const wchar_t* text, u32 len, u8* out, u32* pOutLen);
u32 KvHex2Asc(const u8* bytes, u32 n, char* out);
u32 KvHex2AscEx(const u8* bytes, u32 n, char* out, u32 capacity, u32* pRequired);
u32 KvHex2AscNoZeroLeading(const u8* bytes, u32 n, char* out);
u32 KvHexToAscA(const u8* bytes, u32 n, char* out, u32* pOutLen);
u32 KvHexToAscW(const u8* bytes, u32 n, wchar_t* out, u32* pOutLen);
u32 KvIsHexrStringA(const char* text, u32 len);
u32 KvIsHexStringW(const wchar_t* text, u32 len);

/* Scanners. */
const char* KvStrTrimLeftA(const char* s);
const wchar_t* KvStrTrimLeftW(const wchar_t* s);
const char* KvStrFindOneOfCharA(const char* s, const char* set);
const wchar_t* KvStrFindOneOfCharW(const wchar_t* s, const wchar_t* set);
u32 KvStrGetOneLineLengthA(const char* s);
u32 KvStrGetOneLineLengthW(const wchar_t* s);

/* Device names: vendor id << 16 | product id from "...vid_XXXX...pid_XXXX...". */
u32 KvGetVidPidFromName(const char* name, u32* pVidPid);

/* Id-name tables end with an empty name, id-value tables with {-1, -1}. */
typedef struct BlkIdNameTag {
  s32 id;
  char name[32];
} BlkIdNameTag;

typedef struct BlkIdValueTag {
  s32 id;
  s32 value;
} BlkIdValueTag;

const char* KvFindNameViaId(s32 id, const BlkIdNameTag* table);
s32 KvFindIdViaName(const char* name, const BlkIdNameTag* table);
s32 KvFindValueViaId(s32 id, const BlkIdValueTag* table);
s32 KvFindIdViaValue(s32 value, const BlkIdValueTag* table);

u32 KvChar2Char(const char* src, char* out, u32* pLen);

/* Directory of the running program with its trailing slash. The form without
 * a capacity needs KV_MAX_PATH bytes. */
u32 KvGetCurrentPath(char* out);
u32 KvGetCurrentPathEx(char* out, u32 capacity);

/* Wildcard match of a whole text: ? * [set] [^set] [a-z] and \ escapes. */
u32 KvStrMatch(const char* pattern, const char* text, u32 ignoreCase);
u32 KvStrMatchLen(const char* pattern, u32 patternLen, const char* text, u32 textLen,
                  u32 ignoreCase);

#ifdef __cplusplus
}
#endif

#endif
