// The virtual token bench as a test sees it: a token daemon of its own in a
// private temporary directory, its socket named in this process's
// environment (inherited by the processes the test starts), and the control
// of the virtual bus: plug, unplug and re-plug devices, inject faults and read
// what the devices saw.
//
// Programs that are to find the virtual tokens run on the libusb stand-in:
// their CTest entry sets LD_LIBRARY_PATH to the stand-in's directory
// (kv_add_tests(... ENVIRONMENT ${VT_STANDIN_ENVIRONMENT})).
#ifndef VT_BENCH_H
#define VT_BENCH_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "KvTestSupport.h"
#include "VtDeviceDesc.h"
#include "VtWire.h"

namespace vt {

class Bench {
 public:
  Bench() = default;
  ~Bench() { Stop(); }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Starts the daemon and waits (bounded) until it accepts connections.
  bool Start(std::string* error);
  // Asks the daemon to end and waits for it (bounded; then it is killed).
  // True when it ended by itself with status 0.
  bool Stop();
  // True when this process runs on the libusb stand-in.
  static bool StandinLoaded();

  const std::string& socketPath() const { return socket_; }
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  // Bus control. Results are libusb codes as the daemon gives them: 0, or
  // LIBUSB_ERROR_BUSY for a port in use, LIBUSB_ERROR_NOT_FOUND for an
  // unknown device, LIBUSB_ERROR_INVALID_PARAM for a bad request.
  // Plug gives the device id that the other calls take; 0 on failure.
  uint32_t Plug(const DeviceSpec& spec);
  int Unplug(uint32_t device);
  // Plugs an unplugged device again at its port; the token keeps its state.
  int Replug(uint32_t device);
  int InjectFault(uint32_t device, Fault fault, uint8_t target = kAnyEndpoint, uint32_t count = 1);
  // What the device saw; all zero for an unknown device.
  VtCounters Counters(uint32_t device);
  // The commands the device's token received since it was plugged or the
  // log was last cleared, oldest first (the newest 16384 are kept); empty
  // for an unknown device. With clear the log starts again after the read.
  std::vector<VtCommandRecord> CommandLog(uint32_t device, bool clear = false);
  // The same with each command's data.
  std::vector<VtCommandRecord> CommandLogWithData(uint32_t device, bool clear = false);
  // The next command of instruction ins answers data with 9000 without
  // running (VtToken::ScriptAnswer); at most 4096 bytes.
  int ScriptAnswer(uint32_t device, uint8_t ins, const std::vector<uint8_t>& data);
  // How many logged commands carry this instruction byte.
  uint32_t CommandCount(uint32_t device, uint8_t ins);
  // Whether the device's token holds a command (Fault::kHoldAnswer) that
  // waits for a release not given yet: the host polls it. Unlike the log, the
  // question leaves the held command at work.
  bool AwaitsRelease(uint32_t device);
  // How many session keys the device's token holds; 0 for an unknown device.
  uint32_t SessionKeyCount(uint32_t device);
  // The next `times` commands of instruction ins (kAnyEndpoint: any
  // instruction) answer sw without running (Fault::kForcedStatus).
  int ForceStatus(uint32_t device, uint16_t sw, uint8_t ins = kAnyEndpoint, uint16_t times = 1);

 private:
  int Control(const Writer& request, std::vector<uint8_t>* answer);
  int DeviceCommand(Op op, uint32_t device);
  std::vector<VtCommandRecord> ReadLog(uint32_t device, bool clear, bool withData);

  std::unique_ptr<kvtest::TempDir> dir_;
  std::unique_ptr<kvtest::Peer> daemon_;
  std::string socket_;
  int fd_ = -1;
};

// Fixture: every test gets a daemon of its own; the test fails when the
// process does not run on the stand-in or the daemon does not end cleanly.
class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bench::StandinLoaded())
        << "libusb is not the stand-in: LD_LIBRARY_PATH must name its directory";
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(bench_.Stop()) << "the token daemon did not end cleanly"; }

  Bench bench_;
};

}  // namespace vt

#endif
