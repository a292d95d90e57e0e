// PKCS#11 slots: the slot records, the binding of the slot layer, its device
// events and the slot list.
#include "P11Slot.h"

#include <cstring>
#include <new>

#include "KvNoDestroy.h"
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Token.h"
#include "SlotLayer.h"
#include "XSlot.h"

namespace {

kv::NoDestroy<std::array<BlkP11SlotTag, P11_SLOT_COUNT>> g_slotRecords;

bool g_slotLayerBound = false;  // guarded by the library mutex

}  // namespace

std::array<BlkP11SlotTag, P11_SLOT_COUNT>& P11SlotTable = *g_slotRecords;
P11InheritedState P11Inherited;

u32 P11SlotLayerInit(void) {
  if (g_slotLayerBound) return 0;
  u32 rv = P11AppCacheCreate();
  if (rv != 0) return rv;
  rv = XSlotLibInit();
  if (rv != 0) return rv;
  g_slotLayerBound = true;
  return 0;
}

u32 P11SlotLayerFinal(void) {
  if (!g_slotLayerBound) return 0;
  (void)P11UnregSlotEvent();
  // The cached applications of a slot whose lock is free are closed here:
  // the slot layer's last stop may come only at the library's unload (the
  // SKF interface of the process still started). Those of a slot whose lock
  // another process holds are left to that stop, which gives them back
  // without waiting for it.
  (void)P11AppCacheFree();
  (void)XSlotLibFinal();
  g_slotLayerBound = false;
  return 0;
}

void P11SlotLayerForget(void) {
  // A thread the child does not have may have been changing the records or
  // the caches at the fork: they are neither read nor freed. Their bytes are
  // kept, so that what they point to stays reachable, and fresh records and
  // caches take their place; nothing reaches the token. The records are
  // reached through their own storage, not P11SlotTable: a fork of another
  // thread while the library's load runs its initialisers runs this step
  // before that reference is bound.
  std::array<BlkP11SlotTag, P11_SLOT_COUNT>& records = *g_slotRecords;
  std::memcpy(P11Inherited.records, static_cast<const void*>(records.data()), sizeof records);
  for (BlkP11SlotTag& record : records) new (&record) BlkP11SlotTag();
  P11Inherited.appCache = P11AppCache;
  P11Inherited.cntCache = P11CntCache;
  P11AppCache = nullptr;
  P11CntCache = nullptr;
  // The binding the parent counted stays counted: the child's own binding
  // never ends the slot layer's copy of the parent's token objects.
  g_slotLayerBound = false;
}

u32 P11RegSlotEvent(u32 (*callback)(u32 slot, u32 event)) {
  return XSlotRegDevEventCallback(P11_SLOT_EVENT_CALLBACK, 1, callback);
}

u32 P11UnregSlotEvent(void) {
  return XSlotRegDevEventCallback(P11_SLOT_EVENT_CALLBACK, 0, nullptr);
}

u32 P11OnSlotEvent(u32 slotId, u32 event) {
  if (slotId < 1 || slotId > P11_SLOT_COUNT) return 0;
  bool mutexTaken = false;
  bool deviceTaken = false;
  // A finalisation that has begun frees every record itself.
  if (P11Lock(false, 0, &mutexTaken, &deviceTaken) != CKR_OK) return 0;
  BlkP11SlotTag& record = P11SlotTable[slotId - 1];
  if (event == P11_EVENT_INSERTED) {
    record.u8Event.store(P11_EVENT_INSERTED);
  } else if (event == P11_EVENT_REMOVED) {
    P11SlotRemoved(slotId);
  }
  (void)P11Unlock(0, mutexTaken, deviceTaken);
  return 0;
}

void P11SlotRemoved(u32 slotId) {
  if (slotId < 1 || slotId > P11_SLOT_COUNT) return;
  BlkP11SlotTag& record = P11SlotTable[slotId - 1];
  P11SlotRecFree(&record);
  record.u8SlotId = slotId;
  record.u8Event.store(P11_EVENT_REMOVED);
  P11AppCacheDropSlot(slotId);
}

u32 P11EnumSlots(bool presentOnly, CK_SLOT_ID* ids, CK_ULONG* pCount) {
  u32 found[P11_SLOT_COUNT];
  u32 count = P11_SLOT_COUNT;
  const u32 rv = XSlotList(presentOnly ? 1u : 0u, found, &count);
  if (rv != 0) return rv;
  if (pCount == nullptr) return 0;
  if (count > P11_SLOT_COUNT) count = P11_SLOT_COUNT;
  if (ids == nullptr) {
    *pCount = count;
    return 0;
  }
  if (count > *pCount) {
    *pCount = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (u32 i = 0; i < count; ++i) ids[i] = found[i];
  *pCount = count;
  return 0;
}

u32 P11FillSlotRecord(BlkP11SlotTag*, u32 slotId) {
  u32 rv = XSlotLock(slotId);
  if (rv != 0) return rv;
  BlkSlotInfoTag scratch{};
  rv = XSlotGetInfo(slotId, &scratch);
  (void)XSlotUnlock(slotId);
  return rv;
}

u32 P11CheckSlot(CK_SLOT_ID slotId, BlkP11SlotTag** ppRecord, u32* pIndex) {
  if (slotId < 1 || slotId > P11_SLOT_COUNT) return CKR_SLOT_ID_INVALID;
  const u32 index = static_cast<u32>(slotId - 1);
  BlkP11SlotTag* record = &P11SlotTable[index];
  if (ppRecord != nullptr) *ppRecord = record;
  if (pIndex != nullptr) *pIndex = index;
  if (record->u1Filled == 0 && P11FillSlotRecord(record, static_cast<u32>(slotId)) == 0) {
    record->u8SlotId = slotId;
    record->u1Filled = 1;
    record->u8Event.store(P11_EVENT_NONE);
  }
  return 0;
}

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return P11Run("C_GetSlotList", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID ids[P11_SLOT_COUNT];
    CK_ULONG count = P11_SLOT_COUNT;
    rv = P11EnumSlots(tokenPresent != CK_FALSE, ids, &count);
    if (rv != CKR_OK) return rv;
    if (count == 0) {
      *pulCount = 0;
      return CKR_OK;
    }
    for (CK_ULONG i = 0; i < count; ++i)
      if (ids[i] >= 1 && ids[i] <= P11_SLOT_COUNT) P11SlotTable[ids[i] - 1].u8SlotId = ids[i];
    if (pSlotList == nullptr) {
      *pulCount = count;
      return CKR_OK;
    }
    if (*pulCount < count) {
      *pulCount = count;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < count; ++i) pSlotList[i] = ids[i];
    *pulCount = count;
    return CKR_OK;
  });
}

}  // extern "C"
