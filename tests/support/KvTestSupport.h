// Test support: start the peer program as a real second process, talk to it
// over its standard input and output, and end it.
#ifndef KV_TEST_SUPPORT_H
#define KV_TEST_SUPPORT_H

#include <sys/sem.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Limit of the waits that only guard against a hang (a peer's answer, a
// peer's end). A loaded machine may take seconds where an idle one takes
// milliseconds; a limit that is reached means the test is stuck, so it is
// generous and far below CTest's own time-out.
constexpr int kHangGuardMs = 60000;

// Runs a clean-up step when the scope ends, also when a failed ASSERT leaves
// the test early, so that one failure does not leave handles or processes
// behind for the sanitizers to report at exit. Release() drops the step once
// the test has taken it itself (to check its result).
class AtScopeEnd {
 public:
  explicit AtScopeEnd(std::function<void()> step) : step_(std::move(step)) {}
  ~AtScopeEnd() {
    if (step_) step_();
  }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;
  void Release() { step_ = nullptr; }

 private:
  std::function<void()> step_;
};

// A child process running the peer program (or any program) with an argv
// array. Its stdin and stdout are pipes; the destructor kills and reaps it,
// so a test that stops at a failed ASSERT leaves no process behind.
// endsWithTest: the child is also killed when the thread that starts it ends
// without the destructor (a test that aborts), for a child kept for the whole
// program (an X server) that would otherwise outlive the test and hold its
// output open, so that CTest waits for it until its time-out.
// errorsToo: its standard error goes into the same pipe as its output.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args, const std::string& program = "",
                bool endsWithTest = false, bool errorsToo = false);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of the child's output (without the newline); empty on EOF
  // or when nothing arrives within timeoutMs.
  std::string ReadLine(int timeoutMs = kHangGuardMs);
  // True once the child's output has reached its end.
  bool AtEnd() const { return atEnd_; }
  // True when the last ReadLine gave up for lack of output (an empty line
  // the child wrote reads as "" too).
  bool TimedOut() const { return timedOut_; }
  void WriteLine(const std::string& line);
  void Kill(int signal);
  // Waits for the child and returns its exit status as waitpid gives it. A
  // child that has not ended within timeoutMs is killed first (its status
  // then shows SIGKILL), so a hung peer cannot hang the test.
  int Wait(int timeoutMs = kHangGuardMs);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  bool atEnd_ = false;
  bool timedOut_ = false;
};

// A descriptor that becomes readable when the process ends (close-on-exec),
// or -1 with errno set.
int PidfdOpen(pid_t pid);

// A private directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file of the directory and returns its path.
  std::string Write(const std::string& name, const std::string& data) const;
  std::string Write(const std::string& name, const std::vector<unsigned char>& data) const;
  std::vector<unsigned char> Read(const std::string& name) const;

 private:
  std::string path_;
};

// A place of the test's own for the named objects: while the object lives the
// test seam of their place (KvObjectRootTestSeam.h) puts the users' object
// folders in a fresh directory (sticky and open to all, as /dev/shm is)
// instead of /dev/shm, for this program and every program it starts, so the
// named objects (lock files, event files, per-process blocks) meet no other
// test's and leave nothing in the user's real folder. At the end the
// semaphore sets of dead holders that its event files name are removed
// (RemoveDeadEventSets), the folder goes with everything in it and the
// previous value comes back. Every process that used the folder must have
// ended by then.
class PrivateRuntime {
 public:
  explicit PrivateRuntime(const std::string& prefix = "kvrt");
  ~PrivateRuntime();
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  // The folder of the named objects inside it.
  std::string ObjectDir() const;

 private:
  TempDir dir_;
  bool hadValue_ = false;
  std::string saved_;
  bool ok_ = false;
};

// The settings of a System V semaphore set (IPC_STAT); false when it cannot
// be read.
bool SemStat(int id, semid_ds* ds);

// Removes the semaphore sets that the event files of an object directory name
// when no process holds them any more (their open count, which every opener
// keeps with SEM_UNDO, is 0; a forked child's hold on the file has gone with
// the child, every process of the folder having ended): what the last holder
// would have removed had it not been killed. The files themselves stay.
void RemoveDeadEventSets(const std::string& objectDir);

// Polls a condition about every millisecond until it holds or timeoutMs has
// passed, and gives its last answer: the hand-shake with a process or thread
// whose only sign is its state as the system shows it.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kHangGuardMs);

// True while process pid waits for a file record lock that another process
// holds (a waiting request in /proc/locks).
bool AwaitsRecordLock(pid_t pid);

// True while process pid waits for a named lock: blocked for a record lock,
// or with a thread asleep between two tries (a taker that finds the lock's
// turn taken tries it again every millisecond).
bool AwaitsNamedLock(pid_t pid);

// True while process pid holds byte `offset` of some file's record locks (a
// granted lock in /proc/locks whose range is that byte alone).
bool HoldsRecordByte(pid_t pid, long offset);

// True while process pid is stopped by a signal (state T in
// /proc/<pid>/stat).
bool ProcessStopped(pid_t pid);

// True while thread tid of this process sleeps in the system call `call` (a
// number of <sys/syscall.h>), as /proc/self/task/<tid>/syscall shows it.
bool ThreadSleepsIn(pid_t tid, long call);

// The calling thread's id, as ThreadSleepsIn takes it.
pid_t ThisThread();

// The bytes that process pid has mapped and the number of its threads, as
// /proc/<pid>/maps and /proc/<pid>/task list them (0 when it is gone).
unsigned long long MappedBytes(pid_t pid);
unsigned ThreadCount(pid_t pid);

// Path of the peer program built beside the tests.
std::string PeerPath();

// The environment variable that replays a test's random choices.
constexpr char kSeedEnv[] = "KVTEST_SEED";

// The seed of a test's random choices: the value of KVTEST_SEED when it is
// set, so that a failed run can be replayed, otherwise a fresh one from
// getrandom. Throws when KVTEST_SEED is not a number or getrandom fails.
// A test names the seed in every failure (SCOPED_TRACE).
unsigned RandomSeed();

// Runs a program with an argv array, waits for it and returns its standard
// output (with errorsToo, its standard error in the same stream); *status
// receives the exit status.
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr,
                       bool errorsToo = false);

}  // namespace kvtest

#endif
