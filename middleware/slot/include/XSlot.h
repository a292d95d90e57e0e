/* In-library binding of the slot function list: the counted XSlotLibInit and
 * XSlotLibFinal, and one dispatch stub per entry (the entry's name with the
 * prefix X) that the SKF and PKCS#11 layers and the build hooks call. A stub
 * answers 0xE060001D while the list is not bound and 0xE0603FFF when its
 * entry is empty; otherwise it returns what the entry returns. */
#ifndef XSLOT_H
#define XSLOT_H

#include "SlotFunList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the list on the first call of the process and starts the slot layer
 * (entry 0) when the count of binders is 0; counted. */
u32 XSlotLibInit(void);
/* Counts a binder down; the last one stops the slot layer (entry 1) and
 * unbinds the list. 0 when nothing is bound. */
u32 XSlotLibFinal(void);
/* The end of a forked child that never started the slot layer itself (its
 * calls used the binding it inherited, as SKF calls do): the shares of
 * applications those calls counted go back as at a child's last stop,
 * waiting at most kv::kEndWaitMs for the slot's lock, and the records it
 * inherited are emptied. The parent's token objects are left alone. */
void XSlotLibEndInChild(void);

/* The binding lock: a spin word owned by the process id, polled every 10 ms.
 * Not reentrant. A child created by fork while the parent held it takes it
 * over instead of waiting. */
void _SlotLibGetLock(void);
void _SlotLibReleaseLock(void);

/* XSlotList, XSlotGetTokenInfo, ...: exactly the entry's signature. Entries 0,
 * 1, 27, 29, 30, 34, 38, 60, 61 and 97 have no stub. XSlotGetTokenInfo
 * presets size 588 and version 2 in a non-null record before forwarding. */
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  KV_SLOT_IF(KV_SLOT_HAS_STUB(stub))(ret X##name(KV_SLOT_DECL(n, params));)
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

/* SlotUiVerifyPin with the normal dialog form (mode 0) and the given key-use
 * operation code. */
u32 XSlotUiVerifyPinDefaultMode(u32 handle, u32 pinType, u32 operation);

#ifdef __cplusplus
}
#endif

#endif
