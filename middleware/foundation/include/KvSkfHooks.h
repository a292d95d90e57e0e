/* This build's bodies of the SKF hooks and of the two card-OS extension
 * entries derived from the build profile. */
#ifndef KV_SKF_HOOKS_H
#define KV_SKF_HOOKS_H

#include "CosServices.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 SkfHookKeyProtectMode(u32 slotId, u32 slotHandle, u32 containerId, u32 keySpec,
                          u32 keyUsage, u32 keyBits, u32* pMode);
/* Serves both signing entries; the signing call's values are not used. */
u32 SkfHookAutoVerifyPin(u32 slotId, u32 slotHandle, u32 containerId, u32 keySpec,
                         u32 hashAlgId, u32 hashHandle);
u32 SkfHookCachePinVerify(u32 slotId, u32 slotHandle, u32 opCode);
u32 SkfHookMapError(const char* logName, u32 result, u32* pSar);
/* *ppOut is allocated with KvMemAlloc; the caller frees it. */
u32 SkfHookImportSessionKey(u32 slotId, u32 slotHandle, u32 containerId,
                            const u32* pSessionKeyParam, const u8* blob, u32 blobLen,
                            u8** ppOut, u32* pOutLen);

u32 CosExtGetLabel(u32 slotId, u32 unused1, u32 unused2, char* text, u16* pLen);
u32 CosExtGetDeviceInfo(u32 slotId, BlkCosDefaultAppParamTag* pInfo);

#ifdef __cplusplus
}
#endif

#endif
