// Fuzz target: the application name list a token answers (NUL-separated
// names closed by an empty name), as the token access layer splits it
// before it lists a token's objects: nothing read outside the list, every
// name found is non-empty, holds no NUL and lies inside the list, and no
// more than 256 names are taken.
//
// Input: the list, in a buffer exactly as long as the input.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KvFuzzInput.h"
#include "P11TokenInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  const kvfuzz::Exact list(std::vector<u8>(data, data + size));
  std::vector<std::string> names;
  const u32 rv = P11SplitNames(reinterpret_cast<const char*>(list.data()), list.size(), &names);
  if (names.size() > 256) std::abort();
  size_t used = 0;
  for (const std::string& name : names) {
    if (name.empty() || name.find('\0') != std::string::npos) std::abort();
    used += name.size() + 1;
  }
  if (used > size + 1) std::abort();
  if (rv != 0 && names.size() != 256) std::abort();
  return 0;
}
