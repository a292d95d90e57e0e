/* tinyBn: plain functions over OpenSSL's big numbers. Every call makes and frees
 * its own scratch context; number operations allocate their result when the
 * caller passes none and answer null on failure; status operations answer 0 or
 * a 0xE0600xxx code. */
#ifndef TINY_BN_H
#define TINY_BN_H

#include <openssl/bn.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

BIGNUM* tinyBnNew(void);
void tinyBnFree(BIGNUM* a);
BIGNUM* tinyBN_bin2bn(const u8* bytes, size_t len, BIGNUM* target);
u32 tinyBn_bn2binpad(const BIGNUM* a, u8* out, size_t width);
int tinyBn_num_bits(const BIGNUM* a);
int tinyBn_num_bytes(const BIGNUM* a);
int tinyBnCmp(const BIGNUM* a, const BIGNUM* b);
BIGNUM* tinyBnAddNum(BIGNUM* a, u32 word);
BIGNUM* tinyBnAdd(const BIGNUM* a, const BIGNUM* b, BIGNUM* result);
BIGNUM* tinyBnSub(const BIGNUM* a, size_t aLen, const BIGNUM* b, size_t bLen, BIGNUM* result,
                  u8* borrow);
BIGNUM* tinyBnMul(const BIGNUM* a, const BIGNUM* b, BIGNUM* result);
u32 tinyBnDiv(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* dividend, const BIGNUM* divisor);
BIGNUM* tinyBnMod(const BIGNUM* a, const BIGNUM* modulus, BIGNUM* result);
BIGNUM* tinyBnAddMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus, BIGNUM* result);
BIGNUM* tinyBnSubMod(const BIGNUM* a, size_t aLen, const BIGNUM* b, size_t bLen,
                     const BIGNUM* modulus, BIGNUM* result);
BIGNUM* tinyBnMulMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus, BIGNUM* result);
BIGNUM* tinyBnExpMod(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus,
                     BIGNUM* result);
BIGNUM* tinyBnInvMod(const BIGNUM* a, const BIGNUM* modulus, BIGNUM* result);
int tinyBnIsZero(const BIGNUM* a);
BIGNUM* tinyBnGcd(const BIGNUM* a, const BIGNUM* b, BIGNUM* g, BIGNUM* x, BIGNUM* y);

#ifdef __cplusplus
}
#endif

#endif
