// The rule of the repair rounds after a cut change: which failures a cut may
// have caused, and how many rounds follow.
#include <gtest/gtest.h>

#include "KvDevRepair.h"
#include "KvDevSecure.h"
#include "KvDevTypes.h"

namespace {

constexpr u32 kRefused = 0xE0616985u;  // the token's 6985
constexpr u32 kCut = KV_DEV_ERR_WRITE;  // a transfer that failed

TEST(KvDevRepair, ACutOrAFailedKeyExchangeMayBeCutTheTokensAnswerOrItsGoingIsNot) {
  struct Row {
    u32 rv;
    int mayBeCut;
  };
  const Row rows[] = {{kCut, 1},
                      {0xE0619FFBu, 1},
                      {KV_SEC_ERR_EXCHANGE, 1},
                      {KV_DEV_ERR_NO_DEVICE, 0},
                      {kRefused, 0},
                      {0xE0616A80u, 0},
                      {KV_OK, 0}};
  for (const Row& r : rows) EXPECT_EQ(DevRepairMayBeCut(r.rv), r.mayBeCut) << std::hex << r.rv;
}

// A proof the token answered is refused; one that a cut (the secure
// session's status of a lost answer among them) or the token's going ended
// is not.
TEST(KvDevRepair, OnlyAStatusTheTokenAnsweredRefusesAProof) {
  struct Row {
    u32 rv;
    int refused;
  };
  const Row rows[] = {{0xE0616982u, 1}, {0xE06163C2u, 1}, {kRefused, 1},
                      {0xE0616FF2u, 0}, {kCut, 0},        {KV_SEC_ERR_EXCHANGE, 0},
                      {KV_DEV_ERR_NO_DEVICE, 0}};
  for (const Row& r : rows) EXPECT_EQ(DevProofRefused(r.rv), r.refused) << std::hex << r.rv;
}

TEST(KvDevRepair, ACutGetsTwoRoundsMoreWithinTheWaitBoundSixAtMostTheHostsOwnFailureTwoARefusalOne) {
  struct Row {
    u32 round;
    u32 rv;
    u32 elapsedMs;
    int again;
  };
  const Row rows[] = {
      // A refusal or a token gone is never sent again, not even in the first
      // rounds.
      {1, kRefused, 0, 0},
      // A failure of the host's own (a record a reset left unread) gets the
      // second round, no more.
      {1, 0x00000006u, KV_DEV_REPAIR_UNTIMED, 1},
      {2, 0x00000006u, 0, 0},
      {1, KV_DEV_ERR_NO_DEVICE, 0, 0},
      // A cut gets a second round always, past it only while the call is
      // timed and within the wait bound.
      {1, kCut, KV_DEV_REPAIR_UNTIMED, 1},
      {1, KV_SEC_ERR_EXCHANGE, KV_DEV_REPAIR_UNTIMED, 1},
      {2, kCut, 0, 1},
      {2, kCut, KV_DEV_REPAIR_UNTIMED, 0},
      {5, kCut, 0, 1},
      {6, kCut, 0, 0},
      {3, kRefused, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(DevRepairAgain(r.round, r.rv, r.elapsedMs), r.again)
        << r.round << " " << std::hex << r.rv << " " << std::dec << r.elapsedMs;
}

}  // namespace
