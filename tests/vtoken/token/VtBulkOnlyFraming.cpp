// The token side of the bulk-only transport (USB mass storage class,
// bulk-only transport 1.0): a 31-byte command wrapper, a data phase, a
// 13-byte status wrapper. The command blocks are the token's own: FE 01/02
// "GMCAPIDFS" with frames 0x12 + u16 length (class 2), or FF "KVKEY" 04/C0/08
// with answers behind a u16 length and 10-byte status blocks (generic; a
// busy block while the token works on a command). Class 2 has no busy
// status: its answer waits for the command's end.
#include <libusb.h>

#include <cstring>

#include "VtFaultSwitch.h"
#include "VtTokenFramings.h"

namespace vt {

namespace {

constexpr std::size_t kWrapper = 31;
constexpr std::size_t kBlock = 16;
constexpr uint8_t kClass2Marker = 0x12;

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> LengthPrefixed(uint8_t marker, bool withMarker, const std::vector<uint8_t>& body,
                                    uint32_t announced) {
  std::vector<uint8_t> out;
  if (withMarker) out.push_back(marker);
  out.push_back(static_cast<uint8_t>(announced >> 8));
  out.push_back(static_cast<uint8_t>(announced));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class BulkOnlyFraming : public IVtFraming {
 public:
  BulkOnlyFraming(VtToken& token, bool class2) : token_(token), class2_(class2) {}

  // The Bulk-Only Mass Storage Reset (bulk-only transport 1.0 section
  // 3.1): the transport waits for a command wrapper again, whatever phase a
  // host left it in (a command wrapper whose data never came included). The
  // card's state, and the answer of its last command, stay.
  int Control(const VtSetup& setup, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
    if (setup.requestType != 0x21 || setup.request != 0xFF || setup.value != 0 || setup.length != 0)
      return LIBUSB_ERROR_PIPE;
    phase_ = Phase::kCommand;
    expected_ = 0;
    residue_ = 0;
    in_.clear();
    return 0;
  }

  int DataOut(uint8_t, const std::vector<uint8_t>& data) override {
    const bool wrapper =
        data.size() == kWrapper && std::memcmp(data.data(), "USBC", 4) == 0 && data[14] == kBlock;
    // A command wrapper while data or status still wait: the host gave up on
    // them, and they go.
    if (wrapper && (phase_ == Phase::kDataIn || phase_ == Phase::kStatus)) {
      in_.clear();
      phase_ = Phase::kCommand;
    }
    if (phase_ == Phase::kCommand) {
      if (!wrapper) return LIBUSB_ERROR_PIPE;
      std::memcpy(tag_, &data[4], 4);
      expected_ = Le32(&data[8]);
      block_.assign(data.begin() + 15, data.end());
      if (data[12] & 0x80) {
        in_ = BlockIn();
        if (in_.size() > expected_) in_.resize(expected_);
        phase_ = expected_ ? Phase::kDataIn : Phase::kStatus;
        residue_ = expected_ - static_cast<uint32_t>(in_.size());
      } else if (expected_) {
        pending_.clear();  // a new command: the last answer, read or not, goes
        working_ = false;
        phase_ = Phase::kDataOut;
      } else {
        BlockOut({});
        phase_ = Phase::kStatus;
        residue_ = 0;
      }
      return static_cast<int>(data.size());
    }
    if (phase_ != Phase::kDataOut || data.size() > expected_) return LIBUSB_ERROR_PIPE;
    BlockOut(data);
    residue_ = expected_ - static_cast<uint32_t>(data.size());
    phase_ = Phase::kStatus;
    return static_cast<int>(data.size());
  }

  int DataIn(uint8_t, uint32_t maxLength, std::vector<uint8_t>* data) override {
    if (phase_ == Phase::kDataIn) {
      *data = std::move(in_);
      phase_ = Phase::kStatus;
      return data->size() > maxLength ? LIBUSB_ERROR_OVERFLOW : 0;
    }
    if (phase_ != Phase::kStatus) return LIBUSB_ERROR_TIMEOUT;
    std::vector<uint8_t> status = {'U', 'S', 'B', 'S'};
    uint8_t tag[4];
    std::memcpy(tag, tag_, 4);
    if (faults_.Take(Fault::kForeignTag)) tag[0] ^= 0x5A;
    status.insert(status.end(), tag, tag + 4);
    PutLe32(status, residue_);
    status.push_back(0);  // command passed
    phase_ = Phase::kCommand;
    *data = std::move(status);
    return data->size() > maxLength ? LIBUSB_ERROR_OVERFLOW : 0;
  }

  void Reset() override {
    working_ = false;
    phase_ = Phase::kCommand;
    expected_ = 0;
    residue_ = 0;
    in_.clear();
    pending_.clear();
  }
  bool InjectFault(Fault fault, uint8_t target, uint32_t count) override {
    switch (fault) {
      case Fault::kForeignTag:
      case Fault::kInflatedLength:
      case Fault::kOversizedLength:
        faults_.Add(fault, target, count);
        return true;
      case Fault::kBusy:
      case Fault::kErrorStatus:
        if (class2_) return false;
        faults_.Add(fault, target, count);
        return true;
      default:
        return false;
    }
  }

 private:
  enum class Phase { kCommand, kDataOut, kDataIn, kStatus };

  bool BlockIs(std::initializer_list<uint8_t> head, const char* text) const {
    std::vector<uint8_t> expected(head);
    expected.insert(expected.end(), text, text + std::strlen(text));
    return std::equal(expected.begin(), expected.end(), block_.begin());
  }

  // Data-out phase done: a command.
  void BlockOut(const std::vector<uint8_t>& data) {
    if (class2_) {
      if (!BlockIs({0xFE, 0x01}, "GMCAPIDFS") || data.size() < 3 || data[0] != kClass2Marker) return;
      const std::size_t length = (data[1] << 8) | data[2];
      if (length + 3 != data.size()) return;
      pending_ = token_.Transmit(std::vector<uint8_t>(data.begin() + 3, data.end()));
      return;
    }
    if (!BlockIs({0xFF}, "KVKEY") || block_[6] != 0x04) return;
    const std::size_t length = (block_[7] << 8) | block_[8];
    if (length != data.size()) return;
    ticket_ = token_.Start(data);
    working_ = true;
  }

  // Data-in phase: what the token sends back.
  std::vector<uint8_t> BlockIn() {
    if (class2_) {
      std::vector<uint8_t> body;
      if (block_[0] == 0xFE && block_[1] == 0xFF) {
        body = token_.state().Atr();
      } else if (BlockIs({0xFE, 0x02}, "GMCAPIDFS")) {
        body.swap(pending_);
      }
      uint32_t announced = static_cast<uint32_t>(body.size());
      if (faults_.Take(Fault::kInflatedLength)) ++announced;
      return LengthPrefixed(kClass2Marker, true, body, announced);
    }
    if (!BlockIs({0xFF}, "KVKEY")) return {};
    if (block_[6] == 0x08) return token_.state().Atr();
    if (block_[6] != 0xC0) return {};
    uint8_t code = 0;
    if (faults_.Take(Fault::kErrorStatus, &code)) return {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, code, 0x00, 0x00, 0x00};
    if (faults_.Take(Fault::kBusy)) return {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x60, 0x00, 0x00};  // 5 ms
    if (working_ && !token_.TakeAnswer(ticket_, &working_, &pending_) && working_)
      return {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0A, 0x60, 0x00, 0x00};  // at work: 50 ms
    uint32_t announced = static_cast<uint32_t>(pending_.size());
    if (faults_.Take(Fault::kInflatedLength)) announced += 16;   // the host sends again
    if (faults_.Take(Fault::kOversizedLength)) announced += 3;   // runs past the answer
    return LengthPrefixed(0, false, pending_, announced);
  }

  VtToken& token_;
  const bool class2_;
  VtFaultSwitches faults_;
  Phase phase_ = Phase::kCommand;
  uint8_t tag_[4] = {};
  uint32_t expected_ = 0;
  uint32_t residue_ = 0;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> pending_;  // the answer of the last command
  uint64_t ticket_ = 0;           // generic: the command the token works on
  bool working_ = false;          // generic: its answer is still to come
};

}  // namespace

std::unique_ptr<IVtFraming> MakeBulkOnlyFraming(VtToken& token, bool class2) {
  return std::make_unique<BulkOnlyFraming>(token, class2);
}

}  // namespace vt
