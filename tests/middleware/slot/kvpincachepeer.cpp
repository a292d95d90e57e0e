// Second process of the PIN-cache suites: prints the PIN cache's key of the
// slot given as its argument in hexadecimal, or "error" and the result, and
// ends. It shares the test's object folder through the environment.
#include <cstdio>
#include <cstdlib>

#include "KvCore.h"
#include "SlotPinCacheInternal.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const u32 slot = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  u8 key[SLOT_PIN_CACHE_KEY_SIZE];
  u32 length = sizeof key;
  const u32 rv = SlotPinCacheKey(slot, key, &length);
  if (rv != KV_OK) {
    std::printf("error %08X\n", rv);
    return 1;
  }
  for (u32 i = 0; i < length; ++i) std::printf("%02x", key[i]);
  std::printf("\n");
  KvMemSafeClear(key, sizeof key);
  return 0;
}
