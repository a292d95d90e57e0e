// The object functions of the interface: C_CreateObject to
// C_FindObjectsFinal, each inside the common frame.
#include <algorithm>

#include "P11Frame.h"
#include "P11Obj.h"
#include "P11TokenKeys.h"

namespace {

// The session and its slot under the library mutex.
struct Found {
  BlkP11SlotTag* slot = nullptr;
  CK_SLOT_ID slotId = 0;
  BlkP11SessionTag* session = nullptr;
  u32 Slot() const { return static_cast<u32>(slotId); }
};

CK_RV Enter(P11FrameScope& frame, CK_SESSION_HANDLE hSession, Found* found) {
  P11TraceEnterObj();
  if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_RV rv = frame.Lock(P11LockKind::Mutex, hSession);
  if (rv != CKR_OK) return rv;
  return P11FindSession(hSession, &found->slot, &found->slotId, &found->session);
}

// The handles a search collected go.
void DropFound(BlkP11SessionTag* s) {
  delete[] s->pFound;
  s->pFound = nullptr;
  s->u8FoundCount = s->u8FoundAllocated = s->u8FoundNext = 0;
}

// A resolved object that frees a token object's copy when it goes.
class Resolved {
 public:
  ~Resolved() {
    if (isCopy_) P11ObjFree(object_);
  }
  u32 Resolve(const Found& f, CK_OBJECT_HANDLE handle) {
    return P11ObjResolve(f.Slot(), f.session, handle, &object_, &isCopy_);
  }
  P11Object* get() const { return object_; }
  bool IsCopy() const { return isCopy_; }

 private:
  P11Object* object_ = nullptr;
  bool isCopy_ = false;
};

// The session, its slot and the object of a handle.
CK_RV EnterWithObject(P11FrameScope& frame, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                      Found* found, Resolved* object) {
  // A read the token refused with a status of its own is a device error to
  // the caller, as on the write roads.
  const CK_RV rv = Enter(frame, hSession, found);
  return rv != CKR_OK ? rv : P11StandardCardResult(object->Resolve(*found, hObject));
}

// Stores a new object; a token object's in-memory copy and a failed object
// are freed, a session object stays with its session.
CK_RV StoreNew(const Found& f, P11Object* object, CK_ULONG objectClass, CK_OBJECT_HANDLE* phObject) {
  CK_OBJECT_HANDLE handle = 0;
  const u32 rv = P11ObjStore(f.session, f.Slot(), object, objectClass, &handle);
  if (rv != 0 || !P11IsSessionObjectHandle(handle)) P11ObjFree(object);
  if (rv == 0) *phObject = handle;
  return rv;
}

bool UserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// The checks before the lock, in order. Zero is never a handle: a zero
// session or object names nothing and answers as an invalid handle does; a
// missing pointer or count is a bad argument.
CK_RV SessionChecks(CK_SESSION_HANDLE hSession, bool argumentsBad) {
  if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
  return argumentsBad ? CKR_ARGUMENTS_BAD : CKR_OK;
}
CK_RV ObjectChecks(CK_SESSION_HANDLE hSession, bool argumentsBad, CK_OBJECT_HANDLE hObject) {
  const CK_RV rv = SessionChecks(hSession, argumentsBad);
  return rv == CKR_OK && hObject == 0 ? CKR_OBJECT_HANDLE_INVALID : rv;
}

}  // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return P11Run("C_CreateObject", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks =
            SessionChecks(hSession, pTemplate == nullptr || ulCount == 0 || phObject == nullptr);
        checks != CKR_OK)
      return checks;
    Found f;
    CK_RV rv = Enter(frame, hSession, &f);
    if (rv != CKR_OK) return rv;
    CK_ULONG objectClass = 0, subtype = 0;
    rv = P11AttrArrayClass(pTemplate, ulCount, &objectClass, &subtype);
    if (rv != CKR_OK) return rv;
    P11Object* object = nullptr;
    rv = P11ObjCreate(pTemplate, ulCount, P11_TMPL_MODE_CREATE, objectClass, subtype, &object);
    if (rv != CKR_OK) return rv;
    if (objectClass == CKO_PRIVATE_KEY && !P11ObjIsPrivate(object)) {
      P11ObjFree(object);
      return CKR_TEMPLATE_INCONSISTENT;
    }
    return StoreNew(f, object, objectClass, phObject);
  });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return P11Run("C_CopyObject", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = ObjectChecks(
            hSession, pTemplate == nullptr || ulCount == 0 || phNewObject == nullptr, hObject);
        checks != CKR_OK)
      return checks;
    Found f;
    Resolved source;
    CK_RV rv = EnterWithObject(frame, hSession, hObject, &f, &source);
    if (rv != CKR_OK) return rv;
    P11Object* copy = nullptr;
    rv = P11ObjCopyCore(pTemplate, ulCount, source.get()->tmpl, &copy);
    if (rv != CKR_OK) return rv;
    CK_ULONG objectClass = 0, subtype = 0;
    P11ObjGetClass(copy, &objectClass, &subtype);
    return StoreNew(f, copy, objectClass, phNewObject);
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return P11Run("C_DestroyObject", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = ObjectChecks(hSession, false, hObject); checks != CKR_OK)
      return checks;
    Found f;
    Resolved object;
    CK_RV rv = EnterWithObject(frame, hSession, hObject, &f, &object);
    if (rv != CKR_OK) return rv;
    const bool isPrivate = P11ObjIsPrivate(object.get());
    const CK_STATE state = f.session->state;
    if (object.IsCopy()) {
      if (isPrivate && state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
      if (state < CKS_RW_PUBLIC_SESSION || state > CKS_RW_SO_FUNCTIONS) return CKR_SESSION_READ_ONLY;
      return P11TokenObjDestroy(f.Slot(), static_cast<u32>(hObject));
    }
    if (isPrivate && !UserState(state)) return CKR_USER_NOT_LOGGED_IN;
    // The session that holds the object loses it, whichever session asks.
    const u64 number = hObject & 0x7FFFFFFFu;
    for (BlkP11SessionTag* holder : f.slot->sessions) {
      for (P11List* at = holder->pObjects; at != nullptr; at = at->next) {
        if (static_cast<const P11SessionObj*>(at->data)->object == object.get()) {
          holder->pObjects = P11SessionObjRemove(holder->pObjects, number);
          return CKR_OK;
        }
      }
    }
    return CKR_OBJECT_HANDLE_INVALID;
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return P11Run("C_GetObjectSize", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = ObjectChecks(hSession, pulSize == nullptr, hObject); checks != CKR_OK)
      return checks;
    Found f;
    Resolved object;
    CK_RV rv = EnterWithObject(frame, hSession, hObject, &f, &object);
    if (rv != CKR_OK) return rv;
    *pulSize = P11TmplFlatSize(object.get()->tmpl);
    return CKR_OK;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return P11Run("C_GetAttributeValue", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = ObjectChecks(hSession, pTemplate == nullptr || ulCount == 0, hObject);
        checks != CKR_OK)
      return checks;
    Found f;
    Resolved object;
    CK_RV rv = EnterWithObject(frame, hSession, hObject, &f, &object);
    if (rv != CKR_OK) return rv;
    return P11ObjGetAttrs(object.get(), pTemplate, ulCount);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return P11Run("C_SetAttributeValue", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = ObjectChecks(hSession, pTemplate == nullptr || ulCount == 0, hObject);
        checks != CKR_OK)
      return checks;
    Found f;
    const CK_RV rv = Enter(frame, hSession, &f);
    if (rv != CKR_OK) return rv;
    return P11StandardCardResult(P11ObjSetAttrs(f.session, f.Slot(), hObject, pTemplate, ulCount));
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return P11Run("C_FindObjectsInit", [&](P11FrameScope& frame) -> CK_RV {
    // A count without its template names attributes that are not there.
    if (const CK_RV checks = SessionChecks(hSession, pTemplate == nullptr && ulCount != 0);
        checks != CKR_OK)
      return checks;
    Found f;
    CK_RV rv = Enter(frame, hSession, &f);
    if (rv != CKR_OK) return rv;
    if (f.session->u1FindActive) return CKR_OPERATION_ACTIVE;
    const CK_ULONG count = pTemplate == nullptr ? 0 : ulCount;
    // A value longer than 32 bits can hold (CK_UNAVAILABLE_INFORMATION among
    // them) is no value an object has: the template is wrong, not empty.
    if (std::any_of(pTemplate, pTemplate + count,
                    [](const CK_ATTRIBUTE& a) { return P11LengthTooLong(a.ulValueLen); }))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // A search that the caches answered finds nothing real on a token that
    // went: it must not say "no such object".
    frame.ConfirmToken(hSession);
    rv = P11FindCollectSession(f.session, pTemplate, count);
    if (rv == CKR_OK)
      rv = P11StandardCardResult(P11FindCollectToken(f.session, f.Slot(), pTemplate, count));
    if (rv == CKR_OK)
      f.session->u1FindActive = 1;
    else
      DropFound(f.session);  // what a failed search collected is no search's
    return rv;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return P11Run("C_FindObjects", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks =
            SessionChecks(hSession, phObject == nullptr || pulObjectCount == nullptr);
        checks != CKR_OK)
      return checks;
    Found f;
    const CK_RV rv = Enter(frame, hSession, &f);
    if (rv != CKR_OK) return rv;
    BlkP11SessionTag* s = f.session;
    if (!s->u1FindActive) return CKR_OPERATION_NOT_INITIALIZED;
    const u64 left = s->u8FoundCount > s->u8FoundNext ? s->u8FoundCount - s->u8FoundNext : 0;
    const u64 n = ulMaxObjectCount < left ? ulMaxObjectCount : left;
    for (u64 i = 0; i < n; ++i) phObject[i] = s->pFound[s->u8FoundNext + i];
    s->u8FoundNext += n;
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return P11Run("C_FindObjectsFinal", [&](P11FrameScope& frame) -> CK_RV {
    if (const CK_RV checks = SessionChecks(hSession, false); checks != CKR_OK) return checks;
    Found f;
    const CK_RV rv = Enter(frame, hSession, &f);
    if (rv != CKR_OK) return rv;
    BlkP11SessionTag* s = f.session;
    if (!s->u1FindActive) return CKR_OPERATION_NOT_INITIALIZED;
    DropFound(s);
    s->u1FindActive = 0;
    return CKR_OK;
  });
}

}  // extern "C"
