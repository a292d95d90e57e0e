/* Asymmetric facade, key-record functions: generation, signatures and
 * encryption with a whole BlkAsymKeyTag, dispatched by its algorithm: RSA,
 * SM2, or a curve (bit 0x100). Results are 0 or a 0xE0600xxx code (0xE0600013
 * for an algorithm a function does not handle); variable-length outputs follow
 * the output-buffer rule. */
#ifndef KV_ALG_ASYM_H
#define KV_ALG_ASYM_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The caller sets the algorithm and, for RSA, the key length (128, 256, 512). */
u32 KvAsymGenKeyPair(BlkAsymKeyTag* key);
/* A prepared digest: for RSA an encoded block of the key length, for SM2 32
 * bytes, for a curve L bytes. sigLen may be null when sig is given (no
 * capacity check then). */
u32 KvAsymSign(const BlkAsymKeyTag* key, const u8* digest, u8* sig, u32* sigLen);
u32 KvAsymSignMsg(const BlkAsymKeyTag* key, u32 hashId, const u8* msg, u32 len, u8* sig,
                  u32* sigLen);
/* 0 valid, 0xE0600006 invalid. For RSA the digest length follows the hash
 * (36 bytes for MD5+SHA-1). */
u32 KvAsymVerifySignature(const BlkAsymKeyTag* key, u32 hashId, const u8* digest,
                          const u8* sig, u32 sigLen);
u32 KvAsymVerifySignatureMsg(const BlkAsymKeyTag* key, u8 withZa, u32 hashId, const u8* msg,
                             u32 len, const u8* sig, u32 sigLen);
/* RSA: raw operations on key-length data; SM2: KvSm2Enc / KvSm2Dec. */
u32 KvAsymEnc(const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out, u32* outLen);
u32 KvAsymDec(const BlkAsymKeyTag* key, const u8* data, u32 len, u8* out, u32* outLen);

#ifdef __cplusplus
}
#endif

#endif
