// The rule of the repair rounds after a cut change, shared by the
// token-object layers (PKCS#11 and SKF).
#include "KvDevRepair.h"

#include "KvDevSecure.h"
#include "KvDevTypes.h"
#include "KvDevWaitLimit.h"

namespace {

constexpr u32 kRoundsAlways = 2;
constexpr u32 kRoundsAtMost = 6;

// A status word the token answered (0xE061 and the word), which the same
// command would get again.
bool TokenAnswered(u32 rv) { return (rv & 0xFFFF0000u) == 0xE0610000u && !DevRepairMayBeCut(rv); }

}  // namespace

extern "C" int DevRepairMayBeCut(u32 rv) {
  // A failure on the way, not the token's answer.
  return (KV_DEV_EXCHANGE_CUT(rv) && rv != KV_DEV_ERR_NO_DEVICE) || rv == KV_SEC_ERR_EXCHANGE ? 1
                                                                                              : 0;
}

extern "C" int DevProofRefused(u32 rv) { return KV_IS_CARD_STATUS(rv) && !DevRepairMayBeCut(rv); }

extern "C" int DevRepairAgain(u32 round, u32 rv, u32 elapsedMs) {
  if (round >= kRoundsAtMost || rv == KV_DEV_ERR_NO_DEVICE || TokenAnswered(rv)) return 0;
  // The round after the first also follows a failure of the host's own
  // (a record that a reset left to be read again), not past it.
  if (round < kRoundsAlways) return 1;
  if (!DevRepairMayBeCut(rv)) return 0;
  return elapsedMs != KV_DEV_REPAIR_UNTIMED && elapsedMs < DevGetWaitLimit() ? 1 : 0;
}
