// Key objects of the mechanism suites.
#include "P11MechTestKeys.h"

#include <gtest/gtest.h>

namespace p11test {

Attr Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  return {type, std::string(reinterpret_cast<const char*>(&v), sizeof v)};
}
Attr Bool(CK_ATTRIBUTE_TYPE type, bool v) { return {type, std::string(1, v ? '\1' : '\0')}; }
Attr Bytes(CK_ATTRIBUTE_TYPE type, const std::string& v) { return {type, v}; }

BlkP11SessionTag* FakeSession() {
  static BlkP11SlotTag slot;
  static BlkP11SessionTag session{};
  if (session.pSlot == nullptr) {
    slot.u8SlotId = 1;
    slot.sessions.push_back(&session);
    session.pSlot = &slot;
    session.state = CKS_RW_PUBLIC_SESSION;
  }
  return &session;
}

void AddKey(CK_OBJECT_HANDLE h, const std::vector<Attr>& attrs, BlkP11SessionTag* session) {
  const u64 number = h & 0x7FFFFFFFu;
  session->pObjects = P11SessionObjRemove(session->pObjects, number);
  // Node by node, without the checks of an application's template: a key
  // read from a token may hold what no application could create (an empty
  // boolean, for one).
  P11Template* tmpl = P11TmplNew();
  for (const Attr& a : attrs) {
    P11Attribute* node = P11AttrNew(a.type, a.value.data(), a.value.size());
    if (tmpl == nullptr || node == nullptr || P11TmplUpdate(tmpl, node) != CKR_OK) {
      ADD_FAILURE() << "key attribute " << a.type;
      P11AttrFree(node);
    }
  }
  auto* entry = new P11SessionObj{number, new P11Object{tmpl}};
  session->pObjects = P11ListInsert(session->pObjects, entry, P11SessionObjCompare);
}

void ClearKeys(BlkP11SessionTag* session) {
  P11SessionObjFree(session->pObjects);
  session->pObjects = nullptr;
}

}  // namespace p11test
