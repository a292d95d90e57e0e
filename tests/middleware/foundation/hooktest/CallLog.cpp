// Call log of the slot hook suites.
#include "CallLog.h"

#include <unistd.h>

#include <mutex>

namespace {
// Never destroyed: the library destructor may reach a probe after the
// program's static objects are gone.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
  int reportFd = -1;               // guarded by mutex
};
Log& TheLog() {
  static Log* log = new Log;
  return *log;
}
}  // namespace

namespace hooktest {

std::vector<std::string> Calls() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.calls;
}

void ResetCalls() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.calls.clear();
}

void ReportCallsTo(int fd) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.reportFd = fd;
}

void RecordCall(const char* name) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.calls.emplace_back(name);
  if (log.reportFd >= 0) {
    const std::string line = std::string(name) + "\n";
    (void)!write(log.reportFd, line.data(), line.size());
  }
}

}  // namespace hooktest
