// Fuzz target: what the decryption road reads from a token's answer. The
// raw RSA result goes through the PKCS#1 type-2 strip, whose answer is
// checked against a plain reading of the rule (00 02, eight or more non-zero
// bytes, 00, at least one data byte); an SM2 cipher goes through the
// re-ordering of the second try, which must come back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "KvPadding.h"
#include "SlotCntInternal.h"

namespace {

constexpr u32 kModuli[] = {128, 256, 512};

// The data offset of a well-formed block, or 0.
u32 PlainReading(const std::vector<u8>& b) {
  if (b[0] != 0x00 || b[1] != 0x02) return 0;
  for (u32 i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0x00) return i >= 10 ? i + 1 : 0;
  return 0;
}

void Strip(const u8* data, u32 size) {
  const u32 m = kModuli[data[0] % 3];
  std::vector<u8> block(m, 0);
  for (u32 i = 0; i + 1 < size && i < m; ++i) block[i] = data[i + 1];
  // Most inputs should reach the filler: start them as a block would.
  if (data[0] & 0x80) {
    block[0] = 0x00;
    block[1] = 0x02;
  }
  std::vector<u8> out(m);
  u32 length = 0;
  const u32 rv =
      KvPaddingRemoveEx(block.data(), m, KV_PAD_PKCS1_TYPE2, m, out.data(), m, &length);
  const u32 at = PlainReading(block);
  if ((rv == KV_OK) != (at != 0)) std::abort();
  if (rv != KV_OK && rv != KV_ERR_FAILED) std::abort();
  if (rv == KV_OK && (length != m - at || std::memcmp(out.data(), block.data() + at, length) != 0))
    std::abort();
}

void Reorder(const u8* data, u32 size) {
  std::vector<u8> there(size), back(size);
  const u32 rv = SlotSm2Reorder(1, data, size, there.data());
  if (size < 96) {
    if (rv == KV_OK) std::abort();
    return;
  }
  if (rv != KV_OK || SlotSm2Reorder(0, there.data(), size, back.data()) != KV_OK ||
      std::memcmp(back.data(), data, size) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  if (!input.data()) return 0;
  Strip(input.data(), input.size());
  Reorder(input.data(), input.size());
  return 0;
}
