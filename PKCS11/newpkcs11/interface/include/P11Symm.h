/* Block-cipher mechanisms of the PKCS#11 interface: DES and triple DES, AES
 * and the two vendor block ciphers, each in ECB, CBC and CBC with block
 * padding. A family record per cipher, a job built for every call, and the
 * cipher core that splits blocks, keeps the pending partial block, pads and
 * carries the chaining value from call to call. */
#ifndef P11_SYMM_H
#define P11_SYMM_H

#include "P11Mech.h"

/* Chaining modes of the family records. */
#define P11_SYMM_ECB 0u
#define P11_SYMM_CBC 2u
/* Family codes the token access layer maps to algorithms. */
#define P11_SYMM_FAMILY_DES 16u
#define P11_SYMM_FAMILY_VENDOR16 17u
#define P11_SYMM_FAMILY_VENDOR32 18u
#define P11_SYMM_FAMILY_AES 19u

#define P11_SYMM_JOB_BYTES 64u

/* Direction of a run: 1 encrypt, 0 decrypt. */
typedef CK_RV (*P11SymmRunFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, u64 mode,
                              const u8* key, u64 keyLen, const u8* iv, u64 ivLen, u8* out,
                              CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, u8 encrypt);

struct P11SymmCipherOps {
  CK_RV (*modeInfo)(CK_MECHANISM_TYPE type, u64* pMode, u8* pPad);
  /* The key bytes (at most P11_SYMM_JOB_BYTES) and their length. */
  CK_RV (*keyValue)(const P11Object* pKey, u8* key, u64* pKeyLen);
  CK_RV (*checkKey)(const CK_MECHANISM* pMechanism, const P11Object* pKey);
  CK_RV (*blockSize)(CK_MECHANISM_TYPE type, u64* pSize);
  P11SymmRunFn run;
};

/* Built from the cipher context and the key for one call, wiped after it. */
struct P11CipherJob {
  P11SymmRunFn run;
  u64 blockSize;
  u8 mode;
  u8 pad;
  u8 key[P11_SYMM_JOB_BYTES];
  u64 keyLen;
  u8 iv[P11_SYMM_JOB_BYTES];
  u64 ivLen;
  u8 pending[P11_SYMM_JOB_BYTES];
  u64 pendingLen;
};

CK_RV P11SymmCrypt(P11CipherJob* pJob, const P11Object* pKey, const P11CipherCtx* ctx);
/* b - (n mod b) pad bytes of value pad after the data; output rule. */
CK_RV P11PadBlock(u64 blockSize, const u8* data, CK_ULONG len, u8* out, CK_ULONG* pulOut);
/* The pad of a decrypted last block: CKR_OK and the pad length when every
 * pad byte is 1..b and all are equal, else CKR_ENCRYPTED_DATA_INVALID; the
 * time taken does not depend on the bytes. */
CK_RV P11UnpadBlock(u64 blockSize, const u8* block, u64* pPad);

typedef CK_RV (*P11CipherCoreFn)(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, P11CipherJob* pJob,
                                 u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn);
CK_RV P11CipherEncryptOnce(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*, const u8*,
                           CK_ULONG);
CK_RV P11CipherEncryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*,
                             const u8*, CK_ULONG);
CK_RV P11CipherEncryptFinal(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*,
                            const u8*, CK_ULONG);
CK_RV P11CipherDecryptOnce(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*, const u8*,
                           CK_ULONG);
CK_RV P11CipherDecryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*,
                             const u8*, CK_ULONG);
CK_RV P11CipherDecryptFinal(CK_SLOT_ID, BlkP11SessionTag*, P11CipherJob*, u8*, CK_ULONG*,
                            const u8*, CK_ULONG);

/* Family members. */
CK_RV P11DesModeInfo(CK_MECHANISM_TYPE, u64*, u8*);
CK_RV P11AesModeInfo(CK_MECHANISM_TYPE, u64*, u8*);
CK_RV P11Vendor16ModeInfo(CK_MECHANISM_TYPE, u64*, u8*);
CK_RV P11Vendor32ModeInfo(CK_MECHANISM_TYPE, u64*, u8*);
CK_RV P11DesKeyValue(const P11Object*, u8*, u64*);
CK_RV P11AesKeyValue(const P11Object*, u8*, u64*);
CK_RV P11Vendor16KeyValue(const P11Object*, u8*, u64*);
CK_RV P11Vendor32KeyValue(const P11Object*, u8*, u64*);
CK_RV P11DesCheckKey(const CK_MECHANISM*, const P11Object*);
CK_RV P11AesCheckKey(const CK_MECHANISM*, const P11Object*);
CK_RV P11Vendor16CheckKey(const CK_MECHANISM*, const P11Object*);
CK_RV P11Vendor32CheckKey(const CK_MECHANISM*, const P11Object*);
CK_RV P11DesBlockSize(CK_MECHANISM_TYPE, u64*);
CK_RV P11AesBlockSize(CK_MECHANISM_TYPE, u64*);
CK_RV P11Vendor16BlockSize(CK_MECHANISM_TYPE, u64*);
CK_RV P11Vendor32BlockSize(CK_MECHANISM_TYPE, u64*);
CK_RV P11DesRun(CK_SLOT_ID, BlkP11SessionTag*, u64, const u8*, u64, const u8*, u64, u8*,
                CK_ULONG*, const u8*, CK_ULONG, u8);
CK_RV P11AesRun(CK_SLOT_ID, BlkP11SessionTag*, u64, const u8*, u64, const u8*, u64, u8*,
                CK_ULONG*, const u8*, CK_ULONG, u8);
CK_RV P11Vendor16Run(CK_SLOT_ID, BlkP11SessionTag*, u64, const u8*, u64, const u8*, u64, u8*,
                     CK_ULONG*, const u8*, CK_ULONG, u8);
CK_RV P11Vendor32Run(CK_SLOT_ID, BlkP11SessionTag*, u64, const u8*, u64, const u8*, u64, u8*,
                     CK_ULONG*, const u8*, CK_ULONG, u8);

/* The symmetric record's callbacks. */
CK_RV P11SymmEncrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                     CK_ULONG);
CK_RV P11SymmEncryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                           const u8*, CK_ULONG);
CK_RV P11SymmEncryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);
CK_RV P11SymmDecrypt(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*, const u8*,
                     CK_ULONG);
CK_RV P11SymmDecryptUpdate(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                           const u8*, CK_ULONG);
CK_RV P11SymmDecryptFinal(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, u8*, CK_ULONG*,
                          const u8*, CK_ULONG);

#endif
