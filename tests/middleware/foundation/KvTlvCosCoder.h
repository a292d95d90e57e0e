// The card-OS driver's TLV coding for trees made in tests and fuzz targets:
// an 8-byte header of a u32 tag and a u32 length in host order; a tag whose
// top four bits are 1000 is constructed.
#ifndef KV_TLV_COS_CODER_H
#define KV_TLV_COS_CODER_H

#include <cstring>

#include "KvTypes.h"

namespace kvtest {

constexpr u32 kCosConstructed = 0x80000000u;  // top four bits 1000

inline u32 CosParse(const u8* data, u32 size, u32* tag, u32* length, u32* constructed) {
  if (!data || size < 8) return 0;
  std::memcpy(tag, data, 4);
  std::memcpy(length, data + 4, 4);
  if (size - 8 < *length) return 0;
  *constructed = ((*tag & 0xF0000000u) == kCosConstructed) ? 1 : 0;
  return 8;
}

inline u32 CosWriteTag(u32 tag, u8* out) {
  if (out) std::memcpy(out, &tag, 4);
  return 4;
}

inline u32 CosWriteLen(u32 length, u8* out) {
  if (out) std::memcpy(out, &length, 4);
  return 4;
}

}  // namespace kvtest

#endif
