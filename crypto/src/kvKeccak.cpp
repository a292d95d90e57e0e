// Keccak-f[1600] permutation and the sponge front end of the SHA-3 and Keccak
// digests (FIPS 202), with a 128-bit count of message bits for mid-states.
#include <algorithm>
#include <cstring>

#include "DigestBytes.h"
#include "DigestOps.h"
#include "KvDigest.h"

namespace kvcrypto {

namespace {

// FIPS 202 3.2.5: round constants of iota.
constexpr u64 kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// rho offsets along the path of pi, starting from lane 1.
constexpr unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Target lane of each step. The 24 entries visit lanes 1 to 24 once each and end at 1, closing the
// cycle; lane 0 neither moves nor rotates.
constexpr unsigned kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

constexpr std::size_t kLaneBytes = 8;

void Absorb(KECCAK1600_CTX* ctx, const u8* block) {
  // Message data enters the first lanes only. With a rate of 136 bytes that is 17 lanes, and the
  // other 8 change through the permutation alone.
  const std::size_t lanes = ctx->blockSize / kLaneBytes;
  for (std::size_t i = 0; i < lanes; ++i) ctx->A[i] ^= LoadLe64(block + kLaneBytes * i);
  KeccakF1600(ctx->A);
}

}  // namespace

void KeccakF1600(u64 A[25]) {
  u64 c[5];
  for (const u64 rc : kRoundConstants) {
    // Theta: all five column parities are taken before any lane changes, since each column needs
    // those of both neighbours. Lane (x, y) is A[5 * y + x].
    for (unsigned x = 0; x < 5; ++x) c[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
    for (unsigned x = 0; x < 5; ++x) {
      const u64 d = c[(x + 4) % 5] ^ Rotl64(c[(x + 1) % 5], 1);
      for (unsigned y = 0; y < 25; y += 5) A[y + x] ^= d;
    }
    // Rho and pi in one pass, with one lane in hand. Old lane 1 goes to lane 10 rotated by 1, old
    // lane 10 to lane 7 rotated by 3, and so on until old lane 6 lands in lane 1.
    u64 carry = A[1];
    for (unsigned i = 0; i < 24; ++i) {
      const unsigned to = kPi[i];
      const u64 next = A[to];
      A[to] = Rotl64(carry, kRho[i]);
      carry = next;
    }
    for (unsigned y = 0; y < 25; y += 5) {
      // Chi reads two neighbours to the right, so the row is copied first; working in place would
      // mix in lanes already changed.
      for (unsigned x = 0; x < 5; ++x) c[x] = A[y + x];
      for (unsigned x = 0; x < 5; ++x) A[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
    }
    A[0] ^= rc;
  }
}

int SHA3_Init(KECCAK1600_CTX* ctx, std::size_t mdBytes, u8 pad) {
  // The rate 200 - 2 x mdBytes must be non-zero and fit the block buffer.
  if (!ctx || mdBytes < 16 || mdBytes > 99) return 0;
  std::memset(ctx, 0, sizeof *ctx);
  // The capacity is twice the digest size: 32 bytes give a rate of 200 - 64 = 136.
  ctx->blockSize = KECCAK1600_STATE_BYTES - 2 * mdBytes;
  ctx->mdSize = mdBytes;
  ctx->pad = pad;
  return 1;
}

int SHA3_Update(KECCAK1600_CTX* ctx, const void* data, std::size_t len) {
  // Tested before the pointers, so an empty update succeeds even with null data.
  if (len == 0) return 1;
  if (!ctx || !data) return 0;
  const u64 bits = static_cast<u64>(len) << 3;
  ctx->bitsLow += bits;
  // A sum smaller than what was added means the low word wrapped. The line after adds the three
  // top bits of len that the shift by 3 pushed out.
  if (ctx->bitsLow < bits) ++ctx->bitsHigh;
  ctx->bitsHigh += static_cast<u64>(len) >> 61;

  const u8* in = static_cast<const u8*>(data);
  const std::size_t rate = ctx->blockSize;
  if (ctx->num) {
    const std::size_t room = rate - ctx->num;
    // Strictly less, so a buffer that fills up is absorbed at once. That keeps num below the rate
    // between calls, and SHA3_Final relies on it for at least one free byte.
    if (len < room) {
      std::memcpy(ctx->buf + ctx->num, in, len);
      ctx->num += len;
      return 1;
    }
    std::memcpy(ctx->buf + ctx->num, in, room);
    Absorb(ctx, ctx->buf);
    ctx->num = 0;
    in += room;
    len -= room;
  }
  // Whole blocks are absorbed straight from the input, without passing through the buffer.
  for (; len >= rate; in += rate, len -= rate) Absorb(ctx, in);
  if (len) std::memcpy(ctx->buf, in, len);
  ctx->num = len;
  return 1;
}

int SHA3_Final(KECCAK1600_CTX* ctx, unsigned char* out) {
  if (!ctx || !out) return 0;
  const std::size_t rate = ctx->blockSize;
  // FIPS 202 5.1 and B.2: domain bits, pad10*1 (both in one byte when only
  // one byte is free).
  std::memset(ctx->buf + ctx->num, 0, rate - ctx->num);
  ctx->buf[ctx->num] = ctx->pad;
  // ORed in, not assigned, so the pad byte survives when both fall on the last byte.
  ctx->buf[rate - 1] |= 0x80;
  Absorb(ctx, ctx->buf);

  u8 block[KECCAK1600_STATE_BYTES];
  for (std::size_t done = 0; done < ctx->mdSize;) {
    // The state is permuted again only when the digest is longer than one rate. For 80 bytes the
    // rate is 40: 40 are copied, the state is permuted, and 40 more follow.
    if (done) KeccakF1600(ctx->A);
    for (std::size_t i = 0; i < 25; ++i) StoreLe64(block + kLaneBytes * i, ctx->A[i]);
    const std::size_t take = std::min<std::size_t>(rate, ctx->mdSize - done);
    std::memcpy(out + done, block, take);
    done += take;
  }
  return 1;
}

void SHA3_SetIv(KECCAK1600_CTX* ctx, const u8* iv, u32 count) {
  // Loads the full 200-byte state. Rate, digest size and pad are not part of it, so SHA3_Init must
  // have set them before.
  for (std::size_t i = 0; i < 25; ++i) ctx->A[i] = LoadLe64(iv + kLaneBytes * i);
  ctx->bitsLow = u64{count} << 3;
  ctx->bitsHigh = 0;
  std::memset(ctx->buf, 0, sizeof ctx->buf);
  ctx->num = 0;
}

void SHA3_GetIv(KECCAK1600_CTX* ctx, u8* out, u32* pCount) {
  // Exports all 25 lanes, capacity included. Bytes waiting in buf are counted but not exported, so
  // a mid-state should be taken on a block boundary.
  for (std::size_t i = 0; i < 25; ++i) StoreLe64(out + kLaneBytes * i, ctx->A[i]);
  if (pCount) *pCount = static_cast<u32>(ctx->bitsLow >> 3);
  // Both values are passed by copy, so they survive the clearing of the context inside SHA3_Init.
  SHA3_Init(ctx, ctx->mdSize, ctx->pad);
}

namespace {

KECCAK1600_CTX* Keccak(void* state) { return static_cast<KECCAK1600_CTX*>(state); }

}  // namespace

// One table serves all the Keccak-based digests, since the digest size and pad byte given at
// initialisation are what tell them apart.
const DigestOps kKeccakOps = {
    [](void* s, u32 digestSize, u8 pad) { SHA3_Init(Keccak(s), digestSize, pad); },
    [](void* s, const void* data, std::size_t len) { SHA3_Update(Keccak(s), data, len); },
    [](void* s, u8* out) { SHA3_Final(Keccak(s), out); },
    [](void* s, u8* out, u32* pCount) { SHA3_GetIv(Keccak(s), out, pCount); },
    [](void* s, const u8* iv, u32 count) { SHA3_SetIv(Keccak(s), iv, count); },
    sizeof(KECCAK1600_CTX),
};

}  // namespace kvcrypto
