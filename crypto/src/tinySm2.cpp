// SM2 user digest, key derivation and one-shot public-key encryption of
// GM/T 0003 (parts 2 and 4) on OpenSSL's numbers and points.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "KvCore.h"
#include "KvHash.h"
#include "tinySm2.h"

using namespace tinyecc;

extern "C" const char g_szSm2DefaultId[] = "1234567812345678";  // GM/T 0009

namespace {

// Points cross this code as x || y, 2 x kCoord = 64 bytes with no format byte in front.
constexpr u32 kCoord = TINY_SM2_COORD_LEN;

// Borrows the bytes: the data must outlive the Sm3Of call that reads it.
struct Segment {
  const void* data;
  size_t len;
};

// SM3 of the segments joined, through the hash facade.
bool Sm3Of(std::initializer_list<Segment> segments, u8* out) {
  void* hash = nullptr;
  if (KvHashInit(&hash, nullptr, KV_HASH_SM3) != KV_OK) return false;
  // After a failed step the && chain skips the remaining updates and the final, yet control still
  // reaches KvHashRelease, so a handle that was opened is released on both outcomes. An empty
  // segment is skipped, so its pointer may be null.
  bool ok = true;
  for (const Segment& segment : segments)
    ok = ok && (segment.len == 0 || KvHashUpdate(hash, segment.data, static_cast<u32>(segment.len)) == KV_OK);
  ok = ok && KvHashFinal(hash, out) == KV_OK;
  KvHashRelease(hash);
  return ok;
}

// x2 || y2 of k x P, 32 bytes each.
bool SharedPoint(const EC_GROUP* group, const BIGNUM* k, const EC_POINT* p, u8* x2y2,
                 BN_CTX* ctx) {
  // The generator scalar is null, so the product is k x P alone. Encryption passes the ephemeral k
  // and the public key, decryption passes d and C1; both arrive at the same point because d x (k x
  // G) = k x (d x G).
  PointPtr shared(EC_POINT_new(group));
  return shared && EC_POINT_mul(group, shared.get(), nullptr, p, k, ctx) &&
         Point2Oct(group, kCoord, shared.get(), x2y2, ctx) == KV_OK;
}

// Buffers for one encryption or decryption, wiped whatever the outcome.
struct Sm2Secrets {
  u8 x2y2[2 * kCoord] = {};
  // Sized once per operation. The destructor wipes only the current buffer, so growing t later
  // would leave an unwiped copy behind in the old allocation.
  std::vector<u8> t;
  ~Sm2Secrets() {
    KvMemSafeClear(x2y2, sizeof x2y2);
    if (!t.empty()) KvMemSafeClear(t.data(), static_cast<u32>(t.size()));
  }
};

// C1 = k x G and x2 || y2 = k x P with a key stream t that is not all zero
// (GM/T 0003.4 6.1 steps A1 to A5); k is drawn again otherwise. `check` bytes
// of t are tested; the stream proper comes from the caller's KDF call.
u32 DrawEphemeral(const EC_GROUP* group, const EC_POINT* p, u8* c1, Sm2Secrets& secrets,
                  size_t check, BN_CTX* ctx) {
  SecretBnPtr k(BN_new());
  PointPtr c1Point(EC_POINT_new(group));
  if (!k || !c1Point) return KV_ERR_NO_MEMORY;
  // Marked before the first draw, so that OpenSSL can choose constant-time paths for k in both
  // multiplications.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  secrets.t.assign(check, 0);
  for (;;) {
    const u32 rv = DrawScalar(EC_GROUP_get0_order(group), k.get());
    if (rv != KV_OK) return rv;
    if (!EC_POINT_mul(group, c1Point.get(), k.get(), nullptr, nullptr, ctx) ||
        Point2Oct(group, kCoord, c1Point.get(), c1, ctx) != KV_OK ||
        !SharedPoint(group, k.get(), p, secrets.x2y2, ctx) ||
        !kvcrypto::sm2_dh_KDF_X9_63(secrets.t.data(), check, nullptr, secrets.x2y2, sizeof secrets.x2y2))
      return KV_ERR_FAILED;
    // A zero stream would leave the message readable in C2. For a one-byte message t is a single
    // byte, zero about once in 256 draws, so another round is an ordinary event there; it replaces
    // k, C1, x2 || y2 and t together. An empty message has no stream to test and takes the first
    // k.
    if (check == 0 || KvMemCmpValue(secrets.t.data(), 0, static_cast<u32>(check)) != 0) return KV_OK;
  }
}

}  // namespace

namespace kvcrypto {

// Returns 1 on success and 0 on failure. A null or empty id selects the 16-byte default.
int sm2_compute_z_digest(const EC_KEY* key, const u8* id, size_t idLen, u8* out) {
  if (!id || idLen == 0) {
    id = reinterpret_cast<const u8*>(g_szSm2DefaultId);
    idLen = std::strlen(g_szSm2DefaultId);
  }
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  const EC_POINT* pub = key ? EC_KEY_get0_public_key(key) : nullptr;
  // ENTL states the id length in bits within 16 bits, so an id above 8191 bytes (65528 bits) could
  // not be expressed.
  if (!group || !pub || !out || idLen > TINY_SM2_MAX_ID_LEN) return 0;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!ctx || !p || !a || !b || !x || !y || !EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()))
    return 0;
  // ENTL || id || a || b || xG || yG || xA || yA, each value at the prime's width.
  const u32 width = static_cast<u32>(BN_num_bytes(p.get()));
  std::vector<u8> values(6u * width);
  const EC_POINT* generator = EC_GROUP_get0_generator(group);
  // The order counts: x and y first hold the generator, and must be written to values before the
  // public key's coordinates replace them.
  bool ok = BnToFixed(a.get(), &values[0], width) && BnToFixed(b.get(), &values[width], width) &&
            EC_POINT_get_affine_coordinates(group, generator, x.get(), y.get(), ctx.get()) &&
            BnToFixed(x.get(), &values[2 * width], width) && BnToFixed(y.get(), &values[3 * width], width) &&
            EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), ctx.get()) &&
            BnToFixed(x.get(), &values[4 * width], width) && BnToFixed(y.get(), &values[5 * width], width);
  // The default id has 16 bytes, so bits is 128 and ENTL is 00 80.
  const u32 bits = static_cast<u32>(idLen * 8);
  const u8 entl[2] = {static_cast<u8>(bits >> 8), static_cast<u8>(bits)};
  return ok && Sm3Of({{entl, 2}, {id, idLen}, {values.data(), values.size()}}, out) ? 1 : 0;
}

// A non-null counter holds the number of the last block used, so successive calls continue the
// sequence. With *counter = 0 and outLen = 40, blocks 1 and 2 supply 32 + 8 bytes and *counter
// becomes 2; the next call starts at block 3, and the other 24 bytes of block 2 are dropped. A
// failure or an empty request leaves the counter alone.
int sm2_dh_KDF_X9_63(u8* out, size_t outLen, u32* counter, const u8* z, size_t zLen) {
  if (outLen > TINY_SM2_KDF_MAX || zLen > TINY_SM2_KDF_MAX) return 0;
  u32 ct = counter ? *counter + 1 : 1;
  u8 block[32];
  // GM/T 0003.4 5.4.3: block i is SM3(Z || ct), ct big-endian from 1.
  while (outLen > 0) {
    const u8 ctBytes[4] = {static_cast<u8>(ct >> 24), static_cast<u8>(ct >> 16),
                           static_cast<u8>(ct >> 8), static_cast<u8>(ct)};
    if (!Sm3Of({{z, zLen}, {ctBytes, 4}}, block)) {
      KvMemSafeClear(block, sizeof block);
      return 0;
    }
    const size_t take = outLen < sizeof block ? outLen : sizeof block;
    std::memcpy(out, block, take);
    out += take;
    outLen -= take;
    // Stored before ct advances, so the caller gets the last block used, not the next one.
    if (outLen == 0 && counter) *counter = ct;
    ++ct;
  }
  KvMemSafeClear(block, sizeof block);
  return 1;
}

// Writes C1 || C3 || C2. On entry *outLen is the capacity of out, on return the bytes written, or
// 0 on failure. A 5-byte message puts C3 at offset 64 and C2 at 96, 101 bytes in all.
int sm2_encrypt(const EC_KEY* key, const u8* msg, size_t len, u8* out, size_t* outLen) {
  const size_t capacity = *outLen;
  // Clears the full capacity before msg is read, so the two buffers must not overlap.
  std::memset(out, 0, capacity);
  *outLen = 0;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* p = EC_KEY_get0_public_key(key);
  if (!group || !p || len > TINY_SM2_KDF_MAX || capacity < len + TINY_SM2_CIPHER_OVERHEAD) return 0;
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return 0;
  Sm2Secrets secrets;
  // Puts C1 straight into the first 64 bytes of out. Passing len as the check length makes
  // secrets.t exactly as long as the message, and C2 below uses that same stream.
  if (DrawEphemeral(group, p, out, secrets, len, ctx.get()) != KV_OK) return 0;
  // C2 = M xor t; C3 = SM3(x2 || M || y2).
  u8* c3 = out + 2 * kCoord;
  u8* c2 = c3 + kCoord;
  for (size_t i = 0; i < len; ++i) c2[i] = msg[i] ^ secrets.t[i];
  // C1 and C2 are already in out here, so a failed hash clears them.
  if (!Sm3Of({{secrets.x2y2, kCoord}, {msg, len}, {secrets.x2y2 + kCoord, kCoord}}, c3)) {
    std::memset(out, 0, capacity);
    return 0;
  }
  *outLen = len + TINY_SM2_CIPHER_OVERHEAD;
  return 1;
}

// The plaintext reaches out before C3 is checked, so out means nothing until the function returns
// 1; a failed check zeroes it and leaves *outLen at 0.
int sm2_decrypt(const EC_KEY* key, const u8* cipher, size_t len, u8* out, size_t* outLen) {
  const size_t capacity = *outLen;
  *outLen = 0;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  // The minimum length is tested first because len - TINY_SM2_CIPHER_OVERHEAD is unsigned and
  // would wrap for a shorter input.
  if (len < TINY_SM2_CIPHER_OVERHEAD || !group || !d || capacity < len - TINY_SM2_CIPHER_OVERHEAD) {
    std::memset(out, 0, capacity);
    return 0;
  }
  // On success the bytes past the message keep this fill: a 5-byte message in a 20-byte buffer
  // leaves 15 bytes of 0xFF. As the fill precedes the reading of cipher, the buffers must not
  // overlap.
  std::memset(out, 0xFF, capacity);
  const size_t msgLen = len - TINY_SM2_CIPHER_OVERHEAD;
  BnCtxPtr ctx(BN_CTX_new());
  Sm2Secrets secrets;
  u8 u[32];
  // GM/T 0003.4 7.1 steps B1 to B7; an all-zero t is refused (B4).
  PointPtr c1 = ctx ? Oct2Point(group, kCoord, cipher, 2 * kCoord, ctx.get()) : nullptr;
  bool ok = c1 && msgLen <= TINY_SM2_KDF_MAX && SharedPoint(group, d, c1.get(), secrets.x2y2, ctx.get());
  if (ok) {
    secrets.t.assign(msgLen, 0);
    ok = kvcrypto::sm2_dh_KDF_X9_63(secrets.t.data(), msgLen, nullptr, secrets.x2y2, sizeof secrets.x2y2) &&
         (msgLen == 0 || KvMemCmpValue(secrets.t.data(), 0, static_cast<u32>(msgLen)) != 0);
  }
  if (ok) {
    const u8* c2 = cipher + TINY_SM2_CIPHER_OVERHEAD;
    for (size_t i = 0; i < msgLen; ++i) out[i] = c2[i] ^ secrets.t[i];
    // C3 covers the plaintext, so it can be recomputed only after the xor. CRYPTO_memcmp takes the
    // same time wherever the first difference lies.
    ok = Sm3Of({{secrets.x2y2, kCoord}, {out, msgLen}, {secrets.x2y2 + kCoord, kCoord}}, u) &&
         CRYPTO_memcmp(u, cipher + 2 * kCoord, kCoord) == 0;
  }
  if (!ok) {
    std::memset(out, 0, capacity);
    return 0;
  }
  *outLen = msgLen;
  return 1;
}

}  // namespace kvcrypto

extern "C" {

u32 tinySM2CalcZa(const char* id, const u8* point, u8* out) {
  if (!point || !out) return KV_ERR_BAD_ARGUMENT;
  KeyPtr key(tinySM2_New_Key());
  BnCtxPtr ctx(BN_CTX_new());
  if (!key || !ctx) return KV_ERR_BAD_ARGUMENT;
  PointPtr pub = Oct2Point(EC_KEY_get0_group(key.get()), kCoord, point, 2 * kCoord, ctx.get());
  if (!pub || !EC_KEY_set_public_key(key.get(), pub.get())) return KV_ERR_FAILED;
  // Looking one byte past the limit makes an overlong id come out as TINY_SM2_MAX_ID_LEN + 1,
  // which the digest refuses, rather than being cut short unnoticed. A null id gives length 0 and
  // so the default.
  const size_t idLen = id ? strnlen(id, TINY_SM2_MAX_ID_LEN + 1) : 0;
  return kvcrypto::sm2_compute_z_digest(key.get(), reinterpret_cast<const u8*>(id), idLen, out)
             ? KV_OK
             : KV_ERR_FAILED;
}

// With withZa zero this is plain SM3 of msg: point is not looked at, and za, left unfilled, enters
// as an empty segment that Sm3Of skips. Otherwise Za is computed with the default id and hashed
// ahead of msg.
u32 tinySM3HashWithZa(const u8* point, u8 withZa, const u8* msg, u32 len, u8* out) {
  if (!out || (!msg && len)) return KV_ERR_BAD_ARGUMENT;
  u8 za[32];
  if (withZa) {
    const u32 rv = tinySM2CalcZa(nullptr, point, za);
    if (rv != KV_OK) return rv;
  }
  return Sm3Of({{za, withZa ? sizeof za : 0u}, {msg, len}}, out) ? KV_OK : KV_ERR_FAILED;
}

u32 tinySM2Encrypt(const u8* point, const u8* msg, u32 len, u8* out, u32* outLen) {
  if (!point || (!msg && len) || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  KeyPtr key(tinySM2_New_Key());
  BnCtxPtr ctx(BN_CTX_new());
  if (!key || !ctx) return KV_ERR_BAD_ARGUMENT;
  PointPtr pub = Oct2Point(EC_KEY_get0_group(key.get()), kCoord, point, 2 * kCoord, ctx.get());
  if (!pub || !EC_KEY_set_public_key(key.get(), pub.get())) return KV_ERR_FAILED;
  // The inner function counts in size_t, so the length passes through a local. Returns above this
  // line leave out and *outLen untouched; a failure below sets *outLen to 0.
  size_t written = *outLen;
  const int ok = kvcrypto::sm2_encrypt(key.get(), msg, len, out, &written);
  *outLen = static_cast<u32>(written);
  return ok ? KV_OK : KV_ERR_FAILED;
}

u32 tinySM2Decrypt(const u8* priv, const u8* cipher, u32 len, u8* out, u32* outLen) {
  if (!priv || !cipher || !out || !outLen) return KV_ERR_BAD_ARGUMENT;
  KeyPtr key(tinySM2_New_Key());
  // The private key is read as kCoord big-endian bytes. EC_KEY_set_private_key takes a copy, so d
  // is still freed here.
  SecretBnPtr d(BN_bin2bn(priv, kCoord, nullptr));
  if (!key || !d || !EC_KEY_set_private_key(key.get(), d.get())) return KV_ERR_BAD_ARGUMENT;
  size_t written = *outLen;
  const int ok = kvcrypto::sm2_decrypt(key.get(), cipher, len, out, &written);
  *outLen = static_cast<u32>(written);
  return ok ? KV_OK : KV_ERR_FAILED;
}

u32 tinySM3_KDF(const u8* z, u32 zLen, u32* counter, u32 outLen, u8* out) {
  if ((!z && zLen) || (!out && outLen)) return KV_ERR_BAD_ARGUMENT;
  // A length above TINY_SM2_KDF_MAX and a failed hash both come back as KV_ERR_BAD_ARGUMENT.
  return kvcrypto::sm2_dh_KDF_X9_63(out, outLen, counter, z, zLen) ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

}  // extern "C"
