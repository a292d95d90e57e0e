// The hash dispatcher: one table of digests by HashAlgId, the heap contexts
// and the mid-state exchange that lets a digest be split at block boundaries.
#include "tinyHash.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "DigestOps.h"
#include "KvCore.h"
#include "KvDigest.h"
#include "KvSafeStr.h"

using kvcrypto::DigestOps;

namespace {

// One row per identifier. A row with null ops is still found by FindHashAlg, so its context can be
// created and its sizes asked for, while update and final refuse it.
struct HashAlgInfo {
  u32 id;
  u32 digestSize;
  u32 blockSize;
  // Bytes of chaining state, which can exceed the digest: SHA-384 yields 48 bytes but carries 64,
  // and the Keccak rows carry the whole 200-byte state.
  u32 midSize;
  const DigestOps* ops;  // null: the identifier hashes no data
  u8 pad;                // Keccak domain byte
  const u8* prefix;      // DER DigestInfo header, null when there is none
  u32 prefixLen;
};

// DigestInfo prefixes of PKCS#1 v2.2 (RFC 8017 9.2, note 1); SM3 after
// GM/T 0006 (1.2.156.10197.1.401), SHA-3 after the NIST arc 2.16.840.1.101.3.4.2.
constexpr u8 kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                             0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr u8 kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr u8 kSm3Prefix[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                             0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
// total counts what follows it, digest included: 17 more header bytes plus len, so a 32-byte
// digest gives 17 + 32 = 49 = 0x31. The two arguments must change together.
#define KV_NIST_HASH_PREFIX(total, arc, len)                                                  \
  {                                                                                           \
    0x30, total, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, arc, \
        0x05, 0x00, 0x04, len                                                                 \
  }
constexpr u8 kSha256Prefix[] = KV_NIST_HASH_PREFIX(0x31, 0x01, 0x20);
constexpr u8 kSha384Prefix[] = KV_NIST_HASH_PREFIX(0x41, 0x02, 0x30);
constexpr u8 kSha512Prefix[] = KV_NIST_HASH_PREFIX(0x51, 0x03, 0x40);
constexpr u8 kSha3_224Prefix[] = KV_NIST_HASH_PREFIX(0x2D, 0x07, 0x1C);
constexpr u8 kSha3_256Prefix[] = KV_NIST_HASH_PREFIX(0x31, 0x08, 0x20);
constexpr u8 kSha3_384Prefix[] = KV_NIST_HASH_PREFIX(0x41, 0x09, 0x30);
constexpr u8 kSha3_512Prefix[] = KV_NIST_HASH_PREFIX(0x51, 0x0A, 0x40);
#undef KV_NIST_HASH_PREFIX

// Fills prefix and prefixLen at once. It needs the array itself, since sizeof on a pointer would
// give the pointer's size.
#define KV_PREFIX(p) p, sizeof p
constexpr u32 kRawBlockSize = 64;

// The Keccak block sizes are 200 - 2 * digestSize, e.g. 200 - 2 * 32 = 136. SHA-3 and Keccak rows
// of equal size differ only in the domain byte and the DigestInfo prefix.
const HashAlgInfo kHashAlgs[] = {
    {KV_HASH_MD5, 16, 64, 16, &kvcrypto::kMd5Ops, 0, KV_PREFIX(kMd5Prefix)},
    {KV_HASH_SHA1, 20, 64, 20, &kvcrypto::kSha1Ops, 0, KV_PREFIX(kSha1Prefix)},
    {KV_HASH_SHA256, 32, 64, 32, &kvcrypto::kSha256Ops, 0, KV_PREFIX(kSha256Prefix)},
    {KV_HASH_SHA384, 48, 128, 64, &kvcrypto::kSha384Ops, 0, KV_PREFIX(kSha384Prefix)},
    {KV_HASH_SHA512, 64, 128, 64, &kvcrypto::kSha512Ops, 0, KV_PREFIX(kSha512Prefix)},
    {KV_HASH_SM3, 32, 64, 32, &kvcrypto::kSm3Ops, 0, KV_PREFIX(kSm3Prefix)},
    {KV_HASH_MD5_SHA1, 36, 64, 36, nullptr, 0, nullptr, 0},
    {KV_HASH_RIPEMD160, 20, 64, 20, &kvcrypto::kRipemd160Ops, 0, nullptr, 0},
    {KV_HASH_SHA3_224, 28, 144, 200, &kvcrypto::kKeccakOps, kvcrypto::SHA3_PAD,
     KV_PREFIX(kSha3_224Prefix)},
    {KV_HASH_SHA3_256, 32, 136, 200, &kvcrypto::kKeccakOps, kvcrypto::SHA3_PAD,
     KV_PREFIX(kSha3_256Prefix)},
    {KV_HASH_SHA3_384, 48, 104, 200, &kvcrypto::kKeccakOps, kvcrypto::SHA3_PAD,
     KV_PREFIX(kSha3_384Prefix)},
    {KV_HASH_SHA3_512, 64, 72, 200, &kvcrypto::kKeccakOps, kvcrypto::SHA3_PAD,
     KV_PREFIX(kSha3_512Prefix)},
    {KV_HASH_KECCAK_224, 28, 144, 200, &kvcrypto::kKeccakOps, kvcrypto::KECCAK_PAD, nullptr, 0},
    {KV_HASH_KECCAK_256, 32, 136, 200, &kvcrypto::kKeccakOps, kvcrypto::KECCAK_PAD, nullptr, 0},
    {KV_HASH_KECCAK_384, 48, 104, 200, &kvcrypto::kKeccakOps, kvcrypto::KECCAK_PAD, nullptr, 0},
    {KV_HASH_KECCAK_512, 64, 72, 200, &kvcrypto::kKeccakOps, kvcrypto::KECCAK_PAD, nullptr, 0},
    // Raw data: sizes follow the stored data (see StoredRawLength).
    {KV_HASH_RAW_DATA, 0, kRawBlockSize, 0, nullptr, 0, nullptr, 0},
};
#undef KV_PREFIX

// The result points into the static table, so it stays valid and is never freed; null means an
// unknown identifier.
const HashAlgInfo* FindHashAlg(u32 id) {
  const auto it = std::find_if(std::begin(kHashAlgs), std::end(kHashAlgs),
                               [id](const HashAlgInfo& a) { return a.id == id; });
  return it == std::end(kHashAlgs) ? nullptr : &*it;
}

BlkHashCtxTag* Ctx(void* h) { return static_cast<BlkHashCtxTag*>(h); }

// The digest operations of a context, null when its identifier hashes no data.
const HashAlgInfo* HashingAlg(const BlkHashCtxTag* ctx) {
  const HashAlgInfo* alg = FindHashAlg(ctx->id);
  // The MD5_SHA1 and raw-data rows exist but have null ops, so they end up as null here just like
  // an unknown identifier.
  return alg && alg->ops ? alg : nullptr;
}

// Raw-data contexts keep a u32 length and up to KV_HASH_RAW_MAX data bytes.
u32 StoredRawLength(const BlkHashCtxTag* ctx) {
  u32 len;
  // Copied bytewise, so the read does not depend on how the state buffer is aligned.
  std::memcpy(&len, ctx->state.bytes, sizeof len);
  return len;
}

u8* RawData(BlkHashCtxTag* ctx) { return ctx->state.bytes + sizeof(u32); }

// Size and domain byte are passed on because kKeccakOps serves eight rows and can tell them apart
// only by these two values.
void StartDigest(BlkHashCtxTag* ctx, const HashAlgInfo& alg) {
  alg.ops->init(ctx->state.bytes, alg.digestSize, alg.pad);
}

}  // namespace

// tinyHashSetMidValue checks a length against KV_HASH_RAW_MAX alone; this equality is what makes
// that check keep the copy inside the state.
static_assert(KV_HASH_STATE_BYTES - sizeof(u32) == KV_HASH_RAW_MAX, "raw data fills the state");

extern "C" {

// Creates a heap context that the caller gives back through tinyHashRelease. *phHash is written
// only on success. For raw data mid is not read; the content arrives through tinyHashSetMidValue.
u32 tinyHashInit(void** phHash, const void* mid, u32 algId) {
  if (!phHash) return KV_ERR_BAD_ARGUMENT;
  const HashAlgInfo* alg = FindHashAlg(algId);
  if (!alg || (algId == KV_HASH_MD5_SHA1 && mid)) return KV_ERR_BAD_ARGUMENT;
  void* mem = nullptr;
  const u32 rv = KvMemAlloc(&mem, nullptr, sizeof(BlkHashCtxTag));
  if (rv != KV_OK) return rv;
  BlkHashCtxTag* ctx = Ctx(mem);
  ctx->id = algId;
  if (alg->ops) {
    StartDigest(ctx, *alg);
    // Must follow StartDigest, which would otherwise overwrite the supplied mid-state. The count
    // handed over is 0; a caller with a count of its own uses tinyHashSetMidValue.
    if (mid) alg->ops->setIv(ctx->state.bytes, static_cast<const u8*>(mid), 0);
  }
  *phHash = ctx;
  return KV_OK;
}

u32 tinyHashUpdate(void* hHash, const void* data, u32 len) {
  if (!hHash || !data) return KV_ERR_BAD_ARGUMENT;
  // An empty update succeeds before the identifier is looked at, but data must be non-null even
  // then.
  if (len == 0) return KV_OK;
  const HashAlgInfo* alg = HashingAlg(Ctx(hHash));
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  alg->ops->update(Ctx(hHash)->state.bytes, data, len);
  return KV_OK;
}

// out must have room for the digest size of the context's algorithm. The context stays allocated
// and still needs tinyHashRelease.
u32 tinyHashFinal(void* hHash, void* out) {
  if (!hHash || !out) return KV_ERR_BAD_ARGUMENT;
  const HashAlgInfo* alg = HashingAlg(Ctx(hHash));
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  alg->ops->final(Ctx(hHash)->state.bytes, static_cast<u8*>(out));
  return KV_OK;
}

u32 tinyHashRelease(void* hHash) {
  if (!hHash) return KV_ERR_BAD_ARGUMENT;
  // A context may hold keyed state (HMAC pads, SM2 shared points).
  KvMemSafeClear(hHash, sizeof(BlkHashCtxTag));
  // Receives the address of the local parameter, so the caller's own handle variable keeps its old
  // value and must not be used again.
  KvMemFree(&hHash);
  return KV_OK;
}

u32 tinyHashGetAlgId(void* hHash, u32* pAlgId) {
  if (!hHash || !pAlgId) return KV_ERR_BAD_ARGUMENT;
  *pAlgId = Ctx(hHash)->id;
  return KV_OK;
}

// Each output pointer may be null when that size is not wanted.
u32 tinyHashGetInfo(void* hHash, u32* pBlockSize, u32* pMidSize, u32* pDigestSize) {
  if (!hHash) return KV_ERR_BAD_ARGUMENT;
  const BlkHashCtxTag* ctx = Ctx(hHash);
  const HashAlgInfo* alg = FindHashAlg(ctx->id);
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  // Raw contexts have no fixed size: the length of the stored data is reported as both mid-state
  // and digest size.
  const bool raw = ctx->id == KV_HASH_RAW_DATA;
  if (pBlockSize) *pBlockSize = alg->blockSize;
  if (pMidSize) *pMidSize = raw ? StoredRawLength(ctx) : alg->midSize;
  if (pDigestSize) *pDigestSize = raw ? StoredRawLength(ctx) : alg->digestSize;
  return KV_OK;
}

u32 tinyHashGetParam(u32 algId, u32* pBlockSize, u32* pMidSize, u32* pDigestSize) {
  void* h = nullptr;
  u32 rv = tinyHashInit(&h, nullptr, algId);
  if (rv == KV_OK) rv = tinyHashGetInfo(h, pBlockSize, pMidSize, pDigestSize);
  // h is still null when the init failed, and then there is nothing to release.
  if (h) tinyHashRelease(h);
  return rv;
}

// Returns the digest size, e.g. 32 for SHA-256, instead of a status code; 0 means failure, which
// includes an empty message. The context lives on the stack, so nothing is allocated here.
u32 tinyHashData(u32 algId, const void* data, u32 len, void* out) {
  if (!data || len == 0 || !out) return 0;
  const HashAlgInfo* alg = FindHashAlg(algId);
  if (!alg || !alg->ops) return 0;
  BlkHashCtxTag ctx;
  ctx.id = algId;
  StartDigest(&ctx, *alg);
  alg->ops->update(ctx.state.bytes, data, len);
  alg->ops->final(ctx.state.bytes, static_cast<u8*>(out));
  KvMemSafeClear(&ctx, sizeof ctx);
  return alg->digestSize;
}

// With out null only the length is returned, so a caller can size its buffer first: 19 bytes for
// SHA-256, 18 for MD5. 0 means that the algorithm has no prefix.
u32 tinyHashGetOid(u32 algId, void* out) {
  const HashAlgInfo* alg = FindHashAlg(algId);
  if (!alg || !alg->prefix) return 0;
  if (out) std::memcpy(out, alg->prefix, alg->prefixLen);
  return alg->prefixLen;
}

// For raw data pCount is required and carries the capacity in and the stored length out. For
// digests it is optional and output only, so out must already have room for the mid-state.
u32 tinyHashGetMidValue(void* hHash, void* out, u32* pCount) {
  if (!hHash || !out) return KV_ERR_BAD_ARGUMENT;
  BlkHashCtxTag* ctx = Ctx(hHash);
  if (ctx->id == KV_HASH_RAW_DATA) {
    if (!pCount) return KV_ERR_BAD_ARGUMENT;
    const u32 stored = StoredRawLength(ctx);
    // Read before *pCount is overwritten: with a capacity of 10 and 32 bytes stored, the caller
    // gets 32 back together with KV_ERR_BUFFER_TOO_SMALL.
    const u32 capacity = *pCount;
    *pCount = stored;
    // A short buffer is reported and left as it was, not passed off as the data.
    if (stored > capacity) return KV_ERR_BUFFER_TOO_SMALL;
    KvMemCopy(out, capacity, RawData(ctx), stored);
    return KV_OK;
  }
  const HashAlgInfo* alg = HashingAlg(ctx);
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  // The accessor re-initialises what it reads, so it reads a copy: the
  // running context keeps its state, including bytes of an unfinished block.
  BlkHashCtxTag copy;
  std::memcpy(copy.state.bytes, ctx->state.bytes, alg->ops->stateSize);
  u32 count = 0;
  alg->ops->getIv(copy.state.bytes, static_cast<u8*>(out), &count);
  KvMemSafeClear(&copy, sizeof copy);
  if (pCount) *pCount = count;
  return KV_OK;
}

// Replaces the context's state and appends nothing. count is the number of data bytes for raw
// data; for digests it goes to setIv, as the counterpart of the count that tinyHashGetMidValue
// reports.
u32 tinyHashSetMidValue(void* hHash, const void* in, u32 count) {
  if (!hHash || !in) return KV_ERR_BAD_ARGUMENT;
  BlkHashCtxTag* ctx = Ctx(hHash);
  if (ctx->id == KV_HASH_RAW_DATA) {
    // Checked before anything is written, so a refused length leaves the earlier data intact.
    if (count > KV_HASH_RAW_MAX) return KV_ERR_BAD_LENGTH;
    std::memcpy(ctx->state.bytes, &count, sizeof count);
    if (count) std::memcpy(RawData(ctx), in, count);
    return KV_OK;
  }
  const HashAlgInfo* alg = HashingAlg(ctx);
  if (!alg) return KV_ERR_BAD_ARGUMENT;
  alg->ops->setIv(ctx->state.bytes, static_cast<const u8*>(in), count);
  return KV_OK;
}

}  // extern "C"
