// Round trip of one request over the shared-memory channel between two
// processes: a server forked before the benchmark starts answers every request
// with its bytes inverted; the client passes one buffer as request and answer
// and checks every answer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KvBenchRatio.h"
#include "KvComm.h"
#include "KvCore.h"

namespace {

constexpr u32 kDataSize = 4096;
std::string g_channel;

BlkCommInitParamTag Param() {
  BlkCommInitParamTag param{};
  param.type = 1;
  std::snprintf(param.name, sizeof param.name, "%s", g_channel.c_str());
  param.dataSize = kDataSize;
  return param;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// The server process: answers with the request's bytes inverted until the
// parent writes to the stop pipe.
[[noreturn]] void Serve(int readyFd, int stopFd) {
  (void)KvCommonLibInit();
  const BlkCommInitParamTag param = Param();
  KV_HANDLE channel = nullptr;
  const u32 rv = KvCommConnectAsServer(&param, &channel);
  (void)!write(readyFd, &rv, sizeof rv);
  std::vector<u8> buffer(kDataSize);
  while (rv == KV_OK && !Readable(stopFd)) {
    u32 length = kDataSize;
    if (KvCommListen(channel, buffer.data(), &length) != KV_OK) continue;
    for (u32 i = 0; i < length; ++i) buffer[i] = static_cast<u8>(~buffer[i]);
    const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, buffer.data(), length};
    (void)KvCommNotify(channel, &notify);
  }
  if (rv == KV_OK) (void)KvCommDisconnect(channel);
  (void)KvCommonLibRelease();
  _exit(0);
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const u32 size = static_cast<u32>(state.range(0));
  const BlkCommInitParamTag param = Param();
  KV_HANDLE channel = nullptr;
  if (KvCommConnect(&param, 500, &channel) != KV_OK) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<u8> plain(size);
  for (u32 i = 0; i < size; ++i) plain[i] = static_cast<u8>(i * 7 + 1);
  std::vector<u8> inverted(plain);
  for (u8& b : inverted) b = static_cast<u8>(~b);
  std::vector<u8> buffer(plain);
  for (auto _ : state) {
    // Each answer turns the buffer into the other of the two patterns.
    const std::vector<u8>& expected = buffer[0] == plain[0] ? inverted : plain;
    if (!kvbench::Check(state, KvCommCommit(channel, buffer.data(), size, buffer.data(), size) == KV_OK,
                        "request failed") ||
        !kvbench::Check(state, buffer == expected, "answer is not the inverted request"))
      break;
    benchmark::DoNotOptimize(buffer.data());
  }
  (void)KvCommDisconnect(channel);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ChannelRoundTrip)->Arg(1044)->Arg(4096)->UseRealTime();

// The server is forked before this process starts its runtime or any thread.
int main(int argc, char** argv) {
  g_channel = "kvbench_channel_" + std::to_string(getpid());
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(ready[0]);
    close(stop[1]);
    Serve(ready[1], stop[0]);
  }
  close(ready[1]);
  close(stop[0]);
  u32 started = 1;
  if (read(ready[0], &started, sizeof started) != sizeof started || started != KV_OK) {
    std::fprintf(stderr, "channel server did not start: %08x\n", started);
    return 1;
  }
  (void)KvCommonLibInit();
  const int failed = kvbench::RunWithRatios(argc, argv, {});
  (void)KvCommonLibRelease();
  (void)!write(stop[1], "x", 1);
  waitpid(server, nullptr, 0);
  return failed;
}
