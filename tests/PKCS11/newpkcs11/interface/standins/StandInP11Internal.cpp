// Test-only stand-ins of the object manager's session objects
// (pending_p11_functions.txt).
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Slot.h"

void P11SessionObjFree(P11List*) {}
P11List* P11SessionObjDropPrivate(P11List* objects) { return objects; }
