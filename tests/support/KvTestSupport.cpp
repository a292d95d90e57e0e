// Test support: child processes with pipes, without a shell.
#include "KvTestSupport.h"

#include "KvObjectRootTestSeam.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {

// The pointers borrow the strings' own storage, so program and args must outlive the result and
// stay unchanged. The null at the end is how execv finds the end of the list.
std::vector<char*> MakeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string PeerPath() { return KV_TEST_PEER_PATH; }

// A given seed must be the whole text and fit unsigned. Base 0 lets strtoull read "0x10" as 16 and
// "010" as 8. It would also take a minus sign and wrap the value round, hence the test for '-'. It
// reports overflow only through errno, which is therefore cleared first.
unsigned RandomSeed() {
  if (const char* given = std::getenv(kSeedEnv)) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(given, &end, 0);
    if (given[0] == '\0' || given[0] == '-' || *end != '\0' || errno != 0 ||
        value > std::numeric_limits<unsigned>::max())
      throw std::runtime_error(std::string(kSeedEnv) + " is not a seed: " + given);
    return static_cast<unsigned>(value);
  }
  unsigned seed = 0;
  ssize_t got = 0;
  while ((got = getrandom(&seed, sizeof seed, 0)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof seed)) throw std::runtime_error("getrandom failed");
  return seed;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in pattern itself. On failure path_ is not set,
  // and the destructor removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data) const {
  const std::string file = Path(name);
  // The stream is a temporary, closed at the end of this statement, so the data is flushed before
  // the path is returned.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return file;
}

std::string TempDir::Write(const std::string& name, const std::vector<unsigned char>& data) const {
  return Write(name, std::string(data.begin(), data.end()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> TempDir::Read(const std::string& name) const {
  std::ifstream in(Path(name), std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

Peer::Peer(const std::vector<std::string>& args, const std::string& program, bool endsWithTest,
           bool errorsToo) {
  const std::string path = program.empty() ? PeerPath() : program;
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts. A stray copy of a write
  // end would keep its reader from ever seeing the end of the stream.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Built before the fork: in a child forked beside other threads, the allocator's lock may be
  // held by a thread the child does not have.
  auto argv = MakeArgv(path, args);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A parent that died before the request took effect is not waited for.
    if (endsWithTest && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
    // The copies made by dup2 do not carry close-on-exec, so they survive execv while the original
    // ends close.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (errorsToo) dup2(out[1], STDERR_FILENO);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept out[1] open, ReadLine would never see the end of
  // the output.
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
}

// Returns the next line without its newline. An empty result may be an empty line, a time-out or
// the end: timedOut_ and atEnd_ tell which. If "ab\ncd" arrives and the child ends, the calls give
// "ab", then "cd", then empty. The time-out applies to each poll, so every arriving chunk starts
// it anew.
std::string Peer::ReadLine(int timeoutMs) {
  timedOut_ = false;
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{fromChild_, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A partial line stays in buffered_, and a later call goes on from it.
    if (ready <= 0) {
      timedOut_ = true;
      return {};
    }
    char chunk[512];
    const ssize_t got = read(fromChild_, chunk, sizeof chunk);
    if (got <= 0) {
      atEnd_ = true;
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

void Peer::WriteLine(const std::string& line) {
  // write may take only part of the data, so the loop goes on from what was done.
  const std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(toChild_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Peer::Kill(int signal) {
  // Wait sets pid_ to -1, and kill with -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

// Through the system call, not <sys/pidfd.h>: some Debian 12 point releases
// ship that header without its C-linkage guards, so a C++ caller of
// pidfd_open fails to link.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

namespace {

// Waits up to timeoutMs for the process to end; true when it has (or when its
// end cannot be watched, so that the caller's waitpid decides).
bool EndsWithin(pid_t pid, int timeoutMs) {
  // A pidfd becomes readable when the process ends and does not reap it, so the status is still
  // there for waitpid.
  const int watch = PidfdOpen(pid);
  if (watch < 0) return true;
  pollfd pfd{watch, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  close(watch);
  return ready != 0;
}

}  // namespace

// Returns the raw waitpid status: exit code 3 reads as 768 (3 << 8), and a child killed after the
// time-out shows SIGKILL. A second call has no child left and returns 0.
int Peer::Wait(int timeoutMs) {
  int status = 0;
  if (pid_ > 0) {
    if (!EndsWithin(pid_, timeoutMs)) kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

PrivateRuntime::PrivateRuntime(const std::string& prefix) : dir_(prefix) {
  const char* saved = std::getenv(KV_TEST_OBJECT_ROOT_ENV);
  hadValue_ = saved != nullptr;
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (saved) saved_ = saved;
  // Sticky and open to all, as /dev/shm is: another user's program that the
  // test starts makes its own folder beside the test's.
  ok_ = dir_.ok() && chmod(dir_.path().c_str(), 01777) == 0 &&
        setenv(KV_TEST_OBJECT_ROOT_ENV, dir_.path().c_str(), 1) == 0;
}

PrivateRuntime::~PrivateRuntime() {
  // Must come before dir_ is destroyed: the set ids are read from the files in it, and System V
  // semaphore sets outlive both files and processes.
  if (dir_.ok()) RemoveDeadEventSets(ObjectDir());
  if (hadValue_)
    setenv(KV_TEST_OBJECT_ROOT_ENV, saved_.c_str(), 1);
  else
    unsetenv(KV_TEST_OBJECT_ROOT_ENV);
}

std::string PrivateRuntime::ObjectDir() const {
  return dir_.Path("com.kvane.ipc." + std::to_string(geteuid()));
}

bool SemStat(int id, semid_ds* ds) {
  // On Linux the caller has to define this union for semctl itself.
  union {
    int val;
    semid_ds* buf;
  } arg{};
  arg.buf = ds;
  return semctl(id, 0, IPC_STAT, arg) == 0;
}

void RemoveDeadEventSets(const std::string& objectDir) {
  // An event file: the magic "EVT2", the id of the set and its creation time.
  constexpr uint32_t kEventFileMagic = 0x32545645;
  std::error_code ec;
  // With ec, a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(objectDir, ec)) {
    if (entry.path().filename().string().rfind("evt.", 0) != 0) continue;
    struct stat file {};
    if (lstat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    // Only the magic and the id are read. In little-endian order 0x32545645 is the bytes 45 56 54
    // 32, "EVT2".
    uint32_t data[2] = {};
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data), sizeof data) || data[0] != kEventFileMagic) continue;
    const int id = static_cast<int>(data[1]);
    // Only an event's set (two semaphores) of the file's owner whose open
    // count is 0.
    semid_ds ds{};
    // The kernel may have given the id to another set since the file was written, hence the
    // checks. A failing GETVAL returns -1, which also skips the set.
    if (!SemStat(id, &ds) || ds.sem_nsems != 2 || ds.sem_perm.uid != file.st_uid ||
        semctl(id, 1, GETVAL) != 0)
      continue;
    semctl(id, 0, IPC_RMID);
  }
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    // Checked once more after the deadline, since the condition may have come true while this
    // thread slept. It is thus evaluated at least once, even with a time-out of 0.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A waiting request follows the lock it waits for, marked "->" (proc(5)):
//   1: -> POSIX  ADVISORY  WRITE <pid> <device>:<inode> <start> <end>
bool AwaitsRecordLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access;
    pid_t holder = 0;
    // On the line of a granted lock the second field is the kind, such as "POSIX", so the test for
    // the arrow rejects it.
    if (fields >> number >> arrow >> kind >> mode >> access >> holder && arrow == "->" &&
        holder == pid)
      return true;
  }
  return false;
}

// Also counts a process with any thread in a sleep call, as a waiter that pauses between tries has
// no entry in /proc/locks. The reason for the sleep is not seen, so the answer means something
// only for a process that does not sleep otherwise.
bool AwaitsNamedLock(pid_t pid) {
  if (AwaitsRecordLock(pid)) return true;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
  }
  return false;
}

bool HoldsRecordByte(pid_t pid, long offset) {
  std::ifstream locks("/proc/locks");
  const std::string byte = std::to_string(offset);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device, start, end;
    pid_t holder = 0;
    // Matches a granted lock on exactly this byte: offset 5 needs start "5" and end "5", so a lock
    // on 0 to 9 does not count. A waiting request has "->" in place of the kind and fails too.
    if (fields >> number >> kind >> mode >> access >> holder >> device >> start >> end &&
        kind == "POSIX" && holder == pid && start == byte && end == byte)
      return true;
  }
  return false;
}

bool ProcessStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold parentheses: the state follows the last ')'.
  const auto close = text.rfind(')');
  // In "7 (a) b) T 1" the last ')' is followed by a space and then the state, hence close + 2. A
  // tracing stop is a lower-case 't' and does not count.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// The file holds "running" for a running thread, else the number of the
// system call it sleeps in and its arguments.
bool ThreadSleepsIn(pid_t tid, long call) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == call;
}

// The kernel's thread id, which names the folder under /proc/self/task that ThreadSleepsIn reads.
pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Sums address ranges, not memory in use: a line "1000-3000" adds 0x2000, 8192 bytes. A process
// that is gone gives 0.
unsigned long long MappedBytes(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  unsigned long long total = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) total += to - from;
  }
  return total;
}

unsigned ThreadCount(pid_t pid) {
  std::error_code error;
  unsigned count = 0;
  // Stepped with increment(error), because ++ would throw if the process ended during the walk.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// argv must hold at least the program, its first element. Each captured line gets a newline, even
// a last one that came without it.
std::string RunCapture(const std::vector<std::string>& argv, int* status, bool errorsToo) {
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  Peer child(rest, argv.at(0), false, errorsToo);
  std::string output;
  for (;;) {
    // Key generation of a large key on a loaded machine may be silent for long.
    std::string line = child.ReadLine(5 * kHangGuardMs);
    if (child.TimedOut()) {
      child.Kill(SIGKILL);
      break;
    }
    // An empty line alone is real output; only together with the end of the stream does it stop
    // the loop.
    if (line.empty() && child.AtEnd()) break;
    output += line + "\n";
  }
  const int st = child.Wait();
  if (status) *status = st;
  return output;
}

}  // namespace kvtest
