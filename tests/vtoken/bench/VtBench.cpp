// The virtual token bench's test-side control.
#include "VtBench.h"

#include <dlfcn.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vt {

namespace {

// Runs a token daemon as a child process and drives its virtual bus over a local socket. Start
// makes a private directory, launches the daemon on a socket path in it, waits for its ready line,
// connects and only then publishes the path in the environment; Stop takes all this down again. In
// between, bus calls write an op byte and its arguments into a Writer and pass it to Control,
// which sends it over the one shared connection and checks the status that leads the answer. Calls
// that return data then read that answer again from the start, skipping the status.
constexpr int kControlTimeoutMs = 10000;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 10000;

}  // namespace

bool Bench::StandinLoaded() { return dlsym(RTLD_DEFAULT, "kv_vtoken_standin") != nullptr; }

// Ends an earlier run first, so one bench can be started repeatedly. When only the connect fails,
// the daemon stays with the bench until the next Start, Stop or destruction ends it.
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

// Without a daemon there is nothing to end, so a repeated call returns true whatever the first one
// gave.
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
  // The socket lies in this directory, so the directory goes after the daemon.
  dir_.reset();
  return clean;
}

// A failed exchange and an answer too short for a status both become LIBUSB_ERROR_IO. A result of
// 0 says nothing about the fields after the status; callers that need them check the reader
// themselves.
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
  // An answer without an id reads as 0, which is also the failure value, so no further check is
  // needed.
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
  // A short answer may already have filled some fields; they are dropped rather than reported as
  // partial counts.
  if (!counters.Decode(in)) counters = VtCounters();
  return counters;
}

std::vector<VtCommandRecord> Bench::CommandLog(uint32_t device, bool clear) {
  return ReadLog(device, clear, false);
}

std::vector<VtCommandRecord> Bench::CommandLogWithData(uint32_t device, bool clear) {
  return ReadLog(device, clear, true);
}

int Bench::ScriptAnswer(uint32_t device, uint8_t ins, const std::vector<uint8_t>& data) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kScriptAnswer)).U32(device).U8(ins).Bytes(data);
  std::vector<uint8_t> answer;
  return Control(request, &answer);
}

std::vector<VtCommandRecord> Bench::ReadLog(uint32_t device, bool clear, bool withData) {
  Writer request;
  // Bit 0 asks for clearing and bit 1 for data, so both together send 3.
  request.U8(static_cast<uint8_t>(Op::kCommandLog)).U32(device).U8(
      static_cast<uint8_t>((clear ? 1 : 0) | (withData ? 2 : 0)));
  std::vector<uint8_t> answer;
  std::vector<VtCommandRecord> log;
  if (Control(request, &answer) != 0) return log;
  Reader in(answer);
  in.I32();
  const uint32_t count = in.U32();
  for (uint32_t i = 0; in.ok() && i < count; ++i) {
    VtCommandRecord record;
    // withData must match the flag sent above, because a record does not mark whether data
    // follows. One bad record discards the whole log.
    if (!record.Decode(in, withData)) return {};
    log.push_back(record);
  }
  return log;
}

uint32_t Bench::CommandCount(uint32_t device, uint8_t ins) {
  uint32_t count = 0;
  for (const VtCommandRecord& record : CommandLog(device)) count += record.ins == ins ? 1 : 0;
  return count;
}

uint32_t Bench::SessionKeyCount(uint32_t device) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kSessionKeyCount)).U32(device);
  std::vector<uint8_t> answer;
  if (Control(request, &answer) != 0) return 0;
  Reader in(answer);
  in.I32();
  const uint32_t count = in.U32();
  return in.ok() ? count : 0;
}

bool Bench::AwaitsRelease(uint32_t device) {
  Writer request;
  request.U8(static_cast<uint8_t>(Op::kAwaitsRelease)).U32(device);
  std::vector<uint8_t> answer;
  if (Control(request, &answer) != 0) return false;
  Reader in(answer);
  in.I32();
  const uint8_t awaits = in.U8();
  return in.ok() && awaits != 0;
}

int Bench::ForceStatus(uint32_t device, uint16_t sw, uint8_t ins, uint16_t times) {
  // The count field carries both numbers: times 2 with sw 0x6982 travels as 0x00026982.
  return InjectFault(device, Fault::kForcedStatus, ins, uint32_t{times} << 16 | sw);
}

}  // namespace vt
