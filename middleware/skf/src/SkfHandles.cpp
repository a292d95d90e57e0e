// Handles and records of the SKF layer: the seven maps, resolution of a
// handle with its token's slot locked, the slot-lock token, the close
// cascades and the close of a single key handle.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SkfState.h"
#include "XSlot.h"

namespace {

using kvskf::MapLock;
using kvskf::TheState;

// Keeps the records behind the SKF handles in one map per kind and finds, locks and closes them. A
// handle carries its kind above bit 24 and an id below it, so the handle alone tells which map to
// search. To resolve one, the slot id is read under the map lock, the slot is locked, and the
// record is looked up again. The slot lock is taken before the map lock, and a caller's token
// remembers that it is held. Closing a device, application or container removes the dependent
// records first and its own last.
constexpr u32 kKindShift = 24;
constexpr u32 kIdMask = 0x00FFFFFFu;
constexpr u32 kLockHeld = 1u;
constexpr u32 kIdentityParam = 12;

// Where each kind keeps its slot id and device handle (a device record is
// its own device).
struct KindLayout {
  size_t slotOffset;
  size_t devOffset;
};
// Indexed by the handle's kind, so the rows must stay in the order of the kind values; a row out
// of place would make SkfHandleResolve read the wrong field of a record.
constexpr KindLayout kLayout[SKF_KINDS] = {
    {offsetof(SkfDevRec, u4SlotId), offsetof(SkfDevRec, u8Handle)},
    {offsetof(SkfAppRec, u4SlotId), offsetof(SkfAppRec, u8DevHandle)},
    {offsetof(SkfCntRec, u4SlotId), offsetof(SkfCntRec, u8DevHandle)},
    {offsetof(SkfHashRec, u4SlotId), offsetof(SkfHashRec, u8DevHandle)},
    {offsetof(SkfSessionKeyRec, u4SlotId), offsetof(SkfSessionKeyRec, u8DevHandle)},
    {offsetof(SkfMacRec, u4SlotId), offsetof(SkfMacRec, u8DevHandle)},
    {offsetof(SkfAgreementRec, u4SlotId), offsetof(SkfAgreementRec, u8DevHandle)},
};

// T must have the width of the field at that offset: u32 for a slot id, u64 for a handle. The copy
// needs neither the record's type nor an aligned address.
template <typename T>
T FieldAt(const void* rec, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const u8*>(rec) + offset, sizeof value);
  return value;
}

// KvListRemoveIf predicate: 0 (remove) when the record's parent field holds
// the handle that the key names.
template <typename Rec, u64 Rec::*Field>
s32 ParentIs(const void* item, const void* key) {
  u64 handle = 0;
  std::memcpy(&handle, key, sizeof handle);
  return static_cast<const Rec*>(item)->*Field == handle ? 0 : 1;
}

// The caller must hold the map lock, as neither this nor RemoveRecord takes it. The field to
// compare is a template argument, so one predicate serves device, application, container and key
// parents.
template <typename Rec, u64 Rec::*Field>
u32 RemoveChildren(u32 kind, u64 parent) {
  KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  return KvListRemoveIf(map, &parent, ParentIs<Rec, Field>);
}

u32 RemoveRecord(u32 kind, u64 handle) {
  KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  return KvListRemove(map, &handle);
}

template <typename Rec>
u32 NewHandle(u32 kind, Rec* rec) {
  if (!rec) return KV_ERR_BAD_ARGUMENT;
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  u32 id = 0;
  u32 rv = KvListNewHandle(map, &id);
  if (rv != KV_OK) return rv;
  const u64 previous = rec->u8Handle;
  // The id's upper eight bits are dropped so that they cannot change the kind: kind 2 with id 5
  // gives 0x02000005. The handle is set before the push, so the record enters the map with it.
  rec->u8Handle = kind << kKindShift | (id & kIdMask);
  rv = KvListPushFront(map, rec);
  // A record that did not get into the map takes back its former handle, so it does not carry one
  // that finds nothing.
  if (rv != KV_OK) rec->u8Handle = previous;
  return rv;
}

}  // namespace

extern "C" {

u32 SkfHandleFromArg(SkfHandleArg arg, SkfHandle* pHandle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(arg);
  // A wider value is refused, not cut: 0x102000005 would otherwise pass as the handle 0x02000005.
  // *pHandle is written on success only.
  if (static_cast<u64>(value) > 0xFFFFFFFFull) return SAR_INVALIDHANDLEERR;
  *pHandle = static_cast<SkfHandle>(value);
  return KV_OK;
}

SkfHandleArg SkfHandleToArg(SkfHandle handle) {
  return reinterpret_cast<SkfHandleArg>(static_cast<uintptr_t>(handle));
}

// Waits without a time limit. The flag is set only when the mutex was obtained, so a caller can
// tell from it whether there is something to release.
u32 SkfLock(u32* pFlag) {
  KV_HANDLE mutex = TheState().mutex;
  if (!mutex) return KV_ERR_BAD_ARGUMENT;
  const u32 rv = KvMutexWait(mutex, KV_INFINITE);
  if (rv == KV_OK && pFlag) *pFlag = 1;
  return rv;
}

// The flag must start at 0: a nonzero value is taken as proof that the caller already holds the
// mutex.
u32 SkfLockOnce(u32* pFlag) {
  if (!pFlag) return SAR_INVALIDPARAMERR;
  if (*pFlag) return KV_OK;
  return SkfLock(pFlag);
}

u32 SkfUnlock(u32* pFlag) {
  KV_HANDLE mutex = TheState().mutex;
  const u32 rv = mutex ? KvMutexRelease(mutex) : KV_ERR_BAD_ARGUMENT;
  // Cleared even when the release failed, unlike the token in SkfDevUnlock, which survives a
  // failed unlock.
  if (pFlag) *pFlag = 0;
  return rv;
}

u32 SkfNewDevHandle(SkfDevRec* rec) { return NewHandle(SKF_KIND_DEVICE, rec); }
u32 SkfNewAppHandle(SkfAppRec* rec) { return NewHandle(SKF_KIND_APP, rec); }
u32 SkfNewCntHandle(SkfCntRec* rec) { return NewHandle(SKF_KIND_CONTAINER, rec); }
u32 SkfNewHashHandle(SkfHashRec* rec) { return NewHandle(SKF_KIND_HASH, rec); }
u32 SkfNewSessionKeyHandle(SkfSessionKeyRec* rec) {
  return NewHandle(SKF_KIND_SESSION_KEY, rec);
}
u32 SkfNewMacHandle(SkfMacRec* rec) { return NewHandle(SKF_KIND_MAC, rec); }
u32 SkfNewAgreementHandle(SkfAgreementRec* rec) { return NewHandle(SKF_KIND_AGREEMENT, rec); }

u32 SkfHandleResolve(SkfHandle handle, u32* pSlotId, u64* pDevHandle, KvList** ppMap) {
  if (handle == 0) return SAR_INVALIDHANDLEERR;
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u32 kind = SKF_HANDLE_KIND(handle);
  // Checked before the kind is used as an index into kLayout.
  if (kind >= SKF_KINDS) return SAR_INVALIDHANDLEERR;
  KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  const u64 key = handle;
  void* rec = nullptr;
  const u32 rv = KvListFind(map, &key, &rec);
  if (rv == KV_ERR_NOT_FOUND) return SAR_INVALIDHANDLEERR;
  if (rv != KV_OK) return rv;
  // The values are copied out while the map lock is held. The record's address is not handed out,
  // since without the slot lock the record may be closed by the time the caller uses it.
  if (pSlotId) *pSlotId = FieldAt<u32>(rec, kLayout[kind].slotOffset);
  if (pDevHandle) *pDevHandle = FieldAt<u64>(rec, kLayout[kind].devOffset);
  if (ppMap) *ppMap = map;
  return KV_OK;
}

u32 SkfHandleGetSlot(SkfHandle handle, u32* pSlotId) {
  return SkfHandleResolve(handle, pSlotId, nullptr, nullptr);
}

// The token must start at 0. Once it is marked held the call succeeds without looking at slotId,
// so one token serves one slot. Slot 3 gives 0x03000001; the id has to fit in eight bits to come
// back whole in SkfDevUnlock.
u32 SkfDevLock(u32 slotId, u32 timeoutMs, SkfLockToken* pToken) {
  if (!pToken) return SAR_INVALIDPARAMERR;
  if (*pToken & kLockHeld) return KV_OK;
  const u32 rv = XSlotLockTimeout(slotId, timeoutMs);
  if (rv != KV_OK) return rv;
  *pToken = slotId << kKindShift | kLockHeld;
  return KV_OK;
}

// Looks the handle up only after the slot is locked, because it may have been closed during the
// wait. When the look-up fails the slot stays locked and the token says so: the caller must
// release it on errors too.
u32 SkfDevLockAndFind(u32 slotId, KvList* map, SkfHandle handle, u32 timeoutMs, void** ppRec,
                      SkfLockToken* pToken) {
  u32 rv = SkfDevLock(slotId, timeoutMs, pToken);
  if (rv != KV_OK) return rv;
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u64 key = handle;
  void* rec = nullptr;
  rv = KvListFind(map, &key, &rec);
  if (rv == KV_ERR_NOT_FOUND) return SAR_INVALIDHANDLEERR;
  if (rv != KV_OK) return rv;
  if (ppRec) *ppRec = rec;
  return KV_OK;
}

u32 SkfDevUnlock(SkfLockToken* pToken) {
  if (!pToken) return SAR_INVALIDPARAMERR;
  if (*pToken & kLockHeld) {
    const u32 rv = XSlotUnlock(*pToken >> kKindShift);
    // The token is kept when the unlock fails, so it still names the held slot. A token of 0 has
    // nothing to unlock and succeeds.
    if (rv != KV_OK) return rv;
  }
  *pToken = 0;
  return KV_OK;
}

u32 SkfGetDevIdentity(u32 slotId, u64* pIdentity) {
  // Zeroed first, so that an answer shorter than eight bytes leaves defined bytes in the rest.
  u8 identity[8] = {};
  u32 length = sizeof identity;
  const u32 rv = XSlotGetParamEx(slotId, kIdentityParam, identity, &length, 0);
  if (rv != KV_OK) return rv;
  std::memcpy(pIdentity, identity, sizeof *pIdentity);
  return KV_OK;
}

// A handle of another kind may yield a slot in the first step, but is then refused because the
// device map does not hold it. Errors after the slot was locked leave the token held.
u32 SkfResolveDevice(SkfHandle handle, u32 checkIdentity, u32 timeoutMs, SkfDevRec** ppRec,
                     SkfLockToken* pToken) {
  u32 slotId = 0;
  u32 rv = SkfHandleGetSlot(handle, &slotId);
  if (rv != KV_OK) return rv;
  void* found = nullptr;
  rv = SkfDevLockAndFind(slotId, SkfMapOf(SKF_KIND_DEVICE), handle, timeoutMs, &found, pToken);
  if (rv != KV_OK) return rv;
  SkfDevRec* rec = static_cast<SkfDevRec*>(found);
  if (checkIdentity) {
    u64 identity = 0;
    rv = SkfGetDevIdentity(slotId, &identity);
    if (rv != KV_OK) return rv;
    // The slot may now hold another token than the one the record was made for; the handle must
    // not reach that one.
    if (identity != rec->u8Identity) return SAR_DEVICE_REMOVED;
  }
  if (ppRec) *ppRec = rec;
  return KV_OK;
}

u32 SkfResolveObject(SkfHandle handle, u32 checkIdentity, void** ppRec, SkfLockToken* pToken) {
  u32 slotId = 0;
  u64 devHandle = 0;
  KvList* map = nullptr;
  u32 rv = SkfHandleResolve(handle, &slotId, &devHandle, &map);
  if (rv != KV_OK) return rv;
  void* rec = nullptr;
  rv = SkfDevLockAndFind(slotId, map, handle, KV_INFINITE, &rec, pToken);
  if (rv != KV_OK) return rv;
  if (checkIdentity) {
    void* found = nullptr;
    // The token is already held, so this takes no second slot lock and only finds the device
    // record.
    rv = SkfDevLockAndFind(slotId, SkfMapOf(SKF_KIND_DEVICE), static_cast<SkfHandle>(devHandle),
                           KV_INFINITE, &found, pToken);
    if (rv != KV_OK) return rv;
    const SkfDevRec* dev = static_cast<const SkfDevRec*>(found);
    if (dev->u4SlotId != slotId) return SAR_INVALIDHANDLEERR;
    u64 identity = 0;
    rv = SkfGetDevIdentity(slotId, &identity);
    if (rv != KV_OK) return rv;
    if (identity != dev->u8Identity) return SAR_DEVICE_REMOVED;
  }
  if (ppRec) *ppRec = rec;
  return KV_OK;
}

// The device's own record goes last: if a step fails, the handle still resolves and the close can
// be repeated for what is left.
u32 SkfCloseDevHandle(SkfHandle handle) {
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u64 h = handle;
  u32 rv = RemoveChildren<SkfAgreementRec, &SkfAgreementRec::u8DevHandle>(SKF_KIND_AGREEMENT, h);
  if (rv == KV_OK) rv = RemoveChildren<SkfMacRec, &SkfMacRec::u8DevHandle>(SKF_KIND_MAC, h);
  if (rv == KV_OK)
    rv = RemoveChildren<SkfSessionKeyRec, &SkfSessionKeyRec::u8DevHandle>(SKF_KIND_SESSION_KEY,
                                                                           h);
  if (rv == KV_OK) rv = RemoveChildren<SkfHashRec, &SkfHashRec::u8DevHandle>(SKF_KIND_HASH, h);
  if (rv == KV_OK)
    rv = RemoveChildren<SkfCntRec, &SkfCntRec::u8DevHandle>(SKF_KIND_CONTAINER, h);
  if (rv == KV_OK) rv = RemoveChildren<SkfAppRec, &SkfAppRec::u8DevHandle>(SKF_KIND_APP, h);
  if (rv == KV_OK) rv = RemoveRecord(SKF_KIND_DEVICE, h);
  return rv;
}

// Hash records have no step here and stay in their map; the device's cascade removes them.
u32 SkfCloseAppHandle(SkfHandle handle) {
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u64 h = handle;
  u32 rv = RemoveChildren<SkfAgreementRec, &SkfAgreementRec::u8AppHandle>(SKF_KIND_AGREEMENT, h);
  if (rv == KV_OK) rv = RemoveChildren<SkfMacRec, &SkfMacRec::u8AppHandle>(SKF_KIND_MAC, h);
  if (rv == KV_OK)
    rv = RemoveChildren<SkfSessionKeyRec, &SkfSessionKeyRec::u8AppHandle>(SKF_KIND_SESSION_KEY,
                                                                           h);
  if (rv == KV_OK)
    rv = RemoveChildren<SkfCntRec, &SkfCntRec::u8AppHandle>(SKF_KIND_CONTAINER, h);
  if (rv == KV_OK) rv = RemoveRecord(SKF_KIND_APP, h);
  return rv;
}

u32 SkfCloseCntHandle(SkfHandle handle) {
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const u64 h = handle;
  // The agreements go first; their failure does not stop the rest.
  (void)RemoveChildren<SkfAgreementRec, &SkfAgreementRec::u8CntHandle>(SKF_KIND_AGREEMENT, h);
  u32 rv = RemoveChildren<SkfMacRec, &SkfMacRec::u8CntHandle>(SKF_KIND_MAC, h);
  if (rv == KV_OK)
    rv = RemoveChildren<SkfSessionKeyRec, &SkfSessionKeyRec::u8CntHandle>(SKF_KIND_SESSION_KEY,
                                                                           h);
  if (rv == KV_OK) rv = RemoveRecord(SKF_KIND_CONTAINER, h);
  return rv;
}

u32 SkfCloseKeyHandle(SkfHandle handle) {
  SkfLockToken token = 0;
  void* rec = nullptr;
  // Resolved without the identity check, so the close does not depend on the token still being the
  // one recorded.
  u32 rv = SkfResolveObject(handle, 0, &rec, &token);
  if (rv == KV_OK) {
    const u64 h = handle;
    switch (SKF_HANDLE_KIND(handle)) {
      case SKF_KIND_SESSION_KEY: {
        // A key kept on the host only has no token key to destroy.
        const u64 slotKey = static_cast<SkfSessionKeyRec*>(rec)->u8SlotKey;
        if (slotKey != 0) rv = XSlotSKeyDestroy(slotKey);
        // When the token refuses, the record stays and the handle can be closed again. The map
        // lock is taken only after the token call, so other threads' look-ups do not wait for the
        // token.
        if (rv != KV_OK) break;
        MapLock lock;
        rv = lock.Result();
        if (rv == KV_OK)
          rv = RemoveChildren<SkfMacRec, &SkfMacRec::u8KeyHandle>(SKF_KIND_MAC, h);
        if (rv == KV_OK) rv = RemoveRecord(SKF_KIND_SESSION_KEY, h);
        break;
      }
      case SKF_KIND_HASH: {
        SkfHashRec* hash = static_cast<SkfHashRec*>(rec);
        if (hash->u4SlotHash != 0) {
          (void)XSlotHashRelease(hash->u4SlotHash);
          // Cleared so that a second close, after a failed removal of the record, does not release
          // the same hash twice.
          hash->u4SlotHash = 0;
        }
        MapLock lock;
        rv = lock.Result();
        if (rv == KV_OK) rv = RemoveRecord(SKF_KIND_HASH, h);
        break;
      }
      case SKF_KIND_MAC:
      case SKF_KIND_AGREEMENT: {
        MapLock lock;
        rv = lock.Result();
        if (rv == KV_OK) rv = RemoveRecord(SKF_HANDLE_KIND(handle), h);
        break;
      }
      // Device, application and container handles resolve too, but are refused here: they have
      // their own close functions with cascades.
      default: rv = SAR_INVALIDHANDLEERR;
    }
  }
  (void)SkfMapError("SkfCloseHandle", rv, &token);
  return rv;
}

}  // extern "C"
