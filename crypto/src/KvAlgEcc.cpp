// Asymmetric facade: SM2 with separate 32-byte values, SM3 with Za, and the
// curve-handle operations.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <cstddef>
#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvCore.h"
#include "KvHash.h"

using namespace tinyecc;

// The build stops if a changed field or packing setting alters these sizes or moves a private key,
// so an edit to the key structs cannot silently shift where the bytes of a record lie.
static_assert(sizeof(BlkRsaKeyTag) == 2820, "RSA key block layout");
static_assert(sizeof(BlkAsymKeyTag) == 2828, "key record layout");
static_assert(offsetof(BlkAsymKeyTag, key.sm2.d) == 72, "SM2 private key at 72");
static_assert(offsetof(BlkAsymKeyTag, key.ecc.d) == 520, "curve private key at 520");
static_assert(sizeof(BlkEccCurveParamTag) == 1876, "curve parameter block layout");

namespace {

constexpr u32 kCoord = TINY_SM2_COORD_LEN;
constexpr u32 kSm2SigLen = 2 * kCoord;

tinyEcc_st* Ctx(void* handle) { return static_cast<tinyEcc_st*>(handle); }

// Joins two 32-byte values into the 64 contiguous bytes the tinyEcc calls take. KvSm2Verify also
// uses it for r || s, which has the same shape.
struct Sm2Point {
  u8 xy[2 * kCoord];
  Sm2Point(const u8* x, const u8* y) { tinyEccPointMerge(x, y, kCoord, xy); }
};

// Moves between C1||C3||C2 (raw) and C1||C2||C3 for a message of msgLen bytes.
void RawToC1C2C3(u8* buf, u32 msgLen) {
  // C3 must be saved first, since moving C2 down by 32 bytes overwrites it. For a 5-byte message
  // C3 sits at 64..95 and C2 at 96..100; afterwards C2 is at 64..68 and C3 at 69..100.
  u8 c3[kCoord];
  std::memcpy(c3, buf + 2 * kCoord, kCoord);
  // Source and target overlap once the message is longer than 32 bytes, so this has to be memmove.
  std::memmove(buf + 2 * kCoord, buf + 3 * kCoord, msgLen);
  std::memcpy(buf + 2 * kCoord + msgLen, c3, kCoord);
}

void C1C2C3ToRaw(const u8* in, u32 len, u8* out) {
  // The caller must already have checked that len covers the overhead, as DecryptFrame does; a
  // shorter len would wrap to a huge unsigned count. The input and output buffers must not
  // overlap.
  const u32 msgLen = len - TINY_SM2_CIPHER_OVERHEAD;
  std::memcpy(out, in, 2 * kCoord);
  std::memcpy(out + 2 * kCoord, in + len - kCoord, kCoord);
  std::memcpy(out + 3 * kCoord, in + 2 * kCoord, msgLen);
}

// Decrypts a ciphertext in the given order; the output rule is the caller's.
u32 DecryptInOrder(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen, u32 mode) {
  // tinySM2Decrypt is given C1||C3||C2, so that order goes straight through. The other one is
  // rearranged in a temporary copy, which leaves the caller's ciphertext unchanged.
  if (mode == KV_SM2_MODE_C1C3C2) return tinySM2Decrypt(d, cipher, len, out, outLen);
  std::vector<u8> raw;
  try {
    // An allocation failure becomes an error code here because the callers are extern "C"
    // functions that report by return value.
    raw.resize(len);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  C1C2C3ToRaw(cipher, len, raw.data());
  return tinySM2Decrypt(d, raw.data(), len, out, outLen);
}

// Argument checks and the output-buffer rule shared by both decryptions.
u32 DecryptFrame(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen, bool& done) {
  // When done is true the returned value is final, and it may be KV_OK for a size query. Callers
  // must therefore test done, not the result, before they decrypt.
  done = true;
  if (!d || !cipher || !outLen || len < TINY_SM2_CIPHER_OVERHEAD) return KV_ERR_BAD_ARGUMENT;
  const u32 size = len - TINY_SM2_CIPHER_OVERHEAD;
  // A null out asks for the size, and a short buffer is an error; both store the needed size in
  // *outLen. A ciphertext that is all overhead has size 0 and continues to decryption.
  if (!out || *outLen < size) {
    const u32 rv = out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
    *outLen = size;
    return rv;
  }
  done = false;
  return KV_OK;
}

// Runs an operation that yields an SM2 public point on a temporary context and
// hands the point out as x and y.
template <typename Op>
u32 PublicPointOp(u8* x, u8* y, Op op) {
  EccPtr ctx(tinyEccInit(TINY_ECC_SM2));
  if (!ctx) return KV_ERR_NO_MEMORY;
  u8 point[2 * kCoord];
  const u32 rv = op(ctx.get(), point);
  // x and y are written only on success, so a failed operation leaves the caller's coordinates as
  // they were.
  if (rv == KV_OK) tinyEccPointSplit(point, kCoord, x, y);
  return rv;
}

}  // namespace

extern "C" {

u32 KvSm2GenKey(u8* d, u8* x, u8* y) {
  if (!d || !x || !y) return KV_ERR_BAD_ARGUMENT;
  return PublicPointOp(x, y, [&](tinyEcc_st* ctx, u8* point) { return tinyEccGenKey(ctx, d, point); });
}

u32 KvSm2ExportPubKey(const u8* d, u8* x, u8* y) {
  if (!d || !x || !y) return KV_ERR_BAD_ARGUMENT;
  return PublicPointOp(x, y,
                       [&](tinyEcc_st* ctx, u8* point) { return tinyEccCalcPubKey(ctx, d, point); });
}

u32 KvSm2Sign(const u8* d, const u8* digest, u8* r, u8* s) {
  if (!d || !digest || !r || !s) return KV_ERR_BAD_ARGUMENT;
  u8 sig[kSm2SigLen];
  // Any library error is reported as KV_ERR_FAILED, and r and s are not touched in that case.
  if (tinyEccSignEx(TINY_ECC_SM2, d, digest, sig) != KV_OK) return KV_ERR_FAILED;
  tinyEccPointSplit(sig, kCoord, r, s);
  return KV_OK;
}

u32 KvSm2SignMsg(const u8* d, const u8* msg, u32 len, u8* sig, u32* sigLen) {
  if (!d || !msg || len == 0 || !sig || !sigLen) return KV_ERR_BAD_ARGUMENT;
  EccPtr ctx(tinyEccInit(TINY_ECC_SM2));
  if (!ctx) return KV_ERR_NO_MEMORY;
  // The key must be set before signing. The 1 asks for the public point too, because signing a
  // message with SM3 hashes Za, which depends on that point.
  u32 rv = tinyEccSetKey(ctx.get(), d, 1);
  if (rv == KV_OK) rv = tinyEccSignMsg(ctx.get(), KV_HASH_SM3, msg, len, sig);
  // sigLen is output only and its incoming value is not read, so sig must have room for 64 bytes.
  if (rv == KV_OK) *sigLen = kSm2SigLen;
  return rv;
}

u32 KvSm2Verify(const u8* x, const u8* y, const u8* digest, const u8* r, const u8* s) {
  if (!x || !y || !digest || !r || !s) return KV_ERR_BAD_ARGUMENT;
  EccPtr ctx(tinyEccInit(TINY_ECC_SM2));
  if (!ctx) return KV_ERR_NO_MEMORY;
  const Sm2Point point(x, y);
  const Sm2Point sig(r, s);
  return tinyEccVerifyEx(ctx.get(), point.xy, digest, sig.xy);
}

u32 KvSm2GetZa(const char* id, const u8* x, const u8* y, u8* za) {
  if (!x || !y || !za) return KV_ERR_BAD_ARGUMENT;
  const Sm2Point point(x, y);
  return tinySM2CalcZa(id, point.xy, za);
}

u32 KvSm3Hash(u8 withZa, const BlkAsymKeyTag* key, const u8* msg, u32 len, u8* out) {
  // The result is a digest length, not a status code: 32 on success and 0 on any failure.
  if (!msg || !out || len == 0) return 0;
  // With Za the coordinates are read from the sm2 part of the record, so a record of another
  // algorithm or length is refused. Without Za the key is not looked at and may be null.
  if (withZa && (!key || key->u4AlgId != KV_ASYM_SM2 || key->u4KeyLen != kCoord)) return 0;
  if (!withZa) return tinySM3HashWithZa(nullptr, 0, msg, len, out) == KV_OK ? 32u : 0u;
  const Sm2Point point(key->key.sm2.x, key->key.sm2.y);
  return tinySM3HashWithZa(point.xy, 1, msg, len, out) == KV_OK ? 32u : 0u;
}

u32 KvSm2Enc(const u8* x, const u8* y, const u8* msg, u32 len, u8* out, u32* outLen) {
  return KvSm2EncWithMode(x, y, msg, len, out, outLen, KV_SM2_MODE_C1C3C2);
}

u32 KvSm2EncWithMode(const u8* x, const u8* y, const u8* msg, u32 len, u8* out, u32* outLen,
                     u32 mode) {
  if ((mode != KV_SM2_MODE_C1C2C3 && mode != KV_SM2_MODE_C1C3C2) || !x || !y || !msg ||
      !outLen || len == 0 || len > TINY_SM2_KDF_MAX)
    return KV_ERR_BAD_ARGUMENT;
  // C1 and C3 take 96 bytes, so a 5-byte message needs 101. The size is settled before any
  // encryption, which makes a size query cheap.
  const u32 size = len + TINY_SM2_CIPHER_OVERHEAD;
  if (!out || *outLen < size) {
    const u32 rv = out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
    *outLen = size;
    return rv;
  }
  const Sm2Point point(x, y);
  // A local copy carries the capacity in and the real length out, so *outLen keeps its value if
  // encryption fails.
  u32 written = *outLen;
  const u32 rv = tinySM2Encrypt(point.xy, msg, len, out, &written);
  if (rv != KV_OK) return rv;
  // The reordering below relies on exactly this length, so a mismatch must end the call first.
  if (written != size) return KV_ERR_FAILED;
  if (mode == KV_SM2_MODE_C1C2C3) RawToC1C2C3(out, len);
  *outLen = size;
  return KV_OK;
}

u32 KvSm2EncEx(const u8* x, const u8* y, u8 final, BlkSm2EncCtxTag* ctx, const u8* chunk,
               u32 len, u8* out, u32* outLen) {
  return tinySM2Enc(ctx, final, x, y, chunk, len, out, outLen);
}

u32 KvSm2Dec(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen) {
  bool done = false;
  const u32 frame = DecryptFrame(d, cipher, len, out, outLen, done);
  if (done) return frame;
  // The ciphertext does not say which order it uses, so both are tried. The first attempt may
  // change *outLen, hence the saved capacity. Any failure of the first attempt leads to the
  // second, whose error is the one returned.
  const u32 capacity = *outLen;
  if (DecryptInOrder(d, cipher, len, out, outLen, KV_SM2_MODE_C1C3C2) == KV_OK) return KV_OK;
  *outLen = capacity;
  return DecryptInOrder(d, cipher, len, out, outLen, KV_SM2_MODE_C1C2C3);
}

u32 KvSm2DecWithMode(const u8* d, const u8* cipher, u32 len, u8* out, u32* outLen, u32 mode) {
  if (mode != KV_SM2_MODE_C1C2C3 && mode != KV_SM2_MODE_C1C3C2) return KV_ERR_BAD_ARGUMENT;
  bool done = false;
  const u32 frame = DecryptFrame(d, cipher, len, out, outLen, done);
  // The order is fixed by the caller here, so there is no second attempt with the other one.
  return done ? frame : DecryptInOrder(d, cipher, len, out, outLen, mode);
}

u32 KvEccInit(u32 curveId, void** handle) {
  if (!handle) return KV_ERR_BAD_ARGUMENT;
  *handle = tinyEccInit(curveId);
  // On success the caller owns the context and must give it back, for instance through
  // KvEccRelease.
  return *handle ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

u32 KvEccInitWithCurve(const BlkEccCurveParamTag* block, void** handle) {
  if (!block || !handle) return KV_ERR_BAD_ARGUMENT;
  *handle = nullptr;
  // The byte length must be the bit length rounded up, at most 256: 521 bits give (521 + 7) / 8 =
  // 66. The handle is already null here, so a refused block leaves no stale pointer behind.
  if ((block->u2BitLen + 7u) / 8u != block->u2ByteLen || block->u2ByteLen >= 257 ||
      block->u4Reserved != 0)
    return KV_ERR_BAD_ARGUMENT;
  *handle = tinyEccInitWithCurve(block);
  return *handle ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

u32 KvEccGetCurveParam(void* handle, u32* curveId, BlkEccCurveParamTag* block) {
  if (!handle) return KV_ERR_BAD_ARGUMENT;
  // Filling a local block first keeps both outputs untouched on failure, and lets the caller pass
  // null for either one.
  BlkEccCurveParamTag filled = {};
  u32 id = 0;
  const u32 rv = tinyEccGetCurve(Ctx(handle), &id, &filled);
  if (rv != KV_OK) return rv;
  if (curveId) *curveId = id;
  if (block) *block = filled;
  return KV_OK;
}

u32 KvEccRelease(void** handle) {
  if (handle) tinyEccFree(reinterpret_cast<tinyEcc_st**>(handle));
  return KV_OK;
}

u32 KvEccGetModLen(u32 curveId) {
  EccPtr ctx(tinyEccInit(curveId));
  return tinyEccGetModLen(ctx.get());
}

u32 KvEccGetModBitLen(u32 curveId) {
  EccPtr ctx(tinyEccInit(curveId));
  return tinyEccGetModBitLen(ctx.get());
}

u32 KvEccGenKey(void* handle, u8* d, u8* point) {
  if (!d || !point) return KV_ERR_BAD_ARGUMENT;
  return tinyEccGenKey(Ctx(handle), d, point);
}

u32 KvEccGetPubKey(void* handle, const u8* d, u8* point) {
  if (!d || !point) return KV_ERR_BAD_ARGUMENT;
  return tinyEccCalcPubKey(Ctx(handle), d, point);
}

u32 KvEccSign(void* handle, const u8* d, const u8* digest, u8* sig) {
  if (!handle || !d || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  // Signing stores d in the caller's handle, so a handle must not be used by two threads at once.
  // A finished digest needs no public point, hence the 0.
  u32 rv = tinyEccSetKey(Ctx(handle), d, 0);
  if (rv == KV_OK) rv = tinyEccSign(Ctx(handle), digest, sig);
  return rv;
}

u32 KvEccSignMsg(void* handle, const u8* d, u32 hashId, const u8* msg, u32 len, u8* sig) {
  if (!handle || !d || !msg || !sig || len == 0) return KV_ERR_BAD_ARGUMENT;
  // The SM2 road hashes Za of the key object's public point: it must be the
  // point of this d, not a missing one or one left by an earlier key.
  const u8 withPublic = Ctx(handle)->u4AlgId == TINY_ECC_SM2 && hashId == KV_HASH_SM3;
  u32 rv = tinyEccSetKey(Ctx(handle), d, withPublic);
  if (rv == KV_OK) rv = tinyEccSignMsg(Ctx(handle), hashId, msg, len, sig);
  return rv;
}

u32 KvEccVerify(void* handle, const u8* point, const u8* digest, const u8* sig) {
  if (!point || !digest || !sig) return KV_ERR_BAD_ARGUMENT;
  return tinyEccVerifyEx(Ctx(handle), point, digest, sig);
}

u32 KvEccVerifySignatureMsg(void* handle, const u8* point, u32 hashId, const u8* msg, u32 len,
                            const u8* sig) {
  if (!handle || !point || !msg || !sig || len == 0) return KV_ERR_BAD_ARGUMENT;
  u8 digest[256];
  // The digest is rebuilt from the message and then checked against the signature. The point is
  // passed in because for SM2 with SM3 the digest also covers Za.
  const u32 rv = tinyEccGenSignData(Ctx(handle), point, 1, hashId, msg, len, digest);
  return rv != KV_OK ? rv : tinyEccVerifyEx(Ctx(handle), point, digest, sig);
}

u32 KvEccGenSignData(u32 curveId, u32 hashId, const u8* x, const u8* y, const u8* msg, u32 len,
                     u8* digest) {
  EccPtr ctx(tinyEccInit(curveId));
  if (!ctx) return KV_ERR_NO_MEMORY;
  if (!msg || !digest || len == 0) return KV_ERR_BAD_ARGUMENT;
  const u16 width = ctx->u2ModLen;
  std::vector<u8> point(2u * width);
  // If either coordinate is null, both count as missing and a null point is passed on. Otherwise x
  // and y must each hold L bytes, the curve's length.
  const bool withPoint = x && y;
  if (withPoint) tinyEccPointMerge(x, y, width, point.data());
  return tinyEccGenSignData(ctx.get(), withPoint ? point.data() : nullptr, 1, hashId, msg, len,
                            digest);
}

// This and the two point functions below only forward to tinyEcc, so argument checks and error
// codes come from there.
u32 KvEccPointCheck(void* handle, const u8* point, u32 len) {
  return tinyEccPointCheck(Ctx(handle), point, len);
}

u32 KvEccPointMul(void* handle, const u8* scalar, const u8* point, u8* out) {
  return tinyEccPointMul(Ctx(handle), scalar, point, out);
}

u32 KvEccPointAdd(void* handle, const u8* p1, const u8* p2, u8* out) {
  return tinyEccPointAdd(Ctx(handle), p1, p2, out);
}

}  // extern "C"
