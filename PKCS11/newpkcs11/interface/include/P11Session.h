/* PKCS#11 sessions: the session handle, the session record with its find
 * state and operation contexts, the per-slot session list, the login state of
 * the slot's sessions and the per-slot cache of the SO PIN. Everything here
 * runs under the library mutex. */
#ifndef P11_SESSION_H
#define P11_SESSION_H

#include "KvTypes.h"
#include "P11Frame.h"
#include "P11Slot.h"
#include "P11Types.h"

/* Operation context of the mechanism layer and the list of a session's
 * objects of the object manager. */
struct P11OpCtx;
struct P11List;

/* (slot record index << 16) | counter; index 0..31, counter 1..65534. */
typedef CK_SESSION_HANDLE P11SessionHandle;
#define P11_SESSION_COUNTER_MAX 65534u
inline P11SessionHandle P11MakeSessionHandle(u32 index, u32 counter) {
  return (static_cast<P11SessionHandle>(index) << 16) | counter;
}
inline u32 P11SessionIndex(P11SessionHandle h) { return static_cast<u32>(h >> 16); }
inline u32 P11SessionCounter(P11SessionHandle h) { return static_cast<u32>(h & 0xFFFFu); }

/* The seven operation contexts, in this order, and the kinds with which
 * P11OpCtxFree releases them. */
enum P11SessionContext {
  P11_CTX_ENCRYPT,
  P11_CTX_DECRYPT,
  P11_CTX_DIGEST,
  P11_CTX_SIGN,
  P11_CTX_VERIFY,
  P11_CTX_SIGN_RECOVER,
  P11_CTX_VERIFY_RECOVER,
  P11_SESSION_CONTEXTS
};
extern const u32 P11SessionContextKind[P11_SESSION_CONTEXTS];

/* One open session; zero-filled at creation. */
struct BlkP11SessionTag {
  P11SessionHandle handle;
  CK_FLAGS flags;
  CK_STATE state;
  /* The last wrong-PIN result (0xE06163Cx), reported as ulDeviceError. */
  u64 u8DeviceError;
  CK_VOID_PTR pApplication;
  CK_NOTIFY Notify; /* stored, never called */
  P11List* pObjects;
  BlkP11SlotTag* pSlot;
  /* Find state of the object manager. */
  u8 u1FindActive;
  CK_OBJECT_HANDLE* pFound;
  u64 u8FoundCount;
  u64 u8FoundAllocated;
  u64 u8FoundNext;
  /* Each context with its own active flag. */
  u8 au1CtxActive[P11_SESSION_CONTEXTS];
  P11OpCtx* apCtx[P11_SESSION_CONTEXTS];
};

/* Classes of P11SessionsInState. */
#define P11_STATE_CLASS_SO 1u
#define P11_STATE_CLASS_USER 2u
#define P11_STATE_CLASS_PUBLIC 3u
#define P11_STATE_CLASS_READ_ONLY 4u

u32 P11FindSession(CK_SESSION_HANDLE h, BlkP11SlotTag** ppSlot, CK_SLOT_ID* pSlotId,
                   BlkP11SessionTag** ppSession);
/* An export's lock of its kind, then the session (any out pointer may be
 * null). */
CK_RV P11LockSession(P11FrameScope& frame, P11LockKind kind, CK_SESSION_HANDLE h,
                     BlkP11SlotTag** ppSlot, CK_SLOT_ID* pSlotId, BlkP11SessionTag** ppSession);
u32 P11SessionState(CK_SESSION_HANDLE h, CK_STATE* pState);
s32 P11SessionCompare(const BlkP11SessionTag* a, const BlkP11SessionTag* b);
u32 P11NextSessionHandle(const BlkP11SlotTag* slot, u32* pCounter);
u32 P11AddSessionRec(BlkP11SlotTag* slot, BlkP11SessionTag* session);
u32 P11CloseSessionRec(BlkP11SlotTag* slot, CK_SESSION_HANDLE h);
u32 P11CloseAllSessionRecs(BlkP11SlotTag* slot);
bool P11SessionsInState(const BlkP11SlotTag* slot, u32 stateClass);
void P11SessionsHaveLogin(const BlkP11SlotTag* slot, bool* pSo, bool* pUser);
/* login: true for C_Login, false for C_Logout. */
void P11UpdateSessionStates(BlkP11SlotTag* slot, CK_ULONG userType, bool login);
void P11CountSessions(const BlkP11SlotTag* slot, CK_ULONG* pRw, CK_ULONG* pAll);
u32 P11CopySessionInfo(const BlkP11SlotTag* slot, CK_SESSION_HANDLE h, BlkP11SessionTag* pOut);
u32 P11DropPrivateSessionObjects(BlkP11SlotTag* slot);
/* Frees the find results, the contexts, the session objects, the record. */
void P11SessionFree(BlkP11SessionTag* session);
/* Releases the cached PIN and its key (wiped), every session, and zeroes the
 * record. */
void P11SlotRecFree(BlkP11SlotTag* slot);
bool P11SessionBusy(const BlkP11SessionTag* session);

/* The SO-PIN cache: padded to whole 16-byte blocks, enciphered under a key
 * of the slot; every copy is wiped before it is freed. */
u32 P11CachePin(BlkP11SlotTag* slot, const u8* pin, CK_ULONG pinLen);
/* *pLen: the buffer's capacity on entry, the PIN's length on return. */
u32 P11RecallPin(BlkP11SlotTag* slot, u8* out, u32* pLen);
void P11ClearPin(BlkP11SlotTag* slot);

/* Login and PIN operations over the slot layer. */
u32 P11LoginCore(u32 slotId, const u8* pin, CK_ULONG pinLen, CK_USER_TYPE userType);
u32 P11InitPinCore(u32 slotId, const u8* soPin, u32 soLen, const u8* pin, CK_ULONG pinLen);
u32 P11SetPinCore(u32 slotId, CK_ULONG userType, const u8* oldPin, CK_ULONG oldLen,
                  const u8* newPin, CK_ULONG newLen);

/* Owned by the mechanism layer and the object manager. */
void P11OpCtxFree(u32 kind, P11OpCtx* ctx);
/* Frees every object of a session's list and the list. */
void P11SessionObjFree(P11List* objects);
/* Frees the objects whose CKA_PRIVATE is true; returns the new list. */
P11List* P11SessionObjDropPrivate(P11List* objects);

#endif
