/* The small DER writer and reader for private keys carried by wrapping and
 * unwrapping: SEQUENCE and INTEGER encoders, the header reader, the PKCS#8
 * PrivateKeyInfo wrapper and parser, and the RSA private key (PKCS#1
 * RSAPrivateKey) between its eight attributes and DER. Buffers that the
 * encoders return belong to the caller, who frees them with P11DerFree. */
#ifndef P11_DER_H
#define P11_DER_H

#include "P11Tmpl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Content lengths from this value up are neither written nor read. */
#define P11_DER_LENGTH_LIMIT 0x1000000UL
/* The eight parts of an RSA private key, in the order of RSAPrivateKey:
 * modulus, public and private exponent, the primes, the exponents and the
 * coefficient. */
#define P11_RSA_PARTS 8u

/* query 1: only *pOutLen (header + content); otherwise a new buffer. */
CK_RV BerEncodeSequence(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                        const CK_BYTE* content, CK_ULONG contentLen);
/* The content goes in unchanged: no sign byte, no leading zeros removed. */
CK_RV BerEncodeInteger(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                       const CK_BYTE* content, CK_ULONG contentLen);
/* Reads the length after the tag of the element found in the available
 * bytes (the tag is not examined); an element that runs past them fails. */
CK_RV BerReadHeader(const CK_BYTE* element, CK_ULONG available, const CK_BYTE** pContent,
                    CK_ULONG* pContentLen, CK_ULONG* pElementLen);

CK_RV P11DerWrapPrivateKeyInfo(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                               const CK_BYTE* algorithmId, CK_ULONG algorithmIdLen,
                               const CK_BYTE* key, CK_ULONG keyLen);
/* The AlgorithmIdentifier's content and the OCTET STRING's content (the
 * private key) inside data; whatever follows the OCTET STRING is ignored. */
CK_RV P11DerParsePrivateKeyInfo(const CK_BYTE* data, CK_ULONG len, const CK_BYTE** pAlgorithmId,
                                CK_ULONG* pAlgorithmIdLen, const CK_BYTE** pKey,
                                CK_ULONG* pKeyLen);

/* A PrivateKeyInfo that other software reads: each INTEGER is the value in
 * its shortest form, with a zero byte in front of a first byte of 0x80 or
 * more. */
CK_RV P11DerEncodeRsaPrivateKey(CK_BBOOL query, CK_BYTE** ppOut, CK_ULONG* pOutLen,
                                const P11Attribute* const parts[P11_RSA_PARTS]);
/* Eight new attributes (CKA_MODULUS .. CKA_COEFFICIENT) with the INTEGER
 * contents unchanged; on failure nothing is left allocated. */
CK_RV P11DerDecodeRsaPrivateKey(const CK_BYTE* data, CK_ULONG len,
                                P11Attribute* parts[P11_RSA_PARTS]);

/* Wipes and frees an encoder's buffer. */
void P11DerFree(CK_BYTE* buffer, CK_ULONG len);

#ifdef __cplusplus
}
#endif

#endif
