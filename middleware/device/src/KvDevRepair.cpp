// The rule of the repair rounds after a cut change, shared by the
// token-object layers (PKCS#11 and SKF).
#include "KvDevRepair.h"

#include "KvDevTypes.h"
#include "KvDevWaitLimit.h"

namespace {

constexpr u32 kRoundsAlways = 2;
constexpr u32 kRoundsAtMost = 6;

}  // namespace

extern "C" int DevRepairAgain(u32 round, u32 rv, u32 elapsedMs) {
  if (round >= kRoundsAtMost) return 0;
  if (round < kRoundsAlways) return 1;
  if (!KV_DEV_EXCHANGE_CUT(rv) || rv == KV_DEV_ERR_NO_DEVICE) return 0;
  return elapsedMs != KV_DEV_REPAIR_UNTIMED && elapsedMs < DevGetWaitLimit() ? 1 : 0;
}
