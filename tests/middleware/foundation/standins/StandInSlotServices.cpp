// Stand-ins of the slot-layer operations outside the slot function list that
// the PKCS#11 hook bodies call.
#include "SlotServices.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

extern "C" u32 SlotCheckKeyUse(u32 slotId, u32 slotHandle, u32 opCode) {
  StandInRecord("SlotCheckKeyUse");
  standin::Hooks().checkKeyUseCalls.push_back({slotId, slotHandle, opCode});
  return standin::Hooks().checkKeyUseResult;
}
