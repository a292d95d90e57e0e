// Fuzz target: the manager tool's reading of the remote-unblock dialog's data
// (one SEQUENCE opening with two OCTET STRINGs): nothing read outside the
// data, nothing written past the two 1024-byte rooms, bad data answered as
// such, and on success two contents that fit their rooms and the data, the
// first with the authentication value at offset 16.
//
// Input: the data, in a buffer exactly as long as the input.
#include <cstdlib>
#include <vector>

#include "KvFuzzInput.h"
#include "KvMgrRemoteUnblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Exact input(std::vector<u8>(data, data + size));
  korvane::RemoteUnblockParts parts;
  const u32 rv = korvane::ParseRemoteUnblockData(input.data(), input.size(), parts);
  if (rv == KV_ERR_FAILED) return 0;
  if (rv != KV_OK) std::abort();
  if (parts.firstLength > korvane::kRemotePartRoom || parts.secondLength > korvane::kRemotePartRoom)
    std::abort();
  if (parts.firstLength < korvane::kRemoteAuthOffset + korvane::kRemoteAuthSize) std::abort();
  // Three headers of at least two bytes each around the contents.
  if (static_cast<size_t>(parts.firstLength) + parts.secondLength + 6 > size) std::abort();
  return 0;
}
