// APDU layer of the virtual token: ISO 7816-4 command and response APDUs,
// short and extended forms (ISO 7816-4:2013 section 5.1).
#ifndef VT_APDU_H
#define VT_APDU_H

#include <cstdint>
#include <vector>

namespace vt {

// Status words the token answers with.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwClaNotSupported = 0x6E00;

struct VtApdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  std::vector<uint8_t> data;
  bool hasLe = false;
  uint32_t le = 0;  // 0 with hasLe: the largest answer (256 or 65536)
  bool extended = false;
  bool secured = false;  // opened from a command wrapped in the secure session
};

struct VtResponse {
  std::vector<uint8_t> data;
  uint16_t sw = kSwOk;
  // data followed by SW1 SW2
  std::vector<uint8_t> Bytes() const;
};

// False for anything that is not one of the four cases in short or
// extended form.
bool ParseApdu(const std::vector<uint8_t>& bytes, VtApdu* apdu);
std::vector<uint8_t> BuildApdu(const VtApdu& apdu);
// Splits data and status word; false for fewer than 2 bytes.
bool ParseResponse(const std::vector<uint8_t>& bytes, VtResponse* response);

}  // namespace vt

#endif
