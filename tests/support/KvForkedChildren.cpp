#include "KvForkedChildren.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "KvTestSupport.h"

namespace kvtest {

namespace {

enum class Stuck { kNo, kInOurs, kInSanitizer };

// Where the address sanitizer's allocator keeps its region tables: past its
// space of 0x40000000000 bytes at 0x600000000000 (x86-64).
constexpr std::uintptr_t kSanitizerTablesBegin = 0x640000000000u;
constexpr std::uintptr_t kSanitizerTablesEnd = 0x650000000000u;
// How long a child must stay in the same untimed wait to count as stuck.
constexpr int kLastingMs = 1000;

// The file mapped at the address, empty for none.
std::string MappingOf(pid_t pid, std::uintptr_t address) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (!(fields >> std::hex >> begin >> dash >> end) || address < begin || address >= end) continue;
    const size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return std::string();
}

bool InSanitizerRuntime(std::uintptr_t address, const std::string& mapping) {
  if (address >= kSanitizerTablesBegin && address < kSanitizerTablesEnd) return true;
  return mapping.find("libasan") != std::string::npos || mapping.find("libubsan") != std::string::npos;
}

// The untimed futex wait a thread of the child is asleep in: the word's
// address and the value it waits to see changed. False for any other state.
bool UntimedFutexWait(const std::string& task, std::uintptr_t* address, std::uintptr_t* value) {
  std::ifstream in(task + "/syscall");
  long number = -1;
  std::uintptr_t op = 0;
  std::uintptr_t timeout = 0;
  if (!(in >> number) || number != SYS_futex) return false;
  return (in >> std::hex >> *address >> op >> *value >> timeout) && timeout == 0;
}

// Every thread asleep in an untimed futex wait never wakes: no thread is
// left to wake another. The child is stuck in the sanitizer when each wait is
// either in its runtime or a join of another of the child's threads (the C
// library's join waits on the word that holds that thread's id until the
// thread ends): a thread the child started, stopped in the allocator, and
// the thread that waits for it.
Stuck LookInside(pid_t pid, std::string* where) {
  struct Wait {
    long tid;
    std::uintptr_t address;
    std::uintptr_t value;
  };
  std::vector<Wait> waits;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return Stuck::kNo;
  bool allWait = true;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    Wait wait{std::atol(entry->d_name), 0, 0};
    if (!UntimedFutexWait(tasks + "/" + entry->d_name, &wait.address, &wait.value)) {
      allWait = false;
      break;
    }
    waits.push_back(wait);
  }
  closedir(dir);
  if (!allWait || waits.empty()) return Stuck::kNo;
  std::ostringstream text;
  size_t explained = 0;
  bool inSanitizer = false;
  for (const Wait& wait : waits) {
    const std::string mapping = MappingOf(pid, wait.address);
    if (waits.size() > 1) text << "thread " << wait.tid << " ";
    text << "waits on the futex at 0x" << std::hex << wait.address << std::dec << " " << mapping;
    if (waits.size() > 1) text << ";";
    if (InSanitizerRuntime(wait.address, mapping)) {
      inSanitizer = true;
      ++explained;
    } else if (std::any_of(waits.begin(), waits.end(), [&](const Wait& other) {
                 return other.tid != wait.tid && static_cast<std::uintptr_t>(other.tid) == wait.value;
               })) {
      ++explained;
    }
  }
  *where = text.str();
  return inSanitizer && explained == waits.size() ? Stuck::kInSanitizer : Stuck::kInOurs;
}

// What the child is doing, to tell progress from none: the processor time it
// has used (its own and its threads', in clock ticks) and each thread with
// the system call it is in. Any change is progress: work done, a wait ended
// or begun, a thread started or gone. Empty when the child is gone.
std::string Activity(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::string();
  // The name between parentheses may hold spaces; the fields after it are
  // the state (3rd field), ..., utime (14th) and stime (15th).
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::string();
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  std::string text;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) text += field + " ";
  const std::string tasks = proc + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    std::vector<std::string> threads;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/syscall");
      std::string call;
      in >> call;  // the number, "running" or -1 (in user space)
      threads.push_back(std::string(entry->d_name) + ":" + call);
    }
    closedir(dir);
    std::sort(threads.begin(), threads.end());
    for (const std::string& thread : threads) text += thread + " ";
  }
  return text;
}

// What a child that made no progress does: the system call each of its
// threads is in.
std::string Describe(pid_t pid, int boundMs) {
  std::string text = "no progress for " + std::to_string(boundMs) + " ms;";
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/syscall");
      std::string call;
      std::getline(in, call);
      text += std::string(" thread ") + entry->d_name + " in system call " + call + ";";
    }
    closedir(dir);
  }
  return text;
}

}  // namespace

bool ForkedChildren::ForkUntilSettled(unsigned count, unsigned mostReplaced,
                                      const std::function<bool()>& ready,
                                      const std::function<void()>& body) {
  bool ok = true;
  while (Settled() < count && InSanitizer() <= mostReplaced) {
    Look();
    if (Settled() + Running() >= count) {
      const unsigned running = Running();
      WaitUntil(
          [&] {
            Look();
            return Running() < running;
          },
          2 * boundMs_);
      continue;
    }
    // The parent's threads may wait behind the children still running (one
    // that holds the token's lock, stuck, stops them until it is killed):
    // they are waited for while any child runs, which the watchdog judges
    // on its own, and for the bound once none does.
    bool readyNow = false;
    while (!readyNow) {
      readyNow = WaitUntil(
          [&] {
            Look();
            return ready();
          },
          boundMs_);
      if (Running() == 0) break;
    }
    if (!readyNow) {
      ADD_FAILURE() << "the parent's threads made no progress";
      ok = false;
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      body();
      _exit(100);
    }
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      ok = false;
      break;
    }
    Add(child);
  }
  KillRunning();
  return ok;
}

void ForkedChildren::Add(pid_t pid) {
  const auto now = std::chrono::steady_clock::now();
  running_.push_back({pid, std::string(), now, Activity(pid), now});
}

void ForkedChildren::Look() {
  for (auto it = running_.begin(); it != running_.end();) {
    const pid_t pid = it->pid;
    int status = -1;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++succeeded_;
      } else {
        ++failed_;
        failures_.push_back("child " + std::to_string(pid) + ": status " + std::to_string(status) +
                            " (exit code: the failed step)");
      }
      it = running_.erase(it);
      continue;
    }
    std::string where;
    const Stuck seen = LookInside(pid, &where);
    Stuck stuck = seen;
    const auto now = std::chrono::steady_clock::now();
    // A wait that is about to end looks the same for a moment (a join whose
    // thread has just gone): only one that lasts counts.
    if (stuck == Stuck::kNo || where != it->stuckAt) {
      it->stuckAt = stuck == Stuck::kNo ? std::string() : where;
      it->stuckSince = now;
      stuck = Stuck::kNo;
    } else if (now - it->stuckSince < std::chrono::milliseconds(kLastingMs)) {
      stuck = Stuck::kNo;
    }
    // A child that works, however slowly on a loaded machine, or waits for
    // a while behind a live peer is not hung: only one that made no
    // progress at all for the bound is.
    const std::string activity = Activity(pid);
    if (activity != it->activity) {
      it->activity = activity;
      it->activeAt = now;
    }
    const bool idle = now - it->activeAt > std::chrono::milliseconds(boundMs_);
    if (stuck == Stuck::kNo && !idle) {
      ++it;
      continue;
    }
    if (where.empty()) where = Describe(pid, boundMs_);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (seen == Stuck::kInSanitizer) {
      ++inSanitizer_;
    } else {
      ++hung_;
      failures_.push_back("child " + std::to_string(pid) + " hung: " +
                          where);
    }
    it = running_.erase(it);
  }
}

void ForkedChildren::KillRunning() {
  for (const Child& child : running_) {
    int status = -1;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    ++hung_;
    failures_.push_back("child " + std::to_string(child.pid) + " hung: still running at the end");
  }
  running_.clear();
}

}  // namespace kvtest
