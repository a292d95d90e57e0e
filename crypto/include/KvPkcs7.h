/* PKCS#7 (RFC 2315) content types, data and encrypted data. Allocated
 * outputs are freed by the caller with KvMemFree. */
#ifndef KV_PKCS7_H
#define KV_PKCS7_H

#include "KvAsymKey.h"
#include "KvBer.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Content-type numbers. */
#define KV_P7_DATA 1u
#define KV_P7_SIGNED_DATA 2u
#define KV_P7_ENVELOPED_DATA 3u
#define KV_P7_SIGNED_AND_ENVELOPED_DATA 4u
#define KV_P7_DIGESTED_DATA 5u
#define KV_P7_ENCRYPTED_DATA 6u

u32 P7GetDataType(const BlkBerTreeTag* oid, u32* type);
u32 KvP7GetDataType(const u8* data, u32 len, u32* type);

u32 KvP7EncodeData(const u8* data, u32 len, u8** out, u32* outLen);
u32 KvP7DecodeData(const u8* data, u32 len, u8** out, u32* outLen);
u32 KvP7Decode(const u8* data, u32 len, u8** out, u32* outLen);

u32 KvP7DecodeEncryptedData(const u8* data, u32 len, const char* pass, u8** out, u32* outLen);

#ifdef __cplusplus
}
#endif

#endif
