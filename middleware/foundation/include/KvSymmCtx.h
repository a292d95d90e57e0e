/* Streaming symmetric cipher: a context over the symmetric facade that takes
 * data in pieces of any length, keeps the bytes of an unfinished block and the
 * CBC chaining value between calls, and adds or removes PKCS#7 padding
 * (RFC 5652 section 6.3) at the end. Outputs follow the output-buffer rule:
 * a null out asks for the length, a short buffer gets 0xE0600005 and the
 * length. A call that fails leaves the context as it was. */
#ifndef KV_SYMM_CTX_H
#define KV_SYMM_CTX_H

#include "KvAlgSymm.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_SYMM_CTX_MAX 64u
#define KV_SYMM_CTX_ECB 0u
#define KV_SYMM_CTX_CBC 1u

typedef struct KvSymmCtx KvSymmCtx;

/* Runs one stretch of whole blocks with the context's key, mode and chaining
 * value; encrypt 1 encrypts, 0 decrypts. */
typedef u32 (*KvSymmCtxCipherFn)(const KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in,
                                 u32 inLen, u32 encrypt);

struct KvSymmCtx {
  u32 callerValue; /* kept as given to KvSymmCtxInit */
  KvSymmCtxCipherFn cipher;
  SymmAlgId algorithm;
  u32 blockSize;
  u32 mode;    /* KV_SYMM_CTX_ECB or KV_SYMM_CTX_CBC */
  u32 padding; /* 1: PKCS#7 padding */
  u8 key[KV_SYMM_CTX_MAX];
  u8 iv[KV_SYMM_CTX_MAX];     /* chaining value: the IV, then the last ciphertext block */
  u8 buffer[KV_SYMM_CTX_MAX]; /* unfinished block, or the held-back last block */
  u32 buffered;
};

/* iv may be null (an all-zero chaining value). RC4 is refused with 0xE0600013. */
u32 KvSymmCtxInit(u32 callerValue, SymmAlgId algorithm, u32 blockSize, const u8* key, u32 keyLen,
                  const u8* iv, u32 ivLen, u32 mode, u32 padding, KvSymmCtx** ctx);
/* encrypt non-zero encrypts, 0 decrypts. Decryption with padding holds the
 * last whole block back for the final step. */
u32 KvSymmCtxUpdate(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen, const u8* in, u32 inLen);
u32 KvSymmCtxFinal(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen);
u32 KvSymmCtxFinalEnc(KvSymmCtx* ctx, u8* out, u32* pOutLen);
/* The padding count is taken from the last byte only (1 to the block size, or
 * 0 for a block that is all data); the other padding bytes are not examined. */
u32 KvSymmCtxFinalDec(KvSymmCtx* ctx, u8* out, u32* pOutLen);
/* A whole message in one call; neither reads nor changes the stream state. */
u32 KvSymmCtxOperation(KvSymmCtx* ctx, u32 encrypt, u8* out, u32* pOutLen, const u8* in,
                       u32 inLen);
/* Wipes and frees the context; null is allowed. */
u32 KvSymmCtxRelease(KvSymmCtx* ctx);
/* PKCS#7 padding of in into out (1 to blockSize bytes of the padding count). */
u32 KvSymmCtxPad(u32 blockSize, const u8* in, u32 inLen, u8* out, u32* pOutLen);
/* The cipher that every context runs. */
u32 KvSymmCtxCipher(const KvSymmCtx* ctx, u8* out, u32* pOutLen, const u8* in, u32 inLen,
                    u32 encrypt);

#ifdef __cplusplus
}
#endif

#endif
