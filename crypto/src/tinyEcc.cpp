// Curve contexts: named and parameter-built curves, fixed-width layouts of keys
// and points, and point arithmetic.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/ec.h>

#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"
#include "tinyRand.h"

using namespace tinyecc;

namespace {

// Builds elliptic-curve contexts and does key and point arithmetic on plain byte buffers. A
// context comes from a table entry or from a block of hexadecimal parameters, and in both cases
// NewContext gives it its own key object, group copy and BN_CTX. Scalars then take L big-endian
// bytes and points 2L bytes, x before y, where L is the context's u2ModLen. Oct2Point and
// Point2Oct convert between that layout and OpenSSL points around each operation. The BN_CTX is
// scratch space shared by the calls on a context, so one context must not be used by two threads
// at once.
void CopyName(char* dst, const char* src) {
  const size_t len = src ? strnlen(src, TINY_ECC_NAME_LEN - 1) : 0;
  if (len) std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// A zeroed context owning a key object on its own copy of the group.
EccPtr NewContext(const EC_GROUP* group, u32 id, const char* name) {
  void* raw = nullptr;
  if (KvMemAlloc(&raw, nullptr, sizeof(tinyEcc_st)) != KV_OK) return nullptr;
  EccPtr ctx(static_cast<tinyEcc_st*>(raw));
  ctx->pBnCtx = BN_CTX_new();
  ctx->pEcKey = EC_KEY_new();
  if (!ctx->pBnCtx || !ctx->pEcKey || !EC_KEY_set_group(ctx->pEcKey, group)) return nullptr;
  // Borrowed from the key object, which made its own copy in EC_KEY_set_group. It lives as long as
  // pEcKey and must not be freed separately.
  ctx->pGroup = EC_KEY_get0_group(ctx->pEcKey);
  ctx->u4AlgId = id;
  ctx->u2FieldType = TINY_ECC_FIELD_PRIME;
  // Despite the field names, both lengths are taken from the group order, not from the field
  // prime. They fix the width of every scalar and coordinate that passes through the context.
  ctx->u2ModBitLen = OrderBits(ctx->pGroup);
  ctx->u2ModLen = OrderBytes(ctx->pGroup);
  CopyName(ctx->szName, name);
  return ctx;
}

// A NUL-terminated hexadecimal field of the block, read whole.
BnPtr HexField(const char* text, size_t capacity) {
  const size_t len = strnlen(text, capacity);
  // A length equal to the capacity means that no terminator was found within the field; empty text
  // is refused too.
  if (len == 0 || len == capacity) return nullptr;
  BIGNUM* n = nullptr;
  // BN_hex2bn stops at the first character that is not a hex digit and returns how many it
  // consumed, so "12G4" yields 2 against a length of 4 and is refused. The number may already be
  // allocated by then, hence the free.
  if (BN_hex2bn(&n, text) != static_cast<int>(len)) {
    BN_free(n);
    return nullptr;
  }
  return BnPtr(n);
}

// The byte length must be the bit length rounded up: 32 bytes go with 249 to 256 bits. Binary
// fields pass here and are turned away later by tinyEccInitWithCurve.
bool BlockShapeValid(const BlkEccCurveParamTag& block) {
  const u32 bytes = block.u2ByteLen, bits = block.u2BitLen;
  return bytes >= 1 && bytes <= 256 && bytes * 8 >= bits && (bits + 7) / 8 == bytes &&
         (block.u2FieldType == TINY_ECC_FIELD_PRIME || block.u2FieldType == TINY_ECC_FIELD_BINARY);
}

// The generator: "4" || x || y read as one number and decoded as an
// uncompressed point (so each coordinate carries the field's full width).
PointPtr GeneratorFromBlock(const EC_GROUP* group, const BlkEccCurveParamTag& block, BN_CTX* ctx) {
  const size_t xLen = strnlen(block.szGx, sizeof block.szGx);
  const size_t yLen = strnlen(block.szGy, sizeof block.szGy);
  if (xLen == sizeof block.szGx || yLen == sizeof block.szGy) return nullptr;
  // The single digit 4 becomes the leading byte 04 because the coordinates bring an even number of
  // digits: x = 0A and y = 1B give 40A1B, stored as 04 0A 1B. A coordinate with missing leading
  // zeros changes the length, and decoding fails.
  const std::string text = "4" + std::string(block.szGx, xLen) + std::string(block.szGy, yLen);
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(raw);
    return nullptr;
  }
  BnPtr number(raw);
  std::vector<u8> octets(static_cast<size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), octets.data());
  PointPtr point(EC_POINT_new(group));
  if (!point || !EC_POINT_oct2point(group, point.get(), octets.data(), octets.size(), ctx))
    return nullptr;
  return point;
}

// Upper-case hexadecimal text of a number padded to width bytes.
u32 Bn2HexString(const BIGNUM* number, u32 width, char* text, u32 capacity) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::vector<u8> bytes(width);
  // Two digits per byte plus the terminator: a width of 32 needs 65 characters. A number wider
  // than the field is an error, not truncated.
  if (capacity < 2 * width + 1 || !BnToFixed(number, bytes.data(), width)) return KV_ERR_FAILED;
  for (u32 i = 0; i < width; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * width] = '\0';
  return KV_OK;
}

u32 CurveToBlock(tinyEcc_st* ctx, BlkEccCurveParamTag* block) {
  BN_CTX* bn = ctx->pBnCtx;
  BN_CTX_start(bn);
  BIGNUM* p = BN_CTX_get(bn);
  BIGNUM* a = BN_CTX_get(bn);
  BIGNUM* b = BN_CTX_get(bn);
  // BN_CTX_get keeps failing after its first failure, so checking the last number covers all
  // three.
  if (!b) {
    BN_CTX_end(bn);
    return KV_ERR_NO_MEMORY;
  }
  const u16 width = ctx->u2ModLen;
  const EC_POINT* generator = EC_GROUP_get0_generator(ctx->pGroup);
  const BIGNUM* order = EC_GROUP_get0_order(ctx->pGroup);
  const BIGNUM* cofactor = EC_GROUP_get0_cofactor(ctx->pGroup);
  std::vector<u8> g(2u * width);
  u32 rv = KV_ERR_FAILED;
  if (EC_GROUP_get_curve(ctx->pGroup, p, a, b, bn) && generator && order && cofactor &&
      Point2Oct(ctx->pGroup, width, generator, g.data(), bn) == KV_OK) {
    BnPtr gx(BN_bin2bn(g.data(), width, nullptr)), gy(BN_bin2bn(g.data() + width, width, nullptr));
    rv = gx && gy ? KV_OK : KV_ERR_NO_MEMORY;
    // The chain relies on KV_OK being zero: the first non-zero result stops it, leaving the block
    // partly filled. A field prime or coefficient longer than the order's byte length fails here.
    if (rv == KV_OK &&
        (Bn2HexString(p, width, block->szP, sizeof block->szP) ||
         Bn2HexString(a, width, block->szA, sizeof block->szA) ||
         Bn2HexString(b, width, block->szB, sizeof block->szB) ||
         Bn2HexString(gx.get(), width, block->szGx, sizeof block->szGx) ||
         Bn2HexString(gy.get(), width, block->szGy, sizeof block->szGy) ||
         Bn2HexString(order, width, block->szN, sizeof block->szN)))
      rv = KV_ERR_FAILED;
    // The block has one byte for the cofactor, so just the low eight bits are stored.
    block->u1Cofactor = static_cast<u8>(BN_get_word(cofactor) & 0xFF);
  }
  BN_CTX_end(bn);
  return rv;
}

// Scalar (L bytes) times a point (or the generator when point is null).
u32 Multiply(tinyEcc_st* ctx, const u8* scalar, const EC_POINT* point, u8* out) {
  SecretBnPtr k(BN_bin2bn(scalar, ctx->u2ModLen, nullptr));
  PointPtr result(EC_POINT_new(ctx->pGroup));
  if (!k || !result) return KV_ERR_NO_MEMORY;
  // EC_POINT_mul takes the generator's scalar and the other point's scalar in separate arguments,
  // so k changes place depending on whether a point was given.
  const bool done = point ? EC_POINT_mul(ctx->pGroup, result.get(), nullptr, point, k.get(), ctx->pBnCtx)
                          : EC_POINT_mul(ctx->pGroup, result.get(), k.get(), nullptr, nullptr, ctx->pBnCtx);
  if (!done) return KV_ERR_FAILED;
  // A product at infinity, such as from a zero scalar, has no x and y and comes back as
  // KV_ERR_FAILED.
  return Point2Oct(ctx->pGroup, ctx->u2ModLen, result.get(), out, ctx->pBnCtx);
}

}  // namespace

namespace tinyecc {

u16 OrderBits(const EC_GROUP* group) {
  const int bits = EC_GROUP_order_bits(group);
  return bits > 0 ? static_cast<u16>(bits) : 0;
}

// Pads with leading zeros and fails if the number does not fit, unlike tinyBn_bn2binpad, which
// cuts it.
bool BnToFixed(const BIGNUM* number, u8* out, u32 width) {
  return BN_bn2binpad(number, out, static_cast<int>(width)) == static_cast<int>(width);
}

u32 Point2Oct(const EC_GROUP* group, u16 width, const EC_POINT* point, u8* out, BN_CTX* ctx) {
  u8 encoded[1 + 2 * 256];  // the widest field a parameter block can give
  const size_t len = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded,
                                        sizeof encoded, ctx);
  // A finite point encodes as 04, x and y, an odd length. Infinity encodes as the single byte 00
  // and is caught by the check on the first byte.
  if (len == 0 || len % 2 == 0 || len > 2u * width + 1 || encoded[0] != 0x04) return KV_ERR_FAILED;
  const size_t half = (len - 1) / 2;
  std::memset(out, 0, 2u * width);
  // Right-aligns each coordinate in its half. With a width of 33 and a 32-byte field, x starts at
  // offset 1 and y at offset 34, with a zero byte before each.
  std::memcpy(out + width - half, encoded + 1, half);
  std::memcpy(out + 2 * width - half, encoded + 1 + half, half);
  return KV_OK;
}

PointPtr Oct2Point(const EC_GROUP* group, u16 width, const u8* bytes, u32 len, BN_CTX* ctx) {
  if (!bytes || len != 2u * width) return nullptr;
  // The field's own byte length, which can be smaller than the order-based width; a 521-bit field
  // takes 66 bytes.
  const u32 field = static_cast<u32>(EC_GROUP_get_degree(group) + 7) / 8;
  if (field == 0 || field > width) return nullptr;
  const u32 extra = width - field;
  // The padding in front of both coordinates must be zero. It is left out of the encoding below,
  // so other values would otherwise be ignored without notice.
  if (KvMemCmpValue(bytes, 0, extra) != 0 || KvMemCmpValue(bytes + width, 0, extra) != 0)
    return nullptr;
  std::vector<u8> encoded(1 + 2 * field);
  encoded[0] = 0x04;
  std::memcpy(&encoded[1], bytes + extra, field);
  std::memcpy(&encoded[1 + field], bytes + width + extra, field);
  PointPtr point(EC_POINT_new(group));
  // Decoding also verifies the curve equation, so a point that is not on the curve gives null.
  if (!point || !EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), ctx))
    return nullptr;
  return point;
}

u32 DrawScalar(const BIGNUM* order, BIGNUM* k) {
  const int bits = BN_num_bits(order);
  const size_t bytes = static_cast<size_t>(bits + 7) / 8;
  u8 buffer[256];
  if (bytes > sizeof buffer) return KV_ERR_BAD_ARGUMENT;
  // Rejection sampling keeps k uniform in [1, order - 1]; the buffer holds
  // the candidate nonce and is wiped on every exit.
  u32 rv = KV_OK;
  for (;;) {
    rv = tinyRandBytes(buffer, static_cast<u32>(bytes));
    if (rv != KV_OK) break;
    // Clears the bits above the order's length: for 521 bits the first of 66 bytes is masked with
    // 0x01. Without it most candidates would exceed the order and be drawn again.
    if (bits % 8) buffer[0] &= static_cast<u8>(0xFF >> (8 - bits % 8));
    if (!BN_bin2bn(buffer, static_cast<int>(bytes), k)) {
      rv = KV_ERR_NO_MEMORY;
      break;
    }
    // Zero and values from the order upwards are redrawn. Reducing them instead would make small
    // scalars more likely.
    if (!BN_is_zero(k) && BN_cmp(k, order) < 0) break;
  }
  KvMemSafeClear(buffer, sizeof buffer);
  return rv;
}

}  // namespace tinyecc

namespace kvcrypto {

// Computes priv times the generator. A temporary BN_CTX is made when the caller passes none, and
// the returned point belongs to the caller.
EC_POINT* EC_GROUP_calc_pubkey(const EC_GROUP* group, const BIGNUM* priv, BN_CTX* ctx) {
  BnCtxPtr own(ctx ? nullptr : BN_CTX_new());
  BN_CTX* bn = ctx ? ctx : own.get();
  PointPtr point(group ? EC_POINT_new(group) : nullptr);
  if (!bn || !point || !priv || !EC_POINT_mul(group, point.get(), priv, nullptr, nullptr, bn))
    return nullptr;
  return point.release();
}

}  // namespace kvcrypto

extern "C" {

tinyEcc_st* tinyEccInit(u32 id) {
  const NamedCurve* curve = CurveById(id);
  // The table entry refers to a group pointer that can itself be null; such a curve is treated
  // like an unknown id.
  if (!curve || !*curve->group) return nullptr;
  return NewContext(*curve->group, id, curve->comment).release();
}

tinyEcc_st* tinyEccInitWithCurve(const BlkEccCurveParamTag* block) {
  if (!block) return nullptr;
  BnPtr p = HexField(block->szP, sizeof block->szP), a = HexField(block->szA, sizeof block->szA);
  BnPtr b = HexField(block->szB, sizeof block->szB), n = HexField(block->szN, sizeof block->szN);
  if (!BlockShapeValid(*block) || !p || !a || !b || !n) return nullptr;
  if (block->u2FieldType != TINY_ECC_FIELD_PRIME) return nullptr;
  BnCtxPtr bn(BN_CTX_new());
  BnPtr cofactor(BN_new());
  if (!bn || !cofactor || !BN_set_word(cofactor.get(), block->u1Cofactor)) return nullptr;
  GroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), bn.get()));
  if (!group) return nullptr;
  PointPtr generator = GeneratorFromBlock(group.get(), *block, bn.get());
  // The order and cofactor are stored in the group here; NewContext later derives its lengths from
  // that order.
  if (!generator || !EC_GROUP_set_generator(group.get(), generator.get(), n.get(), cofactor.get()))
    return nullptr;
  // Parameters that match a table curve get that curve's id and name, and the name in the block is
  // then ignored. Other curves become TINY_ECC_CUSTOM under the block's name, which need not be
  // terminated.
  const NamedCurve* named = CurveMatching(group.get(), bn.get());
  std::string name(block->szName, strnlen(block->szName, sizeof block->szName));
  if (named)
    return NewContext(group.get(), named->id, named->comment).release();
  return NewContext(group.get(), TINY_ECC_CUSTOM, name.c_str()).release();
}

u32 tinyEccGetCurve(tinyEcc_st* ctx, u32* id, BlkEccCurveParamTag* block) {
  if (!ctx || !id || !block) return KV_ERR_BAD_ARGUMENT;
  // The block is cleared before the export, so a failure leaves it zeroed or partly filled, while
  // id is written on success alone.
  std::memset(block, 0, sizeof *block);
  block->u2BitLen = ctx->u2ModBitLen;
  block->u2ByteLen = ctx->u2ModLen;
  block->u2FieldType = ctx->u2FieldType;
  const u32 rv = CurveToBlock(ctx, block);
  if (rv != KV_OK) return rv;
  CopyName(block->szName, ctx->szName);
  *id = ctx->u4AlgId;
  return KV_OK;
}

u32 tinyEccGetModLen(const tinyEcc_st* ctx) { return ctx ? ctx->u2ModLen : 0; }

u32 tinyEccGetModBitLen(const tinyEcc_st* ctx) { return ctx ? ctx->u2ModBitLen : 0; }

void tinyEccFree(tinyEcc_st** ctx) {
  if (!ctx || !*ctx) return;
  BN_CTX_free((*ctx)->pBnCtx);
  // Frees the group as well, since pGroup points into the key. This must come before the wipe,
  // which erases the pointers.
  EC_KEY_free((*ctx)->pEcKey);
  KvMemSafeClear(*ctx, sizeof(tinyEcc_st));
  KvMemFree(reinterpret_cast<void**>(ctx));
}

// The new pair replaces the key held in the context and is also copied out: L bytes to priv and 2L
// to point.
u32 tinyEccGenKey(tinyEcc_st* ctx, u8* priv, u8* point) {
  if (!ctx || !priv || !point) return KV_ERR_BAD_ARGUMENT;
  if (!EC_KEY_generate_key(ctx->pEcKey)) return KV_ERR_FAILED;
  const BIGNUM* d = EC_KEY_get0_private_key(ctx->pEcKey);
  const EC_POINT* q = EC_KEY_get0_public_key(ctx->pEcKey);
  if (!d || !q || !BnToFixed(d, priv, ctx->u2ModLen)) return KV_ERR_FAILED;
  return Point2Oct(ctx->pGroup, ctx->u2ModLen, q, point, ctx->pBnCtx);
}

u32 tinyEccSetKey(tinyEcc_st* ctx, const u8* priv, u8 withPublic) {
  if (!ctx || !priv) return KV_ERR_BAD_ARGUMENT;
  SecretBnPtr d(BN_bin2bn(priv, ctx->u2ModLen, nullptr));
  if (!d || !EC_KEY_set_private_key(ctx->pEcKey, d.get())) return KV_ERR_BAD_ARGUMENT;
  // Without withPublic, a public key set earlier stays in the context even though it belongs to
  // another private key.
  if (!withPublic) return KV_OK;
  PointPtr q(kvcrypto::EC_GROUP_calc_pubkey(ctx->pGroup, d.get(), ctx->pBnCtx));
  return q && EC_KEY_set_public_key(ctx->pEcKey, q.get()) ? KV_OK : KV_ERR_FAILED;
}

// Derives the public point without touching the key stored in the context. Any failure of the
// multiplication, including lack of memory, is reported as KV_ERR_FAILED.
u32 tinyEccCalcPubKey(tinyEcc_st* ctx, const u8* priv, u8* point) {
  if (!ctx || !priv || !point) return KV_ERR_BAD_ARGUMENT;
  const u32 rv = Multiply(ctx, priv, nullptr, point);
  return rv == KV_OK ? KV_OK : KV_ERR_FAILED;
}

u32 tinyEccPointCheck(tinyEcc_st* ctx, const u8* point, u32 len) {
  if (!ctx) return KV_ERR_BAD_ARGUMENT;
  PointPtr p = Oct2Point(ctx->pGroup, ctx->u2ModLen, point, len, ctx->pBnCtx);
  if (!p) return KV_ERR_FAILED;
  BnPtr x(BN_new()), y(BN_new());
  PointPtr check(EC_POINT_new(ctx->pGroup));
  if (!x || !y || !check) return KV_ERR_NO_MEMORY;
  const BIGNUM* order = EC_GROUP_get0_order(ctx->pGroup);
  // Being on the curve is not enough when the cofactor is above 1. The order times the point must
  // be infinity, which shows that the point's own order divides the group order.
  const bool valid =
      EC_POINT_get_affine_coordinates(ctx->pGroup, p.get(), x.get(), y.get(), ctx->pBnCtx) &&
      BN_cmp(x.get(), order) < 0 && BN_cmp(y.get(), order) < 0 &&
      EC_POINT_mul(ctx->pGroup, check.get(), nullptr, p.get(), order, ctx->pBnCtx) &&
      EC_POINT_is_at_infinity(ctx->pGroup, check.get());
  return valid ? KV_OK : KV_ERR_FAILED;
}

u32 tinyEccPointMul(tinyEcc_st* ctx, const u8* scalar, const u8* point, u8* out) {
  if (!ctx) return KV_ERR_BAD_ARGUMENT;
  if (!scalar || !out) return KV_ERR_BAD_ARGUMENT;
  PointPtr p = Oct2Point(ctx->pGroup, ctx->u2ModLen, point, 2u * ctx->u2ModLen, ctx->pBnCtx);
  // This check must come before Multiply, which takes a null point to mean the generator; a
  // rejected input would otherwise yield a generator multiple.
  if (!p) return KV_ERR_FAILED;
  return Multiply(ctx, scalar, p.get(), out);
}

// Both inputs are decoded before out is written, so out may be the same buffer as p1 or p2. Adding
// a point to its negative gives infinity and so KV_ERR_FAILED.
u32 tinyEccPointAdd(tinyEcc_st* ctx, const u8* p1, const u8* p2, u8* out) {
  if (!ctx || !out) return KV_ERR_BAD_ARGUMENT;
  const u32 len = 2u * ctx->u2ModLen;
  PointPtr a = Oct2Point(ctx->pGroup, ctx->u2ModLen, p1, len, ctx->pBnCtx);
  PointPtr b = Oct2Point(ctx->pGroup, ctx->u2ModLen, p2, len, ctx->pBnCtx);
  PointPtr sum(EC_POINT_new(ctx->pGroup));
  if (!sum) return KV_ERR_NO_MEMORY;
  if (!a || !b || !EC_POINT_add(ctx->pGroup, sum.get(), a.get(), b.get(), ctx->pBnCtx))
    return KV_ERR_FAILED;
  return Point2Oct(ctx->pGroup, ctx->u2ModLen, sum.get(), out, ctx->pBnCtx);
}

// n is the size of one coordinate, so point holds 2n bytes; the output buffers must not overlap
// it.
void tinyEccPointSplit(const u8* point, u16 n, u8* x, u8* y) {
  if (!point || !x || !y) return;
  std::memcpy(x, point, n);
  std::memcpy(y, point + n, n);
}

// The reverse of tinyEccPointSplit, with the same sizes and no overlap allowed. Nothing checks
// that the result lies on a curve.
void tinyEccPointMerge(const u8* x, const u8* y, u16 n, u8* point) {
  if (!point || !x || !y) return;
  std::memcpy(point, x, n);
  std::memcpy(point + n, y, n);
}

}  // extern "C"
