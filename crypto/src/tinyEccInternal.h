// Internals shared by the curve, SM2 and key-agreement sources: owning handles
// for OpenSSL objects, the curve table, point layouts and scalar draws.
#ifndef TINY_ECC_INTERNAL_H
#define TINY_ECC_INTERNAL_H

// The curve layer works on OpenSSL's EC_KEY objects, which 3.0 still ships but
// marks deprecated; this header comes first in every curve source.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

#include "tinyEcc.h"

namespace tinyecc {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnClearFree {  // for private keys and nonces
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct KeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using SecretBnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using KeyPtr = std::unique_ptr<EC_KEY, KeyFree>;

// Closes a tinyEcc context when the scope ends.
struct EccFree {
  void operator()(tinyEcc_st* c) const { tinyEccFree(&c); }
};
using EccPtr = std::unique_ptr<tinyEcc_st, EccFree>;

// A row of the named-curve table, with the cached group (null outside the
// runtime's started span) and OpenSSL's descriptive comment.
struct NamedCurve {
  u32 id;
  int nid;
  EC_GROUP** group;
  const char* comment;
};

const NamedCurve* CurveById(u32 id);
// The id of the named curve equal to this group, or TINY_ECC_CUSTOM.
const NamedCurve* CurveMatching(const EC_GROUP* group, BN_CTX* ctx);

// Order bits of a group; L = (bits + 7) / 8.
u16 OrderBits(const EC_GROUP* group);
inline u16 OrderBytes(const EC_GROUP* group) { return static_cast<u16>((OrderBits(group) + 7) / 8); }

// x||y layouts of width L per coordinate; Point2Oct answers 0 or 0xE0600003.
u32 Point2Oct(const EC_GROUP* group, u16 width, const EC_POINT* point, u8* out, BN_CTX* ctx);
// x||y of exactly 2L bytes to a point on the curve; coordinates wider than the
// field (secp224k1) lose their leading zero bytes. Null when off the curve.
PointPtr Oct2Point(const EC_GROUP* group, u16 width, const u8* bytes, u32 len, BN_CTX* ctx);

// A scalar drawn uniformly in [1, order - 1] from the library generator.
u32 DrawScalar(const BIGNUM* order, BIGNUM* k);

// Writes a number right-aligned in width bytes; false when it does not fit.
bool BnToFixed(const BIGNUM* number, u8* out, u32 width);

// A signature or verification on an EC_KEY: the SM2 road or ECDSA.
u32 SignWithKey(EC_KEY* key, bool sm2, const u8* digest, u16 width, u8* sig);
u32 VerifyWithKey(EC_KEY* key, bool sm2, const u8* digest, u16 width, const u8* sig);

}  // namespace tinyecc

// Functions that this library keeps under OpenSSL's own names; they live in a
// namespace so that none of them can take the place of a libcrypto symbol.
namespace kvcrypto {

EC_POINT* EC_GROUP_calc_pubkey(const EC_GROUP* group, const BIGNUM* priv, BN_CTX* ctx);
int ECDSA_size(const EC_KEY* key);
int ossl_ecdsa_sign(int type, const u8* digest, int digestLen, u8* sig, unsigned* sigLen,
                    const BIGNUM* kinv, const BIGNUM* r, EC_KEY* key);
int ossl_ecdsa_verify(int type, const u8* digest, int digestLen, const u8* sig, int sigLen,
                      EC_KEY* key);

int sm2_compute_z_digest(const EC_KEY* key, const u8* id, size_t idLen, u8* out);
int sm2_dh_KDF_X9_63(u8* out, size_t outLen, u32* counter, const u8* z, size_t zLen);
int sm2_encrypt(const EC_KEY* key, const u8* msg, size_t len, u8* out, size_t* outLen);
int sm2_decrypt(const EC_KEY* key, const u8* cipher, size_t len, u8* out, size_t* outLen);
int sm2_sign(const u8* digest, int digestLen, u8* sig, unsigned* sigLen, EC_KEY* key);
int sm2_verify(const u8* digest, int digestLen, const u8* sig, int sigLen, EC_KEY* key);

}  // namespace kvcrypto

#endif
