// Seam of the PIN cache's deadline clock (SlotClockTestSeam.h).
#include "KvSeamWrap.h"
#include "SlotClockTestSeam.h"
#include "SlotPinCacheInternal.h"

KV_SEAM_WRAP(SlotTickNow);

namespace {
kvtest::Installed<PfnSlotTickSource> g_source;
}  // namespace

extern "C" {

u64 __wrap_SlotTickNow(void) { return g_source.Or(__real_SlotTickNow)(); }

void SlotSetTickSource(PfnSlotTickSource source) { g_source.Exchange(source); }

}  // extern "C"
