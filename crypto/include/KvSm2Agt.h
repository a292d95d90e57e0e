/* SM2 key agreement of GM/T 0003.3 in software, shared key K only (the
 * optional confirmation hashes are not made). Keys travel in SM2 key records;
 * the sponsor keeps ZA and tA between its two steps in a context. */
#ifndef KV_SM2_AGT_H
#define KV_SM2_AGT_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sponsor's context (72 bytes), opaque to callers. */
typedef struct BlkSm2AgreeCtxTag {
  u8 head[4]; /* "XTGA" */
  u8 za[32];
  u8 t[32];
  u8 tail[4]; /* "AGTT" */
} BlkSm2AgreeCtxTag;

u32 KvSm2AgtSponsorInit(const char* id, const BlkAsymKeyTag* ownKey, BlkAsymKeyTag* tempKey,
                        void** ctx);
u32 KvSm2AgtSponsorGenSKey(void* ctx, const char* responderId, const BlkAsymKeyTag* responderKey,
                           const BlkAsymKeyTag* responderTempKey, u32 keyLen, u8* key);
u32 KvSm2AgtSponsorFinal(void** ctx);
u32 KvSm2AgtResponderGenSKey(const char* sponsorId, const BlkAsymKeyTag* sponsorKey,
                             const BlkAsymKeyTag* sponsorTempKey, const char* responderId,
                             const BlkAsymKeyTag* responderKey, u32 keyLen,
                             BlkAsymKeyTag* responderTempKey, u8* key);
u32 tinySM2AgtCalcT(const u8* d, const u8* x, const u8* r, u8* t);

#ifdef __cplusplus
}
#endif

#endif
