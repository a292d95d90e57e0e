// Container items of the content cache (see CosCntCache.h).
#include "CosCntCache.h"

#include <initializer_list>

#include "CosContentCache.h"

namespace coscache {

namespace {
constexpr u32 kNotCached = 0xE0603107u;
}

void PutCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, const u8* cert,
             u32 len) {
  (void)CosCachePutCert(ctx, appId, cntId, keySpec, cert, len);
}

// False means a miss and leaves *pLen and *pResult as they were, so the caller can go on to the
// token with its buffer size intact; pLen and pResult must not be null.
bool ReadCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, u8* out,
              u32* pLen, u32* pResult) {
  // Works on a copy, since the cache call may change the length even when its answer is then
  // refused.
  u32 len = *pLen;
  const u32 rv = CosCacheReadCert(ctx, appId, cntId, keySpec, out, &len);
  // A certificate is never empty; an empty item counts as none.
  if (rv == kNotCached || (rv == KV_OK && len == 0) ||
      (rv != KV_OK && rv != KV_ERR_BUFFER_TOO_SMALL))
    return false;
  *pLen = len;
  *pResult = rv;
  return true;
}

void DropCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec) {
  (void)CosCacheDropCert(ctx, appId, cntId, keySpec);
}

void DropObject(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, u32 kind) {
  (void)CosCacheDropObject(ctx, appId, cntId, keySpec, kind);
}

// Takes the token's container id, not a handle id: CosSyncCntList passes the shared record's ids
// before wiping it.
void DropContainer(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId) {
  for (const u32 keySpec : {2u, 1u}) DropCert(ctx, appId, cntId, keySpec);
  // Each drop's result is ignored, so one failure does not keep the remaining items from being
  // dropped.
  for (const u32 keySpec : {2u, 1u})
    for (const u32 kind : {COS_CACHE_OBJECT_PUBLIC_KEY, COS_CACHE_OBJECT_PRIVATE_KEY,
                           COS_CACHE_OBJECT_CERT})
      DropObject(ctx, appId, cntId, keySpec, kind);
}

}  // namespace coscache
