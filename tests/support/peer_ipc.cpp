// Peer role "ipc": holds named objects for a test in a second process. It
// starts the runtime, prints "ready", then runs one command per input line
// and answers with one line: the result code in hexadecimal, then any values.
// Role "ipc-late" first prints "pid N" and starts only on the input line
// "start", so that a test can prepare what the process will meet.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KvComm.h"
#include "KvCore.h"
#include "KvIpc.h"
#include "KvObjectRootTestSeam.h"
#include "KvPeerRole.h"
#include "UnixFileRef.h"

namespace {

// The fourth argument of semctl (semun of semctl(2)); every call of the
// named-object layer passes one.
union semun_arg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

struct Objects {
  KV_HANDLE mutex = nullptr;
  KV_HANDLE event = nullptr;
  KV_HANDLE shm = nullptr;
  BlkFileInfoTag* file = nullptr;
  KV_HANDLE channel = nullptr;
  std::vector<int> squattedSets;
  int recordLocked = -1;  // the descriptor of raw-lock
};

using Args = std::vector<std::string>;
using Command = std::string (*)(Objects&, const Args&);

u32 Num(const Args& a, size_t i) {
  return i < a.size() ? static_cast<u32>(std::strtoul(a[i].c_str(), nullptr, 0)) : 0;
}
std::string Arg(const Args& a, size_t i) { return i < a.size() ? a[i] : std::string(); }

std::string Hex(u32 v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

std::string Bytes(const u8* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Hex(p[i]).substr(6);
  return out;
}

std::vector<u8> FromHex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

std::string MutexCreate(Objects& o, const Args& a) {
  u32 created = 0;
  const u32 rv = KvMutexCreateEx(Arg(a, 1).c_str(), &created, &o.mutex);
  return Hex(rv) + " " + std::to_string(created);
}
std::string MutexOpen(Objects& o, const Args& a) {
  return Hex(KvMutexOpen(Arg(a, 1).c_str(), &o.mutex));
}
std::string MutexWait(Objects& o, const Args& a) { return Hex(KvMutexWait(o.mutex, Num(a, 1))); }
std::string MutexRelease(Objects& o, const Args&) { return Hex(KvMutexRelease(o.mutex)); }
std::string MutexDestroy(Objects& o, const Args&) {
  const u32 rv = KvMutexDestroy(o.mutex);
  if (rv == KV_OK) o.mutex = nullptr;
  return Hex(rv);
}

std::string EventCreate(Objects& o, const Args& a) {
  u32 created = 0;
  const u32 rv = KvEventCreateEx(Arg(a, 1).c_str(), &created, &o.event);
  return Hex(rv) + " " + std::to_string(created);
}
std::string EventOpen(Objects& o, const Args& a) {
  return Hex(KvEventOpen(Arg(a, 1).c_str(), &o.event));
}
std::string EventWait(Objects& o, const Args& a) { return Hex(KvEventWait(o.event, Num(a, 1))); }
std::string EventSet(Objects& o, const Args&) { return Hex(KvEventSet(o.event)); }
// The id of the semaphore set behind the event handle (the record's second
// field).
std::string EventId(Objects& o, const Args&) {
  if (!o.event) return Hex(KV_ERR_BAD_ARGUMENT);
  return Hex(0) + " " + std::to_string(static_cast<const s32*>(o.event)[1]);
}
std::string EventClose(Objects& o, const Args&) {
  const u32 rv = KvEventClose(o.event);
  if (rv == KV_OK) o.event = nullptr;
  return Hex(rv);
}
// event-close-after ID: waits until semaphore 0 of the test's set ID reads
// zero, so that several peers close at the same moment, then closes.
std::string EventCloseAfter(Objects& o, const Args& a) {
  sembuf zero{0, 0, 0};
  while (semop(static_cast<int>(Num(a, 1)), &zero, 1) != 0)
    if (errno != EINTR) return Hex(static_cast<u32>(errno));
  return EventClose(o, a);
}

// Link seam (the peer is linked with --wrap=semctl): after "slow-count-reads"
// every read of an event's open count (GETVAL of semaphore 1) takes 20 ms
// longer, which widens any window between reading the count and acting on it.
std::atomic<bool> g_slowCountReads{false};

std::string SlowCountReads(Objects&, const Args&) {
  g_slowCountReads = true;
  return Hex(0);
}

std::string ShmOpen(Objects& o, const Args& a) {
  return Hex(KvShareMemOpen(Arg(a, 1).c_str(), Num(a, 2), &o.shm));
}
std::string ShmOpenKept(Objects& o, const Args& a) {
  return Hex(KvShareMemOpenKept(Arg(a, 1).c_str(), Num(a, 2), &o.shm));
}
std::string ShmCloseKeeping(Objects& o, const Args&) {
  const u32 rv = KvShareMemCloseKeeping(o.shm);
  if (rv == KV_OK) o.shm = nullptr;
  return Hex(rv);
}
std::string ShmWrite(Objects& o, const Args& a) {
  const std::vector<u8> bytes = FromHex(Arg(a, 2));
  return Hex(KvShareMemWrite(o.shm, Num(a, 1), bytes.data(), static_cast<u32>(bytes.size())));
}
std::string ShmRead(Objects& o, const Args& a) {
  std::vector<u8> bytes(Num(a, 2));
  const u32 rv = KvShareMemRead(o.shm, Num(a, 1), bytes.data(), static_cast<u32>(bytes.size()));
  return Hex(rv) + " " + Bytes(bytes.data(), bytes.size());
}
std::string ShmSize(Objects& o, const Args&) {
  u32 size = 0;
  const u32 rv = KvShareMemGetSize(o.shm, &size);
  return Hex(rv) + " " + std::to_string(size);
}
std::string ShmLock(Objects& o, const Args& a) {
  return Hex(KvShareMemLockTimeout(o.shm, Num(a, 1)));
}
std::string ShmUnlock(Objects& o, const Args&) { return Hex(KvShareMemUnlock(o.shm)); }
std::string ShmClose(Objects& o, const Args&) {
  const u32 rv = KvShareMemClose(o.shm);
  if (rv == KV_OK) o.shm = nullptr;
  return Hex(rv);
}

// file-open NAME KIND SIZE: the lock-file open itself, reporting created and
// the usable size.
std::string FileOpenCmd(Objects& o, const Args& a) {
  char path[kKvMaxPath];
  if (!FileName2Path(Arg(a, 1).c_str(), Num(a, 2), path, sizeof path)) return Hex(KV_ERR_BAD_ARGUMENT);
  u32 created = 0, usable = 0;
  o.file = FileOpenEx(path, Num(a, 3), 1, &created, &usable);
  if (!o.file) return Hex(KV_ERR_CREATE);
  return Hex(KV_OK) + " " + std::to_string(created) + " " + std::to_string(usable);
}
std::string FileCloseCmd(Objects& o, const Args&) {
  const u32 rv = FileClose(o.file);
  if (rv == KV_OK) o.file = nullptr;
  return Hex(rv);
}

// Attempts of another user on raw paths and keys: each answers errno (0 when
// the system allowed it).
std::string RawOpen(Objects&, const Args& a) {
  const int fd = open(Arg(a, 1).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  return Hex(static_cast<u32>(err));
}
std::string RawCreate(Objects&, const Args& a) {
  const std::string path = Arg(a, 1);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
  }
  return Hex(static_cast<u32>(err));
}
std::string SemTouch(Objects&, const Args& a) {
  const int id = semget(static_cast<key_t>(Num(a, 1)), 0, 0);
  if (id < 0) return Hex(static_cast<u32>(errno));
  sembuf add{0, 1, IPC_NOWAIT};
  return Hex(semop(id, &add, 1) == 0 ? 0u : static_cast<u32>(errno));
}
std::string SemTouchId(Objects&, const Args& a) {
  sembuf add{0, 1, IPC_NOWAIT};
  return Hex(semop(static_cast<int>(Num(a, 1)), &add, 1) == 0 ? 0u : static_cast<u32>(errno));
}
// sem-squat KEY: a set open to all under the key, made to look initialised
// and held; the sets stay until sem-unsquat or the end.
std::string SemSquat(Objects& o, const Args& a) {
  const int id = semget(static_cast<key_t>(Num(a, 1)), 2, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) return Hex(static_cast<u32>(errno));
  sembuf ops[2] = {{0, 0, 0}, {1, 1, 0}};
  semop(id, ops, 2);
  o.squattedSets.push_back(id);
  return Hex(0);
}
std::string SemUnsquat(Objects& o, const Args&) {
  int rc = 0;
  for (int id : o.squattedSets)
    if (semctl(id, 0, IPC_RMID) != 0) rc = errno;
  o.squattedSets.clear();
  return Hex(static_cast<u32>(rc));
}

// hold-open NAME: joins the hold file of the name and keeps the descriptor
// (and so the file's presence) until the process ends.
std::string HoldOpen(Objects&, const Args& a) {
  return Hex(KvHoldFileOpen(Arg(a, 1).c_str()) >= 0 ? KV_OK : static_cast<u32>(errno));
}

// raw-list DIR: the names in a directory, space-separated ("-" when empty),
// after the result.
std::string RawList(Objects&, const Args& a) {
  DIR* dir = opendir(Arg(a, 1).c_str());
  if (!dir) return Hex(static_cast<u32>(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string out = Hex(0);
  for (const auto& n : names) out += " " + n;
  return names.empty() ? out + " -" : out;
}

// raw-flock PATH: takes an exclusive flock on the file and keeps it until the
// process ends.
std::string RawFlock(Objects&, const Args& a) {
  const int fd = open(Arg(a, 1).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Hex(static_cast<u32>(errno));
  return Hex(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0u : static_cast<u32>(errno));
}

// raw-lock PATH: takes an exclusive record lock (fcntl) on the whole file and
// keeps it until raw-unlock or the end of the process. It waits for a lock
// held meanwhile: another process's start may be trying the file's lock in
// its sweep of the user's folder at that moment.
std::string RawLock(Objects& o, const Args& a) {
  const int fd = open(Arg(a, 1).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Hex(static_cast<u32>(errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLKW, &fl) != 0) {
    const u32 rc = static_cast<u32>(errno);
    close(fd);
    return Hex(rc);
  }
  o.recordLocked = fd;
  return Hex(0);
}
std::string RawUnlock(Objects& o, const Args&) {
  if (o.recordLocked < 0) return Hex(KV_ERR_BAD_ARGUMENT);
  close(o.recordLocked);  // drops the lock
  o.recordLocked = -1;
  return Hex(0);
}

// raw-mode PATH: the mode of what the path names (not followed), in octal.
std::string RawMode(Objects&, const Args& a) {
  struct stat st {};
  if (lstat(Arg(a, 1).c_str(), &st) != 0) return Hex(static_cast<u32>(errno));
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
  return Hex(0) + " " + mode;
}

// raw-shm-create NAME: a POSIX shared-memory object of 32 bytes open to all,
// left in place.
std::string RawShmCreate(Objects&, const Args& a) {
  const int fd = shm_open(Arg(a, 1).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return Hex(static_cast<u32>(errno));
  const int rc = fchmod(fd, 0666) == 0 && ftruncate(fd, 32) == 0 ? 0 : errno;
  close(fd);
  return Hex(static_cast<u32>(rc));
}

// mutex-fork-hold: forks a child without exec that takes the named mutex on
// the inherited handle and then stays, holding it, until it is killed. The
// answer: the child's result and its pid.
std::string MutexForkHold(Objects& o, const Args&) {
  int report[2];
  if (pipe(report) != 0) return Hex(static_cast<u32>(errno));
  const pid_t child = fork();
  if (child < 0) return Hex(static_cast<u32>(errno));
  if (child == 0) {
    close(report[0]);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    const u32 rv = KvMutexWait(o.mutex, 0);
    if (write(report[1], &rv, sizeof rv) != sizeof rv) _exit(1);
    for (;;) pause();
  }
  close(report[1]);
  u32 rv = KV_ERR_UNSPECIFIED;
  const bool got = read(report[0], &rv, sizeof rv) == sizeof rv;
  close(report[0]);
  return Hex(got ? rv : KV_ERR_UNSPECIFIED) + " " + std::to_string(child);
}

std::string Pid(Objects&, const Args&) { return Hex(0) + " " + std::to_string(getpid()); }

// churn NAME [KINDS]: makes and closes a mutex (m), a block of 4096 bytes (s)
// and an event (e) of the name, those of KINDS (all when absent), over and
// over until the process is killed; "churning" first.
std::string Churn(Objects&, const Args& a) {
  const std::string name = Arg(a, 1);
  const std::string kinds = a.size() > 2 ? Arg(a, 2) : "mse";
  const bool mutex = kinds.find('m') != std::string::npos;
  const bool shm = kinds.find('s') != std::string::npos;
  const bool event = kinds.find('e') != std::string::npos;
  std::printf("churning\n");
  std::fflush(stdout);
  for (;;) {
    KV_HANDLE handle = nullptr;
    if (mutex && KvMutexCreate(name.c_str(), &handle) == KV_OK) KvMutexDestroy(handle);
    if (shm && KvShareMemOpen(name.c_str(), 4096, &handle) == KV_OK) KvShareMemClose(handle);
    if (event && KvEventCreate(name.c_str(), &handle) == KV_OK) KvEventClose(handle);
  }
}

// raw-sem-list: the ids of the semaphore sets of the process's IPC namespace
// ("-" when there are none).
std::string RawSemList(Objects&, const Args&) {
  FILE* sets = std::fopen("/proc/sysvipc/sem", "r");
  if (!sets) return Hex(static_cast<u32>(errno));
  char line[512];
  std::string out = Hex(0);
  bool any = false;
  if (std::fgets(line, sizeof line, sets)) {  // the header
    long long key = 0;
    int id = -1;
    while (std::fgets(line, sizeof line, sets))
      if (std::sscanf(line, "%lld %d", &key, &id) == 2) {
        out += " " + std::to_string(id);
        any = true;
      }
  }
  std::fclose(sets);
  return any ? out : out + " -";
}

// channel-serve NAME: starts a channel server of 4096 bytes under the name.
std::string ChannelServe(Objects& o, const Args& a) {
  BlkCommInitParamTag param{};
  param.type = 1;
  std::snprintf(param.name, sizeof param.name, "%s", Arg(a, 1).c_str());
  param.dataSize = 4096;
  return Hex(KvCommConnectAsServer(&param, &o.channel));
}

// The file that fills a small /dev/shm (ipc-full).
constexpr char kFiller[] = "/dev/shm/filler";

// raw-unfill: gives the space of the filler back.
std::string RawUnfill(Objects&, const Args&) {
  return Hex(unlink(kFiller) == 0 ? 0u : static_cast<u32>(errno));
}

// daemon: forks as daemon() does, without exec: the parent ends at once
// without closing anything, the child goes on serving commands and answers
// with its pid.
std::string Daemon(Objects&, const Args&) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return Hex(static_cast<u32>(errno));
  if (child > 0) _exit(0);
  return Hex(0) + " " + std::to_string(getpid());
}

void CloseAll(Objects& o);

// fork-keep: forks a child without exec that keeps the inherited objects and
// serves the following commands; the parent closes its own handles, ends
// the runtime, waits for the child and ends as the child did. The child
// answers, with its pid, once the parent has closed.
std::string ForkKeep(Objects& o, const Args&) {
  int closed[2];
  if (pipe(closed) != 0) return Hex(static_cast<u32>(errno));
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return Hex(static_cast<u32>(errno));
  if (child == 0) {
    close(closed[1]);
    char done = 0;
    const bool told = read(closed[0], &done, 1) == 1;
    close(closed[0]);
    return Hex(told ? 0u : KV_ERR_UNSPECIFIED) + " " + std::to_string(getpid());
  }
  close(closed[0]);
  CloseAll(o);
  KvCommonLibRelease();
  const char done = 1;
  if (write(closed[1], &done, 1) != 1) _exit(1);
  close(closed[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);  // the child's end
}

struct Entry {
  const char* name;
  Command run;
};

const Entry kCommands[] = {
    {"mutex-create", MutexCreate}, {"mutex-open", MutexOpen},
    {"mutex-wait", MutexWait},     {"mutex-release", MutexRelease},
    {"mutex-destroy", MutexDestroy}, {"event-create", EventCreate},
    {"event-open", EventOpen},     {"event-wait", EventWait},
    {"event-set", EventSet},       {"event-close", EventClose},
    {"event-id", EventId},         {"event-close-after", EventCloseAfter},
    {"slow-count-reads", SlowCountReads},         {"raw-shm-create", RawShmCreate},
    {"raw-list", RawList},         {"raw-mode", RawMode},
    {"raw-flock", RawFlock},       {"raw-lock", RawLock},         {"raw-unlock", RawUnlock},
    {"shm-open", ShmOpen},         {"shm-open-kept", ShmOpenKept},
    {"shm-close-keeping", ShmCloseKeeping},
    {"shm-write", ShmWrite},
    {"shm-read", ShmRead},         {"shm-size", ShmSize},
    {"shm-lock", ShmLock},         {"shm-unlock", ShmUnlock},
    {"shm-close", ShmClose},       {"file-open", FileOpenCmd},
    {"file-close", FileCloseCmd},  {"raw-open", RawOpen},
    {"raw-create", RawCreate},     {"sem-touch", SemTouch},     {"sem-touch-id", SemTouchId},
    {"sem-squat", SemSquat},       {"sem-unsquat", SemUnsquat},
    {"pid", Pid},                  {"mutex-fork-hold", MutexForkHold},
    {"channel-serve", ChannelServe}, {"raw-unfill", RawUnfill},
    {"daemon", Daemon},            {"fork-keep", ForkKeep},
    {"churn", Churn},              {"raw-sem-list", RawSemList},
    {"hold-open", HoldOpen},
};

std::string Run(Objects& objects, const Args& args) {
  for (const Entry& e : kCommands)
    if (!args.empty() && args[0] == e.name) return e.run(objects, args);
  return "unknown";
}

int ServeCommands(u32 rv);

void CloseAll(Objects& o) {
  if (o.channel) KvCommDisconnect(o.channel);
  if (o.mutex) KvMutexDestroy(o.mutex);
  if (o.event) KvEventClose(o.event);
  if (o.shm) KvShareMemClose(o.shm);
  if (o.file) FileClose(o.file);
  Objects none;
  SemUnsquat(o, {});
  o = none;
}

int IpcRole(int, char**) {
  const u32 rv = KvCommonLibInit();
  return ServeCommands(rv);
}

int LateIpcRole(int, char**) {
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::string line;
  while (std::getline(std::cin, line) && line != "start") {
  }
  return ServeCommands(KvCommonLibInit());
}

// A mount namespace of this process's own with a fresh /dev/shm (needs root),
// of the given size in bytes (0: the system's default).
bool FreshDevShm(unsigned long size = 0) {
  const std::string options = "mode=1777" + (size ? ",size=" + std::to_string(size) : "");
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", 0, options.c_str()) == 0;
}

// Fills /dev/shm with one file up to the last page, then gives `leave` bytes
// of it back.
bool FillDevShm(off_t leave) {
  const int fd = open(kFiller, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char page[4096] = {};
  off_t written = 0;
  for (;;) {
    const ssize_t n = write(fd, page, sizeof page);
    if (n > 0) {
      written += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const bool full = errno == ENOSPC &&
                    (leave == 0 || ftruncate(fd, written > leave ? written - leave : 0) == 0);
  close(fd);
  return full;
}

// ipc-full SIZE LEAVE: in a fresh /dev/shm of SIZE bytes filled up to LEAVE
// free bytes, starts the runtime and serves commands as "ipc" does; "filled"
// comes first with the result of the filling.
int FullDevShmRole(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!FreshDevShm(std::strtoul(argv[1], nullptr, 0)) ||
      !FillDevShm(static_cast<off_t>(std::strtoul(argv[2], nullptr, 0)))) {
    std::printf("filled %08x\n", static_cast<u32>(errno));
    return 1;
  }
  std::printf("filled %08x\n", 0u);
  return ServeCommands(KvCommonLibInit());
}

// ipc-root KIND: in a fresh /dev/shm (FreshDevShm), plants the object folder
// of the caller's user as KIND (none: nothing; symlink: a link to a folder of
// the caller; file; fifo; foreign: a folder of another user; open: a folder of
// the caller open to all; noproc: nothing, and /proc hidden), then serves
// commands as "ipc" does, its "ready" line giving the result of the runtime's
// start.
bool PlantUserFolder(const std::string& kind) {
  const std::string folder = "/dev/shm/com.kvane.ipc." + std::to_string(geteuid());
  const char* dir = folder.c_str();
  if (kind == "none") return true;
  if (kind == "symlink")
    return mkdir("/dev/shm/elsewhere", 0700) == 0 && symlink("/dev/shm/elsewhere", dir) == 0;
  if (kind == "file") return close(open(dir, O_CREAT | O_WRONLY, 0600)) == 0;
  if (kind == "fifo") return mkfifo(dir, 0600) == 0;
  if (kind == "foreign") return mkdir(dir, 0700) == 0 && chown(dir, 65534, 65534) == 0;
  if (kind == "open") return mkdir(dir, 0777) == 0 && chmod(dir, 0777) == 0;
  if (kind == "noproc") return mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
  return false;
}

int PlantedFolderRole(int argc, char** argv) {
  if (argc < 2) return 2;
  if (!FreshDevShm() || !PlantUserFolder(argv[1])) {
    std::printf("planted %08x\n", static_cast<u32>(errno));
    return 1;
  }
  std::printf("planted %08x\n", 0u);
  return ServeCommands(KvCommonLibInit());
}

// shm-ns [ipc]: holds a fresh /dev/shm (FreshDevShm), and with "ipc" an IPC
// namespace of its own too, that other programs join with nsenter, without
// starting the runtime; "ready" once it is there, ends at the end of its
// input.
int FreshShmRole(int argc, char** argv) {
  const bool ipc = argc > 1 && std::strcmp(argv[1], "ipc") == 0;
  const u32 rv = FreshDevShm() && (!ipc || unshare(CLONE_NEWIPC) == 0) ? 0u
                                                                     : static_cast<u32>(errno);
  std::printf("ready %08x\n", rv);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return rv == 0 ? 0 : 1;
}

// The identity of a process's mount namespace; 0 when it cannot be read (the
// process has ended).
ino_t MountNamespace(const std::string& pid) {
  struct stat st {};
  return stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether a process other than this one lives in this mount namespace.
bool NamespaceHasOthers(ino_t ns) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const std::string self = std::to_string(getpid());
  bool others = false;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || entry->d_name == self) continue;
    if (MountNamespace(entry->d_name) == ns) {
      others = true;
      break;
    }
  }
  closedir(proc);
  return others;
}

// The semaphore sets of named events live in the IPC namespace, which the
// fresh /dev/shm does not have of its own: a set whose last holder was killed
// (or ended without closing it) is removed by the next start's sweep of the
// folder, and this folder goes with the mount namespace. A process outside
// the program's tree (a grandchild, reparented before the exec, with its own
// session and no descriptor of the program's, so that nobody waits for it)
// waits until no other process lives in the namespace, at most kSweepWaitS,
// and then starts and ends the runtime there: its start sweeps the
// leftovers.
constexpr int kSweepWaitS = 1800;

void StartLeftoverSweeper() {
  const pid_t first = fork();
  if (first < 0) return;
  if (first > 0) {
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  if (fork() != 0) _exit(0);
  setsid();
  // No descriptor of the caller's stays open, even without /dev/null: a
  // caller that reads the program's output to its end (ctest, the build's
  // test listing) would wait for this process too. Nor its working folder,
  // which a mount there would otherwise keep busy.
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) null < 0 ? close(fd) : dup2(null, fd);
  closefrom(3);
  [[maybe_unused]] const int moved = chdir("/");
  const ino_t ns = MountNamespace("self");
  for (int tick = 0; ns != 0 && tick < kSweepWaitS * 10 && NamespaceHasOthers(ns); ++tick)
    usleep(100000);
  // The folder that goes with the namespace is the one in /dev/shm; a place
  // of the test seam named in the environment outlives it, and the next
  // start there sweeps it.
  unsetenv(KV_TEST_OBJECT_ROOT_ENV);
  if (KvCommonLibInit() == KV_OK) KvCommonLibRelease();
  _exit(0);
}

// shm-run PROGRAM [ARGS]: runs PROGRAM in a mount namespace of its own with a
// fresh /dev/shm (FreshDevShm), so the user's object folder there belongs to
// PROGRAM and its children alone, and sweeps the folder's leftover events
// once they have all ended. Without the rights for that, PROGRAM runs on the
// shared /dev/shm, after a note on standard error.
int ShmRunRole(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shm-run PROGRAM [ARGS]\n");
    return 2;
  }
  if (FreshDevShm())
    StartLeftoverSweeper();
  else
    std::fprintf(stderr, "shm-run: no /dev/shm of its own (%s), the shared one is used\n",
                 std::strerror(errno));
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "shm-run: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}

int ServeCommands(u32 rv) {
  std::printf("ready %08x\n", rv);
  Objects objects;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    Args args;
    for (std::string w; words >> w;) args.push_back(w);
    if (!args.empty() && args[0] == "exit") break;
    std::printf("%s\n", Run(objects, args).c_str());
  }
  CloseAll(objects);
  KvCommonLibRelease();
  std::printf("bye\n");
  return 0;
}

}  // namespace

extern "C" {
int __real_semctl(int id, int num, int cmd, ...);

int __wrap_semctl(int id, int num, int cmd, ...) {
  va_list list;
  va_start(list, cmd);
  const semun_arg arg = va_arg(list, semun_arg);
  va_end(list);
  const int rv = __real_semctl(id, num, cmd, arg);
  if (g_slowCountReads && cmd == GETVAL && num == 1) usleep(20000);
  return rv;
}
}  // extern "C"

KV_PEER_ROLE("ipc", IpcRole);
KV_PEER_ROLE("ipc-late", LateIpcRole);
KV_PEER_ROLE("ipc-root", PlantedFolderRole);
KV_PEER_ROLE("shm-ns", FreshShmRole);
KV_PEER_ROLE("shm-run", ShmRunRole);
KV_PEER_ROLE("ipc-full", FullDevShmRole);
