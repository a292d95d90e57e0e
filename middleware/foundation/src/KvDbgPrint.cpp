// Debug print helpers: plain stdout output, no state.
#include "KvDbgPrint.h"

#include <cstdio>

#include "KvSafeStr.h"

namespace {
// A dump row needs 64 hex digits, a newline and a terminator, so the buffer has ample room.
constexpr u32 kLineSize = 512;
constexpr u32 kBytesPerLine = 32;
}  // namespace

extern "C" {

void KvTraceEnter(void) {}

void KvTraceLeave(void) {}

void KvDbgPrint(const char* text) { std::printf("%s", text ? text : ""); }

void KvDbgPrintHex32(const char* label, u32 value) {
  std::printf("%s%08X", label ? label : "", value);
}

// Null data prints the title line alone, whatever the length.
void KvDbgDump(const char* title, const u8* data, u32 length) {
  char line[kLineSize] = {};
  KvStrCopy(line, kLineSize, title ? title : "");
  KvStrCat(line, kLineSize, "\n");
  std::printf("%s", line);
  if (!data) return;
  u32 pos = 0;
  for (u32 i = 0; i < length; ++i) {
    KvStrPrintf(line + pos, kLineSize - pos, "%02X", data[i]);
    pos += 2;
    // A full row is printed at once and the buffer restarts from its beginning.
    if ((i + 1) % kBytesPerLine == 0) {
      KvStrCat(line, kLineSize, "\n");
      std::printf("%s", line);
      pos = 0;
      line[0] = '\0';
    }
  }
  // Prints the incomplete last row: 40 bytes give one row of 32 and 8 here, while 64 bytes leave
  // nothing over.
  if (pos != 0) {
    KvStrCat(line, kLineSize, "\n");
    std::printf("%s", line);
  }
}

void KvDbgPrintf(const char*, ...) {}

}  // extern "C"
