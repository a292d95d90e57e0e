// A child forked by a client of the installed token library initialises the
// library and logs in as a process of its own, and its parent then ends
// (kvproductfork, a C program with nothing but the dynamic loader): by
// exit(0), by C_Finalize while it lives on, or by exit(0) or _exit(0) right
// after the fork while four of its threads are inside C_Sign, as a program
// does that puts itself in the background (_exit stops them wherever they
// are, in the middle of sending a command too). The child signs before the parent's end and again after it,
// both times with CKR_OK. Every step waits for the processes' answer lines.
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

class ProductFork : public p11clients::P11ClientTest,
                    public ::testing::WithParamInterface<Ending> {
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

}  // namespace
