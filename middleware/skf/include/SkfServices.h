/* SKF interface operations that the layers below call: the unload of the SKF
 * layer, the ECC cipher blob conversion and the two hook-backed helpers. */
#ifndef SKF_SERVICES_H
#define SKF_SERVICES_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Under the SKF start spin lock runs SkfLibFinal (callback, handle maps,
 * mutexes, event ring, slot function list). */
u32 SkfLibUnload(void);

/* GM/T 0016 ECC cipher blob (x 64, y 64, hash 32, u32 length, cipher) to raw
 * x || y || hash || cipher with 32-byte coordinates; out under the
 * output-buffer rule. The blob carries its own cipher length: a caller that
 * holds the blob in a buffer of known size checks 164 + that length against
 * the buffer first. */
u32 SkfEccCipherToRaw(const u8* pBlob, u8* pOut, u32* pOutLen);

/* Lock token of an SKF body: slot id << 24 | 1 while the body holds that
 * slot's lock, else 0. */
typedef u32 SkfLockToken;

/* Releases the slot lock of the token and maps the result to a SAR code; asks
 * SKF hook [48] first and returns the value it wrote when it answers 1. */
u32 SkfMapError(const char* logName, u32 result, SkfLockToken* pToken);

/* Hands its arguments to SKF hook [47] (empty: 0xE0600003). */
u32 SkfVerifyCachedPin(u32 slotId, u32 slotHandle, u32 opCode);

#ifdef __cplusplus
}
#endif

#endif
