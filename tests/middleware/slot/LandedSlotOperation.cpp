// A library that defines one operation of the slot function list, as a landed
// operation would: the pending-list check must refuse to keep its stand-in.
#include "SlotFunList.h"

extern "C" u32 SlotGenRand(u32 slot, u8* buffer, u32 length) {
  if (buffer && length) buffer[0] = 0;
  return slot == 0 ? KV_ERR_SLOT_BAD_ARGUMENT : KV_OK;
}
