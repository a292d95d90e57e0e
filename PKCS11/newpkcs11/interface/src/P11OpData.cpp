// The seventeen data bodies: state check, the context's key and family, the
// callback of the call; encrypt, decrypt and digest updates mark the context
// as updated (the sign and verify updates are marked by their exports).
#include <optional>

#include "P11CryptoFrame.h"
#include "P11Mech.h"
#include "P11OpInternal.h"

namespace {

using Member = P11MechDataFn P11MechOps::*;

// The key's lookup, the check that a container key is still the
// operation's own, and the call's use of it; used tells that the use
// answered.
CK_RV UseKey(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, CK_OBJECT_HANDLE hKey,
             CK_MECHANISM_TYPE mech, const P11KeyPrint& print, Member member, u8* p1,
             CK_ULONG* pul1, const u8* p2, CK_ULONG ul2, bool* used) {
  // A container key is checked and used within one lock period of its
  // slot, so that no other process of the user puts another key in its
  // place between the check and the use.
  std::optional<P11SlotLockScope> lock;
  if (print.length != 0) {
    lock.emplace(static_cast<u32>(slotId));
    if (lock->result() != 0) return lock->result();
  }
  P11KeyRef key;
  CK_RV rv = key.Resolve(slotId, pSession, hKey);
  if (rv != CKR_OK) return rv;
  if (lock) {
    rv = P11TokenKeyCheck(*lock, static_cast<u32>(slotId), static_cast<u32>(hKey), print);
    if (rv != CKR_OK) return rv;
  }
  P11MechOps ops{};
  rv = P11GetMechOps(mech, &ops);
  if (rv != CKR_OK) return rv;
  const P11MechDataFn fn = ops.*member;
  if (fn == nullptr) return CKR_MECHANISM_INVALID;
  *used = true;
  return fn(slotId, pSession, ctx, key.obj, p1, pul1, p2, ul2);
}

CK_RV RunKeyed(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u32 kind, u32 callKind,
               Member member, u8* p1, CK_ULONG* pul1, const u8* p2, CK_ULONG ul2,
               bool markUpdated) {
  CK_RV rv = P11OpCheckState(ctx, callKind, kind);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE hKey = 0;
  CK_MECHANISM_TYPE mech = 0;
  const P11KeyPrint* print = nullptr;
  if (kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT) {
    hKey = static_cast<P11CipherCtx*>(ctx)->key;
    mech = static_cast<P11CipherCtx*>(ctx)->mech;
    print = &static_cast<P11CipherCtx*>(ctx)->keyPrint;
  } else {
    hKey = static_cast<P11SignCtx*>(ctx)->key;
    mech = static_cast<P11SignCtx*>(ctx)->mech;
    print = &static_cast<P11SignCtx*>(ctx)->keyPrint;
  }
  bool used = false;
  rv = UseKey(slotId, pSession, ctx, hKey, mech, *print, member, p1, pul1, p2, ul2, &used);
  // A token key that is not there any more, whichever step found it out
  // (its lookup, the check, the token's own answer to its use), leaves an
  // invalid handle, whatever code told it.
  if (rv != CKR_OK && P11IsTokenKey(hKey)) {
    if (P11KeyNamesNothing(static_cast<u32>(rv), used)) return CKR_KEY_HANDLE_INVALID;
    // The use found the application not open in this process: the token's
    // state failed the call, not the key, and the driver's code means
    // nothing to a caller.
    if (used && rv == P11_NO_SUCH_CHILD) return CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK && markUpdated) P11OpCtxSetUpdated(ctx, kind);
  return rv;
}

using DigestMember = P11DigestDataFn P11DigestOps::*;

CK_RV RunDigest(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u32 callKind,
                DigestMember member, u8* p1, CK_ULONG* pul1, const u8* p2, CK_ULONG ul2) {
  CK_RV rv = P11OpCheckState(ctx, callKind, P11_OP_DIGEST);
  if (rv != CKR_OK) return rv;
  auto* c = static_cast<P11DigestCtx*>(ctx);
  P11DigestOps ops{};
  rv = P11GetDigestOps(c->mech, &ops);
  if (rv != CKR_OK) return rv;
  rv = (ops.*member)(slotId, pSession, c, p1, pul1, p2, ul2);
  if (rv == CKR_OK && callKind == P11_CALL_UPDATE) c->updated = 1;
  return rv;
}

}  // namespace

#define P11_KEYED_BODY(name, kind, call, member, updated)                                    \
  CK_RV name(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u8* p1, CK_ULONG* pul1, \
             const u8* p2, CK_ULONG ul2) {                                                   \
    return RunKeyed(slotId, pSession, ctx, kind, call, &P11MechOps::member, p1, pul1, p2, ul2, \
                    updated);                                                                \
  }

P11_KEYED_BODY(P11DoEncrypt, P11_OP_ENCRYPT, P11_CALL_ONESHOT, encrypt, false)
P11_KEYED_BODY(P11DoEncryptUpdate, P11_OP_ENCRYPT, P11_CALL_UPDATE, encryptUpdate, true)
P11_KEYED_BODY(P11DoEncryptFinal, P11_OP_ENCRYPT, P11_CALL_FINAL, encryptFinal, false)
P11_KEYED_BODY(P11DoDecrypt, P11_OP_DECRYPT, P11_CALL_ONESHOT, decrypt, false)
P11_KEYED_BODY(P11DoDecryptUpdate, P11_OP_DECRYPT, P11_CALL_UPDATE, decryptUpdate, true)
P11_KEYED_BODY(P11DoDecryptFinal, P11_OP_DECRYPT, P11_CALL_FINAL, decryptFinal, false)
P11_KEYED_BODY(P11DoSign, P11_OP_SIGN, P11_CALL_ONESHOT, sign, false)
P11_KEYED_BODY(P11DoSignUpdate, P11_OP_SIGN, P11_CALL_UPDATE, signUpdate, false)
P11_KEYED_BODY(P11DoSignFinal, P11_OP_SIGN, P11_CALL_FINAL, signFinal, false)
P11_KEYED_BODY(P11DoSignRecover, P11_OP_SIGN, P11_CALL_RECOVER, signRecover, false)
P11_KEYED_BODY(P11DoVerify, P11_OP_VERIFY, P11_CALL_ONESHOT, verify, false)
P11_KEYED_BODY(P11DoVerifyUpdate, P11_OP_VERIFY, P11_CALL_UPDATE, verifyUpdate, false)
P11_KEYED_BODY(P11DoVerifyFinal, P11_OP_VERIFY, P11_CALL_FINAL, verifyFinal, false)
P11_KEYED_BODY(P11DoVerifyRecover, P11_OP_VERIFY, P11_CALL_RECOVER, verifyRecover, false)

CK_RV P11DoDigest(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u8* p1, CK_ULONG* pul1,
                  const u8* p2, CK_ULONG ul2) {
  return RunDigest(slotId, pSession, ctx, P11_CALL_ONESHOT, &P11DigestOps::once, p1, pul1, p2, ul2);
}
CK_RV P11DoDigestUpdate(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u8* p1,
                        CK_ULONG* pul1, const u8* p2, CK_ULONG ul2) {
  return RunDigest(slotId, pSession, ctx, P11_CALL_UPDATE, &P11DigestOps::update, p1, pul1, p2,
                   ul2);
}
CK_RV P11DoDigestFinal(CK_SLOT_ID slotId, BlkP11SessionTag* pSession, void* ctx, u8* p1,
                       CK_ULONG* pul1, const u8* p2, CK_ULONG ul2) {
  return RunDigest(slotId, pSession, ctx, P11_CALL_FINAL, &P11DigestOps::final, p1, pul1, p2, ul2);
}
