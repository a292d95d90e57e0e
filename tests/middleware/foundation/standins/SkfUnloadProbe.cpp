// Reports each run of the SKF layer's unload to the stand-in recorder, then
// runs it (linked with --wrap=SkfLibUnload).
#include "SkfServices.h"
#include "StandInRecorder.h"

extern "C" u32 __real_SkfLibUnload(void);
extern "C" u32 __wrap_SkfLibUnload(void) {
  StandInRecord("SkfLibUnload");
  return __real_SkfLibUnload();
}
