// A library that defines one operation of the slot function list, as a landed
// operation would: the pending-list check must refuse to keep its stand-in.
#include "SlotFunList.h"

extern "C" u32 SlotObjectFilter(u32 appHandle, u32, u32*, u32*) {
  return appHandle == 0 ? KV_ERR_SLOT_BAD_ARGUMENT : KV_OK;
}
