// HMAC (RFC 2104) over the hash facade: one-shot and streaming. Keys, padded
// blocks and inner digests are wiped on every exit.
#include "KvHmac.h"

#include "KvCore.h"

namespace {

constexpr u32 kHmacBufferBytes = 256;  // holds the widest block (SHA3-224: 144)
constexpr u8 kInnerPad = 0x36;
constexpr u8 kOuterPad = 0x5C;

// Working buffers of one HMAC computation, wiped when they go out of scope.
struct HmacScratch {
  u8 key[kHmacBufferBytes];
  u8 block[kHmacBufferBytes];
  u8 digest[KV_HASH_MAX_DIGEST];
  u32 keyLen = kHmacBufferBytes;
  HmacScratch() = default;
  HmacScratch(const HmacScratch&) = delete;
  HmacScratch& operator=(const HmacScratch&) = delete;
  ~HmacScratch() { KvMemSafeClear(this, sizeof *this); }
};

// The streaming context: inner and outer hash, each fed its padded key block.
struct HmacCtx {
  void* inner;
  void* outer;
};

// RFC 2104 step 1: a key longer than the block is replaced by its digest.
// keyOut follows the output-buffer rule with the capacity in *pKeyOutLen.
u32 HmacKeyConvert(const void* key, u32 keyLen, u32 algId, u32 blockSize, u8* keyOut,
                   u32* pKeyOutLen) {
  if (!keyOut || !pKeyOutLen) return KV_ERR_BAD_ARGUMENT;
  if (!key || keyLen == 0) {
    *pKeyOutLen = 0;
    return KV_OK;
  }
  if (keyLen <= blockSize) return KvGetReturnData(key, keyLen, keyOut, pKeyOutLen);
  u8 digest[KV_HASH_MAX_DIGEST];
  const u32 digestLen = KvHashData(algId, key, keyLen, digest);
  const u32 rv =
      digestLen ? KvGetReturnData(digest, digestLen, keyOut, pKeyOutLen) : KV_ERR_BAD_ARGUMENT;
  KvMemSafeClear(digest, sizeof digest);
  return rv;
}

// Key XOR pad, then the pad byte to the end of the block.
void PadKey(HmacScratch& s, u32 blockSize, u8 pad) {
  for (u32 i = 0; i < blockSize; ++i)
    s.block[i] = static_cast<u8>((i < s.keyLen ? s.key[i] : 0) ^ pad);
}

// Digest of a followed by b through a temporary context.
u32 Hmac2Msg(u32 algId, const void* a, u32 aLen, const void* b, u32 bLen, void* out) {
  void* h = nullptr;
  u32 rv = KvHashInit(&h, nullptr, algId);
  if (rv == KV_OK) rv = KvHashUpdate(h, a, aLen);
  if (rv == KV_OK) rv = KvHashUpdate(h, b, bLen);
  if (rv == KV_OK) rv = KvHashFinal(h, out);
  if (h) KvHashRelease(h);
  return rv;
}

// Frees a context and the hashes it holds; either hash may be missing.
void FreeHmacCtx(HmacCtx* ctx) {
  if (ctx->inner) KvHashRelease(ctx->inner);
  if (ctx->outer) KvHashRelease(ctx->outer);
  void* mem = ctx;
  KvMemFree(&mem);
}

u32 StartHmac(HmacCtx* ctx, u32 algId, const void* mid, const void* key, u32 keyLen) {
  u32 rv = KvHashInit(&ctx->inner, mid, algId);
  if (rv == KV_OK) rv = KvHashInit(&ctx->outer, mid, algId);
  u32 blockSize = 0;
  if (rv == KV_OK) rv = KvHashGetInfo(ctx->inner, &blockSize, nullptr, nullptr);
  HmacScratch s;
  if (rv == KV_OK) rv = HmacKeyConvert(key, keyLen, algId, blockSize, s.key, &s.keyLen);
  if (rv != KV_OK) return rv;
  PadKey(s, blockSize, kInnerPad);
  rv = KvHashUpdate(ctx->inner, s.block, blockSize);
  if (rv != KV_OK) return rv;
  PadKey(s, blockSize, kOuterPad);
  return KvHashUpdate(ctx->outer, s.block, blockSize);
}

}  // namespace

extern "C" {

u32 KvHmac(u32 algId, const void* key, u32 keyLen, const void* data, u32 dataLen, void* out,
           u32* pOutLen) {
  if (!data || dataLen == 0 || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  u32 blockSize = 0, digestSize = 0;
  u32 rv = KvHashGetParam(algId, &blockSize, nullptr, &digestSize);
  if (rv != KV_OK) return rv;
  if (!out) {
    *pOutLen = digestSize;
    return KV_OK;
  }
  if (*pOutLen < digestSize) {
    *pOutLen = digestSize;
    return KV_ERR_BAD_ARGUMENT;  // this function's short-buffer answer
  }
  HmacScratch s;
  rv = HmacKeyConvert(key, keyLen, algId, blockSize, s.key, &s.keyLen);
  if (rv != KV_OK) return rv;
  PadKey(s, blockSize, kInnerPad);
  rv = Hmac2Msg(algId, s.block, blockSize, data, dataLen, s.digest);
  if (rv != KV_OK) return rv;
  PadKey(s, blockSize, kOuterPad);
  u8 mac[KV_HASH_MAX_DIGEST];
  rv = Hmac2Msg(algId, s.block, blockSize, s.digest, digestSize, mac);
  if (rv == KV_OK) rv = KvGetReturnData(mac, digestSize, out, pOutLen);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

u32 KvHmacInit(u32 algId, const void* mid, const void* key, u32 keyLen, void** phHmac) {
  if (!phHmac) return KV_ERR_BAD_ARGUMENT;
  void* mem = nullptr;
  u32 rv = KvMemAlloc(&mem, nullptr, sizeof(HmacCtx));
  if (rv != KV_OK) return rv;
  HmacCtx* ctx = static_cast<HmacCtx*>(mem);
  rv = StartHmac(ctx, algId, mid, key, keyLen);
  if (rv != KV_OK) {
    FreeHmacCtx(ctx);
    return rv;
  }
  *phHmac = ctx;
  return KV_OK;
}

u32 KvHmacUpdate(void* hHmac, const void* data, u32 len) {
  if (!hHmac || !data) return KV_ERR_BAD_ARGUMENT;
  return KvHashUpdate(static_cast<HmacCtx*>(hHmac)->inner, data, len);
}

u32 KvHmacFinal(void* hHmac, void* out, u32* pOutLen) {
  if (!hHmac || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  HmacCtx* ctx = static_cast<HmacCtx*>(hHmac);
  u32 digestSize = 0;
  u32 rv = KvHashGetInfo(ctx->inner, nullptr, nullptr, &digestSize);
  if (rv != KV_OK) return rv;
  // Length queries leave both hashes running.
  if (!out || *pOutLen < digestSize) {
    const bool query = !out;
    *pOutLen = digestSize;
    return query ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
  }
  HmacScratch s;
  u8 mac[KV_HASH_MAX_DIGEST];
  rv = KvHashFinal(ctx->inner, s.digest);
  if (rv == KV_OK) rv = KvHashUpdate(ctx->outer, s.digest, digestSize);
  if (rv == KV_OK) rv = KvHashFinal(ctx->outer, mac);
  if (rv == KV_OK) rv = KvGetReturnData(mac, digestSize, out, pOutLen);
  KvMemSafeClear(mac, sizeof mac);
  return rv;
}

u32 KvHmacRelease(void* hHmac) {
  if (hHmac) FreeHmacCtx(static_cast<HmacCtx*>(hHmac));
  return KV_OK;
}

u32 KvHmacOperation(void* hHmac, const void* data, u32 len, void* out, u32* pOutLen) {
  if (!out) return KvHmacFinal(hHmac, nullptr, pOutLen);
  const u32 rv = KvHmacUpdate(hHmac, data, len);
  return rv == KV_OK ? KvHmacFinal(hHmac, out, pOutLen) : rv;
}

}  // extern "C"
