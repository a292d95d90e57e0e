// A client of the installed token library that dies in the middle of
// sending a command leaves the token waiting for the command's rest; the
// next process's first exchange resynchronises the transport, so that its
// own commands do not complete the dead one's: it logs in and signs
// (kvproductsign, a C program with nothing but the dynamic loader). The
// token takes only the first packet of the first client's signature
// command (its next packets time out), the client is killed (SIGKILL) with
// the command half sent, and a second client starts. Every step waits for
// the processes' answer lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"

namespace {

class ProductHalfSent : public p11clients::P11ClientTest {
 protected:
  void SetUp() override {
    P11ClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The signers' key: RSA-2048, whose signature command takes more than
    // one packet.
    int status = -1;
    const std::string out = UserTool(
        {"--keypairgen", "--key-type", "rsa:2048", "--label", "X", "--id", "582331", "--usage-sign"},
        &status);
    ASSERT_EQ(status, 0) << out;
    // The test's own slot layer stays started: it holds the user's device
    // table (named shared memory lives while a process holds it), as another
    // program of the user that holds a token would, and sends nothing.
  }
};

TEST_F(ProductHalfSent, NextProcessLogsInAndSignsAfterOneDiedMidCommand) {
  {
    kvtest::Peer cut({KV_P11_MODULE_PATH, p11clients::kUser}, KV_PRODUCT_SIGN_PATH);
    ASSERT_EQ(cut.ReadLine(), "ready");
    cut.WriteLine("login");
    ASSERT_EQ(cut.ReadLine(), "login 0");
    cut.WriteLine("sign");
    ASSERT_EQ(cut.ReadLine(), "signed 0");
    // The host sends a packet four times before it gives up: the token takes
    // none of them, and keeps the first packet waiting for the rest.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCutCommand, vt::kAnyEndpoint, 4), 0);
    cut.WriteLine("sign");
    ASSERT_NE(cut.ReadLine(), "signed 0") << "the command was not cut";
    cut.Kill(SIGKILL);
    const int status = cut.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  // Its first command, in C_Initialize, met the dead one's half (6700).
  kvtest::Peer next({KV_P11_MODULE_PATH, p11clients::kUser}, KV_PRODUCT_SIGN_PATH);
  ASSERT_EQ(next.ReadLine(), "ready");
  next.WriteLine("login");
  EXPECT_EQ(next.ReadLine(), "login 0");
  next.WriteLine("sign");
  EXPECT_EQ(next.ReadLine(), "signed 0");
  next.WriteLine("end");
  EXPECT_EQ(next.ReadLine(), "ended 0");
  const int status = next.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
