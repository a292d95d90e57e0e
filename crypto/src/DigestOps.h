// Uniform operations of one digest core over the state area of a hash
// context; the dispatcher's table points at one of these per identifier.
#ifndef KV_DIGEST_OPS_H
#define KV_DIGEST_OPS_H

#include <cstddef>

#include "KvTypes.h"

namespace kvcrypto {

struct DigestOps {
  // digestSize and pad matter to the Keccak family only.
  void (*init)(void* state, u32 digestSize, u8 pad);
  void (*update)(void* state, const void* data, std::size_t len);
  void (*final)(void* state, u8* out);
  void (*getIv)(void* state, u8* out, u32* pCount);
  void (*setIv)(void* state, const u8* iv, u32 count);
  std::size_t stateSize;
};

extern const DigestOps kMd5Ops;
extern const DigestOps kSha1Ops;
extern const DigestOps kSha256Ops;
extern const DigestOps kSha384Ops;
extern const DigestOps kSha512Ops;
extern const DigestOps kRipemd160Ops;
extern const DigestOps kSm3Ops;
extern const DigestOps kKeccakOps;

}  // namespace kvcrypto

#endif
