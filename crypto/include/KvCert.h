/* X.509 certificates (RFC 5280): parsing into a record that points into the
 * caller's bytes, single items as text or bytes, signature-algorithm OIDs,
 * and small version 3 certificates signed under a configured authority. */
#ifndef KV_CERT_H
#define KV_CERT_H

#include "KvAsymKey.h"
#include "KvBer.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_CERT_SIGNATURE_MAX 512u
/* Validity texts: YYYYMMDDhhmmss in local time and a NUL. */
#define KV_CERT_TIME_TEXT 15u

/* Result record of KvCertParse; cleared by the caller, who sets mode. Each
 * pointer and length covers a whole element (tag, length and contents). */
typedef struct BlkCertInfoTag {
  s32 mode; /* 0 names, serial, validity, key; 1 also extensions; other also the signature */
  const u8* pIssuer;
  u32 u4IssuerLen;
  const u8* pSubject;
  s32 i4SubjectLen;
  const u8* pSerial;
  u32 u4SerialLen;
  const u8* pValidity;
  s32 i4ValidityLen;
  BlkAsymKeyTag pubKey;
  const u8* pExtensions; /* the [3] element */
  u32 u4ExtensionsLen;
  u32 u4SignAlgId;
  u32 u4HashAlgId;
  u8 signature[KV_CERT_SIGNATURE_MAX];
  u32 u4SignatureLen;
} BlkCertInfoTag;

/* Items of KvCertGetParam. */
#define KV_CERT_PARAM_NOT_BEFORE 0u
#define KV_CERT_PARAM_NOT_AFTER 1u
#define KV_CERT_PARAM_SIGN_ALG 2u

/* Key-usage kinds of made certificates. */
#define KV_CERT_USAGE_ENCRYPT 1u
#define KV_CERT_USAGE_SIGN 2u
#define KV_CERT_USAGE_BOTH 3u

u32 KvCertParse(const u8* cert, u32 len, const BlkAsymKeyTag* issuerKey, u8 withZa,
                BlkCertInfoTag* info);
u32 KvCertParseDn(const u8* name, u32 len, char* text, u32* textLen);
u32 KvCertEncodeDn(const char* text, u8* der, u32* derLen);
u32 KvCertParseValidity(const u8* validity, u32 len, char* notBefore, u32* notBeforeLen,
                        char* notAfter, u32* notAfterLen);
u32 KvCertParseSn(const u8* serial, u32 len, u8* out, u32* outLen);
u32 KvCertParseKeyUsage(const u8* extensions, u32 len, u32* keyUsage);
u32 KvCertGetParam(const u8* cert, u32 item, u8* out, u32* outLen);
u32 X509ParseTime(const BlkBerTreeTag* time, char* text, u32* textLen);
u32 KvAlgId2StrOid(u32 asymAlgId, u32 hashAlgId, char* text, u32 textSize);

/* Certificate making. *certLen gives the room of cert and receives the
 * length (0xE0600005 with the required length when short). A null cert asks
 * for a bound: each making signs anew, and an SM2 or ECDSA signature in DER
 * varies by a few bytes. */
u32 KvCaSetParam(const BlkAsymKeyTag* caKey, const char* caName, u32 maxLen);
u32 KvCertConstruct(const BlkAsymKeyTag* subjectKey, const char* subjectName, const void* unused,
                    u32 usage, u8* cert, u32* certLen);
u32 KvCertConstructEx(const BlkAsymKeyTag* caKey, const u8* caCert, u32 caCertLen,
                      const BlkAsymKeyTag* subjectKey, const u8* subjectName, u32 subjectNameLen,
                      u32 usage, u8* cert, u32* certLen);
u32 CertConstruct(const BlkAsymKeyTag* signer, const u8* issuerName, u32 issuerNameLen,
                  const BlkAsymKeyTag* subjectKey, const u8* subjectName, u32 subjectNameLen,
                  u32 usage, u8* cert, u32* certLen);

#ifdef __cplusplus
}
#endif

#endif
