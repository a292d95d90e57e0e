// What the PIN operations and the dialog-driven operations of the slot layer
// share: the PIN types, the wrong-PIN results and the clearing of an
// application's cached user PIN and fingerprint.
#ifndef SLOT_PIN_INTERNAL_H
#define SLOT_PIN_INTERNAL_H

#include "SlotOps.h"

namespace kvslot {

constexpr u32 kPinUser = 1;
constexpr u32 kPinFinger = 6;
constexpr u32 kPinUserBlock = 17;

// 0xE06163Cx: a wrong PIN with x tries left (0xE06163C0: none left).
bool IsWrongPin(u32 rv);
// A wrong PIN, or a PIN the token reports blocked.
bool ClearsCache(u32 rv);
// Clears the cached types 1 and 6 of an application; their results are not
// the caller's concern.
void ClearUserCache(const SlotTaken& taken, u32 slot, u32 app);

}  // namespace kvslot

#endif
