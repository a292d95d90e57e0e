/* The asymmetric key records that every layer passes around. Numbers are
 * unsigned big-endian at the start of their field, zero-padded on the left to
 * the field's width rule; the length words are native-endian u32. The layout
 * is kept by callers as plain bytes, so it is fixed and checked below. */
#ifndef KV_ASYM_KEY_H
#define KV_ASYM_KEY_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RSA key block (2820 bytes). n and d are key-length bytes, p, q, dp, dq and
 * qinv half of it, e exponent-length bytes (readers accept 0 to 4). */
typedef struct BlkRsaKeyTag {
  u32 exponentLen;
  u8 e[512];
  u8 n[512];
  u8 d[512];
  u8 p[256];
  u8 q[256];
  u8 dp[256];
  u8 dq[256];
  u8 qinv[256];
} BlkRsaKeyTag;

/* SM2 key material: x, y and d in consecutive 32-byte fields. */
typedef struct BlkSm2KeyTag {
  u8 x[32];
  u8 y[32];
  u8 d[32];
} BlkSm2KeyTag;

/* Key material of the other curves: x, y and d in 256-byte slots, each value
 * key-length bytes at the start of its slot. */
typedef struct BlkEccKeyTag {
  u8 x[256];
  u8 y[256];
  u8 d[256];
} BlkEccKeyTag;

/* Asymmetric key record (2828 bytes). algorithm is an AsymAlgId: 1 RSA,
 * 2 SM2, a curve number with bit 0x100; keyLen is the modulus length of RSA
 * or the curve's byte length (32 for SM2). */
typedef struct BlkAsymKeyTag {
  u32 algorithm;
  u32 keyLen;
  union {
    BlkRsaKeyTag rsa;
    BlkSm2KeyTag sm2;
    BlkEccKeyTag ecc;
    u8 raw[2820];
  } key;
} BlkAsymKeyTag;

#define KV_ASYM_RSA 1u
#define KV_ASYM_SM2 2u
#define KV_ASYM_EC 3u
#define KV_ASYM_CFCA_ENVELOPE 4u
#define KV_ASYM_CURVE_FLAG 0x100u

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(BlkRsaKeyTag) == 2820, "BlkRsaKeyTag layout");
static_assert(offsetof(BlkRsaKeyTag, e) == 4 && offsetof(BlkRsaKeyTag, n) == 516 &&
                  offsetof(BlkRsaKeyTag, d) == 1028 && offsetof(BlkRsaKeyTag, p) == 1540 &&
                  offsetof(BlkRsaKeyTag, q) == 1796 && offsetof(BlkRsaKeyTag, dp) == 2052 &&
                  offsetof(BlkRsaKeyTag, dq) == 2308 && offsetof(BlkRsaKeyTag, qinv) == 2564,
              "BlkRsaKeyTag offsets");
static_assert(sizeof(BlkAsymKeyTag) == 2828, "BlkAsymKeyTag layout");
static_assert(offsetof(BlkAsymKeyTag, key) == 8, "BlkAsymKeyTag key material offset");
static_assert(offsetof(BlkAsymKeyTag, key.rsa.n) == 524 && offsetof(BlkAsymKeyTag, key.rsa.qinv) == 2572,
              "RSA material offsets");
static_assert(offsetof(BlkAsymKeyTag, key.sm2.y) == 40 && offsetof(BlkAsymKeyTag, key.sm2.d) == 72,
              "SM2 material offsets");
static_assert(offsetof(BlkAsymKeyTag, key.ecc.y) == 264 && offsetof(BlkAsymKeyTag, key.ecc.d) == 520,
              "curve material offsets");
#endif

#endif
