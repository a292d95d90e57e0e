// The token behind a virtual USB device.
#include "VtToken.h"

namespace vt {

std::vector<uint8_t> VtToken::Transmit(const std::vector<uint8_t>& bytes) {
  VtApdu received;
  if (!ParseApdu(bytes, &received)) {
    VtResponse refusal;
    refusal.sw = kSwWrongLength;
    return refusal.Bytes();
  }
  VtApdu command;
  VtResponse refusal;
  if (!secure_->OpenCommand(received, state_, &command, &refusal)) return refusal.Bytes();
  const VtResponse answer = dispatch_.Dispatch(command, state_);
  return secure_->SealResponse(received, state_, answer).Bytes();
}

}  // namespace vt
