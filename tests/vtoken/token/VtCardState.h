// Card-OS state of the virtual token: what the token keeps between commands
// and across re-plugging (it lives as long as the daemon's device).
#ifndef VT_CARD_STATE_H
#define VT_CARD_STATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

class VtCardState {
 public:
  VtCardState();
  const std::vector<uint8_t>& serial() const { return serial_; }
  // Answer-to-reset (ISO 7816-3 section 8): direct convention, T=1, with the
  // serial's first bytes as historical bytes.
  std::vector<uint8_t> Atr() const;
  std::string label;

 private:
  std::vector<uint8_t> serial_;  // 16 bytes from OpenSSL's generator
};

}  // namespace vt

#endif
