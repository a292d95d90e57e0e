/* tinyRsa: RSA on byte strings of any key length up to 512 bytes (the key
 * length is the modulus length in bytes; only its low 16 bits count). Numbers
 * are big-endian and exactly key-length bytes (n, d) or half of it (p, q, dp,
 * dq, qinv). Raw operations take and write exactly key-length bytes, with no
 * padding; private operations use blinding and, when given, the CRT parts.
 * Results are 0 or a 0xE0600xxx code. */
#ifndef TINY_RSA_H
#define TINY_RSA_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Big-endian bytes as a number (not a code); 0 when empty or above 32 bits. */
u32 tinyRsaConvertE(const u8* bytes, u32 len);

/* A new key of keyLen x 8 bits with exponent e, written to the record. */
u32 tinyRsaGen(u32 keyLen, u32 e, BlkRsaKeyTag* key);
/* The full key rebuilt from p, q (keyLen / 2 bytes each) and e. */
u32 tinyRsaPQGetKey(u32 keyLen, const u8* p, const u8* q, u32 e, BlkRsaKeyTag* key);

u32 tinyRsaPublicEncrypt(u32 keyLen, const u8* n, u32 e, const u8* in, u8* out);
u32 tinyRsaPublicDecrypt(u32 keyLen, const u8* n, u32 e, const u8* in, u8* out);

/* (n, d) form: e must be the key's own exponent; a result that does not match
 * it is refused (0xE0600003), never handed out. */
u32 tinyRsaPrivateEncrypt(u32 keyLen, const u8* d, const u8* n, u32 e, const u8* in, u8* out);
u32 tinyRsaPrivateDecrypt(u32 keyLen, const u8* d, const u8* n, u32 e, const u8* in, u8* out);
/* CRT form: the public exponent is recovered from dp and checked against dq,
 * so keys with any exponent work. */
u32 tinyRsaPrivateEncrypt2(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                           const u8* qinv, const u8* in, u8* out);
u32 tinyRsaPrivateDecrypt2(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                           const u8* qinv, const u8* in, u8* out);
/* Record form. */
u32 tinyRsaPrivateEncrypt3(u32 keyLen, const BlkRsaKeyTag* key, const u8* in, u8* out);
u32 tinyRsaPrivateDecrypt3(u32 keyLen, const BlkRsaKeyTag* key, const u8* in, u8* out);

#ifdef __cplusplus
}
#endif

#endif
