// The token behind a virtual USB device: APDU bytes in, answer bytes out,
// through the secure layer, the command dispatch and the card-OS state.
// Framings of the USB interfaces hand it the APDUs they unpack.
#ifndef VT_TOKEN_H
#define VT_TOKEN_H

#include <memory>
#include <vector>

#include "VtCardState.h"
#include "VtCommandDispatch.h"
#include "VtSecureLayer.h"

namespace vt {

class VtToken {
 public:
  VtToken() : secure_(std::make_unique<VtPlainLayer>()) {}
  // One command APDU; a malformed one answers 6700.
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu);

  VtCardState& state() { return state_; }
  VtCommandDispatch& dispatch() { return dispatch_; }
  void SetSecureLayer(std::unique_ptr<IVtSecureLayer> layer) { secure_ = std::move(layer); }

 private:
  VtCardState state_;
  VtCommandDispatch dispatch_;
  std::unique_ptr<IVtSecureLayer> secure_;
};

}  // namespace vt

#endif
