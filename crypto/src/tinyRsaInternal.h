// Internals of the RSA sources: owning handles for OpenSSL's RSA objects, the
// conversions between key bytes and RSA objects, the rebuild from p, q and e,
// and a scratch buffer that wipes itself.
#ifndef TINY_RSA_INTERNAL_H
#define TINY_RSA_INTERNAL_H

// The raw RSA arithmetic is reached through OpenSSL's RSA_* functions, which
// 3.0 still ships but marks deprecated; tinyEccInternal.h sets the API level.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/rsa.h>

#include <memory>

#include "KvAsymKey.h"
#include "KvCore.h"
#include "KvWiped.h"

namespace kvcrypto {

struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }  // clears the private numbers
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

// Widest modulus of the key record and of every working buffer.
constexpr u32 kRsaMaxKeyLen = 512;
// The exponent field holds at most four bytes.
constexpr u32 kRsaMaxExpLen = 4;

using kv::Wiped;

// Key objects from bytes (key length = modulus bytes); null when the key
// cannot be built.
RSA* PubKeytoRsa(u32 keyLen, const u8* n, u32 e);
RSA* PriKeytoRsa(u32 keyLen, const u8* d, const u8* n, u32 e);
RSA* PriKeytoRsa(u32 keyLen, const u8* p, const u8* q, const u8* dp, const u8* dq,
                 const u8* qinv);
RSA* PriKeytoRsa(u32 keyLen, const BlkRsaKeyTag* key);
// 1 when the record was written, 0 when a part is missing or too long.
int RsatoRsaKey(const RSA* rsa, BlkRsaKeyTag* key);

// The full key (n, e, d, p, q, dp, dq, qinv) from two primes of bits / 2 bits
// each and an odd exponent above 1; null otherwise.
RSA* RSA_PQGetKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, int bits);

// The public exponent of a CRT key, recovered as dp^-1 mod (p - 1) and
// checked against dq; null when the parts do not belong together.
BIGNUM* RsaExponentFromCrt(const BIGNUM* p, const BIGNUM* q, const BIGNUM* dp,
                           const BIGNUM* dq, BN_CTX* ctx);

}  // namespace kvcrypto

#endif
