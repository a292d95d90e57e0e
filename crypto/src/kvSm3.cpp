// SM3 digest (GM/T 0004-2012) with a processed-block counter, so that a
// mid-state is the chaining value plus whole blocks x 64.
#include <cstring>

#include "DigestBytes.h"
#include "DigestOps.h"
#include "KvDigest.h"

namespace kvcrypto {

namespace {

// Computes SM3 digests over streamed input and can export or resume a state between blocks.
// SM3_Update completes any buffered partial block, compresses whole blocks straight from the input
// and buffers the tail; SM3_Final pads and writes the digest. They share the chaining value, the
// nblocks counter and the fill level num, which stays below 64 between calls. SM3_Init or
// SM3_SetIv must prepare the context first.
constexpr u32 kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                        0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Round constants T_j rotated left by j (mod 32), as GM/T 0004 5.3.3 uses them.
struct RoundConstants {
  u32 k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) {
      const u32 t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      const unsigned r = j % 32;
      // A rotation of 0 (j = 0 and j = 32) is kept apart because shifting a 32-bit word right by
      // 32 is undefined. For j = 1 the entry is 0xF3988A32.
      k[j] = r ? ((t << r) | (t >> (32 - r))) : t;
    }
  }
};
constexpr RoundConstants kRound;

inline u32 P0(u32 x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
inline u32 P1(u32 x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }
inline u32 FF0(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
inline u32 FF1(u32 x, u32 y, u32 z) { return (x & y) | ((x | y) & z); }
inline u32 GG1(u32 x, u32 y, u32 z) { return ((y ^ z) & x) ^ z; }

// One round with the roles of the registers rotated instead of the values
// moved: afterwards (D, A, B, C, H, E, F, G) hold the next (A .. H).
#define KV_SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG) \
  do {                                                  \
    const u32 a12 = Rotl32(A, 12);                      \
    const u32 ss1 = Rotl32(a12 + E + kRound.k[j], 7);   \
    const u32 ss2 = ss1 ^ a12;                          \
    D = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]);    \
    H = P0(GG(E, F, G) + H + ss1 + w[j]);               \
    B = Rotl32(B, 9);                                   \
    F = Rotl32(F, 19);                                  \
  } while (0)

// Each round shifts the register roles by one place, so after four rounds every name is back in
// its own role and the next group can start from a again.
#define KV_SM3_ROUND4(j, FF, GG)                         \
  KV_SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);     \
  KV_SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
  KV_SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
  KV_SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// GM/T 0004 5.3.2 message expansion, four words at a time, interleaved with
// the rounds that need them (W'_j uses W_{j+4}).
#define KV_SM3_EXPAND(j) \
  w[j] = P1(w[(j)-16] ^ w[(j)-9] ^ Rotl32(w[(j)-3], 15)) ^ Rotl32(w[(j)-13], 7) ^ w[(j)-6]
// The steps must run in order: the last one computes w[j + 3] from w[j], which the first has just
// written.
#define KV_SM3_EXPAND4(j) \
  KV_SM3_EXPAND(j);       \
  KV_SM3_EXPAND((j) + 1); \
  KV_SM3_EXPAND((j) + 2); \
  KV_SM3_EXPAND((j) + 3)

void CompressBlock(u32 v[8], const u8* block) {
  u32 w[68];
  for (unsigned j = 0; j < 16; ++j) w[j] = LoadBe32(block + 4 * j);

  u32 a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  KV_SM3_ROUND4(0, FF0, FF0);
  KV_SM3_ROUND4(4, FF0, FF0);
  KV_SM3_ROUND4(8, FF0, FF0);
  KV_SM3_EXPAND4(16);
  KV_SM3_ROUND4(12, FF0, FF0);
#pragma GCC unroll 12
  for (unsigned j = 16; j < 64; j += 4) {
    // Expansion stays four words ahead: at j = 16 it writes w[20] to w[23], the last of which
    // round 19 reads. The final pass fills w[64] to w[67], hence the array of 68.
    KV_SM3_EXPAND4(j + 4);
    KV_SM3_ROUND4(j, FF1, GG1);
  }
  v[0] ^= a;
  v[1] ^= b;
  v[2] ^= c;
  v[3] ^= d;
  v[4] ^= e;
  v[5] ^= f;
  v[6] ^= g;
  v[7] ^= h;
}

#undef KV_SM3_EXPAND4
#undef KV_SM3_EXPAND
#undef KV_SM3_ROUND4
#undef KV_SM3_ROUND

}  // namespace

void SM3_Compress(u32 digest[8], const u8* data, std::size_t nblocks) {
  for (; nblocks; --nblocks, data += SM3_CBLOCK) CompressBlock(digest, data);
}

int SM3_Init(SM3_CTX* ctx) {
  if (!ctx) return 0;
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->digest, kIv, sizeof kIv);
  return 1;
}

int SM3_Update(SM3_CTX* ctx, const void* data, std::size_t len) {
  if (!ctx || (!data && len)) return 0;
  const u8* in = static_cast<const u8*>(data);
  if (ctx->num) {
    // With 60 bytes buffered and 70 arriving, room is 4: one block is completed, another is
    // compressed from the input, and 2 bytes stay buffered.
    const std::size_t room = SM3_CBLOCK - ctx->num;
    if (len < room) {
      std::memcpy(ctx->block + ctx->num, in, len);
      ctx->num += static_cast<u32>(len);
      return 1;
    }
    std::memcpy(ctx->block + ctx->num, in, room);
    CompressBlock(ctx->digest, ctx->block);
    ++ctx->nblocks;
    in += room;
    len -= room;
  }
  const std::size_t whole = len / SM3_CBLOCK;
  SM3_Compress(ctx->digest, in, whole);
  ctx->nblocks += static_cast<u32>(whole);
  in += whole * SM3_CBLOCK;
  len -= whole * SM3_CBLOCK;
  // Assigned, not added: an earlier partial block has been compressed by now, so the buffer holds
  // just this tail.
  ctx->num = static_cast<u32>(len);
  if (len) std::memcpy(ctx->block, in, len);
  return 1;
}

int SM3_Final(unsigned char* md, SM3_CTX* ctx) {
  if (!md || !ctx) return 0;
  // GM/T 0004 5.2: a 1 bit, zeros, then the message length in bits (64-bit
  // big-endian) fill the last block.
  const u64 bits = (u64{ctx->nblocks} << 9) + (u64{ctx->num} << 3);
  ctx->block[ctx->num] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit behind the data. At num = 55 they fill the block
  // exactly; at num = 56 the length moves to an extra block.
  if (ctx->num + 1 > SM3_CBLOCK - 8) {
    std::memset(ctx->block + ctx->num + 1, 0, SM3_CBLOCK - ctx->num - 1);
    CompressBlock(ctx->digest, ctx->block);
    std::memset(ctx->block, 0, SM3_CBLOCK - 8);
  } else {
    std::memset(ctx->block + ctx->num + 1, 0, SM3_CBLOCK - 8 - ctx->num - 1);
  }
  StoreBe64(ctx->block + SM3_CBLOCK - 8, bits);
  CompressBlock(ctx->digest, ctx->block);
  for (unsigned i = 0; i < 8; ++i) StoreBe32(md + 4 * i, ctx->digest[i]);
  return 1;
}

// Resumes from 32 big-endian bytes; count is the number of bytes already hashed, in whole blocks
// of 64.
void SM3_SetIv(SM3_CTX* ctx, const u8* iv, u32 count) {
  for (unsigned i = 0; i < 8; ++i) ctx->digest[i] = LoadBe32(iv + 4 * i);
  ctx->nblocks = count / SM3_CBLOCK;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->num = 0;
}

// Exports the unpadded chaining value, then resets the context. Bytes still buffered are neither
// exported nor counted.
void SM3_GetIv(SM3_CTX* ctx, u8* out, u32* pCount) {
  for (unsigned i = 0; i < 8; ++i) StoreBe32(out + 4 * i, ctx->digest[i]);
  if (pCount) *pCount = ctx->nblocks * static_cast<u32>(SM3_CBLOCK);
  SM3_Init(ctx);
}

namespace {

SM3_CTX* Sm3(void* state) { return static_cast<SM3_CTX*>(state); }

}  // namespace

const DigestOps kSm3Ops = {
    [](void* s, u32, u8) { SM3_Init(Sm3(s)); },
    [](void* s, const void* data, std::size_t len) { SM3_Update(Sm3(s), data, len); },
    [](void* s, u8* out) { SM3_Final(out, Sm3(s)); },
    [](void* s, u8* out, u32* pCount) { SM3_GetIv(Sm3(s), out, pCount); },
    [](void* s, const u8* iv, u32 count) { SM3_SetIv(Sm3(s), iv, count); },
    sizeof(SM3_CTX),
};

}  // namespace kvcrypto
