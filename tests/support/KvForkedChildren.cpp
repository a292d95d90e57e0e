#include "KvForkedChildren.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace kvtest {

namespace {

enum class Stuck { kNo, kInOurs, kInSanitizer };

// Where the address sanitizer's allocator keeps its region tables: past its
// space of 0x40000000000 bytes at 0x600000000000 (x86-64).
constexpr std::uintptr_t kSanitizerTablesBegin = 0x640000000000u;
constexpr std::uintptr_t kSanitizerTablesEnd = 0x650000000000u;

unsigned Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(8)));
  return 0;
}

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

// A single thread asleep in an untimed futex wait never wakes.
Stuck LookInside(pid_t pid, std::string* where) {
  if (Threads(pid) != 1) return Stuck::kNo;
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::uintptr_t address = 0;
  std::uintptr_t op = 0;
  std::uintptr_t value = 0;
  std::uintptr_t timeout = 0;
  if (!(in >> number) || number != SYS_futex) return Stuck::kNo;
  if (!(in >> std::hex >> address >> op >> value >> timeout) || timeout != 0) return Stuck::kNo;
  const std::string mapping = MappingOf(pid, address);
  std::ostringstream text;
  text << "waits on the futex at 0x" << std::hex << address << " " << mapping;
  *where = text.str();
  return InSanitizerRuntime(address, mapping) ? Stuck::kInSanitizer : Stuck::kInOurs;
}

}  // namespace

void ForkedChildren::Add(pid_t pid) { running_.push_back({pid, std::chrono::steady_clock::now()}); }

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
    const Stuck stuck = LookInside(pid, &where);
    const bool overdue = std::chrono::steady_clock::now() - it->started >
                         std::chrono::milliseconds(boundMs_);
    if (stuck == Stuck::kNo && !overdue) {
      ++it;
      continue;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (stuck == Stuck::kInSanitizer) {
      ++inSanitizer_;
    } else {
      ++hung_;
      failures_.push_back("child " + std::to_string(pid) + " hung: " +
                          (where.empty() ? "still running at the watchdog" : where));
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
