// The tinyRand front: 32-bit lengths and 0xE0600xxx results over the kvcrypto
// random front. A fresh draw (tinyRandBytesEx) first mixes in new bytes from
// the operating system; only those bytes are credited as entropy.
#include "tinyRand.h"

#include <algorithm>

#include "KvCore.h"
#include "KvSystem.h"
#include "kvRand.h"
#include "kvRandOs.h"

namespace {

// The front takes int lengths: longer requests go in two pieces.
constexpr u32 kMaxPiece = 0x7FFFFFFFu;
constexpr u32 kFreshBlockSize = 48;
constexpr u32 kFreshOsOffset = 16;

void PutBigEndian32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// Block: tick count, pid and low half of the thread id (big-endian), four
// zero bytes, then 32 bytes from the OS. The ticks and ids only make blocks of
// concurrent callers differ; the credit is the number of OS bytes obtained.
bool MixFreshBlock() {
  u8 block[kFreshBlockSize] = {};
  PutBigEndian32(block, KvOsGetTickCount());
  PutBigEndian32(block + 4, KvOsGetCurrentPid());
  PutBigEndian32(block + 8, static_cast<u32>(KvOsGetCurrentTid()));
  const u32 got = KvRandReadOs(block + kFreshOsOffset, kFreshBlockSize - kFreshOsOffset);
  kvcrypto_RAND_add(block, kFreshBlockSize, static_cast<int>(got));
  KvMemSafeClear(block, sizeof block);
  return got > 0;
}

}  // namespace

extern "C" {

u32 tinyRandSeed(const u8* seed, u32 len) {
  if (!seed || len == 0) return KV_ERR_BAD_ARGUMENT;
  for (u32 done = 0; done < len;) {
    const u32 piece = std::min(len - done, kMaxPiece);
    kvcrypto_RAND_seed(seed + done, static_cast<int>(piece));
    done += piece;
  }
  return KV_OK;
}

u32 tinyRandBytes(u8* out, u32 len) {
  if (!out || len == 0) return KV_ERR_BAD_ARGUMENT;
  KvMemSet(out, 0, len);
  bool ok = true;
  for (u32 done = 0; done < len;) {
    const u32 piece = std::min(len - done, kMaxPiece);
    ok = kvcrypto_RAND_bytes(out + done, static_cast<int>(piece)) == 1 && ok;
    done += piece;
  }
  return ok ? KV_OK : KV_ERR_RAND_NOT_SEEDED;
}

u32 tinyRandBytesEx(u8* out, u32 len) {
  if (!out || len == 0) return KV_ERR_BAD_ARGUMENT;
  const bool fresh = MixFreshBlock();
  const u32 rv = tinyRandBytes(out, len);
  return fresh ? rv : KV_ERR_RAND_NOT_SEEDED;
}

}  // extern "C"
