/* The RSA and SM2 mechanism families and what they share: the output rule
 * and the RSA key helpers. Private keys never leave the token: the families
 * use the token access layer's container-key calls (P11TokenKeys.h), and
 * digests are hash objects of the slot layer. */
#ifndef P11_ASYM_H
#define P11_ASYM_H

#include "KvTypes.h"
#include "P11Mech.h"
#include "P11TokenKeys.h"
#include "P11Types.h"

/* Internal mechanism numbers for what the token hash object receives when
 * the caller prepared the value itself: a raw RSA block and a 36-byte
 * MD5-then-SHA-1 value. */
#define P11_CKM_RAW_DATA 0x80000014UL
#define P11_CKM_MD5_SHA1 0x80770001UL

/* Output rule: a null output receives the count with CKR_OK; a length of at
 * least the count receives the bytes; a shorter one the count with
 * CKR_BUFFER_TOO_SMALL. */
CK_RV P11OutCopy(u8* pOut, CK_ULONG* pulOut, const u8* pData, CK_ULONG count);
/* The output rule before the bytes exist: 1 when the output holds count
 * bytes; else 0, the count in *pulOut and in *pRv CKR_OK for a null output,
 * CKR_BUFFER_TOO_SMALL for a shorter one. */
int P11OutRoom(const u8* pOut, CK_ULONG* pulOut, CK_ULONG count, CK_RV* pRv);

/* Modulus length in bytes: CKA_MODULUS, else CKA_MODULUS_BITS / 8, else 0. */
CK_ULONG P11RsaModulusLen(const P11Object* pKey);
/* Public modulus and exponent (present with values), else CKR_GENERAL_ERROR. */
CK_RV P11RsaPublicParts(const P11Object* pKey, const u8** ppModulus, CK_ULONG* pulModulus,
                        const u8** ppExponent, CK_ULONG* pulExponent);
/* 1 padded (PKCS#1 v1.5), 0 raw; CKR_MECHANISM_INVALID for another type. */
CK_RV P11RsaPadFlag(CK_MECHANISM_TYPE type, int* pPadded);
/* 1 when a DigestInfo (maybe inside a type-1 block) was recognised: its
 * digest mechanism and hash (a pointer into pData); else 0 with
 * P11_CKM_RAW_DATA and the data itself. */
int P11RsaParseDigestInfo(const u8* pData, CK_ULONG ulData, CK_MECHANISM_TYPE* pDigest,
                          const u8** ppHash, CK_ULONG* pulHash);
/* Removes a PKCS#1 type-2 block of blockLen bytes in the same time whatever
 * its content: 00 02, at least eight non-zero bytes, 00, a message of at
 * least one byte. The message's offset and length; CKR_ENCRYPTED_DATA_INVALID
 * for every malformed block. */
CK_RV P11RsaRemoveType2(const u8* pBlock, CK_ULONG blockLen, CK_ULONG* pOffset, CK_ULONG* pLen);

/* Largest DER SM2 signature of a raw r || s value of rawLen bytes: both
 * halves with the top bit set, so each INTEGER takes a leading zero byte
 * (72 bytes for the 64-byte raw value of a 256-bit curve). */
constexpr CK_ULONG P11Sm2SigMaxLen(CK_ULONG rawLen) { return 2 + 2 * (2 + 1 + rawLen / 2); }

/* RSA family. */
/* The digest mechanism of a hash-then-sign mechanism (CKM_MD2 .. CKM_SHA512
 * for their RSA forms), the same for signing and verification; the raw
 * mechanisms have none (CKR_MECHANISM_INVALID). */
CK_RV P11RsaSignDigestMech(CK_MECHANISM_TYPE mech, CK_MECHANISM_TYPE* pDigest);
inline constexpr auto P11RsaVerifyDigestMech = &P11RsaSignDigestMech;
CK_RV P11RsaEncrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                    CK_ULONG);
CK_RV P11RsaDecrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                    CK_ULONG);
CK_RV P11RsaSign(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                 CK_ULONG);
CK_RV P11RsaSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                       const u8*, CK_ULONG);
CK_RV P11RsaSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                      const u8*, CK_ULONG);
// Signing with recovery is signing itself.
inline constexpr auto P11RsaSignRecover = &P11RsaSign;
CK_RV P11RsaVerify(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                   CK_ULONG);
CK_RV P11RsaVerifyUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                         const u8*, CK_ULONG);
CK_RV P11RsaVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                        const u8*, CK_ULONG);
CK_RV P11RsaVerifyRecover(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11RsaNoMultiPart(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                        const u8*, CK_ULONG);

/* SM2 family. */
CK_RV P11Sm2Encrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                    CK_ULONG);
CK_RV P11Sm2EncryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11Sm2EncryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                         const u8*, CK_ULONG);
CK_RV P11Sm2Decrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                    CK_ULONG);
CK_RV P11Sm2DecryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11Sm2DecryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                         const u8*, CK_ULONG);
CK_RV P11Sm2Sign(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                 CK_ULONG);
CK_RV P11Sm2SignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                       const u8*, CK_ULONG);
CK_RV P11Sm2SignFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                      const u8*, CK_ULONG);
CK_RV P11Sm2Verify(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                   CK_ULONG);
CK_RV P11Sm2VerifyUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                         const u8*, CK_ULONG);
CK_RV P11Sm2VerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                        const u8*, CK_ULONG);
CK_RV P11Sm2NoRecover(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                      const u8*, CK_ULONG);
/* Key generation: adds the one-byte boolean when absent; a present one is
 * overwritten only when forced. */
CK_RV P11TmplSetBoolDefault(P11Template* tmpl, CK_ATTRIBUTE_TYPE type, CK_BBOOL value,
                            CK_BBOOL force);

/* Frees a cipher context's SM2 pending bytes (wiped first). */
void P11Sm2DropPending(P11CipherCtx* ctx);

#endif
