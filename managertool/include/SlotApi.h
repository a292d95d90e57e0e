/* The manager tool's binding of the token library: XSlotLibInit loads the
 * library at the path it is given, takes its slot function list and starts
 * its slot layer; one stub per entry (the entry's name with the prefix X)
 * forwards to the bound entry and answers 0xE060001D while nothing is bound
 * and 0xE0603FFF for an empty entry. The public functions of the entries'
 * own names (declared with the list in SlotFunList.h) forward to the stubs;
 * SlotLibInitA/W and SlotLibFinal bind and unbind with the tool's callback
 * index. The tool never links the library. */
#ifndef KV_MGR_SLOT_API_H
#define KV_MGR_SLOT_API_H

#include <wchar.h>

#include "SlotFunList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The callback index of the manager tool among the library's eight. */
#define KV_MGR_CALLBACK_INDEX 4u

/* Loads (dlopen, immediate binding) and binds the library, starts its slot
 * layer and, for the first binder that gives a callback, registers it at the
 * index and starts the monitor thread; counted. The path must be absolute:
 * anything else answers 0xE0600008 without loading, so that no search path
 * of the environment can choose the code that is loaded. */
u32 XSlotLibInit(const char* libraryPath, u32 index, SlotDevEventCallback callback);
/* Releases one binding; the last ends the monitor thread (it is asked to
 * stop and awaited, never cancelled), ends the slot layer and unloads the
 * library. */
u32 XSlotLibFinal(void);

/* XSlotList, XSlotGetTokenInfo, ...: exactly the entry's arguments. The file
 * id of XSlotFileFind and XSlotSelectFile is passed on as 16 bits, the finger
 * index of XSlotFpRegister, XSlotFpUnregister and XSlotFpGetAlias as 8 bits.
 * XSlotGetTokenInfo presets size 588 and version 2 in a non-null record. */
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  KV_SLOT_IF(KV_SLOT_HAS_STUB(stub))(ret X##name(KV_SLOT_DECL(n, params));)
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

/* SlotUiVerifyPin with the dialog's normal form (mode 0) and the key-use
 * operation code. */
u32 XSlotUiVerifyPinDefaultMode(u32 handle, u32 pinType, u32 operation);

/* XSlotLibInit with the tool's index; a failure leaves that index empty. */
u32 SlotLibInitA(const char* libraryPath, SlotDevEventCallback callback);
/* The same with a wide path, converted to UTF-8 first (an empty path answers
 * 0xE0600007). */
u32 SlotLibInitW(const wchar_t* libraryPath, SlotDevEventCallback callback);

#ifdef __cplusplus
}
#endif

#endif
