// The suites' sanitizer options (scripts/sanitizer-options.sh) keep the leak
// check at a process's end alive when the main thread holds the thread-local
// block of a library loaded with dlopen, as every test process that binds the
// token library does. The peer (role dtls-exit) runs with the suite's own
// options and its allocator's redzones at their least, so that the block
// starts 16 bytes into a page every time: the case where the runtime's record
// of such blocks reads the allocator's chunk header as the block's bounds and
// the check dies. The block also holds the only pointer to a heap block: the
// check, which then leaves the record out, must still find it reachable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "KvTestSupport.h"

namespace {

TEST(KvExitLeakCheck, SurvivesALoadedModulesThreadLocalBlockOnTheMainThread) {
  const char* suite = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(suite ? suite : "") + ":redzone=16:max_redzone=16";
  kvtest::Peer peer({"ASAN_OPTIONS=" + options, kvtest::PeerPath(), "dtls-exit", KV_DTLS_MODULE},
                    "/usr/bin/env");
  EXPECT_EQ(peer.ReadLine(), "touched");
  const int status = peer.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the peer's end: status " << status << " (its leak check's report is above; do the "
      << "options lack intercept_tls_get_addr=0 of scripts/sanitizer-options.sh?)";
}

}  // namespace
