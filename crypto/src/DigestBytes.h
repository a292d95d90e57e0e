// Word loads and stores of the digest cores, independent of the host's byte
// order.
#ifndef KV_DIGEST_BYTES_H
#define KV_DIGEST_BYTES_H

#include <cstddef>

#include "KvTypes.h"

namespace kvcrypto {

// Each byte is widened to u32 before its shift; a plain u8 would promote to signed int, and a top
// byte of 0x80 or more shifted by 24 would reach the sign bit. The bytes 01 02 03 04 give
// 0x01020304.
inline u32 LoadBe32(const u8* p) {
  return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

inline void StoreBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

inline u32 LoadLe32(const u8* p) {
  return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

inline void StoreLe32(u8* p, u32 v) {
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

inline u64 LoadBe64(const u8* p) { return (u64{LoadBe32(p)} << 32) | LoadBe32(p + 4); }

inline void StoreBe64(u8* p, u64 v) {
  StoreBe32(p, static_cast<u32>(v >> 32));
  StoreBe32(p + 4, static_cast<u32>(v));
}

inline u64 LoadLe64(const u8* p) { return u64{LoadLe32(p)} | (u64{LoadLe32(p + 4)} << 32); }

inline void StoreLe64(u8* p, u64 v) {
  StoreLe32(p, static_cast<u32>(v));
  StoreLe32(p + 4, static_cast<u32>(v >> 32));
}

// The mask keeps the right shift legal for n = 0, where 32 - n would be the full width. The left
// shift is unmasked, so n must stay below 32.
inline u32 Rotl32(u32 x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline u64 Rotl64(u64 x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

}  // namespace kvcrypto

#endif
