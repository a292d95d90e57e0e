// A client of the installed token library that dies in the middle of
// sending a command leaves the token waiting for the command's rest; the
// next process's first exchange resynchronises the transport, so that its
// own commands do not complete the dead one's: it logs in and signs
// (kvproductsign, a C program with nothing but the dynamic loader). The
// token takes only the first packet of the first client's signature
// command (its next packets time out), the client is killed (SIGKILL) with
// the command half sent, and a second client starts. Every step waits for
// the processes' answer lines.
//
// Three cases: the test's own slot layer holds the user's device table
// meanwhile, as another program of the user that holds a token would; it
// has stopped, so that the killed client is the table's last holder and the
// table ends with it; or it holds the table while the client dies and stops
// before the next client starts, the last living holder, whose stop ends the
// table. In the last two the next client makes the table anew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "ProductClientFixture.h"

namespace {

// Whether the test's own slot layer holds the device table while the first
// client dies.
enum class Holder { kTestHoldsTable, kDeadWasLastHolder, kTestStopsAfterDeath };

// Whether a process other than this one holds the user's device table: each
// holder keeps a lock on the table's file, which a holder's death leaves in
// place. Found: whether a file of the table was seen at all.
bool TableHeldByAnother(bool* found) {
  const std::string prefix = "shm.D872B902-F0DD-46a8-94E5-ABD1FA179F3F_";
  std::error_code error;
  bool held = false;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/dev/shm/com.kvane.ipc." + std::to_string(geteuid()), error)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    *found = true;
    const int fd = open(entry.path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held = held || fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    close(fd);
  }
  return held;
}

// The signers' key is RSA-2048, whose signature command takes more than one
// packet. The test's own slot layer lets go of the token at SetUp only where
// the dead client is to be the table's last holder: named shared memory lives
// while a process holds it, and the slot layer, when it stays started, holds
// the table and sends nothing.
class ProductHalfSent : public producttest::ProductSignersTest,
                        public ::testing::WithParamInterface<Holder> {
 protected:
  ProductHalfSent() : ProductSignersTest("rsa:2048", GetParam() == Holder::kDeadWasLastHolder) {}
};

TEST_P(ProductHalfSent, NextProcessLogsInAndSignsAfterOneDiedMidCommand) {
  {
    kvtest::Peer cut({KV_P11_MODULE_PATH, p11clients::kUser}, KV_PRODUCT_SIGN_PATH);
    ASSERT_EQ(cut.ReadLine(), "ready");
    cut.WriteLine("login");
    ASSERT_EQ(cut.ReadLine(), "login 0");
    cut.WriteLine("sign");
    ASSERT_EQ(cut.ReadLine(), "signed 0");
    // The token takes the command's first packet and none after it (nor the
    // host's resync packets): it keeps the first one waiting for the rest.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCutCommand, vt::kAnyEndpoint, 4), 0);
    cut.WriteLine("sign");
    ASSERT_NE(cut.ReadLine(), "signed 0") << "the command was not cut";
    cut.Kill(SIGKILL);
    const int status = cut.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  if (GetParam() == Holder::kTestStopsAfterDeath) {
    ASSERT_EQ(Finish(), 0u);
  }
  if (GetParam() != Holder::kTestHoldsTable) {
    // The dead client's file of the table stays (the living holder's stop
    // removes it).
    bool found = false;
    ASSERT_FALSE(TableHeldByAnother(&found)) << "the table has a living holder";
    if (GetParam() == Holder::kDeadWasLastHolder) {
      ASSERT_TRUE(found) << "no file of the device table";
    }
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

INSTANTIATE_TEST_SUITE_P(Holders, ProductHalfSent,
                         ::testing::Values(Holder::kTestHoldsTable, Holder::kDeadWasLastHolder,
                                           Holder::kTestStopsAfterDeath),
                         [](const ::testing::TestParamInfo<Holder>& info) -> std::string {
                           switch (info.param) {
                             case Holder::kTestHoldsTable: return "TestHoldsTable";
                             case Holder::kDeadWasLastHolder: return "DeadWasLastHolder";
                             default: return "TestStopsAfterDeath";
                           }
                         });

}  // namespace
