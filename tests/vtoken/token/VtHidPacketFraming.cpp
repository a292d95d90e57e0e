// The token side of the 64-byte HID packet framing: SET_REPORT carries the
// command's packets in, GET_REPORT hands the answer's packets out (HID 1.11
// section 7.2, feature report 0x21).
#include <libusb.h>

#include <deque>
#include <optional>

#include "VtFaultSwitch.h"
#include "VtTokenFramings.h"

namespace vt {

namespace {

constexpr uint8_t kReport = 0x21;
constexpr std::size_t kPacketSize = 64;
constexpr std::size_t kPacketData = 61;
constexpr uint8_t kMore = 0x20;
constexpr uint8_t kStatus = 0xC3;
constexpr uint8_t kAskAgain = 0xC4;
constexpr uint8_t kErrorBadPacket = 0x01;
// An answer that never ends: more packets than any host collects.
constexpr std::size_t kEndlessPackets = 80;

class HidPacketFraming : public IVtFraming {
 public:
  explicit HidPacketFraming(VtToken& token) : token_(token) {}

  int Control(const VtSetup& setup, const std::vector<uint8_t>& out,
              std::vector<uint8_t>* in) override {
    if (setup.value != (0x0300 | kReport)) return LIBUSB_ERROR_PIPE;
    if (setup.requestType == 0x21 && setup.request == 0x09) return SetReport(out);
    if (setup.requestType == 0xA1 && setup.request == 0x01) {
      if (packets_.empty() && working_) Collect();
      if (packets_.empty() && !working_ && token_.FingerWaiting()) {
        // A read of the wait command: busy until the sensor gives an answer.
        std::optional<std::vector<uint8_t>> answer = token_.FingerPoll();
        if (answer) Answer(*answer);
        if (packets_.empty()) packets_.push_back(Packet(kStatus, {}));
      }
      if (packets_.empty()) {
        *in = working_ ? Packet(kStatus, {}) : Packet(kAskAgain, {});
      } else {
        *in = std::move(packets_.front());
        packets_.pop_front();
      }
      return static_cast<int>(in->size());
    }
    return LIBUSB_ERROR_PIPE;
  }
  int DataOut(uint8_t, const std::vector<uint8_t>&) override { return LIBUSB_ERROR_PIPE; }
  int DataIn(uint8_t, uint32_t, std::vector<uint8_t>*) override { return LIBUSB_ERROR_PIPE; }
  void Reset() override {
    command_.clear();
    expected_ = 0;
    packets_.clear();
    working_ = false;
  }
  bool InjectFault(Fault fault, uint8_t target, uint32_t count) override {
    switch (fault) {
      case Fault::kKeepUnread:
        keepUnread_ = target != 0;
        return true;
      case Fault::kBusy:
      case Fault::kErrorStatus:
      case Fault::kSplitAnswer:
      case Fault::kSequenceBreak:
      case Fault::kOversizedLength:
      case Fault::kInflatedLength:
      case Fault::kCutCommand:
        faults_.Add(fault, target, count);
        return true;
      default:
        return false;
    }
  }

 private:
  static std::vector<uint8_t> Packet(uint8_t control, const std::vector<uint8_t>& data,
                                     std::size_t offset = 0, std::size_t length = 0) {
    std::vector<uint8_t> packet(kPacketSize, 0);
    packet[0] = kReport;
    packet[1] = control;
    packet[2] = static_cast<uint8_t>(length);
    for (std::size_t i = 0; i < length && i < kPacketData; ++i) packet[3 + i] = data[offset + i];
    return packet;
  }

  void Refuse(uint8_t code) {
    command_.clear();
    expected_ = 0;
    packets_.push_back(Packet(kStatus, {code}, 0, 1));
  }

  // A command's packets must be full but for the last, numbered from 0 (a
  // host that resends the rest after a failed write starts again at 0, so a
  // packet of sequence 0 in the middle of a command goes on with it: a host
  // that died half way leaves the token waiting for the rest, which the next
  // command's packets then complete). A packet without the "more" bit ends
  // the command, an empty one (a poll) included.
  int SetReport(const std::vector<uint8_t>& out) {
    if (out.size() != kPacketSize || out[0] != kReport) return LIBUSB_ERROR_PIPE;
    if (!command_.empty() && faults_.Take(Fault::kCutCommand)) return LIBUSB_ERROR_TIMEOUT;
    const uint8_t control = out[1];
    const std::size_t length = out[2];
    // The first packet of a command or a poll: what the last answer left
    // unread goes (unless the test switched the rule off).
    if (command_.empty() && !keepUnread_) {
      packets_.clear();
      working_ = false;
    }
    if (control == 0 && length == 0 && command_.empty()) {
      Answer(token_.state().Atr());  // a poll: the answer-to-reset
      return static_cast<int>(out.size());
    }
    const uint8_t sequence = control & 0x0F;
    const bool more = (control & 0xF0) == kMore;
    if ((control & 0xF0) != 0 && !more) {
      Refuse(kErrorBadPacket);
    } else if (length > kPacketData || (more && length != kPacketData) ||
               (sequence != expected_ && sequence != 0)) {
      Refuse(kErrorBadPacket);
    } else {
      command_.insert(command_.end(), out.begin() + 3, out.begin() + 3 + static_cast<long>(length));
      expected_ = (sequence + 1) & 0x0F;
      if (!more) {
        std::vector<uint8_t> apdu;
        apdu.swap(command_);
        expected_ = 0;
        Run(apdu);
      }
    }
    return static_cast<int>(out.size());
  }

  void Run(const std::vector<uint8_t>& apdu) {
    uint8_t code = 0;
    if (faults_.Take(Fault::kErrorStatus, &code)) {
      packets_.push_back(Packet(kStatus, {code}, 0, 1));
      return;
    }
    ticket_ = token_.Start(apdu);
    working_ = true;
    Collect();
  }

  // The answer once the token has it; until then GET_REPORT answers the
  // busy status packet.
  void Collect() {
    std::vector<uint8_t> answer;
    if (token_.TakeAnswer(ticket_, &working_, &answer)) Answer(answer);
  }

  void Answer(const std::vector<uint8_t>& answer) {
    for (uint32_t busy = faults_.TakeAll(Fault::kBusy); busy > 0; --busy)
      packets_.push_back(Packet(kStatus, {}));
    if (faults_.Take(Fault::kInflatedLength)) {
      const std::vector<uint8_t> filler(kPacketData, 0xA5);
      for (std::size_t i = 0; i < kEndlessPackets; ++i)
        packets_.push_back(Packet(static_cast<uint8_t>(kMore | (i & 0x0F)), filler, 0, kPacketData));
      return;
    }
    uint8_t split = kPacketData;
    if (faults_.Take(Fault::kSplitAnswer, &split) && (split == 0 || split > kPacketData)) split = 1;
    const bool breakSequence = faults_.Take(Fault::kSequenceBreak);
    const bool oversized = faults_.Take(Fault::kOversizedLength);
    uint8_t sequence = 0;
    for (std::size_t offset = 0; offset < answer.size(); offset += split) {
      const std::size_t length = std::min<std::size_t>(split, answer.size() - offset);
      const bool more = offset + length < answer.size();
      if (breakSequence && offset == split) sequence = (sequence + 1) & 0x0F;
      auto packet = Packet(static_cast<uint8_t>((more ? kMore : 0) | sequence), answer, offset, length);
      if (oversized && offset == 0) packet[2] = kPacketData + 1;
      packets_.push_back(std::move(packet));
      sequence = (sequence + 1) & 0x0F;
    }
  }

  VtToken& token_;
  VtFaultSwitches faults_;
  std::vector<uint8_t> command_;  // packets of the command so far
  uint8_t expected_ = 0;
  bool keepUnread_ = false;  // switch: the rule on unread answers is off
  std::deque<std::vector<uint8_t>> packets_;  // the answer's packets still to go
  uint64_t ticket_ = 0;   // the command the token works on
  bool working_ = false;  // its answer is still to come
};

}  // namespace

std::unique_ptr<IVtFraming> MakeHidPacketFraming(VtToken& token) {
  return std::make_unique<HidPacketFraming>(token);
}

}  // namespace vt
