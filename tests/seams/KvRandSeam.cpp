// Seam of the library generator's operating-system source (kvRandTestSeam.h).
#include "KvSeamWrap.h"
#include "kvRandTestSeam.h"

KV_SEAM_WRAP(KvRandReadOs);

namespace {
kvtest::Installed<KvRandOsReader> g_reader;
}  // namespace

extern "C" {

u32 __wrap_KvRandReadOs(u8* out, u32 len) {
  // An installed reader is asked for bytes only, as the real source is.
  if (!out || len == 0) return __real_KvRandReadOs(out, len);
  return g_reader.Or(__real_KvRandReadOs)(out, len);
}

KvRandOsReader kvcrypto_rand_set_os_reader(KvRandOsReader reader) {
  return g_reader.Exchange(reader);
}

}  // extern "C"
