// A child forked by a client of the installed token library initialises the
// library and logs in as a process of its own, and its parent then ends
// (kvproductfork, a C program with nothing but the dynamic loader): by
// exit(0), by C_Finalize while it lives on, or by exit(0) or _exit(0) right
// after the fork while four of its threads are inside C_Sign, as a program
// does that puts itself in the background (_exit stops them wherever they
// are, in the middle of sending a command too). The child signs before the
// parent's end and again after it, both times with CKR_OK. A child forked
// while its parent holds the token through SKF_LockDev returns from
// C_Initialize before the parent lets go, and from C_Finalize too, leaving
// its parent's login alone.
// A child that starts only after its parent's end (it holds no share of the
// application then) neither closes the application that another process of
// the user logged in to since at its own end, nor loses its own login to
// that process's end. Every step waits for the processes' answer lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ostream>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"

namespace {

struct Ending {
  const char* how;    // exit, final, daemon or detach
  const char* login;  // whether the parent logs in: login or nologin
};

constexpr Ending kEndings[] = {{"exit", "nologin"},  {"exit", "login"}, {"final", "nologin"},
                               {"final", "login"},   {"daemon", "login"},
                               {"detach", "login"}};
constexpr int kRunsEach = 4;

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.how << " " << ending.login; }

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class ProductForkTest : public p11clients::P11ClientTest {
 protected:
  void SetUp() override {
    P11ClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The signers' key, in container "X" as key spec 1 (the id "X#1").
    int status = -1;
    const std::string out = UserTool(
        {"--keypairgen", "--key-type", "rsa:1024", "--label", "X", "--id", "582331", "--usage-sign"},
        &status);
    ASSERT_EQ(status, 0) << out;
    // The test's own slot layer lets go of the token: the parent and its
    // child are then its only users, as with an application on a desktop.
    ASSERT_EQ(Finish(), 0u);
  }
};

class ProductFork : public ProductForkTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProductFork, ChildSignsAfterItsParentsEnd) {
  const Ending& ending = GetParam();
  const std::string how = ending.how;
  for (int run = 0; run < kRunsEach; ++run) {
    const std::string what = how + " " + ending.login + ", run " + std::to_string(run);
    kvtest::Peer parent({KV_P11_MODULE_PATH, ending.how, ending.login, p11clients::kUser},
                        KV_PRODUCT_FORK_PATH);
    // The daemon's parent ends right after the fork, while the child does its
    // part: its end is over once it is reaped.
    if (how == "daemon" || how == "detach") {
      const int status = parent.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    }
    ASSERT_EQ(parent.ReadLine(), "child signed 0") << what;
    if (how == "exit") {
      ASSERT_EQ(parent.ReadLine(), "parent ending") << what;
      const int status = parent.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    } else if (how == "final") {
      ASSERT_EQ(parent.ReadLine(), "parent ending 0") << what;
    }
    parent.WriteLine("go");
    EXPECT_EQ(parent.ReadLine(), "child after 0") << what;
    // The child's end closes the output that it shares with its parent.
    EXPECT_EQ(parent.ReadLine(), "") << what;
    EXPECT_TRUE(parent.AtEnd()) << what;
    if (how == "final") {
      const int status = parent.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductFork, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.how) + "_" + info.param.login;
                         });

// The parent holds SKF_LockDev across the fork and lets go only once its
// child has reported the end of its C_Initialize (or after 10 s without it).
// The child then logs in and signs, and signs again after its parent's exit.
TEST_F(ProductForkTest, ChildStartsWhileItsParentHoldsTheToken) {
  kvtest::Peer parent({KV_P11_MODULE_PATH, "locked", "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  const std::string started = parent.ReadLine();
  ASSERT_EQ(started.rfind("child started 0 in ", 0), 0u) << started;
  ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's start");
  ASSERT_EQ(parent.ReadLine(), "child signed 0");
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  parent.WriteLine("go");
  EXPECT_EQ(parent.ReadLine(), "child after 0");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
}

// The parent holds SKF_LockDev across the fork and lets go only once its
// child's C_Initialize and C_Finalize have both returned (or after 10 s
// without that). The parent's login is left to it: it signs after the
// child's end.
TEST_F(ProductForkTest, ChildEndsWhileItsParentHoldsTheToken) {
  kvtest::Peer parent({KV_P11_MODULE_PATH, "lockedend", "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "child ending 0");
  ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's end");
  EXPECT_EQ(parent.ReadLine(), "parent signed 0");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  const int status = parent.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

// The parent logs in and ends (exit or C_Finalize) before its child calls
// C_Initialize; then another process of the user logs in and signs. One of
// the two ends (by C_Finalize or exit), the child having logged in itself
// first when it is the other that ends; the one left signs again.
struct Share {
  const char* parent;  // exitfirst or finalfirst
  const char* ends;    // child or other
  const char* how;     // final or exit
};

constexpr Share kShares[] = {{"exitfirst", "child", "final"},
                             {"finalfirst", "child", "exit"},
                             {"exitfirst", "other", "exit"},
                             {"finalfirst", "other", "final"}};

void PrintTo(const Share& share, std::ostream* os) {
  *os << share.parent << " " << share.ends << " " << share.how;
}

class ProductForkShares : public ProductForkTest, public ::testing::WithParamInterface<Share> {
 protected:
  // Has `peer` (the child, or the other process) end as `how` says and waits
  // until its end is over: its output, shared with nobody left, closes.
  static void End(kvtest::Peer& peer, const std::string& who, const std::string& how,
                  const std::string& what) {
    peer.WriteLine(how);
    ASSERT_EQ(peer.ReadLine(), who + (how == "final" ? " ending 0" : " ending")) << what;
    ASSERT_EQ(peer.ReadLine(), "") << what;
    ASSERT_TRUE(peer.AtEnd()) << what;
  }
};

TEST_P(ProductForkShares, OneEndLeavesTheOthersLogin) {
  const Share& share = GetParam();
  const std::string parentEnd = share.parent;
  const std::string ends = share.ends;
  const std::string what = parentEnd + " " + ends + " " + share.how;
  kvtest::Peer parent({KV_P11_MODULE_PATH, share.parent, "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), parentEnd == "exitfirst" ? "parent ending" : "parent ending 0")
      << what;
  ASSERT_EQ(parent.ReadLine(), "child started 0") << what;
  kvtest::Peer other({KV_P11_MODULE_PATH, "other", "login", p11clients::kUser},
                     KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(other.ReadLine(), "other signed 0") << what;
  if (ends == "child") {
    End(parent, "child", share.how, what);
    if (HasFatalFailure()) return;
    other.WriteLine("sign");
    EXPECT_EQ(other.ReadLine(), "other after 0") << what;
    End(other, "other", "final", what);
  } else {
    parent.WriteLine("login");
    ASSERT_EQ(parent.ReadLine(), "child signed 0") << what;
    End(other, "other", share.how, what);
    if (HasFatalFailure()) return;
    parent.WriteLine("sign");
    EXPECT_EQ(parent.ReadLine(), "child after 0") << what;
    End(parent, "child", "final", what);
  }
  if (HasFatalFailure()) return;
  for (kvtest::Peer* peer : {&parent, &other}) {
    const int status = peer->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ProductForkShares, ::testing::ValuesIn(kShares),
                         [](const ::testing::TestParamInfo<Share>& info) {
                           return std::string(info.param.parent) + "_" + info.param.ends + "_" +
                                  info.param.how;
                         });

}  // namespace
