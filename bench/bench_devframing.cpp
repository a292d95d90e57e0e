// One device-information exchange (80 04, 288 bytes back) over the HID
// packet framing, through the HID driver's transmit, against the virtual
// token; beside it the plain USB road: the same USB traffic (open and claim,
// one packet out, five in, release and close) on a loopback token through
// libusb, so the ratio shows what the driver and framing add.
//
// Counters split each exchange's time: host_cpu_us is this process (driver,
// framing and the libusb stand-in), token_cpu_us the token daemon (virtual
// bus and token model); the rest of the wall time is waiting on the socket.
// A real token adds at least one 1 ms USB full-speed frame per transfer.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_devframing
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_devframing
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvDevDriver.h"
#include "VtBench.h"

namespace {

const u8 kDeviceInfo[7] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

using kvbench::ProcessCpuUs;

BlkDevInitParamTag AllowMakerHid() {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4KindMask = KV_DEV_KIND_HID;
  block.stAllowHid.u4Count = 1;
  block.stAllowHid.au4Id[0] = 0x4B56FFFFu;
  return block;
}

std::string g_path;
u32 TakePath(const char* path, const char*, u32, u32) {
  g_path = path;
  return 0;
}

void Split(benchmark::State& state, double host, double token) {
  state.counters["host_cpu_us"] = benchmark::Counter(host, benchmark::Counter::kAvgIterations);
  state.counters["token_cpu_us"] = benchmark::Counter(token, benchmark::Counter::kAvgIterations);
}

void BM_DeviceInfoPacketed(benchmark::State& state) {
  vt::Bench bench;
  if (!kvbench::PlugVirtualToken(bench, state)) return;
  const BlkDevInitParamTag block = AllowMakerHid();
  DevDriverSetInitBlock(&block);
  BlkDevDriverOpsTag ops;
  DevGetDriverOps(KV_DEV_KIND_HID, &ops);
  void* handle = nullptr;
  if (ops.init() != 0 || ops.enumerate(TakePath) != 0 || ops.open(g_path.c_str(), 2, &handle) != 0) {
    state.SkipWithError("no token");
    ops.release();
    return;
  }
  std::vector<u8> answer(4096);
  const double host0 = ProcessCpuUs();
  const double token0 = ProcessCpuUs(bench.daemonPid());
  for (auto _ : state) {
    u32 length = static_cast<u32>(answer.size());
    if (ops.transmit(handle, 0, kDeviceInfo, sizeof kDeviceInfo, answer.data(), &length) != 0 ||
        length != 288) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  Split(state, ProcessCpuUs() - host0, ProcessCpuUs(bench.daemonPid()) - token0);
  ops.close(handle);
  ops.release();
  DevDriverSetInitBlock(nullptr);
}
BENCHMARK(BM_DeviceInfoPacketed)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The plain road: libusb straight to a loopback token, the same USB traffic
// as one exchange of the driver: open and claim, one feature report out and
// five in, release and close.
libusb_device* FindToken(libusb_context* context) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
        descriptor.idVendor == vt::kTokenVendor && descriptor.idProduct == vt::kTokenProduct)
      found = libusb_ref_device(list[i]);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return found;
}

void BM_RawReportTransfers(benchmark::State& state) {
  vt::Bench bench;
  std::string error;
  if (!vt::Bench::StandinLoaded() || !bench.Start(&error)) {
    state.SkipWithError("no virtual token bench: run with LD_LIBRARY_PATH naming the stand-in");
    return;
  }
  bench.Plug(vt::HidToken(1, {1}));
  libusb_context* context = nullptr;
  libusb_device* token = nullptr;
  if (libusb_init(&context) != 0 || !(token = FindToken(context))) {
    state.SkipWithError("no loopback token");
    if (context) libusb_exit(context);
    return;
  }
  u8 packet[64] = {0x21};
  const double host0 = ProcessCpuUs();
  const double token0 = ProcessCpuUs(bench.daemonPid());
  for (auto _ : state) {
    libusb_device_handle* device = nullptr;
    if (libusb_open(token, &device) != 0 || libusb_kernel_driver_active(device, 0) < 0 ||
        libusb_claim_interface(device, 0) != 0) {
      state.SkipWithError("open failed");
      if (device) libusb_close(device);
      break;
    }
    libusb_control_transfer(device, 0x21, 0x09, 0x0321, 0, packet, sizeof packet, 3000);
    for (int i = 0; i < 5; ++i)
      libusb_control_transfer(device, 0xA1, 0x01, 0x0321, 0, packet, sizeof packet, 3000);
    benchmark::DoNotOptimize(packet);
    libusb_release_interface(device, 0);
    libusb_close(device);
  }
  Split(state, ProcessCpuUs() - host0, ProcessCpuUs(bench.daemonPid()) - token0);
  libusb_unref_device(token);
  libusb_exit(context);
}
BENCHMARK(BM_RawReportTransfers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kvbench::RunWithRatios(
      argc, argv, {{"80 04 over HID packets", "BM_DeviceInfoPacketed/real_time",
                   "BM_RawReportTransfers/real_time"}});
}
