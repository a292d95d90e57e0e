/* Symmetric side of the algorithm facade: ciphers chosen by SymmAlgId, ECB
 * and CBC without padding (callers pad), the 4-byte command MAC, RC4, and the
 * hooks for algorithms implemented outside the system (SM1, SSF33). */
#ifndef KV_ALG_SYMM_H
#define KV_ALG_SYMM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u32 SymmAlgId;

#define KV_SYMM_DES 1u
#define KV_SYMM_3DES_2KEY 2u
#define KV_SYMM_3DES_3KEY 4u
#define KV_SYMM_AES128 8u
#define KV_SYMM_AES192 16u
#define KV_SYMM_AES256 32u
#define KV_SYMM_SSF33 256u
#define KV_SYMM_SM1 512u
#define KV_SYMM_SM4 1024u
#define KV_SYMM_RC4 2048u
#define KV_SYMM_RESERVED 4096u /* listed with sizes, no cipher behind it */
#define KV_SYMM_RC2_128 8192u
#define KV_SYMM_RC2_64 16384u
#define KV_SYMM_RC2_40 32768u

/* RC4 with an IV is refused with this code. */
#define KV_ERR_RC4_IV 0xFFFFFFFFu

/* An external cipher: cbc 1 for CBC, encrypt 1 for encryption; its status is
 * passed on unchanged. */
typedef u32 (*KvSymmExtOperation)(u32 id, u32 cbc, u32 encrypt, const u8* key, const u8* iv,
                                  const u8* in, u32 inLen, u8* out, u32* pOutLen);

/* One record per external algorithm, process-wide. */
typedef struct BlkSymmExtImplTag {
  u32 id;
  u32 flags; /* bit 0: the implementation also does CBC */
  KvSymmExtOperation operation; /* null while none is installed */
} BlkSymmExtImplTag;

#define KV_SYMM_EXT_CBC 1u

/* The block size and key length of an algorithm (either output may be null);
 * KV_ERR_BAD_ARGUMENT, both sizes 0, for an unknown id. KvSymmGetInfo gives
 * the same answer. */
u32 _CheckAlgId(SymmAlgId id, u32* pBlockSize, u32* pKeySize);
u32 KvSymmGetInfo(SymmAlgId id, u32* pBlockSize, u32* pKeySize);
u32 KvSymmEncEcb(SymmAlgId id, const u8* key, const u8* in, u32 inLen, u8* out, u32* pOutLen);
u32 KvSymmDecEcb(SymmAlgId id, const u8* key, const u8* in, u32 inLen, u8* out, u32* pOutLen);
/* A null iv is an all-zero IV; the caller's IV is never modified. */
u32 KvSymmEncCbc(SymmAlgId id, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out,
                 u32* pOutLen);
u32 KvSymmDecCbc(SymmAlgId id, const u8* key, const u8* iv, const u8* in, u32 inLen, u8* out,
                 u32* pOutLen);
/* Installs the external cipher for 256 or 512; installing is done before any
 * SM1 or SSF33 call starts (the records carry no lock). */
u32 KvSymmSetExternImpl(SymmAlgId id, u32 flags, KvSymmExtOperation operation);
/* CBC-MAC with ISO/IEC 9797-1 padding method 2, truncated to 4 bytes; for
 * 3DES the retail MAC (ISO/IEC 9797-1 MAC algorithm 3). */
u32 KvSymmMac(SymmAlgId id, const u8* key, const u8* iv, const u8* data, u32 dataLen, u8* out,
              u32* pOutLen);

typedef struct BlkRc4StateTag {
  u32 x;
  u32 y;
  u32 s[256];
} BlkRc4StateTag;

void KvRc4Setup(BlkRc4StateTag* state, const u8* key, u32 keyLen);
/* Encrypts or decrypts len bytes in place; a len of 0 or less does nothing. */
void KvRc4Crypt(BlkRc4StateTag* state, u8* data, s32 len);

/* Identity-based SM9 placeholders: each answers 0xE0600013. */
u32 KvSm9Init(void);
u32 KvSm9Release(void);
u32 KvSM9GenMasterSignKey(void);
u32 KvSM9GenUserSignKey(void);
u32 KvSM9GenMasterEncKey(void);
u32 KvSM9GenUserEncKey(void);
u32 KvSM9Sign(void);
u32 KvSM9Verify(void);
u32 KvSM9VerifyPre(void);
u32 KvSM9Verify2(void);
u32 KvSM9Enc(void);
u32 KvSM9Dec(void);
u32 KvSM9KeyEncap(void);
u32 KvSM9KeyDecap(void);
u32 KvSM9KeyExA1(void);
u32 KvSM9KeyExB1(void);
u32 KvSM9KeyExA2(void);
u32 KvSM9KeyExB2(void);

#ifdef __cplusplus
}
#endif

#endif
