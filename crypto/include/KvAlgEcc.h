/* Asymmetric facade, SM2 and curve-handle groups: SM2 with every value as a
 * separate 32-byte string, SM3 with Za, and the same operations on any curve
 * through an opened curve handle. Results are 0 or a 0xE0600xxx code;
 * variable-length outputs follow the output-buffer rule. */
#ifndef KV_ALG_ECC_H
#define KV_ALG_ECC_H

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "tinyEcc.h"
#include "tinySm2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SM2 ciphertext orders. */
#define KV_SM2_MODE_C1C2C3 1u
#define KV_SM2_MODE_C1C3C2 2u

u32 KvSm2GenKey(u8* d, u8* x, u8* y);
u32 KvSm2ExportPubKey(const u8* d, u8* x, u8* y);
u32 KvSm2Sign(const u8* d, const u8* digest, u8* r, u8* s);
u32 KvSm2SignMsg(const u8* d, const u8* msg, u32 len, u8* sig, u32* sigLen);
u32 KvSm2Verify(const u8* x, const u8* y, const u8* digest, const u8* r, const u8* s);
u32 KvSm2GetZa(const char* id, const u8* x, const u8* y, u8* za);
/* Answers the digest length 32, or 0 on any failure. */
u32 KvSm3Hash(u8 withZa, const BlkAsymKeyTag* key, const u8* msg, u32 len, u8* out);
u32 KvSm2Enc(const u8* x, const u8* y, const u8* msg, u32 len, u8* out, u32* outLen);
u32 KvSm2EncWithMode(const u8* x, const u8* y, const u8* msg, u32 len, u8* out, u32* outLen,
                     u32 mode);
u32 KvSm2EncEx(const u8* x, const u8* y, u8 final, BlkSm2EncCtxTag* ctx, const u8* chunk,
               u32 len, u8* out, u32* outLen);
u32 KvSm2Dec(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen);
u32 KvSm2DecWithMode(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen, u32 mode);

/* Curve handles: an opened tinyEcc context behind an opaque pointer. */
u32 KvEccInit(u32 curveId, void** handle);
u32 KvEccInitWithCurve(const BlkEccCurveParamTag* block, void** handle);
u32 KvEccGetCurveParam(void* handle, u32* curveId, BlkEccCurveParamTag* block);
u32 KvEccRelease(void** handle);
u32 KvEccGetModLen(u32 curveId);
u32 KvEccGetModBitLen(u32 curveId);
u32 KvEccGenKey(void* handle, u8* d, u8* point);
u32 KvEccGetPubKey(void* handle, const u8* d, u8* point);
u32 KvEccSign(void* handle, const u8* d, const u8* digest, u8* sig);
u32 KvEccSignMsg(void* handle, const u8* d, u32 hashId, const u8* msg, u32 len, u8* sig);
u32 KvEccVerify(void* handle, const u8* point, const u8* digest, const u8* sig);
u32 KvEccVerifySignatureMsg(void* handle, const u8* point, u32 hashId, const u8* msg, u32 len,
                            const u8* sig);
u32 KvEccGenSignData(u32 curveId, u32 hashId, const u8* x, const u8* y, const u8* msg, u32 len,
                     u8* digest);
u32 KvEccPointCheck(void* handle, const u8* point, u32 len);
u32 KvEccPointMul(void* handle, const u8* scalar, const u8* point, u8* out);
u32 KvEccPointAdd(void* handle, const u8* p1, const u8* p2, u8* out);

#ifdef __cplusplus
}
#endif

#endif
