// What the PIN operations and the dialog-driven operations of the slot layer
// share: the PIN types, the wrong-PIN results and the clearing of an
// application's cached user PIN and fingerprint.
#ifndef SLOT_PIN_INTERNAL_H
#define SLOT_PIN_INTERNAL_H

#include <cstring>

#include "KvWiped.h"
#include "SlotOps.h"
#include "SlotPinCacheInternal.h"

namespace kvslot {

constexpr u32 kPinUser = 1;
constexpr u32 kPinFinger = 6;
constexpr u32 kPinUserBlock = 17;
constexpr u32 kPinBlockSize = 64;

// A cache record as the driver hands it out: its cipher length is used only
// when it fits the record's field in whole cipher blocks, and a record past
// its deadline holds nothing.
struct CacheRecord {
  kv::Wiped<u8[SLOT_PIN_CACHE_RECORD_SIZE]> bytes;
  u32 Length() const {
    u32 length = 0;
    std::memcpy(&length, bytes.value, 4);
    return length;
  }
  u32 Deadline() const {
    u32 deadline = 0;
    std::memcpy(&deadline, bytes.value + SLOT_PIN_CACHE_DEADLINE_AT, 4);
    return deadline;
  }
  bool Usable() const {
    const u32 length = Length();
    return length != 0 && length <= SLOT_PIN_CACHE_CIPHER_MAX && length % 8 == 0;
  }
  bool Live() const { return Usable() && SlotDeadlineExpired(Deadline()) == 0; }
};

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
