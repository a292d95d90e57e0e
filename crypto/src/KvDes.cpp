// DES (FIPS 46-3) and 3DES in EDE form (SP 800-67) over whole 8-byte blocks.
// The standard's tables below are the source of truth: the round works on
// S-box/P tables derived from them at compile time, and the fast forms of IP,
// FP and E are checked against them by static_assert.
#include <array>
#include <cstring>

#include "KvBlockCipher.h"
#include "KvBlockMode.h"
#include "KvCore.h"

namespace {

using kvcrypto::LoadBe32;
using kvcrypto::StoreBe32;

// FIPS 46-3: initial permutation, its inverse, expansion E and permutation P
// (bit 1 is the most significant bit).
constexpr u8 gs_ip[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                          62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                          57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                          61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 gs_fp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                          38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                          36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                          34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr u8 gs_e[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                         12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                         22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr u8 gs_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                         2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// FIPS 46-3: S1 to S8, each four rows of sixteen.
constexpr u8 gs_sBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3, 15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9, 3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6, 9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1, 7, 10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0, 15, 10, 3, 9,  8,  6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4, 14, 7, 5, 11, 10, 15, 4,  2,  7, 12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5, 2, 8, 12, 3,  7,  0,  4, 10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7, 6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1, 10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8, 10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9, 2,  7,  11, 4,  1,  9,  12, 14, 2,  0, 6, 10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4, 10, 8,  13, 15, 12, 9,  0,  3,  5,  6, 11},
};

// FIPS 46-3 key schedule: permuted choices 1 and 2 and the left shifts.
constexpr u8 gs_pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                           10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                           63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                           14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 gs_pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                           26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                           51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr u8 gs_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Picks bit table[i] (1 = most significant of inBits) of in as output bit i.
constexpr u64 Permute(u64 in, const u8* table, unsigned outBits, unsigned inBits) {
  u64 out = 0;
  for (unsigned i = 0; i < outBits; ++i)
    out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
  return out;
}

// A bit selection split by input byte: since every output bit is one input
// bit, the selection of a whole input is the OR of the selections of its
// bytes, each looked up in a table made at compile time from Permute.
template <size_t kInBytes>
using ByteSelection = std::array<std::array<u64, 256>, kInBytes>;

template <size_t kInBytes>
constexpr ByteSelection<kInBytes> MakeByteSelection(const u8* table, unsigned outBits) {
  ByteSelection<kInBytes> sel{};
  for (unsigned j = 0; j < kInBytes; ++j)
    for (unsigned v = 0; v < 256; ++v)
      sel[j][v] = Permute(u64{v} << (8 * (kInBytes - 1 - j)), table, outBits, 8 * kInBytes);
  return sel;
}

template <size_t kInBytes>
inline u64 Select(const ByteSelection<kInBytes>& sel, u64 in) {
  u64 out = 0;
  for (unsigned j = 0; j < kInBytes; ++j) out |= sel[j][(in >> (8 * (kInBytes - 1 - j))) & 0xFF];
  return out;
}

constexpr ByteSelection<8> kPc1 = MakeByteSelection<8>(gs_pc1, 56);
constexpr ByteSelection<7> kPc2 = MakeByteSelection<7>(gs_pc2, 48);

// Swap-move forms of IP and FP on the two big-endian halves of a block.
struct Halves {
  u32 l, r;
};
constexpr void SwapMove(u32& a, u32& b, unsigned shift, u32 mask) {
  const u32 t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}
constexpr Halves FastIp(u32 l, u32 r) {
  SwapMove(l, r, 4, 0x0f0f0f0fu);
  SwapMove(l, r, 16, 0x0000ffffu);
  SwapMove(r, l, 2, 0x33333333u);
  SwapMove(r, l, 8, 0x00ff00ffu);
  SwapMove(l, r, 1, 0x55555555u);
  return {l, r};
}
constexpr Halves FastFp(u32 l, u32 r) {
  SwapMove(l, r, 1, 0x55555555u);
  SwapMove(r, l, 8, 0x00ff00ffu);
  SwapMove(r, l, 2, 0x33333333u);
  SwapMove(l, r, 16, 0x0000ffffu);
  SwapMove(l, r, 4, 0x0f0f0f0fu);
  return {l, r};
}

// Bit permutations made of XOR swaps are linear, so agreement on the 64
// unit vectors proves agreement everywhere.
constexpr bool FastFormsMatchTables() {
  for (unsigned bit = 0; bit < 64; ++bit) {
    const u64 x = u64{1} << bit;
    const Halves ip = FastIp(static_cast<u32>(x >> 32), static_cast<u32>(x));
    if (((u64{ip.l} << 32) | ip.r) != Permute(x, gs_ip, 64, 64)) return false;
    const Halves fp = FastFp(static_cast<u32>(x >> 32), static_cast<u32>(x));
    if (((u64{fp.l} << 32) | fp.r) != Permute(x, gs_fp, 64, 64)) return false;
  }
  // E takes the 6-bit groups starting at bits 32, 4, 8, ... 28 (cyclic): the
  // round reads them from R rotated right by 1 (odd groups) and left by 3.
  for (unsigned j = 0; j < 8; ++j)
    for (unsigned i = 0; i < 6; ++i)
      if (gs_e[6 * j + i] != (4 * j + i + 31) % 32 + 1) return false;
  return true;
}
static_assert(FastFormsMatchTables(), "DES IP, FP and E");

// SP[j][x]: P applied to the output of S-box j for the 6-bit input x.
using SpTables = std::array<std::array<u32, 64>, 8>;
constexpr SpTables MakeSpTables() {
  SpTables sp{};
  for (unsigned j = 0; j < 8; ++j)
    for (unsigned x = 0; x < 64; ++x) {
      const unsigned row = ((x >> 4) & 2) | (x & 1);
      const unsigned col = (x >> 1) & 15;
      const u64 s = static_cast<u64>(gs_sBox[j][row * 16 + col]) << (28 - 4 * j);
      sp[j][x] = static_cast<u32>(Permute(s, gs_p, 32, 32));
    }
  return sp;
}
constexpr SpTables kSp = MakeSpTables();

inline u32 RoundF(u32 r, const u32* k) {
  const u32 a = ((r >> 1) | (r << 31)) ^ k[0];
  const u32 b = ((r << 3) | (r >> 29)) ^ k[1];
  return kSp[0][(a >> 26) & 63] ^ kSp[2][(a >> 18) & 63] ^ kSp[4][(a >> 10) & 63] ^
         kSp[6][(a >> 2) & 63] ^ kSp[1][(b >> 26) & 63] ^ kSp[3][(b >> 18) & 63] ^
         kSp[5][(b >> 10) & 63] ^ kSp[7][(b >> 2) & 63];
}

// Round keys of up to three DES stages; each round key is two words holding
// the odd and even 6-bit groups at the positions RoundF reads them from.
struct DesKeys {
  u32 k[48][2];
  unsigned stages;
  ~DesKeys() { KvMemSafeClear(k, sizeof k); }
};

// The 16 round keys of one DES key, in encryption or decryption order.
void ExpandOne(const u8* key, bool decrypt, u32 (*out)[2]) {
  const u64 whole = (u64{LoadBe32(key)} << 32) | LoadBe32(key + 4);
  const u64 cd = Select(kPc1, whole);  // drops the parity bits
  u32 c = static_cast<u32>(cd >> 28), d = static_cast<u32>(cd & 0x0fffffffu);
  for (unsigned round = 0; round < 16; ++round) {
    const unsigned s = gs_shifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
    const u64 k = Select(kPc2, (u64{c} << 28) | d);
    u32 odd = 0, even = 0;
    for (unsigned j = 0; j < 8; j += 2) {
      odd |= static_cast<u32>((k >> (42 - 6 * j)) & 63) << (26 - 4 * j);
      even |= static_cast<u32>((k >> (36 - 6 * j)) & 63) << (26 - 4 * j);
    }
    u32* slot = out[decrypt ? 15 - round : round];
    slot[0] = odd;
    slot[1] = even;
  }
}

// id 1: one stage; 2 and 4: EDE, E_K3(D_K2(E_K1(x))), decrypted as
// D_K1(E_K2(D_K3(x))). Two-key 3DES uses K1 as K3.
void ExpandKeys(u32 id, const u8* key, bool decrypt, DesKeys* keys) {
  if (id == 1) {
    keys->stages = 1;
    ExpandOne(key, decrypt, keys->k);
    return;
  }
  const u8* k1 = key;
  const u8* k2 = key + 8;
  const u8* k3 = id == 4 ? key + 16 : key;
  keys->stages = 3;
  ExpandOne(decrypt ? k3 : k1, decrypt, keys->k);
  ExpandOne(k2, !decrypt, keys->k + 16);
  // With two keys the outer stages run the same key the same way: its round
  // keys are taken over rather than made a second time.
  if (k3 == k1)
    std::memcpy(keys->k + 32, keys->k, 16 * sizeof keys->k[0]);
  else
    ExpandOne(decrypt ? k1 : k3, decrypt, keys->k + 32);
}

// IP, 16 rounds per stage (the output swap of one stage and the FP/IP
// between stages cancel into a swap of the halves), FP.
void CryptBlock(const DesKeys& keys, const u8* in, u8* out) {
  Halves h = FastIp(LoadBe32(in), LoadBe32(in + 4));
  u32 l = h.l, r = h.r;
  const u32(*k)[2] = keys.k;
  for (unsigned stage = 0; stage < keys.stages; ++stage) {
    for (unsigned round = 0; round < 16; round += 2, k += 2) {
      l ^= RoundF(r, k[0]);
      r ^= RoundF(l, k[1]);
    }
    const u32 t = l;
    l = r;
    r = t;
  }
  h = FastFp(l, r);
  StoreBe32(out, h.l);
  StoreBe32(out + 4, h.r);
}

}  // namespace

extern "C" u32 DesEncDec(u32 id, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in,
                         u32 inLen, u8* out, u32* pOutLen) {
  // The facade has checked every argument; these guards keep a direct call
  // from reading through a null pointer.
  if (!key || !in || !out || !pOutLen || (id != 1 && id != 2 && id != 4)) return KV_ERR_BAD_ARGUMENT;
  DesKeys keys;
  ExpandKeys(id, key, decrypt != 0, &keys);
  const auto block = [&keys](const u8* src, u8* dst) { CryptBlock(keys, src, dst); };
  kvcrypto::ModeRun<8>(cbc, decrypt, iv, in, out, inLen, block, block);
  *pOutLen = inLen;
  return KV_OK;
}
