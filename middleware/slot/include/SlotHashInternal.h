/* Internals of the slot layer's hash objects that tests call directly. */
#ifndef SLOT_HASH_INTERNAL_H
#define SLOT_HASH_INTERNAL_H

#include "KvSignDisplay.h"
#include "SlotHash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The sign-data parser's signature (slot hook 66). */
typedef u32 (*PfnSlotParseSignData)(u32 slotId, u32 hashAlgId, const u8* data, u32 len,
                                    BlkSignDisplayTag* pDisplay);
/* SlotBuildSignDisplay with the parser given; a null parser stands for an
 * empty hook. */
KV_INTERNAL u32 SlotBuildSignDisplayWith(PfnSlotParseSignData parse, u32 slotId,
                                         BlkSlotHashObjTag* pHashObject);

#ifdef __cplusplus
}
#endif

#endif
