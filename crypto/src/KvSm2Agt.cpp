// SM2 key agreement (GM/T 0003.3 6.1, key K only) for sponsor and responder.
#include "tinyEccInternal.h"  // first: sets the OpenSSL API level

#include <cstring>

#include "KvAlgEcc.h"
#include "KvCore.h"
#include "KvSm2Agt.h"

using namespace tinyecc;

// Two 4-byte marks and the 32-byte za and t add up to 72, so the assertion also rules out padding.
static_assert(sizeof(BlkSm2AgreeCtxTag) == 72, "sponsor context layout");

namespace {

constexpr u32 kCoord = TINY_SM2_COORD_LEN;
// Marks at both ends of a sponsor context. They are written once its contents are complete and
// checked before t is used.
constexpr u8 kHead[4] = {'X', 'T', 'G', 'A'};
constexpr u8 kTail[4] = {'A', 'G', 'T', 'T'};

// A null key counts as not SM2, so callers need no separate null check.
bool IsSm2(const BlkAsymKeyTag* key) { return key && key->u4AlgId == KV_ASYM_SM2; }

// x-bar = 2^w + (x mod 2^w), w = 127: the low 16 bytes of x with the top bit
// set, as a 32-byte scalar.
void XBar(const u8* x, u8* scalar) {
  std::memset(scalar, 0, kCoord - 16);
  std::memcpy(scalar + kCoord - 16, x + kCoord - 16, 16);
  // The bytes are big-endian, so this is bit 127. Setting it covers both halves of the formula:
  // whatever x had there is dropped by the modulo and 2^127 is added. A leading byte of 0x12
  // becomes 0x92, and 0x92 stays as it is.
  scalar[kCoord - 16] |= 0x80;
}

// Values of one agreement step, wiped whatever the outcome.
struct AgreeSecrets {
  u8 scalar[kCoord];
  u8 p1[2 * kCoord];
  u8 p2[2 * kCoord];
  u8 z[4 * kCoord];  // xU || yU || ZA || ZB
  ~AgreeSecrets() {
    KvMemSafeClear(scalar, sizeof scalar);
    KvMemSafeClear(p1, sizeof p1);
    KvMemSafeClear(p2, sizeof p2);
    KvMemSafeClear(z, sizeof z);
  }
};

// K = KDF(xU || yU || ZA || ZB) with U = t x (P + x-bar(R) x R), where P is
// the peer's public key and R its temporary point.
u32 SharedKey(void* curve, const u8* t, const BlkAsymKeyTag* peer, const BlkAsymKeyTag* peerTemp,
              const u8* za, const u8* zb, u32 keyLen, u8* key) {
  // Both sides reach the same U: with t = d + x-bar(R) r, each computes tA x tB x G, one from its
  // own t and the other's public points.
  AgreeSecrets s;
  XBar(peerTemp->key.sm2.x, s.scalar);
  // Points travel as x || y in one 64-byte run, so passing key.sm2.x relies on y lying directly
  // behind it.
  u32 rv = KvEccPointMul(curve, s.scalar, peerTemp->key.sm2.x, s.p1);
  if (rv == KV_OK) rv = KvEccPointAdd(curve, peer->key.sm2.x, s.p1, s.p2);
  // Writes U into the first 64 bytes of z, which is where the KDF input begins.
  if (rv == KV_OK) rv = KvEccPointMul(curve, t, s.p2, s.z);
  if (rv != KV_OK) return rv;
  // ZA is the sponsor's value and goes first in both roles. Swapping the two on one side would
  // give the parties different keys.
  std::memcpy(s.z + 2 * kCoord, za, kCoord);
  std::memcpy(s.z + 3 * kCoord, zb, kCoord);
  return tinySM3_KDF(s.z, sizeof s.z, nullptr, keyLen, key);
}

struct Curve {
  // Must stay declared before rv: members are initialised in this order, and the initialiser of rv
  // stores the handle here. The other way round, the null would overwrite it.
  void* handle = nullptr;
  u32 rv;
  Curve() : rv(KvEccInit(TINY_ECC_SM2, &handle)) {}
  ~Curve() { KvEccRelease(&handle); }
};

u32 PointZa(const char* id, const BlkAsymKeyTag* key, u8* za) {
  return KvSm2GetZa(id, key->key.sm2.x, key->key.sm2.y, za);
}

u32 NewEphemeral(BlkAsymKeyTag* key) {
  KvMemSet(key, 0, sizeof *key);
  key->u4AlgId = KV_ASYM_SM2;
  key->u4KeyLen = kCoord;
  return KvSm2GenKey(key->key.sm2.d, key->key.sm2.x, key->key.sm2.y);
}

}  // namespace

extern "C" {

u32 tinySM2AgtCalcT(const u8* d, const u8* x, const u8* r, u8* t) {
  if (!d || !x || !r || !t) return KV_ERR_BAD_ARGUMENT;
  // Created just to reach the curve's group and its order; no key pair is put in it.
  KeyPtr key(tinySM2_New_Key());
  BnCtxPtr ctx(BN_CTX_new());
  u8 bar[kCoord];
  XBar(x, bar);
  SecretBnPtr dn(BN_bin2bn(d, kCoord, nullptr)), rn(BN_bin2bn(r, kCoord, nullptr));
  SecretBnPtr xn(BN_bin2bn(bar, kCoord, nullptr)), tn(BN_new());
  if (!key || !ctx || !dn || !rn || !xn || !tn) return KV_ERR_BAD_ARGUMENT;
  // Borrowed from the group inside key, so it is not freed here and key has to outlive it.
  const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(key.get()));
  // t = (d + x-bar r) mod n
  const bool ok = BN_mod_mul(tn.get(), xn.get(), rn.get(), n, ctx.get()) &&
                  BN_mod_add(tn.get(), tn.get(), dn.get(), n, ctx.get()) && BnToFixed(tn.get(), t, kCoord);
  return ok ? KV_OK : KV_ERR_FAILED;
}

u32 KvSm2AgtSponsorInit(const char* id, const BlkAsymKeyTag* ownKey, BlkAsymKeyTag* tempKey,
                        void** ctx) {
  void* raw = nullptr;
  // Allocated before the arguments are checked, so each failure path below has to free it.
  if (KvMemAlloc(&raw, nullptr, sizeof(BlkSm2AgreeCtxTag)) != KV_OK) return KV_ERR_NO_MEMORY;
  auto* agree = static_cast<BlkSm2AgreeCtxTag*>(raw);
  if (!IsSm2(ownKey) || !tempKey || !ctx) {
    KvMemFree(&raw);
    return KV_ERR_BAD_ARGUMENT;
  }
  *ctx = nullptr;
  u32 rv = PointZa(id, ownKey, agree->za);
  // An algorithm id of 0 asks for a fresh temporary pair. Otherwise the caller's own pair is used,
  // and its private part is wiped below all the same.
  if (rv == KV_OK && tempKey->u4AlgId == 0) rv = NewEphemeral(tempKey);
  // Needs the temporary private key, so it has to run before the wipe that follows.
  if (rv == KV_OK) rv = tinySM2AgtCalcT(ownKey->key.sm2.d, tempKey->key.sm2.x, tempKey->key.sm2.d, agree->t);
  // rA lives only inside this step: RA alone goes to the responder.
  KvMemSafeClear(tempKey->key.sm2.d, kCoord);
  // t may already be in the context, hence the wipe before the free. The caller's *ctx stays null.
  if (rv != KV_OK) {
    KvMemSafeClear(agree, sizeof *agree);
    KvMemFree(&raw);
    return rv;
  }
  std::memcpy(agree->head, kHead, sizeof kHead);
  std::memcpy(agree->tail, kTail, sizeof kTail);
  *ctx = agree;
  // The caller now owns the context and gives it back through KvSm2AgtSponsorFinal.
  return KV_OK;
}

u32 KvSm2AgtSponsorGenSKey(void* ctx, const char* responderId, const BlkAsymKeyTag* responderKey,
                           const BlkAsymKeyTag* responderTempKey, u32 keyLen, u8* key) {
  Curve curve;
  if (curve.rv != KV_OK) return curve.rv;
  const auto* agree = static_cast<const BlkSm2AgreeCtxTag*>(ctx);
  // The null test comes first, so the marks are read from a real context only.
  if (!agree || std::memcmp(agree->head, kHead, 4) != 0 || std::memcmp(agree->tail, kTail, 4) != 0 ||
      !IsSm2(responderKey) || !responderTempKey || !key)
    return KV_ERR_BAD_ARGUMENT;
  u8 zb[kCoord];
  const u32 rv = PointZa(responderId, responderKey, zb);
  if (rv != KV_OK) return rv;
  // The context is only read, so it survives this call and still has to be released.
  return SharedKey(curve.handle, agree->t, responderKey, responderTempKey, agree->za, zb, keyLen, key);
}

u32 KvSm2AgtSponsorFinal(void** ctx) {
  // Wiped before the free, because t is as sensitive as the private keys it was made from.
  if (ctx && *ctx) KvMemSafeClear(*ctx, sizeof(BlkSm2AgreeCtxTag));
  KvMemFree(ctx);
  return KV_OK;
}

u32 KvSm2AgtResponderGenSKey(const char* sponsorId, const BlkAsymKeyTag* sponsorKey,
                             const BlkAsymKeyTag* sponsorTempKey, const char* responderId,
                             const BlkAsymKeyTag* responderKey, u32 keyLen,
                             BlkAsymKeyTag* responderTempKey, u8* key) {
  Curve curve;
  if (curve.rv != KV_OK) return curve.rv;
  if (!IsSm2(sponsorKey) || !IsSm2(sponsorTempKey) || !IsSm2(responderKey) || !responderTempKey ||
      !key)
    return KV_ERR_BAD_ARGUMENT;
  // Clears the output first, so that a failure in the ZA or ZB step leaves no old key material in
  // it.
  KvMemSet(responderTempKey, 0, sizeof *responderTempKey);
  u8 za[kCoord], zb[kCoord], t[kCoord];
  u32 rv = PointZa(sponsorId, sponsorKey, za);
  if (rv == KV_OK) rv = PointZa(responderId, responderKey, zb);
  // The responder does its whole side in one call: temporary pair, t, then the shared key. It
  // needs no context, as t lives on the stack until the wipe at the end.
  if (rv == KV_OK) rv = NewEphemeral(responderTempKey);
  if (rv == KV_OK)
    rv = tinySM2AgtCalcT(responderKey->key.sm2.d, responderTempKey->key.sm2.x,
                         responderTempKey->key.sm2.d, t);
  // rB is needed by nothing after tB: only RB goes back to the sponsor.
  KvMemSafeClear(responderTempKey->key.sm2.d, kCoord);
  // Same argument order as on the sponsor's side, ZA before ZB; only the peer keys and t differ.
  if (rv == KV_OK) rv = SharedKey(curve.handle, t, sponsorKey, sponsorTempKey, za, zb, keyLen, key);
  KvMemSafeClear(t, sizeof t);
  return rv;
}

}  // extern "C"
