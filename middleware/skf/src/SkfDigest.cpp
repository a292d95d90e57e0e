// Digests of the SKF interface: a hash handle names a hash object of the
// slot layer (hashed on the host); for SM3 with a signer's public key the
// SM2 Z value is computed at initialisation and fed once, before the data.
#include <cstring>
#include <vector>

#include "KvAlgEcc.h"
#include "KvHash.h"
#include "SkfCall.h"
#include "XSlot.h"

namespace {

using kvskf::DeviceCall;
using kvskf::HashCall;

constexpr u32 kSkfSm3 = 1;
// The Z computation codes the id's length in bits in 16 bits.
constexpr u32 kIdMax = 8190;

u32 HashAlgOf(u32 skfAlg, u32* hashAlg) {
  static constexpr u32 kMap[][2] = {{kSkfSm3, KV_HASH_SM3},
                                    {2, KV_HASH_SHA1},
                                    {4, KV_HASH_SHA256},
                                    {16, KV_HASH_SHA384},
                                    {32, KV_HASH_SHA512}};
  for (const auto& row : kMap) {
    if (row[0] != skfAlg) continue;
    *hashAlg = row[1];
    return KV_OK;
  }
  return SAR_INVALIDPARAMERR;
}

// A short output buffer is refused before the hash is finished, so that the
// caller can still ask again with a larger one.
u32 CheckRoom(const SkfHashRec& rec, const u8* out, u32* pLen) {
  if (!out || !pLen) return KV_OK;
  u32 need = 0;
  const u32 rv = XSlotHashGetValue(rec.u4SlotHash, nullptr, &need);
  if (rv != KV_OK) return rv;
  if (*pLen >= need) return KV_OK;
  *pLen = need;
  return SAR_BUFFER_TOO_SMALL;
}

// Feeds the pending Z value; the flag clears only once it went in.
u32 FeedZ(SkfHashRec* rec, u32 final) {
  if (!rec->u4WithZ) return KV_OK;
  const u32 rv = XSlotHashData(rec->u4SlotHash, rec->au1Z, sizeof rec->au1Z, final);
  if (rv == KV_OK) rec->u4WithZ = 0;
  return rv;
}

}  // namespace

extern "C" {

u32 KvSKF_DigestInit(SkfHandleArg hDev, u32 ulAlgID, const u8* pPubKey, const u8* pucID,
                     u32 ulIDLen, SkfHandleArg* phHash) {
  DeviceCall call;
  u32 rv = phHash ? call.Resolve(hDev) : SAR_INVALIDPARAMERR;
  SkfHashRec rec = {};
  if (rv == KV_OK) rv = HashAlgOf(ulAlgID, &rec.u4HashAlg);
  if (rv == KV_OK && ulAlgID == kSkfSm3 && pPubKey) {
    if (!pucID || ulIDLen > kIdMax) {
      rv = SAR_INVALIDPARAMERR;
    } else {
      // The id is text: it ends at its first zero byte, and an empty one
      // stands for the default user id.
      std::vector<char> id(ulIDLen + 1, 0);
      std::memcpy(id.data(), pucID, ulIDLen);
      rv = KvSm2GetZa(id.data(), pPubKey + kvskf::kEccBlobX, pPubKey + kvskf::kEccBlobY,
                      rec.au1Z);
      if (rv == KV_OK) rec.u4WithZ = 1;
    }
  }
  if (rv == KV_OK) {
    rec.u8DevHandle = call.handle;
    rec.u4SlotId = call.rec->u4SlotId;
    rv = XSlotHashInit(rec.u4SlotId, rec.u4HashAlg, &rec.u4SlotHash);
    if (rv == KV_OK) {
      rv = SkfNewHashHandle(&rec);
      if (rv == KV_OK)
        *phHash = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
      else
        (void)XSlotHashRelease(rec.u4SlotHash);
    }
  }
  return call.Exit("KvSKF_DigestInit", rv);
}

u32 KvSKF_Digest(SkfHandleArg hHash, const u8* pbData, u32 ulDataLen, u8* pbHashData,
                 u32* pulHashLen) {
  HashCall call;
  u32 rv = call.Resolve(hHash);
  if (rv == KV_OK && (!pbData || !pulHashLen)) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = CheckRoom(*call.rec, pbHashData, pulHashLen);
  if (rv == KV_OK) rv = FeedZ(call.rec, 0);
  if (rv == KV_OK && pbHashData) rv = XSlotHashData(call.rec->u4SlotHash, pbData, ulDataLen, 1);
  if (rv == KV_OK) rv = XSlotHashGetValue(call.rec->u4SlotHash, pbHashData, pulHashLen);
  return call.Exit("KvSKF_Digest", rv);
}

u32 KvSKF_DigestUpdate(SkfHandleArg hHash, const u8* pbData, u32 ulDataLen) {
  HashCall call;
  u32 rv = call.Resolve(hHash);
  if (rv == KV_OK) rv = FeedZ(call.rec, 0);
  if (rv == KV_OK) rv = XSlotHashData(call.rec->u4SlotHash, pbData, ulDataLen, 0);
  return call.Exit("KvSKF_DigestUpdate", rv);
}

u32 KvSKF_DigestFinal(SkfHandleArg hHash, u8* pHashData, u32* pulHashLen) {
  HashCall call;
  u32 rv = call.Resolve(hHash);
  if (rv == KV_OK && !pulHashLen) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = CheckRoom(*call.rec, pHashData, pulHashLen);
  if (rv == KV_OK && pHashData) {
    // The Z value, when still pending, is the last data of all.
    rv = call.rec->u4WithZ ? FeedZ(call.rec, 1)
                           : XSlotHashData(call.rec->u4SlotHash, nullptr, 0, 1);
  }
  if (rv == KV_OK) rv = XSlotHashGetValue(call.rec->u4SlotHash, pHashData, pulHashLen);
  return call.Exit("KvSKF_DigestFinal", rv);
}

}  // extern "C"
