// Seam of the handle lists' draws (KvListTestSeam.h).
#include "KvList.h"
#include "KvListTestSeam.h"
#include "KvSeamWrap.h"

KV_SEAM_WRAP(KvListRandBytes);

namespace {
kvtest::Installed<KvListRandSource> g_source;
}  // namespace

extern "C" {

u32 __wrap_KvListRandBytes(u8* out, u32 len) {
  return g_source.Or(__real_KvListRandBytes)(out, len);
}

KvListRandSource KvListSetRandSource(KvListRandSource source) { return g_source.Exchange(source); }

}  // extern "C"
