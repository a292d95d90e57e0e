// RC2 (RFC 2268): 64-bit block of four little-endian 16-bit words, key
// expansion with effective key bits, and ECB and CBC over whole blocks.
#include <cstring>

#include "KvBlockCipher.h"
#include "KvBlockMode.h"
#include "KvCore.h"

namespace kvcrypto {
namespace {

// RFC 2268 section 2: PITABLE, a permutation of 0..255 derived from pi.
constexpr u8 key_table[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// Runs at compile time for the static_assert below. A repeated value finds its seen slot already
// set, and 256 distinct bytes must cover 0..255 exactly once.
constexpr bool TableIsPermutation() {
  bool seen[256] = {};
  for (u8 v : key_table) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(TableIsPermutation(), "RC2 PITABLE");

// The expanded key K[0..63] as the schedule holds it.
struct Rc2Key {
  // One 16-bit word per u32, upper half zero. The destructor wipes the words on every way out of
  // ExpandKey and Run, so neither clears them by hand.
  u32 k[64];
  ~Rc2Key() { KvMemSafeClear(k, sizeof k); }
};

// Both rotations need v below 0x10000, since higher bits would be shifted down into the result.
// Rol16(0x8001, 1) is (0x10002 | 1) & 0xffff = 0x0003, and Ror16(0x0003, 1) gives 0x8001 back.
inline u32 Rol16(u32 v, unsigned n) { return ((v << n) | (v >> (16 - n))) & 0xffff; }
inline u32 Ror16(u32 v, unsigned n) { return ((v >> n) | (v << (16 - n))) & 0xffff; }

constexpr unsigned kMixShift[4] = {1, 2, 3, 5};

// RFC 2268 section 3: five mixing rounds, a mashing round, six mixing
// rounds, a mashing round, five mixing rounds. The block is two 32-bit words
// holding R[0..3] little-endian.
void RC2_encrypt(u32* data, const u32* key) {
  u32 r[4] = {data[0] & 0xffff, data[0] >> 16, data[1] & 0xffff, data[1] >> 16};
  unsigned j = 0;
  // Sixteen rounds of four words use key[0] to key[63] once each, in order.
  for (unsigned round = 0; round < 16; ++round) {
    for (unsigned i = 0; i < 4; ++i) {
      // Indices wrap modulo 4, so for i = 0 these are r[3], r[2] and r[1]. Words are updated in
      // place, and later words of a round mix in the new values of earlier ones.
      const u32 a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      r[i] = Rol16((r[i] + key[j++] + (a & b) + (~a & c)) & 0xffff, kMixShift[i]);
    }
    // Counting from 0, mashing follows rounds 4 and 10, which gives the 5-6-5 split. The low six
    // bits of the neighbouring word select the key word.
    if (round == 4 || round == 10)
      for (unsigned i = 0; i < 4; ++i) r[i] = (r[i] + key[r[(i + 3) & 3] & 63]) & 0xffff;
  }
  data[0] = r[0] | (r[1] << 16);
  data[1] = r[2] | (r[3] << 16);
}

// RFC 2268 section 4: the inverse, rounds and words in reverse order.
void RC2_decrypt(u32* data, const u32* key) {
  u32 r[4] = {data[0] & 0xffff, data[0] >> 16, data[1] & 0xffff, data[1] >> 16};
  // Signed, because the last step leaves it at -1.
  int j = 63;
  for (int round = 15; round >= 0; --round) {
    for (int i = 3; i >= 0; --i) {
      const u32 a = r[(i + 3) & 3], b = r[(i + 2) & 3], c = r[(i + 1) & 3];
      // Undoes the encryption step backwards: rotate right first, then subtract what was added.
      // The subtraction may wrap below zero; the mask reduces it modulo 2^16.
      r[i] = (Ror16(r[i], kMixShift[i]) - key[j--] - (a & b) - (~a & c)) & 0xffff;
    }
    // Encryption mashed between rounds 4 and 5 and between 10 and 11, so the undoing comes right
    // after rounds 5 and 11 are reversed. Going from word 3 down to 0 lets each word see the
    // neighbour value that encryption used.
    if (round == 5 || round == 11)
      for (int i = 3; i >= 0; --i) r[i] = (r[i] - key[r[(i + 3) & 3] & 63]) & 0xffff;
  }
  data[0] = r[0] | (r[1] << 16);
  data[1] = r[2] | (r[3] << 16);
}

inline u32 LoadLe32(const u8* p) {
  // The casts come before the shifts because a plain u8 promotes to int, where a shift by 24 could
  // reach the sign bit.
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

inline void StoreLe32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

using BlockFunction = void (*)(u32*, const u32*);

void RC2_ecb_cipher(const u8* in, u8* out, const u32* key, BlockFunction fn) {
  // The whole block is loaded before anything is stored, so in and out may be the same buffer
  // here.
  u32 data[2] = {LoadLe32(in), LoadLe32(in + 4)};
  fn(data, key);
  StoreLe32(out, data[0]);
  StoreLe32(out + 4, data[1]);
}

// RFC 2268 section 2 with effective key bits t1.
u32 ExpandKey(const u8* key, u32 keyLen, u32 t1, u8* schedule) {
  if (!key || !schedule || keyLen < 1 || t1 < 1 || t1 > 1024) return KV_ERR_BAD_ARGUMENT;
  const u32 t = keyLen > 128 ? 128 : keyLen;
  u8 l[128];
  std::memcpy(l, key, t);
  // Stretches the key to 128 bytes, each new byte depending on the one before it and the one t
  // places back. A 128-byte key skips the loop.
  for (u32 i = t; i < 128; ++i) l[i] = key_table[(l[i - 1] + l[i - t]) & 0xff];
  const u32 t8 = (t1 + 7) / 8;
  // Keeps just the effective bits of the top byte. For t1 = 63, t8 is 8 and tm is 0xff >> 1 =
  // 0x7f; for t1 = 64, tm is 0xff.
  const u32 tm = 0xffu >> (8 * t8 - t1);
  l[128 - t8] = key_table[l[128 - t8] & tm];
  // Rebuilds the lower bytes downwards from the last t8 bytes, which limits the key strength to t1
  // bits. With t8 = 8 it starts at l[119] from l[120] and l[127]. With t8 = 128 the index starts
  // at -1 and nothing runs, hence the signed type.
  for (int i = 127 - static_cast<int>(t8); i >= 0; --i) l[i] = key_table[l[i + 1] ^ l[i + t8]];
  Rc2Key expanded;
  for (u32 i = 0; i < 64; ++i) expanded.k[i] = l[2 * i] | (static_cast<u32>(l[2 * i + 1]) << 8);
  // The schedule is a memory image of the words in host byte order. Run copies it back the same
  // way, so the caller's buffer needs no alignment.
  std::memcpy(schedule, expanded.k, KV_RC2_SCHEDULE_BYTES);
  KvMemSafeClear(l, sizeof l);
  return KV_OK;
}

u32 Run(const u8* schedule, const u8* in, u32 len, u32 cbc, const u8* iv, u32 decrypt, u8* out) {
  // Empty input and partial blocks are refused; no padding is added or removed at this level.
  if (!schedule || !in || !out || len == 0 || len % 8 != 0) return KV_ERR_BAD_ARGUMENT;
  Rc2Key key;
  std::memcpy(key.k, schedule, sizeof key.k);
  const auto enc = [&key](const u8* src, u8* dst) { RC2_ecb_cipher(src, dst, key.k, RC2_encrypt); };
  const auto dec = [&key](const u8* src, u8* dst) { RC2_ecb_cipher(src, dst, key.k, RC2_decrypt); };
  ModeRun<8>(cbc, decrypt, iv, in, out, len, enc, dec);
  return KV_OK;
}

}  // namespace
}  // namespace kvcrypto

extern "C" {

u32 KvRC2SetKeyBits(const u8* key, u32 keyLen, u32 effectiveBits, u8* schedule) {
  return kvcrypto::ExpandKey(key, keyLen, effectiveBits, schedule);
}

u32 KvRC2SetKey(const u8* key, u32 keyLen, u8* schedule) {
  // Uses every key bit: 16 bytes give 128 effective bits, and anything from 128 bytes up gives
  // 1024, the highest value ExpandKey accepts. A zero length becomes zero bits and is rejected
  // there.
  const u32 t = keyLen > 128 ? 128 : keyLen;
  return kvcrypto::ExpandKey(key, keyLen, 8 * t, schedule);
}

u32 KvRC2EncEcb(const u8* schedule, const u8* in, u32 len, u8* out) {
  // The literals are the cbc flag, the unused iv and the decrypt flag; the three functions below
  // differ from this one in these arguments alone.
  return kvcrypto::Run(schedule, in, len, 0, nullptr, 0, out);
}

u32 KvRC2DecEcb(const u8* schedule, const u8* in, u32 len, u8* out) {
  return kvcrypto::Run(schedule, in, len, 0, nullptr, 1, out);
}

u32 KvRC2EncCbc(const u8* schedule, const u8* in, u32 len, const u8* iv, u8* out) {
  return kvcrypto::Run(schedule, in, len, 1, iv, 0, out);
}

u32 KvRC2DecCbc(const u8* schedule, const u8* in, u32 len, const u8* iv, u8* out) {
  return kvcrypto::Run(schedule, in, len, 1, iv, 1, out);
}

}  // extern "C"
