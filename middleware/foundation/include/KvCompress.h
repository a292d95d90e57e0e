/* LZ4 block compression in a context that carries its own work state, so
 * that repeated compressions need no allocation. The output is a raw LZ4
 * block (no frame, no size prefix); the caller keeps the uncompressed length.
 * The caller frees the context with KvMemFree. */
#ifndef KV_COMPRESS_H
#define KV_COMPRESS_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_COMPRESS_MAGIC 0x345A4C00u
/* Largest source accepted (LZ4's input limit less one). */
#define KV_COMPRESS_MAX_INPUT 0x7DFFFFFFu

typedef struct BlkCompressCtxTag {
  u32 magic;     /* KV_COMPRESS_MAGIC, checked by every call */
  u32 stateSize; /* bytes of the LZ4 state that follows */
  u8 state[];    /* LZ4 work state */
} BlkCompressCtxTag;

u32 KvCompressCreate(void** ctx);
/* Output-buffer rule with the worst-case bound srcLen + srcLen / 255 + 16:
 * a null dst or a *dstLen below the bound answers the bound. acceleration
 * is LZ4's (1 or less: the default). */
u32 KvCompressData(void* ctx, s32 acceleration, const u8* src, u32 srcLen, u8* dst, u32* dstLen);

#ifdef __cplusplus
}
#endif

#endif
