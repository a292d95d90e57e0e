// Stand-ins of the SKF interface.
#include "SkfServices.h"
#include "StandInRecorder.h"

extern "C" u32 SkfLibUnload(void) { return StandInRecord("SkfLibUnload"); }
