// The virtual token bench's test-side control.
#include "VtBench.h"

#include <dlfcn.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vt {

namespace {

constexpr int kControlTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

}  // namespace

bool Bench::StandinLoaded() { return dlsym(RTLD_DEFAULT, "kv_vtoken_standin") != nullptr; }

bool Bench::Start(std::string* error) {
  Stop();
  dir_ = std::make_unique<kvtest::TempDir>("vtoken");
  if (!dir_->ok()) {
    *error = "no temporary directory";
    return false;
  }
  socket_ = dir_->Path("bus.sock");
  daemon_ = std::make_unique<kvtest::Peer>(
      std::vector<std::string>{socket_, std::to_string(getpid())}, VT_DAEMON_PATH);
  const std::string line = daemon_->ReadLine(kStartTimeoutMs);
  if (line != "ready") {
    *error = "the token daemon did not start: " + line;
    daemon_.reset();
    return false;
  }
  fd_ = ConnectSocket(socket_);
  if (fd_ < 0) {
    *error = "cannot connect to the token daemon";
    return false;
  }
  setenv(kSocketEnv, socket_.c_str(), 1);
  return true;
}

bool Bench::Stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!daemon_) return true;
  unsetenv(kSocketEnv);
  daemon_->WriteLine("quit");
  // Its output ends when it exits; a read that times out ends the wait.
  while (!daemon_->AtEnd()) {
    if (daemon_->ReadLine(kStopTimeoutMs).empty() && !daemon_->AtEnd()) break;
  }
  bool clean = false;
  if (daemon_->AtEnd()) {
    const int status = daemon_->Wait();
    clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  daemon_.reset();  // kills one that is still running
  dir_.reset();
  return clean;
}

int Bench::Control(const Writer& request, std::vector<uint8_t>* answer) {
  if (!Call(fd_, request, answer, kControlTimeoutMs)) return LIBUSB_ERROR_IO;
  Reader in(*answer);
  const int status = in.I32();
  return in.ok() ? status : LIBUSB_ERROR_IO;
}

uint32_t Bench::Plug(const DeviceSpec& spec) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kPlug));
  EncodeSpec(request, spec);
  std::vector<uint8_t> answer;
  if (Control(request, &answer) != 0) return 0;
  Reader in(answer);
  in.I32();
  return in.U32();
}

int Bench::DeviceCommand(Op op, uint32_t device) {
  Writer request;
  request.U8(static_cast<uint8_t>(op)).U32(device);
  std::vector<uint8_t> answer;
  return Control(request, &answer);
}

int Bench::Unplug(uint32_t device) { return DeviceCommand(Op::kUnplug, device); }

int Bench::Replug(uint32_t device) { return DeviceCommand(Op::kReplug, device); }

int Bench::InjectFault(uint32_t device, Fault fault, uint8_t target, uint32_t count) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kInjectFault)).U32(device);
  request.U8(static_cast<uint8_t>(fault)).U8(target).U32(count);
  std::vector<uint8_t> answer;
  return Control(request, &answer);
}

VtCounters Bench::Counters(uint32_t device) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kCounters)).U32(device);
  std::vector<uint8_t> answer;
  VtCounters counters;
  if (Control(request, &answer) != 0) return counters;
  Reader in(answer);
  in.I32();
  if (!counters.Decode(in)) counters = VtCounters();
  return counters;
}

}  // namespace vt
