// System queries over the platform shims.
#include "KvSystem.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSystemInternal.h"
#include "LinuxGlobalApi.h"
#include "tinyRand.h"

namespace {

// Answers questions about the running system, mostly by forwarding to the platform shims or
// returning a fixed value. The kernel version comes from uname and goes through a text parser that
// can also be called by itself, and identifiers are formatted from random bytes. Nothing is stored
// between calls.
constexpr u32 kUuidTextSize = 37;  // 36 characters and the NUL
constexpr u32 kLanguageSimplifiedChinese = 0;

// Reads one decimal number at *text and steps past it and a following dot.
u32 NextVersionPart(const char** text, bool* present) {
  char* end = nullptr;
  // Without digits strtoul leaves end at the start, which tells a missing part from a real 0.
  const unsigned long value = std::strtoul(*text, &end, 10);
  *present = end != *text;
  *text = (*end == '.') ? end + 1 : end;
  return static_cast<u32>(value);
}

}  // namespace

extern "C" {

u32 KvOsGetTickCount(void) { return GetTickCount(); }
u64 KvOsGetTickCount64(void) { return GetTickCount64(); }
u32 KvOsGetCurrentPid(void) { return GetCurrentProcessId(); }
u64 KvOsGetCurrentTid(void) { return GetCurrentThreadId(); }
u32 KvOsGetLastError(void) { return GetLastError(); }

u32 KvOsGetLanguage(u32* pLanguage) {
  if (!pLanguage) return KV_ERR_BAD_ARGUMENT;
  *pLanguage = kLanguageSimplifiedChinese;
  return KV_OK;
}

// Cuts the text at the first hyphen and reads up to three parts: "4.19.112-rc1" gives 4, 19, 112
// and returns 112. "6.1" gives 6, 1, 0 and returns 0, the same result as a real patch number of 0.
u32 KvOsParseVersionText(const char* release, u32* pMajor, u32* pMinor, u32* pPatch) {
  char text[sizeof(utsname::release)] = {};
  (void)KvStrCopy(text, sizeof text, release ? release : "");
  if (char* hyphen = std::strchr(text, '-')) *hyphen = '\0';
  u32 parts[3] = {};
  u32 found = 0;
  const char* cursor = text;
  for (u32 i = 0; i < 3 && *cursor != '\0'; ++i) {
    bool present = false;
    parts[i] = NextVersionPart(&cursor, &present);
    if (!present) break;
    found = i + 1;
  }
  u32* outs[3] = {pMajor, pMinor, pPatch};
  // Each output pointer may be null; parts that were not found are set to 0.
  for (u32 i = 0; i < 3; ++i)
    if (outs[i]) *outs[i] = i < found ? parts[i] : 0;
  return found == 3 ? parts[2] : 0;
}

u32 KvOsGetVersionNumber(u32* pMajor, u32* pMinor, u32* pPatch) {
  utsname name{};
  // A failed uname becomes an empty text, so the parser reports zeros.
  if (uname(&name) != 0) name.release[0] = '\0';
  return KvOsParseVersionText(name.release, pMajor, pMinor, pPatch);
}

u32 KvOsIs64Bit(void) { return LinuxIs64bit() == 1 ? 1 : 0; }

void KvGenUuid(char* out, u32 size) {
  if (!out) return;
  // Clearing first means that a short buffer or a failed random source leaves an empty string, the
  // caller's one sign of failure.
  KvMemSet(out, 0, size);
  if (size < kUuidTextSize) return;
  u8 b[16] = {};
  if (tinyRandBytesEx(b, sizeof b) == KV_OK) {
    std::snprintf(out, kUuidTextSize,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
  }
  KvMemSafeClear(b, sizeof b);
}

u32 KvOsProcRunInRemoteSession(void) { return 0; }
u32 KvOsProcRunInActiveSession(void) { return 1; }

}  // extern "C"
