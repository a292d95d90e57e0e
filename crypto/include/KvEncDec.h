/* DER element writer and header readers, and asymmetric keys between the key
 * record and their external forms: PKCS#1 RSAPublicKey and RSAPrivateKey
 * (RFC 8017 A.1), the uncompressed point 0x04 || x || y (SEC 1 2.3.3) and
 * the SM2 private key as a bare INTEGER. */
#ifndef KV_ENC_DEC_H
#define KV_ENC_DEC_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest content KvDerEncode writes (a length field of at most 0x82 xx xx). */
#define KV_DER_ENCODE_MAX 65535u

/* Writes one element; returns its size, or 0 when nothing was written. The
 * caller provides room for 5 header octets, one more octet and len octets. */
u32 KvDerEncode(u32 tag, const void* value, u32 len, u8* out);

u32 KvDerGetTagAndLen(const u8* data, u32 len, u16* tag, u32* length, u32* headerLen);
u32 KvDerGetElementLen(const u8* data, u32* lenOctets);
u32 KvDerSkipTlv(const u8** cursor, u32* remaining, u16 tag);
u32 KvDerDecodeBigInt(const u8** cursor, u32* remaining, u8* out, u32* outLen);

u32 KvDerEncodePubKey(const BlkAsymKeyTag* key, u8* out, u32* outLen);
u32 KvDerEncodePriKey(const BlkAsymKeyTag* key, u8* out, u32* outLen);
u32 KvDerDecodePubKeyEx(const u8* data, u32 len, u32 asymAlgId, BlkAsymKeyTag* key);
u32 KvDerDecodePubKey(const u8* data, u32 len, BlkAsymKeyTag* key);
u32 KvDerDecodePriKey(const u8* data, u32 len, BlkAsymKeyTag* key);

#ifdef __cplusplus
}
#endif

#endif
