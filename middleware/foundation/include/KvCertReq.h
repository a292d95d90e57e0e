/* PKCS#10 certification requests (RFC 2986). Making a request takes two
 * calls and never sees the private key: KvCertReqCreateInfo encodes the
 * CertificationRequestInfo, the caller signs those bytes by its own means,
 * and KvCertReqAssemble wraps info, signature algorithm and signature into
 * the CertificationRequest. A request may carry a second public key (RSA or
 * SM2), the temporary key, for the certification authority, together with
 * the challenge password of this build. Outputs follow the output-buffer
 * rule. */
#ifndef KV_CERT_REQ_H
#define KV_CERT_REQ_H

#include "KvAsymKey.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room of the text buffer of KvCertReqSignOidText. */
#define KV_CERTREQ_OID_TEXT 22u
/* Work area of KvCertReqAssemble: info, algorithm and signature together. */
#define KV_CERTREQ_AREA 4096u
#define KV_CERTREQ_INFO_MAX 4091u

/* mode 0 or 1 (the same attributes); temporaryKey may be null. Keys: RSA of
 * 128, 256 or 512 bytes, SM2 of 32, a curve (bit 0x100) of its byte length. */
u32 KvCertReqCreateInfoEx(u32 mode, const BlkAsymKeyTag* key, const BlkAsymKeyTag* temporaryKey,
                          const char* subject, u8* out, u32* outLen);
u32 KvCertReqCreateInfo(const BlkAsymKeyTag* key, const BlkAsymKeyTag* temporaryKey,
                        const char* subject, u8* out, u32* outLen);
/* signature: the raw value (RSA: key length bytes; SM2 and curves: r || s of
 * twice the curve's byte length); hash: the HashAlgId that was signed with. */
u32 KvCertReqAssemble(const u8* info, u32 infoLen, const u8* signature, u32 hash, u8* out,
                      u32* outLen);
/* 0 when the request parses and its signature verifies. publicKey receives
 * the subject key, temporaryKey (may be null) the temporary key when there is
 * one, subject the distinguished name as text. */
u32 KvCertReqVerify(const u8* request, u32 length, BlkAsymKeyTag* publicKey,
                    BlkAsymKeyTag* temporaryKey, char* subject, u32* subjectLen);
/* Dotted signature-algorithm OID for a key type and hash into out
 * (KV_CERTREQ_OID_TEXT bytes). */
u32 KvCertReqSignOidText(u32 keyType, u32 hash, char* out);

#ifdef __cplusplus
}
#endif

#endif
