// Streaming SM2 encryption: C1 with the first chunk, C2 chunk by chunk from
// the continued key stream, C3 with the final chunk (C1 || C2 || C3).
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvDigest.h"
#include "tinySm2.h"

using namespace tinyecc;

namespace {

constexpr u32 kCoord = TINY_SM2_COORD_LEN;
constexpr u32 kChunkUnit = 64;  // non-final chunks keep the key stream block-aligned

static_assert(sizeof(BlkSm2EncCtxTag) == 176, "streaming context layout");
static_assert(sizeof(kvcrypto::SM3_CTX) <= sizeof(BlkSm2EncCtxTag::sm3State),
              "running SM3 state fits its field");

u32 RequiredSize(const BlkSm2EncCtxTag& ctx, u8 final, u32 len) {
  const u32 c1 = ctx.u4State == 0 ? 2 * kCoord : 0;
  return len + c1 + (final ? kCoord : 0);
}

bool ChunkArgumentsValid(const BlkSm2EncCtxTag& ctx, u8 final, const u8* x, const u8* y,
                         const u8* data, u32 len) {
  if (ctx.u4State == 0 && (!x || !y)) return false;
  if (final) return len == 0 || data;
  return data && len % kChunkUnit == 0;
}

// The first chunk: C1 = k x G into out, x2 || y2 = k x P into the context.
// k is drawn again while the leading key-stream bytes that this chunk already
// fixes are all zero (GM/T 0003.4 6.1 step A5): a key stream that is all zero
// over the whole message has an all-zero prefix, so C1 never goes out for one.
u32 StartStream(BlkSm2EncCtxTag* ctx, const u8* x, const u8* y, u32 firstLen, u8* out) {
  KeyPtr key(tinySM2_New_Key());
  if (!key) return KV_ERR_BAD_ARGUMENT;
  BnCtxPtr bn(BN_CTX_new());
  SecretBnPtr k(BN_new());
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  PointPtr c1(EC_POINT_new(group)), shared(EC_POINT_new(group));
  if (!bn || !k || !c1 || !shared) return KV_ERR_NO_MEMORY;
  u8 point[2 * kCoord];
  std::memcpy(point, x, kCoord);
  std::memcpy(point + kCoord, y, kCoord);
  PointPtr p = Oct2Point(group, kCoord, point, sizeof point, bn.get());
  if (!p) return KV_ERR_FAILED;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  const u32 check = firstLen == 0 ? 1 : (firstLen < kCoord ? firstLen : kCoord);
  u8 prefix[kCoord];
  u8 x2y2[2 * kCoord];
  u32 rv = KV_OK;
  do {
    rv = DrawScalar(EC_GROUP_get0_order(group), k.get());
    if (rv == KV_OK &&
        (!EC_POINT_mul(group, c1.get(), k.get(), nullptr, nullptr, bn.get()) ||
         !EC_POINT_mul(group, shared.get(), nullptr, p.get(), k.get(), bn.get()) ||
         Point2Oct(group, kCoord, c1.get(), out, bn.get()) != KV_OK ||
         Point2Oct(group, kCoord, shared.get(), x2y2, bn.get()) != KV_OK ||
         !kvcrypto::sm2_dh_KDF_X9_63(prefix, check, nullptr, x2y2, sizeof x2y2)))
      rv = KV_ERR_FAILED;
  } while (rv == KV_OK && KvMemCmpValue(prefix, 0, check) == 0);
  if (rv == KV_OK) {
    std::memcpy(ctx->x2, x2y2, kCoord);
    std::memcpy(ctx->y2, x2y2 + kCoord, kCoord);
    ctx->u4KdfCounter = 0;
    ctx->u4State = 1;
    kvcrypto::SM3_CTX sm3;
    kvcrypto::SM3_Init(&sm3);
    kvcrypto::SM3_Update(&sm3, ctx->x2, kCoord);
    std::memcpy(ctx->sm3State, &sm3, sizeof sm3);
    KvMemSafeClear(&sm3, sizeof sm3);
  } else {
    KvMemSet(out, 0, 2 * kCoord);
  }
  KvMemSafeClear(prefix, sizeof prefix);
  KvMemSafeClear(x2y2, sizeof x2y2);
  return rv;
}

// C2 of one chunk from the key stream continued at the context's counter.
u32 EncryptChunk(BlkSm2EncCtxTag* ctx, const u8* data, u32 len, u8* out) {
  std::vector<u8> t;
  try {
    t.assign(len, 0);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  u8 z[2 * kCoord];
  std::memcpy(z, ctx->x2, kCoord);
  std::memcpy(z + kCoord, ctx->y2, kCoord);
  const int ok = kvcrypto::sm2_dh_KDF_X9_63(t.data(), len, &ctx->u4KdfCounter, z, sizeof z);
  KvMemSafeClear(z, sizeof z);
  if (ok) {
    kvcrypto::SM3_CTX sm3;
    std::memcpy(&sm3, ctx->sm3State, sizeof sm3);
    kvcrypto::SM3_Update(&sm3, data, len);
    std::memcpy(ctx->sm3State, &sm3, sizeof sm3);
    KvMemSafeClear(&sm3, sizeof sm3);
    for (u32 i = 0; i < len; ++i) out[i] = data[i] ^ t[i];
  }
  KvMemSafeClear(t.data(), len);
  return ok ? KV_OK : KV_ERR_UNLOCK;
}

void FinishStream(BlkSm2EncCtxTag* ctx, u8* c3) {
  kvcrypto::SM3_CTX sm3;
  std::memcpy(&sm3, ctx->sm3State, sizeof sm3);
  kvcrypto::SM3_Update(&sm3, ctx->y2, kCoord);
  kvcrypto::SM3_Final(c3, &sm3);
  KvMemSafeClear(&sm3, sizeof sm3);
}

}  // namespace

extern "C" {

u32 tinySM2Enc(BlkSm2EncCtxTag* ctx, u8 final, const u8* x, const u8* y, const u8* data,
               u32 len, u8* out, u32* outLen) {
  if (!ctx || !outLen) return KV_ERR_BAD_ARGUMENT;
  if (!ChunkArgumentsValid(*ctx, final, x, y, data, len) ||
      len > TINY_SM2_KDF_MAX)
    return KV_ERR_BAD_ARGUMENT;
  const u32 required = RequiredSize(*ctx, final, len);
  if (!out) {
    *outLen = required;
    return KV_OK;
  }
  if (*outLen < required) {
    *outLen = required;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  *outLen = 0;
  u32 rv = KV_OK;
  if (ctx->u4State == 0) {
    rv = StartStream(ctx, x, y, len, out);
    if (rv != KV_OK) return rv;
    *outLen += 2 * kCoord;
  }
  if (len > 0) rv = EncryptChunk(ctx, data, len, out + *outLen);
  if (rv == KV_OK) {
    *outLen += len;
    if (!final) return KV_OK;
    FinishStream(ctx, out + *outLen);
    *outLen += kCoord;
  }
  // A finished stream, or one that cannot go on, leaves no secret behind.
  KvMemSafeClear(ctx, sizeof *ctx);
  return rv;
}

}  // extern "C"
