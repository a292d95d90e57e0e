// Reports each run of the SKF layer's unload to the call log, then runs it
// (linked with --wrap=SkfLibUnload).
#include "CallLog.h"
#include "SkfServices.h"

extern "C" u32 __real_SkfLibUnload(void);
extern "C" u32 __wrap_SkfLibUnload(void) {
  hooktest::RecordCall("SkfLibUnload");
  return __real_SkfLibUnload();
}
