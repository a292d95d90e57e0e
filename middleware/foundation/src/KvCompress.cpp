// Compression context over LZ4's block compressor with a caller-held state.
#include "KvCompress.h"

#include <lz4.h>

#include "KvCore.h"

namespace {

// Room after the state, as the context has always been allocated.
constexpr u32 kContextSlack = 12;

static_assert(sizeof(BlkCompressCtxTag) == 8, "the state follows the two header words");
static_assert(KV_COMPRESS_MAX_INPUT < LZ4_MAX_INPUT_SIZE, "sources stay below LZ4's limit");

u32 Bound(u32 srcLen) { return static_cast<u32>(LZ4_compressBound(static_cast<int>(srcLen))); }

}  // namespace

extern "C" {

u32 KvCompressCreate(void** ctx) {
  if (!ctx) return KV_ERR_BAD_ARGUMENT;
  const int stateSize = LZ4_sizeofState();
  if (stateSize <= 0) return KV_ERR_FAILED;
  void* block = nullptr;
  if (KvMemAlloc(&block, nullptr, static_cast<u32>(stateSize) + kContextSlack) != KV_OK)
    return KV_ERR_NO_MEMORY;
  auto* context = static_cast<BlkCompressCtxTag*>(block);
  context->magic = KV_COMPRESS_MAGIC;
  context->stateSize = static_cast<u32>(stateSize);
  *ctx = context;
  return KV_OK;
}

u32 KvCompressData(void* ctx, s32 acceleration, const u8* src, u32 srcLen, u8* dst, u32* dstLen) {
  auto* context = static_cast<BlkCompressCtxTag*>(ctx);
  if (!context || context->magic != KV_COMPRESS_MAGIC || !src || srcLen == 0 ||
      srcLen > KV_COMPRESS_MAX_INPUT || dst == src || !dstLen)
    return KV_ERR_BAD_ARGUMENT;
  const u32 bound = Bound(srcLen);
  if (!dst) {
    *dstLen = bound;
    return KV_OK;
  }
  if (*dstLen < bound) {
    *dstLen = bound;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  // The capacity passed on is at most the bound, which fits an int.
  const int written = LZ4_compress_fast_extState(
      context->state, reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
      static_cast<int>(srcLen), static_cast<int>(bound), acceleration);
  if (written < 1) return KV_ERR_FAILED;
  *dstLen = static_cast<u32>(written);
  return KV_OK;
}

}  // extern "C"
