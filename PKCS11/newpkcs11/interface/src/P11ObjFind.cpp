// The object search: session objects of every session of the slot first (by
// session, then by number), then the token's objects in the order the token
// access layer lists them; private objects only for a user state.
#include <algorithm>
#include <new>
#include <vector>

#include "P11Obj.h"

namespace {
bool UserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// A token object that a search leaves out when it cannot be read: one that is
// not there, too large to read or not an object's record, and, for a search
// without the user's login, one that only the user may read (it would be
// hidden). Any other failure is the token's (another user's process holding
// it past the wait, a pull, a reset): the search ends with it rather than
// answer without the object.
bool LeftOut(u32 rv, bool user) {
  return P11ObjNamesNothing(rv) || rv == CKR_BUFFER_TOO_SMALL ||
         rv == CKR_ATTRIBUTE_VALUE_INVALID || (!user && rv == KV_CARD_NOT_SATISFIED);
}

// The token's objects of the class (every class: none named).
u32 ListToken(u32 slotId, CK_ULONG objectClass, std::vector<u32>* handles) {
  handles->assign(P11_FIND_TOKEN_MAX, 0);
  u32 found = P11_FIND_TOKEN_MAX;
  u32 rv = P11TokenObjList(slotId, handles->data(), &found, objectClass, 0);
  // A token with more objects tells how many: the search takes them all.
  if (rv == CKR_BUFFER_TOO_SMALL && found > handles->size()) {
    handles->assign(found, 0);
    rv = P11TokenObjList(slotId, handles->data(), &found, objectClass, 0);
  }
  if (rv != 0) return rv;
  if (found < handles->size()) handles->resize(found);
  return 0;
}

// Whether the token lists the object now.
u32 Listed(u32 slotId, CK_ULONG objectClass, u32 handle, bool* listed) {
  std::vector<u32> handles;
  const u32 rv = ListToken(slotId, objectClass, &handles);
  if (rv != 0) return rv;
  *listed = std::find(handles.begin(), handles.end(), handle) != handles.end();
  return 0;
}

// How often an object that the token still lists is read again after a read
// that failed.
constexpr int kRereads = 3;

// The listed object read, or gone: left out. Another process may have
// removed it since the listing, and the layers below answer a removed
// object with whatever code the step that missed it gives: a listing
// without it says that it names nothing any more. One listed again may be
// another process's new object under the same handle, so it is read again;
// one that still cannot be read, like a token that cannot be listed, fails
// the search with its code.
u32 ReadListed(u32 slotId, CK_ULONG objectClass, u32 handle, bool user, P11Object** object,
               bool* gone) {
  for (int reread = 0;; ++reread) {
    const u32 rv = P11ObjReadToken(slotId, handle, object);
    if (rv == 0) return 0;
    *gone = LeftOut(rv, user);
    if (*gone) return 0;
    bool listed = false;
    const u32 relisted = Listed(slotId, objectClass, handle, &listed);
    if (relisted != 0) return relisted;
    *gone = !listed;
    if (*gone) return 0;
    if (reread == kRereads) return rv;
  }
}

}  // namespace

u32 P11FindAppend(BlkP11SessionTag* session, CK_OBJECT_HANDLE handle) {
  if (session->u8FoundCount == session->u8FoundAllocated) {
    auto* grown = new (std::nothrow) CK_OBJECT_HANDLE[session->u8FoundAllocated + 1];
    if (grown == nullptr) return CKR_HOST_MEMORY;
    std::copy(session->pFound, session->pFound + session->u8FoundCount, grown);
    delete[] session->pFound;
    session->pFound = grown;
    session->u8FoundAllocated += 1;
  }
  session->pFound[session->u8FoundCount++] = handle;
  return 0;
}

u32 P11FindCollectSession(BlkP11SessionTag* session, const CK_ATTRIBUTE* array, CK_ULONG count) {
  const bool user = UserState(session->state);
  for (BlkP11SessionTag* other : session->pSlot->sessions) {
    for (P11List* at = other->pObjects; at != nullptr; at = at->next) {
      const auto* entry = static_cast<const P11SessionObj*>(at->data);
      if (entry->object == nullptr) continue;
      if (P11ObjIsPrivate(entry->object) && !user) continue;
      if (count != 0 && !P11TmplMatch(array, count, entry->object->tmpl)) continue;
      const u32 rv = P11FindAppend(session, P11_SESSION_OBJECT_BIT | entry->number);
      if (rv != 0) return rv;
    }
  }
  return 0;
}

u32 P11FindCollectToken(BlkP11SessionTag* session, u32 slotId, const CK_ATTRIBUTE* array,
                        CK_ULONG count) {
  CK_ULONG objectClass = 0, subtype = 0;
  P11AttrArrayFindClass(array, count, &objectClass, &subtype);
  std::vector<u32> handles;
  u32 rv = ListToken(slotId, objectClass, &handles);
  if (rv != 0) return rv;
  const bool user = UserState(session->state);
  for (const u32 handle : handles) {
    P11Object* object = nullptr;
    bool gone = false;
    rv = ReadListed(slotId, objectClass, handle, user, &object, &gone);
    if (rv != 0) return rv;
    if (gone) continue;
    const bool hidden = P11ObjIsPrivate(object) && !user;
    const bool match = array == nullptr || count == 0 || P11TmplMatch(array, count, object->tmpl);
    P11ObjFree(object);
    if (hidden || !match) continue;
    rv = P11FindAppend(session, handle);
    if (rv != 0) return rv;
  }
  return 0;
}
