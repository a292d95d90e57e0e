/* This build's bodies of the slot hooks (entries of BlkSlotHooksTag); the
 * sign-data hook is declared with its descriptor in KvSignDisplay.h. */
#ifndef KV_SLOT_HOOKS_H
#define KV_SLOT_HOOKS_H

#include "KvSignDisplay.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 SlotHookCntCreate(u32 slotHandle, const char* containerName);
u32 SlotHookCntWriteCert(u32 containerHandle, u32 keySpec, const u8* cert, u32 certLen);
u32 SlotHookGetConfirmPolicy(u32 slotId, u32 opCode, u32* pMode, u32* pFlag, u32* pExtra);
u32 SlotHookConfirmPolicy2(u32 slotId, u32 opCode, u32* pValue);
u32 SlotHookUiVerifyPin(u32 slotHandle, u32 pinType, u32 mode);
u32 SlotHookUiChangePin(u32 slotHandle, u32 pinType);
u32 SlotHookSignLength(u32 slotHandle, u32 keyType, u32 keyBits, u32 containerId,
                       u32* pLength);
#ifdef __cplusplus
/* Called with the calling slot operation's own arguments, which it ignores. */
u32 SlotHookPreCheck(...);
#endif
u32 SlotHookInitFlags(u32* pNoUi);

#ifdef __cplusplus
}
#endif

#endif
