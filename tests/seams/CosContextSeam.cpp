// Seam of the driver state's clock (CosContextTestSeam.h).
#include "CosContext.h"
#include "CosContextTestSeam.h"
#include "KvSeamWrap.h"

KV_SEAM_WRAP(CosTickNow);

namespace {
kvtest::Installed<PfnCosTickSource> g_source;
}  // namespace

extern "C" {

u64 __wrap_CosTickNow(void) { return g_source.Or(__real_CosTickNow)(); }

void CosSetTickSource(PfnCosTickSource source) { g_source.Exchange(source); }

}  // extern "C"
