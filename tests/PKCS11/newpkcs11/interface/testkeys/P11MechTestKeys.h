// Key objects of the mechanism suites: real objects of the object manager
// (a template built from the attributes), kept as session objects of a
// session under a chosen session-object handle.
#ifndef P11_MECH_TEST_KEYS_H
#define P11_MECH_TEST_KEYS_H

#include <string>
#include <vector>

#include "P11Mech.h"

namespace p11test {

struct Attr {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
};
Attr Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
Attr Bool(CK_ATTRIBUTE_TYPE type, bool v);
Attr Bytes(CK_ATTRIBUTE_TYPE type, const std::string& v);

// A session of slot 1, read-write public, for bodies called directly.
BlkP11SessionTag* FakeSession();

// Puts a key under session-object handle h (0x80000000 | number), replacing
// the one there; the session frees it when it goes, or ClearKeys.
void AddKey(CK_OBJECT_HANDLE h, const std::vector<Attr>& attrs,
            BlkP11SessionTag* session = FakeSession());
void ClearKeys(BlkP11SessionTag* session = FakeSession());

}  // namespace p11test

#endif
