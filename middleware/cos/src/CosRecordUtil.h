// Name matching of the driver's records. A record's name field may come from
// shared memory that any process of the user writes: a field without its NUL
// never matches, and no comparison reads past the field.
#ifndef COS_RECORD_UTIL_H
#define COS_RECORD_UTIL_H

#include <cstring>
#include <string>
#include <vector>

#include "KvTypes.h"

namespace cosrec {

// The field names the probe: both non-empty, the probe shorter than the field.
inline bool NameIs(const char* field, size_t fieldSize, const char* probe) {
  if (!field || !probe || probe[0] == '\0' || field[0] == '\0') return false;
  const size_t probeLen = strnlen(probe, fieldSize);
  if (probeLen >= fieldSize) return false;
  return strnlen(field, fieldSize) == probeLen && std::memcmp(field, probe, probeLen) == 0;
}

inline bool SameName(const char* a, size_t aSize, const char* b, size_t bSize) {
  if (!b || strnlen(b, bSize) >= bSize) return false;
  return NameIs(a, aSize, b);
}

// The names of a listing: NUL-terminated strings ending with an empty one,
// never read past the listing's length.
inline std::vector<std::string> ListedNames(const char* names, u32 length) {
  std::vector<std::string> out;
  u32 pos = 0;
  while (names && pos < length) {
    const size_t n = strnlen(names + pos, length - pos);
    if (n == 0) break;
    out.emplace_back(names + pos, n);
    pos += static_cast<u32>(n) + 1;
  }
  return out;
}

}  // namespace cosrec

#endif
