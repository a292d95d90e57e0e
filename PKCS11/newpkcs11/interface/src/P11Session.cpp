// PKCS#11 sessions: handles, the per-slot session list and the login state
// that all sessions of a slot share. Everything here runs under the library
// mutex.
#include "P11Session.h"

#include <algorithm>
#include <cstring>

#include "KvCore.h"
#include "P11Frame.h"
#include "P11Token.h"

// Encrypt, decrypt, digest, sign, verify, sign-recover, verify-recover.
const u32 P11SessionContextKind[P11_SESSION_CONTEXTS] = {1, 2, 13, 5, 6, 5, 6};

u32 P11FindSession(CK_SESSION_HANDLE h, BlkP11SlotTag** ppSlot, CK_SLOT_ID* pSlotId,
                   BlkP11SessionTag** ppSession) {
  const u32 index = P11SessionIndex(h);
  if (index >= P11_SLOT_COUNT || P11SessionCounter(h) == 0 || (h >> 32) != 0)
    return CKR_SESSION_HANDLE_INVALID;
  BlkP11SlotTag* slot = &P11SlotTable[index];
  if (ppSlot != nullptr) *ppSlot = slot;
  if (pSlotId != nullptr) *pSlotId = slot->u8SlotId;
  for (BlkP11SessionTag* session : slot->sessions) {
    if (session->handle != h) continue;
    if (ppSession != nullptr) *ppSession = session;
    return CKR_OK;
  }
  return CKR_SESSION_HANDLE_INVALID;
}

CK_RV P11LockSession(P11FrameScope& frame, P11LockKind kind, CK_SESSION_HANDLE h,
                     BlkP11SlotTag** ppSlot, CK_SLOT_ID* pSlotId, BlkP11SessionTag** ppSession) {
  const CK_RV rv = frame.Lock(kind, h);
  return rv != CKR_OK ? rv : P11FindSession(h, ppSlot, pSlotId, ppSession);
}

u32 P11SessionState(CK_SESSION_HANDLE h, CK_STATE* pState) {
  BlkP11SessionTag* session = nullptr;
  const u32 rv = P11FindSession(h, nullptr, nullptr, &session);
  if (rv == CKR_OK && pState != nullptr) *pState = session->state;
  return rv;
}

s32 P11SessionCompare(const BlkP11SessionTag* a, const BlkP11SessionTag* b) {
  if (a->handle == b->handle) return 0;
  return a->handle > b->handle ? 1 : -1;
}

u32 P11NextSessionHandle(const BlkP11SlotTag* slot, u32* pCounter) {
  if (slot->sessions.empty()) {
    *pCounter = 1;
    return CKR_OK;
  }
  // The last counter + 1 while there is room, else the first free one.
  u32 gap = 0;
  u32 previous = 0;
  for (const BlkP11SessionTag* session : slot->sessions) {
    const u32 counter = P11SessionCounter(session->handle);
    if (gap == 0 && counter != previous + 1) gap = previous + 1;
    previous = counter;
  }
  if (previous + 1 <= P11_SESSION_COUNTER_MAX) {
    *pCounter = previous + 1;
    return CKR_OK;
  }
  if (gap != 0) {
    *pCounter = gap;
    return CKR_OK;
  }
  return CKR_SESSION_COUNT;
}

u32 P11AddSessionRec(BlkP11SlotTag* slot, BlkP11SessionTag* session) {
  try {
    const auto at = std::lower_bound(
        slot->sessions.begin(), slot->sessions.end(), session,
        [](const BlkP11SessionTag* a, const BlkP11SessionTag* b) {
          return P11SessionCompare(a, b) < 0;
        });
    slot->sessions.insert(at, session);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

void P11SessionFree(BlkP11SessionTag* session) {
  if (session == nullptr) return;
  delete[] session->pFound;
  for (u32 i = 0; i < P11_SESSION_CONTEXTS; ++i)
    if (session->apCtx[i] != nullptr) P11OpCtxFree(P11SessionContextKind[i], session->apCtx[i]);
  if (session->pObjects != nullptr) P11SessionObjFree(session->pObjects);
  delete session;
}

u32 P11CloseSessionRec(BlkP11SlotTag* slot, CK_SESSION_HANDLE h) {
  auto& list = slot->sessions;
  const auto at = std::find_if(list.begin(), list.end(),
                               [h](const BlkP11SessionTag* s) { return s->handle == h; });
  if (at == list.end()) return CKR_OK;
  BlkP11SessionTag* session = *at;
  list.erase(at);
  P11SessionFree(session);
  return CKR_OK;
}

u32 P11CloseAllSessionRecs(BlkP11SlotTag* slot) {
  std::vector<BlkP11SessionTag*> sessions;
  sessions.swap(slot->sessions);
  for (BlkP11SessionTag* session : sessions) P11SessionFree(session);
  return CKR_OK;
}

namespace {

bool InClass(CK_STATE state, u32 stateClass) {
  switch (stateClass) {
    case P11_STATE_CLASS_SO:
      return state == CKS_RW_SO_FUNCTIONS;
    case P11_STATE_CLASS_USER:
      return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    case P11_STATE_CLASS_PUBLIC:
      return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
    default:
      return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
  }
}

}  // namespace

bool P11SessionsInState(const BlkP11SlotTag* slot, u32 stateClass) {
  return std::any_of(slot->sessions.begin(), slot->sessions.end(),
                     [stateClass](const BlkP11SessionTag* s) { return InClass(s->state, stateClass); });
}

void P11SessionsHaveLogin(const BlkP11SlotTag* slot, bool* pSo, bool* pUser) {
  *pSo = false;
  *pUser = false;
  for (const BlkP11SessionTag* session : slot->sessions) {
    if (session->state == CKS_RW_SO_FUNCTIONS) {
      *pSo = true;
      return;
    }
    if (InClass(session->state, P11_STATE_CLASS_USER)) {
      *pUser = true;
      return;
    }
  }
}

void P11UpdateSessionStates(BlkP11SlotTag* slot, CK_ULONG userType, bool login) {
  for (BlkP11SessionTag* session : slot->sessions) {
    CK_STATE& state = session->state;
    if (login && userType == CKU_USER) {
      if (state == CKS_RO_PUBLIC_SESSION) state = CKS_RO_USER_FUNCTIONS;
      else if (state == CKS_RW_PUBLIC_SESSION) state = CKS_RW_USER_FUNCTIONS;
    } else if (login) {
      state = CKS_RW_SO_FUNCTIONS;
    } else if (userType == CKU_USER) {
      if (state == CKS_RO_USER_FUNCTIONS) state = CKS_RO_PUBLIC_SESSION;
      else if (state == CKS_RW_USER_FUNCTIONS) state = CKS_RW_PUBLIC_SESSION;
    } else {
      state = CKS_RW_PUBLIC_SESSION;
    }
  }
}

void P11CountSessions(const BlkP11SlotTag* slot, CK_ULONG* pRw, CK_ULONG* pAll) {
  CK_ULONG rw = 0;
  for (const BlkP11SessionTag* session : slot->sessions)
    if (session->state >= CKS_RW_PUBLIC_SESSION && session->state <= CKS_RW_SO_FUNCTIONS) ++rw;
  if (pRw != nullptr) *pRw = rw;
  if (pAll != nullptr) *pAll = slot->sessions.size();
}

u32 P11CopySessionInfo(const BlkP11SlotTag* slot, CK_SESSION_HANDLE h, BlkP11SessionTag* pOut) {
  for (const BlkP11SessionTag* session : slot->sessions) {
    if (session->handle != h) continue;
    *pOut = *session;
    return CKR_OK;
  }
  return CKR_SESSION_HANDLE_INVALID;
}

u32 P11DropPrivateSessionObjects(BlkP11SlotTag* slot) {
  for (BlkP11SessionTag* session : slot->sessions)
    if (session->pObjects != nullptr)
      session->pObjects = P11SessionObjDropPrivate(session->pObjects);
  return CKR_OK;
}

bool P11SessionBusy(const BlkP11SessionTag* session) {
  if (session->u1FindActive != 0) return true;
  for (u8 active : session->au1CtxActive)
    if (active != 0) return true;
  return false;
}

void P11SlotRecFree(BlkP11SlotTag* slot) {
  P11ClearPin(slot);
  (void)P11CloseAllSessionRecs(slot);
  slot->u8SlotId = 0;
  slot->u8LoginUserType = 0;
  slot->u8Event.store(P11_EVENT_NONE);
  slot->u1Filled = 0;
}

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return P11Run("C_OpenSession", [&](P11FrameScope& frame) -> CK_RV {
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    CK_SLOT_ID present[P11_SLOT_COUNT];
    CK_ULONG count = P11_SLOT_COUNT;
    if (P11EnumSlots(true, present, &count) != 0) return CKR_DEVICE_ERROR;
    BlkP11SlotTag* slot = nullptr;
    u32 index = 0;
    rv = P11CheckSlot(slotID, &slot, &index);
    if (rv != CKR_OK) return rv;
    // A session on an empty slot would have nothing to work on.
    if (std::find(present, present + count, slotID) == present + count)
      return CKR_TOKEN_NOT_PRESENT;
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (!readWrite && P11SessionsInState(slot, P11_STATE_CLASS_SO))
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    bool so = false;
    bool user = false;
    P11SessionsHaveLogin(slot, &so, &user);
    auto* session = new (std::nothrow) BlkP11SessionTag();
    if (session == nullptr) return CKR_HOST_MEMORY;
    if (user) session->state = readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (so) session->state = CKS_RW_SO_FUNCTIONS;
    else session->state = readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    session->pApplication = pApplication;
    session->Notify = Notify;
    u32 counter = 0;
    rv = P11NextSessionHandle(slot, &counter);
    if (rv == CKR_OK) {
      session->handle = P11MakeSessionHandle(index, counter);
      session->flags = flags;
      session->pSlot = slot;
      slot->u8SlotId = slotID;
      rv = P11AddSessionRec(slot, session);
    }
    if (rv != CKR_OK) {
      P11SessionFree(session);
      return rv;
    }
    *phSession = session->handle;
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return P11Run("C_CloseSession", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    BlkP11SlotTag* slot = nullptr;
    CK_SLOT_ID slotId = 0;
    CK_RV rv = P11LockSession(frame, P11LockKind::Mutex, hSession, &slot, &slotId, nullptr);
    if (rv != CKR_OK) return rv;
    (void)P11CloseSessionRec(slot, hSession);
    if (slot->sessions.empty()) {
      P11ClearPin(slot);
      P11AppCacheCloseSlot(static_cast<u32>(slotId));
    }
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return P11Run("C_CloseAllSessions", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slotID == 0) return CKR_SLOT_ID_INVALID;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    BlkP11SlotTag* slot = nullptr;
    rv = P11CheckSlot(slotID, &slot, nullptr);
    if (rv != CKR_OK) return rv;
    (void)P11CloseAllSessionRecs(slot);
    P11ClearPin(slot);
    P11AppCacheCloseSlot(static_cast<u32>(slotID));
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return P11Run("C_GetSessionInfo", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // Clients probe a session's life with this call: a token that went is
    // seen here, and its sessions with it.
    CK_ULONG present = 0;
    bool mutexTaken = false;
    bool deviceTaken = false;
    CK_RV rv = P11Lock(false, 0, &mutexTaken, &deviceTaken);
    if (rv != CKR_OK) return rv;
    (void)P11EnumSlots(true, nullptr, &present);
    (void)P11Unlock(0, mutexTaken, deviceTaken);
    BlkP11SlotTag* slot = nullptr;
    rv = P11LockSession(frame, P11LockKind::Device, hSession, &slot, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    BlkP11SessionTag copy{};
    rv = P11CopySessionInfo(slot, hSession, &copy);
    if (rv != CKR_OK) return rv;
    pInfo->slotID = slot->u8SlotId;
    pInfo->state = copy.state;
    pInfo->flags = copy.flags;
    pInfo->ulDeviceError = copy.u8DeviceError;
    return CKR_OK;
  });
}

}  // extern "C"
