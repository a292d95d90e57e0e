// First body of the tinyRand front: draws straight from the operating system.
// The entropy pool replaces it.
#include "tinyRand.h"

#include <sys/random.h>
#include <cerrno>

namespace {

u32 FillFromOs(u8* out, u32 len) {
  if (!out || len == 0) return KV_ERR_BAD_ARGUMENT;
  u32 done = 0;
  while (done < len) {
    const ssize_t got = getrandom(out + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return KV_ERR_RAND_NOT_SEEDED;
    }
    done += static_cast<u32>(got);
  }
  return KV_OK;
}

}  // namespace

extern "C" {

u32 tinyRandSeed(const u8* seed, u32 len) {
  return (!seed || len == 0) ? KV_ERR_BAD_ARGUMENT : KV_OK;
}

u32 tinyRandBytes(u8* out, u32 len) { return FillFromOs(out, len); }

u32 tinyRandBytesEx(u8* out, u32 len) { return FillFromOs(out, len); }

}  // extern "C"
