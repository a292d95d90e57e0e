// Fuzz target: the argument serializer's receiving side on records that come
// from another process: parse, name, unpacking into guarded blocks, a callee
// that fills every block it was given, and the guard check.
//
// Input: a byte whose low three bits plus one give the number of
// destinations, then the records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "KvSerializer.h"

namespace {

constexpr u32 kDestinations = 8;
// Blocks up to this size are filled whole; larger ones at both ends.
constexpr u32 kFillWhole = 1u << 16;

// The buffer handed out under the output-buffer rule, into exactly its size.
void CopyOut(CSerializer& s, u32 parsedLen) {
  u32 len = 0;
  if (!s.GetBuffer(nullptr, &len)) std::abort();
  if (len > parsedLen) std::abort();
  if (len == 0) return;
  u8* out = static_cast<u8*>(std::malloc(len));
  u32 got = len - 1;
  if (s.GetBuffer(out, &got) || got != len) std::abort();  // one byte short: refused
  got = len;
  if (!s.GetBuffer(out, &got) || got != len) std::abort();
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !kvfuzz::Input::Wanted(size)) return 0;
  const s32 count = (data[0] & 7) + 1;
  const kvfuzz::Input copy(data + 1, size - 1);
  const u32 len = copy.size();

  CSerializer s;
  if (!s.Parse(copy.data(), len)) return 0;
  const char* name = nullptr;
  if (s.GetName(&name) && std::strlen(name) >= len) std::abort();
  CopyOut(s, len);

  // A value record is copied whole into its destination: every destination
  // holds the whole input, as a sender of the same call would have sized it.
  const size_t destSize = len > sizeof(void*) ? len : sizeof(void*);
  std::vector<u8*> dest(kDestinations);
  for (u8*& d : dest) d = static_cast<u8*>(std::calloc(destSize, 1));
  s.Deserialize(count, dest[0], dest[1], dest[2], dest[3], dest[4], dest[5], dest[6], dest[7]);

  // The callee writes every byte of the blocks it received, and no more.
  for (u8* d : dest) {
    u8* block = nullptr;
    std::memcpy(&block, d, sizeof block);
    const u32 blockSize = s.GetBlockSize(block);
    if (blockSize == 0) continue;
    if (blockSize <= kFillWhole) {
      std::memset(block, 0xA5, blockSize);
    } else {
      block[0] = 0xA5;
      block[blockSize - 1] = 0xA5;
    }
  }
  bool overrun = true, changed = false;
  if (!s.FreeBlocks(&overrun, &changed) || overrun) std::abort();
  for (u8* d : dest) std::free(d);
  return 0;
}
