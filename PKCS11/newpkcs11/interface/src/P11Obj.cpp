// Objects of the object manager: creation and copy under the class rules,
// where a new object lives (session or token), handle resolution, attribute
// reads and changes, and the session objects' list.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "P11Blob.h"
#include "P11Obj.h"
#include "P11Store.h"

namespace {

// The security officer's state is not a user state, so private objects stay closed to that login
// too.
bool UserState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }
// Relies on the PKCS #11 numbering, in which the three read-write states are the consecutive
// values 2 to 4 and the read-only ones are 0 and 1.
bool ReadWriteState(CK_STATE state) { return state >= CKS_RW_PUBLIC_SESSION && state <= CKS_RW_SO_FUNCTIONS; }

P11SessionObj* EntryOf(const P11List* node) { return static_cast<P11SessionObj*>(node->data); }

// Callback for the list functions. An entry owns its object, so removing the node through this
// function ends both.
void FreeEntry(void* data) {
  auto* entry = static_cast<P11SessionObj*>(data);
  if (entry == nullptr) return;
  P11ObjFree(entry->object);
  delete entry;
}

// Takes over the template only on success. After a null result the caller still owns it and has to
// free it.
P11Object* NewObject(P11Template* tmpl) {
  auto* object = new (std::nothrow) P11Object;
  if (object != nullptr) object->tmpl = tmpl;
  return object;
}

// The number of a new session object: after the highest; at the top, the
// first gap after an entry; numbers below the lowest entry are not reused.
u32 NextNumber(const P11List* objects, u64* number) {
  // The steps below need the list in ascending order, which P11ObjStore keeps by inserting with
  // P11SessionObjCompare.
  if (objects == nullptr) {
    *number = 1;
    return 0;
  }
  const P11List* last = objects;
  while (last->next != nullptr) last = last->next;
  // Entries 1, 2, 5 give 6: the gap at 3 is left alone while there is room at the top.
  if (EntryOf(last)->number + 1 <= P11_SESSION_OBJECT_MAX) {
    *number = EntryOf(last)->number + 1;
    return 0;
  }
  // With entries 1, 2, 5 and P11_SESSION_OBJECT_MAX, the pair 2, 5 is the first that is not
  // consecutive, so the number is 3. If no pair has a gap, the loop ends and the call fails.
  for (const P11List* at = objects; at->next != nullptr; at = at->next) {
    if (EntryOf(at->next)->number != EntryOf(at)->number + 1) {
      *number = EntryOf(at)->number + 1;
      return 0;
    }
  }
  return CKR_SESSION_COUNT;
}

// Looks through the sessions of the whole slot, not just the caller's, because PKCS #11 lets an
// application use a session object from its other sessions.
P11Object* FindSessionObject(BlkP11SlotTag* slot, u64 number) {
  for (BlkP11SessionTag* other : slot->sessions) {
    for (P11List* at = other->pObjects; at != nullptr; at = at->next) {
      if (EntryOf(at)->number == number && EntryOf(at)->object != nullptr) return EntryOf(at)->object;
    }
  }
  return nullptr;
}

bool OneOf(u32 rv, std::initializer_list<u32> answers) {
  for (u32 answer : answers)
    if (rv == answer) return true;
  return false;
}

// What the driver and the token answer for something they do not hold.
bool TokenHoldsNothing(u32 rv) {
  return OneOf(rv, {
                       P11_NO_SUCH_CHILD,
                       0xE0616A82u,  // card status 6A82: file not found
                       0xE0616A83u,  // card status 6A83: record not found
                       0xE0616A88u,  // card status 6A88: referenced data not found
                   });
}

// What the slot layer and the driver answer for a container key spec that
// holds no key (any more): a key object whose container lost its key
// (destroyed by another process, or taken back by a generation that failed)
// names nothing, whatever record listed it.
bool KeyNotHeld(u32 rv) {
  return OneOf(rv, {
                       0xE0603006u,  // the slot layer: no key pair in the key spec
                       0xE060310Au,  // the driver: no key in the key spec
                   });
}

}  // namespace

void P11ObjFree(P11Object* object) {
  if (object == nullptr) return;
  P11TmplFree(object->tmpl);
  delete object;
}

// Absent, empty and null values all read as false, and any nonzero first byte is normalised to
// CK_TRUE.
CK_BBOOL P11ObjGetBool(const P11Object* object, CK_ATTRIBUTE_TYPE type) {
  P11Attribute* attribute = nullptr;
  if (object == nullptr || !P11TmplFind(object->tmpl, type, &attribute) ||
      attribute->ulValueLen == 0 || attribute->pValue == nullptr)
    return CK_FALSE;
  return *static_cast<const CK_BYTE*>(attribute->pValue) != 0 ? CK_TRUE : CK_FALSE;
}

bool P11ObjIsToken(const P11Object* object) { return P11ObjGetBool(object, CKA_TOKEN) != CK_FALSE; }
bool P11ObjIsPrivate(const P11Object* object) { return P11ObjGetBool(object, CKA_PRIVATE) != CK_FALSE; }
// An absent CKA_MODIFIABLE means true, the opposite of what P11ObjGetBool answers, hence the
// separate lookup first. Unlike that function, this one needs a non-null object.
bool P11ObjIsModifiable(const P11Object* object) {
  P11Attribute* attribute = nullptr;
  if (!P11TmplFind(object->tmpl, CKA_MODIFIABLE, &attribute) || attribute->ulValueLen == 0) return true;
  return P11ObjGetBool(object, CKA_MODIFIABLE) != CK_FALSE;
}
CK_BBOOL P11ObjGetClass(const P11Object* object, CK_ULONG* objectClass, CK_ULONG* subtype) {
  return P11TmplGetClass(object->tmpl, objectClass, subtype);
}

// Builds the object from two templates: the class defaults and the caller's attributes, which are
// checked on their own before being merged into the defaults. Checking after the merge would let a
// default hide a missing required attribute. *out is written only on success, and the caller then
// owns the object.
u32 P11ObjCreate(const CK_ATTRIBUTE* array, CK_ULONG count, P11TmplMode mode, CK_ULONG objectClass,
                 CK_ULONG subtype, P11Object** out) {
  P11Template* defaults = P11TmplNew();
  P11Template* caller = P11TmplNew();
  CK_RV rv = defaults && caller ? CKR_OK : CKR_HOST_MEMORY;
  if (rv == CKR_OK) rv = P11TmplSetDefaults(defaults, objectClass, subtype, mode);
  if (rv == CKR_OK) rv = P11TmplAddArray(caller, array, count);
  // An unwrap skips this validation but not the check for required attributes that follows.
  if (rv == CKR_OK && mode != P11_TMPL_MODE_UNWRAP) rv = P11TmplValidate(caller, objectClass, subtype, mode);
  if (rv == CKR_OK) rv = P11TmplCheckRequired(caller, objectClass, subtype, mode);
  // The merge takes the caller's template by address and takes it over: the success path does not
  // free it again.
  if (rv == CKR_OK) rv = P11TmplMerge(defaults, &caller);
  if (rv == CKR_OK) rv = P11TmplAddImplied(defaults);
  P11Object* object = rv == CKR_OK ? NewObject(defaults) : nullptr;
  if (rv == CKR_OK && object == nullptr) rv = CKR_HOST_MEMORY;
  if (rv != CKR_OK) {
    // Either pointer may be null here, after a failed allocation for instance, so P11TmplFree has
    // to accept null.
    P11TmplFree(caller);
    P11TmplFree(defaults);
    return static_cast<u32>(rv);
  }
  *out = object;
  return 0;
}

// Works on a private copy of the source, which stays unchanged whatever fails. Here the required
// attributes are checked after the merge, because the changes alone need not be a complete object;
// P11ObjCreate checks them before.
u32 P11ObjCopyCore(const CK_ATTRIBUTE* array, CK_ULONG count, const P11Template* source,
                   P11Object** out) {
  P11Template* copy = P11TmplNew();
  P11Template* changes = P11TmplNew();
  CK_RV rv = copy && changes ? CKR_OK : CKR_HOST_MEMORY;
  if (rv == CKR_OK) rv = P11TmplCopy(copy, source);
  if (rv == CKR_OK) rv = P11TmplAddArray(changes, array, count);
  // Comes before the validation, so that an attribute repeated with its present value is not
  // judged as a change.
  if (rv == CKR_OK) rv = P11TmplDropUnchanged(copy, changes);
  CK_ULONG objectClass = 0, subtype = 0;
  // The class is read from the copy, since the caller's changes need not name it.
  if (rv == CKR_OK && !P11TmplGetClass(copy, &objectClass, &subtype)) rv = CKR_TEMPLATE_INCONSISTENT;
  if (rv == CKR_OK) rv = P11TmplValidate(changes, objectClass, subtype, P11_TMPL_MODE_COPY);
  if (rv == CKR_OK) rv = P11TmplMerge(copy, &changes);
  if (rv == CKR_OK) rv = P11TmplCheckRequired(copy, objectClass, subtype, P11_TMPL_MODE_COPY);
  P11Object* object = rv == CKR_OK ? NewObject(copy) : nullptr;
  if (rv == CKR_OK && object == nullptr) rv = CKR_HOST_MEMORY;
  if (rv != CKR_OK) {
    P11TmplFree(changes);
    P11TmplFree(copy);
    return static_cast<u32>(rv);
  }
  *out = object;
  return 0;
}

u32 P11ObjStoreOnToken(u32 slotId, const P11Object* object, CK_ULONG objectClass,
                       CK_OBJECT_HANDLE* handle) {
  P11Bytes blob;
  u32 rv = P11BlobFromTemplate(object->tmpl, &blob);
  if (rv != 0) return rv;
  // The record points into blob and does not own the bytes, so blob must live until
  // P11TokenObjCreate returns.
  const P11TokenObjRecord record{objectClass, blob.data(), blob.size()};
  u32 tokenHandle = 0;
  rv = P11TokenObjCreate(slotId, &tokenHandle, &record);
  if (rv == 0) *handle = tokenHandle;
  return rv;
}

// Ownership depends on the place. A stored session object belongs to the session's list and must
// not be freed by the caller; a token object is only serialised, so the caller still owns it.
// After a failure the caller owns it in both cases.
u32 P11ObjStore(BlkP11SessionTag* session, u32 slotId, P11Object* object, CK_ULONG objectClass,
                CK_OBJECT_HANDLE* handle) {
  const CK_STATE state = session->state;
  if (P11ObjIsPrivate(object) && !UserState(state)) return CKR_USER_NOT_LOGGED_IN;
  if (P11ObjIsToken(object)) {
    if (!ReadWriteState(state)) return CKR_SESSION_READ_ONLY;
    return P11ObjStoreOnToken(slotId, object, objectClass, handle);
  }
  u64 number = 0;
  u32 rv = NextNumber(session->pObjects, &number);
  if (rv != 0) return rv;
  auto* entry = new (std::nothrow) P11SessionObj{number, object};
  if (entry == nullptr) return CKR_HOST_MEMORY;
  // The insert may put the entry first, so the returned head replaces the old one. On null the
  // session keeps its old head, and only the entry is deleted, not the object.
  P11List* head = P11ListInsert(session->pObjects, entry, P11SessionObjCompare);
  if (head == nullptr) {
    delete entry;
    return CKR_HOST_MEMORY;
  }
  session->pObjects = head;
  *handle = P11_SESSION_OBJECT_BIT | number;
  return 0;
}

u32 P11ObjReadToken(u32 slotId, CK_OBJECT_HANDLE handle, P11Object** object) {
  // Where CK_ULONG has 64 bits, the cast below would cut 0x100000005 down to 5 and read a
  // different object.
  if (handle > 0xFFFFFFFFu) return CKR_OBJECT_HANDLE_INVALID;
  P11Bytes buffer(P11_TOKEN_OBJECT_MAX);
  // Goes in as the room in the buffer and comes back as the bytes read; only those are parsed.
  u32 length = buffer.size();
  u32 rv = P11TokenObjRead(slotId, static_cast<u32>(handle), buffer.data(), &length);
  if (rv != 0) return rv;
  P11Template* tmpl = nullptr;
  rv = P11TemplateFromBlob(buffer.data(), length, &tmpl);
  if (rv != 0) return rv;
  // Keys stored before the library named such attributes, or made by
  // other interfaces, lack them.
  rv = P11TmplAddImplied(tmpl);
  P11Object* made = rv == 0 ? NewObject(tmpl) : nullptr;
  // One test for two failures: rv tells whether the implied attributes or the allocation went
  // wrong. The template is still owned here in both.
  if (made == nullptr) {
    P11TmplFree(tmpl);
    return rv != 0 ? rv : static_cast<u32>(CKR_HOST_MEMORY);
  }
  *object = made;
  return 0;
}

// Decides which answers to a token read mean that the handle is invalid. P11ObjResolve turns these
// into CKR_OBJECT_HANDLE_INVALID and passes other errors on unchanged.
bool P11ObjNamesNothing(u32 rv) {
  return OneOf(rv, {CKR_OBJECT_HANDLE_INVALID, CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD}) ||
         KeyNotHeld(rv) || TokenHoldsNothing(rv);
}

bool P11KeyNamesNothing(u32 rv, bool used) {
  // Has to come first, because TokenHoldsNothing below would accept P11_NO_SUCH_CHILD. With used
  // set, that answer stays an error of its own.
  if (used && rv == P11_NO_SUCH_CHILD) return false;
  return OneOf(rv, {
                       CKR_KEY_HANDLE_INVALID,
                       CKR_OBJECT_HANDLE_INVALID,  // the store: the container lacks it
                   }) ||
         KeyNotHeld(rv) || TokenHoldsNothing(rv);
}

// *isCopy tells who owns the result. False means the object is still in a session's list and must
// not be freed; true means it was read from the token for this call, and the caller ends it with
// P11ObjFree. Neither output is written on failure.
u32 P11ObjResolve(u32 slotId, BlkP11SessionTag* session, CK_OBJECT_HANDLE handle,
                  P11Object** object, bool* isCopy) {
  if (P11IsSessionObjectHandle(handle)) {
    // Strips the marker bit that P11ObjStore added to the number: a handle made from number 5
    // gives 5 again.
    P11Object* found = FindSessionObject(session->pSlot, handle & 0x7FFFFFFFu);
    if (found == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *object = found;
    *isCopy = false;
    return 0;
  }
  P11Object* copy = nullptr;
  const u32 rv = P11ObjReadToken(slotId, handle, &copy);
  if (rv != 0) return P11ObjNamesNothing(rv) ? static_cast<u32>(CKR_OBJECT_HANDLE_INVALID) : rv;
  // A private token object is used only where private session objects are.
  if (P11ObjIsPrivate(copy) && !UserState(session->state)) {
    P11ObjFree(copy);
    return CKR_USER_NOT_LOGGED_IN;
  }
  *object = copy;
  *isCopy = true;
  return 0;
}

// Answers each entry on its own and goes on after an error, so one bad attribute does not stop the
// others. The return value is the last error noted: a sensitive attribute followed by a short
// buffer gives CKR_BUFFER_TOO_SMALL.
u32 P11ObjGetAttrs(const P11Object* object, CK_ATTRIBUTE* array, CK_ULONG count) {
  u32 noted = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& want = array[i];
    // Asked before the lookup, so not even the length of a withheld value is given.
    if (!P11TmplAttrReadable(object->tmpl, want.type)) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      noted = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    P11Attribute* have = nullptr;
    if (!P11TmplFind(object->tmpl, want.type, &have)) {
      // The vendor query type answers empty without an error.
      if (want.type == 0xCE534352UL) {
        want.ulValueLen = 0;
      } else {
        want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        noted = CKR_ATTRIBUTE_TYPE_INVALID;
      }
      continue;
    }
    // For a 16-byte value, a null pointer gets length 16, a buffer of 8 gets
    // CK_UNAVAILABLE_INFORMATION and no bytes, and a buffer of 32 gets the 16 bytes and length 16.
    if (want.pValue == nullptr) {
      want.ulValueLen = have->ulValueLen;
    } else if (want.ulValueLen < have->ulValueLen) {
      want.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      noted = CKR_BUFFER_TOO_SMALL;
    } else {
      if (have->ulValueLen != 0) std::memcpy(want.pValue, have->pValue, have->ulValueLen);
      want.ulValueLen = have->ulValueLen;
    }
  }
  return noted;
}

// A session object is changed in place. A token object is changed in the copy read for this call
// and then written back whole, so a failed write leaves only the discarded copy changed.
u32 P11ObjSetAttrs(BlkP11SessionTag* session, u32 slotId, CK_OBJECT_HANDLE handle,
                   const CK_ATTRIBUTE* array, CK_ULONG count) {
  P11Object* object = nullptr;
  bool isCopy = false;
  u32 rv = P11ObjResolve(slotId, session, handle, &object, &isCopy);
  if (rv != 0) return rv;
  const CK_STATE state = session->state;
  CK_ULONG objectClass = 0, subtype = 0;
  P11Template* changes = nullptr;
  if (!P11ObjIsModifiable(object)) {
    rv = CKR_ATTRIBUTE_READ_ONLY;
  } else if (P11ObjIsPrivate(object) && !UserState(state)) {
    // isCopy stands for a token object here, so a read-only session may still change session
    // objects.
    rv = CKR_USER_NOT_LOGGED_IN;
  } else if (isCopy && !ReadWriteState(state)) {
    rv = CKR_SESSION_READ_ONLY;
  } else if (!P11ObjGetClass(object, &objectClass, &subtype)) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    changes = P11TmplNew();
    rv = changes ? P11TmplAddArray(changes, array, count) : CKR_HOST_MEMORY;
    if (rv == 0) rv = P11TmplValidate(changes, objectClass, subtype, P11_TMPL_MODE_MODIFY);
    if (rv == 0) rv = P11TmplMerge(object->tmpl, &changes);
  }
  // Null when a check above refused the call or the merge took the changes over.
  P11TmplFree(changes);
  if (rv == 0 && isCopy) {
    P11Bytes blob;
    rv = P11BlobFromTemplate(object->tmpl, &blob);
    // The cast loses nothing: P11ObjReadToken has already refused handles above 32 bits.
    if (rv == 0) rv = P11TokenObjWrite(slotId, static_cast<u32>(handle), blob.data(), blob.size());
  }
  if (isCopy) P11ObjFree(object);
  return rv;
}

// Compares instead of subtracting, since a 64-bit difference might not fit the s32 result.
s32 P11SessionObjCompare(const void* item, const void* element) {
  const u64 a = static_cast<const P11SessionObj*>(item)->number;
  const u64 b = static_cast<const P11SessionObj*>(element)->number;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Returns the head the caller must store, because the removed entry may have been the first. An
// unknown number leaves the list as it was.
P11List* P11SessionObjRemove(P11List* objects, u64 number) {
  for (P11List* at = objects; at != nullptr; at = at->next) {
    if (EntryOf(at)->number == number) return P11ListRemove(at, FreeEntry);
  }
  return objects;
}

void P11SessionObjFree(P11List* objects) { P11ListFree(objects, FreeEntry); }

P11List* P11SessionObjDropPrivate(P11List* objects) {
  P11List* head = objects;
  P11List* at = objects;
  while (at != nullptr) {
    // Read before the removal, which frees the node.
    P11List* next = at->next;
    if (P11ObjIsPrivate(EntryOf(at)->object)) head = P11ListRemove(at, FreeEntry);
    at = next;
  }
  return head;
}
