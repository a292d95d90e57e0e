// The secure road of the command-layer tests: the extension's transmit taken
// as the driver extension takes it, DevSlotTransmit in mode 4 (link-time
// wrapping of CosExtTransmit in these test programs only). In the scripted
// suites the device slot's transmit is itself the scripted token.
#include "CosServices.h"
#include "KvDevSlot.h"

extern "C" u32 __wrap_CosExtTransmit(u32 slotId, const u8* command, u32 commandLen, u8* answer,
                                     u32* pAnswerLen) {
  return DevSlotTransmit(slotId, 4, command, commandLen, answer, pAnswerLen);
}
