// Call log of the slot hook suites: a test's probes note the names of the
// calls they saw, in order. Linked by test programs only.
#ifndef KV_HOOKTEST_CALL_LOG_H
#define KV_HOOKTEST_CALL_LOG_H

#include <string>
#include <vector>

namespace hooktest {

// Names noted since the last ResetCalls, in order.
std::vector<std::string> Calls();
void ResetCalls();
// When fd >= 0 every noted name is also written there, followed by '\n'
// (lets a child process report to its parent through a pipe).
void ReportCallsTo(int fd);
// Notes the name.
void RecordCall(const char* name);

}  // namespace hooktest

#endif
