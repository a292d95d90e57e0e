/* Mechanism tables, family records and operation contexts of the PKCS#11
 * interface: what every cryptographic call shares. The bodies here run inside
 * an exported function that holds the library mutex (and, for every data call
 * except C_Sign, the slot lock); the contexts have no lock of their own. */
#ifndef P11_MECH_H
#define P11_MECH_H

#include "KvTypes.h"
#include "P11Frame.h"
#include "P11Obj.h"
#include "P11Services.h"
#include "P11Slot.h"
#include "P11Tmpl.h"
#include "P11Token.h"
#include "P11TokenKeys.h"
#include "P11Types.h"

struct BlkP11SessionTag;

/* One reported mechanism: its CKM number and the three CK_MECHANISM_INFO
 * words, copied to the caller as they stand. */
struct P11MechInfoRow {
  u64 type;
  u64 ulMinKeySize;
  u64 ulMaxKeySize;
  u64 flags;
};

#define P11_MECH_STD_ROWS 42u
#define P11_MECH_VENDOR_ROWS 15u

struct P11MechTableTag {
  u64 count;
  P11MechInfoRow rows[P11_MECH_STD_ROWS];
};
struct P11VendorMechTableTag {
  u64 count;
  P11MechInfoRow rows[P11_MECH_VENDOR_ROWS];
};
static_assert(P11_MECH_VENDOR_ROWS == P11_VENDOR_MECH_ROWS, "vendor rows");

extern const P11MechTableTag P11MechTable;
/* Key sizes and flags of the vendor rows; each row's type is
 * P11VendorMechTypes[row], written once at load from the vendor numbers (the
 * type column here stays 0). A row of type 0 is absent everywhere. */
extern const P11VendorMechTableTag P11VendorMechTable;

/* Mechanism words of the vendor-number block (P11Services.h; the key-type and
 * attribute words are P11Tmpl.h's) that the mechanisms read;
 * every comparison reads the variable, never the default. */
enum P11VendorWord : u32 {
  P11VW_CKM_SM2_KEY_PAIR_GEN = 2,
  P11VW_CKM_SM2_SIGN = 3,
  P11VW_CKM_SM3_SM2 = 4,
  P11VW_CKM_SM2_ENCRYPT = 5,
  P11VW_CKM_SM2_ENCRYPT2 = 6,
  P11VW_CKM_SM3 = 13,
  P11VW_CKM_VENDOR32_KEY_GEN = 14,
  P11VW_CKM_VENDOR32_ECB = 15,
  P11VW_CKM_VENDOR32_CBC = 17,
  P11VW_CKM_VENDOR32_CBC_PAD = 18,
  P11VW_CKM_VENDOR16_KEY_GEN = 20,
  P11VW_CKM_VENDOR16_ECB = 21,
  P11VW_CKM_VENDOR16_CBC2 = 22,
  P11VW_CKM_VENDOR16_CBC = 23,
  P11VW_CKM_VENDOR16_CBC_PAD = 24,
};

/* Mechanism queries; results are CKR values. The list and info bodies of
 * C_GetMechanismList and C_GetMechanismInfo use the table functions of
 * P11Slot.h (P11MechTableCount .. P11VendorMechInfo). */
CK_RV P11MechAllowed(const CK_MECHANISM* pMechanism);
int P11VendorMechFind(CK_MECHANISM_TYPE type);

/* Operation kinds (the bank a call works on) and call kinds (for the state
 * check). */
enum P11OpKind : u32 {
  P11_OP_ENCRYPT = 1,
  P11_OP_DECRYPT = 2,
  P11_OP_SIGN = 5,
  P11_OP_VERIFY = 6,
  P11_OP_DIGEST = 13,
};
enum P11CallKind : u32 {
  P11_CALL_INIT = 1,
  P11_CALL_ONESHOT = 2,
  P11_CALL_UPDATE = 3,
  P11_CALL_FINAL = 4,
  P11_CALL_RECOVER = 5,
};

/* Hash state of a digest: mechanism, digest length, crypto-library hash
 * handle (released with the context). For an HMAC the same three words hold
 * the mechanism, the MAC length and the HMAC handle. */
struct P11HashState {
  u64 mech;
  u64 digestLen;
  void* hHash;
};

/* Digest bank. */
struct P11DigestCtx {
  u64 mech;
  u8* pParam;
  u64 paramLen;
  u8 updated;
  u8 active;
  P11HashState hash;
};

/* Encrypt and decrypt banks. */
#define P11_SYMM_PENDING_MAX 256u
struct P11CipherCtx {
  u64 key;
  u64 mech;
  u8* pParam;
  u64 paramLen;
  u8* pSm2Pending;
  u64 sm2PendingLen;
  u64 sm2PendingRoom; /* bytes allocated at pSm2Pending */
  u8 updated;
  u8 active;
  u8 symPending[P11_SYMM_PENDING_MAX];
  u64 symPendingLen;
  P11KeyPrint keyPrint; /* a container key's, from the init on */
};

/* Sign, verify, sign-recover and verify-recover banks. The state area is a
 * complete digest context for the SSL3 MACs and the HMAC state (in its hash
 * words) for the HMACs. */
struct P11SignCtx {
  P11DigestCtx state;
  u64 tokenHash;
  u64 key;
  u64 mech;
  u8* pParam;
  u64 paramLen;
  u8 updated;
  u8 active;
  P11KeyPrint keyPrint; /* a container key's, from the init on */
};

/* Family callbacks. ctx is the context of the bank (its shape follows the
 * kind). The data callbacks take two pairs: (buffer, pointer to its length)
 * and (buffer, length); see P11MechOps. */
typedef CK_RV (*P11MechInitFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                               P11Object* pKey, const CK_MECHANISM* pMechanism, u8 recover,
                               u32 kind);
typedef CK_RV (*P11MechDataFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                               P11Object* pKey, u8* p1, CK_ULONG* pul1, const u8* p2, CK_ULONG ul2);

/* A family's record. For encrypt, decrypt, sign and sign-recover the first
 * pair is the output and the second the input; for verify the first pair is
 * the data and the second the signature. An update passes its part in the
 * input (data) pair and zeros in the other; a final zeros in place of the
 * input. An empty callback means the call is not served. */
struct P11MechOps {
  u64 mask;
  P11MechInitFn init;
  P11MechDataFn encrypt, encryptUpdate, encryptFinal;
  P11MechDataFn decrypt, decryptUpdate, decryptFinal;
  P11MechDataFn sign, signUpdate, signFinal;
  P11MechDataFn verify, verifyUpdate, verifyFinal;
  P11MechDataFn signRecover, verifyRecover;
};

CK_RV P11GetMechOps(CK_MECHANISM_TYPE type, P11MechOps* pOps);
/* The digest {type, no parameter} of a combined mechanism. */
CK_RV P11MacDigestMech(CK_MECHANISM_TYPE type, const void* pParam, CK_ULONG paramLen,
                       CK_MECHANISM* pDigest);
/* 1 for the twelve HMAC numbers of the tables. */
int P11IsHmacMech(CK_MECHANISM_TYPE type);

/* What a session's bank pointer (BlkP11SessionTag::apCtx) holds: one of the
 * three shapes, chosen by the bank's kind. */
struct P11OpCtx {
  union {
    P11CipherCtx cipher;
    P11DigestCtx digest;
    P11SignCtx sign;
  };
};
/* The context of a session's bank, created idle on first use; null when no
 * memory is left. */
P11OpCtx* P11SessionCtx(BlkP11SessionTag* pSession, u32 bank);
/* Ends the operation and releases the record itself: the session's way of
 * freeing its banks when it goes. */
void P11OpCtxFree(u32 kind, P11OpCtx* ctx);

CK_RV P11OpCheckState(const void* ctx, u32 callKind, u32 kind);
CK_RV P11OpCtxCreate(void* ctx, CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u8 recover,
                     u32 kind);
CK_RV P11OpCtxFree(void* ctx, u32 kind);
/* Active and updated flags of a context of that kind (0 for another kind). */
u8 P11OpCtxActive(const void* ctx, u32 kind);
void P11OpCtxSetUpdated(void* ctx, u32 kind);

/* Common bodies of the initialising calls: state check, key resolution and
 * usage, the family's init, then the context (a failed init leaves the bank
 * idle). Key handle 0 and recover flag 0 for the digest. */
CK_RV P11OpInit(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, CK_OBJECT_HANDLE hKey,
                const CK_MECHANISM* pMechanism, u8 recover, u32 kind);
CK_RV P11OpInitWithKey(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                       CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind);
CK_RV P11OpInitSignVerify(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                          CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u8 recover,
                          u32 kind);
/* Wrapping and unwrapping borrow the encrypt and decrypt banks with the
 * key's CKA_WRAP / CKA_UNWRAP checked by their own bodies: this variant skips
 * the CKA_ENCRYPT / CKA_DECRYPT rule of P11OpInit. */
CK_RV P11OpInitForWrap(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx,
                       CK_OBJECT_HANDLE hKey, const CK_MECHANISM* pMechanism, u32 kind);
/* Preparation of the hash-then-sign mechanisms: the digest mechanism, the
 * parameter rule and the key class. */
CK_RV P11HashSignInit(const CK_MECHANISM* pMechanism, const P11Object* pKey,
                      CK_MECHANISM* pDigest);

/* Data bodies: state check, the context's key and family, the callback. The
 * pairs are as the family callbacks take them. */
typedef CK_RV (*P11DoFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u8* p1,
                         CK_ULONG* pul1, const u8* p2, CK_ULONG ul2);
CK_RV P11DoEncrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoEncryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoEncryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDecrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDecryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDecryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoSign(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoSignRecover(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoVerify(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoVerifyUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoVerifyRecover(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDigest(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDigestUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);
CK_RV P11DoDigestFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, u8*, CK_ULONG*, const u8*, CK_ULONG);

/* A computed MAC against a caller's signature: CKR_SIGNATURE_LEN_RANGE for
 * another length, CKR_SIGNATURE_INVALID for other bytes (compared in the
 * same time whatever the first difference), else CKR_OK. */
CK_RV P11MacCheck(const u8* pMac, CK_ULONG ulMac, const u8* pSig, CK_ULONG ulSig);

/* Digest callbacks (no key object). */
typedef CK_RV (*P11DigestInitFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx,
                                 const CK_MECHANISM* pMechanism);
typedef CK_RV (*P11DigestDataFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx,
                                 u8* pOut, CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData);
struct P11DigestOps {
  P11DigestInitFn init;
  P11DigestDataFn once, update, final;
};
CK_RV P11GetDigestOps(CK_MECHANISM_TYPE type, P11DigestOps* pOps);
CK_RV P11DigestInit(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx,
                    const CK_MECHANISM* pMechanism);
CK_RV P11DigestOnce(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx, u8* pOut,
                    CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData);
CK_RV P11DigestUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx, u8* pOut,
                      CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData);
CK_RV P11DigestFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11DigestCtx* ctx, u8* pOut,
                     CK_ULONG* pulOut, const u8* pData, CK_ULONG ulData);
CK_RV P11DigestStateInit(P11HashState* pState, CK_MECHANISM_TYPE type);
CK_RV P11DigestStateUpdate(P11HashState* pState, const u8* pData, CK_ULONG ulData);
CK_RV P11DigestStateFinal(P11HashState* pState, u8* pOut, CK_ULONG* pulOut);
void P11DigestRelease(P11DigestCtx* ctx);

/* Key attributes read by the mechanisms: the value of a present attribute
 * (null value and length 0 for an empty one); 0 when absent. */
int P11KeyAttr(const P11Object* pKey, CK_ATTRIBUTE_TYPE type, const u8** ppValue, CK_ULONG* pulLen);
/* A CK_ULONG attribute (8 bytes); 0 when absent or of another length. */
int P11KeyUlong(const P11Object* pKey, CK_ATTRIBUTE_TYPE type, CK_ULONG* pValue);
/* The usage attribute that the kind needs; an absent or empty boolean is
 * false. CKR_OK or CKR_KEY_FUNCTION_NOT_PERMITTED. */
CK_RV P11CheckKeyUsage(const P11Object* pKey, u32 kind);

/* HMAC family. */
CK_RV P11HmacInit(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey,
                  const CK_MECHANISM* pMechanism, u8 recover, u32 kind);
CK_RV P11HmacSign(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*, const u8*,
                  CK_ULONG);
CK_RV P11HmacSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                        const u8*, CK_ULONG);
CK_RV P11HmacSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                       const u8*, CK_ULONG);
CK_RV P11HmacVerify(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                    const u8*, CK_ULONG);
CK_RV P11HmacVerifyUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11HmacVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                         const u8*, CK_ULONG);
void P11HmacRelease(P11SignCtx* ctx);

/* SSL 3.0 record MAC family. */
CK_RV P11Ssl3MacCheck(const CK_MECHANISM* pMechanism, const P11Object* pKey);
CK_RV P11Ssl3MacInit(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object* pKey,
                     const CK_MECHANISM* pMechanism, u8 recover, u32 kind);
CK_RV P11Ssl3MacSign(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                     const u8*, CK_ULONG);
CK_RV P11Ssl3MacSignUpdate(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                           const u8*, CK_ULONG);
// The verify update is the sign update itself.
inline constexpr auto P11Ssl3MacVerifyUpdate = &P11Ssl3MacSignUpdate;
CK_RV P11Ssl3MacSignFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11Ssl3MacVerify(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                       const u8*, CK_ULONG);
CK_RV P11Ssl3MacVerifyFinal(CK_SLOT_ID, BlkP11SessionTag*, void* ctx, P11Object*, u8*, CK_ULONG*,
                            const u8*, CK_ULONG);


/* Key-management bodies (generation, wrapping, unwrapping, derivation). */
CK_RV P11GenerateKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                     CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);
CK_RV P11GenerateKeyPair(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                         CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                         CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                         CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey);
CK_RV P11WrapKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE* pWrappedKey,
                 CK_ULONG* pulWrappedKeyLen);
CK_RV P11UnwrapKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                   CK_BYTE* pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_OBJECT_HANDLE* phKey);
CK_RV P11DeriveKey(BlkP11SessionTag* pSession, CK_SLOT_ID slotId, CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE* phKey);

/* Family inits: the block ciphers (P11Symm.h), RSA and SM2. */
CK_RV P11SymmInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8, u32);
CK_RV P11RsaInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8, u32);
CK_RV P11Sm2Init(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8, u32);
/* The cipher family record of a block-cipher type (pOps may be null for a
 * lookup alone); CKR_MECHANISM_INVALID for any other type, 0 included. */
struct P11SymmCipherOps;
CK_RV P11FindSymmCipherOps(CK_MECHANISM_TYPE type, P11SymmCipherOps* pOps);
extern const P11MechOps P11SymmMechOps;
extern const P11MechOps P11RsaMechOps;
extern const P11MechOps P11Sm2MechOps;

#endif
