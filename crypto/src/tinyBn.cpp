// tinyBn: OpenSSL big numbers without the caller handling contexts.
#include "tinyBn.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

namespace {

// Wraps OpenSSL big-number arithmetic so that callers never supply a BN_CTX. Most operations check
// their pointers and pass a lambda to NumberOp, which creates the context, picks the result number
// and cleans up on failure. A null result argument means a new number that the caller must release
// with tinyBnFree; otherwise the caller's own number is written and returned. The two subtractions
// first go through FixedWidthMinuend, which wraps like fixed-width unsigned integers.
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Runs a number operation: uses the caller's result or allocates one, and frees
// what was allocated here when the operation fails. `op` gets (result, ctx)
// and answers non-zero on success.
template <typename Op>
BIGNUM* NumberOp(BIGNUM* result, Op op) {
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) return nullptr;
  // Stays empty when the caller supplied the result, so a failed operation never frees the
  // caller's number, though it may have changed its value.
  BnPtr own(result ? nullptr : BN_new());
  BIGNUM* r = result ? result : own.get();
  if (!r || !op(r, ctx.get())) return nullptr;
  own.release();
  return r;
}

// The minuend of a fixed-width subtraction: a itself, or a + 2^(8w) when a < b.
BnPtr FixedWidthMinuend(const BIGNUM* a, size_t aLen, const BIGNUM* b, size_t bLen, u8* borrow) {
  const size_t aBytes = static_cast<size_t>(BN_num_bytes(a));
  const size_t bBytes = static_cast<size_t>(BN_num_bytes(b));
  // The given lengths are minimums: a number that needs more bytes widens the field, so bit 8w
  // lies above every bit of a and setting it equals adding 2^(8w).
  const size_t width = std::max(std::max(aLen, aBytes), std::max(bLen, bBytes));
  BnPtr minuend(BN_dup(a));
  *borrow = 0;
  if (!minuend) return nullptr;
  // With a = 3 and b = 5 in one byte each, the minuend becomes 259, so the later subtraction gives
  // 254 with a borrow of 1.
  if (BN_cmp(a, b) < 0) {
    if (!BN_set_bit(minuend.get(), static_cast<int>(width * 8))) return nullptr;
    *borrow = 1;
  }
  return minuend;
}

}  // namespace

extern "C" {

BIGNUM* tinyBnNew(void) { return BN_new(); }

void tinyBnFree(BIGNUM* a) { BN_free(a); }

// Reads big-endian bytes. Empty input is refused rather than read as zero, and a null target makes
// OpenSSL allocate the number.
BIGNUM* tinyBN_bin2bn(const u8* bytes, size_t len, BIGNUM* target) {
  if (!bytes || len == 0) return nullptr;
  return BN_bin2bn(bytes, static_cast<int>(len), target);
}

u32 tinyBn_bn2binpad(const BIGNUM* a, u8* out, size_t width) {
  if (!a || !out) return KV_ERR_BAD_ARGUMENT;
  const u32 w = static_cast<u32>(width);
  std::memset(out, 0, w);
  const u32 n = static_cast<u32>(BN_num_bytes(a));
  if (n <= w) {
    return BN_bn2binpad(a, out, static_cast<int>(w)) == static_cast<int>(w) ? KV_OK
                                                                              : KV_ERR_FAILED;
  }
  // Wider than the field: keep the least significant w bytes.
  constexpr u32 kStackScratch = 4096;
  // The number is written whole and its tail copied, which reduces it modulo 2^(8w) and still
  // reports KV_OK: 0x012345 in a 2-byte field gives 23 45. Numbers up to 4096 bytes need no heap.
  if (n <= kStackScratch) {
    u8 scratch[kStackScratch] = {};
    BN_bn2bin(a, scratch);
    std::memcpy(out, scratch + (n - w), w);
    return KV_OK;
  }
  std::vector<u8> heap;
  // An exception must not escape to callers through the C interface; in this case out stays all
  // zeros.
  try {
    heap.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  BN_bn2bin(a, heap.data());
  std::memcpy(out, heap.data() + (n - w), w);
  return KV_OK;
}

int tinyBn_num_bits(const BIGNUM* a) { return a ? BN_num_bits(a) : 0; }

int tinyBn_num_bytes(const BIGNUM* a) { return (tinyBn_num_bits(a) + 7) / 8; }

// A null pointer sorts below any number, and two nulls compare equal.
int tinyBnCmp(const BIGNUM* a, const BIGNUM* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  const int c = BN_cmp(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Works in place and returns a itself, so there is no new number to free.
BIGNUM* tinyBnAddNum(BIGNUM* a, u32 word) {
  if (!a || !BN_add_word(a, word)) return nullptr;
  return a;
}

BIGNUM* tinyBnAdd(const BIGNUM* a, const BIGNUM* b, BIGNUM* result) {
  if (!a || !b) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX*) { return BN_add(r, a, b); });
}

BIGNUM* tinyBnSub(const BIGNUM* a, size_t aLen, const BIGNUM* b, size_t bLen, BIGNUM* result,
                  u8* borrow) {
  if (!a || !b || !borrow) return nullptr;
  BnPtr minuend = FixedWidthMinuend(a, aLen, b, bLen, borrow);
  if (!minuend) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX*) { return BN_sub(r, minuend.get(), b); });
}

BIGNUM* tinyBnMul(const BIGNUM* a, const BIGNUM* b, BIGNUM* result) {
  if (!a || !b) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX* ctx) { return BN_mul(r, a, b, ctx); });
}

// Both outputs are required, although BN_div itself would accept null for either.
u32 tinyBnDiv(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* dividend, const BIGNUM* divisor) {
  if (!dividend || !divisor || BN_is_zero(divisor) || !quotient || !remainder)
    return KV_ERR_BAD_ARGUMENT;
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) return KV_ERR_NO_MEMORY;
  return BN_div(quotient, remainder, dividend, divisor, ctx.get()) ? KV_OK : KV_ERR_FAILED;
}

// The remainder takes the sign of a: -7 modulo 5 gives -2, unlike the non-negative result of
// tinyBnSubMod.
BIGNUM* tinyBnMod(const BIGNUM* a, const BIGNUM* modulus, BIGNUM* result) {
  if (!a || !modulus) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod(r, a, modulus, ctx); });
}

BIGNUM* tinyBnAddMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus, BIGNUM* result) {
  if (!a || !b || !modulus) return nullptr;
  return NumberOp(result,
                  [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod_add(r, a, b, modulus, ctx); });
}

BIGNUM* tinyBnSubMod(const BIGNUM* a, size_t aLen, const BIGNUM* b, size_t bLen,
                     const BIGNUM* modulus, BIGNUM* result) {
  if (!a || !b || !modulus) return nullptr;
  u8 borrow = 0;
  BnPtr minuend = FixedWidthMinuend(a, aLen, b, bLen, &borrow);
  if (!minuend) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX* ctx) {
    // When a < b the wrapped difference is reduced, so the widths matter: 3 - 5 in one byte is
    // 254, which is 2 modulo 7. The result must not be the same object as modulus, since it is
    // written before modulus is read.
    return BN_sub(r, minuend.get(), b) && BN_nnmod(r, r, modulus, ctx);
  });
}

BIGNUM* tinyBnMulMod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* modulus, BIGNUM* result) {
  if (!a || !b || !modulus) return nullptr;
  return NumberOp(result,
                  [&](BIGNUM* r, BN_CTX* ctx) { return BN_mod_mul(r, a, b, modulus, ctx); });
}

BIGNUM* tinyBnExpMod(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus,
                     BIGNUM* result) {
  if (!base || !exponent || !modulus) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX* ctx) {
    return BN_mod_exp(r, base, exponent, modulus, ctx);
  });
}

BIGNUM* tinyBnInvMod(const BIGNUM* a, const BIGNUM* modulus, BIGNUM* result) {
  if (!a || !modulus) return nullptr;
  return NumberOp(result, [&](BIGNUM* r, BN_CTX* ctx) {
    // BN_mod_inverse returns a pointer, null when a and the modulus share a factor; the caller
    // then gets null too.
    return BN_mod_inverse(r, a, modulus, ctx) != nullptr;
  });
}

int tinyBnIsZero(const BIGNUM* a) { return a && BN_is_zero(a) ? 1 : 0; }

BIGNUM* tinyBnGcd(const BIGNUM* a, const BIGNUM* b, BIGNUM* g, BIGNUM* x, BIGNUM* y) {
  if (!a || !b) return nullptr;
  return NumberOp(g, [&](BIGNUM* gcd, BN_CTX* ctx) {
    if (!BN_gcd(gcd, a, b, ctx)) return 0;
    if (!x || !y) return 1;
    // Bezout coefficients: x = (a/g)^-1 mod (b/g), y = (1 - (a/g) x) / (b/g).
    // Without an inverse (b/g of 0 or 1) x and y are left as they come out.
    BN_CTX_start(ctx);
    BIGNUM* aReduced = BN_CTX_get(ctx);
    BIGNUM* bReduced = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls fail as well, so testing the last number covers both.
    if (bReduced && BN_div(aReduced, nullptr, a, gcd, ctx) &&
        BN_div(bReduced, nullptr, b, gcd, ctx)) {
      (void)BN_mod_inverse(x, aReduced, bReduced, ctx);
      BN_one(y);
      // For a = 12 and b = 18, g is 6 and the reduced pair is 2 and 3; x = 2, y = (1 - 4) / 3 =
      // -1, and 12 * 2 - 18 = 6. aReduced is reused to hold the product.
      if (BN_mul(aReduced, aReduced, x, ctx) && BN_sub(aReduced, y, aReduced))
        (void)BN_div(y, nullptr, aReduced, bReduced, ctx);
    }
    BN_CTX_end(ctx);
    // Success depends on the gcd alone, even if the coefficients could not be computed.
    return 1;
  });
}

}  // extern "C"
