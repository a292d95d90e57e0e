// Fingerprint operations of the slot layer: register and remove fingerprints
// of the two fingerprint PIN types (6 the user's, 7 the administrator's) and
// list them with their aliases, each through the card-OS driver with the
// token taken. A handle carries the slot id in bits 0-7 and the application
// index in bits 8-15.
#include <cstring>

#include "CosApdu.h"
#include "KvCore.h"
#include "SlotOps.h"

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kShortRecord = 0xE060300Cu;
constexpr u32 kAlreadyRegistered = 0xE0603109u;
constexpr u32 kFingers = 10;
// Accepted by SlotFpUnregister only; SlotFpRegister refuses it because it is not below kFingers.
constexpr u32 kAllFingers = 255;
// Capacity told to the driver. It exceeds the ten valid fingers, and a larger count is refused in
// Registered.
constexpr u32 kIndexListSize = 16;
constexpr u32 kAliasMax = 16;
// The longest alias and its NUL.
constexpr u32 kAliasField = kAliasMax + 1;
constexpr u32 kAliasRecordSize = 233;
constexpr u32 kAliasRecordSizeAt = 4;

using kvslot::AppOf;
using kvslot::SlotOf;
using Taken = kvslot::SlotTaken;

bool FpType(u32 type) { return type == 6 || type == 7; }

// The registered indices of a type, with the token taken.
u32 Registered(const Taken& taken, u32 handle, u32 type, u8* indices, u32* count) {
  *count = kIndexListSize;
  // count carries the capacity in and the number of indices out. The test after the call keeps
  // Listed and the copy in SlotFpEnum inside the 16-byte array.
  const u32 rv =
      taken.Call<KV_COS(CosFpEnum)>(SlotOf(handle), AppOf(handle), type, indices, count);
  if (rv == KV_OK && *count > kIndexListSize) return COS_ERR_BAD_ANSWER;
  return rv;
}

bool Listed(const u8* indices, u32 count, u32 index) {
  for (u32 i = 0; i < count; ++i)
    if (indices[i] == index) return true;
  return false;
}

}  // namespace

extern "C" {

u32 SlotFpRegister(u32 handle, u32 fpType, u8 finger, u32 flag, const char* alias) {
  if (!FpType(fpType) || !alias || finger >= kFingers) return kBadArgument;
  // Runs before the token is taken; a refusal is returned as it came.
  u32 rv = kvslot::SlotChecks(handle, fpType, finger, flag, alias);
  if (rv != KV_OK) return rv;
  const Taken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  // A bound of 17 tells 16 characters, which pass, from 17 or more, which do not, without scanning
  // further. An empty alias passes.
  if (strnlen(alias, kAliasMax + 1) > kAliasMax) return kBadArgument;
  u8 indices[kIndexListSize] = {};
  u32 count = 0;
  rv = Registered(taken, handle, fpType, indices, &count);
  if (rv != KV_OK) return rv;
  // A registered finger is refused rather than replaced. The list is read under the same taken
  // token as the registration below, so both belong to one operation.
  if (Listed(indices, count, finger)) return kAlreadyRegistered;
  return taken.Call<KV_COS(CosFpRegister)>(SlotOf(handle), AppOf(handle), fpType, u32{finger},
                                           flag, alias);
}

u32 SlotFpUnregister(u32 handle, u32 fpType, u8 finger) {
  // Passes 0 to 9 and 255; 10 to 254 are refused.
  if (!FpType(fpType) || (finger >= kFingers && finger != kAllFingers)) return kBadArgument;
  u32 rv = kvslot::SlotChecks(handle, fpType, finger);
  if (rv != KV_OK) return rv;
  const Taken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  u8 indices[kIndexListSize] = {};
  u32 count = 0;
  rv = Registered(taken, handle, fpType, indices, &count);
  if (rv != KV_OK) return rv;
  // Nothing registered under that index: nothing to send.
  if (count == 0 || (finger != kAllFingers && !Listed(indices, count, finger))) return KV_OK;
  // 255 goes to the driver as a single call, not as a loop over the listed fingers.
  return taken.Call<KV_COS(CosFpUnregister)>(SlotOf(handle), AppOf(handle), fpType,
                                             u32{finger});
}

u32 SlotFpEnum(u32 handle, u32 fpType, u8* fingers, u32* count) {
  if (!count) return kBadArgument;
  const Taken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  u8 indices[kIndexListSize] = {};
  u32 n = 0;
  const u32 rv = Registered(taken, handle, fpType, indices, &n);
  if (rv != KV_OK) return rv;
  // The final 1 is the element size: indices are single bytes, unlike the u32 lists of the file
  // operations.
  return KvGetReturnCount(indices, n, fingers, count, 1);
}

u32 SlotFpEnumAlias(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) {
  if (!FpType(fpType) || !info) return kBadArgument;
  // The caller must fill in the size field at byte 4 beforehand: 232 is refused, 233 or more
  // passes.
  if (kvslot::RecordField<u32>(info, kAliasRecordSizeAt) < kAliasRecordSize) return kShortRecord;
  const Taken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  // The driver writes here first, so a failure leaves the caller's record unchanged.
  u8 record[kAliasRecordSize] = {};
  const u32 rv =
      taken.Call<KV_COS(CosFpEnumAlias)>(SlotOf(handle), AppOf(handle), fpType, record);
  if (rv != KV_OK) return rv;
  const u32 size = kAliasRecordSize;
  // The size field is set after the driver's call, replacing whatever stood there, so the caller
  // reads back 233 even if it announced more room.
  std::memcpy(record + kAliasRecordSizeAt, &size, sizeof size);
  // Copies exactly 233 bytes; anything beyond them in a larger caller's buffer stays untouched.
  std::memcpy(info, record, sizeof record);
  return KV_OK;
}

u32 SlotFpGetAlias(u32 handle, u32 fpType, u32 index, char* alias, u32* length) {
  if (!FpType(fpType) || !length) return kBadArgument;
  // A size query: 17 is answered without taking the token, so it says nothing about whether the
  // alias exists.
  if (!alias) {
    *length = kAliasField;
    return KV_OK;
  }
  const Taken taken(SlotOf(handle));
  if (taken.Result() != KV_OK) return taken.Result();
  char field[kAliasField] = {};
  // Offering 16 of the 17 zeroed bytes keeps the last one zero, so a full 16-character alias is
  // still terminated.
  u32 fieldLen = kAliasMax;  // the NUL of the field stays
  const u32 rv = taken.Call<KV_COS(CosFpGetAlias)>(SlotOf(handle), AppOf(handle), fpType, index,
                                                   field, &fieldLen);
  if (rv != KV_OK) return rv;
  // The length is measured in the field itself, not taken from the driver's fieldLen.
  return KvGetReturnString(field, static_cast<u32>(strnlen(field, kAliasField)), alias, length);
}

}  // extern "C"
