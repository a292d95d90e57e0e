// Peer roles of the shared-memory channel.
//
//   channel-server NAME [DATASIZE]
//     Serves the channel and prints "ready RV". Answers each request by its
//     first byte: 'E' with the request's bytes inverted (the client's id is in
//     them), 'S' the same after printing "took" and waiting for the input
//     line "go", then prints "late RV" with the result of that answer, 'B'
//     with 5000 bytes, 'N' not at all (it prints "took" and drops the
//     request). On the input line "exit" it disconnects and prints
//     "bye RV MS CANCELS" with the disconnect's result and duration and the
//     threads it cancelled (a stop that waited out a thread's grace time).
//
//   channel-server-held NAME
//     As channel-server, but the first time its listening thread has consumed
//     a request's signal it prints "consumed" and stops there for good, before
//     the request is marked as taken (a link seam on KvEventWait), so that a
//     test can kill the server inside that window.
//
//   channel-client NAME THREADS COUNT SIZE KIND
//     Connects, prints "connected RV", then sends COUNT requests of SIZE bytes
//     from each of THREADS threads, passing one buffer as request and answer,
//     and prints "done FAILURES MISMATCHES FIRSTRV".
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvCore.h"
#include "KvPeerRole.h"
#include "LinuxGlobalApi.h"

namespace {

constexpr u32 kBufferSize = 4096;
constexpr u32 kBigAnswer = 5000;

// Threads cancelled by the thread shims (counted by the seam below).
std::atomic<int> g_threadCancels{0};

// The test's "go" lines, handed from the input reader to the listener.
struct GoSignal {
  std::mutex mutex;
  std::condition_variable changed;
  int pending = 0;
  bool stop = false;

  void Give() {
    std::lock_guard<std::mutex> lock(mutex);
    ++pending;
    changed.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
  // False when the server stops first.
  bool Take() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return pending > 0 || stop; });
    if (pending == 0) return false;
    --pending;
    return true;
  }
};

GoSignal g_go;

// Link seam (see the role comment): set in the listening thread of the
// channel-server-held role.
thread_local bool t_holdOnConsume = false;

BlkCommInitParamTag Param(const std::string& name, u32 dataSize) {
  BlkCommInitParamTag param{};
  param.type = 1;
  std::snprintf(param.name, sizeof param.name, "%s", name.c_str());
  param.dataSize = dataSize;
  return param;
}

std::vector<u8> Inverted(const u8* data, u32 length) {
  std::vector<u8> out(data, data + length);
  for (u8& b : out) b = static_cast<u8>(~b);
  return out;
}

void Answer(KV_HANDLE channel, const u8* request, u32 length) {
  BlkCommNotifyDataTag notify{};
  notify.signal = KV_COMM_SIGNAL_DIALOG;
  std::vector<u8> answer;
  const u8 kind = length ? request[0] : 0;
  if (kind == 'N' || kind == 'S') std::printf("took\n");
  if (kind == 'N') return;
  if (kind == 'S' && !g_go.Take()) return;
  answer = kind == 'B' ? std::vector<u8>(kBigAnswer, 0x77) : Inverted(request, length);
  notify.data = answer.data();
  notify.length = static_cast<u32>(answer.size());
  const u32 rv = KvCommNotify(channel, &notify);
  if (kind == 'S') std::printf("late %08x\n", rv);
}

int Serve(int argc, char** argv, bool holdOnConsume) {
  if (argc < 2) return 2;
  (void)KvCommonLibInit();
  const BlkCommInitParamTag param =
      Param(argv[1], argc > 2 ? static_cast<u32>(std::strtoul(argv[2], nullptr, 0)) : kBufferSize);
  KV_HANDLE channel = nullptr;
  const u32 rv = KvCommConnectAsServer(&param, &channel);
  std::printf("ready %08x\n", rv);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    t_holdOnConsume = holdOnConsume;
    std::vector<u8> buffer(kBufferSize);
    while (rv == KV_OK && !stop.load()) {
      u32 length = kBufferSize;
      if (KvCommListen(channel, buffer.data(), &length) == KV_OK)
        Answer(channel, buffer.data(), length);
    }
  });
  std::string line;
  while (std::getline(std::cin, line) && line != "exit")
    if (line == "go") g_go.Give();
  stop.store(true);
  g_go.Stop();
  server.join();
  const u64 start = GetTickCount64();
  const int cancelsBefore = g_threadCancels.load();
  const u32 closed = KvCommDisconnect(channel);
  std::printf("bye %08x %llu %d\n", closed,
              static_cast<unsigned long long>(GetTickCount64() - start),
              g_threadCancels.load() - cancelsBefore);
  KvCommonLibRelease();
  return 0;
}

int ServerRole(int argc, char** argv) { return Serve(argc, argv, false); }
int HeldServerRole(int argc, char** argv) { return Serve(argc, argv, true); }

// A request of one client thread: its kind, then its id, then a pattern.
std::vector<u8> MakeRequest(u32 size, char kind, int thread, int index) {
  std::vector<u8> request(size);
  for (u32 i = 0; i < size; ++i) request[i] = static_cast<u8>(i * 7 + thread * 13 + index);
  char id[64];
  const int n = std::snprintf(id, sizeof id, "%c%d.%d.%d|", kind, static_cast<int>(getpid()),
                              thread, index);
  std::copy(id, id + std::min<u32>(static_cast<u32>(n), size), request.begin());
  return request;
}

int ClientRole(int argc, char** argv) {
  if (argc < 6) return 2;
  const int threads = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const u32 size = static_cast<u32>(std::strtoul(argv[4], nullptr, 0));
  const char kind = argv[5][0];
  (void)KvCommonLibInit();
  const BlkCommInitParamTag param = Param(argv[1], kBufferSize);
  KV_HANDLE channel = nullptr;
  const u32 rv = KvCommConnect(&param, 500, &channel);
  std::printf("connected %08x\n", rv);
  std::atomic<int> failures{0}, mismatches{0};
  std::atomic<u32> firstFailure{0};
  std::vector<std::thread> workers;
  for (int t = 0; rv == KV_OK && t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        std::vector<u8> buffer = MakeRequest(size, kind, t, i);
        const std::vector<u8> expected = Inverted(buffer.data(), size);
        const u32 result = KvCommCommit(channel, buffer.data(), size, buffer.data(), size);
        if (result != KV_OK) {
          u32 none = 0;
          firstFailure.compare_exchange_strong(none, result);
          ++failures;
        } else if (buffer != expected) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("done %d %d %08x\n", failures.load(), mismatches.load(), firstFailure.load());
  if (rv == KV_OK) KvCommDisconnect(channel);
  KvCommonLibRelease();
  return 0;
}

}  // namespace

extern "C" {
u32 __real_KvEventWait(KV_HANDLE hEvent, u32 timeoutMs);

// A successful wait in the held server's listening thread is the listen's
// wait for the request signal: the signal is spent, the request not yet taken.
u32 __wrap_KvEventWait(KV_HANDLE hEvent, u32 timeoutMs) {
  const u32 rv = __real_KvEventWait(hEvent, timeoutMs);
  if (rv == KV_OK && t_holdOnConsume) {
    std::printf("consumed\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return rv;
}

// The thread shims' cancel: counted, then the real one runs.
u32 __real_LinuxSetThreadExitState(u64 thread);
u32 __wrap_LinuxSetThreadExitState(u64 thread) {
  ++g_threadCancels;
  return __real_LinuxSetThreadExitState(thread);
}
}  // extern "C"

KV_PEER_ROLE("channel-server", ServerRole);
KV_PEER_ROLE("channel-server-held", HeldServerRole);
KV_PEER_ROLE("channel-client", ClientRole);
