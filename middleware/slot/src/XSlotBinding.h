/* The process's binding of the slot function list, shared by the binding and
 * its dispatch stubs (and reached by the binding's tests). */
#ifndef XSLOT_BINDING_H
#define XSLOT_BINDING_H

#include "SlotFunList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bound copy of the list; size field 0 means not bound. Written under the
 * binding lock; its size field is published last, so a stub that sees it
 * non-zero sees every entry. The stubs read it without the lock. */
extern BlkSlotFunListTag gs_blkSlotFunList;
/* Successful XSlotLibInit calls not yet matched by XSlotLibFinal; guarded by
 * the binding lock. */
extern u32 gs_u4LibRefCount;
/* The binding lock: 0 free, otherwise the process id of its holder. */
extern volatile u32 gs_u4LibIsHandling;

#ifdef __cplusplus
}
#endif

#endif
