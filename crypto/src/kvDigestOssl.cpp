// MD5, SHA-1, SHA-2 and RIPEMD-160 on OpenSSL's low-level digest functions,
// with the mid-state accessors of their contexts. OpenSSL 3.0 marks these
// functions deprecated; EVP cannot hand out a chaining value, so this file
// alone keeps using them.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <cstring>

#include "DigestBytes.h"
#include "DigestOps.h"
#include "KvDigest.h"

namespace kvcrypto {

namespace {

// Bit counters of two 32-bit words (md32 family): the whole counter becomes
// 8 x count.
template <typename Ctx>
void SetBitCount32(Ctx* ctx, u32 count) {
  // The counter holds bits, so a 32-bit byte count needs 35 bits over two words. For count =
  // 0x20000000, Nl becomes 0 and Nh becomes 1.
  ctx->Nl = count << 3;
  ctx->Nh = count >> 29;
}

template <typename Ctx>
u32 GetByteCount32(const Ctx* ctx) {
  // Reverses SetBitCount32: Nl = 0 with Nh = 1 gives 0x20000000. Totals of 4 GiB and more come
  // back modulo 2^32.
  return (ctx->Nl >> 3) | (ctx->Nh << 29);
}

template <typename Ctx>
void EmptyBlock(Ctx* ctx) {
  // A restored context starts on a block boundary with nothing buffered. Mid-states carry just the
  // chaining words and the count, so they should be taken after a whole number of blocks; bytes
  // still buffered would be counted but not carried over.
  std::memset(ctx->data, 0, sizeof ctx->data);
  ctx->num = 0;
}

}  // namespace

void MD5_SetIv(MD5_CTX* ctx, const u8* iv, u32 count) {
  // MD5 defines its words as little-endian, and iv supplies 16 bytes. The SHA functions below use
  // big-endian loads for the same job.
  ctx->A = LoadLe32(iv);
  ctx->B = LoadLe32(iv + 4);
  ctx->C = LoadLe32(iv + 8);
  ctx->D = LoadLe32(iv + 12);
  SetBitCount32(ctx, count);
  EmptyBlock(ctx);
}

void MD5_GetIv(MD5_CTX* ctx, u8* out, u32* pCount) {
  StoreLe32(out, ctx->A);
  StoreLe32(out + 4, ctx->B);
  StoreLe32(out + 8, ctx->C);
  StoreLe32(out + 12, ctx->D);
  // Read before the re-initialisation below, which zeroes the counter.
  if (pCount) *pCount = GetByteCount32(ctx);
  // Taking the mid-state resets the context to an empty message. To go on hashing, the caller has
  // to put the state back with MD5_SetIv.
  MD5_Init(ctx);
}

void SHA1_SetIv(SHA_CTX* ctx, const u8* iv, u32 count) {
  // Five big-endian words, 20 bytes in all.
  ctx->h0 = LoadBe32(iv);
  ctx->h1 = LoadBe32(iv + 4);
  ctx->h2 = LoadBe32(iv + 8);
  ctx->h3 = LoadBe32(iv + 12);
  ctx->h4 = LoadBe32(iv + 16);
  SetBitCount32(ctx, count);
  EmptyBlock(ctx);
}

void SHA1_GetIv(SHA_CTX* ctx, u8* out, u32* pCount) {
  StoreBe32(out, ctx->h0);
  StoreBe32(out + 4, ctx->h1);
  StoreBe32(out + 8, ctx->h2);
  StoreBe32(out + 12, ctx->h3);
  StoreBe32(out + 16, ctx->h4);
  if (pCount) *pCount = GetByteCount32(ctx);
  SHA1_Init(ctx);
}

void SHA256_SetIv(SHA256_CTX* ctx, const u8* iv, u32 count) {
  // Replaces the chaining words but not md_len, the digest length that SHA256_Final goes by. The
  // context must therefore have been through SHA256_Init first.
  for (unsigned i = 0; i < 8; ++i) ctx->h[i] = LoadBe32(iv + 4 * i);
  SetBitCount32(ctx, count);
  EmptyBlock(ctx);
}

void SHA256_GetIv(SHA256_CTX* ctx, u8* out, u32* pCount) {
  for (unsigned i = 0; i < 8; ++i) StoreBe32(out + 4 * i, ctx->h[i]);
  if (pCount) *pCount = GetByteCount32(ctx);
  SHA256_Init(ctx);
}

void SHA512_SetIv(SHA512_CTX* ctx, const u8* iv, u32 count) {
  for (unsigned i = 0; i < 8; ++i) ctx->h[i] = LoadBe64(iv + 8 * i);
  // Widened before the shift, so the top three bits of count are kept. The result has at most 35
  // bits, which is why Nh can be zero.
  ctx->Nl = u64{count} << 3;
  ctx->Nh = 0;
  // u.p is the byte view of the 128-byte block buffer.
  std::memset(ctx->u.p, 0, sizeof ctx->u.p);
  ctx->num = 0;
}

// SHA-384 has the same state and block function as SHA-512. Its shorter output comes from md_len,
// which SHA384_Init sets and this call leaves alone.
void SHA384_SetIv(SHA512_CTX* ctx, const u8* iv, u32 count) { SHA512_SetIv(ctx, iv, count); }

namespace {

// Writes all eight words and the byte count; the caller re-initialises.
void Sha512Words(const SHA512_CTX* ctx, u8* out, u32* pCount) {
  // Writes 64 bytes for SHA-384 too, not 48: the digest is cut short at the end, but continuing a
  // message needs all eight words.
  for (unsigned i = 0; i < 8; ++i) StoreBe64(out + 8 * i, ctx->h[i]);
  // The cast keeps the low 32 bits, so the count is the byte total modulo 2^32, as in
  // GetByteCount32.
  if (pCount) *pCount = static_cast<u32>((ctx->Nl >> 3) | (ctx->Nh << 61));
}

}  // namespace

void SHA512_GetIv(SHA512_CTX* ctx, u8* out, u32* pCount) {
  Sha512Words(ctx, out, pCount);
  SHA512_Init(ctx);
}

void SHA384_GetIv(SHA512_CTX* ctx, u8* out, u32* pCount) {
  Sha512Words(ctx, out, pCount);
  // Has to be the SHA-384 initialiser: SHA512_Init would load other starting words and a 64-byte
  // digest length into the shared context type.
  SHA384_Init(ctx);
}

void RIPEMD160_SetIv(RIPEMD160_CTX* ctx, const u8* iv, u32 count) {
  // Little-endian like MD5, but with a fifth word, so iv holds 20 bytes.
  ctx->A = LoadLe32(iv);
  ctx->B = LoadLe32(iv + 4);
  ctx->C = LoadLe32(iv + 8);
  ctx->D = LoadLe32(iv + 12);
  ctx->E = LoadLe32(iv + 16);
  SetBitCount32(ctx, count);
  EmptyBlock(ctx);
}

void RIPEMD160_GetIv(RIPEMD160_CTX* ctx, u8* out, u32* pCount) {
  StoreLe32(out, ctx->A);
  StoreLe32(out + 4, ctx->B);
  StoreLe32(out + 8, ctx->C);
  StoreLe32(out + 12, ctx->D);
  StoreLe32(out + 16, ctx->E);
  if (pCount) *pCount = GetByteCount32(ctx);
  RIPEMD160_Init(ctx);
}

namespace {

// The operations of one OpenSSL context type, bound at compile time so that
// the dispatcher's indirect call lands straight on OpenSSL's function.
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), void (*GetIv)(Ctx*, u8*, u32*),
          void (*SetIv)(Ctx*, const u8*, u32)>
struct OsslCore {
  static Ctx* C(void* s) { return static_cast<Ctx*>(s); }
  // The digest size and pad byte are ignored because the context type and functions already fix
  // them; the Keccak table is the one that uses them.
  static void DoInit(void* s, u32, u8) { Init(C(s)); }
  static void DoUpdate(void* s, const void* data, std::size_t len) { Update(C(s), data, len); }
  static void DoFinal(void* s, u8* out) { Final(out, C(s)); }
  static void DoGetIv(void* s, u8* out, u32* pCount) { GetIv(C(s), out, pCount); }
  static void DoSetIv(void* s, const u8* iv, u32 count) { SetIv(C(s), iv, count); }
  // The entries follow the member order of DigestOps. The last one is the context size, the
  // storage a state needs for these functions.
  static constexpr DigestOps kOps = {DoInit, DoUpdate, DoFinal, DoGetIv, DoSetIv, sizeof(Ctx)};
};

}  // namespace

// Copied from a constexpr table, so it is filled in without start-up code and can be used from
// other files' static initialisers.
const DigestOps kMd5Ops =
    OsslCore<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_GetIv, MD5_SetIv>::kOps;
const DigestOps kSha1Ops =
    OsslCore<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA1_GetIv, SHA1_SetIv>::kOps;
const DigestOps kSha256Ops = OsslCore<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final,
                                      SHA256_GetIv, SHA256_SetIv>::kOps;
// Shares SHA512_CTX with the next table but needs its own Init, GetIv and SetIv entries.
const DigestOps kSha384Ops = OsslCore<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final,
                                      SHA384_GetIv, SHA384_SetIv>::kOps;
const DigestOps kSha512Ops = OsslCore<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final,
                                      SHA512_GetIv, SHA512_SetIv>::kOps;
const DigestOps kRipemd160Ops = OsslCore<RIPEMD160_CTX, RIPEMD160_Init, RIPEMD160_Update,
                                         RIPEMD160_Final, RIPEMD160_GetIv, RIPEMD160_SetIv>::kOps;

}  // namespace kvcrypto
