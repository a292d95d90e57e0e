/* Test seam of the slot hooks: the confirmation policy over a chosen profile
 * entry (the hook uses the table's LoadConfig). Only tests and the hook
 * bodies include this header. */
#ifndef KV_SLOT_HOOKS_TEST_SEAM_H
#define KV_SLOT_HOOKS_TEST_SEAM_H

#include "KvProfileHooks.h"

u32 SlotHookGetConfirmPolicyWith(PfnLoadConfig loadConfig, u32 slotId, u32 opCode, u32* pMode,
                                 u32* pFlag, u32* pExtra);

#endif
