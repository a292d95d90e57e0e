// A fresh process of the user starts the installed token library, lists the
// slots and ends the library (kvproductstart) while a sibling process, the
// SKF client kvskfclient, holds the token with SKF_LockDev: the fresh
// process's arrival of the slot leaves the token object to a first taker
// that never comes, and none of its three calls waits for the sibling's
// hold. The sibling lets go only once the fresh process has answered all
// three, so that a call that waits for the hold shows as a missing line
// within the watchdog's time, not as a hung test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "SkfClientPeer.h"

namespace {

// Far beyond what the calls take when they do not wait (well under a second
// under the sanitizers), far below the test's time-out.
constexpr int kWatchdogMs = 20000;

class ProductStartBesideLock : public p11clients::P11ClientTest {
 protected:
  void SetUp() override {
    P11ClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The test's own slot layer lets go of the token: the sibling and the
    // fresh process are then its only users.
    ASSERT_EQ(Finish(), 0u);
  }

  // Runs the fresh process to its end and checks its three lines.
  void StartAndEndFreshProcess(const std::string& what) {
    kvtest::Peer fresh({KV_P11_MODULE_PATH}, KV_PRODUCT_START_PATH);
    ASSERT_EQ(fresh.ReadLine(kWatchdogMs), "initialize 0") << what;
    ASSERT_EQ(fresh.ReadLine(kWatchdogMs), "slots 0 1") << what;
    ASSERT_EQ(fresh.ReadLine(kWatchdogMs), "finalize 0") << what;
    const int status = fresh.Wait(kWatchdogMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << status;
  }
};

TEST_F(ProductStartBesideLock, FreshProcessStartsAndEndsWhileASiblingHoldsTheToken) {
  skftest::ClientBase sibling;
  const std::vector<std::string> devices = skftest::Words(sibling.Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(devices[0], "0");
  const std::string dev = sibling.Connect(devices[2]);
  ASSERT_EQ(sibling.Rv("lock " + dev + " 5000"), 0u);

  StartAndEndFreshProcess("beside the sibling's hold");
  if (HasFatalFailure()) return;  // the sibling's end lets go of its hold

  // The sibling's hold was never disturbed: it lets go and uses the token.
  EXPECT_EQ(sibling.Rv("unlock " + dev), 0u);
  EXPECT_EQ(skftest::Words(sibling.Ask("rand " + dev + " 16")).at(0), "0");
  // Without a hold the fresh process's slot is made at its arrival.
  StartAndEndFreshProcess("with the token free");
  EXPECT_EQ(sibling.Rv("disconnect " + dev), 0u);
}

}  // namespace
