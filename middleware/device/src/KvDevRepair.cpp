// The rule of the repair rounds after a cut change, shared by the
// token-object layers (PKCS#11 and SKF).
#include "KvDevRepair.h"

#include "KvDevSecure.h"
#include "KvDevTypes.h"
#include "KvDevWaitLimit.h"

namespace {

constexpr u32 kRoundsAlways = 2;
constexpr u32 kRoundsAtMost = 6;

}  // namespace

extern "C" int DevRepairMayBeCut(u32 rv) {
  // A failure on the way, not the token's answer.
  return (KV_DEV_EXCHANGE_CUT(rv) && rv != KV_DEV_ERR_NO_DEVICE) || rv == KV_SEC_ERR_EXCHANGE ? 1
                                                                                              : 0;
}

extern "C" int DevRepairAgain(u32 round, u32 rv, u32 elapsedMs) {
  if (round >= kRoundsAtMost || !DevRepairMayBeCut(rv)) return 0;
  if (round < kRoundsAlways) return 1;
  return elapsedMs != KV_DEV_REPAIR_UNTIMED && elapsedMs < DevGetWaitLimit() ? 1 : 0;
}
