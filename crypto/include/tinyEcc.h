/* tinyEcc: keys, points and raw r||s signatures on prime-field elliptic curves
 * with one fixed-width big-endian layout measured in L, the byte length of the
 * group order. Nine named curves are cached between the common runtime's first
 * start and its last end; a tenth kind of context is built from parameters. */
#ifndef TINY_ECC_H
#define TINY_ECC_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bignum_ctx;
struct ec_key_st;
struct ec_group_st;

/* Curve identifiers (a subset of AsymAlgId). */
#define TINY_ECC_SM2 2u
#define TINY_ECC_P192 257u
#define TINY_ECC_P224 258u
#define TINY_ECC_P256 259u
#define TINY_ECC_P384 260u
#define TINY_ECC_P521 261u
#define TINY_ECC_SECP192K1 273u
#define TINY_ECC_SECP224K1 274u
#define TINY_ECC_SECP256K1 275u
#define TINY_ECC_CUSTOM 511u

#define TINY_ECC_FIELD_PRIME 1u
#define TINY_ECC_FIELD_BINARY 2u
#define TINY_ECC_NAME_LEN 65

typedef struct tinyEcc_st {
  u32 u4AlgId;
  u16 u2FieldType;
  u16 u2ModLen;    /* L */
  u16 u2ModBitLen; /* order bits */
  struct bignum_ctx* pBnCtx;
  struct ec_key_st* pEcKey;
  const struct ec_group_st* pGroup; /* borrowed from pEcKey */
  char szName[TINY_ECC_NAME_LEN];
} tinyEcc_st;

/* A curve given by its parameters in hexadecimal text (1876 bytes). */
typedef struct BlkEccCurveParamTag {
  u32 u4Reserved;
  u16 u2BitLen;
  u16 u2ByteLen;
  u16 u2FieldType;
  char szP[257];
  char szA[257];
  char szB[257];
  char szGx[257];
  char szGy[257];
  char szN[513];
  u8 u1Cofactor;
  char szName[TINY_ECC_NAME_LEN];
} BlkEccCurveParamTag;

/* Group cache (tinyEccAllocGroups/tinyEccFreeGroups are declared in KvCore.h). */
struct ec_key_st* Alg2ECKEY(u32 id);
struct ec_key_st* tinySM2_New_Key(void);

/* Contexts. */
tinyEcc_st* tinyEccInit(u32 id);
tinyEcc_st* tinyEccInitWithCurve(const BlkEccCurveParamTag* block);
u32 tinyEccGetCurve(tinyEcc_st* ctx, u32* id, BlkEccCurveParamTag* block);
u32 tinyEccGetModLen(const tinyEcc_st* ctx);
u32 tinyEccGetModBitLen(const tinyEcc_st* ctx);
void tinyEccFree(tinyEcc_st** ctx);

/* Keys: private keys L bytes, points x||y 2L bytes. */
u32 tinyEccGenKey(tinyEcc_st* ctx, u8* priv, u8* point);
u32 tinyEccSetKey(tinyEcc_st* ctx, const u8* priv, u8 withPublic);
u32 tinyEccCalcPubKey(tinyEcc_st* ctx, const u8* priv, u8* point);

/* Signatures: prepared digests L bytes (32 on the SM2 road), r||s 2L bytes. */
u32 tinyEccGenSignData(tinyEcc_st* ctx, const u8* point, u8 withZa, u32 hashId, const u8* msg,
                       u32 len, u8* digest);
u32 tinyEccSign(tinyEcc_st* ctx, const u8* digest, u8* sig);
u32 tinyEccSignEx(u32 id, const u8* priv, const u8* digest, u8* sig);
u32 tinyEccSignMsg(tinyEcc_st* ctx, u32 hashId, const u8* msg, u32 len, u8* sig);
u32 tinyEccVerify(tinyEcc_st* ctx, const u8* digest, const u8* sig);
u32 tinyEccVerifyEx(tinyEcc_st* ctx, const u8* point, const u8* digest, const u8* sig);

/* Points. */
u32 tinyEccPointCheck(tinyEcc_st* ctx, const u8* point, u32 len);
u32 tinyEccPointMul(tinyEcc_st* ctx, const u8* scalar, const u8* point, u8* out);
u32 tinyEccPointAdd(tinyEcc_st* ctx, const u8* p1, const u8* p2, u8* out);
void tinyEccPointSplit(const u8* point, u16 n, u8* x, u8* y);
void tinyEccPointMerge(const u8* x, const u8* y, u16 n, u8* point);

#ifdef __cplusplus
}
#endif

#endif
