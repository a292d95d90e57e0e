/* The PKCS#11 hooks' default-PIN confirmation over a chosen
 * confirmation-policy entry (the body uses slot hook [69] of the table):
 * internal to the library; tests call it on their own entries. */
#ifndef KV_P11_HOOKS_INTERNAL_H
#define KV_P11_HOOKS_INTERNAL_H

#include "KvTypes.h"

typedef u32 (*PfnP11ConfirmPolicy)(u32 slotId, u32 opCode, u32* pMode, u32* pFlag, u32* pExtra);

KV_INTERNAL u32 P11ConfirmSignDefaultPinWith(PfnP11ConfirmPolicy policy, u32 slotId,
                                             u32 hashHandle);

#endif
