/* The slot layer's frame: start and stop, the token object of each present
 * slot and the calls that take and give back a token, the device refresh and
 * the fan-out of slot events to the registered callbacks. The entries of the
 * slot function list among them are declared with the list (SlotFunList.h). */
#ifndef SLOT_LAYER_H
#define SLOT_LAYER_H

#include "KvTypes.h"
#include "SlotServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the frame. */
#define SLOT_ERR_NO_TOKEN 0xE0603000u   /* bad slot, lock not taken, no token object */
#define SLOT_ERR_OPEN_FAILED 0xE0603001u /* the token could not be opened */
#define SLOT_ERR_NO_CANDIDATE 0xE0601001u
#define SLOT_ERR_NOT_STARTED 0xFFFFFFFFu
#define SLOT_WAIT_FOREVER 0xFFFFFFFFu

/* Slot event bits; callbacks receive one bit per call. */
#define SLOT_EVENT_ARRIVAL 0x1u
#define SLOT_EVENT_REMOVAL 0x2u
#define SLOT_EVENT_RESET 0x4u
#define SLOT_EVENT_INITIALISED 0x8u
#define SLOT_EVENT_CONTENT 0x10u
#define SLOT_EVENT_PIN 0x20u
#define SLOT_EVENT_APP_DELETED 0x400u

#define SLOT_CALLBACKS 8u
#define SLOT_INFO_PATH_SIZE 260u
#define SLOT_SELECT_LIST_SIZE 2048u
#define SLOT_SELECT_ANSWER_SIZE 260u

/* Output of SlotGetInfo. */
typedef struct BlkSlotInfoTag {
  u32 u4Reserved;
  u32 u4Flags; /* bit 0 present, bit 1 connected, bit 2 envelope */
  char szPath[SLOT_INFO_PATH_SIZE];
} BlkSlotInfoTag;

/* Takes the slot's lock (with the time-out in milliseconds) and a reference;
 * mode 1 lets the first taker collect the token's events. */
u32 SlotTokenAcquire(u32 slotId, u32 mode, BlkTokenObjTag** ppToken, u32 timeoutMs);
/* The device part of a dialog request from the token's driver
 * (CosGetUiParam), with the token taken; ...Default asks for application 0. */
u32 SlotTokenGetUiInfoDefault(u32 slotId, u32 extra, BlkUiReqInfoTag* pInfo);
/* The device refresh of SlotList: closes the tokens of vanished slots and
 * opens the new ones, delivering removal and arrival. Closing waits for each
 * vanished slot's lock without limit, so a thread that holds one slot's lock
 * (SlotLock) must not refresh while another thread that holds a second one
 * may refresh too: each would wait for the other. */
u32 SlotRefreshDevices(void);
/* Closes a slot's token object; fireEvent delivers removal afterwards;
 * deviceGone closes without commands to the device. Waits for the slot's lock
 * without limit; an object that a caller further up the calling thread still
 * holds ends at its last SlotTokenRelease. */
u32 SlotCloseToken(u32 slotId, u32 fireEvent, u32 deviceGone);
/* Delivers a set of event bits to every registered callback, in the order
 * of the slot layer. */
u32 SlotFireDevEvent(u32 slotId, u32 events);
/* Picks one initialised token, asking the user when there are several. */
u32 SlotSelectToken(u32* pSlotId);
/* The slot's device settings (slot attribute 259, made by the token's
 * driver at open); the record belongs to the slot. */
typedef struct BlkDevSettingsTag BlkDevSettingsTag;
u32 SlotGetDevSettings(u32 slotId, BlkDevSettingsTag** ppSettings);
/* Hands numbered parameter data to the token's driver (CosSetParamExData)
 * with the token of the handle taken. */
u32 SlotSetParamExData(u32 handle, u32 paramId, const u8* data, u32 length, u32 argument);

#ifdef __cplusplus
}
static_assert(sizeof(BlkSlotInfoTag) == 268, "slot information layout");
#endif

#endif
