// Processes that end while threads are inside the installed token library's
// calls (kvproductexit, a C program with nothing but the dynamic loader and
// threads) on a virtual token: PKCS#11 signers, SKF callers and both with
// blocked event waits, ended by exit(0) or a return from main, with and
// without C_Finalize. Each end must be clean every time: exit status 0, no
// report of the child's AddressSanitizer or UBSan, and within the hang
// guard. A run takes about a second, so each kind runs a
// couple of dozen times, the four ends in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "ProductClientFixture.h"

namespace {

struct End {
  const char* how;    // exit or return
  const char* final;  // final or nofinal
};
constexpr End kEnds[] = {
    {"exit", "nofinal"}, {"return", "nofinal"}, {"exit", "final"}, {"return", "final"}};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class ProductExit : public producttest::ProductClientTest {
 protected:
  void SetUp() override {
    ProductClientTest::SetUp();
    if (HasFatalFailure()) return;
    // The child's sanitizers write their reports into files of the test's
    // own: a report made by one of the threads may not stop a process that is
    // ending anyway. The leak check stays off, as for every client: at an end
    // beside running threads that hold the library's thread-local data, the
    // check's own reader of the threads crashes in this toolchain.
    ASSERT_TRUE(reports_.ok());
    const std::string log = "log_path=" + reports_.Path("report");
    SetChildEnv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:" + log);
    SetChildEnv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1:" + log);
    ASSERT_NO_FATAL_FAILURE(MakeSignersKey());
  }

  std::vector<std::string> Args(const char* threads, const End& end) const {
    return {KV_P11_MODULE_PATH, threads, end.how, end.final, p11clients::kUser};
  }

  // Runs the child that many times, the ends in turn; each run must end
  // cleanly.
  void RunEnds(const char* threads, int runs) {
    for (int run = 0; run < runs; ++run) {
      const End& end = kEnds[run % 4];
      const std::string what =
          std::string(threads) + " " + end.how + " " + end.final + ", run " + std::to_string(run);
      kvtest::Peer child(Args(threads, end), KV_PRODUCT_EXIT_PATH);
      ASSERT_EQ(child.ReadLine(), "ready") << what;
      EXPECT_EQ(child.ReadLine(), std::string(end.final) == "final" ? "ending 0" : "ending -")
          << what;
      const int status = child.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
      ASSERT_EQ(Reports(), "") << what;
    }
  }

  // What the children's sanitizers reported.
  std::string Reports() const {
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(reports_.path(), error)) {
      const std::vector<unsigned char> text = reports_.Read(entry.path().filename().string());
      all += entry.path().string() + ":\n" + std::string(text.begin(), text.end());
    }
    return all;
  }

  kvtest::TempDir reports_{"kvexitreports"};
};

// 4 threads sign on sessions of their own (SHA-256 with RSA: the token's
// hash objects) while the main thread ends the process.
TEST_F(ProductExit, PkcsSignersAtTheProcessEnd) { RunEnds("p11", 12); }

// 2 threads connect, draw random bytes, read the device information, lock
// and unlock the device and disconnect through SKF while the main thread ends
// the process; each keeps 32 more handles open, so that the library's handle
// lists are long and a thread is likely inside them at the end.
TEST_F(ProductExit, SkfCallersAtTheProcessEnd) { RunEnds("skf", 16); }

// Both, with a thread blocked in C_WaitForSlotEvent and one in
// SKF_WaitForDevEvent.
TEST_F(ProductExit, BothInterfacesAndBlockedWaitsAtTheProcessEnd) { RunEnds("mixed", 8); }

// A signature, or an SKF call, whose token never answers (the token holds the
// command) keeps its thread inside the library: the end waits for it a
// bounded time, leaves the state to the ending process, and the process ends
// cleanly.
TEST_F(ProductExit, CallThatTheTokenNeverAnswersDoesNotHoldTheEnd) {
  const auto traffic = [&] {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  };
  for (const auto& [threads, how] : {std::pair{"heldp11", "exit"}, std::pair{"heldskf", "return"}}) {
    kvtest::Peer child(Args(threads, {how, "nofinal"}), KV_PRODUCT_EXIT_PATH);
    ASSERT_EQ(child.ReadLine(), "ready") << threads;
    const u32 before = traffic();
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0) << threads;
    child.WriteLine("go");
    // The host polls the held command: the thread is inside its exchange.
    constexpr u32 kPolls = 12;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return traffic() - before >= kPolls; })) << threads;
    child.WriteLine("end");
    EXPECT_EQ(child.ReadLine(), "ending -") << threads;
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << threads << ": " << Describe(status);
    EXPECT_EQ(Reports(), "") << threads;
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0) << threads;
  }
}

// C_GetFunctionList hands out the list without writing it: with the list's
// memory read-only, two threads ask for it at once, many times, and get the
// same list every time.
TEST(ProductFunctionList, OnlyReadByItsCalls) {
  int status = -1;
  const std::string out =
      kvtest::RunCapture({KV_PRODUCT_EXIT_PATH, KV_P11_MODULE_PATH, "funclist"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status) << "\n" << out;
  EXPECT_EQ(out, "funclist 0\n");
}

}  // namespace
