// Cleaning of the system-version texts of the device-information window.
#include <cstring>

#include "KvMgrSysText.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsTrailing(char c) { return IsBlank(c) || c == '\n' || c == '\r' || c == '\\'; }
// The escapes /etc/issue uses for the terminal line, the host and the system.
bool IsIssueEscape(char c) { return c == 'l' || c == 'n' || c == 'S'; }

}  // namespace

// Returns the number of bytes put in out, which gets no NUL; 0 means that nothing is left and out
// is untouched.
int TrimVersion(const char* line, char* out) {
  if (line == nullptr || out == nullptr) return 0;
  char work[KV_MGR_SYS_LINE] = {};
  const size_t copied = strnlen(line, sizeof work - 1);
  std::memcpy(work, line, copied);
  size_t start = 0;
  while (start < copied && IsBlank(work[start])) ++start;
  size_t end = copied;
  while (end > start && IsTrailing(work[end - 1])) --end;
  if (end == start) return 0;
  // The text ends at the first escape, so "Debian 9 \n \l" gives its first 9 bytes.
  for (size_t i = start; i + 1 < end; ++i) {
    if (work[i] == '\\' && IsIssueEscape(work[i + 1])) {
      end = i;
      break;
    }
  }
  std::memcpy(out, work + start, end - start);
  return static_cast<int>(end - start);
}

std::string LsbReleaseDescription(const std::string& output) {
  static const char kKey[] = "Description:";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    // The key holds no line break, so a match lies wholly within this line and the length below
    // cannot go under zero. What follows the colon is returned as it stands, blanks included.
    if (output.compare(start, sizeof kKey - 1, kKey) == 0)
      return output.substr(start + sizeof kKey - 1, end - start - (sizeof kKey - 1));
    start = end + 1;
  }
  return {};
}
