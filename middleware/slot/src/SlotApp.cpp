// Application operations of the slot layer: list, open, create, delete,
// close and describe a token's applications (through the card-OS driver, or
// as marker files on device type 1), and the ids behind a slot handle. A
// handle carries the slot id in bits 0-7, the application index in bits 8-15
// and a container id in bits 16-31.
#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvProfileHooks.h"
#include "SlotAppInternal.h"
#include "SlotAppMarkers.h"
#include "SlotCos.h"
#include "SlotLayer.h"
#include "SlotOps.h"

using kvslot::CosCall;

namespace {

// SlotGetIdViaHandle answers this for its own argument checks, where the other operations here
// answer KV_ERR_SLOT_BAD_ARGUMENT.
constexpr u32 kBadIdArgument = 0xE0600007u;
constexpr u32 kBadAnswer = 0xE0602001u;  // the token's list is not a list of names
constexpr u32 kNameMax = 32;
constexpr u32 kAppListMax = 8449;
constexpr u32 kUserPinMax = 64;
// Tokens of this device type show their applications as marker files; every
// other type keeps real applications in the card-OS driver.
constexpr u32 kDeviceTypeMarkers = 1;

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::SlotOf;

// A name of 1 to 32 characters.
bool NameFits(const char* name) {
  if (!name) return false;
  // The scan stops after 33 characters, so a longer or unterminated name yields 33 and is refused
  // without reading further.
  const size_t length = strnlen(name, kNameMax + 1);
  return length >= 1 && length <= kNameMax;
}

// Names that begin with the reserved prefix belong to the library itself.
bool Reserved(const BlkProfileTag& profile, const char* name, size_t length) {
  // A non-zero profile flag lifts the reservation, and every name then counts as ordinary.
  if (profile.u4AllowReservedName) return false;
  const size_t prefix = strnlen(profile.szReservedAppPrefix, sizeof profile.szReservedAppPrefix);
  // An empty prefix would match every name in the comparison, so it reserves nothing. The length
  // test keeps memcmp inside a name shorter than the prefix.
  return prefix > 0 && length >= prefix &&
         std::memcmp(name, profile.szReservedAppPrefix, prefix) == 0;
}

using kvslot::SlotTaken;

// Reads through the taken token, so callers check Result() first.
bool Markers(const SlotTaken& token) { return token.Token()->u4DeviceKind == kDeviceTypeMarkers; }

// Copies a list of NUL-terminated names without the reserved ones. An empty name or the end of the
// length closes the input. With the prefix "RES", the bytes "A\0RES1\0B\0\0" become "A\0B\0\0".
u32 CleanAppList(const BlkProfileTag& profile, const u8* list, u32 length, std::vector<u8>* out) {
  out->clear();
  u32 at = 0;
  while (at < length && list[at] != 0) {
    // The search is bounded by what is left of the list, so a last name without its NUL is a bad
    // answer and not a read past the end.
    const void* end = std::memchr(list + at, 0, length - at);
    if (!end) return kBadAnswer;
    const u32 nameLength = static_cast<u32>(static_cast<const u8*>(end) - (list + at));
    if (nameLength > kNameMax) return kBadAnswer;
    const char* name = reinterpret_cast<const char*>(list + at);
    if (!Reserved(profile, name, nameLength))
      out->insert(out->end(), list + at, list + at + nameLength + 1);
    at += nameLength + 1;
  }
  // The closing NUL is added only after at least one name; a list with nothing left has zero
  // bytes, not a lone NUL.
  if (!out->empty()) out->push_back(0);
  return KV_OK;
}

}  // namespace

extern "C" {

// A null list is accepted when its length is 0 and gives an empty result. The filtering is done in
// a local copy, so a malformed list is refused before KvGetReturnData is reached.
u32 SlotAppListClean(const u8* list, u32 length, u8* out, u32* pOutLength) {
  if ((!list && length) || !pOutLength) return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  u32 rv = kvslot::LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  std::vector<u8> clean;
  rv = CleanAppList(*profile, list, length, &clean);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(clean.data(), static_cast<u32>(clean.size()), out, pOutLength);
}

u32 SlotAppEnum(u32 slot, u8* names, u32* length) {
  if (!length) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (Markers(token)) {
    BlkProfileTag* profile = nullptr;
    const u32 rv = kvslot::LoadProfile(&profile);
    return rv != KV_OK ? rv : kvslot::MarkerAppEnum(*profile, slot, names, length);
  }
  std::vector<u8> list(kAppListMax);
  u32 listLength = kAppListMax;
  const u32 rv = CosCall<PFN_CosAppEnum>(token.Cos(), COS_FUN_INDEX_CosAppEnum, slot, list.data(),
                                         &listLength);
  if (rv != KV_OK) return rv;
  // The driver reports the length itself; it must lie within the buffer before the list is walked
  // with it.
  if (listLength > list.size()) return kBadAnswer;
  return SlotAppListClean(list.data(), listLength, names, length);
}

u32 SlotAppOpen(u32 slot, const char* name, u32* appHandle) {
  if (!NameFits(name) || !appHandle) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (Markers(token)) {
    BlkProfileTag* profile = nullptr;
    const u32 rv = kvslot::LoadProfile(&profile);
    return rv != KV_OK ? rv : kvslot::MarkerAppOpen(*profile, slot, name, appHandle);
  }
  // The driver's application index becomes bits 8-15 of the handle: slot 3 with index 2 gives
  // 0x0203. The mask keeps a larger index out of the container bits.
  u32 index = 0;
  const u32 rv = CosCall<PFN_CosAppOpen>(token.Cos(), COS_FUN_INDEX_CosAppOpen, slot, name, &index);
  if (rv != KV_OK) return rv;
  *appHandle = SlotOf(slot) | (index & 0xFFu) << 8;
  return KV_OK;
}

u32 SlotAppCreate(u32 slot, const char* name, const u8* soPin, u32 soLength, u32 soRetries,
                  const u8* userPin, u32 userLength, u32 userRetries, u32 rights, u32* appHandle) {
  // The checks receive the caller's arguments before any validation here, so pointers may still be
  // null and lengths out of range at this point.
  u32 rv = kvslot::SlotChecks(slot, name, soPin, soLength, soRetries, userPin, userLength,
                              userRetries, rights, appHandle);
  if (rv != KV_OK) return rv;
  // Only the marker-file applications of device type 1 may come without a
  // name (the token is then initialised alone).
  if ((name && !NameFits(name)) || !appHandle || !userPin || userLength < 1 ||
      userLength > kUserPinMax)
    return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkProfileTag* profile = nullptr;
  rv = kvslot::LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  // NameFits has already limited the name to 32 characters, so the bounded length is its full
  // length. A null name has nothing to compare.
  if (name && Reserved(*profile, name, strnlen(name, kNameMax))) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // This branch comes before the profile's PIN limits and the demand for a name and an SO PIN,
  // because marker applications may lack both. The rights are not passed on.
  if (Markers(token))
    return kvslot::MarkerAppCreate(*profile, slot, name, soPin, soLength, soRetries, userPin,
                                   userLength, userRetries, appHandle);
  // A real application needs a name and both PINs, with lengths inside the profile's ranges; the
  // earlier limit of 64 on the user PIN still applies.
  if (!name || !soPin || soLength < profile->u4SoPinMinLen || soLength > profile->u4SoPinMaxLen ||
      userLength < profile->u4UserPinMinLen || userLength > profile->u4UserPinMaxLen)
    return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 index = 0;
  rv = CosCall<PFN_CosAppCreate>(token.Cos(), COS_FUN_INDEX_CosAppCreate, slot, name, soPin,
                                 soLength, soRetries, userPin, userLength, userRetries, rights,
                                 &index);
  if (rv != KV_OK) return rv;
  *appHandle = SlotOf(slot) | (index & 0xFFu) << 8;
  return KV_OK;
}

u32 SlotAppDelete(u32 slot, const char* name) {
  if (!NameFits(name)) return KV_ERR_SLOT_BAD_ARGUMENT;
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (Markers(token)) {
    BlkProfileTag* profile = nullptr;
    const u32 rv = kvslot::LoadProfile(&profile);
    return rv != KV_OK ? rv : kvslot::MarkerAppDelete(*profile, slot, name);
  }
  // Opening first makes a missing application fail before the deletion.
  u32 index = 0;
  u32 rv = CosCall<PFN_CosAppOpen>(token.Cos(), COS_FUN_INDEX_CosAppOpen, slot, name, &index);
  if (rv != KV_OK) return rv;
  rv = CosCall<PFN_CosAppDelete>(token.Cos(), COS_FUN_INDEX_CosAppDelete, slot, name);
  if (rv != KV_OK) return rv;
  // The notification follows only a successful deletion, and its result becomes the operation's
  // result. A non-zero return can therefore come after the application is gone.
  return CosCall<PFN_CosNotifyChange>(token.Cos(), COS_FUN_INDEX_CosNotifyChange, slot,
                                      SLOT_EVENT_APP_DELETED);
}

// There is no marker branch: handles of marker applications carry index 0, so closing one reaches
// the driver as application 0.
u32 SlotAppClose(u32 appHandle) {
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return CosCall<PFN_CosAppClose>(token.Cos(), COS_FUN_INDEX_CosAppClose, slot, AppOf(appHandle));
}

// No size is passed with the record, so the caller must provide room for all that the driver
// writes.
u32 SlotAppGetInfo(u32 appHandle, void* info) {
  if (!info) return KV_ERR_SLOT_BAD_ARGUMENT;
  const u32 slot = SlotOf(appHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return CosCall<PFN_CosAppGetInfo>(token.Cos(), COS_FUN_INDEX_CosAppGetInfo, slot,
                                    AppOf(appHandle), static_cast<u8*>(info));
}

// Kind 0 asks for the slot id, 1 for the application id and 2 for the container id. Mode 1 is
// required for kind 2; for the other kinds modes 0 and 1 act alike. The handle 0x00050203 splits
// into slot 3, application index 2 and container 5.
u32 SlotGetIdViaHandle(u32 handle, u32 mode, u32 kind, u32* id) {
  if (!id || (mode != 0 && mode != 1)) return kBadIdArgument;
  if (kind > 2 || (kind == 2 && mode != 1)) return kBadIdArgument;
  const u32 slot = SlotOf(handle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // The slot id comes from the handle alone, yet it is given only once the token has been taken,
  // so a slot that cannot be taken fails here too.
  if (kind == 0) {
    *id = slot;
    return KV_OK;
  }
  const u32 index = kind == 1 ? COS_FUN_INDEX_CosGetAppId : COS_FUN_INDEX_CosGetCntId;
  // The driver's table entry is tested first, so a driver without this operation gives kErrNoHook.
  if (!token.Cos().apfnOps[index]) return kvslot::kErrNoHook;
  if (kind == 1) return CosCall<PFN_CosGetAppId>(token.Cos(), index, slot, AppOf(handle), id);
  return CosCall<PFN_CosGetCntId>(token.Cos(), index, slot, AppOf(handle), CntOf(handle), id);
}

}  // extern "C"
