// ECB and CBC over whole blocks for the block ciphers of this library
// (SP 800-38A sections 6.1 and 6.2). The block function is inlined into the
// loop; it must read its whole input block before writing its output, so in
// and out may be one buffer.
#ifndef KV_BLOCK_MODE_H
#define KV_BLOCK_MODE_H

#include <cstddef>
#include <cstring>

#include "KvTypes.h"

namespace kvcrypto {

inline u32 LoadBe32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | static_cast<u32>(p[3]);
}

inline void StoreBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

inline u32 Rotl32(u32 v, unsigned n) { return (v << n) | (v >> ((32 - n) & 31)); }

template <size_t kBlock, typename BlockFn>
void EcbRun(const u8* in, u8* out, size_t len, BlockFn&& block) {
  for (size_t i = 0; i + kBlock <= len; i += kBlock) block(in + i, out + i);
}

// c[i] = E(p[i] XOR c[i-1]); chain holds c[-1] on entry and the last
// ciphertext block on return.
template <size_t kBlock, typename BlockFn>
void CbcEncryptRun(const u8* in, u8* out, size_t len, u8* chain, BlockFn&& block) {
  for (size_t i = 0; i + kBlock <= len; i += kBlock) {
    u8 x[kBlock];
    for (size_t j = 0; j < kBlock; ++j) x[j] = static_cast<u8>(in[i + j] ^ chain[j]);
    block(x, out + i);
    std::memcpy(chain, out + i, kBlock);
  }
}

// p[i] = D(c[i]) XOR c[i-1]; each ciphertext block is saved before its
// output is written, so decryption in place works going forward.
template <size_t kBlock, typename BlockFn>
void CbcDecryptRun(const u8* in, u8* out, size_t len, u8* chain, BlockFn&& block) {
  for (size_t i = 0; i + kBlock <= len; i += kBlock) {
    u8 saved[kBlock];
    std::memcpy(saved, in + i, kBlock);
    block(in + i, out + i);
    for (size_t j = 0; j < kBlock; ++j) out[i + j] = static_cast<u8>(out[i + j] ^ chain[j]);
    std::memcpy(chain, saved, kBlock);
  }
}

// The facade-style entry shared by the ciphers: ECB or CBC, either direction,
// with a private copy of the IV (zero when null) so the caller's IV is never
// modified.
template <size_t kBlock, typename EncFn, typename DecFn>
void ModeRun(u32 cbc, u32 decrypt, const u8* iv, const u8* in, u8* out, size_t len, EncFn&& enc,
             DecFn&& dec) {
  if (!cbc) {
    if (decrypt)
      EcbRun<kBlock>(in, out, len, dec);
    else
      EcbRun<kBlock>(in, out, len, enc);
    return;
  }
  u8 chain[kBlock] = {};
  if (iv) std::memcpy(chain, iv, kBlock);
  if (decrypt)
    CbcDecryptRun<kBlock>(in, out, len, chain, dec);
  else
    CbcEncryptRun<kBlock>(in, out, len, chain, enc);
}

}  // namespace kvcrypto

#endif
