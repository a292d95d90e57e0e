/* The slot hooks' confirmation policy over a chosen profile entry (the hook
 * uses the table's LoadConfig): internal to the library; tests call it on
 * their own entries. */
#ifndef KV_SLOT_HOOKS_INTERNAL_H
#define KV_SLOT_HOOKS_INTERNAL_H

#include "KvProfileHooks.h"

KV_INTERNAL u32 SlotHookGetConfirmPolicyWith(PfnLoadConfig loadConfig, u32 slotId, u32 opCode,
                                             u32* pMode, u32* pFlag, u32* pExtra);

#endif
