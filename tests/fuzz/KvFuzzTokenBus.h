// The virtual token's bus kept in process, for fuzz targets that drive the
// whole library on one virtual token: the stand-in of libusb (on the target's
// run path) reaches a bus that a thread of the program serves, and the target
// reads the card model's state directly, between its calls, and decides for
// each command the token receives how it fares:
//   - answered honestly;
//   - cut before it ran: the token holds it, then a card reset drops it (the
//     host sees a cut exchange; logins and secure sessions are gone);
//   - cut after it ran: it runs, its answer is held, then the reset;
//   - refused: the card OS answers a status word without running it.
// A cut takes one command APDU (a piece of an envelope or a read of the rest
// of an answer included); a refusal takes one whole command.
#ifndef KV_FUZZ_TOKEN_BUS_H
#define KV_FUZZ_TOKEN_BUS_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VtBus.h"
#include "VtBusServer.h"
#include "VtDeviceDesc.h"
#include "VtSecureSession.h"
#include "VtWire.h"

namespace kvfuzz {

enum class Fate : uint8_t { kHonest, kCutBefore, kCutAfter, kRefused };

struct Decision {
  Fate fate = Fate::kHonest;
  uint16_t sw = 0x6A80;  // of a refusal
};

// The decisions of the commands to come, in order; the rest are honest.
// Shared by the bus thread and the token's worker, under its own lock.
class Plan {
 public:
  void Load(std::deque<Decision> decisions) {
    std::lock_guard<std::mutex> lock(mutex_);
    decisions_ = std::move(decisions);
  }
  void Clear() { Load({}); }
  Decision Head() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decisions_.empty() ? Decision{} : decisions_.front();
  }
  void Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decisions_.empty()) decisions_.pop_front();
  }
  // Cuts and refusals made since the last Take.
  uint32_t TakeFaults() { return faults_.exchange(0); }
  void CountFault() { ++faults_; }

 private:
  std::mutex mutex_;
  std::deque<Decision> decisions_;
  std::atomic<uint32_t> faults_{0};
};

// The token's secure layer with the plan's refusals: a command the layer
// opened whose decision is a refusal runs as the refusing instruction, which
// answers the decision's status word (sealed as any answer); an honest
// decision is used up by the command it let through. Cut decisions are the
// bus thread's.
class PlannedLayer : public vt::IVtSecureLayer {
 public:
  static constexpr uint8_t kRefusingIns = 0xFE;
  PlannedLayer(Plan& plan, uint16_t* refusal)
      : plan_(plan), refusal_(refusal), inner_(vt::MakeSecureSessionLayer()) {}
  bool OpenCommand(const vt::VtApdu& received, vt::VtCardState& state, vt::VtApdu* command,
                   vt::VtResponse* refusal) override {
    if (!inner_->OpenCommand(received, state, command, refusal)) return false;
    const Decision decision = plan_.Head();
    if (decision.fate == Fate::kRefused) {
      *refusal_ = decision.sw;
      command->ins = kRefusingIns;
      plan_.CountFault();
    }
    if (decision.fate == Fate::kHonest || decision.fate == Fate::kRefused) plan_.Pop();
    return true;
  }
  vt::VtResponse SealResponse(const vt::VtApdu& received, vt::VtCardState& state,
                              const vt::VtResponse& answer) override {
    return inner_->SealResponse(received, state, answer);
  }
  vt::VtResponse SealAgain(vt::VtCardState& state, const vt::VtResponse& answer) override {
    return inner_->SealAgain(state, answer);
  }
  bool InjectFault(vt::Fault fault, uint8_t target, uint32_t count) override {
    return inner_->InjectFault(fault, target, count);
  }
  void Reset() override { inner_->Reset(); }

 private:
  Plan& plan_;
  uint16_t* refusal_;
  std::unique_ptr<vt::IVtSecureLayer> inner_;
};

// The bus on a thread of the program, with one HID token of the card OS
// plugged at port 2 of bus 1. Construct it before the library first looks
// for devices: it names its socket in the environment.
class TokenBus {
 public:
  TokenBus() {
    char dir[] = "/tmp/kvfuzzbus.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    dir_ = dir;
    path_ = dir_ + "/bus";
    listener_ = vt::ListenSocket(path_);
    if (listener_ < 0 || setenv(vt::kSocketEnv, path_.c_str(), 1) != 0) std::abort();
    vt::DeviceSpec spec = vt::HidToken(1, {2});
    spec.model = "token";
    vt::Writer plug;
    plug.U8(static_cast<uint8_t>(vt::Op::kPlug));
    vt::EncodeSpec(plug, spec);
    const std::vector<uint8_t> plugged = Control(plug);
    vt::Reader answer(plugged);
    if (answer.I32() != 0) std::abort();
    deviceId_ = answer.U32();
    device_ = bus_.Device(deviceId_);
    if (!device_) std::abort();
    vt::VtToken& token = device_->token();
    token.dispatch().Register(PlannedLayer::kRefusingIns, [this](const vt::VtApdu&, vt::VtCardState&) {
      vt::VtResponse refused;
      refused.sw = refusal_;
      return refused;
    });
    token.SetSecureLayer(std::make_unique<PlannedLayer>(plan_, &refusal_));
    server_ = std::make_unique<vt::VtBusServer>(
        listener_, [this](uint32_t client, const std::vector<uint8_t>& request) {
          std::lock_guard<std::mutex> lock(mutex_);
          std::vector<uint8_t> answer = bus_.Handle(client, request);
          AfterRequest();
          return answer;
        },
        [this](uint32_t client) {
          std::lock_guard<std::mutex> lock(mutex_);
          bus_.DropClient(client);
        });
    thread_ = std::thread([this] {
      while (!stopping_) server_->Round(50);
    });
  }
  ~TokenBus() {
    stopping_ = true;
    thread_.join();
    server_.reset();
    close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  TokenBus(const TokenBus&) = delete;
  TokenBus& operator=(const TokenBus&) = delete;

  Plan& plan() { return plan_; }
  // Runs f on the card model's state while the bus serves nobody.
  template <typename F>
  auto WithState(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(device_->token().state());
  }
  // The commands the token received since the last call, which it forgets.
  std::vector<vt::VtCommandRecord> TakeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    vt::VtToken& token = device_->token();
    std::vector<vt::VtCommandRecord> log(token.commandLog().begin(), token.commandLog().end());
    token.ClearCommandLog();
    return log;
  }
  // The token off the bus, and on it again (a new plug for the host).
  void Unplug() { DeviceOp(vt::Op::kUnplug); }
  void Plug() { DeviceOp(vt::Op::kReplug); }
  // A plan's end: a hold not taken yet goes, and the decisions with it.
  void EndPlan() {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_.Clear();
    device_->token().DropHolds();
    armed_ = false;
  }
  // Arms the plan's first decision (the bus thread arms the rest).
  void StartPlan() {
    std::lock_guard<std::mutex> lock(mutex_);
    Arm();
  }

 private:
  std::vector<uint8_t> Control(const vt::Writer& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return bus_.Handle(kControlClient, request.data());
  }
  void DeviceOp(vt::Op op) {
    vt::Writer request;
    request.U8(static_cast<uint8_t>(op)).U32(deviceId_);
    const std::vector<uint8_t> done = Control(request);
    if (vt::Reader(done).I32() != 0) std::abort();
  }
  // A cut decision is armed as a hold of the token's next command; a held
  // command is cut with a card reset as soon as the token holds it.
  void Arm() {
    if (armed_) return;
    const Decision head = plan_.Head();
    if (head.fate != Fate::kCutBefore && head.fate != Fate::kCutAfter) return;
    device_->token().InjectFault(vt::Fault::kHoldAnswer, head.fate == Fate::kCutAfter ? 1 : 0, 1);
    armed_ = true;
  }
  void AfterRequest() {
    vt::VtToken& token = device_->token();
    if (armed_ && token.AwaitsRelease()) {
      device_->InjectFault(vt::Fault::kCardReset, vt::kAnyEndpoint, 1);
      armed_ = false;
      plan_.Pop();
      plan_.CountFault();
    }
    Arm();
  }

  static constexpr uint32_t kControlClient = 0xFFFFFFFFu;
  std::string dir_, path_;
  int listener_ = -1;
  std::mutex mutex_;  // the bus and the token's state
  vt::VtBus bus_;
  uint32_t deviceId_ = 0;
  vt::VtUsbDevice* device_ = nullptr;
  Plan plan_;
  uint16_t refusal_ = 0x6A80;
  bool armed_ = false;
  std::unique_ptr<vt::VtBusServer> server_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kvfuzz

#endif
