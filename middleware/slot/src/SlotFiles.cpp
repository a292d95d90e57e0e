// File and object-file operations of the slot layer: the token's files by
// id or by name, the object files in which stored objects live, and the
// translation of object handles. Each checks its arguments, takes the token
// and calls one operation of the card-OS driver with the slot id and, where
// the handle carries one, the application index.
#include <cstring>
#include <new>
#include <vector>

#include "KvCore.h"
#include "SlotOps.h"

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::SlotOf;
using kvslot::SlotTaken;

namespace {

// SlotCheckFileName enforces this limit by asking strnlen for one character more than it allows.
constexpr u32 kNameMax = 32;
// Entries in the local arrays of SlotFileEnum and SlotObjectList. The driver is told this
// capacity, and a count above it is answered with kBadAnswer instead of being copied.
constexpr u32 kListMax = 512;
constexpr u32 kFileNameArea = 33;
// Equal to kListMax * kFileNameArea + 1, that is 512 * 33 + 1.
constexpr u32 kNamesArea = 16897;
constexpr u32 kBadAnswer = 0xE0602001u;
constexpr u32 kNotOffered = 0xE0603001u;
constexpr u32 kDeviceType2 = 2;
// The kind and the top four handle bits that belong together: SlotObjectParseHandle turns a top of
// 9 into this kind, and SlotObjectGetHandle accepts no other kind.
constexpr u32 kExtendedKind = 0x80000001u;
constexpr u32 kExtendedTop = 0x9u;
constexpr u32 kPrivateKind = 0x8000u;
constexpr u32 kPrivateBit = 0x10000u;

// A file or object name of 1 to 32 characters.
bool SlotCheckFileName(const char* name) {
  if (!name) return false;
  // The bound of 33 keeps the scan from running on through an unterminated name: 32 characters
  // give 32 and pass, while 33 or more give 33 and fail. An empty name gives 0 and fails too.
  const size_t n = strnlen(name, kNameMax + 1);
  return n >= 1 && n <= kNameMax;
}

bool FileKindFits(u32 kind) { return kind == 1 || kind == 2; }

// 0x8000 and 0x8004 are kinds 0 and 4 with kPrivateKind set, the same two values that
// SlotObjectParseHandle can build from a handle.
bool ObjectKindFits(u32 kind) { return kind <= 4 || kind == 0x8000u || kind == 0x8004u; }

// Reads the token object, so the caller must have seen KV_OK from Result() first.
bool DeviceType2(const SlotTaken& token) { return token.Token()->u4DeviceKind == kDeviceType2; }

// Takes the slot's token and calls one driver operation with the slot id.
template <typename Fn, u32 Index, typename... Args>
u32 OnToken(u32 slot, Args... args) {
  // A named local, so the token stays taken until the driver call has returned. The arguments are
  // passed by value, which means pointers reach the driver unchanged and it writes straight into
  // whatever they point to.
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  return token.Call<Fn, Index>(slot, args...);
}

}  // namespace

extern "C" {

u32 SlotFileCreate(u32 slot, const void* attr, u32 value) {
  if (!attr || value == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  // The kind is the first u32 of the caller's record, so attr must point to at least four readable
  // bytes.
  const u32 kind = kvslot::RecordField<u32>(attr, 0);
  if (!FileKindFits(kind)) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileCreate)>(slot, attr, value);
}

u32 SlotFileDelete(u32 handle, u32 fileId) {
  return OnToken<KV_COS(CosFileDelete)>(SlotOf(handle), AppOf(handle), fileId);
}

u32 SlotFileFind(u32 slot, u32 fileId, void* out) {
  if (!out) return KV_ERR_SLOT_BAD_ARGUMENT;
  // Only the low 16 bits of the id reach the driver: 0x00012345 is looked up as 0x2345.
  // SlotFileGetAttr passes its id whole.
  return OnToken<KV_COS(CosFileFind)>(slot, fileId & 0xFFFFu, out);
}

u32 SlotFileGetAttr(u32 slot, u32 fileId, void* attr) {
  if (!attr) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileGetAttr)>(slot, fileId, attr);
}

u32 SlotFileRead(u32 handle, u32 fileId, u8* buffer, u32 offset, u32 length) {
  // The offset is not checked here; whether offset and length fit the file is left to the driver's
  // answer.
  if (!buffer || length == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileRead)>(SlotOf(handle), AppOf(handle), fileId, buffer, offset,
                                      length);
}

u32 SlotFileWrite(u32 handle, u32 fileId, const u8* data, u32 offset, u32 length) {
  if (!data || length == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileWrite)>(SlotOf(handle), AppOf(handle), fileId, data, offset,
                                       length);
}

u32 SlotObjectRead(u32 handle, u32 object, u8* buffer, u32* length) {
  // Only the length pointer is required. A null buffer is passed on to the driver, unlike in
  // SlotFileRead.
  if (!length) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosObjectRead)>(SlotOf(handle), AppOf(handle), object, buffer, length);
}

u32 SlotObjectWrite(u32 handle, u32 object, const u8* data, u32 length) {
  if (!data || length == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosObjectWrite)>(SlotOf(handle), AppOf(handle), object, data, length);
}

u32 SlotFileCreateViaName(u32 slot, const char* name, u32 size, u32 kind, u32* fileId) {
  if (!SlotCheckFileName(name) || size == 0 || !fileId || !FileKindFits(kind))
    return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileCreateViaName)>(slot, name, size, kind, fileId);
}

u32 SlotFileEnum(u32 slot, u32 kind, u32* fileIds, u32* count) {
  if (!count || !FileKindFits(kind)) return KV_ERR_SLOT_BAD_ARGUMENT;
  // The driver fills a local array, so a failed call or an impossible count leaves the caller's
  // array and count as they were.
  u32 ids[kListMax] = {};
  u32 n = kListMax;
  const u32 rv = OnToken<KV_COS(CosFileEnum)>(slot, kind, ids, &n);
  if (rv != KV_OK) return rv;
  // n went in as the capacity and came back as the driver's count. Without this test a count above
  // 512 would make the copy below read past ids.
  if (n > kListMax) return kBadAnswer;
  return KvGetReturnCount(ids, n, fileIds, count, sizeof(u32));
}

u32 SlotFileGetName(u32 handle, u32 fileId, char* name, u32* length) {
  if (!length) return KV_ERR_SLOT_BAD_ARGUMENT;
  // One byte larger than the longest name that SlotCheckFileName accepts, and zeroed before the
  // driver writes to it.
  u8 area[kFileNameArea] = {};
  u32 n = sizeof area;
  const u32 rv =
      OnToken<KV_COS(CosFileGetName)>(SlotOf(handle), AppOf(handle), fileId, area, &n);
  if (rv != KV_OK) return rv;
  if (n > sizeof area) return kBadAnswer;
  return KvGetReturnData(area, n, name, length);
}

u32 SlotObjectList(u32 handle, u32 kind, u32* objects, u32* count) {
  if (!count) return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 handles[kListMax] = {};
  u32 n = kListMax;
  // The kind goes to the driver unchecked, whereas SlotFileEnum refuses kinds other than 1 and 2
  // itself.
  const u32 rv =
      OnToken<KV_COS(CosObjectList)>(SlotOf(handle), AppOf(handle), kind, handles, &n);
  if (rv != KV_OK) return rv;
  if (n > kListMax) return kBadAnswer;
  return KvGetReturnCount(handles, n, objects, count, sizeof(u32));
}

u32 SlotObjectCreate(u32 handle, u32 kind, u32 size, u32* object) {
  if (!ObjectKindFits(kind)) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosObjectCreate)>(SlotOf(handle), AppOf(handle), kind, size, object);
}

u32 SlotObjectDelete(u32 handle, u32 object) {
  return OnToken<KV_COS(CosObjectDelete)>(SlotOf(handle), AppOf(handle), object);
}

u32 SlotObjectGetKeyPairId(u32 cntHandle, u32 keySpec, u32* publicKey, u32* privateKey,
                           u32* certificate) {
  const u32 slot = SlotOf(cntHandle);
  // OnToken does not serve here, because whether keySpec is valid depends on the device kind,
  // which is known only once the token is taken. A token that cannot be taken is therefore
  // reported before a bad keySpec.
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  // A keySpec of 0 passes KeySpecFits or, failing that, is let through on device kind 2 alone.
  if (!kvslot::KeySpecFits(keySpec) && !(keySpec == 0 && DeviceType2(token)))
    return KV_ERR_SLOT_BAD_ARGUMENT;
  // Collected locally so that each output may be null and none is written when the driver fails.
  u32 values[3] = {};
  const u32 rv = token.Call<KV_COS(CosObjectGetKeyPairId)>(
      slot, AppOf(cntHandle), CntOf(cntHandle), keySpec, &values[0], &values[1], &values[2]);
  if (rv != KV_OK) return rv;
  if (publicKey) *publicKey = values[0];
  if (privateKey) *privateKey = values[1];
  if (certificate) *certificate = values[2];
  return KV_OK;
}

u32 SlotFileCreateViaNameEx(u32 appHandle, const char* name, u32 size, u32 readRights,
                            u32 writeRights, u32* fileId) {
  if (!SlotCheckFileName(name) || size == 0 || !fileId) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileCreateViaNameEx)>(SlotOf(appHandle), AppOf(appHandle), name, size,
                                                 readRights, writeRights, fileId);
}

u32 SlotFileGetAttrEx(u32 appHandle, u32 fileId, void* attr) {
  if (!attr) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileGetAttrEx)>(SlotOf(appHandle), AppOf(appHandle), fileId, attr);
}

u32 SlotFileFindEx(u32 appHandle, const char* name, u32* fileId) {
  if (!SlotCheckFileName(name) || !fileId) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosFileFindEx)>(SlotOf(appHandle), AppOf(appHandle), name, fileId);
}

u32 SlotFileEnumName(u32 appHandle, char* names, u32* length) {
  if (!length) return KV_ERR_SLOT_BAD_ARGUMENT;
  // Nearly 17 KB, so it is taken from the heap rather than the stack as the smaller areas are. The
  // allocation failure is caught here because an exception must not leave a function with C
  // linkage.
  std::vector<u8> area;
  try {
    area.assign(kNamesArea, 0);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  u32 n = kNamesArea;
  const u32 rv = OnToken<KV_COS(CosFileEnumName)>(SlotOf(appHandle), AppOf(appHandle),
                                                  area.data(), &n);
  if (rv != KV_OK) return rv;
  if (n > kNamesArea) return kBadAnswer;
  return KvGetReturnData(area.data(), n, names, length);
}

u32 SlotObjectFilter(u32 appHandle, u32 kind, u32* objects, u32* count) {
  // Both pointers are required because they go to the driver as they are, without the local array
  // and count test of SlotObjectList.
  if (!objects || !count) return KV_ERR_SLOT_BAD_ARGUMENT;
  return OnToken<KV_COS(CosObjectFilter)>(SlotOf(appHandle), AppOf(appHandle), kind, objects,
                                          count);
}

u32 SlotObjectGetCntHandle(u32 appHandle, u32 object, u32* cntHandle, u32* keySpec) {
  const u32 slot = SlotOf(appHandle);
  const u32 app = AppOf(appHandle);
  u32 id = 0;
  u32 spec = 0;
  const u32 rv = OnToken<KV_COS(CosObjectGetCntHandle)>(slot, app, object, &id, &spec);
  if (rv != KV_OK) return rv;
  // Shifts bind tighter than the ors, so slot 2, application 1 and id 3 give 0x00030102. Slot and
  // application keep the positions they have in appHandle, with the id above them from bit 16.
  if (cntHandle) *cntHandle = slot | app << 8 | id << 16;
  if (keySpec) *keySpec = spec;
  return KV_OK;
}

u32 SlotObjectGetHandle(u32 appHandle, u32 kind, u32 id, u32* object) {
  const SlotTaken token(SlotOf(appHandle));
  if (token.Result() != KV_OK) return token.Result();
  // The device kind is tested before the arguments, so other devices answer kNotOffered even to a
  // bad kind or a null object. The driver is not called: the token is taken only to learn the
  // kind.
  if (!DeviceType2(token)) return kNotOffered;
  if (kind != kExtendedKind || !object) return KV_ERR_SLOT_BAD_ARGUMENT;
  *object = kExtendedTop << 28 | AppOf(appHandle) << 20 | (id & 0x0FFFFFFFu);
  return KV_OK;
}

// Splits a handle by its bits alone, without asking the driver whether the object exists. For slot
// 2, 0x40110007 has top 4 and the private bit set, giving kind 0x8004, the whole handle as id, and
// application handle 0x0102.
u32 SlotObjectParseHandle(u32 slot, u32 object, u32* kind, u32* id, u32* appHandle) {
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (!DeviceType2(token)) return kNotOffered;
  u32 k = object >> 28;
  u32 i = object;
  // With bit 31 set the top four bits are 8 to 15, of which only 9 is accepted: 0xA0000000 is
  // refused.
  if (object & 0x80000000u) {
    if (k != kExtendedTop) return KV_ERR_SLOT_BAD_ARGUMENT;
    k = kExtendedKind;
    // Only here does the id lose its top four bits; in the other branches it is the complete
    // handle.
    i = object & 0x0FFFFFFFu;
  } else if ((k == 0 || k == 4) && (object & kPrivateBit)) {
    // Kinds 0 and 4 become 0x8000 and 0x8004. Other kinds keep their value even when bit 16 is
    // set.
    k |= kPrivateKind;
  }
  if (kind) *kind = k;
  if (id) *id = i;
  // Bits 20-27 of the object hold the application index, which moves to bits 8-15 above the slot
  // id.
  if (appHandle) *appHandle = slot | ((object >> 20) & 0xFFu) << 8;
  return KV_OK;
}

}  // extern "C"
