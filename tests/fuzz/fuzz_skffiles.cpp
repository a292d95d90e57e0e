// Fuzz target: the file list of a kind-1 token as the SKF layer filters it,
// whose names come from the token: nothing read outside the token's list or
// written outside the caller's buffer, no name with the reserved prefix left,
// and every kept name one of the token's; and the look-up of a name in the
// list that a create makes before and after its command.
//
// Input: a prefix length byte (at most 15), the prefix, a u16 output
// capacity (0: a size query), then the token's list (at most 16897 bytes),
// its buffer exactly as long as the input left.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KvFuzzInput.h"
#include "SkfInternal.h"

namespace {

constexpr u32 kListCapacity = 16897;
constexpr u32 kErrBufferTooSmall = 0xE0600005u;

std::vector<std::string> Names(const char* list, u32 length) {
  std::vector<std::string> out;
  for (u32 at = 0; at < length && list[at];) {
    const size_t len = strnlen(list + at, length - at);
    out.emplace_back(list + at, len);
    at += static_cast<u32>(len) + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  kvfuzz::Reader in(input.data(), input.size());
  const std::vector<u8> rawPrefix = in.Take(in.Byte() % 16);
  std::string prefix(rawPrefix.begin(), rawPrefix.end());
  prefix = prefix.c_str();  // as the profile holds it: up to its first NUL
  const u32 capacity = in.Be16();
  std::vector<u8> rest = in.Take(kListCapacity);
  const kvfuzz::Exact list(rest);
  const kvfuzz::Exact out(capacity);
  u32 outLen = capacity;
  const char* token = reinterpret_cast<const char*>(list.data());
  char* buffer = reinterpret_cast<char*>(out.data());
  // The token's names, read within its bytes.
  std::vector<char> padded(token, token + list.size());
  padded.push_back('\0');
  const std::vector<std::string> all = Names(padded.data(), static_cast<u32>(padded.size()));
  // The look-up of one name in the same list (the prefix as a name) finds
  // it exactly when it is one of the token's names.
  const bool listed = std::find(all.begin(), all.end(), prefix) != all.end();
  if (SkfFileListHas(token, list.size(), prefix.c_str()) != (listed ? 1u : 0u)) std::abort();
  const u32 rv = SkfFilterFileList(token, list.size(), prefix.c_str(), capacity ? buffer : nullptr,
                                   &outLen);
  if (rv != 0 && rv != kErrBufferTooSmall) std::abort();
  if (outLen > list.size() + 2) std::abort();
  if (rv != 0 || capacity == 0) return 0;
  if (outLen > capacity) std::abort();
  size_t next = 0;
  for (const std::string& name : Names(buffer, outLen)) {
    if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) std::abort();
    while (next < all.size() && all[next] != name) ++next;
    if (next == all.size()) std::abort();  // kept in order, each the token's
    ++next;
  }
  return 0;
}
