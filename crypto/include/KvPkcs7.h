/* PKCS#7 (RFC 2315) data, signed data and encrypted data, in the PKCS#7 form
 * and the GM/T 0010 SM2 form, and the CFCA key envelopes. Allocated outputs
 * are freed by the caller with KvMemFree. */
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

/* Room for the certificates of one SignedData, and for one signature. */
#define KV_P7_CERTS_MAX 32768u
#define KV_P7_SIGNATURE_MAX 512u

u32 P7GetDataType(const BlkBerTreeTag* oid, u32* type);
u32 KvP7GetDataType(const u8* data, u32 len, u32* type);

u32 KvP7EncodeData(const u8* data, u32 len, u8** out, u32* outLen);
u32 KvP7DecodeData(const u8* data, u32 len, u8** out, u32* outLen);
u32 KvP7Decode(const u8* data, u32 len, u8** out, u32* outLen);

/* content may be null (detached); signature may be null (certificates only). */
u32 KvP7EncodeSignedData(u32 asymAlgId, u32 hashAlgId, const u8* content, u32 contentLen,
                         const u8* cert, const u8* signature, u32 signatureLen, u8** out,
                         u32* outLen);
/* Content and signature follow the output-buffer rule for data. certs (room
 * given in *certsLen when certsLen is non-null) receives the certificates
 * back to back. */
u32 KvP7DecodeSignedData(const u8* data, u32 len, u8* content, u32* contentLen, u8* certs,
                         u32* certsLen, u32* certCount, u32* asymAlgId, u32* hashAlgId,
                         u8* signature, u32* signatureLen);

u32 KvP7DecodeEncryptedData(const u8* data, u32 len, const char* pass, u8** out, u32* outLen);

/* CFCA envelopes: RSA recipients get the DER form, SM2 recipients the bare
 * SM2 ciphertext in an OCTET STRING. */
u32 KvCfcaEnvelopData(const BlkAsymKeyTag* recipient, u32 symmAlgId, const BlkAsymKeyTag* keyPair,
                      u8** out, u32* outLen);
u32 KvCfcaEnvelopDataDecode(const u8* data, u32 len, u32* asymAlgId, u32* symmAlgId,
                            u8** sessionKey, u32* sessionKeyLen, u8** encrypted,
                            u32* encryptedLen);
u32 KvCfcaSm2EnvelopDataDecode(const u8* data, u32 len, u32* symmAlgId, u8** cipher,
                               u32* cipherLen, u8** publicKey, u32* publicKeyLen,
                               u8** encryptedKey, u32* encryptedKeyLen);

#ifdef __cplusplus
}
#endif

#endif
