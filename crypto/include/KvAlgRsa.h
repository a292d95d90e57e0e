/* Asymmetric facade, RSA functions: key generation, raw operations, PKCS#1
 * v1.5 signatures and RSASSA-PSS encoding (RFC 8017) for keys of 1024, 2048
 * and 4096 bits (key length = modulus bytes: 128, 256 or 512). Results are 0
 * or a 0xE0600xxx code. */
#ifndef KV_ALG_RSA_H
#define KV_ALG_RSA_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The usual public exponent and the mask-generation kind of PSS. */
#define KV_RSA_EXPONENT 65537u
#define KV_RSA_MGF1 1u
/* PSS salt lengths: the digest length, or the largest that fits. */
#define KV_RSA_PSS_SALT_DIGEST (-1)
#define KV_RSA_PSS_SALT_MAX (-2)

/* A key with exponent 65537; n and d take bits / 8 bytes, e 4 bytes
 * (00 01 00 01), p, q, dp, dq and qinv bits / 16 bytes each. */
u32 KvRsaGen(u32 bits, u8* n, u8* e, u8* d, u8* p, u8* q, u8* dp, u8* dq, u8* qinv);

/* Raw public operation; the caller pads the input itself. */
u32 KvRsaEnc(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out);
u32 KvRsaPubKeyDec(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* in, u8* out);

/* PKCS#1 v1.5 signature check (RFC 8017 8.2.2): the opened block must be
 * exactly 00 01 FF.. 00 T. data is T itself (DigestInfo and digest), or a
 * bare digest, in which case T must be the DigestInfo of a hash with that
 * digest length followed by it. */
u32 KvRsaVerify(u32 keyLen, const u8* n, const u8* e, u32 eLen, const u8* data, u32 dataLen,
                const u8* sig, u32 sigLen);

/* Raw private operations: (n, d) for keys with exponent 65537 (any other key
 * is refused with 0xE0600003), and the CRT parts (any exponent). */
u32 KvRsaDecD(u32 keyLen, const u8* n, const u8* d, const u8* in, u8* out);
u32 KvRsaDec(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq, const u8* qinv,
             const u8* in, u8* out);

/* The full key record (algorithm 1) from p, q and e; the output stays all
 * zero on failure. */
u32 KvRsaPQGetKey(u32 e, const u8* p, const u8* q, u32 keyLen, BlkAsymKeyTag* out);

/* The EMSA-PKCS1-v1_5 block (keyLen bytes) of a message; the digest is also
 * copied to hashOut when it is not null. */
u32 KvRsaGenSignData(u32 keyLen, u32 hashId, const u8* msg, u32 msgLen, u8* out, u8* hashOut);
/* PKCS#1 v1.5 signature of a digest with an RSA key record; sig must hold
 * the key length; sigLen may be null. */
u32 KvRsaSign(const BlkAsymKeyTag* key, u32 hashId, const u8* digest, u8* sig, u32* sigLen);

/* EMSA-PSS encoding and check (RFC 8017 9.1) with MGF1 over the same hash;
 * n is the modulus (modLen bytes), out and em modLen bytes. */
u32 KvRsaPadding_PKCS1_PSS(const u8* n, u32 modLen, u32 hashId, u32 mgf, s32 saltLen,
                           const u8* msg, u32 msgLen, u8* out);
u32 KvRsaVerify_PKCS1_PSS(const u8* n, u32 modLen, u32 hashId, u32 mgf, s32 saltLen,
                          const u8* msg, u32 msgLen, const u8* em);
/* MGF1 (RFC 8017 B.2.1). Prefixed so that it cannot take the place of
 * libcrypto's function of the same name. */
u32 kvcrypto_PKCS1_MGF1(u32 hashId, const u8* seed, u32 seedLen, u8* mask, u32 maskLen);

#ifdef __cplusplus
}
#endif

#endif
