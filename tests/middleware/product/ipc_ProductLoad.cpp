// The installed token library loaded, used, unloaded and loaded again in one
// process (kvproductload, a C program linked against nothing but the dynamic
// loader) on a virtual token: the exports are found and the internal names
// are not, and each load starts the PKCS#11 layer, its vendor mechanism table
// and the SKF layer afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "VtBench.h"

namespace {

// Symbols the library holds that must stay local, as its symbol table names
// them: X stubs and the slot list's by-name lookup, an SKF body and SKF
// internals, a PKCS#11 internal (C++), the type information of a C++ class of
// the device layer, and a runtime function.
const std::vector<std::string> kInternal = {
    "XSlotList", "XSlotLibInit", "SlotGetFunctionByName", "KvSKF_EnumDev", "SkfLibInit",
    "SkfRsaDecryptByMode", "_Z22P11VendorMechTableInitv", "_ZTIN5KvUsb12CKvUsbDeviceE",
    "KvCommonLibInit"};

// The names the library's full symbol table defines.
std::set<std::string> DefinedSymbols() {
  int status = -1;
  const std::string out = kvtest::RunCapture({KV_NM, "--defined-only", KV_STAGED_LIBRARY}, &status);
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.rfind(' ');
    if (at != std::string::npos) names.insert(line.substr(at + 1));
  }
  return names;
}

// The token daemon of the test; the library meets it in the child, through
// the libusb stand-in that the child's LD_LIBRARY_PATH names.
class ProductLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(bench_.Stop()); }
  vt::Bench bench_;
};

TEST_F(ProductLoad, LoadUnloadAndReloadStartEveryLayerAgain) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  // Each internal name is really in the library, so that dlsym's miss means
  // it is local.
  const std::set<std::string> defined = DefinedSymbols();
  for (const std::string& name : kInternal) EXPECT_EQ(defined.count(name), 1u) << name;
  std::vector<std::string> argv = {KV_PRODUCT_LOAD_PATH, KV_STAGED_LIBRARY, "3"};
  argv.insert(argv.end(), kInternal.begin(), kInternal.end());
  int status = -1;
  const std::string out = kvtest::RunCapture(argv, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::vector<std::string> rounds;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("missing ", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("visible ", 0), std::string::npos) << line;
    if (line.rfind("round ", 0) == 0) rounds.push_back(line);
  }
  ASSERT_EQ(rounds.size(), 3u) << out;
  // C_Initialize and C_Finalize succeed, the token's slot lists the vendor
  // SM2 mechanism, SKF_EnumDev names the one token, and dlclose unloads.
  const std::regex round(R"(round \d init 0 slots 1 sm2gen 1 final 0 enum 0 VERARAD[0-9A-F]{8} unloaded 1)");
  for (const std::string& line : rounds) EXPECT_TRUE(std::regex_match(line, round)) << line;
}

// One round's report of kvproductcycles.
struct CycleRound {
  long fds = -1;
  long long heap = -1;
  int unloaded = 0;
};

std::vector<CycleRound> RunCycles(const char* mode, int rounds) {
  int status = -1;
  const std::string out = kvtest::RunCapture(
      {KV_PRODUCT_CYCLES_PATH, KV_STAGED_LIBRARY, std::to_string(rounds), mode}, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<CycleRound> found;
  std::istringstream lines(out);
  const std::regex line(R"(round \d+ fds (\d+) heap (\d+) unloaded ([01]))");
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << text;
      continue;
    }
    found.push_back({std::stol(m[1]), std::stoll(m[2]), std::stoi(m[3])});
  }
  EXPECT_EQ(found.size(), static_cast<size_t>(rounds)) << out;
  return found;
}

// Runs kvproductcycles in the given mode to its end, reading its lines as
// they come (a program that stops writing is killed); its output, and its
// status as waitpid gives it.
std::string RunCyclesToEnd(const char* mode, int rounds, int* status) {
  kvtest::Peer cycles({KV_STAGED_LIBRARY, std::to_string(rounds), mode}, KV_PRODUCT_CYCLES_PATH,
                      false, true);
  std::string out;
  for (;;) {
    const std::string line = cycles.ReadLine();
    if (cycles.TimedOut()) {
      cycles.Kill(SIGKILL);
      ADD_FAILURE() << "no word from the program";
      break;
    }
    if (line.empty() && cycles.AtEnd()) break;
    out += line + "\n";
  }
  *status = cycles.Wait();
  return out;
}

std::string StatusText(int status) {
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "status " + std::to_string(WEXITSTATUS(status));
}

// A hundred loads and unloads after PKCS#11 and SKF use, with and without
// C_Finalize: each unload gives back what its load took, so the process's
// descriptors and live heap stay flat (the sanitizers of the loading process
// report at its end).
TEST_F(ProductLoad, HundredLoadCyclesGiveBackWhatTheyTook) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  constexpr int kRounds = 100;
  constexpr int kSettled = 10;  // rounds after which the figures are compared
  constexpr long long kHeapSlack = 2 * 1024 * 1024;
  for (const char* mode : {"final", "nofinal"}) {
    const std::vector<CycleRound> rounds = RunCycles(mode, kRounds);
    if (rounds.size() != static_cast<size_t>(kRounds)) continue;
    for (const CycleRound& r : rounds) EXPECT_EQ(r.unloaded, 1) << mode;
    const CycleRound& settled = rounds[kSettled - 1];
    const CycleRound& last = rounds.back();
    EXPECT_EQ(last.fds, settled.fds) << mode << ": descriptors left by the unloads";
    EXPECT_LT(last.heap - settled.heap, kHeapSlack)
        << mode << ": heap left by the unloads, " << settled.heap << " -> " << last.heap;
  }
}

// C_Finalize beside 4 blocked C_WaitForSlotEvent calls and 16 threads inside
// calls, then the joins and dlclose, ten times: every thread's last call
// answers CKR_CRYPTOKI_NOT_INITIALIZED, nothing hangs or crashes, and each
// unload unloads.
TEST_F(ProductLoad, FinalizeBesideThreadsThenUnload) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  constexpr int kRounds = 10;
  int status = -1;
  const std::string out = kvtest::RunCapture(
      {KV_PRODUCT_CYCLES_PATH, KV_STAGED_LIBRARY, std::to_string(kRounds), "threads"}, &status);
  ASSERT_EQ(status, 0) << out;
  const std::regex finalised(R"(round \d+ final 0 calls \d+ last( 190){20})");
  const std::regex unloaded(R"(round \d+ fds \d+ heap \d+ unloaded 1)");
  int finals = 0;
  int unloads = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, finalised)) {
      ++finals;
    } else if (std::regex_match(line, unloaded)) {
      ++unloads;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(finals, kRounds) << out;
  EXPECT_EQ(unloads, kRounds) << out;
}

// Thirty loads, each used through both interfaces and unloaded without
// C_Finalize while another thread of the process forks on and on: the unload
// waits for a fork whose steps are running and later forks run none, so the
// process never meets a fork handler list that shrank under it (a fatal
// error of the C library) nor a handler whose code was unmapped (SIGSEGV),
// and every child of every fork ends well.
TEST_F(ProductLoad, UnloadBesideForksOfAnotherThread) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  // Before the end waited for forks, the process died within the first 21
  // rounds in each of 10 runs.
  constexpr int kRounds = 30;
  int status = -1;
  const std::string out = RunCyclesToEnd("forks", kRounds, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << out;
  const std::regex forked(R"(round \d+ forks (\d+))");
  const std::regex unloaded(R"(round \d+ fds \d+ heap \d+ unloaded 1)");
  int forkLines = 0;
  int unloads = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, forked)) {
      ++forkLines;
      EXPECT_GE(std::stol(m[1]), 3) << line;  // one before the unload, two after
    } else if (std::regex_match(line, unloaded)) {
      ++unloads;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(forkLines, kRounds) << out;
  EXPECT_EQ(unloads, kRounds) << out;
}

// Runs kvproductcycles in one of its modes that call a fork step of the
// library out of its walk, and expects each round to write each of `each`
// once, then its unload's line.
void ExpectEachRound(const char* mode, int rounds, const std::vector<std::string>& each) {
  int status = -1;
  const std::string out = RunCyclesToEnd(mode, rounds, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << out;
  std::vector<std::regex> expected;
  for (const std::string& text : each) expected.emplace_back(R"(round \d+ )" + text);
  expected.emplace_back(R"(round \d+ fds \d+ heap \d+ unloaded 1)");
  std::vector<int> seen(expected.size(), 0);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = 0;
    while (at < expected.size() && !std::regex_match(line, expected[at])) ++at;
    if (at == expected.size()) {
      ADD_FAILURE() << line;
    } else {
      ++seen[at];
    }
  }
  for (size_t at = 0; at < expected.size(); ++at)
    EXPECT_EQ(seen[at], rounds) << (at < each.size() ? each[at] : "unloaded") << "\n" << out;
}

// The C library calls a prepare step of its fork list after letting go of
// the list's lock, and may read it again from the list's entry then: a fork
// whose walk began before an unload can call the prepare step of the copy
// loaded next, and then neither its parent nor its child step. Each round
// here calls the library's one listed prepare step that way on a thread that
// then forks again, as a forking thread does, between the round's calls:
// that fork, another thread's, the library's calls and the unload come back
// (before, the thread's next fork waited for ever on the lock its own
// prepare step held, and the library's calls on the locks of the steps).
TEST_F(ProductLoad, ForkAfterAPrepareStepWithoutItsParentStepGoesOn) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  ExpectEachRound("stale", 6, {"stale steps 1"});
}

// As above, and the copy of that fork made without any step, as the C
// library's _Fork makes it: in the child, the same thread finds the fork's
// lock held by itself while the steps' locks are its parent's threads'. The
// child's next fork comes back and the library answers it as a child that
// has not started it; so do the parent's forks and calls (before, the
// child's fork gave back the steps' locks as the parent, and its prepare
// step then waited for ever on a lock that its parent's thread held).
TEST_F(ProductLoad, ForkInTheChildOfAForkWithoutStepsAfterAPrepareStepGoesOn) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  ExpectEachRound("stalechild", 3,
                  {"stale child fork 1 slots 190", "stale child 0", "stale steps 1"});
}

// The C library reads a parent step from its list's entry after letting go
// of the list's lock too: a walk can call the library's parent step without
// its prepare step while another thread's fork is between the library's
// prepare and parent steps. Both forks and a later fork of a third thread
// come back, and so do the round's calls and the unload (before, the stray
// step ran the other fork's parent steps on its own thread and let go of the
// fork's lock, and every later fork waited for ever in a prepare step).
TEST_F(ProductLoad, ParentStepWithoutItsPrepareStepBesideAForkDoesNothing) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  ExpectEachRound("strayparent", 3, {"stray parent steps 1 fork 1"});
}

// A child of a process that started the library (the child has its named
// objects open) unloads it while another of its threads forks, and the
// grandchild is held before the library's child steps run: the parent step
// waits for it to take its shares, and the unload waits for that fork's
// steps, as long as they may take, before the library's ends and the unmap.
// Before, the unload gave up after 2 s and unmapped the code of the parent
// step still waiting (the child died of SIGSEGV in it once the grandchild
// went on).
TEST_F(ProductLoad, UnloadWaitsForAForkWhoseParentStepWaitsForTheChild) {
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  int status = -1;
  const std::string out = RunCyclesToEnd("held", 1, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << out;
  EXPECT_TRUE(std::regex_match(out, std::regex("round 1 held grandchild 0\n"
                                               "round 1 held child 0\n"
                                               R"(round 1 fds \d+ heap \d+ unloaded 1\n)")))
      << out;
}

// The library's named objects go to the user's folder in /dev/shm, which it
// offers no way to move: this suite, as every suite of the library's
// clients, sees a /dev/shm of its own, not the one of the run that started
// it, where other suites and other runs of the user keep theirs.
TEST(ProductUserFolder, SuiteSeesADevShmOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root";
  struct stat mine {};
  struct stat starter {};
  ASSERT_EQ(stat("/dev/shm", &mine), 0);
  const std::string outside = "/proc/" + std::to_string(getppid()) + "/root/dev/shm";
  ASSERT_EQ(stat(outside.c_str(), &starter), 0) << outside;
  EXPECT_NE(mine.st_dev, starter.st_dev) << "the starter's /dev/shm is shared";
}

}  // namespace
