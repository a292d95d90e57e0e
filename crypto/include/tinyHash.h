/* Dispatcher behind the KvHash facade: the hash context record and the
 * tinyHash functions, which hold the logic of their KvHash twins. */
#ifndef TINY_HASH_H
#define TINY_HASH_H

#include "KvHash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_HASH_STATE_BYTES 512u

/* Heap record of a running hash, zero-filled when created. state holds the
 * context of the digest core for id; for raw data a u32 length followed by
 * up to 508 data bytes. */
typedef struct BlkHashCtxTag {
  u32 id;
  union {
    u8 bytes[KV_HASH_STATE_BYTES];
    u64 align;
  } state;
} BlkHashCtxTag;

u32 tinyHashInit(void** phHash, const void* mid, u32 algId);
u32 tinyHashUpdate(void* hHash, const void* data, u32 len);
u32 tinyHashFinal(void* hHash, void* out);
u32 tinyHashRelease(void* hHash);
u32 tinyHashGetAlgId(void* hHash, u32* pAlgId);
u32 tinyHashGetInfo(void* hHash, u32* pBlockSize, u32* pMidSize, u32* pDigestSize);
u32 tinyHashGetParam(u32 algId, u32* pBlockSize, u32* pMidSize, u32* pDigestSize);
u32 tinyHashData(u32 algId, const void* data, u32 len, void* out);
u32 tinyHashGetOid(u32 algId, void* out);
u32 tinyHashGetMidValue(void* hHash, void* out, u32* pCount);
u32 tinyHashSetMidValue(void* hHash, const void* in, u32 count);

#ifdef __cplusplus
}
#endif

#endif
