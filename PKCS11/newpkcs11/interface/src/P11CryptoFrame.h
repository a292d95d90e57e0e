// The frame shared by the cryptographic exports: the checks before the lock,
// the lock of the function's row, the session lookup, the bank of the
// session, and the rule that decides when the operation ends.
#ifndef P11_CRYPTO_FRAME_H
#define P11_CRYPTO_FRAME_H

#include "P11Mech.h"
#include "P11Obj.h"
#include "P11Session.h"

// When the export ends its operation after the body.
enum class P11EndRule {
  OneShot,       // kept on CKR_BUFFER_TOO_SMALL and on a length query that succeeded
  Update,        // kept on success
  CipherUpdate,  // kept on success and on CKR_BUFFER_TOO_SMALL
  Always,        // ended whatever the result
};

// One data call: bank of the session, its kind, its lock and its end rule.
struct P11DataCall {
  const char* name;
  u32 bank;
  P11LockKind lock;
  P11EndRule end;
};

// Runs a data call: pre-lock checks (a failure there still ends the named
// operation of a session that exists), the lock, the lookup, the body, then
// the end rule. outputNull tells a length query apart.
CK_RV P11RunData(const P11DataCall& call, CK_SESSION_HANDLE hSession, CK_RV preChecks,
                 bool outputNull, P11DoFn body, u8* p1, CK_ULONG* pul1, const u8* p2,
                 CK_ULONG ul2);

// Runs an initialising call: pre-lock checks, then under the lock the
// lookup, P11MechAllowed and P11OpInit on the bank.
CK_RV P11RunInit(P11FrameScope& frame, CK_SESSION_HANDLE hSession, u32 bank,
                 const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey, u8 recover);

// A key that is a token object: an operation on it stands only while the
// token is there (hKey 0, the digest's, is none).
inline bool P11IsTokenKey(CK_OBJECT_HANDLE hKey) {
  return hKey != 0 && !P11IsSessionObjectHandle(hKey);
}

// Ends the bank's operation and keeps the session's active word in step.
void P11EndBank(BlkP11SessionTag* pSession, u32 bank);
void P11SyncBank(BlkP11SessionTag* pSession, u32 bank);

#endif
