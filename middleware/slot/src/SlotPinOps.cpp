// PIN operations of the slot layer with PIN values given by the caller: the
// unblock (with the SO PIN or through the remote authority), and what the
// verification and change (SlotPinVerify.cpp) share. An unblock clears the
// application's cached PIN; every PIN block is wiped before the call returns.
#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "SlotFunList.h"
#include "SlotOps.h"
#include "SlotPinInternal.h"

using namespace kvslot;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
constexpr u32 kBlockedStatus = 0xE0616983u;

// Offsets of the remote-unblock record as the driver reads it.
constexpr size_t kRemoteKind = 0;
constexpr size_t kRemoteData = 16;
constexpr size_t kRemoteDataLen = 24;
constexpr size_t kRemoteSecond = 32;
constexpr size_t kRemoteSecondLen = 40;

}  // namespace

u32 kvslot::ToBlock(const SlotTaken& taken, u32 slot, u32* type, const u8* pin, u32 length,
                    PinBlock* block) {
  block->length = kPinBlockSize;
  const u32 rv = taken.Call<KV_COS(CosPinToBlock)>(slot, type, pin, length, block->bytes.value,
                                                   &block->length);
  if (rv != KV_OK) return rv;
  return block->length <= kPinBlockSize ? KV_OK : COS_ERR_BAD_ANSWER;
}

bool kvslot::IsWrongPin(u32 rv) { return (rv & 0xFFFFFFF0u) == 0xE06163C0u; }

bool kvslot::ClearsCache(u32 rv) { return IsWrongPin(rv) || rv == kBlockedStatus; }

void kvslot::ClearUserCache(const SlotTaken& taken, u32 slot, u32 app) {
  (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinUser);
  (void)taken.Call<KV_COS(CosPinCacheClear)>(slot, app, kPinFinger);
}

extern "C" {


u32 SlotUnblockPinEx(u32 handle, u32 derive, const u8* soPin, u32 soLength, const u8* newPin,
                     u32 newLength) {
  const u32 slot = SlotOf(handle);
  const u32 app = AppOf(handle);
  u32 rv = SlotChecks(handle, derive, soPin, soLength, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (!soPin || soLength == 0 || !newPin || newLength == 0) return kBadArgument;
  PinBlock soBlock;
  PinBlock newBlock;
  u32 soType = derive ? 2u : 18u;
  rv = ToBlock(taken, slot, &soType, soPin, soLength, &soBlock);
  if (rv != KV_OK) return rv;
  u32 newType = derive ? kPinUser : kPinUserBlock;
  rv = ToBlock(taken, slot, &newType, newPin, newLength, &newBlock);
  if (rv != KV_OK) return rv;
  rv = taken.Call<KV_COS(CosUnblockPin)>(slot, app, static_cast<const u8*>(soBlock.bytes.value),
                                         soBlock.length,
                                         static_cast<const u8*>(newBlock.bytes.value),
                                         newBlock.length);
  if (rv == KV_OK) ClearUserCache(taken, slot, app);
  return rv;
}

u32 SlotUnblockPin(u32 handle, const u8* soPin, u32 soLength, const u8* newPin, u32 newLength) {
  return SlotUnblockPinEx(handle, 1, soPin, soLength, newPin, newLength);
}

u32 SlotUnblockPinRemote(u32 handle, const BlkRemoteUnblockTag* request, u32 derive,
                         const u8* newPin, u32 newLength) {
  const u32 slot = SlotOf(handle);
  const u32 app = AppOf(handle);
  u32 rv = SlotChecks(handle, request, derive, newPin, newLength);
  if (rv != KV_OK) return rv;
  const SlotTaken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (!request || !newPin || newLength == 0) return kBadArgument;
  const u32 kind = RecordField<u32>(request, kRemoteKind);
  const bool data = RecordField<const void*>(request, kRemoteData) && RecordField<u32>(request, kRemoteDataLen);
  if (kind == 1) {
    BlkProfileTag* profile = nullptr;
    rv = LoadProfile(&profile);
    if (rv != KV_OK) return rv;
    if (!data || newLength > profile->u4UserPinMaxLen) return kBadArgument;
  } else if (kind == 0) {
    if (!data || !RecordField<const void*>(request, kRemoteSecond) ||
        RecordField<u32>(request, kRemoteSecondLen) == 0)
      return kBadArgument;
  } else {
    return kBadArgument;
  }
  // The driver enciphers the new PIN for the token itself (kind 1) and
  // refuses the kind it does not serve.
  rv = taken.Call<KV_COS(CosUnblockPinRemote)>(slot, app, static_cast<const void*>(request),
                                               newPin, newLength);
  if (rv == KV_OK) ClearUserCache(taken, slot, app);
  return rv;
}


}  // extern "C"
