// AES (FIPS-197) with the usual 32-bit round tables, the equivalent inverse
// cipher for decryption (FIPS-197 section 5.3.5), ECB and CBC over whole
// blocks, and the AES CBC-MAC with ISO/IEC 9797-1 padding method 2. The
// tables are derived at compile time from the FIPS-197 S-box.
#include <array>
#include <cstring>

#include "KvBlockCipher.h"
#include "KvBlockMode.h"
#include "KvCore.h"

namespace {

using kvcrypto::LoadBe32;
using kvcrypto::StoreBe32;

// FIPS-197, figure 7.
constexpr u8 kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (FIPS-197 4.2).
constexpr u32 GfMul(u32 a, u32 b) {
  // Shift-and-add without carries: a is doubled for each bit of b, and 0x11b both clears bit 8 and
  // folds it back, so a stays within a byte. For GfMul(0x80, 2), a becomes 0x100 ^ 0x11b = 0x1b,
  // which the next pass adds to the product.
  u32 product = 0;
  for (; b; b >>= 1) {
    if (b & 1) product ^= a;
    a = (a << 1) ^ ((a & 0x80) ? 0x11b : 0);
  }
  return product & 0xff;
}

constexpr std::array<u8, 256> MakeInverseSbox() {
  std::array<u8, 256> inv{};
  // Writes the index at the position of its S-box value: kSbox[0] is 0x63, so inv[0x63] is 0.
  for (u32 i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<u8>(i);
  return inv;
}
constexpr std::array<u8, 256> kInvSbox = MakeInverseSbox();

// A value listed twice in kSbox means another value is missing, whose inverse entry stays 0 and
// fails this round trip. A typing slip of that kind therefore stops the build; two swapped entries
// would still pass.
constexpr bool SboxIsPermutation() {
  for (u32 i = 0; i < 256; ++i)
    if (kSbox[kInvSbox[i]] != i) return false;
  return true;
}
static_assert(SboxIsPermutation(), "AES S-box");

// n must lie in 1 to 31, since 0 would shift left by 32. MakeTable calls it with 8, 16 or 24 only.
constexpr u32 RotrC(u32 v, unsigned n) { return (v >> n) | (v << (32 - n)); }
constexpr u32 Word(u32 b0, u32 b1, u32 b2, u32 b3) { return (b0 << 24) | (b1 << 16) | (b2 << 8) | b3; }

using Table = std::array<u32, 256>;
// Te0: SubBytes then the MixColumns column (2, 1, 1, 3); Td0: InvSubBytes
// then the InvMixColumns column (e, 9, d, b); Te1-3 and Td1-3 are their byte
// rotations; Te4 and Td4 repeat the (inverse) S-box in every byte.
enum TableKind { kEnc, kDec };
constexpr Table MakeTable(TableKind kind, unsigned rotation) {
  Table t{};
  for (u32 x = 0; x < 256; ++x) {
    const u32 s = kind == kEnc ? kSbox[x] : kInvSbox[x];
    // One lookup does the byte substitution and the column multiplication together. For x = 0, s
    // is 0x63, its double is 0xc6 and its triple 0xa5, so Te0[0] is 0xc66363a5 and Te1[0], rotated
    // by one byte, is 0xa5c66363.
    u32 w = kind == kEnc ? Word(GfMul(s, 2), s, s, GfMul(s, 3))
                         : Word(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11));
    // Here 4 is a selector for the plain S-box tables and not a rotation count; 1 to 3 are byte
    // rotations and 0 leaves the word as it is.
    if (rotation == 4)
      w = Word(s, s, s, s);
    else if (rotation)
      w = RotrC(w, 8 * rotation);
    t[x] = w;
  }
  return t;
}
constexpr Table s_u4Te0 = MakeTable(kEnc, 0), s_u4Te1 = MakeTable(kEnc, 1),
                s_u4Te2 = MakeTable(kEnc, 2), s_u4Te3 = MakeTable(kEnc, 3),
                s_u4Te4 = MakeTable(kEnc, 4);
constexpr Table s_u4Td0 = MakeTable(kDec, 0), s_u4Td1 = MakeTable(kDec, 1),
                s_u4Td2 = MakeTable(kDec, 2), s_u4Td3 = MakeTable(kDec, 3),
                s_u4Td4 = MakeTable(kDec, 4);

// FIPS-197 5.2: Rcon[i] = x^(i-1) in the top byte.
constexpr u32 s_u4rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                              0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

// The answer 0 marks an unsupported key size, and ValidKey relies on it.
u32 RoundsFor(u32 keyBits) {
  switch (keyBits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

u32 SubWord(u32 w) {
  // Te4 holds the S-box value in all four bytes, so a mask puts it in its place without a shift.
  return (s_u4Te4[w >> 24] & 0xff000000u) ^ (s_u4Te4[(w >> 16) & 0xff] & 0x00ff0000u) ^
         (s_u4Te4[(w >> 8) & 0xff] & 0x0000ff00u) ^ (s_u4Te4[w & 0xff] & 0x000000ffu);
}

// FIPS-197 5.2 key expansion.
void ExpandEncrypt(const u8* key, u32 keyBits, BlkAesKeyTag* schedule) {
  // The caller must have passed ValidKey: a key size of 0 would make nk 0 and i % nk a division by
  // zero. The loop fills 4 * (rounds + 1) words, which is 44 for a 128-bit key and 60 for a
  // 256-bit key.
  const u32 rounds = RoundsFor(keyBits);
  const u32 nk = keyBits / 32;
  u32* w = schedule->roundKeys;
  for (u32 i = 0; i < nk; ++i) w[i] = LoadBe32(key + 4 * i);
  for (u32 i = nk; i < 4 * (rounds + 1); ++i) {
    u32 temp = w[i - 1];
    // At the start of each group of nk words the previous word is rotated left by one byte,
    // substituted and mixed with a round constant. A 128-bit key uses the most constants: its last
    // such i is 40, which reads s_u4rcon[9], the final entry. The extra substitution in the other
    // branch applies to 256-bit keys alone, where nk is 8.
    if (i % nk == 0)
      temp = SubWord((temp << 8) | (temp >> 24)) ^ s_u4rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = SubWord(temp);
    w[i] = w[i - nk] ^ temp;
  }
  schedule->rounds = rounds;
}

// FIPS-197 5.3.5: round keys in reverse order, InvMixColumns applied to all
// but the first and the last.
void ExpandDecrypt(const u8* key, u32 keyBits, BlkAesKeyTag* schedule) {
  ExpandEncrypt(key, keyBits, schedule);
  u32* rk = schedule->roundKeys;
  const u32 rounds = schedule->rounds;
  // Swaps whole round keys of four words and keeps the word order inside each. With 10 rounds,
  // words 0-3 trade places with 40-43, and the loop stops when i and j meet at 20, leaving the
  // middle round key in place.
  for (u32 i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
    for (u32 k = 0; k < 4; ++k) {
      const u32 t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  // The Td tables undo the S-box before they multiply, so each byte first goes through Te4; the
  // two substitutions cancel and only InvMixColumns remains. The bounds leave out the first and
  // last round keys, which DecryptBlock adds outside its table rounds.
  for (u32 i = 4; i < 4 * rounds; ++i) {
    const u32 w = rk[i];
    rk[i] = s_u4Td0[s_u4Te4[w >> 24] & 0xff] ^ s_u4Td1[s_u4Te4[(w >> 16) & 0xff] & 0xff] ^
            s_u4Td2[s_u4Te4[(w >> 8) & 0xff] & 0xff] ^ s_u4Td3[s_u4Te4[w & 0xff] & 0xff];
  }
}

// The last round has no column mixing, so it takes bare S-box bytes from t4. The order in which
// the caller passes a to d performs the row shift, which lets both directions share this function.
inline u32 LastRound(const Table& t4, u32 a, u32 b, u32 c, u32 d, u32 key) {
  return (t4[a >> 24] & 0xff000000u) ^ (t4[(b >> 16) & 0xff] & 0x00ff0000u) ^
         (t4[(c >> 8) & 0xff] & 0x0000ff00u) ^ (t4[d & 0xff] & 0x000000ffu) ^ key;
}

void EncryptBlock(const BlkAesKeyTag& ks, const u8* in, u8* out) {
  const u32* rk = ks.roundKeys;
  // The whole input is loaded before any output is written, so in and out may be the same buffer;
  // MacBlocks and MacPaddedTail depend on that.
  u32 s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  u32 s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  // Runs rounds - 1 times, nine for a 128-bit key; the round without column mixing follows the
  // loop.
  for (u32 round = 1; round < ks.rounds; ++round) {
    rk += 4;
    // Taking the top byte from s0, the next from s1, then s2 and s3 is the row shift. All four
    // results go to temporaries because each of them still needs the old s0 to s3.
    const u32 t0 = s_u4Te0[s0 >> 24] ^ s_u4Te1[(s1 >> 16) & 0xff] ^ s_u4Te2[(s2 >> 8) & 0xff] ^
                   s_u4Te3[s3 & 0xff] ^ rk[0];
    const u32 t1 = s_u4Te0[s1 >> 24] ^ s_u4Te1[(s2 >> 16) & 0xff] ^ s_u4Te2[(s3 >> 8) & 0xff] ^
                   s_u4Te3[s0 & 0xff] ^ rk[1];
    const u32 t2 = s_u4Te0[s2 >> 24] ^ s_u4Te1[(s3 >> 16) & 0xff] ^ s_u4Te2[(s0 >> 8) & 0xff] ^
                   s_u4Te3[s1 & 0xff] ^ rk[2];
    const u32 t3 = s_u4Te0[s3 >> 24] ^ s_u4Te1[(s0 >> 16) & 0xff] ^ s_u4Te2[(s1 >> 8) & 0xff] ^
                   s_u4Te3[s2 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  StoreBe32(out, LastRound(s_u4Te4, s0, s1, s2, s3, rk[0]));
  StoreBe32(out + 4, LastRound(s_u4Te4, s1, s2, s3, s0, rk[1]));
  StoreBe32(out + 8, LastRound(s_u4Te4, s2, s3, s0, s1, rk[2]));
  StoreBe32(out + 12, LastRound(s_u4Te4, s3, s0, s1, s2, rk[3]));
}

// Needs a schedule made by ExpandDecrypt. With its reversed and transformed round keys, decryption
// runs through the same sequence of steps as EncryptBlock.
void DecryptBlock(const BlkAesKeyTag& ks, const u8* in, u8* out) {
  const u32* rk = ks.roundKeys;
  u32 s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  u32 s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  for (u32 round = 1; round < ks.rounds; ++round) {
    rk += 4;
    // The source columns run s0, s3, s2, s1, opposite to encryption, because the inverse cipher
    // shifts the rows the other way.
    const u32 t0 = s_u4Td0[s0 >> 24] ^ s_u4Td1[(s3 >> 16) & 0xff] ^ s_u4Td2[(s2 >> 8) & 0xff] ^
                   s_u4Td3[s1 & 0xff] ^ rk[0];
    const u32 t1 = s_u4Td0[s1 >> 24] ^ s_u4Td1[(s0 >> 16) & 0xff] ^ s_u4Td2[(s3 >> 8) & 0xff] ^
                   s_u4Td3[s2 & 0xff] ^ rk[1];
    const u32 t2 = s_u4Td0[s2 >> 24] ^ s_u4Td1[(s1 >> 16) & 0xff] ^ s_u4Td2[(s0 >> 8) & 0xff] ^
                   s_u4Td3[s3 & 0xff] ^ rk[2];
    const u32 t3 = s_u4Td0[s3 >> 24] ^ s_u4Td1[(s2 >> 16) & 0xff] ^ s_u4Td2[(s1 >> 8) & 0xff] ^
                   s_u4Td3[s0 & 0xff] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  StoreBe32(out, LastRound(s_u4Td4, s0, s3, s2, s1, rk[0]));
  StoreBe32(out + 4, LastRound(s_u4Td4, s1, s0, s3, s2, rk[1]));
  StoreBe32(out + 8, LastRound(s_u4Td4, s2, s1, s0, s3, rk[2]));
  StoreBe32(out + 12, LastRound(s_u4Td4, s3, s2, s1, s0, rk[3]));
}

// A schedule on the stack that is wiped when it goes out of scope.
struct Schedule {
  BlkAesKeyTag ks{};
  Schedule(const u8* key, u32 keyBits, bool decrypt) {
    if (decrypt)
      ExpandDecrypt(key, keyBits, &ks);
    else
      ExpandEncrypt(key, keyBits, &ks);
  }
  ~Schedule() { KvMemSafeClear(&ks, sizeof ks); }
  // Copying is deleted so that the round keys exist in one object, which its destructor wipes.
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
};

// Has to be checked before a schedule is expanded, because the expansion functions do not test the
// key or its size themselves.
bool ValidKey(const u8* key, u32 keyBits) { return key && RoundsFor(keyBits) != 0; }

// ECB or CBC with a fresh schedule; chain is the CBC chaining value (null for
// ECB).
u32 RunMode(u8* out, const u8* in, u32 len, u8* chain, const u8* key, u32 keyBits, bool decrypt) {
  // Runs before the Schedule is built, so a bad key size never reaches the expansion. The length
  // is handed on as it is; it should be a multiple of 16, which AesEncDec enforces for its
  // callers.
  if (!out || !in || !ValidKey(key, keyBits)) return KV_ERR_BAD_ARGUMENT;
  const Schedule s(key, keyBits, decrypt);
  const auto enc = [&s](const u8* src, u8* dst) { EncryptBlock(s.ks, src, dst); };
  const auto dec = [&s](const u8* src, u8* dst) { DecryptBlock(s.ks, src, dst); };
  // A null chain selects ECB, which is why the CBC entry points refuse a null iv before they call
  // this function.
  if (!chain) {
    if (decrypt)
      kvcrypto::EcbRun<16>(in, out, len, dec);
    else
      kvcrypto::EcbRun<16>(in, out, len, enc);
  } else if (decrypt) {
    kvcrypto::CbcDecryptRun<16>(in, out, len, chain, dec);
  } else {
    kvcrypto::CbcEncryptRun<16>(in, out, len, chain, enc);
  }
  return KV_OK;
}

// CBC-MAC over the whole blocks of data: mac = E(mac XOR block).
void MacBlocks(const BlkAesKeyTag& ks, u8* mac, const u8* data, u32 len) {
  // The value already in mac is the starting chaining value, so a message can be continued over
  // several calls that are split at block boundaries. len - i cannot go below zero, as i advances
  // only while 16 bytes remain. With len 40 two blocks are absorbed and 8 bytes are left to the
  // caller.
  for (u32 i = 0; len - i >= 16; i += 16) {  // i + 16 could wrap near 4 GiB
    for (u32 j = 0; j < 16; ++j) mac[j] ^= data[i + j];
    EncryptBlock(ks, mac, mac);
  }
}

// ISO/IEC 9797-1 padding method 2 for the tail of rem (< 16) bytes: XOR it
// and 0x80 into mac and encrypt once more.
void MacPaddedTail(const BlkAesKeyTag& ks, u8* mac, const u8* tail, u32 rem) {
  // The zero bytes of the padding need no code, since XOR with zero changes nothing. With rem 0
  // the tail is not read and 0x80 lands in mac[0], which adds a full padding block; with rem 15 it
  // lands in mac[15]. A rem of 16 would write past the MAC.
  for (u32 j = 0; j < rem; ++j) mac[j] ^= tail[j];
  mac[rem] ^= 0x80;
  EncryptBlock(ks, mac, mac);
}

}  // namespace

extern "C" {

void vAesSetKey(const u8* key, BlkAesKeyTag* schedule, u32 keyBits, u32 decrypt) {
  // There is no result code: on a bad argument the schedule is left exactly as it was.
  if (!schedule || !ValidKey(key, keyBits)) return;
  if (decrypt)
    ExpandDecrypt(key, keyBits, schedule);
  else
    ExpandEncrypt(key, keyBits, schedule);
}

void AesSetEncryptKey(const u8* key, u32 keyBits, BlkAesKeyTag* schedule) {
  vAesSetKey(key, schedule, keyBits, 0);
}

void AesSetDecryptKey(const u8* key, u32 keyBits, BlkAesKeyTag* schedule) {
  vAesSetKey(key, schedule, keyBits, 1);
}

void vAesEncDec(u8 out[16], const u8 in[16], const BlkAesKeyTag* schedule, u32 decrypt) {
  // A zeroed schedule that was never set up has 0 rounds and is turned away here, leaving out
  // untouched. The schedule does not record its direction, so decrypt must match the value given
  // to vAesSetKey.
  if (!out || !in || !schedule || schedule->rounds > 14 || schedule->rounds < 10) return;
  if (decrypt)
    DecryptBlock(*schedule, in, out);
  else
    EncryptBlock(*schedule, in, out);
}

void AesEncrypt(const u8 in[16], u8 out[16], const BlkAesKeyTag* schedule) {
  vAesEncDec(out, in, schedule, 0);
}

void AesDecrypt(const u8 in[16], u8 out[16], const BlkAesKeyTag* schedule) {
  vAesEncDec(out, in, schedule, 1);
}

u32 AesEncEcb(u8* out, const u8* in, u32 len, const u8* key, u32 keyBits) {
  return RunMode(out, in, len, nullptr, key, keyBits, false);
}

u32 AesDecEcb(u8* out, const u8* in, u32 len, const u8* key, u32 keyBits) {
  return RunMode(out, in, len, nullptr, key, keyBits, true);
}

u32 AesEncCbc(u8* out, const u8* in, u32 len, u8 iv[16], const u8* key, u32 keyBits) {
  // Without this test a null iv would reach RunMode as a null chain and silently select ECB.
  if (!iv) return KV_ERR_BAD_ARGUMENT;
  return RunMode(out, in, len, iv, key, keyBits, false);
}

u32 AesDecCbc(u8* out, const u8* in, u32 len, u8 iv[16], const u8* key, u32 keyBits) {
  if (!iv) return KV_ERR_BAD_ARGUMENT;
  return RunMode(out, in, len, iv, key, keyBits, true);
}

u32 AesEncDec(u32 id, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen,
              u8* out, u32* pOutLen) {
  if (!key || !in || !out || !pOutLen || inLen == 0 || inLen % 16 != 0) return KV_ERR_BAD_ARGUMENT;
  // The chaining value is a local copy, so the caller's iv is not modified; a null iv means an
  // all-zero one.
  u8 chain[16] = {};
  if (iv) std::memcpy(chain, iv, sizeof chain);
  // The ids 8, 16 and 32 stand for the three key sizes. Any other id gives 0 bits, which RunMode
  // refuses through ValidKey.
  const u32 keyBits = id == 8 ? 128 : id == 16 ? 192 : id == 32 ? 256 : 0;
  // pOutLen is written on success only and is not read as a capacity, so out must have room for
  // inLen bytes.
  const u32 rv = RunMode(out, in, inLen, cbc ? chain : nullptr, key, keyBits, decrypt != 0);
  if (rv != KV_OK) return rv;
  *pOutLen = inLen;
  return KV_OK;
}

void AesMac(u8 mac[16], const u8* data, u32 len, const u8* key, u32 padFlag, u32 keyBits) {
  // Null data is accepted only with a length of 0. On a bad argument mac keeps its previous
  // content, and the caller gets no signal.
  if (!mac || (!data && len) || !ValidKey(key, keyBits)) return;
  const Schedule s(key, keyBits, false);
  MacBlocks(s.ks, mac, data, len);
  // For len 20 the tail starts at offset 16 and has 4 bytes. A length that is a multiple of 16
  // still gets a whole padding block. With any other padFlag only the full blocks enter the MAC.
  if (padFlag == 1) MacPaddedTail(s.ks, mac, data + (len - len % 16), len % 16);
}

u32 AesMacExtend(u8 mac[16], const u8* data, u32 len, const u8* key, u32 keyBits, u32 mode) {
  // Mode 0 pads every message, so 16 bytes take two encryptions here, while the modes below take
  // one for the same input.
  if (mode == 0) {
    AesMac(mac, data, len, key, 1, keyBits);
    return KV_OK;
  }
  if (!mac || (!data && len) || !ValidKey(key, keyBits)) return 0xFFFFFFFFu;
  // Mode 2 accepts whole blocks only; the check comes before the MAC is touched, so mac is
  // unchanged on refusal.
  if (mode == 2 && len % 16 != 0) return 0xFFFFFFFFu;
  const Schedule s(key, keyBits, false);
  MacBlocks(s.ks, mac, data, len);
  // Other modes pad only a partial tail (a zeroed block, the tail, 0x80).
  if (len % 16 != 0) MacPaddedTail(s.ks, mac, data + (len - len % 16), len % 16);
  return KV_OK;
}

}  // extern "C"
