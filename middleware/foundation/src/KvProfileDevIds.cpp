// USB id lists of the build profile: "HID=id|id,PCSC=id,SCSI=id" texts of the
// configuration table, ids in hexadecimal.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KvProfile.h"

namespace {

constexpr KvCfgItemId kAllowedIdsItem = 0x110002;
constexpr KvCfgItemId kRefusedIdsItem = 0x110003;
constexpr u32 kListTextSize = 2048;

// One hexadecimal number as "%x" reads it; text that is not one, or a value
// beyond 32 bits, gives 0 rather than a wildcard-looking id.
u32 ParseHexId(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || errno == ERANGE || value > 0xFFFFFFFFul) return 0;
  return static_cast<u32>(value);
}

}  // namespace

extern "C" {

void ProfileParseDevIdList(char* text, u32* pIds, u32* pCount) {
  if (!pIds || !pCount) return;
  const u32 capacity = *pCount;
  u32 count = 0;
  while (text && *text && count < capacity) {
    char* bar = std::strchr(text, '|');
    if (bar) *bar = '\0';
    pIds[count++] = ParseHexId(text);
    if (!bar) break;
    text = bar + 1;
  }
  *pCount = count;
}

void ProfileParseDevIdLists(KvCfgHandle hCfg, u32 allow, u32* pHidIds, u32* pHidCount,
                            u32* pCcidIds, u32* pCcidCount, u32* pScsiIds, u32* pScsiCount) {
  struct List {
    const char* tag;
    u32* ids;
    u32* pCount;
    u32 capacity;
    char* found;
  } lists[] = {{"HID=", pHidIds, pHidCount, 0, nullptr},
               {"PCSC=", pCcidIds, pCcidCount, 0, nullptr},
               {"SCSI=", pScsiIds, pScsiCount, 0, nullptr}};
  for (List& list : lists) {
    if (!list.ids || !list.pCount) return;
    list.capacity = *list.pCount;
    *list.pCount = 0;
    std::memset(list.ids, 0, static_cast<size_t>(list.capacity) * sizeof(u32));
  }
  char text[kListTextSize] = {};
  u32 len = kListTextSize;
  if (KvCfgGetString(hCfg, allow == 1 ? kAllowedIdsItem : kRefusedIdsItem, text, &len) != KV_OK)
    return;
  text[kListTextSize - 1] = '\0';
  // Every tag is found before any part is cut.
  for (List& list : lists) list.found = std::strstr(text, list.tag);
  for (List& list : lists) {
    if (!list.found) continue;
    char* part = list.found + std::strlen(list.tag);
    if (char* comma = std::strchr(part, ',')) *comma = '\0';
    u32 count = list.capacity;
    ProfileParseDevIdList(part, list.ids, &count);
    *list.pCount = count;
  }
}

}  // extern "C"
