// What the slot operations share: the pre-checks, the token taken for the
// length of a scope with its card-OS operations, and slot-handle fields.
#ifndef SLOT_OPS_H
#define SLOT_OPS_H

#include <cstring>

#include "KvProfileHooks.h"
#include "SlotCos.h"
#include "SlotLayer.h"

namespace kvslot {

constexpr u32 kErrNoHook = 0xE0600003u;

inline u32 SlotOf(u32 handle) { return handle & 0xFFu; }
inline u32 AppOf(u32 handle) { return (handle >> 8) & 0xFFu; }
// The driver's container id of a container handle.
inline u32 CntOf(u32 handle) { return handle >> 16; }
// Key spec 1 the exchange pair, 2 the signature pair.
inline bool KeySpecFits(u32 keySpec) { return keySpec == 1 || keySpec == 2; }

// SlotPreCheck, then the build's pre-check hook with the operation's own
// arguments (an empty hook: 0xE0600003).
template <typename... Args>
u32 SlotChecks(Args... args) {
  const u32 rv = SlotPreCheck();
  if (rv != KV_OK) return rv;
  const auto hook = g_stProfileHooks.stSlot.pfnSlotHookPreCheck;
  return hook ? hook(args...) : kErrNoHook;
}

// A field of a caller's record, read whatever its alignment.
template <typename T>
T RecordField(const void* record, size_t at) {
  T value{};
  std::memcpy(&value, static_cast<const u8*>(record) + at, sizeof value);
  return value;
}

// The slot's token, taken on construction and given back on every path.
class SlotTaken {
 public:
  explicit SlotTaken(u32 slot) : rv_(SlotTokenGet(slot, &token_)) {
    if (rv_ != KV_OK) token_ = nullptr;
  }
  // mode 1 collects the token's events as SlotTokenGet does; 0 does not.
  SlotTaken(u32 slot, u32 mode) : rv_(SlotTokenAcquire(slot, mode, &token_, SLOT_WAIT_FOREVER)) {
    if (rv_ != KV_OK) token_ = nullptr;
  }
  ~SlotTaken() {
    if (token_) SlotTokenRelease(token_);
  }
  SlotTaken(const SlotTaken&) = delete;
  SlotTaken& operator=(const SlotTaken&) = delete;
  u32 Result() const { return rv_; }
  BlkTokenObjTag* Token() const { return token_; }
  const BlkCosFunListTag& Cos() const { return token_->stCosFunList; }
  template <typename Fn, u32 Index, typename... Args>
  u32 Call(Args... args) const {
    return CosCall<Fn>(token_->stCosFunList, Index, args...);
  }

 private:
  BlkTokenObjTag* token_ = nullptr;
  u32 rv_;
};

}  // namespace kvslot

#define KV_COS(name) PFN_##name, COS_FUN_INDEX_##name

#endif
