// Templates: one inline attribute node per type, the newest at the head;
// the accepted-type rule and the class scans of caller arrays.
#include <cstdlib>
#include <cstring>

#include "P11Frame.h"
#include "P11TmplMem.h"

using p11::FreeAttributeData;
using p11::ReadUlong;

namespace {

// Keeps a template as a linked list with at most one node per attribute type, and reads class
// information from templates and caller arrays. Array adds, copies and merges all go through
// P11TmplUpdate, which puts the new node at the head and then drops an older one of the same type,
// so lookups can stop at the first hit. A template owns its attributes and frees them on removal,
// unless the attribute has moved to another template or stays in use at the head. Caller arrays
// are checked on their way in by P11TmplAddArray; P11TmplUpdate itself does not check types or
// lengths.
P11Attribute* AttributeOf(const P11List* node) { return static_cast<P11Attribute*>(node->data); }

bool IsBoolType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_SENSITIVE: case CKA_ENCRYPT: case CKA_DECRYPT:
    case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER: case CKA_VERIFY:
    case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE: case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE: case CKA_MODIFIABLE:
    case CKA_ALWAYS_AUTHENTICATE:
      return true;
    default:
      return false;
  }
}

bool IsUlongType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN: case CKA_VALUE_BITS:
      return true;
    default:
      // The vendor number comes from a table lookup at run time, so it cannot be a case label.
      return type == p11::Vendor(P11_VENDOR_WORD_CKA_SM2_KEY_BITS);
  }
}

// A caller's attribute as it enters a template: fixed-size types carry
// exactly their size, and a length needs its bytes.
CK_RV CheckCallerAttribute(const CK_ATTRIBUTE& a) {
  if (!P11TmplCheckType(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a.ulValueLen != 0 && a.pValue == nullptr) return CKR_ARGUMENTS_BAD;
  if (P11LengthTooLong(a.ulValueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // A null value of length 0 passes the pointer test above, so this line also turns away an empty
  // boolean.
  if (IsBoolType(a.type) && a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (IsUlongType(a.type) && a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// The class scan shared by object creation and search: class and subtype
// from an array, the later key or certificate type winning.
CK_RV ScanArrayClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* objectClass,
                     CK_ULONG* subtype, bool* hasSubtype) {
  *objectClass = 0xFFFFFFFFUL;
  *subtype = 0xFFFFFFFFUL;
  *hasSubtype = false;
  // The outputs already hold 0xFFFFFFFF here, so an empty array still reports neither class nor
  // subtype.
  if (array == nullptr || count == 0) return CKR_TEMPLATE_INCOMPLETE;
  bool hasClass = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = array[i];
    if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE && a.type != CKA_CERTIFICATE_TYPE) continue;
    if (a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a.pValue == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG value;
    // Copied bytewise because a caller's pValue need not be aligned for a CK_ULONG.
    std::memcpy(&value, a.pValue, sizeof value);
    if (a.type == CKA_CLASS) {
      *objectClass = value;
      hasClass = true;
    } else {
      *subtype = value;
      *hasSubtype = true;
    }
  }
  return hasClass ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

}  // namespace

extern "C" {

// Accepts a type inside one of the closed ranges, from CKA_VENDOR_DEFINED upward, or equal to a
// listed vendor number. For example, 0x10C ends the range that starts at 0x100 and passes, while
// 0x10D lies in no range and is left to the vendor loop.
CK_BBOOL P11TmplCheckType(CK_ATTRIBUTE_TYPE type) {
  struct Range {
    CK_ATTRIBUTE_TYPE first, last;
  };
  static const Range kAccepted[] = {
      {0x0, 0x3},     {0x10, 0x12},   {0x80, 0x82},   {0x100, 0x10C}, {0x110, 0x111},
      {0x120, 0x128}, {0x130, 0x132}, {0x160, 0x165}, {0x170, 0x170}, {0x180, 0x181},
      {CKA_ALWAYS_AUTHENTICATE, CKA_ALWAYS_AUTHENTICATE},
  };
  if (type >= CKA_VENDOR_DEFINED) return CK_TRUE;
  for (const Range& r : kAccepted) {
    if (type >= r.first && type <= r.last) return CK_TRUE;
  }
  // Only types below CKA_VENDOR_DEFINED get this far, so the loop matters just for table numbers
  // under that bound.
  for (u32 word = P11_VENDOR_WORD_CKA_SM2_CURVE; word <= P11_VENDOR_WORD_CKA_SM2_KEY_BITS; ++word) {
    if (type == p11::Vendor(word)) return CK_TRUE;
  }
  return CK_FALSE;
}

P11Template* P11TmplNew(void) {
  return static_cast<P11Template*>(std::calloc(1, sizeof(P11Template)));
}

// The template takes ownership only on CKR_OK. A different attribute of the same type is freed, so
// a pointer that P11TmplFind returned for it must not be used afterwards.
CK_RV P11TmplUpdate(P11Template* tmpl, P11Attribute* attribute) {
  if (tmpl == nullptr || attribute == nullptr) return CKR_FUNCTION_FAILED;
  // The new node goes in first, so a failed allocation leaves the template
  // as it was (the caller keeps the attribute).
  P11List* head = P11ListInsert(tmpl->head, attribute, nullptr);
  if (head == nullptr) return CKR_HOST_MEMORY;
  tmpl->head = head;
  // The search starts behind the new node, which would otherwise match itself. It stops at the
  // first hit because earlier updates left no second node of that type, and because the removed
  // node can no longer supply its next link.
  for (P11List* at = head->next; at != nullptr; at = at->next) {
    if (AttributeOf(at)->type == attribute->type) {
      // A node given again only moves to the head.
      tmpl->head = P11ListRemove(at, AttributeOf(at) == attribute ? nullptr : FreeAttributeData);
      break;
    }
  }
  return CKR_OK;
}

// Entries are checked and added one by one without rollback: if the second of three fails, the
// first stays in the template. When a type occurs twice, the later entry replaces the earlier one.
CK_RV P11TmplAddArray(P11Template* tmpl, const CK_ATTRIBUTE* array, CK_ULONG count) {
  if (tmpl == nullptr || (array == nullptr && count != 0)) return CKR_FUNCTION_FAILED;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CheckCallerAttribute(array[i]);
    if (rv != CKR_OK) return rv;
    rv = p11::TakeInto(tmpl, P11AttrNew(array[i].type, array[i].pValue, array[i].ulValueLen));
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The attribute handed back still belongs to the template and must not be freed by the caller. A
// null found turns the call into a plain presence test.
CK_BBOOL P11TmplFind(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type, P11Attribute** found) {
  if (found != nullptr) *found = nullptr;
  if (tmpl == nullptr) return CK_FALSE;
  for (P11List* at = tmpl->head; at != nullptr; at = at->next) {
    if (AttributeOf(at)->type == type) {
      if (found != nullptr) *found = AttributeOf(at);
      return CK_TRUE;
    }
  }
  return CK_FALSE;
}

// Removing a type that is not there, or from a null template, also counts as success.
CK_RV P11TmplRemoveType(P11Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  if (tmpl == nullptr) return CKR_OK;
  for (P11List* at = tmpl->head; at != nullptr; at = at->next) {
    if (AttributeOf(at)->type == type) {
      tmpl->head = P11ListRemove(at, FreeAttributeData);
      break;
    }
  }
  return CKR_OK;
}

CK_RV P11TmplRequire(const P11Template* tmpl, P11TmplMode mode) {
  if (mode == P11_TMPL_MODE_CREATE && !P11TmplFind(tmpl, CKA_CLASS, nullptr)) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return CKR_OK;
}

// Every array entry must be present with equal length and bytes, while further attributes of the
// template are ignored. An empty array therefore matches any template that is not null.
CK_BBOOL P11TmplMatch(const CK_ATTRIBUTE* array, CK_ULONG count, const P11Template* tmpl) {
  if (tmpl == nullptr) return CK_FALSE;
  if (count == 0) return CK_TRUE;
  if (array == nullptr) return CK_FALSE;
  for (CK_ULONG i = 0; i < count; ++i) {
    P11Attribute* have = nullptr;
    if (!P11TmplFind(tmpl, array[i].type, &have)) return CK_FALSE;
    if (!p11::SameValue(have->pValue, have->ulValueLen, array[i].pValue, array[i].ulValueLen)) {
      return CK_FALSE;
    }
  }
  return CK_TRUE;
}

// Adds fresh attributes to what the destination already holds, replacing equal types. Each goes in
// at the head, so source order A, B arrives as B, A. A failure midway leaves the earlier copies in
// place.
CK_RV P11TmplCopy(P11Template* destination, const P11Template* source) {
  // A template copied into itself would replace the node in hand.
  if (destination == nullptr || source == nullptr || destination == source) {
    return CKR_FUNCTION_FAILED;
  }
  for (P11List* at = source->head; at != nullptr; at = at->next) {
    const P11Attribute* a = AttributeOf(at);
    CK_RV rv = p11::TakeInto(destination, P11AttrNew(a->type, a->pValue, a->ulValueLen));
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Once past the argument checks, the source is consumed whatever the result: it is freed and the
// caller's pointer is cleared, so the caller must not free it again.
CK_RV P11TmplMerge(P11Template* destination, P11Template** source) {
  if (destination == nullptr || source == nullptr) return CKR_FUNCTION_FAILED;
  P11Template* from = *source;
  if (from == nullptr) return CKR_OK;
  // A template merged into itself would free the nodes it moves.
  if (from == destination) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  // After a failed update the loop keeps running, now only to free the remaining nodes. A moved
  // attribute has its node's data pointer cleared first, or the removal would free what the
  // destination now owns.
  while (from->head != nullptr) {
    P11List* node = from->head;
    if (rv == CKR_OK) {
      rv = P11TmplUpdate(destination, AttributeOf(node));
      if (rv == CKR_OK) node->data = nullptr;  // moved
    }
    from->head = P11ListRemove(node, FreeAttributeData);
  }
  std::free(from);
  *source = nullptr;
  return rv;
}

CK_RV P11TmplDropUnchanged(const P11Template* tmpl, P11Template* newTemplate) {
  if (tmpl == nullptr || newTemplate == nullptr) return CKR_FUNCTION_FAILED;
  P11List* at = newTemplate->head;
  while (at != nullptr) {
    // Saved before the removal, which frees the current node.
    P11List* next = at->next;
    const P11Attribute* a = AttributeOf(at);
    P11Attribute* have = nullptr;
    if (P11TmplFind(tmpl, a->type, &have) &&
        p11::SameValue(have->pValue, have->ulValueLen, a->pValue, a->ulValueLen)) {
      newTemplate->head = P11ListRemove(at, FreeAttributeData);
    }
    at = next;
  }
  return CKR_OK;
}

CK_BBOOL P11TmplGetClass(const P11Template* tmpl, CK_ULONG* objectClass, CK_ULONG* subtype) {
  CK_ULONG cls = 0xFFFFFFFFUL, sub = 0xFFFFFFFFUL;
  bool found = false;
  if (tmpl != nullptr) {
    for (P11List* at = tmpl->head; at != nullptr; at = at->next) {
      const P11Attribute* a = AttributeOf(at);
      CK_ULONG value;
      // A value whose length is not exactly that of a CK_ULONG is skipped as if absent, not
      // reported as an error.
      if (!ReadUlong(a, &value)) continue;
      if (a->type == CKA_CLASS) {
        cls = value;
        found = true;
      } else if (a->type == CKA_CERTIFICATE_TYPE || a->type == CKA_KEY_TYPE) {
        sub = value;
      }
    }
  }
  if (objectClass != nullptr) *objectClass = cls;
  if (subtype != nullptr) *subtype = sub;
  return found ? CK_TRUE : CK_FALSE;
}

// Gives the size P11TmplFlatten needs, one header per attribute plus its value. With the 24-byte
// header, values of 1 and 8 bytes make 25 + 32 = 57.
CK_ULONG P11TmplFlatSize(const P11Template* tmpl) {
  CK_ULONG size = 0;
  if (tmpl == nullptr) return 0;
  for (P11List* at = tmpl->head; at != nullptr; at = at->next) {
    size += AttributeOf(at)->ulValueLen + P11_TMPL_RECORD_HEADER;
  }
  return size;
}

void P11TmplFree(P11Template* tmpl) {
  if (tmpl == nullptr) return;
  P11ListFree(tmpl->head, FreeAttributeData);
  std::free(tmpl);
}

// A class alone is enough only for certificates, which default to X.509, and for data objects,
// whose subtype stays 0xFFFFFFFF. Any other class needs a key or certificate type in the array.
CK_RV P11AttrArrayClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* objectClass,
                        CK_ULONG* subtype) {
  if (objectClass == nullptr || subtype == nullptr) return CKR_FUNCTION_FAILED;
  bool hasSubtype = false;
  CK_RV rv = ScanArrayClass(array, count, objectClass, subtype, &hasSubtype);
  if (rv != CKR_OK || hasSubtype) return rv;
  if (*objectClass == CKO_CERTIFICATE) {
    *subtype = CKC_X_509;
    return CKR_OK;
  }
  return *objectClass == CKO_DATA ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

CK_RV P11AttrArrayFindClass(const CK_ATTRIBUTE* array, CK_ULONG count, CK_ULONG* objectClass,
                            CK_ULONG* subtype) {
  if (objectClass == nullptr || subtype == nullptr) return CKR_FUNCTION_FAILED;
  bool hasSubtype = false;
  // The scan can fail after storing a class, for instance when a valid CKA_CLASS is followed by a
  // CKA_KEY_TYPE of wrong length, so the class is reset on error. The subtype is left as the scan
  // set it.
  CK_RV rv = ScanArrayClass(array, count, objectClass, subtype, &hasSubtype);
  // Without a readable class the search runs without a class filter.
  if (rv != CKR_OK) *objectClass = 0xFFFFFFFFUL;
  return rv;
}

}  // extern "C"
