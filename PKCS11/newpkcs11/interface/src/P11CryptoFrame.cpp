// The frame shared by the cryptographic exports.
#include "P11CryptoFrame.h"

namespace {

// The bank is used as an index without a range check, so callers must pass one of the P11_CTX
// values.
u32 KindOf(u32 bank) { return P11SessionContextKind[bank]; }

bool Ends(P11EndRule rule, CK_RV rv, bool outputNull) {
  switch (rule) {
    case P11EndRule::OneShot:
      // CKR_OK with a null output was a size query and CKR_BUFFER_TOO_SMALL invites a retry, so
      // both keep the operation; CKR_OK with a buffer ends it.
      return !(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && outputNull));
    case P11EndRule::Update:
      return rv != CKR_OK;
    case P11EndRule::CipherUpdate:
      return rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL;
    case P11EndRule::Always:
    default:
      return true;
  }
}

// A check before the lock failed: the operation that the call names still
// ends when its session exists. The lookup and the end run under the
// library mutex, as every other change of a session does.
void EndAfterFailedCheck(CK_SESSION_HANDLE hSession, u32 bank) {
  // Without a handle or an initialised library there is no session to look up.
  if (hSession == 0 || !P11IsInitialised()) return;
  bool mutexTaken = false;
  bool deviceTaken = false;
  // If the lock fails the operation stays as it is; the caller still gets the code of the failed
  // check.
  if (P11Lock(false, hSession, &mutexTaken, &deviceTaken) != CKR_OK) return;
  BlkP11SessionTag* session = nullptr;
  if (P11FindSession(hSession, nullptr, nullptr, &session) == CKR_OK && session != nullptr)
    P11EndBank(session, bank);
  P11Unlock(hSession, mutexTaken, deviceTaken);
}

// An input the library cannot carry: the data call's input length, and for
// C_Verify and C_VerifyUpdate the data behind pul1.
CK_RV LengthCheck(const P11DataCall& call, const CK_ULONG* pul1, CK_ULONG ul2) {
  // Only for this bank is pul1 an input length. Elsewhere it is the caller's output size and must
  // not be judged as data.
  if (call.bank == P11_CTX_VERIFY && pul1 != nullptr && P11LengthTooLong(*pul1))
    return CKR_DATA_LEN_RANGE;
  if (!P11LengthTooLong(ul2)) return CKR_OK;
  switch (call.bank) {
    case P11_CTX_DECRYPT:
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    case P11_CTX_VERIFY:
    case P11_CTX_VERIFY_RECOVER:
      return CKR_SIGNATURE_LEN_RANGE;
    default:
      return CKR_DATA_LEN_RANGE;
  }
}

}  // namespace

// Copies the context's active state into the session's own flag; a bank without a context counts
// as inactive.
void P11SyncBank(BlkP11SessionTag* pSession, u32 bank) {
  const P11OpCtx* ctx = pSession->apCtx[bank];
  pSession->au1CtxActive[bank] = ctx == nullptr ? 0 : P11OpCtxActive(ctx, KindOf(bank));
}

void P11EndBank(BlkP11SessionTag* pSession, u32 bank) {
  if (pSession->apCtx[bank] != nullptr)
    P11OpCtxFree(static_cast<void*>(pSession->apCtx[bank]), KindOf(bank));
  // Synced after the release, so the flag shows the state the release left.
  P11SyncBank(pSession, bank);
}

CK_RV P11RunData(const P11DataCall& call, CK_SESSION_HANDLE hSession, CK_RV preChecks,
                 bool outputNull, P11DoFn body, u8* p1, CK_ULONG* pul1, const u8* p2,
                 CK_ULONG ul2) {
  return P11Run(call.name, [&](P11FrameScope& frame) -> CK_RV {
    if (preChecks == CKR_OK) preChecks = LengthCheck(call, pul1, ul2);
    if (preChecks != CKR_OK) {
      // Must run before frame.Lock, because it takes and releases a lock of its own.
      EndAfterFailedCheck(hSession, call.bank);
      return preChecks;
    }
    CK_RV rv = frame.Lock(call.lock, hSession);
    if (rv != CKR_OK) return rv;
    CK_SLOT_ID slotId = 0;
    BlkP11SessionTag* session = nullptr;
    rv = P11FindSession(hSession, nullptr, &slotId, &session);
    // Returning here or on a failed lock leaves every bank untouched, as no context has been
    // reached.
    if (rv != CKR_OK) return rv;
    P11OpCtx* ctx = P11SessionCtx(session, call.bank);
    if (ctx == nullptr) return CKR_HOST_MEMORY;
    // From here on the bank is either ended or synced, whatever the body returns.
    rv = body(slotId, session, ctx, p1, pul1, p2, ul2);
    if (Ends(call.end, rv, outputNull))
      P11EndBank(session, call.bank);
    else
      P11SyncBank(session, call.bank);
    return rv;
  });
}

CK_RV P11RunInit(P11FrameScope& frame, CK_SESSION_HANDLE hSession, u32 bank,
                 const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, u8 recover) {
  CK_RV rv = frame.Lock(P11LockKind::Device, hSession);
  if (rv != CKR_OK) return rv;
  CK_SLOT_ID slotId = 0;
  BlkP11SessionTag* session = nullptr;
  rv = P11FindSession(hSession, nullptr, &slotId, &session);
  if (rv != CKR_OK) return rv;
  // Tested after the lookup, so an unknown session is reported before a disallowed mechanism.
  rv = P11MechAllowed(pMechanism);
  if (rv != CKR_OK) return rv;
  P11OpCtx* ctx = P11SessionCtx(session, bank);
  if (ctx == nullptr) return CKR_HOST_MEMORY;
  rv = P11OpInit(slotId, session, ctx, hKey, pMechanism, recover, KindOf(bank));
  // Synced on failure too, so the flag matches whatever state P11OpInit left in the context.
  P11SyncBank(session, bank);
  return rv;
}
