// Recording stand-ins for functions whose owning layer is not built yet: each
// records its name and answers KV_STANDIN_RESULT. Linked by test programs only.
#ifndef KV_STANDIN_RECORDER_H
#define KV_STANDIN_RECORDER_H

#include <string>
#include <vector>

#include "KvTypes.h"

// Not a success: a test that reaches a stand-in sees it.
#define KV_STANDIN_RESULT 0xE0603FFFu

namespace standin {

// Names of the stand-ins called since the last Reset, in order.
std::vector<std::string> Calls();
void Reset();
// When fd >= 0 every recorded name is also written there, followed by '\n'
// (lets a child process report to its parent through a pipe).
void ReportTo(int fd);

}  // namespace standin

// Records the name; used by every stand-in.
u32 StandInRecord(const char* name);

#endif
