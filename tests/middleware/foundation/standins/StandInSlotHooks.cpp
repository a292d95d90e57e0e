// Stand-ins of the slot hook bodies.
#include "KvSlotHooks.h"
#include "StandInRecorder.h"

extern "C" {

// Every body here ends in StandInRecord, so the log shows the order in which different hooks were
// reached, but not their arguments.
u32 SlotHookCntCreate(u32, const char*) { return StandInRecord("SlotHookCntCreate"); }
u32 SlotHookCntWriteCert(u32, u32, const u8*, u32) { return StandInRecord("SlotHookCntWriteCert"); }
u32 SlotHookGetConfirmPolicy(u32, u32, u32*, u32*, u32*) {
  return StandInRecord("SlotHookGetConfirmPolicy");
}
u32 SlotHookConfirmPolicy2(u32, u32, u32*) { return StandInRecord("SlotHookConfirmPolicy2"); }
u32 SlotHookUiVerifyPin(u32, u32, u32) { return StandInRecord("SlotHookUiVerifyPin"); }
u32 SlotHookUiChangePin(u32, u32) { return StandInRecord("SlotHookUiChangePin"); }
u32 SlotHookSignLength(u32, u32, u32, u32, u32*) { return StandInRecord("SlotHookSignLength"); }
// A bare ellipsis accepts any argument list, and with no named parameter before it the body has no
// portable way to read the values.
u32 SlotHookPreCheck(...) { return StandInRecord("SlotHookPreCheck"); }
u32 SlotHookInitFlags(u32*) { return StandInRecord("SlotHookInitFlags"); }

}  // extern "C"
