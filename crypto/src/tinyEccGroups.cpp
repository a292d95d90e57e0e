// Curve-group cache: the nine named groups exist from the common runtime's
// first start to its last end. Kept apart from the rest of the curve code so
// that tests of the counted start can stand in for the two entry points.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "KvCore.h"

namespace {

// Built and freed under the runtime's start lock, read-only in between.
EC_GROUP* gs_groupSm2 = nullptr;
EC_GROUP* gs_groupSecp192r1 = nullptr;
EC_GROUP* gs_groupSecp224r1 = nullptr;
EC_GROUP* gs_groupSecp256r1 = nullptr;
EC_GROUP* gs_groupSecp384r1 = nullptr;
EC_GROUP* gs_groupSecp521r1 = nullptr;
EC_GROUP* gs_groupSecp192k1 = nullptr;
EC_GROUP* gs_groupSecp224k1 = nullptr;
EC_GROUP* gs_groupSecp256k1 = nullptr;

// In the order in which the groups are built; comments are filled at the
// first build from OpenSSL's curve list (static strings of libcrypto).
tinyecc::NamedCurve s_curves[] = {
    {TINY_ECC_SM2, NID_sm2, &gs_groupSm2, nullptr},
    {TINY_ECC_P192, NID_X9_62_prime192v1, &gs_groupSecp192r1, nullptr},
    {TINY_ECC_P224, NID_secp224r1, &gs_groupSecp224r1, nullptr},
    {TINY_ECC_P256, NID_X9_62_prime256v1, &gs_groupSecp256r1, nullptr},
    {TINY_ECC_P384, NID_secp384r1, &gs_groupSecp384r1, nullptr},
    {TINY_ECC_P521, NID_secp521r1, &gs_groupSecp521r1, nullptr},
    {TINY_ECC_SECP192K1, NID_secp192k1, &gs_groupSecp192k1, nullptr},
    {TINY_ECC_SECP224K1, NID_secp224k1, &gs_groupSecp224k1, nullptr},
    {TINY_ECC_SECP256K1, NID_secp256k1, &gs_groupSecp256k1, nullptr},
};

void FillComments() {
  const size_t count = EC_get_builtin_curves(nullptr, 0);
  std::vector<EC_builtin_curve> all(count);
  EC_get_builtin_curves(all.data(), count);
  for (tinyecc::NamedCurve& curve : s_curves) {
    for (const EC_builtin_curve& builtin : all)
      if (builtin.nid == curve.nid) curve.comment = builtin.comment;
  }
}

// Curve parameters compared as numbers: prime, coefficients, generator, order
// and cofactor. Groups of different point methods (OpenSSL's tuned P-256 and a
// generic prime-field group) compare equal when these agree.
bool SameParameters(const EC_GROUP* a, const EC_GROUP* b, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* v[10];
  for (BIGNUM*& n : v) n = BN_CTX_get(ctx);
  bool same = v[9] && EC_GROUP_get_curve(a, v[0], v[1], v[2], ctx) &&
              EC_GROUP_get_curve(b, v[3], v[4], v[5], ctx) && BN_cmp(v[0], v[3]) == 0 &&
              BN_cmp(v[1], v[4]) == 0 && BN_cmp(v[2], v[5]) == 0;
  const EC_POINT* ga = EC_GROUP_get0_generator(a);
  const EC_POINT* gb = EC_GROUP_get0_generator(b);
  same = same && ga && gb && EC_POINT_get_affine_coordinates(a, ga, v[0], v[1], ctx) &&
         EC_POINT_get_affine_coordinates(b, gb, v[3], v[4], ctx) && BN_cmp(v[0], v[3]) == 0 &&
         BN_cmp(v[1], v[4]) == 0 && BN_cmp(EC_GROUP_get0_order(a), EC_GROUP_get0_order(b)) == 0 &&
         BN_cmp(EC_GROUP_get0_cofactor(a), EC_GROUP_get0_cofactor(b)) == 0;
  BN_CTX_end(ctx);
  return same;
}

}  // namespace

namespace tinyecc {

const NamedCurve* CurveById(u32 id) {
  for (const NamedCurve& curve : s_curves)
    if (curve.id == id) return &curve;
  return nullptr;
}

const NamedCurve* CurveMatching(const EC_GROUP* group, BN_CTX* ctx) {
  for (const NamedCurve& curve : s_curves) {
    GroupPtr temporary;
    const EC_GROUP* named = *curve.group;
    if (!named) {
      temporary.reset(EC_GROUP_new_by_curve_name(curve.nid));
      named = temporary.get();
    }
    if (named && SameParameters(group, named, ctx)) return &curve;
  }
  return nullptr;
}

}  // namespace tinyecc

extern "C" {

u32 tinyEccAllocGroups(void) {
  FillComments();
  for (tinyecc::NamedCurve& curve : s_curves) {
    if (*curve.group) continue;
    *curve.group = EC_GROUP_new_by_curve_name(curve.nid);
    if (!*curve.group) return KV_ERR_NO_MEMORY;
  }
  return KV_OK;
}

void tinyEccFreeGroups(void) {
  for (tinyecc::NamedCurve& curve : s_curves) {
    EC_GROUP_free(*curve.group);
    *curve.group = nullptr;
  }
}

EC_KEY* Alg2ECKEY(u32 id) {
  const tinyecc::NamedCurve* curve = tinyecc::CurveById(id);
  if (!curve || !*curve->group) return nullptr;
  tinyecc::KeyPtr key(EC_KEY_new());
  if (!key || !EC_KEY_set_group(key.get(), *curve->group)) return nullptr;
  return key.release();
}

EC_KEY* tinySM2_New_Key(void) { return Alg2ECKEY(TINY_ECC_SM2); }

}  // extern "C"
