// Link seam for the counted start: takes the place of the curve-group cache
// and the OS layer (the program wraps them, --wrap=<name>), counts their
// calls and fails the group build on demand.
#include "KvLibInitSeam.h"

namespace seam {
int allocCalls = 0;
int freeCalls = 0;
int osInitCalls = 0;
int osFinalCalls = 0;
u32 allocResult = 0;
u32 osInitResult = 0;
std::vector<std::string> order;
void (*allocHook)() = nullptr;
}  // namespace seam

extern "C" {

u32 __wrap_tinyEccAllocGroups(void) {
  ++seam::allocCalls;
  seam::order.push_back("alloc");
  if (seam::allocHook) seam::allocHook();
  return seam::allocResult;
}

void __wrap_tinyEccFreeGroups(void) {
  ++seam::freeCalls;
  seam::order.push_back("free");
}

u32 __wrap_KvOsCommonLibInit(void) {
  ++seam::osInitCalls;
  seam::order.push_back("osinit");
  return seam::osInitResult;
}

u32 __wrap_KvOsCommonLibFinal(void) {
  ++seam::osFinalCalls;
  seam::order.push_back("osfinal");
  return 0;
}

}  // extern "C"
