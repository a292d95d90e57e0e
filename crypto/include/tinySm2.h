/* SM2 primitives of GM/T 0003 on the SM2 curve with plain byte strings: the
 * user digest Za, the SM3 key derivation function, public-key encryption
 * (one-shot raw C1||C3||C2 and streaming C1||C2||C3) and decryption. The
 * signature is reached through tinyEccSign and tinyEccVerifyEx. Results are 0
 * or a 0xE0600xxx code. */
#ifndef TINY_SM2_H
#define TINY_SM2_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TINY_SM2_COORD_LEN 32u
#define TINY_SM2_CIPHER_OVERHEAD 96u /* x1 || y1 || C3 */
/* The longest user id whose bit length fits ENTL's 16 bits. */
#define TINY_SM2_MAX_ID_LEN 8190u
/* The longest key stream or Z that the KDF accepts. */
#define TINY_SM2_KDF_MAX 0x40000000u

/* The default user id of GM/T 0009. */
extern const char g_szSm2DefaultId[];

/* Streaming encryption context (176 bytes): zeroed by the caller before the
 * first chunk, wiped by the final chunk. */
typedef struct BlkSm2EncCtxTag {
  u32 u4State; /* 0 before the first chunk, 1 once C1 has been written */
  u8 x2[32];
  u8 y2[32];
  u32 u4KdfCounter; /* last KDF block counter used */
  u8 sm3State[104]; /* running SM3 of C3 */
} BlkSm2EncCtxTag;

u32 tinySM2CalcZa(const char* id, const u8* point, u8* out);
u32 tinySM3HashWithZa(const u8* point, u8 withZa, const u8* msg, u32 len, u8* out);
u32 tinySM2Encrypt(const u8* point, const u8* msg, u32 len, u8* out, u32* outLen);
u32 tinySM2Decrypt(const u8* priv, const u8* cipher, u32 len, u8* out, u32* outLen);
u32 tinySM2Enc(BlkSm2EncCtxTag* ctx, u8 final, const u8* x, const u8* y, const u8* data,
               u32 len, u8* out, u32* outLen);
u32 tinySM3_KDF(const u8* z, u32 zLen, u32* counter, u32 outLen, u8* out);

#ifdef __cplusplus
}
#endif

#endif
