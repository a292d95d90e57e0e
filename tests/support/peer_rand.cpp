// Peer roles of the random helpers.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvPeerRole.h"
#include "KvSystem.h"
#include "kvRand.h"
#include "kvRandTestSeam.h"
#include "tinyRand.h"

namespace {

std::string Hex(const std::vector<u8>& bytes) {
  std::string hex;
  for (u8 b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// rand [N]: prints N random bytes (default 16) in hexadecimal.
int PrintRandom(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 16;
  std::vector<u8> bytes(n);
  KvGetRand(bytes.data(), n);
  std::printf("%s\n", Hex(bytes).c_str());
  return 0;
}

u32 NoOsBytes(u8*, u32) { return 0; }

// rand-no-os: the OS source gives nothing from the start of the process.
// Prints name=value lines of what the generator answers.
int RandomWithoutOs(int, char**) {
  kvcrypto_rand_set_os_reader(NoOsBytes);
  u8 out[16];
  std::printf("ex=%08X\n", tinyRandBytesEx(out, sizeof out));
  std::printf("bytes=%08X\n", tinyRandBytes(out, sizeof out));
  // The runtime's helpers mix their own draws back in; that must not count.
  u8 order[8];
  for (int i = 0; i < 4; ++i) KvGetRandCount(order, sizeof order);
  KvGetRand(out, sizeof out);
  std::printf("afterHelpers=%08X\n", tinyRandBytes(out, sizeof out));
  std::printf("status=%d\n", kvcrypto_RAND_status());
  char uuid[37];
  KvGenUuid(uuid, sizeof uuid);
  std::printf("uuid=%s\n", uuid);
  // Entropy a caller supplies is credited; the fresh draw still reports that
  // the OS gave nothing.
  const std::vector<u8> seed(32, 0x5A);
  std::printf("seed=%08X\n", tinyRandSeed(seed.data(), static_cast<u32>(seed.size())));
  std::printf("seededBytes=%08X\n", tinyRandBytes(out, sizeof out));
  std::printf("seededEx=%08X\n", tinyRandBytesEx(out, sizeof out));
  return 0;
}

void ReportAfterCleanup() {
  u8 out[8];
  std::printf("bytes=%d\n", kvcrypto_RAND_bytes(out, sizeof out));
  std::printf("tiny=%08X\n", tinyRandBytes(out, sizeof out));
  std::printf("status=%d\n", kvcrypto_RAND_status());
  std::fflush(stdout);
}

// rand-after-exit: draws once, then reports from an exit handler that runs
// after the generator's own exit handler has freed the pool.
int RandomAfterExit(int, char**) {
  std::atexit(ReportAfterCleanup);  // registered first, so it runs last
  u8 out[8];
  std::printf("before=%08X\n", tinyRandBytes(out, sizeof out));
  return 0;
}

std::atomic<bool> g_readerEntered{false};

// An OS source that takes its time at cancellation points (usleep).
u32 SlowOsBytes(u8* out, u32 len) {
  g_readerEntered = true;
  for (int i = 0; i < 20; ++i) usleep(10000);
  for (u32 i = 0; i < len; ++i) out[i] = static_cast<u8>(i * 7 + 1);
  return len;
}

void* FirstDraw(void*) {
  u8 out[8];
  (void)kvcrypto_RAND_bytes(out, sizeof out);
  pthread_testcancel();
  return nullptr;
}

// rand-cancel-in-poll: a thread is cancelled while the first draw of the
// process polls the OS source; later draws must still get the pool.
int RandomCancelledInPoll(int, char**) {
  kvcrypto_rand_set_os_reader(SlowOsBytes);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, FirstDraw, nullptr) != 0) return 1;
  while (!g_readerEntered) usleep(1000);
  pthread_cancel(thread);
  void* result = nullptr;
  pthread_join(thread, &result);
  std::printf("cancelled=%d\n", result == PTHREAD_CANCELED ? 1 : 0);
  std::fflush(stdout);
  kvcrypto_rand_set_os_reader(nullptr);
  u8 out[8];
  std::printf("after=%d\n", kvcrypto_RAND_bytes(out, sizeof out));
  return 0;
}

// Link seam (the peer is linked with --wrap for these three): while set, every
// process id and clock the library reads is one fixed value, as for two
// children in separate PID namespaces forked in the same microsecond.
std::atomic<bool> g_sameIdAndClock{false};

// rand-fork N [no-os|clone]: sets the process id and the clock to fixed
// values, so that the parent reads the same ones as its children (as a
// namespace's init forking children into namespaces of their own), draws once
// (the pool is seeded and stirred in this process), then makes two children;
// each draws N bytes with tinyRandBytes and prints "child=RV HEX". With no-os
// the children's OS source gives nothing; with clone the children are made by
// the raw system call, which runs no fork handler. At the end the parent,
// without an OS source now, draws again and prints "parent=RV": the forks
// must not have cost it its seeding.
int RandomAfterFork(int argc, char** argv) {
  const u32 n = argc > 1 ? static_cast<u32>(std::atoi(argv[1])) : 32;
  const std::string mode = argc > 2 ? argv[2] : "";
  g_sameIdAndClock = true;
  u8 first[8];
  if (tinyRandBytes(first, sizeof first) != KV_OK) return 1;
  std::fflush(stdout);
  pid_t children[2];
  for (pid_t& child : children) {
    child = mode == "clone" ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr,
                                                          nullptr, nullptr))
                            : fork();
    if (child < 0) return 1;
    if (child == 0) {
      if (mode == "no-os") kvcrypto_rand_set_os_reader(NoOsBytes);
      std::vector<u8> bytes(n);
      const u32 rv = tinyRandBytes(bytes.data(), n);
      std::printf("child=%08X %s\n", rv, Hex(bytes).c_str());
      std::fflush(stdout);
      _exit(0);
    }
  }
  int failures = 0;
  for (pid_t child : children) {
    int status = 0;
    failures += waitpid(child, &status, 0) != child || !WIFEXITED(status);
  }
  kvcrypto_rand_set_os_reader(NoOsBytes);
  std::printf("parent=%08X\n", tinyRandBytes(first, sizeof first));
  return failures;
}

}  // namespace

extern "C" {
pid_t __real_getpid(void);
time_t __real_time(time_t* out);
int __real_gettimeofday(struct timeval* tv, void* tz);

pid_t __wrap_getpid(void) { return g_sameIdAndClock ? 1 : __real_getpid(); }

time_t __wrap_time(time_t* out) {
  if (!g_sameIdAndClock) return __real_time(out);
  if (out) *out = 1700000000;
  return 1700000000;
}

int __wrap_gettimeofday(struct timeval* tv, void* tz) {
  if (!g_sameIdAndClock) return __real_gettimeofday(tv, tz);
  if (tv) *tv = timeval{1700000000, 123456};
  return 0;
}
}  // extern "C"

KV_PEER_ROLE("rand", PrintRandom);
KV_PEER_ROLE("rand-no-os", RandomWithoutOs);
KV_PEER_ROLE("rand-after-exit", RandomAfterExit);
KV_PEER_ROLE("rand-cancel-in-poll", RandomCancelledInPoll);
KV_PEER_ROLE("rand-fork", RandomAfterFork);
