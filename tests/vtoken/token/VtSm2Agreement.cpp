// SM2 key agreement of the token model, on OpenSSL's EC_GROUP / BIGNUM
// primitives: t = (d + x̄·r) mod n, the point t·(P + x̄'·R'), and the SM3
// counter KDF over its coordinates and both identifier hashes.
#include "VtSm2Agreement.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace vt {

namespace {

// One coordinate or scalar is 32 bytes, so the points here travel as 2 * 32 = 64 bytes X || Y,
// without a leading format byte.
constexpr std::size_t kCoord = 32;
constexpr int kW = 127;  // ceil(ceil(log2 n) / 2) - 1 for the 256-bit order

struct Free {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  // Wiping before the free matters because this deleter also serves the private values d, r and t.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Free>;
using Point = std::unique_ptr<EC_POINT, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;
using Ctx = std::unique_ptr<BN_CTX, Free>;

Group Sm2Group() { return Group(EC_GROUP_new_by_curve_name(NID_sm2)); }
Bn NewBn() { return Bn(BN_new()); }
Bn FromBytes(const uint8_t* p, std::size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Pads on the left to a fixed 32 bytes: the value 1 becomes 31 zero bytes and 01. A shorter
// coordinate would shift everything behind it in the hash inputs. A value that does not fit gives
// an empty vector.
std::vector<uint8_t> Bytes32(const BIGNUM* v) {
  std::vector<uint8_t> out(kCoord);
  if (BN_bn2binpad(v, out.data(), static_cast<int>(kCoord)) != static_cast<int>(kCoord)) out.clear();
  return out;
}

// Null for a wrong length or a point off the curve. The agreement multiplies the other side's
// points by values that depend on private ones, so both points must pass here before any
// arithmetic uses them.
Point PointOf(const EC_GROUP* g, const std::vector<uint8_t>& xy, BN_CTX* ctx) {
  if (xy.size() != 2 * kCoord) return nullptr;
  Point p(EC_POINT_new(g));
  Bn x = FromBytes(xy.data(), kCoord), y = FromBytes(xy.data() + kCoord, kCoord);
  if (!p || !x || !y || EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) != 1 ||
      EC_POINT_is_on_curve(g, p.get(), ctx) != 1)
    return nullptr;
  return p;
}

// x̄ = 2^w + (x mod 2^w) of a point's X.
Bn XBar(const std::vector<uint8_t>& xy) {
  // Reads the first 32 bytes without a length check; callers make sure that xy holds a whole
  // point.
  Bn x = FromBytes(xy.data(), kCoord);
  // Bits 0 to 126 are kept and bit 127 is set, so the result lies between 2^127 and 2^128 - 1 and
  // is never zero.
  if (!x || BN_mask_bits(x.get(), kW) != 1 || BN_set_bit(x.get(), kW) != 1) return nullptr;
  return x;
}

bool Sm3(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  out->assign(32, 0);
  unsigned int n = 0;
  return EVP_Digest(in.data(), in.size(), out->data(), &n, EVP_sm3(), nullptr) == 1 && n == 32;
}

}  // namespace

bool Sm2TemporaryKey(std::vector<uint8_t>* r, std::vector<uint8_t>* point) {
  Group g = Sm2Group();
  Ctx ctx(BN_CTX_new());
  Bn k = NewBn(), x = NewBn(), y = NewBn();
  if (!g || !ctx || !k || !x || !y) return false;
  Point p(EC_POINT_new(g.get()));
  if (!p) return false;
  // The draw covers 0 to n - 1. Zero is drawn again, because 0·G is the point at infinity, which
  // has no X and Y to send.
  do {
    if (BN_rand_range(k.get(), EC_GROUP_get0_order(g.get())) != 1) return false;
  } while (BN_is_zero(k.get()));
  if (EC_POINT_mul(g.get(), p.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), p.get(), x.get(), y.get(), ctx.get()) != 1)
    return false;
  *r = Bytes32(k.get());
  *point = Bytes32(x.get());
  const std::vector<uint8_t> yb = Bytes32(y.get());
  point->insert(point->end(), yb.begin(), yb.end());
  // Bytes32 reports failure by an empty vector, which shows up here as a wrong length. Both
  // outputs may have been written by then, so callers must go by the result.
  return r->size() == kCoord && point->size() == 2 * kCoord;
}

std::vector<uint8_t> Sm2Z(const std::vector<uint8_t>& id, const std::vector<uint8_t>& xy) {
  Group g = Sm2Group();
  Ctx ctx(BN_CTX_new());
  Bn p = NewBn(), a = NewBn(), b = NewBn(), gx = NewBn(), gy = NewBn();
  // ENTL has two bytes and counts bits: 0x1FFF = 8191 bytes make 65528 bits, which still fits,
  // while 8192 bytes would make 65536 and wrap to 0.
  if (!g || !ctx || !p || !a || !b || !gx || !gy || xy.size() != 2 * kCoord || id.size() > 0x1FFF ||
      EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(),
                                      ctx.get()) != 1)
    return {};
  // An identifier of 16 bytes has 128 bits, so the hash input starts with 00 80.
  const std::size_t entl = id.size() * 8;
  std::vector<uint8_t> in = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
  in.insert(in.end(), id.begin(), id.end());
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    const std::vector<uint8_t> bytes = Bytes32(v);
    in.insert(in.end(), bytes.begin(), bytes.end());
  }
  in.insert(in.end(), xy.begin(), xy.end());
  std::vector<uint8_t> z;
  return Sm3(in, &z) ? z : std::vector<uint8_t>{};
}

std::vector<uint8_t> Sm2AgreedKey(const std::vector<uint8_t>& d, const std::vector<uint8_t>& r,
                                  const std::vector<uint8_t>& ownTemp,
                                  const std::vector<uint8_t>& otherPublic,
                                  const std::vector<uint8_t>& otherTemp,
                                  const std::vector<uint8_t>& zInitiator,
                                  const std::vector<uint8_t>& zResponder, std::size_t klen) {
  // Both sides reach the same U: each multiplies the other's P + x̄·R by its own t, which gives
  // tA·tB·G either way. The length of otherPublic is left to PointOf, while the temporary points
  // are checked here because XBar reads them first.
  Group g = Sm2Group();
  Ctx ctx(BN_CTX_new());
  if (!g || !ctx || d.size() != kCoord || r.size() != kCoord || ownTemp.size() != 2 * kCoord ||
      otherTemp.size() != 2 * kCoord || klen == 0)
    return {};
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // t = (d + x̄ r) mod n
  Bn dv = FromBytes(d.data(), kCoord), rv = FromBytes(r.data(), kCoord);
  Bn own = XBar(ownTemp), other = XBar(otherTemp), t = NewBn();
  if (!dv || !rv || !own || !other || !t ||
      BN_mod_mul(t.get(), own.get(), rv.get(), n, ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), dv.get(), n, ctx.get()) != 1)
    return {};
  // U = t (P' + x̄' R')
  Point pub = PointOf(g.get(), otherPublic, ctx.get());
  Point temp = PointOf(g.get(), otherTemp, ctx.get());
  if (!pub || !temp) return {};
  Point sum(EC_POINT_new(g.get())), u(EC_POINT_new(g.get()));
  Bn ux = NewBn(), uy = NewBn();
  // The point at infinity is ruled out before the coordinates are read, as it has none to feed to
  // the KDF.
  if (!sum || !u || !ux || !uy ||
      EC_POINT_mul(g.get(), sum.get(), nullptr, temp.get(), other.get(), ctx.get()) != 1 ||
      EC_POINT_add(g.get(), sum.get(), sum.get(), pub.get(), ctx.get()) != 1 ||
      EC_POINT_mul(g.get(), u.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g.get(), u.get()) ||
      EC_POINT_get_affine_coordinates(g.get(), u.get(), ux.get(), uy.get(), ctx.get()) != 1)
    return {};
  // K = KDF(xU || yU || ZA || ZB, klen)
  std::vector<uint8_t> seed = Bytes32(ux.get());
  const std::vector<uint8_t> yb = Bytes32(uy.get());
  seed.insert(seed.end(), yb.begin(), yb.end());
  seed.insert(seed.end(), zInitiator.begin(), zInitiator.end());
  seed.insert(seed.end(), zResponder.begin(), zResponder.end());
  std::vector<uint8_t> key;
  // The counter starts at 1 and is appended as four big-endian bytes. For klen = 48 two rounds
  // give 64 bytes, and the resize below cuts them to 48.
  for (uint32_t ct = 1; key.size() < klen; ++ct) {
    std::vector<uint8_t> in = seed, block;
    for (int i = 3; i >= 0; --i) in.push_back(static_cast<uint8_t>(ct >> (8 * i)));
    if (!Sm3(in, &block)) return {};
    key.insert(key.end(), block.begin(), block.end());
    // Each round's input is a full copy of the shared point's coordinates, so it is wiped like the
    // seed itself.
    OPENSSL_cleanse(in.data(), in.size());
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  key.resize(klen);
  return key;
}

}  // namespace vt
