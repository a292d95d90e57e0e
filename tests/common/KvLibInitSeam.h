#ifndef KV_LIB_INIT_SEAM_H
#define KV_LIB_INIT_SEAM_H

#include <string>
#include <vector>

#include "KvCore.h"

namespace seam {
extern int allocCalls;
extern int freeCalls;
extern int osInitCalls;
extern int osFinalCalls;
extern u32 allocResult;
// What the OS layer's start answers (an object folder it cannot use).
extern u32 osInitResult;
extern std::vector<std::string> order;
// Runs inside the curve-group build when set.
extern void (*allocHook)();
}  // namespace seam

#endif
