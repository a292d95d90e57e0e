// Stand-ins of the slot layer's PIN verification, change, PIN information and
// PIN cache for the hook-body suites: the handlers the suites install and the
// script (StandInSlot.h) answer in their place. A file of its own, so that programs that link the
// slot layer's real operations before these stand-ins never take it.
#include "KvCore.h"
#include "SlotFunList.h"
#include "SlotStandIns.h"
#include "StandInRecorder.h"
#include "StandInSlot.h"

namespace {

constexpr u32 kNotSupported = 0xE0600013u;

template <u32 Index, typename... Args>
u32 Handler(Args... args) {
  using Fn = typename kvtest::SlotEntryType<Index>::Fn;
  const auto handler = reinterpret_cast<Fn>(g_kvSlotStandInHandlers[Index]);
  return handler ? handler(args...) : kNotSupported;
}

}  // namespace

extern "C" {

u32 SlotVerifyPin(u32 handle, u32 pinType, const u8* pin, u32 length) {
  return Handler<SLOT_FUN_INDEX_SlotVerifyPin>(handle, pinType, pin, length);
}

u32 SlotChangePin(u32 handle, u32 pinType, const u8* oldPin, u32 oldLength, const u8* newPin,
                  u32 newLength) {
  return Handler<SLOT_FUN_INDEX_SlotChangePin>(handle, pinType, oldPin, oldLength, newPin,
                                               newLength);
}

u32 SlotGetPinInfo(u32 handle, u32 pinType, u32* maxTries, u32* triesLeft, u32* isDefault) {
  return Handler<SLOT_FUN_INDEX_SlotGetPinInfo>(handle, pinType, maxTries, triesLeft, isDefault);
}

u32 SlotPinCacheStore(BlkTokenObjTag*, u32, u32, const u8*, u32) {
  return StandInRecord("SlotPinCacheStore");
}

u32 SlotPinCacheDecrypt(u32, const u8*, u32, u8* out, u32* pOutLen) {
  const u32 rv = StandInRecord("SlotPinCacheDecrypt");
  const std::string& block = standin::Slot().decryptedBlock;
  if (block.empty()) return rv;
  return KvGetReturnData(block.data(), static_cast<u32>(block.size()), out, pOutLen);
}

}  // extern "C"
