// Stand-in of the sign-data display parser's slot hook.
#include "KvSignDisplay.h"
#include "StandInRecorder.h"

extern "C" u32 SlotHookParseSignData(u32, u32, const u8*, u32, BlkSignDisplayTag*) {
  return StandInRecord("SlotHookParseSignData");
}
