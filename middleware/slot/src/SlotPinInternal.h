// What the PIN operations and the dialog-driven operations of the slot layer
// share: the PIN types, the wrong-PIN results and the clearing of an
// application's cached user PIN and fingerprint.
#ifndef SLOT_PIN_INTERNAL_H
#define SLOT_PIN_INTERNAL_H

#include "KvWiped.h"
#include "SlotOps.h"

namespace kvslot {

constexpr u32 kPinUser = 1;
constexpr u32 kPinFinger = 6;
constexpr u32 kPinUserBlock = 17;
constexpr u32 kPinBlockSize = 64;

// A PIN block of the driver, wiped whatever way the scope ends.
struct PinBlock {
  kv::Wiped<u8[kPinBlockSize]> bytes;
  u32 length = kPinBlockSize;
};

// The driver's PIN block of a PIN; the type may come back rewritten (17 as
// 1, 18 as 2). A block longer than its buffer is refused.
u32 ToBlock(const SlotTaken& taken, u32 slot, u32* type, const u8* pin, u32 length,
            PinBlock* block);

// 0xE06163Cx: a wrong PIN with x tries left (0xE06163C0: none left).
bool IsWrongPin(u32 rv);
// A wrong PIN, or a PIN the token reports blocked.
bool ClearsCache(u32 rv);
// Clears the cached types 1 and 6 of an application; their results are not
// the caller's concern.
void ClearUserCache(const SlotTaken& taken, u32 slot, u32 app);

}  // namespace kvslot

#endif
