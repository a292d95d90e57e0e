// The token side of CCID (CCID 1.1 section 6): PC_to_RDR_XfrBlock carries an
// APDU, PC_to_RDR_IccPowerOn asks for the answer-to-reset; both are answered
// by RDR_to_PC_DataBlock. A token that needs more time (a command at work,
// or the time-extension switch) answers 90 60 and hands the real answer to
// a GET RESPONSE that follows.
#include <libusb.h>

#include <deque>
#include <optional>

#include "VtFaultSwitch.h"
#include "VtTokenFramings.h"

namespace vt {

namespace {

constexpr uint8_t kXfrBlock = 0x6F;
constexpr uint8_t kIccPowerOn = 0x62;
constexpr uint8_t kDataBlock = 0x80;
constexpr uint8_t kAbort = 0x72;       // PC_to_RDR_Abort
constexpr uint8_t kSlotStatus = 0x81;  // RDR_to_PC_SlotStatus
constexpr uint8_t kAbortRequest = 0x01;
constexpr std::size_t kHeader = 10;
constexpr uint8_t kCommandFailed = 0x40;
// The host asks again at once after 90 60: the reader holds its reply this
// long for the command to end, so that the asking keeps a pace.
constexpr int kReplyWaitMs = 50;

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

class CcidFraming : public IVtFraming {
 public:
  explicit CcidFraming(VtToken& token) : token_(token) {}

  // The class request ABORT (CCID 1.1 section 5.3.1): the reader drops the
  // command at work and what it had to say, and answers the PC_to_RDR_Abort
  // of the same slot and sequence number (the request's wValue: bSlot in the
  // low byte, bSeq in the high) that follows with the slot's status.
  int Control(const VtSetup& setup, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
    if (setup.requestType != 0x21 || setup.request != kAbortRequest || setup.length != 0)
      return LIBUSB_ERROR_PIPE;
    Reset();
    abortAwaited_ = setup.value;
    return 0;
  }
  int DataOut(uint8_t, const std::vector<uint8_t>& message) override {
    if (message.size() < kHeader || Le32(&message[1]) != message.size() - kHeader)
      return LIBUSB_ERROR_PIPE;
    const std::vector<uint8_t> data(message.begin() + kHeader, message.end());
    if (!keepUnread_) messages_.clear();  // a new message: answers left unread go
    if (message[0] == kAbort) {
      // Only the abort that the ABORT request announced ends it; another
      // fails, as a reader's does.
      const uint16_t slotAndSequence = static_cast<uint16_t>(message[5] | message[6] << 8);
      if (abortAwaited_ && *abortAwaited_ == slotAndSequence) {
        Reset();
        Reply(message, {}, 0, kSlotStatus);
      } else {
        Reply(message, {}, kCommandFailed, kSlotStatus);
      }
      abortAwaited_.reset();
    } else if (message[0] == kIccPowerOn) {
      held_.clear();
      working_ = false;
      Reply(message, token_.state().Atr(), 0);
    } else if (message[0] == kXfrBlock) {
      request_.assign(message.begin(), message.begin() + kHeader);
      Answer(data);
    } else {
      Reply(message, {}, kCommandFailed);
    }
    return static_cast<int>(message.size());
  }
  int DataIn(uint8_t, uint32_t maxLength, std::vector<uint8_t>* data) override {
    if (messages_.empty() && working_) {
      Collect(kReplyWaitMs);
      if (working_) Reply(request_, kMoreTime, 0);  // still at work: the host asks again
    }
    if (messages_.empty()) return LIBUSB_ERROR_TIMEOUT;
    *data = std::move(messages_.front());
    messages_.pop_front();
    return data->size() > maxLength ? LIBUSB_ERROR_OVERFLOW : 0;
  }
  void Reset() override {
    messages_.clear();
    held_.clear();
    working_ = false;
  }
  bool InjectFault(Fault fault, uint8_t target, uint32_t count) override {
    if (fault == Fault::kKeepUnread) {
      keepUnread_ = target != 0;
      return true;
    }
    if (fault != Fault::kTimeExtension && fault != Fault::kInflatedLength &&
        fault != Fault::kForeignTag)
      return false;
    faults_.Add(fault, target, count);
    return true;
  }

 private:
  // The reply to an XfrBlock: at once, or (while the token works) at the
  // host's next read. GET RESPONSE while the token works, or while an
  // answer is held back, asks for that answer.
  void Answer(const std::vector<uint8_t>& apdu) {
    if (IsGetResponse(apdu) && working_) {
      Collect();
      return;
    }
    if (IsGetResponse(apdu) && (faults_.Pending(Fault::kTimeExtension) || !held_.empty())) {
      if (faults_.Take(Fault::kTimeExtension)) return Reply(request_, kMoreTime, 0);
      std::vector<uint8_t> answer;
      answer.swap(held_);
      return Reply(request_, answer, 0);
    }
    held_.clear();  // a new command: the held answer was never fetched
    ticket_ = token_.Start(apdu);
    working_ = true;
    Collect();
  }

  void Collect(int waitMs = 0) {
    std::vector<uint8_t> answer;
    if (!token_.TakeAnswer(ticket_, &working_, &answer, waitMs)) return;
    if (faults_.Take(Fault::kTimeExtension)) {
      held_ = std::move(answer);
      return Reply(request_, kMoreTime, 0);
    }
    Reply(request_, answer, 0);
  }

  void Reply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& data, uint8_t status,
             uint8_t type = kDataBlock) {
    uint32_t announced = static_cast<uint32_t>(data.size());
    if (faults_.Take(Fault::kInflatedLength)) announced += 16;
    std::vector<uint8_t> message = {type,
                                    static_cast<uint8_t>(announced),
                                    static_cast<uint8_t>(announced >> 8),
                                    static_cast<uint8_t>(announced >> 16),
                                    static_cast<uint8_t>(announced >> 24),
                                    request[5],
                                    request[6],
                                    status,
                                    0,
                                    0};
    if (faults_.Take(Fault::kForeignTag)) {
      message[5] ^= 0x01;
      message[6] ^= 0x5A;
    }
    message.insert(message.end(), data.begin(), data.end());
    messages_.push_back(std::move(message));
  }

  static inline const std::vector<uint8_t> kMoreTime = {0x90, 0x60};

  VtToken& token_;
  VtFaultSwitches faults_;
  std::vector<uint8_t> request_;  // header of the XfrBlock to reply to
  uint64_t ticket_ = 0;           // the command the token works on
  bool working_ = false;          // its answer is still to come
  std::vector<uint8_t> held_;  // the answer behind the 90 60s
  bool keepUnread_ = false;    // switch: the rule on unread answers is off
  std::deque<std::vector<uint8_t>> messages_;
  std::optional<uint16_t> abortAwaited_;  // bSlot | bSeq << 8 of the last ABORT request
};

}  // namespace

std::unique_ptr<IVtFraming> MakeCcidFraming(VtToken& token) {
  return std::make_unique<CcidFraming>(token);
}

}  // namespace vt
