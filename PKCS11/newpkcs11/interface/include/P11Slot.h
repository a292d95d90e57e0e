/* PKCS#11 slots: the record of each of the 32 slots of the slot layer (slot
 * id n of PKCS#11 is slot id n of the slot layer), the binding of the slot
 * layer, its device events, and the bodies of the slot and token functions. */
#ifndef P11_SLOT_H
#define P11_SLOT_H

#include <array>
#include <atomic>
#include <vector>

#include "KvList.h"
#include "KvTypes.h"
#include "P11Services.h"
#include "P11Types.h"

struct BlkP11SessionTag;

#define P11_SLOT_COUNT 32u
/* Device events as the slot layer delivers them and as a record keeps the
 * one not yet reported. */
#define P11_EVENT_NONE 0u
#define P11_EVENT_INSERTED 1u
#define P11_EVENT_REMOVED 2u
/* The index of the slot layer's device-event callback that the interface
 * registers. */
#define P11_SLOT_EVENT_CALLBACK 2u

/* One record per slot id (index = id - 1); guarded by the library mutex. */
struct BlkP11SlotTag {
  u64 u8SlotId = 0;
  /* CK_USER_TYPE of the last successful C_Login on this slot. */
  u64 u8LoginUserType = 0;
  /* The SO PIN of the last SO login, enciphered under the PIN key. */
  u8* pCachedPin = nullptr;
  u8 u1CachedPinLen = 0;
  u8* pPinKey = nullptr;
  u8 u1PinKeyLen = 0;
  /* The slot's sessions, sorted by handle; each record owned here. */
  std::vector<BlkP11SessionTag*> sessions;
  /* The last device event not yet reported by C_WaitForSlotEvent. */
  std::atomic<u64> u8Event{0};
  /* 1 once P11CheckSlot read the slot's information. */
  u8 u1Filled = 0;
};

/* Never destroyed: calls still running while the process ends use them. */
extern std::array<BlkP11SlotTag, P11_SLOT_COUNT>& P11SlotTable;

/* Creates the caches and binds the slot function list (once). */
u32 P11SlotLayerInit(void);
/* Unregisters the event callback, closes and frees the caches, unbinds. */
u32 P11SlotLayerFinal(void);
/* In a forked child: leaves the slot records and the caches inherited from
 * the parent untouched (neither read nor freed, nothing reaches the token),
 * puts fresh ones in their place and forgets the binding, which stays
 * counted in the slot layer. */
void P11SlotLayerForget(void);
/* What a forked child left untouched: the bytes of the inherited records and
 * the inherited caches (kept so that what they point to stays reachable). */
struct P11InheritedState {
  alignas(BlkP11SlotTag) unsigned char records[sizeof(BlkP11SlotTag) * P11_SLOT_COUNT];
  KvList* appCache;
  KvList* cntCache;
};
extern P11InheritedState P11Inherited;
u32 P11RegSlotEvent(u32 (*callback)(u32 slot, u32 event));
u32 P11UnregSlotEvent(void);
/* The device-event callback (index 2). */
u32 P11OnSlotEvent(u32 slotId, u32 event);
/* A slot whose token went: its sessions end, the removal waits for
 * C_WaitForSlotEvent. Under the library mutex. */
void P11SlotRemoved(u32 slotId);

/* SlotList with presentOnly; output-buffer rule with CKR_BUFFER_TOO_SMALL. */
u32 P11EnumSlots(bool presentOnly, CK_SLOT_ID* ids, CK_ULONG* pCount);
/* 0x3 outside 1..32; fills the record from the slot layer once. */
u32 P11CheckSlot(CK_SLOT_ID slotId, BlkP11SlotTag** ppRecord, u32* pIndex);
u32 P11FillSlotRecord(BlkP11SlotTag* record, u32 slotId);

u32 P11GetSlotInfoBody(u32 slotId, CK_SLOT_INFO* pInfo);
/* Fills pInfo from the token information; the session counts come from the
 * slot's record. */
u32 P11GetTokenInfoBody(u32 slotId, CK_TOKEN_INFO* pInfo);
u32 P11InitTokenBody(u32 slotId, const BlkP11InitTokenInputTag* pInput);
/* Type 1 (the label) only; pLabel is read up to ulLabelLen bytes. */
u32 P11SetTokenLabel(u32 slotId, CK_ULONG type, const char* pLabel, CK_ULONG ulLabelLen);
/* C_WaitForSlotEvent's body. */
CK_RV P11WaitSlotEvent(CK_SLOT_ID* pSlot, bool blocking);

/* The mechanism tables (count, types in table order, information of a
 * type; CKR_MECHANISM_INVALID when it is not in the table). */
CK_ULONG P11MechTableCount(void);
CK_MECHANISM_TYPE P11MechTableType(CK_ULONG row);
u32 P11MechTableInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);
CK_ULONG P11VendorMechCount(void);
void P11VendorMechList(CK_MECHANISM_TYPE* pList);
u32 P11VendorMechInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);

#endif
