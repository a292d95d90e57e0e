// The block-cipher families (DES and triple DES, AES, the 16-byte-key and
// 32-byte-key vendor ciphers), the symmetric record's callbacks with the
// write-back of chaining value and pending bytes, and the run callbacks that
// hand whole blocks to the token access layer.
#include <cstring>
#include <initializer_list>

#include "KvCore.h"
#include "KvWiped.h"
#include "P11Symm.h"

namespace {

// Resolves a mechanism number to one of four sets of callbacks and builds from it, at every data
// call, a fresh P11CipherJob out of the key object and the cipher context. The Once and Update
// helpers pass that job to a core function, which calls back through job->run into RunInLayer and
// so to the token functions. State between calls lives only in the context: pParam holds the
// chaining value, symPending the unprocessed bytes. Updates store both and the final reads them,
// so the calls of one operation must share a context and run in order.
struct Member {
  CK_MECHANISM_TYPE type;
  u64 mode;
  u8 pad;
};

// The mode and pad flag of a family member; CKR_MECHANISM_INVALID for a
// type outside the family.
CK_RV Lookup(CK_MECHANISM_TYPE type, std::initializer_list<Member> members, u64* pMode, u8* pPad) {
  if (type == 0) return CKR_MECHANISM_INVALID;  // an unset vendor number names nothing
  // A member whose vendor number is unset holds 0 and can't match, since a requested type of 0 has
  // already been refused.
  for (const Member& m : members) {
    if (m.type != type) continue;
    // Either output may be null: P11FindSymmCipherOps passes two nulls to test membership alone,
    // and the key checks ask only for the mode.
    if (pMode != nullptr) *pMode = m.mode;
    if (pPad != nullptr) *pPad = m.pad;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Vendor numbers are looked up at each call instead of being stored in constants, so the member
// lists that use them are built anew each time and follow the number in force.
CK_MECHANISM_TYPE Vendor(u32 word) { return P11VendorNumber(word); }
CK_KEY_TYPE KeyVendor16() { return P11VendorNumber(P11_VENDOR_WORD_CKK_VENDOR16); }
CK_KEY_TYPE KeyVendor32() { return P11VendorNumber(P11_VENDOR_WORD_CKK_VENDOR32); }
// The further 32-byte-family number: 0 (none) unless the library start sets it.
constexpr u32 kVendor32FurtherWord = 16;

// Splits the DES family for P11DesCheckKey: these take a CKK_DES key, the rest of the family a
// two-key or three-key one. A new single-DES mechanism has to be added here as well as in
// P11DesModeInfo, or its check would demand a triple-DES key.
bool IsDesSingle(CK_MECHANISM_TYPE t) {
  return t == CKM_DES_ECB || t == CKM_DES_CBC || t == CKM_DES_CBC_PAD;
}

// The key's value: present and empty give length 0; absent likewise.
void ValueOf(const P11Object* pKey, const u8** ppValue, CK_ULONG* pulLen) {
  *ppValue = nullptr;
  *pulLen = 0;
  // Callers judge by the length alone, so a failed read has to leave 0 there whatever the call
  // wrote.
  if (!P11KeyAttr(pKey, CKA_VALUE, ppValue, pulLen)) *pulLen = 0;
}

// Key type rule of a mechanism: CKR_OK when the key's type is one of the
// allowed, CKR_KEY_TYPE_INCONSISTENT otherwise (and when it is missing).
CK_RV KeyTypeIn(const P11Object* pKey, std::initializer_list<CK_KEY_TYPE> allowed) {
  CK_ULONG keyType = 0;
  if (!P11KeyUlong(pKey, CKA_KEY_TYPE, &keyType)) return CKR_KEY_TYPE_INCONSISTENT;
  for (CK_KEY_TYPE k : allowed)
    if (k == keyType) return CKR_OK;
  return CKR_KEY_TYPE_INCONSISTENT;
}

// ECB takes no parameter; CBC and CBC with padding exactly one block, so
// that no chaining value is made up and the write-back of one block always
// fits the parameter copy.
CK_RV ParamFits(const CK_MECHANISM* pMechanism, u64 mode, u64 block) {
  // Only the length counts for ECB; a non-null pointer with length 0 passes.
  if (mode == P11_SYMM_ECB) return pMechanism->ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
  // With a block of 16, a parameter of 16 bytes passes, while 12 or 32 bytes are refused, as is a
  // null pointer with length 16.
  return pMechanism->ulParameterLen == block && pMechanism->pParameter != nullptr
             ? CKR_OK
             : CKR_MECHANISM_PARAM_INVALID;
}

// What every key value starts from: the key type (present, else
// CKR_KEY_TYPE_INCONSISTENT) and the value; an absent or empty value is an
// empty key (length 0, CKR_OK).
CK_RV TypeAndValue(const P11Object* pKey, const u8* key, u64* pKeyLen, CK_ULONG* pType,
                   const u8** ppValue, CK_ULONG* pulLen) {
  if (key == nullptr || pKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  *pKeyLen = 0;
  // The key length is already 0 here, so a caller that gets this error never sees a stale length.
  if (!P11KeyUlong(pKey, CKA_KEY_TYPE, pType)) return CKR_KEY_TYPE_INCONSISTENT;
  ValueOf(pKey, ppValue, pulLen);
  return CKR_OK;
}

// Shared by both vendor families: requires the exact key type and copies the first length bytes of
// the value. With length 16, a value of 20 bytes gives its first 16, one of 10 gives
// CKR_KEY_SIZE_RANGE. The key buffer must hold at least length bytes.
CK_RV VendorKeyValue(const P11Object* pKey, CK_KEY_TYPE type, u64 length, u8* key, u64* pKeyLen) {
  CK_ULONG keyType = 0;
  const u8* v = nullptr;
  CK_ULONG n = 0;
  const CK_RV rv = TypeAndValue(pKey, key, pKeyLen, &keyType, &v, &n);
  if (rv != CKR_OK) return rv;
  // Tested before the empty-value shortcut, so an empty key of another type is still refused. For
  // the second 16-byte-key CBC number this is the first place where the type is compared.
  if (keyType != type) return CKR_KEY_TYPE_INCONSISTENT;
  if (n == 0) return CKR_OK;
  if (n < length) return CKR_KEY_SIZE_RANGE;
  std::memcpy(key, v, length);
  *pKeyLen = length;
  return CKR_OK;
}

// Joins the 64-bit interface to the token functions, which take 32-bit lengths and slot numbers.
// Each family's run differs only in the family number it passes.
CK_RV RunInLayer(u32 family, CK_SLOT_ID slotId, u64 mode, const u8* key, u64 keyLen, const u8* iv,
                 u64 ivLen, u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, u8 encrypt) {
  // Lengths and the slot are checked before the casts below, which would otherwise drop their high
  // bits and process a different length or address a different slot.
  if (pulOut == nullptr || keyLen > P11_SYMM_JOB_BYTES || ivLen > P11_SYMM_JOB_BYTES ||
      ulIn > 0xFFFFFFFFul || slotId > 0xFFFFFFFFul)
    return CKR_ARGUMENTS_BAD;
  // The output capacity is capped, not refused: a capacity of 0x100000010 would shrink to 16 by a
  // plain cast, but becomes 0xFFFFFFFF here, which is still true of the buffer.
  u32 n = *pulOut > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(*pulOut);
  const auto fn = encrypt ? P11TokenSymmEncrypt : P11TokenSymmDecrypt;
  const u32 rv = fn(static_cast<u32>(slotId), 0, family, static_cast<u32>(mode), key,
                    static_cast<u32>(keyLen), iv, static_cast<u32>(ivLen), out, &n, in,
                    static_cast<u32>(ulIn));
  // The produced length is stored only on success; after a failure the caller's value stands. The
  // update core then compares it with the size it asked for.
  if (rv == 0) *pulOut = n;
  return rv;
}

// The job of a call, wiped whatever way the call ends.
using Job = kv::Wiped<P11CipherJob>;

P11CipherCtx* Cipher(void* ctx) { return static_cast<P11CipherCtx*>(ctx); }

// Serves the single-part calls and the finals. The job is a private copy and nothing goes back to
// the context, so a length query or a short buffer leaves the operation as it was.
CK_RV Once(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey, u8* out,
           CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, P11CipherCoreFn core) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  Job job;
  const CK_RV rv = P11SymmCrypt(&job.value, pKey, Cipher(ctx));
  return rv != CKR_OK ? rv : core(slotId, pSession, &job.value, out, pulOut, in, ulIn);
}

// An update writes the chaining value and the pending bytes back only when
// it produced its part: not after a failure, a length query or a short
// buffer, so the caller can repeat the call.
CK_RV Update(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, P11Object* pKey, u8* out,
             CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn, P11CipherCoreFn core) {
  // Checked here because the context is read again after the core has run, not only while the job
  // is built.
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  P11CipherCtx* c = Cipher(ctx);
  Job job;
  CK_RV rv = P11SymmCrypt(&job.value, pKey, c);
  if (rv == CKR_OK) rv = core(slotId, pSession, &job.value, out, pulOut, in, ulIn);
  // A null output counts as a length query even when the answer is 0: input too short to fill a
  // block is then not kept, and the caller must pass it again with a real buffer.
  if (rv != CKR_OK || out == nullptr) return rv;
  const P11CipherJob& j = job.value;
  // P11SymmCrypt loads the chaining value from this same buffer, so storing it here is what links
  // one update to the next and to the final. ECB leaves the parameter alone.
  if (j.mode == P11_SYMM_CBC && c->pParam != nullptr && c->paramLen >= j.blockSize)
    std::memcpy(c->pParam, j.iv, j.blockSize);
  // Wiped first because the new rest may be shorter than the old: going from 15 pending bytes to 2
  // would leave 13 old ones behind.
  KvMemSafeClear(c->symPending, sizeof c->symPending);
  std::memcpy(c->symPending, j.pending, j.pendingLen);
  c->symPendingLen = j.pendingLen;
  return CKR_OK;
}

// The entries are positional: mode info, key value, key check, block size, run. This order has to
// match the fields of P11SymmCipherOps, as in the three tables below.
const P11SymmCipherOps kDes = {P11DesModeInfo, P11DesKeyValue, P11DesCheckKey, P11DesBlockSize,
                               P11DesRun};
const P11SymmCipherOps kAes = {P11AesModeInfo, P11AesKeyValue, P11AesCheckKey, P11AesBlockSize,
                               P11AesRun};
const P11SymmCipherOps kVendor16 = {P11Vendor16ModeInfo, P11Vendor16KeyValue, P11Vendor16CheckKey,
                                    P11Vendor16BlockSize, P11Vendor16Run};
const P11SymmCipherOps kVendor32 = {P11Vendor32ModeInfo, P11Vendor32KeyValue, P11Vendor32CheckKey,
                                    P11Vendor32BlockSize, P11Vendor32Run};

}  // namespace

// --- mode info ---

CK_RV P11DesModeInfo(CK_MECHANISM_TYPE type, u64* pMode, u8* pPad) {
  // Single and triple DES share modes and run; what tells them apart later is the key's type and
  // length, not anything returned here.
  return Lookup(type,
                {{CKM_DES_ECB, P11_SYMM_ECB, 0}, {CKM_DES_CBC, P11_SYMM_CBC, 0},
                 {CKM_DES_CBC_PAD, P11_SYMM_CBC, 1}, {CKM_DES3_ECB, P11_SYMM_ECB, 0},
                 {CKM_DES3_CBC, P11_SYMM_CBC, 0}, {CKM_DES3_CBC_PAD, P11_SYMM_CBC, 1}},
                pMode, pPad);
}

CK_RV P11AesModeInfo(CK_MECHANISM_TYPE type, u64* pMode, u8* pPad) {
  return Lookup(type,
                {{CKM_AES_ECB, P11_SYMM_ECB, 0}, {CKM_AES_CBC, P11_SYMM_CBC, 0},
                 {CKM_AES_CBC_PAD, P11_SYMM_CBC, 1}},
                pMode, pPad);
}

CK_RV P11Vendor16ModeInfo(CK_MECHANISM_TYPE type, u64* pMode, u8* pPad) {
  // The second CBC number gives the same mode and pad flag as the first; only the key check treats
  // it differently.
  return Lookup(type,
                {{Vendor(P11VW_CKM_VENDOR16_ECB), P11_SYMM_ECB, 0},
                 {Vendor(P11VW_CKM_VENDOR16_CBC), P11_SYMM_CBC, 0},
                 {Vendor(P11VW_CKM_VENDOR16_CBC_PAD), P11_SYMM_CBC, 1},
                 {Vendor(P11VW_CKM_VENDOR16_CBC2), P11_SYMM_CBC, 0}},
                pMode, pPad);
}

CK_RV P11Vendor32ModeInfo(CK_MECHANISM_TYPE type, u64* pMode, u8* pPad) {
  // While the further number is unset its entry holds type 0 and stays unreachable, because Lookup
  // refuses 0 before it compares.
  return Lookup(type,
                {{Vendor(P11VW_CKM_VENDOR32_ECB), P11_SYMM_ECB, 0},
                 {Vendor(P11VW_CKM_VENDOR32_CBC), P11_SYMM_CBC, 0},
                 {Vendor(P11VW_CKM_VENDOR32_CBC_PAD), P11_SYMM_CBC, 1},
                 {Vendor(kVendor32FurtherWord), P11_SYMM_CBC, 0}},
                pMode, pPad);
}

// --- key values (read at every data call) ---

CK_RV P11DesKeyValue(const P11Object* pKey, u8* key, u64* pKeyLen) {
  CK_ULONG keyType = 0;
  const u8* v = nullptr;
  CK_ULONG n = 0;
  const CK_RV rv = TypeAndValue(pKey, key, pKeyLen, &keyType, &v, &n);
  // An empty value ends here with CKR_OK and key length 0, whatever the key type.
  if (rv != CKR_OK || n == 0) return rv;
  // The key's own type sets the length, not the mechanism. A CKK_DES2 value K1|K2 of 16 bytes
  // leaves as the 24 bytes K1|K2|K1, so the key buffer needs room for 24. Bytes beyond the needed
  // length are ignored.
  const CK_ULONG need = keyType == CKK_DES2 ? 16 : keyType == CKK_DES3 ? 24 : 8;
  if (n < need) return CKR_FUNCTION_FAILED;
  std::memcpy(key, v, need);
  // Two-key triple DES runs as three-key with K3 = K1.
  if (keyType == CKK_DES2) std::memcpy(key + 16, v, 8);
  *pKeyLen = keyType == CKK_DES2 ? 24 : need;
  return CKR_OK;
}

CK_RV P11AesKeyValue(const P11Object* pKey, u8* key, u64* pKeyLen) {
  CK_ULONG keyType = 0;
  const u8* v = nullptr;
  CK_ULONG n = 0;
  const CK_RV rv = TypeAndValue(pKey, key, pKeyLen, &keyType, &v, &n);
  if (rv != CKR_OK || n == 0) return rv;
  // Unlike DES and the vendor ciphers, a value that is too long is refused, not cut: 16, 24 or 32
  // bytes exactly. An empty value has returned above, before its type is looked at.
  if (keyType != CKK_AES || (n != 16 && n != 24 && n != 32)) return CKR_FUNCTION_FAILED;
  std::memcpy(key, v, n);
  *pKeyLen = n;
  return CKR_OK;
}

CK_RV P11Vendor16KeyValue(const P11Object* pKey, u8* key, u64* pKeyLen) {
  return VendorKeyValue(pKey, KeyVendor16(), 16, key, pKeyLen);
}

CK_RV P11Vendor32KeyValue(const P11Object* pKey, u8* key, u64* pKeyLen) {
  return VendorKeyValue(pKey, KeyVendor32(), 32, key, pKeyLen);
}

// --- key checks (at C_EncryptInit and C_DecryptInit) ---

CK_RV P11DesCheckKey(const CK_MECHANISM* pMechanism, const P11Object* pKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  u64 mode = 0;
  // Also the family test: a mechanism outside the list fails here, before the key is read.
  CK_RV rv = P11DesModeInfo(pMechanism->mechanism, &mode, nullptr);
  if (rv != CKR_OK) return rv;
  rv = IsDesSingle(pMechanism->mechanism) ? KeyTypeIn(pKey, {CKK_DES})
                                          : KeyTypeIn(pKey, {CKK_DES2, CKK_DES3});
  // A key type error wins over a parameter error, since the parameter is looked at only once the
  // key type fits.
  return rv != CKR_OK ? rv : ParamFits(pMechanism, mode, 8);
}

CK_RV P11AesCheckKey(const CK_MECHANISM* pMechanism, const P11Object* pKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  u64 mode = 0;
  CK_RV rv = P11AesModeInfo(pMechanism->mechanism, &mode, nullptr);
  if (rv == CKR_OK) rv = KeyTypeIn(pKey, {CKK_AES});
  return rv != CKR_OK ? rv : ParamFits(pMechanism, mode, 16);
}

CK_RV P11Vendor16CheckKey(const CK_MECHANISM* pMechanism, const P11Object* pKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  u64 mode = 0;
  CK_RV rv = P11Vendor16ModeInfo(pMechanism->mechanism, &mode, nullptr);
  // The second CBC number checks no key type here; its key value does.
  if (rv == CKR_OK && pMechanism->mechanism != Vendor(P11VW_CKM_VENDOR16_CBC2))
    rv = KeyTypeIn(pKey, {KeyVendor16()});
  return rv != CKR_OK ? rv : ParamFits(pMechanism, mode, 16);
}

// The 32-byte-key vendor cipher has no algorithm in this build: its
// mechanisms stay listed and are refused when an operation starts.
CK_RV P11Vendor32CheckKey(const CK_MECHANISM* pMechanism, const P11Object*) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return CKR_MECHANISM_INVALID;
}

// --- block sizes ---

CK_RV P11DesBlockSize(CK_MECHANISM_TYPE, u64* pSize) {
  // The mechanism is ignored because the block size is the same across the family.
  if (pSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pSize = 8;
  return CKR_OK;
}
CK_RV P11AesBlockSize(CK_MECHANISM_TYPE, u64* pSize) {
  if (pSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pSize = 16;
  return CKR_OK;
}
CK_RV P11Vendor16BlockSize(CK_MECHANISM_TYPE type, u64* pSize) { return P11AesBlockSize(type, pSize); }
// The 32 in the name is the key length; the block is 16 bytes as for AES.
CK_RV P11Vendor32BlockSize(CK_MECHANISM_TYPE type, u64* pSize) { return P11AesBlockSize(type, pSize); }

// --- runs ---

CK_RV P11DesRun(CK_SLOT_ID slotId, BlkP11SessionTag*, u64 mode, const u8* key, u64 keyLen,
                const u8* iv, u64 ivLen, u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn,
                u8 encrypt) {
  // The session goes no further than this; the token functions get the slot number.
  return RunInLayer(P11_SYMM_FAMILY_DES, slotId, mode, key, keyLen, iv, ivLen, out, pulOut, in,
                    ulIn, encrypt);
}
CK_RV P11AesRun(CK_SLOT_ID slotId, BlkP11SessionTag*, u64 mode, const u8* key, u64 keyLen,
                const u8* iv, u64 ivLen, u8* out, CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn,
                u8 encrypt) {
  return RunInLayer(P11_SYMM_FAMILY_AES, slotId, mode, key, keyLen, iv, ivLen, out, pulOut, in,
                    ulIn, encrypt);
}
CK_RV P11Vendor16Run(CK_SLOT_ID slotId, BlkP11SessionTag*, u64 mode, const u8* key, u64 keyLen,
                     const u8* iv, u64 ivLen, u8* out, CK_ULONG* pulOut, const u8* in,
                     CK_ULONG ulIn, u8 encrypt) {
  return RunInLayer(P11_SYMM_FAMILY_VENDOR16, slotId, mode, key, keyLen, iv, ivLen, out, pulOut,
                    in, ulIn, encrypt);
}
CK_RV P11Vendor32Run(CK_SLOT_ID slotId, BlkP11SessionTag*, u64 mode, const u8* key, u64 keyLen,
                     const u8* iv, u64 ivLen, u8* out, CK_ULONG* pulOut, const u8* in,
                     CK_ULONG ulIn, u8 encrypt) {
  return RunInLayer(P11_SYMM_FAMILY_VENDOR32, slotId, mode, key, keyLen, iv, ivLen, out, pulOut,
                    in, ulIn, encrypt);
}

// --- lookup and job ---

CK_RV P11FindSymmCipherOps(CK_MECHANISM_TYPE type, P11SymmCipherOps* pOps) {
  if (type == 0) return CKR_MECHANISM_INVALID;
  // The first family that accepts the type wins. The modeInfo lists are the only registry, so a
  // mechanism added to one of them is found here without further change.
  for (const P11SymmCipherOps* family : {&kDes, &kAes, &kVendor16, &kVendor32}) {
    if (family->modeInfo(type, nullptr, nullptr) != CKR_OK) continue;
    // The caller gets its own copy of the callbacks; a null pOps merely asks whether the type is
    // known.
    if (pOps != nullptr) *pOps = *family;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Builds the complete job for one call: callbacks by mechanism, then mode and pad, key, block
// size, chaining value and pending bytes. Once and Update both start here, so a key value that has
// become unusable since the init fails at the next data call.
CK_RV P11SymmCrypt(P11CipherJob* pJob, const P11Object* pKey, const P11CipherCtx* ctx) {
  if (pJob == nullptr || ctx == nullptr) return CKR_ARGUMENTS_BAD;
  // Clearing first leaves run null on the early error returns, and the core refuses a job without
  // a run. It also zeroes the parts of the key, chaining value and pending buffers that are not
  // filled below.
  std::memset(pJob, 0, sizeof *pJob);
  P11SymmCipherOps ops{};
  CK_RV rv = P11FindSymmCipherOps(ctx->mech, &ops);
  if (rv != CKR_OK) return rv;
  u64 mode = 0;
  rv = ops.modeInfo(ctx->mech, &mode, &pJob->pad);
  if (rv == CKR_OK) rv = ops.keyValue(pKey, pJob->key, &pJob->keyLen);
  if (rv == CKR_OK) rv = ops.blockSize(ctx->mech, &pJob->blockSize);
  if (rv != CKR_OK) return rv;
  pJob->run = ops.run;
  pJob->mode = static_cast<u8>(mode);
  if (ctx->pParam != nullptr) {
    // Capped to the size of the job's buffer. For CBC the init check has already required exactly
    // one block, so 8 or 16 bytes are copied in full.
    pJob->ivLen = ctx->paramLen < P11_SYMM_JOB_BYTES ? ctx->paramLen : P11_SYMM_JOB_BYTES;
    std::memcpy(pJob->iv, ctx->pParam, pJob->ivLen);
  }
  // At most one block is ever pending; anything else is a broken context.
  if (ctx->symPendingLen > pJob->blockSize) return CKR_GENERAL_ERROR;
  // Copied for single-part calls too, though their cores take only the input; updates and finals
  // put these bytes ahead of any new data.
  pJob->pendingLen = ctx->symPendingLen;
  std::memcpy(pJob->pending, ctx->symPending, pJob->pendingLen);
  return CKR_OK;
}

// --- the symmetric record ---

CK_RV P11SymmInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object* pKey,
                  const CK_MECHANISM* pMechanism, u8, u32) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  P11SymmCipherOps ops{};
  // The init only validates mechanism, key type and parameter. It stores nothing, and the data
  // calls look the callbacks up again from the mechanism in the context.
  const CK_RV rv = P11FindSymmCipherOps(pMechanism->mechanism, &ops);
  return rv != CKR_OK ? rv : ops.checkKey(pMechanism, pKey);
}

CK_RV P11SymmEncrypt(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                     CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  return Once(s, p, ctx, k, out, pulOut, in, ulIn, P11CipherEncryptOnce);
}
CK_RV P11SymmEncryptUpdate(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                           CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  return Update(s, p, ctx, k, out, pulOut, in, ulIn, P11CipherEncryptUpdate);
}
// The input arguments are ignored and replaced by null and 0: a final works only on the pending
// bytes left by the updates. With padding it encrypts one more block even when none are pending, a
// full block of pad.
CK_RV P11SymmEncryptFinal(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                          CK_ULONG* pulOut, const u8*, CK_ULONG) {
  return Once(s, p, ctx, k, out, pulOut, nullptr, 0, P11CipherEncryptFinal);
}
CK_RV P11SymmDecrypt(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                     CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  return Once(s, p, ctx, k, out, pulOut, in, ulIn, P11CipherDecryptOnce);
}
CK_RV P11SymmDecryptUpdate(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                           CK_ULONG* pulOut, const u8* in, CK_ULONG ulIn) {
  return Update(s, p, ctx, k, out, pulOut, in, ulIn, P11CipherDecryptUpdate);
}
// With padding on, exactly one whole block must be pending, the one the last update held back; its
// pad is removed here. Without padding, leftover bytes are an error and none give an empty output.
CK_RV P11SymmDecryptFinal(CK_SLOT_ID s, BlkP11SessionTag* p, void* ctx, P11Object* k, u8* out,
                          CK_ULONG* pulOut, const u8*, CK_ULONG) {
  return Once(s, p, ctx, k, out, pulOut, nullptr, 0, P11CipherDecryptFinal);
}

// One init entry serves both directions, since the checks don't depend on which is started. The
// entries are positional, and those after the decrypt final are null, so this record offers no
// callback for them.
const P11MechOps P11SymmMechOps = {0x0F,
                                   P11SymmInit,
                                   P11SymmEncrypt,
                                   P11SymmEncryptUpdate,
                                   P11SymmEncryptFinal,
                                   P11SymmDecrypt,
                                   P11SymmDecryptUpdate,
                                   P11SymmDecryptFinal,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
