// Fuzz target: a PIN-cache record's cipher as the slot layer reads it back
// from the shared token state, which any process of the user may write:
// deciphered under slot 1's key and handed out by the output-buffer rule.
//
// Input: a byte giving the output's capacity (0: no buffer, a size query),
// then the enciphered block.
// The key comes from the user's secret in the object folder, which the
// target makes at start: give it a private place (KVTEST_OBJECT_ROOT, as the
// README shows for the dialog target).
#include <cstdint>
#include <cstdlib>

#include "KvFuzzInput.h"
#include "SlotPinCacheInternal.h"
#include "SlotServices.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  u8 key[SLOT_PIN_CACHE_KEY_SIZE];
  u32 length = sizeof key;
  if (SlotPinCacheKey(1, key, &length) != KV_OK) std::abort();  // no secret: nothing to reach
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const u32 capacity = data[0];
  kvfuzz::Exact out(capacity);
  u32 length = capacity;
  const u32 rv = SlotPinCacheDecrypt(1, data + 1, static_cast<u32>(size - 1), out.data(), &length);
  // A capacity of 0 hands no buffer: a size query, which may answer more.
  if (rv == KV_OK && out.data() && length > capacity) std::abort();
  return 0;
}
