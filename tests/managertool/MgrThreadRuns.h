// How often a named thread of the test's process has gone to sleep, as /proc
// counts it: a window's idle worker that sleeps until a request comes leaves
// its count standing while the GTK loop turns.
#ifndef MGR_THREAD_RUNS_H
#define MGR_THREAD_RUNS_H

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "MgrUiDesktop.h"

namespace mgrtest {

// The id of the one thread of this process with the name; 0 when there is
// none or more than one.
inline pid_t ThreadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  int count = 0;
  while (const dirent* item = readdir(tasks)) {
    if (item->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + item->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) {
      found = static_cast<pid_t>(std::strtol(item->d_name, nullptr, 10));
      ++count;
    }
  }
  closedir(tasks);
  return count == 1 ? found : 0;
}

// The times the thread gave up the processor of its own (a sleep, a wait);
// -1 when they cannot be read. Preemption is left out: on a loaded machine
// a thread just woken may be preempted any number of times before it goes
// back to sleep, while a thread asleep is never preempted and one that
// polls gives up the processor at each of its sleeps.
inline long ThreadSwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  static const std::string kVoluntary = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(kVoluntary, 0) == 0)
      return std::strtol(line.c_str() + kVoluntary.size(), nullptr, 10);
  return -1;
}

// Turns the GTK loop until a 100 ms timer of its own has ticked `ticks`
// times: a window's own 100 ms timer has then run about as often. Only a
// span in which a sleeping thread is looked at, never a bound.
inline bool PumpTicks(int ticks) {
  int ticked = 0;
  const guint timer = g_timeout_add(
      100, +[](gpointer count) -> gboolean { return ++*static_cast<int*>(count) < 1000; }, &ticked);
  const bool done = PumpUntil([&] { return ticked >= ticks; });
  g_source_remove(timer);
  return done;
}

// The id of the thread with the name once it has it, turning the GTK loop
// meanwhile; 0 at the hang guard.
inline pid_t AwaitThreadNamed(const std::string& name) {
  pid_t tid = 0;
  (void)PumpUntil([&] { return (tid = ThreadNamed(name)) != 0; });
  return tid;
}

// Success when the thread went to sleep at most twice across three ticks,
// counted from one tick after the call (a thread just woken may still
// finish its pass and go to sleep); a thread that polls sleeps many times a
// tick.
inline ::testing::AssertionResult SleepsAcrossTicks(pid_t tid) {
  if (!PumpTicks(1)) return ::testing::AssertionFailure() << "the loop did not tick";
  const long before = ThreadSwitches(tid);
  if (before < 0 || !PumpTicks(3)) return ::testing::AssertionFailure() << "no count before";
  const long after = ThreadSwitches(tid);
  if (after < 0) return ::testing::AssertionFailure() << "no count after";
  if (after - before > 2)
    return ::testing::AssertionFailure()
           << "it slept " << after - before << " times in three ticks";
  return ::testing::AssertionSuccess();
}

}  // namespace mgrtest

#endif
