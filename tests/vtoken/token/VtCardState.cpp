// Card-OS state of the virtual token.
#include "VtCardState.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vt {

VtCardState::VtCardState() : serial_(16, 0) {
  if (RAND_bytes(serial_.data(), static_cast<int>(serial_.size())) != 1)
    throw std::runtime_error("no random serial number");
}

std::vector<uint8_t> VtCardState::Atr() const {
  // TS 3B, T0 with TD1 present and 8 historical bytes, TD1 = T=1.
  std::vector<uint8_t> atr = {0x3B, 0x88, 0x01};
  atr.insert(atr.end(), serial_.begin(), serial_.begin() + 8);
  uint8_t check = 0;  // TCK: XOR of T0 to the last byte
  for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

}  // namespace vt
