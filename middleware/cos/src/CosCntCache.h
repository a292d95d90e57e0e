// The container items of the content cache as the container operations use
// them: certificates by key spec and the data of the key's objects. A cache
// failure never fails the operation; the token stays the source of truth.
#ifndef COS_CNT_CACHE_H
#define COS_CNT_CACHE_H

#include "CosContext.h"

namespace coscache {

void PutCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, const u8* cert,
             u32 len);
// True when the cache answered (the certificate, or its length for a null
// output, or the buffer-too-small result); *pResult is then the answer.
bool ReadCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, u8* out,
              u32* pLen, u32* pResult);
void DropCert(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec);
// Object data of a key: kind 1 certificate, 2 public key, 3 private key.
void DropObject(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId, u32 keySpec, u32 kind);
// Both certificates and the six object items of a container.
void DropContainer(BlkCosDeviceContextTag* ctx, u32 appId, u32 cntId);

}  // namespace coscache

#endif
