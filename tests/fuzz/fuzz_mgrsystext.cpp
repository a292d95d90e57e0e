// Fuzz target: the manager tool's system-version texts, read from outside
// the program (the first line of /etc/issue, the output of lsb_release -a):
// the cleaning of a line and the description field of lsb_release. Nothing
// is read outside the line or written outside the caller's buffer; the
// cleaned text is a stretch of the line without leading blanks, without
// trailing blanks, line ends or backslashes, ending before the first escape
// of the terminal line, host or system; the description is a line's rest after
// "Description:".
//
// Input: the text, NUL-terminated in a buffer exactly one byte longer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvFuzzInput.h"
#include "KvMgrSysText.h"

namespace {

bool IsTrailing(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\'; }

void CheckTrimmed(const char* line) {
  // The caller's cleared buffer, exactly as large as the tool's.
  kvfuzz::Exact out(KV_MGR_SYS_LINE);
  std::memset(out.data(), 0, out.size());
  const int length = TrimVersion(line, reinterpret_cast<char*>(out.data()));
  if (length < 0 || static_cast<u32>(length) >= KV_MGR_SYS_LINE) std::abort();
  const std::string text(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(length));
  for (size_t i = static_cast<size_t>(length); i < out.size(); ++i)
    if (out.data()[i] != 0) std::abort();
  if (length == 0) return;
  // The line from its first non-blank character onwards, up to the end of
  // the line's trailing characters or to an escape.
  // Only the part of the line that fits the work buffer counts.
  const std::string kept(line, strnlen(line, KV_MGR_SYS_LINE - 1));
  const char* start = kept.c_str() + std::strspn(kept.c_str(), " \t");
  if (text.find('\0') != std::string::npos || std::strncmp(start, text.c_str(), text.size()) != 0) std::abort();
  const char* next = start + text.size();
  const bool atEscape = next[0] == '\\' && (next[1] == 'l' || next[1] == 'n' || next[1] == 'S');
  if (!atEscape) {
    if (IsTrailing(text.back())) std::abort();
    for (const char* rest = next; *rest != '\0'; ++rest)
      if (!IsTrailing(*rest)) std::abort();
  }
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\\' && (text[i + 1] == 'l' || text[i + 1] == 'n' || text[i + 1] == 'S')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  std::vector<u8> bytes(data, data + size);
  bytes.push_back(0);
  const kvfuzz::Exact line(bytes);
  const char* text = reinterpret_cast<const char*>(line.data());
  CheckTrimmed(text);

  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::string description = LsbReleaseDescription(output);
  if (description.find('\n') != std::string::npos) std::abort();
  if (!description.empty() && output.find("Description:" + description) == std::string::npos) std::abort();
  if (!description.empty()) CheckTrimmed(description.c_str());
  return 0;
}
