// Digest cores in namespace kvcrypto: SM3 (GM/T 0004) and the Keccak-f[1600]
// sponge with its SHA-3 front end (FIPS 202), plus the mid-state accessors of
// every digest. MD5, SHA-1, SHA-2 and RIPEMD-160 keep OpenSSL's contexts.
//
// A SetIv accessor (ctx, iv, count) loads the chaining value, sets the
// processed length to count bytes and empties the partial block. A GetIv
// accessor (ctx, out, pCount) writes the chaining value and, when pCount is
// non-null, the processed length in bytes (low 32 bits), then re-initialises
// ctx as a fresh context of the same digest kind.
#ifndef KV_DIGEST_H
#define KV_DIGEST_H

#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstddef>

#include "KvTypes.h"

namespace kvcrypto {

// SM3 context: 104 bytes, counting processed 64-byte blocks in a u32 and the
// bytes waiting in block separately.
struct SM3_CTX {
  u32 digest[8];
  u32 nblocks;
  u8 block[64];
  u32 num;
};
static_assert(sizeof(SM3_CTX) == 104, "SM3 state travels in 104-byte fields");

constexpr std::size_t SM3_DIGEST_LENGTH = 32;
constexpr std::size_t SM3_CBLOCK = 64;

// Results 1 for success, 0 for failure (as OpenSSL's digest cores).
int SM3_Init(SM3_CTX* ctx);
int SM3_Update(SM3_CTX* ctx, const void* data, std::size_t len);
int SM3_Final(unsigned char* md, SM3_CTX* ctx);
// Compression of nblocks whole blocks into the chaining value.
void SM3_Compress(u32 digest[8], const u8* data, std::size_t nblocks);
// The SM3 counter holds blocks: SetIv keeps count / 64 of them, GetIv reports
// blocks x 64.
void SM3_SetIv(SM3_CTX* ctx, const u8* iv, u32 count);
void SM3_GetIv(SM3_CTX* ctx, u8* out, u32* pCount);

// Keccak sponge context of the SHA-3 family.
struct KECCAK1600_CTX {
  u64 A[25];    // state lanes, lane x + 5y at index x + 5y
  u64 bitsLow;  // 128-bit count of message bits fed
  u64 bitsHigh;
  u64 blockSize;  // rate in bytes: 200 - 2 x digest bytes
  u64 mdSize;     // digest bytes
  u64 num;        // bytes waiting in buf, below the rate
  u8 buf[168];
  u8 pad;  // domain byte: 0x06 SHA-3, 0x01 Keccak
};

constexpr std::size_t KECCAK1600_STATE_BYTES = 200;
constexpr u8 SHA3_PAD = 0x06;
constexpr u8 KECCAK_PAD = 0x01;

void KeccakF1600(u64 A[25]);
// Digest lengths of 16 to 99 bytes (a non-zero rate that fits buf).
int SHA3_Init(KECCAK1600_CTX* ctx, std::size_t mdBytes, u8 pad);
int SHA3_Update(KECCAK1600_CTX* ctx, const void* data, std::size_t len);
int SHA3_Final(KECCAK1600_CTX* ctx, unsigned char* out);
// Mid-state: the 200-byte FIPS 202 state string, lanes little-endian.
void SHA3_SetIv(KECCAK1600_CTX* ctx, const u8* iv, u32 count);
void SHA3_GetIv(KECCAK1600_CTX* ctx, u8* out, u32* pCount);

// Accessors of OpenSSL's contexts; the byte counts are those of their bit
// counters.
void MD5_SetIv(MD5_CTX* ctx, const u8* iv, u32 count);  // 4 words little-endian
void MD5_GetIv(MD5_CTX* ctx, u8* out, u32* pCount);
void SHA1_SetIv(SHA_CTX* ctx, const u8* iv, u32 count);  // 5 words big-endian
void SHA1_GetIv(SHA_CTX* ctx, u8* out, u32* pCount);
void SHA256_SetIv(SHA256_CTX* ctx, const u8* iv, u32 count);  // 8 words big-endian
void SHA256_GetIv(SHA256_CTX* ctx, u8* out, u32* pCount);
// SHA-384 and SHA-512: all eight 64-bit words big-endian (64 bytes).
void SHA384_SetIv(SHA512_CTX* ctx, const u8* iv, u32 count);
void SHA384_GetIv(SHA512_CTX* ctx, u8* out, u32* pCount);
void SHA512_SetIv(SHA512_CTX* ctx, const u8* iv, u32 count);
void SHA512_GetIv(SHA512_CTX* ctx, u8* out, u32* pCount);
void RIPEMD160_SetIv(RIPEMD160_CTX* ctx, const u8* iv, u32 count);  // 5 words little-endian
void RIPEMD160_GetIv(RIPEMD160_CTX* ctx, u8* out, u32* pCount);

}  // namespace kvcrypto

#endif
