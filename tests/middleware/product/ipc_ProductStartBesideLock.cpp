// A fresh process of the user starts the installed token library, lists the
// slots and ends the library (kvproductstart) while a sibling process, the
// SKF client kvskfclient, holds the token with SKF_LockDev: the fresh
// process's arrival of the slot leaves the token object to a first taker
// that never comes, and none of its three calls waits for the sibling's
// hold. The sibling lets go only once the fresh process has answered all
// three, so that a call that waits for the hold shows as a missing line
// within the watchdog's time, not as a hung test.
// A process that opened the token and logged in (kvproductsign) ends in the
// same way while the sibling holds the token: C_Finalize answers at once.
// Its share of the application is given back all the same, and the
// application is closed on the token (the virtual token's count of
// close-application commands) when the last share goes: at the sibling's
// end (the sibling's connection holds a share too), or at the end of a
// process still logged in beside them, whose login the first end leaves
// alone. A share left counted would keep it open for ever.
// A third process that waits for the token while the sibling holds it, and
// is stopped (Ctrl-Z, a debugger) while it waits, keeps nobody from the
// token once the sibling lets go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "ProductClientFixture.h"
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

// The virtual token's instruction of the close of an application.
constexpr uint8_t kCloseApplication = 0x28;
// The ending process's C_Finalize does not wait: its answer comes well
// within this, while the sibling holds the token for as long as the test
// likes.
constexpr int kEndAnswerMs = 1000;

struct Holders {
  const char* name;
  bool otherHolder;  // a second process stays logged in beyond the first's end
};

constexpr Holders kHolders[] = {{"Alone", false}, {"BesideAnother", true}};

// The signers' key is made and the test's own slot layer lets go of the
// token: it holds no share of the application.
class ProductEndBesideLock : public producttest::ProductSignersTest,
                             public ::testing::WithParamInterface<Holders> {
 protected:
  static std::unique_ptr<kvtest::Peer> LoggedIn() {
    auto peer = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{KV_P11_MODULE_PATH, p11clients::kUser}, KV_PRODUCT_SIGN_PATH);
    EXPECT_EQ(peer->ReadLine(), "ready");
    peer->WriteLine("login");
    EXPECT_EQ(peer->ReadLine(), "login 0");
    return peer;
  }

  static void EndsWithZero(kvtest::Peer& peer) {
    const int status = peer.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  uint32_t Closes() { return bench_.CommandCount(device_, kCloseApplication); }
};

TEST_P(ProductEndBesideLock, LoggedInProcessEndsAtOnceAndTheLastShareClosesTheApplication) {
  std::unique_ptr<kvtest::Peer> ending = LoggedIn();
  std::unique_ptr<kvtest::Peer> other = GetParam().otherHolder ? LoggedIn() : nullptr;
  if (HasFailure()) return;
  auto sibling = std::make_unique<skftest::ClientBase>();
  const std::vector<std::string> devices = skftest::Words(sibling->Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  const std::string dev = sibling->Connect(devices[2]);
  ASSERT_EQ(sibling->Rv("lock " + dev + " 5000"), 0u);
  const uint32_t closes = Closes();

  ending->WriteLine("end");
  const std::string answer = ending->ReadLine(kEndAnswerMs);
  // A C_Finalize that waits for the hold gets it now, and the test goes on
  // to its end.
  EXPECT_EQ(sibling->Rv("unlock " + dev), 0u);
  ASSERT_EQ(answer, "ended 0") << "C_Finalize waited for the sibling's hold";
  EndsWithZero(*ending);
  EXPECT_EQ(Closes(), closes);  // the sibling's share is left

  EXPECT_EQ(sibling->Rv("disconnect " + dev), 0u);
  sibling.reset();
  if (other) {
    // The other's share keeps the application and its login on the token;
    // its own end closes it.
    EXPECT_EQ(Closes(), closes);
    other->WriteLine("sign");
    EXPECT_EQ(other->ReadLine(), "signed 0");
    other->WriteLine("end");
    EXPECT_EQ(other->ReadLine(), "ended 0");
    EndsWithZero(*other);
  }
  EXPECT_EQ(Closes(), closes + 1) << "a share was left counted";
}

INSTANTIATE_TEST_SUITE_P(Holders, ProductEndBesideLock, ::testing::ValuesIn(kHolders),
                         [](const ::testing::TestParamInfo<Holders>& info) {
                           return std::string(info.param.name);
                         });

// The stopped process waits for the token's lock with the turn in hand
// (byte 3 of the lock file). While it stays stopped, the sibling lets go of
// the token and disconnects, and a new process logs in and signs; the
// stopped one, continued, then has its random bytes.
class ProductStoppedWaiter : public producttest::ProductSignersTest {};

TEST_F(ProductStoppedWaiter, AProcessStoppedWhileItWaitsForTheTokenKeepsNobodyFromIt) {
  skftest::ClientBase holder;
  skftest::ClientBase waiter;
  const std::vector<std::string> devices = skftest::Words(holder.Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  const std::string dev = holder.Connect(devices[2]);
  const std::string waiterDev = waiter.Connect(devices[2]);
  ASSERT_EQ(holder.Rv("lock " + dev + " 5000"), 0u);

  kvtest::Peer& stopped = waiter.peer();
  stopped.WriteLine("rand " + waiterDev + " 16");
  kvtest::AtScopeEnd resume([&] { stopped.Kill(SIGCONT); });
  // Stopped while it waits with the turn in hand and holds no named lock
  // (a stop that catches it inside a short hold of another lock is undone).
  const auto waitsWithTheTurn = [&] {
    return kvtest::HoldsRecordByte(stopped.pid(), 3) && !kvtest::HoldsRecordByte(stopped.pid(), 2);
  };
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    if (!waitsWithTheTurn()) return false;
    stopped.Kill(SIGSTOP);
    if (kvtest::WaitUntil([&] { return kvtest::ProcessStopped(stopped.pid()); }) &&
        waitsWithTheTurn())
      return true;
    stopped.Kill(SIGCONT);
    return false;
  }));

  kvtest::Peer& sibling = holder.peer();
  for (const std::string& step : {"unlock " + dev, "disconnect " + dev}) {
    sibling.WriteLine(step);
    EXPECT_EQ(sibling.ReadLine(kWatchdogMs), "0") << step << " waited for the stopped process";
  }

  kvtest::Peer signer({KV_P11_MODULE_PATH, p11clients::kUser}, KV_PRODUCT_SIGN_PATH);
  ASSERT_EQ(signer.ReadLine(kWatchdogMs), "ready");
  const std::pair<const char*, const char*> steps[] = {
      {"login", "login 0"}, {"sign", "signed 0"}, {"end", "ended 0"}};
  for (const auto& step : steps) {
    signer.WriteLine(step.first);
    EXPECT_EQ(signer.ReadLine(kWatchdogMs), step.second) << "beside the stopped process";
  }
  const int status = signer.Wait(kWatchdogMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(kvtest::ProcessStopped(stopped.pid()));

  resume.Release();
  stopped.Kill(SIGCONT);
  const std::vector<std::string> random = skftest::Words(stopped.ReadLine());
  ASSERT_FALSE(random.empty()) << "no answer from the continued process";
  EXPECT_EQ(random[0], "0");
  EXPECT_EQ(waiter.Rv("disconnect " + waiterDev), 0u);
}

}  // namespace
