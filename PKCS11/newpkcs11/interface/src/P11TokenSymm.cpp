// The token access layer's block-cipher runs: the algorithm from the family
// code and the key length, then the software cipher of this process, or for
// the token's own cipher a session key installed plain on the token for the
// one call (initialise, update, final) and closed on every path.
#include <cstring>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "P11Store.h"
#include "P11Token.h"
#include "XSlot.h"

namespace {

constexpr u32 kFamilyVendor32 = 18;
constexpr u32 kIvMax = 64;
constexpr u32 kImportPlain = 1;   // a plain key at the device level
constexpr u32 kRecordBytes = 256;
constexpr u32 kSlotCbc = 1;
constexpr u32 kSlotEcb = 0;

// Session-key import record: driver word, record length, import mode, the
// unwrapping key's spec, algorithm, chaining mode; the rest 0.
struct ImportRecord {
  u32 words[kRecordBytes / 4];
};
// Cipher operation record: algorithm, direction, mode, padding, IV length,
// the IV.
struct OperationRecord {
  u32 alg;
  u32 encrypt;
  u32 mode;
  u32 padding;
  u32 ivLen;
  u8 iv[kIvMax];
};

bool OnToken(u32 alg) { return alg == KV_SYMM_SSF33 || alg == KV_SYMM_SM1; }

u32 RunOnToken(u32 slotId, u32 alg, bool cbc, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
               u8* out, u32* pOutLen, const u8* in, u32 inLen, bool encrypt) {
  ImportRecord import{};
  import.words[1] = kRecordBytes;
  import.words[2] = kImportPlain;
  import.words[4] = alg;
  import.words[5] = cbc ? kSlotCbc : kSlotEcb;
  u64 skey = 0;
  u32 rv = XSlotSKeyImport(slotId, import.words, key, keyLen, &skey);
  if (rv != 0) return rv;
  OperationRecord op{};
  op.alg = alg;
  op.encrypt = encrypt ? 1 : 0;
  op.mode = cbc ? kSlotCbc : kSlotEcb;
  op.ivLen = cbc ? ivLen : 0;
  if (op.ivLen > 0) std::memcpy(op.iv, iv, op.ivLen);
  rv = XSlotSKeyOperationInit(skey, reinterpret_cast<const u32*>(&op));
  KvMemSafeClear(&op, sizeof op);
  u32 first = *pOutLen;
  if (rv == 0) rv = XSlotSKeyOperationUpdate(skey, in, inLen, out, &first);
  u32 second = 0;
  if (rv == 0) {
    second = *pOutLen - first;
    rv = XSlotSKeyOperationFinal(skey, out + first, &second);
  }
  const u32 closed = XSlotSKeyDestroy(skey);
  if (rv == 0) rv = closed;
  if (rv == 0) *pOutLen = first + second;
  return rv;
}

u32 RunInSoftware(u32 alg, bool cbc, const u8* key, const u8* iv, u32 ivLen, u8* out, u32* pOutLen,
                  const u8* in, u32 inLen, bool encrypt) {
  if (!cbc) return encrypt ? KvSymmEncEcb(alg, key, in, inLen, out, pOutLen)
                           : KvSymmDecEcb(alg, key, in, inLen, out, pOutLen);
  // The chaining value as the cipher reads it: a whole block, zeros after
  // the caller's bytes.
  u8 chain[kIvMax] = {};
  std::memcpy(chain, iv, ivLen);
  const u32 rv = encrypt ? KvSymmEncCbc(alg, key, chain, in, inLen, out, pOutLen)
                         : KvSymmDecCbc(alg, key, chain, in, inLen, out, pOutLen);
  KvMemSafeClear(chain, sizeof chain);
  return rv;
}

u32 SymmRun(u32 slotId, u32 family, u32 mode, const u8* key, u32 keyLen, const u8* iv, u32 ivLen,
            u8* out, u32* pOutLen, const u8* in, u32 inLen, bool encrypt) {
  if (slotId == 0 || key == nullptr || pOutLen == nullptr || out == nullptr ||
      (in == nullptr && inLen > 0) || ivLen > kIvMax || (iv == nullptr && ivLen > 0))
    return CKR_ARGUMENTS_BAD;
  const u32 alg = P11SymmAlgFromKey(family, keyLen);
  if (alg == 0) return family == kFamilyVendor32 ? CKR_MECHANISM_INVALID : CKR_KEY_SIZE_RANGE;
  const bool cbc = mode == 2;
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  return OnToken(alg) ? RunOnToken(slotId, alg, cbc, key, keyLen, iv, ivLen, out, pOutLen, in,
                                   inLen, encrypt)
                      : RunInSoftware(alg, cbc, key, iv, ivLen, out, pOutLen, in, inLen, encrypt);
}

}  // namespace

u32 P11TokenSymmEncrypt(u32 slotId, u32, u32 family, u32 mode, const u8* key, u32 keyLen,
                        const u8* iv, u32 ivLen, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  return SymmRun(slotId, family, mode, key, keyLen, iv, ivLen, out, pOutLen, in, inLen, true);
}

u32 P11TokenSymmDecrypt(u32 slotId, u32, u32 family, u32 mode, const u8* key, u32 keyLen,
                        const u8* iv, u32 ivLen, u8* out, u32* pOutLen, const u8* in, u32 inLen) {
  return SymmRun(slotId, family, mode, key, keyLen, iv, ivLen, out, pOutLen, in, inLen, false);
}
