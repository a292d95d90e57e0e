// Asymmetric facade, RSASSA-PSS: EMSA-PSS encoding and check (RFC 8017 9.1)
// and the mask generation function MGF1 (RFC 8017 B.2.1).
#include "tinyRsaInternal.h"  // first: sets the OpenSSL API level

#include <cstring>

#include "KvAlgRsa.h"
#include "KvHash.h"
#include "tinyRand.h"

using namespace kvcrypto;
using namespace tinyecc;

namespace {

// A running digest of the hash facade, released on every path.
struct HashCtx {
  void* handle = nullptr;
  HashCtx() = default;
  HashCtx(const HashCtx&) = delete;
  HashCtx& operator=(const HashCtx&) = delete;
  ~HashCtx() {
    if (handle) KvHashRelease(handle);
  }
  u32 Start(u32 hashId, u32* digestLen) {
    u32 rv = KvHashInit(&handle, nullptr, hashId);
    if (rv == KV_OK) rv = KvHashGetInfo(handle, nullptr, nullptr, digestLen);
    // Data-only identifiers have no digest length of their own.
    if (rv == KV_OK && (*digestLen == 0 || *digestLen > KV_HASH_MAX_DIGEST))
      rv = KV_ERR_BAD_ARGUMENT;
    return rv;
  }
  u32 Update(const u8* data, u32 len) { return len ? KvHashUpdate(handle, data, len) : KV_OK; }
};

u32 DigestOf(u32 hashId, const u8* first, u32 firstLen, const u8* second, u32 secondLen,
             u8* out) {
  HashCtx ctx;
  u32 len = 0;
  u32 rv = ctx.Start(hashId, &len);
  if (rv == KV_OK) rv = ctx.Update(first, firstLen);
  if (rv == KV_OK) rv = ctx.Update(second, secondLen);
  return rv != KV_OK ? rv : KvHashFinal(ctx.handle, out);
}

// Where the parts of an encoded message lie, from the modulus and the hash.
struct PssLayout {
  u32 hLen = 0;
  u32 skip = 0;    // 1 when the block starts with a zero byte outside EM
  u32 emLen = 0;   // bytes of EM proper
  u32 msBits = 0;  // bits used in the first byte of EM, 0 for all eight
  u32 saltLen = 0;
  u32 maskLen() const { return emLen - hLen - 1; }
};

bool PssArgsValid(const u8* n, u32 modLen, u32 mgf, s32 saltLen, const u8* msg, u32 msgLen,
                  const u8* block) {
  return n && msg && msgLen && block && (modLen == 128 || modLen == 256 || modLen == 512) &&
         saltLen >= KV_RSA_PSS_SALT_MAX && mgf == KV_RSA_MGF1;
}

u32 Layout(const u8* n, u32 modLen, u32 hLen, s32 saltLen, PssLayout* out) {
  BnPtr modulus(BN_bin2bn(n, static_cast<int>(modLen), nullptr));
  if (!modulus) return KV_ERR_NO_MEMORY;
  const u32 modBits = static_cast<u32>(BN_num_bits(modulus.get()));
  // A modulus with a leading zero byte is not a key of this length.
  if (modBits < 2 || modBits <= 8 * (modLen - 1)) return KV_ERR_BAD_ARGUMENT;
  out->hLen = hLen;
  out->msBits = (modBits - 1) % 8;
  out->skip = out->msBits == 0 ? 1 : 0;
  out->emLen = modLen - out->skip;
  if (saltLen == KV_RSA_PSS_SALT_DIGEST) {
    out->saltLen = hLen;
  } else if (saltLen == KV_RSA_PSS_SALT_MAX) {
    if (out->emLen < hLen + 2) return KV_ERR_BAD_ARGUMENT;
    out->saltLen = out->emLen - hLen - 2;
  } else {
    out->saltLen = static_cast<u32>(saltLen);
  }
  return out->emLen < hLen + out->saltLen + 2 ? KV_ERR_BAD_ARGUMENT : KV_OK;
}

// mHash of the message, then H = Hash(00 x 8 || mHash || salt).
u32 PssHash(u32 hashId, const PssLayout& layout, const u8* msg, u32 msgLen, const u8* salt,
            u8* h) {
  u8 mHash[KV_HASH_MAX_DIGEST];
  if (KvHashData(hashId, msg, msgLen, mHash) != layout.hLen) return KV_ERR_BAD_ARGUMENT;
  u8 prefix[8 + KV_HASH_MAX_DIGEST] = {};
  std::memcpy(prefix + 8, mHash, layout.hLen);
  return DigestOf(hashId, prefix, 8 + layout.hLen, salt, layout.saltLen, h);
}

u32 Prepare(const u8* n, u32 modLen, u32 hashId, s32 saltLen, PssLayout* layout) {
  HashCtx ctx;
  u32 hLen = 0;
  const u32 rv = ctx.Start(hashId, &hLen);
  return rv != KV_OK ? rv : Layout(n, modLen, hLen, saltLen, layout);
}

}  // namespace

extern "C" {

u32 kvcrypto_PKCS1_MGF1(u32 hashId, const u8* seed, u32 seedLen, u8* mask, u32 maskLen) {
  if ((!seed && seedLen) || (!mask && maskLen)) return KV_ERR_BAD_ARGUMENT;
  u32 hLen = 0;
  {
    HashCtx ctx;
    const u32 rv = ctx.Start(hashId, &hLen);
    if (rv != KV_OK) return rv;
  }
  u8 block[KV_HASH_MAX_DIGEST];
  for (u32 done = 0, counter = 0; done < maskLen; done += hLen, ++counter) {
    const u8 c[4] = {static_cast<u8>(counter >> 24), static_cast<u8>(counter >> 16),
                     static_cast<u8>(counter >> 8), static_cast<u8>(counter)};
    const u32 rv = DigestOf(hashId, seed, seedLen, c, sizeof c, block);
    if (rv != KV_OK) return rv;
    std::memcpy(mask + done, block, maskLen - done < hLen ? maskLen - done : hLen);
  }
  return KV_OK;
}

u32 KvRsaPadding_PKCS1_PSS(const u8* n, u32 modLen, u32 hashId, u32 mgf, s32 saltLen,
                           const u8* msg, u32 msgLen, u8* out) {
  if (!PssArgsValid(n, modLen, mgf, saltLen, msg, msgLen, out)) return KV_ERR_BAD_ARGUMENT;
  std::memset(out, 0, modLen);
  PssLayout layout;
  u32 rv = Prepare(n, modLen, hashId, saltLen, &layout);
  if (rv != KV_OK) return rv;
  u8 salt[kRsaMaxKeyLen];
  if (layout.saltLen && (rv = tinyRandBytesEx(salt, layout.saltLen)) != KV_OK) return rv;
  u8 h[KV_HASH_MAX_DIGEST];
  if ((rv = PssHash(hashId, layout, msg, msgLen, salt, h)) != KV_OK) return rv;
  // EM = maskedDB || H || 0xBC with DB = PS || 0x01 || salt (RFC 8017 9.1.1).
  u8* em = out + layout.skip;
  if ((rv = kvcrypto_PKCS1_MGF1(hashId, h, layout.hLen, em, layout.maskLen())) != KV_OK)
    return rv;
  const u32 one = layout.maskLen() - layout.saltLen - 1;
  em[one] ^= 0x01;
  for (u32 i = 0; i < layout.saltLen; ++i) em[one + 1 + i] ^= salt[i];
  if (layout.msBits) em[0] &= static_cast<u8>(0xFF >> (8 - layout.msBits));
  std::memcpy(em + layout.maskLen(), h, layout.hLen);
  em[layout.emLen - 1] = 0xBC;
  return KV_OK;
}

u32 KvRsaVerify_PKCS1_PSS(const u8* n, u32 modLen, u32 hashId, u32 mgf, s32 saltLen,
                          const u8* msg, u32 msgLen, const u8* em) {
  if (!PssArgsValid(n, modLen, mgf, saltLen, msg, msgLen, em)) return KV_ERR_BAD_ARGUMENT;
  PssLayout layout;
  u32 rv = Prepare(n, modLen, hashId, saltLen, &layout);
  if (rv != KV_OK) return rv;
  // RFC 8017 9.1.2 steps 4 and 6: the last byte and the bits above emBits.
  if (em[0] & static_cast<u8>(0xFFu << layout.msBits)) return KV_ERR_VERIFY;
  em += layout.skip;
  if (em[layout.emLen - 1] != 0xBC) return KV_ERR_VERIFY;
  const u8* h = em + layout.maskLen();
  u8 db[kRsaMaxKeyLen];
  if ((rv = kvcrypto_PKCS1_MGF1(hashId, h, layout.hLen, db, layout.maskLen())) != KV_OK)
    return rv;
  for (u32 i = 0; i < layout.maskLen(); ++i) db[i] ^= em[i];
  if (layout.msBits) db[0] &= static_cast<u8>(0xFF >> (8 - layout.msBits));
  // Step 10: PS is zeros, then 0x01, then exactly the salt.
  u32 at = 0;
  while (at < layout.maskLen() && db[at] == 0) ++at;
  if (at == layout.maskLen() || db[at] != 0x01 || layout.maskLen() - at - 1 != layout.saltLen)
    return KV_ERR_VERIFY;
  u8 expected[KV_HASH_MAX_DIGEST];
  if ((rv = PssHash(hashId, layout, msg, msgLen, db + at + 1, expected)) != KV_OK) return rv;
  return std::memcmp(expected, h, layout.hLen) == 0 ? KV_OK : KV_ERR_VERIFY;
}

}  // extern "C"
