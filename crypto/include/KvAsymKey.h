/* The asymmetric key record passed between the layers (2828 bytes) and the
 * RSA key block inside it (2820 bytes). Every number is big-endian at the
 * start of its field; a public key leaves the private fields zero. */
#ifndef KV_ASYM_KEY_H
#define KV_ASYM_KEY_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* AsymAlgId values besides the curve numbers of tinyEcc.h. */
#define KV_ASYM_RSA 1u
#define KV_ASYM_SM2 2u
#define KV_ASYM_EC_NAMED 3u
#define KV_ASYM_CURVE_BIT 0x100u

typedef struct BlkRsaKeyTag {
  u32 u4ExpLen;
  u8 e[512];
  u8 n[512];
  u8 d[512];
  u8 p[256];
  u8 q[256];
  u8 dp[256];
  u8 dq[256];
  u8 qinv[256];
} BlkRsaKeyTag;

typedef struct BlkSm2KeyTag {
  u8 x[32];
  u8 y[32];
  u8 d[32];
} BlkSm2KeyTag;

typedef struct BlkEccKeyTag {
  u8 x[256];
  u8 y[256];
  u8 d[256];
} BlkEccKeyTag;

typedef struct BlkAsymKeyTag {
  u32 u4AlgId;
  u32 u4KeyLen; /* RSA modulus bytes; curve byte length L (32 for SM2) */
  union {
    BlkRsaKeyTag rsa;
    BlkSm2KeyTag sm2;
    BlkEccKeyTag ecc;
    u8 raw[2820];
  } key;
} BlkAsymKeyTag;

#ifdef __cplusplus
}
#endif

#endif
