/* Block-cipher primitives behind the symmetric facade: SM4 (GB/T 32907),
 * DES and 3DES (FIPS 46-3, SP 800-67), AES (FIPS-197) and RC2 (RFC 2268).
 * Every entry works over whole blocks without padding; in and out may be the
 * same buffer. */
#ifndef KV_BLOCK_CIPHER_H
#define KV_BLOCK_CIPHER_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SM4 in ECB (cbc 0) or CBC (cbc 1); a null iv is an all-zero IV and the
 * caller's IV is never modified. */
u32 SM4EncDec(u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out,
              u32* pOutLen);

/* DES (id 1, 8-byte key), two-key 3DES (id 2, K1 K2 K1) and three-key 3DES
 * (id 4) in EDE form. */
u32 DesEncDec(u32 id, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen,
              u8* out, u32* pOutLen);

/* AES key schedule: round keys as 32-bit words and the round count (10, 12
 * or 14; 0 while no valid key was set). */
typedef struct BlkAesKeyTag {
  u32 roundKeys[60];
  u32 rounds;
} BlkAesKeyTag;

/* AES-128/192/256 for the facade's identifiers 8, 16 and 32. */
u32 AesEncDec(u32 id, u32 cbc, u32 decrypt, const u8* key, const u8* iv, const u8* in, u32 inLen,
              u8* out, u32* pOutLen);

/* A null key or schedule, or key bits other than 128, 192, 256: nothing is
 * done (the schedule keeps whatever it held). */
void AesSetEncryptKey(const u8* key, u32 keyBits, BlkAesKeyTag* schedule);
void AesSetDecryptKey(const u8* key, u32 keyBits, BlkAesKeyTag* schedule);
void vAesSetKey(const u8* key, BlkAesKeyTag* schedule, u32 keyBits, u32 decrypt);
void AesEncrypt(const u8 in[16], u8 out[16], const BlkAesKeyTag* schedule);
void AesDecrypt(const u8 in[16], u8 out[16], const BlkAesKeyTag* schedule);
void vAesEncDec(u8 out[16], const u8 in[16], const BlkAesKeyTag* schedule, u32 decrypt);

/* Every whole 16-byte block of in; a trailing partial block is left alone.
 * 0, or 0xE0600007 for null pointers or bad key bits (nothing written). */
u32 AesEncEcb(u8* out, const u8* in, u32 len, const u8* key, u32 keyBits);
u32 AesDecEcb(u8* out, const u8* in, u32 len, const u8* key, u32 keyBits);
/* CBC over whole blocks; iv (16 bytes) is read and left holding the last
 * ciphertext block, the IV of a continuation. */
u32 AesEncCbc(u8* out, const u8* in, u32 len, u8 iv[16], const u8* key, u32 keyBits);
u32 AesDecCbc(u8* out, const u8* in, u32 len, u8 iv[16], const u8* key, u32 keyBits);

/* AES CBC-MAC: mac holds the chaining value in and the MAC out. padFlag 1
 * pads the tail with ISO/IEC 9797-1 method 2; otherwise a partial tail is
 * ignored. */
void AesMac(u8 mac[16], const u8* data, u32 len, const u8* key, u32 padFlag, u32 keyBits);
/* mode 0: AesMac with padding; mode 2: whole blocks only (else 0xFFFFFFFF,
 * mac untouched); other modes: a partial tail is padded with 0x80 and zeros,
 * whole-block data gets no padding block. */
u32 AesMacExtend(u8 mac[16], const u8* data, u32 len, const u8* key, u32 keyBits, u32 mode);

/* RC2 key schedule: 64 words K[0..63] kept as 32-bit values (256 bytes). */
#define KV_RC2_SCHEDULE_BYTES 256u

/* Effective key bits 8 x keyLen; keyLen above 128 counts as 128. */
u32 KvRC2SetKey(const u8* key, u32 keyLen, u8* schedule);
/* The RFC 2268 key expansion with explicit effective key bits (1..1024). */
u32 KvRC2SetKeyBits(const u8* key, u32 keyLen, u32 effectiveBits, u8* schedule);
u32 KvRC2EncEcb(const u8* schedule, const u8* in, u32 len, u8* out);
u32 KvRC2DecEcb(const u8* schedule, const u8* in, u32 len, u8* out);
/* A null iv is an all-zero IV; the caller's IV is not modified. */
u32 KvRC2EncCbc(const u8* schedule, const u8* in, u32 len, const u8* iv, u8* out);
u32 KvRC2DecCbc(const u8* schedule, const u8* in, u32 len, const u8* iv, u8* out);

#ifdef __cplusplus
}
#endif

#endif
