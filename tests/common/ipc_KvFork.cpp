// The table of the library's fork steps, run by real forks. The steps end
// for a whole process and the table fills for a whole process, so each test
// adds its steps in a child of its own (forked from a test process that adds
// none) and forks from there; that child reports through a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KvCallGate.h"
#include "KvFork.h"
#include "KvTestSupport.h"

// The C library's registration, counted: the library registers one triple.
std::atomic<int> g_registrations{0};
extern "C" int __real_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)());
extern "C" int __wrap_pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  g_registrations.fetch_add(1);
  return __real_pthread_atfork(prepare, parent, child);
}

namespace {

using kv::AddForkSteps;
using kv::ForkLevel;

int g_report = -1;  // the pipe to the test process, in the child

void Report(const std::string& text) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(g_report, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs body in a forked child and answers what it reported; a child that
// reports nothing more within the hang guard is killed. *exited: it ended
// through _exit(0) after body or through exit(0) in body.
std::string InChild(const std::function<void()>& body, bool* exited) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_report = fds[1];
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string reported;
  for (;;) {
    pollfd in{fds[0], POLLIN, 0};
    const int ready = poll(&in, 1, kvtest::kHangGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reported += "(no word from the child)";
      kill(pid, SIGKILL);
      break;
    }
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reported.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return reported;
}

// What the steps of one process did, in order.
char g_log[1024];
std::atomic<unsigned> g_logged{0};

void Note(char phase, char name) {
  const unsigned at = g_logged.fetch_add(3);
  if (at + 3 > sizeof g_log) return;
  g_log[at] = phase;
  g_log[at + 1] = name;
  g_log[at + 2] = ' ';
}
std::string TakeLog() {
  const unsigned n = std::min<unsigned>(g_logged.exchange(0), sizeof g_log);
  return std::string(g_log, n);
}

template <char kName>
void Prepare() {
  Note('p', kName);
}
template <char kName>
void Parent() {
  Note('a', kName);
}
template <char kName>
void Child() {
  Note('c', kName);
}
template <char kName>
bool AddNamed(ForkLevel level) {
  return AddForkSteps(level, Prepare<kName>, Parent<kName>, Child<kName>);
}

// Forks; the grandchild reports "child <its log>", this process "parent <its
// log>", each on a line.
void ForkAndReport() {
  const pid_t pid = fork();
  if (pid == 0) {
    Report("child " + TakeLog() + "\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Report("parent " + TakeLog() + "\n");
}

// The triple is in the C library's list from the load on, before any step
// is added (this process adds none): an adder's fork never misses it while a
// first adder in another thread is still registering it.
TEST(KvFork, TheLibraryRegistersOneTripleAtLoad) { EXPECT_EQ(g_registrations.load(), 1); }

TEST(KvFork, PrepareRunsFromTheHighestLevelDownAndTheOthersFromTheLowestUp) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        // Added in an order of their own: the levels decide, and within a
        // level the order of adding (prepare) or its reverse.
        AddNamed<'s'>(ForkLevel::kSlot);
        AddNamed<'c'>(ForkLevel::kCommon);
        AddNamed<'t'>(ForkLevel::kSlot);
        AddNamed<'i'>(ForkLevel::kInterface);
        AddNamed<'k'>(ForkLevel::kCrypto);
        AddNamed<'d'>(ForkLevel::kDevice);
        AddNamed<'f'>(ForkLevel::kFoundation);
        ForkAndReport();
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out,
            "child pi ps pt pd pf pk pc cc ck cf cd ct cs ci \n"
            "parent pi ps pt pd pf pk pc ac ak af ad at as ai \n");
}

TEST(KvFork, AfterTheEndForksRunNoStepsAndLaterAddsToo) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        AddNamed<'a'>(ForkLevel::kCommon);
        ForkAndReport();
        kv::EndForkSteps();
        kv::EndForkSteps();  // once more: nothing waits, nothing changes
        Report(AddNamed<'b'>(ForkLevel::kDevice) ? "added\n" : "refused\n");
        ForkAndReport();
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "child pa ca \nparent pa aa \nadded\nchild \nparent \n");
}

std::atomic<int> g_counted{0};
std::atomic<int> g_never{0};

TEST(KvFork, AFullTableAnswersFalseAndKeepsWhatItHas) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        int added = 0;
        while (added < 1000 && AddForkSteps(ForkLevel::kCommon, nullptr, nullptr,
                                            [] { g_counted.fetch_add(1); }))
          ++added;
        const bool more = AddForkSteps(ForkLevel::kInterface, [] { g_never.fetch_add(1); },
                                       [] { g_never.fetch_add(1); }, [] { g_never.fetch_add(1); });
        const pid_t pid = fork();
        if (pid == 0) {
          // The table's entries were added here, so the count is of its room.
          Report("added " + std::string(added > 0 && added < 1000 ? "some" : "none or no end") +
                 " more " + std::to_string(more) + " ran " +
                 std::to_string(g_counted.load() == added) + " never " +
                 std::to_string(g_never.load()) + "\n");
          _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Report("parent never " + std::to_string(g_never.load()) + "\n");
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "added some more 0 ran 1 never 0\nparent never 0\n");
}

// Steps of their own for each of the adding threads' adds.
constexpr int kAdders = 8;
constexpr int kAddsEach = 4;
constexpr int kSteps = kAdders * kAddsEach;
std::array<std::atomic<int>, kSteps> g_prepared{};
std::array<std::atomic<int>, kSteps> g_released{};
std::array<std::atomic<int>, kSteps> g_remade{};

struct StepSet {
  kv::ForkStep prepare, parent, child;
};
template <int kN>
StepSet StepsOf() {
  return {[] { g_prepared[kN].fetch_add(1); }, [] { g_released[kN].fetch_add(1); },
          [] { g_remade[kN].fetch_add(1); }};
}
template <int... kN>
std::array<StepSet, kSteps> AllSteps(std::integer_sequence<int, kN...>) {
  return {StepsOf<kN>()...};
}

// In a grandchild: each step whose prepare the fork ran ran its child step
// once, and no other did; *all: every step ran.
bool GrandchildSawWholeSteps(bool* all) {
  *all = true;
  for (int i = 0; i < kSteps; ++i) {
    const int thisFork = g_prepared[i].load() - g_released[i].load();
    if (thisFork != 0 && thisFork != 1) return false;
    if (g_remade[i].load() != thisFork) return false;
    if (thisFork == 0) *all = false;
  }
  return true;
}

// Forks once from this thread: the grandchild checks its steps and ends with
// 0 (1 when a step ran half, 2 when, with needAll, one did not run); the
// parent checks that each step it prepared it released. Answers the fault.
int ForkAndCheck(bool needAll) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool all = false;
    if (!GrandchildSawWholeSteps(&all)) _exit(1);
    _exit(needAll && !all ? 2 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  for (int i = 0; i < kSteps; ++i)
    if (g_prepared[i].load() != g_released[i].load()) return 3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST(KvFork, AddsFromManyThreadsAtOnceBesideForksAllCountWhole) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        const std::array<StepSet, kSteps> steps = AllSteps(std::make_integer_sequence<int, kSteps>());
        std::atomic<bool> go{false};
        std::atomic<int> adding{kAdders};
        std::atomic<int> refused{0};
        std::vector<std::thread> adders;
        for (int t = 0; t < kAdders; ++t) {
          adders.emplace_back([&, t] {
            while (!go.load()) sched_yield();
            for (int i = 0; i < kAddsEach; ++i) {
              const StepSet& s = steps[t * kAddsEach + i];
              if (!AddForkSteps(static_cast<ForkLevel>((t + i) % 6), s.prepare, s.parent, s.child))
                refused.fetch_add(1);
            }
            adding.fetch_sub(1);
          });
        }
        int fault = 0;
        int forks = 0;
        std::thread forker([&] {
          go.store(true);
          do {
            if (fault == 0) fault = ForkAndCheck(false);
            ++forks;
          } while (adding.load() > 0);
        });
        forker.join();
        for (std::thread& t : adders) t.join();
        if (fault == 0) fault = ForkAndCheck(true);
        Report("fault " + std::to_string(fault) + " refused " + std::to_string(refused.load()) +
               " registrations " + std::to_string(g_registrations.load()) + "\n");
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "fault 0 refused 0 registrations 1\n");
}

// Forks of two threads at once: the steps of one fork run whole before those
// of the other begin.
std::atomic<bool> g_inFork{false};
std::atomic<int> g_overlaps{0};

TEST(KvFork, ForksOfTwoThreadsAtOnceRunTheirStepsOneAfterTheOther) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        AddForkSteps(
            ForkLevel::kCommon, [] { g_overlaps.fetch_add(g_inFork.exchange(true) ? 1 : 0); },
            [] { g_inFork.store(false); }, [] { g_inFork.store(false); });
        auto forks = [] {
          for (int i = 0; i < 200; ++i) {
            const pid_t pid = fork();
            if (pid == 0) _exit(g_overlaps.load() == 0 && !g_inFork.load() ? 0 : 1);
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) g_overlaps.fetch_add(1);
          }
        };
        std::thread one(forks);
        std::thread two(forks);
        one.join();
        two.join();
        Report("overlaps " + std::to_string(g_overlaps.load()) + "\n");
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "overlaps 0\n");
}

// A parent step that holds its fork until the test lets it go.
std::atomic<bool> g_inParent{false};
std::atomic<bool> g_letGo{false};
std::atomic<int> g_held{0};

void HeldParent() {
  g_held.fetch_add(1);
  g_inParent.store(true);
  while (!g_letGo.load()) sched_yield();
  Report("parent step done\n");
}

// Starts a thread that forks once (the child ends at once).
std::thread ForkingThread() {
  return std::thread([] {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  });
}

// Calls call in a thread of its own, which the caller joins; *waits: the
// call sleeps on the fork's lock instead of returning.
std::thread InThread(void (*call)(), bool* waits) {
  auto caller = std::make_shared<std::atomic<pid_t>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([call, caller, done] {
    caller->store(kvtest::ThisThread());
    call();
    done->store(true);
  });
  kvtest::WaitUntil([&] {
    return done->load() ||
           (caller->load() != 0 && kvtest::ThreadSleepsIn(caller->load(), SYS_futex));
  });
  *waits = !done->load();
  return thread;
}

std::thread EndInThread(bool* waits) { return InThread(kv::EndForkSteps, waits); }

// In a child: a fork of another thread is held in its parent step while
// whileHeld runs; then it goes on, the thread whileHeld answered is joined
// (when it is one), a later fork runs, and the child reports how often the
// held step ran.
void WithAForkHeld(const std::function<std::thread()>& whileHeld) {
  AddForkSteps(ForkLevel::kDevice, nullptr, HeldParent, nullptr);
  std::thread forker = ForkingThread();
  kvtest::WaitUntil([] { return g_inParent.load(); });
  std::thread pending = whileHeld();
  g_letGo.store(true);
  if (pending.joinable()) pending.join();
  forker.join();
  std::thread later = ForkingThread();
  later.join();
  Report("held " + std::to_string(g_held.load()) + "\n");
}

TEST(KvFork, TheEndWaitsForAForkWhoseStepsRunAndLaterForksRunNone) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        WithAForkHeld([] {
          bool waits = false;
          std::thread end = EndInThread(&waits);
          Report(waits ? "the end waits\n" : "the end did not wait\n");
          return end;
        });
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "the end waits\nparent step done\nheld 1\n");
}

TEST(KvFork, TheEndGivesUpOnAForkWhoseStepsDoNotComeBack) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        WithAForkHeld([] {
          kv::EndForkSteps();  // bounded: returns while the step still holds
          Report("ended\n");
          // A further end does not wait again for that fork.
          bool waits = true;
          std::thread again = EndInThread(&waits);
          Report(waits ? "waits again\n" : "again at once\n");
          return again;
        });
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "ended\nagain at once\nparent step done\nheld 1\n");
}

// An add while another thread's fork runs its steps waits until that fork is
// over: the fork's prepare did not see the new step, so its copy must be
// made before any thread can take a lock that the step renews. A later fork
// runs the step.
TEST(KvFork, AnAddWaitsForAForkInProgress) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        WithAForkHeld([] {
          bool waits = false;
          std::thread add = InThread([] { AddNamed<'n'>(ForkLevel::kSlot); }, &waits);
          Report(waits ? "the add waits\n" : "the add did not wait\n");
          return add;
        });
        // The held fork ran none of the new step; the later one, which
        // runs the held step too, all of it.
        Report("steps " + TakeLog() + "\n");
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out,
            "the add waits\nparent step done\nparent step done\nheld 2\nsteps pn an \n");
}

// An add runs in a load's constructors, under the loader's lock, which a fork
// handler of another library may wait for while the fork holds the library's:
// it waits for a fork in progress only as long as a fork's steps may take,
// then adds its step without it, and the later adds of the load do not wait
// again. The held fork ran none of the new steps; the later fork runs them.
TEST(KvFork, AnAddGivesUpOnAForkWhoseStepsDoNotComeBack) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        WithAForkHeld([] {
          auto added = std::make_shared<std::atomic<bool>>(false);
          std::thread add([added] {
            AddNamed<'n'>(ForkLevel::kSlot);
            added->store(true);
          });
          // Bounded: returns while the step still holds.
          if (!kvtest::WaitUntil([added] { return added->load(); })) {
            Report("the add hangs\n");
            return add;
          }
          add.join();
          Report("added\n");
          bool waits = true;
          std::thread again = InThread([] { AddNamed<'m'>(ForkLevel::kCommon); }, &waits);
          Report(waits ? "waits again\n" : "again at once\n");
          return again;
        });
        Report("steps " + TakeLog() + "\n");
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out,
            "added\nagain at once\nparent step done\nparent step done\nheld 2\n"
            "steps pn pm am an \n");
}

// The process ends (exit) while another thread's fork runs its steps: the
// library's ends wait for that fork, so no step uses what an end has freed.
TEST(KvFork, AnExitWaitsForAForkInProgressBeforeTheLibrarysEnds) {
  bool exited = false;
  const std::string out = InChild(
      [] {
        kv::AtLibraryEnd([] { Report("library end\n"); });
        AddForkSteps(ForkLevel::kDevice, nullptr, HeldParent, nullptr);
        std::thread forker = ForkingThread();
        kvtest::WaitUntil([] { return g_inParent.load(); });
        const pid_t main = kvtest::ThisThread();
        std::thread watch([main] {
          // Lets the fork go once the exit sleeps on its lock (or has run
          // the library's end without waiting).
          kvtest::WaitUntil([main] { return kvtest::ThreadSleepsIn(main, SYS_futex); });
          g_letGo.store(true);
        });
        watch.detach();
        forker.detach();
        std::exit(0);
      },
      &exited);
  EXPECT_TRUE(exited) << out;
  EXPECT_EQ(out, "parent step done\nlibrary end\n");
}

}  // namespace
