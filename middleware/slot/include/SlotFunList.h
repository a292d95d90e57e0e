/* The slot function list: the record BlkSlotFunListTag that hands every token
 * operation of the slot layer to its binders, the prototypes of its 142
 * entries and the writer SlotGetFunctionList. Everything per entry is
 * expanded from SlotFunList.def. */
#ifndef SLOT_FUN_LIST_H
#define SLOT_FUN_LIST_H

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "SlotFunListMacros.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size and version of the record in this version of the library. */
#define SLOT_FUN_LIST_SIZE 1168u
#define SLOT_FUN_LIST_VERSION 0x00060300u
#define SLOT_FUN_LIST_ENTRIES 142u
#define SLOT_FUN_LIST_SPARES 3u
/* Longest name the by-name lookup accepts (without its NUL). */
#define SLOT_FUN_NAME_MAX 64u

/* Results of the slot layer used here. */
#define KV_ERR_SLOT_BAD_ARGUMENT 0xE0603004u /* missing or out-of-range argument */
#define KV_ERR_SLOT_NO_ENTRY 0xE0603FFFu     /* the list's entry is empty */

/* Records of the entries, defined by the operations that fill or read them. */
typedef struct BlkSlotInfoTag BlkSlotInfoTag;
typedef struct BlkTokenInfoTag BlkTokenInfoTag;
typedef struct BlkInitTokenParamTag BlkInitTokenParamTag;
typedef struct BlkAsymKey2048Tag BlkAsymKey2048Tag;
typedef struct BlkEnvKeyParamTag BlkEnvKeyParamTag;
typedef struct BlkCosFeaturesTag BlkCosFeaturesTag;
typedef struct BlkRemoteUnblockTag BlkRemoteUnblockTag;
typedef struct BlkFpEnumInfoTag BlkFpEnumInfoTag;

/* Size and version that the token-information record carries. */
#define SLOT_TOKEN_INFO_SIZE 588u
#define SLOT_TOKEN_INFO_VERSION 2u

/* Option record of SlotUiVerifyPin: the form of the PIN dialog (0 normal,
 * 2 its second form, other values skip the confirmation policy) and the
 * key-use operation code (0..8) that selects the confirmation policy. */
typedef struct BlkUiVerifyPinOptionTag {
  u32 u4Mode;
  u32 u4Operation;
} BlkUiVerifyPinOptionTag;

/* Device-event callback: slot id and one event bit; its result is ignored. */
typedef u32 (*SlotDevEventCallback)(u32 slot, u32 event);

/* Positions of the entries: SLOT_FUN_INDEX_SlotList is 2. */
enum SlotFunIndex {
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) SLOT_FUN_INDEX_##name = index,
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
};

/* Entry types and the entries themselves: PFN_SlotList, SlotList(...). */
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  typedef ret (*PFN_##name)(KV_SLOT_DECL(n, params));   \
  ret name(KV_SLOT_DECL(n, params));
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

/* The caller's record. All integers little-endian as the platform stores
 * them; entry i at byte 8 + 8 x i, then three spare entries that are 0. The
 * record may lie at any byte address. */
typedef struct BlkSlotFunListTag {
  u32 u4Size;    /* the caller's size in, the size used out */
  u32 u4Version; /* the caller's version in, the version used out */
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) PFN_##name name;
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
  void* apvSpare[SLOT_FUN_LIST_SPARES];
} BlkSlotFunListTag;

/* Fills the caller's record: clears its whole size, copies as much of the
 * library's list as that size holds (all of it from 1168 bytes on) and writes
 * back the size and version used. 0xE0603004 for a null record. */
KV_EXPORT u32 SlotGetFunctionList(BlkSlotFunListTag* list);

/* The entry of an exact, case-sensitive name, or null (also for a null or
 * empty name and for names of 65 characters or more). */
void* SlotGetFunctionByName(const char* name);

/* Common pre-check of the slot layer; 0 lets the operation run. */
u32 SlotPreCheck(void);

#ifdef __cplusplus
}
#endif

#endif
