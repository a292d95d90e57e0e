/* Hash facade: every digest of the system chosen by its HashAlgId, with
 * resumable mid-states (chaining value and processed byte count) and the
 * DigestInfo prefixes of PKCS#1. Each KvHash function forwards unchanged to
 * its tinyHash twin (tinyHash.h). */
#ifndef KV_HASH_H
#define KV_HASH_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* HashAlgId values. */
#define KV_HASH_MD5 0x80000001u
#define KV_HASH_SHA1 0x80000002u
#define KV_HASH_SHA256 0x80000003u
#define KV_HASH_SHA384 0x80000004u
#define KV_HASH_SHA512 0x80000005u
#define KV_HASH_SM3 0x80000006u
#define KV_HASH_MD5_SHA1 0x80000007u /* 36-byte MD5 || SHA-1, sizes only */
#define KV_HASH_RIPEMD160 0x80000008u
#define KV_HASH_SHA3_224 0x80000009u
#define KV_HASH_SHA3_256 0x8000000Au
#define KV_HASH_SHA3_384 0x8000000Bu
#define KV_HASH_SHA3_512 0x8000000Cu
#define KV_HASH_KECCAK_224 0x8000000Du
#define KV_HASH_KECCAK_256 0x8000000Eu
#define KV_HASH_KECCAK_384 0x8000000Fu
#define KV_HASH_KECCAK_512 0x80000010u
#define KV_HASH_RAW_DATA 0x800000FFu /* data stored as it is, read back as its digest */

/* Largest digest, mid-state and DigestInfo prefix of any identifier. */
#define KV_HASH_MAX_DIGEST 64u
#define KV_HASH_MAX_MID 200u
#define KV_HASH_MAX_OID 19u
/* Raw data kept by a raw-data context. */
#define KV_HASH_RAW_MAX 508u

/* A running hash is a heap context behind an opaque handle (the address of a
 * BlkHashCtxTag). mid may be null; with a mid-value the chaining value is
 * loaded with a processed count of 0. */
u32 KvHashInit(void** phHash, const void* mid, u32 algId);
u32 KvHashUpdate(void* hHash, const void* data, u32 len);
/* Writes the digest; out must hold the digest size of KvHashGetInfo. */
u32 KvHashFinal(void* hHash, void* out);
u32 KvHashRelease(void* hHash);
u32 KvHashGetAlgId(void* hHash, u32* pAlgId);
/* Each output is optional. */
u32 KvHashGetInfo(void* hHash, u32* pBlockSize, u32* pMidSize, u32* pDigestSize);
u32 KvHashGetParam(u32 algId, u32* pBlockSize, u32* pMidSize, u32* pDigestSize);
/* One-shot digest; answers the digest length, 0 on any failure. */
u32 KvHashData(u32 algId, const void* data, u32 len, void* out);
/* DER DigestInfo prefix (without the digest); answers its length, 0 when the
 * digest has none. out may be null; KV_HASH_MAX_OID bytes always suffice. */
u32 KvHashGetOid(u32 algId, void* out);
/* Export: chaining value into out (mid-state size of KvHashGetInfo) and the
 * processed byte count into *pCount when pCount is non-null. For raw data
 * *pCount is the capacity of out on entry and the data length on return. */
u32 KvHashGetMidValue(void* hHash, void* out, u32* pCount);
/* Import: the context continues as a hash that processed count bytes with
 * this chaining value. For raw data, stores count bytes (at most 508). */
u32 KvHashSetMidValue(void* hHash, const void* in, u32 count);

#ifdef __cplusplus
}
#endif

#endif
