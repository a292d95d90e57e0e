// Key objects of the mechanism suites: a template built by hand, registered
// under a handle that the stand-in object resolution answers (a copy for a
// token handle, the object itself for a session handle).
#ifndef P11_MECH_TEST_KEYS_H
#define P11_MECH_TEST_KEYS_H

#include <string>
#include <utility>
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

// Registers a key under handle h; every key goes at the end of the test
// (ClearKeys).
void AddKey(CK_OBJECT_HANDLE h, const std::vector<Attr>& attrs);
void ClearKeys();
// Token copies resolved and not yet freed.
int LiveCopies();

// A session record for bodies that only pass it along.
inline BlkP11SessionTag* FakeSession() {
  static char record[8];
  return reinterpret_cast<BlkP11SessionTag*>(record);
}

// Records of the families whose bodies come later: the stand-in init answers
// CKR_OK and counts its calls.
int& StandInInitCalls();

}  // namespace p11test

#endif
