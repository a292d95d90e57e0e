// Loopback framings: the bench's own check of the USB road, before any
// token framing stands behind it.
#include <libusb.h>

#include <deque>

#include "VtFraming.h"

namespace vt {

namespace {

// HID class requests (HID 1.11 section 7.2).
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kFeatureReport = 0x03;

// A HID interface whose feature reports come back as they were set.
class HidLoopback : public IVtFraming {
 public:
  int Control(const VtSetup& setup, const std::vector<uint8_t>& out,
              std::vector<uint8_t>* in) override {
    if ((setup.value >> 8) != kFeatureReport) return LIBUSB_ERROR_PIPE;
    if (setup.requestType == 0x21 && setup.request == kHidSetReport) {
      if (out.empty()) return LIBUSB_ERROR_PIPE;
      reports_.push_back(out);
      return static_cast<int>(out.size());
    }
    if (setup.requestType == 0xA1 && setup.request == kHidGetReport) {
      std::vector<uint8_t> report;
      if (reports_.empty()) {
        // Nothing set: an empty report of the asked id and length.
        report.assign(setup.length, 0);
        if (!report.empty()) report[0] = static_cast<uint8_t>(setup.value);
      } else {
        report = std::move(reports_.front());
        reports_.pop_front();
      }
      if (report.size() > setup.length) report.resize(setup.length);
      *in = std::move(report);
      return static_cast<int>(in->size());
    }
    return LIBUSB_ERROR_PIPE;
  }
  int DataOut(uint8_t, const std::vector<uint8_t>&) override { return LIBUSB_ERROR_PIPE; }
  int DataIn(uint8_t, uint32_t, std::vector<uint8_t>*) override { return LIBUSB_ERROR_TIMEOUT; }
  void Reset() override { reports_.clear(); }

 private:
  std::deque<std::vector<uint8_t>> reports_;
};

// Bulk data come back on the IN endpoint in the pieces they went out in.
class BulkLoopback : public IVtFraming {
 public:
  int Control(const VtSetup&, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
    return LIBUSB_ERROR_PIPE;
  }
  int DataOut(uint8_t, const std::vector<uint8_t>& data) override {
    queue_.push_back(data);
    return static_cast<int>(data.size());
  }
  int DataIn(uint8_t, uint32_t maxLength, std::vector<uint8_t>* data) override {
    if (queue_.empty()) return LIBUSB_ERROR_TIMEOUT;  // a device that NAKs
    *data = std::move(queue_.front());
    queue_.pop_front();
    if (data->size() > maxLength) return LIBUSB_ERROR_OVERFLOW;
    return 0;
  }
  void Reset() override { queue_.clear(); }

 protected:
  std::deque<std::vector<uint8_t>> queue_;
};

// CCID 1.1 section 6: PC_to_RDR_XfrBlock answered by RDR_to_PC_DataBlock with
// the same data, PC_to_RDR_IccPowerOn by a DataBlock with the ATR; any other
// message by a DataBlock with the command-failed status.
class CcidLoopback : public BulkLoopback {
 public:
  explicit CcidLoopback(VtToken& token) : token_(token) {}
  int DataOut(uint8_t, const std::vector<uint8_t>& message) override {
    if (message.size() < 10) return LIBUSB_ERROR_PIPE;
    const uint32_t length = message[1] | (message[2] << 8) | (message[3] << 16) |
                            (static_cast<uint32_t>(message[4]) << 24);
    if (length != message.size() - 10) return LIBUSB_ERROR_PIPE;
    std::vector<uint8_t> data;
    uint8_t status = 0;
    if (message[0] == 0x6F) {
      data.assign(message.begin() + 10, message.end());
    } else if (message[0] == 0x62) {
      data = token_.state().Atr();
    } else {
      status = 0x40;
    }
    std::vector<uint8_t> answer = {0x80,
                                   static_cast<uint8_t>(data.size()),
                                   static_cast<uint8_t>(data.size() >> 8),
                                   static_cast<uint8_t>(data.size() >> 16),
                                   static_cast<uint8_t>(data.size() >> 24),
                                   message[5],
                                   message[6],
                                   status,
                                   0,
                                   0};
    answer.insert(answer.end(), data.begin(), data.end());
    queue_.push_back(std::move(answer));
    return static_cast<int>(message.size());
  }

 private:
  VtToken& token_;
};

}  // namespace

std::unique_ptr<IVtFraming> MakeLoopbackFraming(const InterfaceSpec& interface, VtToken& token) {
  switch (interface.cls) {
    case kClassHid:
      return std::make_unique<HidLoopback>();
    case kClassCcid:
      return std::make_unique<CcidLoopback>(token);
    default:
      return std::make_unique<BulkLoopback>();
  }
}

}  // namespace vt
