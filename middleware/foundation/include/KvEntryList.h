/* Handing an operation list (a record of u32 size, u32 version, then 8-byte
 * entries) to a caller's record. C++ only. */
#ifndef KV_ENTRY_LIST_H
#define KV_ENTRY_LIST_H

#include <cstring>

#include "KvTypes.h"

namespace kv {

// The size the caller preset in its record, which may lie at any address.
inline u32 CallerRecordSize(const void* record) {
  u32 size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// Clears the caller's record for its preset size and copies as much of the
// list as that size holds. A shorter record keeps its own size and version;
// a record of the list's size or more gets the list's size and version.
inline void CopyEntryList(void* record, const void* list, u32 listSize, u32 listVersion) {
  auto* out = static_cast<unsigned char*>(record);
  const u32 callerSize = CallerRecordSize(record);
  u32 version = 0;
  std::memcpy(&version, out + 4, sizeof version);
  u32 used = listSize;
  if (callerSize < listSize)
    used = callerSize;
  else
    version = listVersion;
  std::memset(out, 0, callerSize);
  std::memcpy(out, list, used);
  std::memcpy(out, &used, sizeof used);
  std::memcpy(out + 4, &version, sizeof version);
}

}  // namespace kv

#endif
