/* PKCS#7 (RFC 2315) content types, data, signed data and encrypted data, and
 * the key envelopes of the CFCA certificate authority. Allocated outputs are
 * freed by the caller with KvMemFree. */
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

/* Limits of signed data: all certificates together, and one signature. */
#define KV_P7_CERTS_MAX 32768u
#define KV_P7_SIGNATURE_MAX 512u

/* SignedData around a caller-made signature of the content's digest (no
 * authenticated attributes). content and sig may be absent (null or 0). The
 * signer certificate is one DER element within its certLen bytes. An SM2
 * signature (signAlgId 2) is raw r||s; other signatures go in as given (DER
 * for ECDSA). Hash SM3 chooses the GM/T OIDs, any other hash those of PKCS#7. */
u32 KvP7EncodeSignedData(u32 signAlgId, u32 hashAlgId, const u8* content, u32 contentLen,
                         const u8* cert, u32 certLen, const u8* sig, u32 sigLen, u8** out,
                         u32* outLen);
/* Splits a SignedData of either form. content/contentLen and sig/sigLen follow
 * the output-buffer rule; certs/certsLen too when certsLen is given (the DER
 * certificates back to back), certCount, signAlgId and hashAlgId may be null.
 * Every capacity is checked before anything is written. A detached message
 * gives a content length of 0; one without a signer gives 0 for the
 * algorithms and the signature length. An SM2 signature comes back as r||s. */
u32 KvP7DecodeSignedData(const u8* data, u32 len, u8* content, u32* contentLen, u8* certs,
                         u32* certsLen, u32* certCount, u32* signAlgId, u32* hashAlgId, u8* sig,
                         u32* sigLen);

/* CFCA envelope carrying keyPair to recipient: RSA recipients with symmAlgId
 * 4 (three-key 3DES), or SM2 recipients (symmAlgId unused). */
u32 KvCfcaEnvelopData(const BlkAsymKeyTag* recipient, u32 symmAlgId, const BlkAsymKeyTag* keyPair,
                      u8** out, u32* outLen);
/* Splits a CFCA envelope without decrypting: the RSA form gives the
 * encrypted session key and the encrypted key; the SM2 form (a bare OCTET
 * STRING) only the encrypted data, with asymAlgId 2, symmAlgId 0 and no
 * session key (null, 0). */
u32 KvCfcaEnvelopDataDecode(const u8* data, u32 len, u32* asymAlgId, u32* symmAlgId,
                            u8** sessionKey, u32* sessionKeyLen, u8** encrypted,
                            u32* encryptedLen);
/* Splits the six elements of a GM/T SM2 envelope: the SM2 ciphertext as
 * x || y || C2 || C3, the public key x || y (64 bytes) and the 32-byte
 * encrypted private key. */
u32 KvCfcaSm2EnvelopDataDecode(const u8* data, u32 len, u32* symmAlgId, u8** cipher,
                               u32* cipherLen, u8** pubKey, u32* pubKeyLen, u8** encryptedKey,
                               u32* encryptedKeyLen);

#ifdef __cplusplus
}
#endif

#endif
