/* SKF interface operations that the layers below and the SKF bodies call: the
 * unload of the SKF layer, the GM/T 0006 identifier maps, the GM/T 0016 blob
 * conversions, the DEVINFO words and the two hook-backed helpers. */
#ifndef SKF_SERVICES_H
#define SKF_SERVICES_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closes the SKF calls (they answer SAR_NOTINITIALIZEERR), waits a bounded
 * time until none is inside and then, under the SKF start spin lock, runs
 * SkfLibFinal (callback, handle maps, mutexes, event ring, slot function
 * list); a call that is not back in time keeps the state. The calls open
 * again unless the library's end has begun. */
u32 SkfLibUnload(void);
/* The end of a forked child, whose SKF state stays its parent's: with the
 * calls closed and drained as by SkfLibUnload, the application shares that
 * the child's calls on the inherited state counted go back
 * (XSlotLibEndInChild). */
void SkfLibEndInChild(void);

/* ---- SAR codes that the conversions return directly ---- */
#define SKF_SAR_NOT_SUPPORTED 0x0A000003u    /* SAR_NOTSUPPORTYETERR */
#define SKF_SAR_INVALID_PARAM 0x0A000006u    /* SAR_INVALIDPARAMERR */
#define SKF_SAR_DATA_LENGTH 0x0A000010u      /* SAR_INDATALENERR */
#define SKF_SAR_BUFFER_TOO_SMALL 0x0A000020u /* SAR_BUFFER_TOO_SMALL */

/* ---- GM/T 0006 identifiers ---- */
#define SKF_ALG_RSA 0x00010000u   /* RSA key blobs */
#define SKF_ALG_SM2_1 0x00020100u /* SM2 key blobs */

/* Symmetric SKF algorithm id (algorithm part | mode byte) to the internal
 * cipher code (SymmAlgId) and the chaining-mode code of the session-key
 * operations; MAC mode gives 4. Outputs may be null and are written only on
 * success; 0 or 0x0A000003. */
u32 SkfMapAlgId(u32 algId, u32* pCipher, u32* pMode);
/* As SkfMapAlgId, but MAC mode gives 8. */
u32 SkfSymmAlgInfo(u32 algId, u32* pCipher, u32* pMode);
/* Selector of the enveloped key-pair import on kind-2 tokens (ECB keeps the
 * code, CBC sets bit 31); ids of algorithm part 0 are refused. */
u32 SkfEnvSelectorMap(u32 algId, u32* pSelector);
/* SKF signature id (RSA 0x00010000 or SM2 0x00020200 | hash byte) to key type
 * (1 RSA, 2 SM2) and HashAlgId (SM3, SHA-1, SHA-256). */
u32 SkfSignAlgMap(u32 algId, u32* pKeyType, u32* pHashAlgId);
/* 0 for the block-cipher codes 1, 2, 4, 256, 512, 1024 (copied to pOut when
 * non-null), else 0x0A000003. */
u32 SkfCipherCodeCheck(u32 cipher, u32* pOut);

/* ---- GM/T 0016 blobs: u32 fields little-endian, numbers big-endian at the
 * end of their fields ---- */
#define SKF_RSA_PUB_BLOB_SIZE 268u
#define SKF_RSA_PRI_BLOB_SIZE 1164u
#define SKF_ECC_PUB_BLOB_SIZE 132u
#define SKF_ECC_PRI_BLOB_SIZE 68u
#define SKF_ECC_SIGNATURE_BLOB_SIZE 128u
#define SKF_ECC_CIPHER_HEADER 164u /* x 64, y 64, hash 32, u32 CipherLen */
#define SKF_ECC_CIPHER_LEN_AT 160u
#define SKF_SM2_RAW_HEADER 96u /* x 32, y 32, hash 32 */
/* Largest CipherLen of an ECC cipher blob: more than any token's SM2 buffer
 * (its largest command data less 105) and far below 2^32 - 164. */
#define SKF_ECC_CIPHER_MAX 0x10000u

/* The key records and blobs of this system: RSA of 1024 or 2048 bits with a
 * public exponent below 2^24 (exponent length 1 to 4), SM2 of 256 bits. Other
 * lengths cannot be placed in the fixed fields and give 0x0A000006. */

/* RSA or SM2 key blob (algorithm SKF_ALG_RSA or SKF_ALG_SM2_1; private flag 1
 * the private-key blob, 0 the public one) of its full size to the key record.
 * Null pointers give 0x0A000006 before anything is written; otherwise the
 * record is cleared first and stays cleared on every failure. */
u32 SkfRsaBlobToKey(const u8* pBlob, u32 algId, u32 isPrivate, BlkAsymKeyTag* pKey);
/* The inverse: the blob of that kind, cleared to its full size (1164, 268, 68
 * or 132 bytes) once the kind is known, stays cleared on a failure. */
u32 SkfKeyToBlob(const BlkAsymKeyTag* pKey, u32 algId, u32 isPrivate, u8* pBlob);

/* ECC cipher blob held in blobLen bytes to raw x || y || hash || cipher with
 * 32-byte coordinates. A null output answers CipherLen + 96; a shorter length
 * gives 0x0A000020 and stays as it was. Null blob or length: 0x0A000006; a
 * blob shorter than its header or than 164 + CipherLen, or a CipherLen above
 * SKF_ECC_CIPHER_MAX: 0x0A000010. */
u32 SkfEccCipherToRaw(const u8* pBlob, u32 blobLen, u8* pOut, u32* pOutLen);
/* Raw x || y || hash || cipher of rawLen bytes to an ECC cipher blob, which
 * must hold 164 + rawLen - 96 bytes. Null pointers: 0x0A000006; rawLen below
 * 96 or a cipher above SKF_ECC_CIPHER_MAX: 0x0A000010, nothing written. */
u32 SkfRawToEccCipher(const u8* pRaw, u32 rawLen, u8* pBlob);

/* ---- DEVINFO ---- */
#define SKF_DEVINFO_SIZE 294u         /* packed, SKF_GetDevInfo */
#define SKF_DEVINFO_ALIGNED_SIZE 296u /* u32 fields on 4-byte boundaries, SKF_GetDevInfoP0 */

/* Token capability word (cipher codes << 8, mode flags in bits 0-3) to
 * AlgSymCap or DevAuthAlgId. */
u32 SkfDevInfoFlags(u32 tokenWord);
/* Asymmetric capability word to AlgAsymCap. */
u32 SkfDevInfoAsymFlags(u32 tokenWord);
/* Hash capability word to AlgHashCap (one byte). */
u32 SkfDevInfoHashFlags(u32 tokenWord);
/* Packed 294-byte DEVINFO to the aligned 296-byte record, cleared first;
 * null pointers give 0x0A000006. */
u32 SkfDevInfoAlign(const u8* pPacked, u8* pAligned);

/* Lock token of an SKF body: slot id << 24 | 1 while the body holds that
 * slot's lock, else 0. */
typedef u32 SkfLockToken;

/* Releases the slot lock of the token and maps the result to a SAR code; asks
 * SKF hook [48] first and returns the value it wrote when it answers 1. */
u32 SkfMapError(const char* logName, u32 result, SkfLockToken* pToken);

/* Operation codes of SkfVerifyCachedPin. */
#define SKF_PIN_OP_GEN_KEY 1u
#define SKF_PIN_OP_DECRYPT 2u /* also the unwrapping steps of key imports */
#define SKF_PIN_OP_SIGN 3u
#define SKF_PIN_OP_DELETE_CONTAINER 5u
#define SKF_PIN_OP_CREATE_CONTAINER 6u
#define SKF_PIN_OP_IMPORT_ENVELOPE 8u

/* The check that every use of a container's private key passes first: hands
 * its arguments to SKF hook [47] (empty: 0xE0600003) and returns its internal
 * result. */
u32 SkfVerifyCachedPin(u32 slotId, u32 slotHandle, u32 opCode);

#ifdef __cplusplus
}
#endif

#endif
