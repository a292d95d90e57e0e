// Pieces the card-OS command files share: big-endian fields, status words,
// lists of names, PIN keys, and the look-ups and checks every command on an
// application makes. The token's rules are written in VtCardState.h.
#ifndef VT_COS_COMMON_H
#define VT_COS_COMMON_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VtApdu.h"
#include "VtCardState.h"

namespace vt {

class VtToken;

// ISO 7816-4 status words of the card OS.
constexpr uint16_t kSwWrongPinBase = 0x63C0;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwNoSpace = 0x6A84;
constexpr uint16_t kSwNotFound = 0x6A88;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwExists = 0x6A89;
constexpr uint16_t kSwNoSuchApplication = 0x6A8B;
constexpr uint16_t kSwNoContainer = 0x6A94;
constexpr uint16_t kSwContainerExists = 0x6E02;
constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwBlocked = 0x6983;
constexpr uint16_t kSwConditions = 0x6985;
constexpr uint16_t kSwWrongOffset = 0x6B00;
constexpr uint16_t kSwFailure = 0x6F00;

inline uint16_t Be16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t Be32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void AppendBe(std::vector<uint8_t>& out, uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * (width - 1 - i))));
}

// Reads big-endian fields in order; every read is checked against the
// bytes left, and the first short read leaves the reader failed.
class FieldReader {
 public:
  explicit FieldReader(const std::vector<uint8_t>& b, std::size_t at = 0) : b_(b), at_(at) {
    ok_ = at <= b.size();
  }
  uint32_t Be(std::size_t width) {
    if (!ok_ || b_.size() - at_ < width) return Fail();
    uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b_[at_++];
    return v;
  }
  std::vector<uint8_t> Take(std::size_t n) {
    if (!ok_ || b_.size() - at_ < n) {
      Fail();
      return {};
    }
    at_ += n;
    return std::vector<uint8_t>(b_.begin() + static_cast<std::ptrdiff_t>(at_ - n),
                                b_.begin() + static_cast<std::ptrdiff_t>(at_));
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && at_ == b_.size(); }
  std::size_t left() const { return ok_ ? b_.size() - at_ : 0; }

 private:
  uint32_t Fail() {
    ok_ = false;
    return 0;
  }
  const std::vector<uint8_t>& b_;
  std::size_t at_;
  bool ok_;
};

inline VtResponse Sw(uint16_t sw) {
  VtResponse answer;
  answer.sw = sw;
  return answer;
}

// The text of a NUL-padded field: the bytes before the first NUL.
std::string FieldText(const uint8_t* field, std::size_t width);
// Names each ended by a NUL, then one more NUL.
template <typename Map>
std::vector<uint8_t> NameList(const Map& byName) {
  std::vector<uint8_t> out;
  for (const auto& entry : byName) {
    out.insert(out.end(), entry.first.begin(), entry.first.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

// The default signer id of SM2 signatures over a message (Z of this id).
inline const std::vector<uint8_t>& Sm2DefaultId() {
  static const std::vector<uint8_t> id = {'1', '2', '3', '4', '5', '6', '7', '8',
                                          '1', '2', '3', '4', '5', '6', '7', '8'};
  return id;
}

// K = the first 16 bytes of SHA-1(PIN).
VtKey PinKey(const uint8_t* pin, std::size_t length);
std::vector<uint8_t> KeyBytes(const VtKey& key);

// Commands carrying PINs or keys come only through the secure session.
inline bool RoadRefused(const VtApdu& command, const VtCardState& state) {
  return !command.secured && !state.relaxed;
}

// The application of a command: known and open (or the switch relaxes the
// second). Null with *refusal set otherwise.
VtApplication* CommandApplication(VtCardState& state, uint16_t id, VtResponse* refusal);

// The container of an id in the application; null when none.
VtContainer* ContainerById(VtApplication& app, uint16_t id);

// A wrong PIN: one try less, the security state of the application goes
// (id 0: device authentication, no application), and the answer 63Cx.
VtResponse WrongPin(VtCardState& state, VtPin& pin, uint16_t id);

// Command groups of the card OS.
void RegisterPinCommands(VtToken& token);
void RegisterApplicationCommands(VtToken& token);
void RegisterFileCommands(VtToken& token);
void RegisterContainerCommands(VtToken& token);
void RegisterRemoteCommands(VtToken& token);
void RegisterKeyCommands(VtToken& token);
void RegisterTagCommands(VtToken& token);
void RegisterFingerprintCommands(VtToken& token);
// One read of the wait command while a fingerprint operation waits: the
// answer the sensor's next event gives (the wait ends with it unless it is
// a progress step), or none while no event is queued.
std::optional<VtResponse> FingerWaitStep(VtCardState& state);
void RegisterSessionKeyCommands(VtToken& token);

}  // namespace vt

#endif
