// The token behind a virtual USB device: APDU bytes in, answer bytes out,
// through the secure layer, the command dispatch and the card-OS state.
// Framings of the USB interfaces hand it the APDUs they unpack.
#ifndef VT_TOKEN_H
#define VT_TOKEN_H

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "VtCardState.h"
#include "VtCommandDispatch.h"
#include "VtDeviceDesc.h"
#include "VtSecureLayer.h"
#include "VtWire.h"

namespace vt {

class VtToken {
 public:
  VtToken() : secure_(std::make_unique<VtPlainLayer>()) {}
  // One command APDU; a malformed one answers 6700.
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu);
  // While a fingerprint operation waits for the sensor: the answer the
  // sensor's next event gives to a read of the wait command, sealed as the
  // start command was; none while the sensor has nothing queued.
  bool FingerWaiting() const { return state_.fingerWait.function != 0; }
  std::optional<std::vector<uint8_t>> FingerPoll();

  VtCardState& state() { return state_; }
  VtCommandDispatch& dispatch() { return dispatch_; }
  void SetSecureLayer(std::unique_ptr<IVtSecureLayer> layer) { secure_ = std::move(layer); }
  IVtSecureLayer& secureLayer() { return *secure_; }

  // Switches of the APDU layer (kEnvelopeOnly, kPieces61, kPiecesA6,
  // kStatus6FF2, kForcedStatus, kLongAnswer), of the card OS (kInflatedField,
  // kRelaxAccess, kCardReset, kOpenAnswerLength, kKeysWithoutPin) and of the
  // secure layer; false for another fault.
  bool InjectFault(Fault fault, uint8_t target, uint32_t count);
  // Reset or unplug: pieces and chains in progress end, sessions go, the
  // card OS loses its volatile state.
  void Reset();

  // Every whole command received (key exchanges and refused ones included),
  // the newest kCommandLogLimit.
  static constexpr std::size_t kCommandLogLimit = 16384;
  const std::deque<VtCommandRecord>& commandLog() const { return log_; }
  void ClearCommandLog() { log_.clear(); }

 private:
  std::vector<uint8_t> Run(const std::vector<uint8_t>& apdu);
  std::vector<uint8_t> Deliver(const std::vector<uint8_t>& answer);
  std::vector<uint8_t> NextPiece(uint32_t limit);
  void Log(const VtApdu& command, uint16_t sw);
  // The answer of a command that a switch of the APDU layer answers in
  // place of the card OS; false when none does.
  bool ForcedAnswer(const VtApdu& command, VtResponse* answer);
  void Lengthen(VtResponse* answer);

  VtCardState state_;
  bool envelopeOnly_ = false;
  uint32_t pieces61_ = 0;
  uint32_t piecesA6_ = 0;
  uint32_t status6FF2_ = 0;
  struct Forced {
    uint8_t ins = 0;
    uint16_t sw = 0;
    uint32_t count = 0;
  } forced_;
  uint8_t longTarget_ = 0;
  uint32_t longCount_ = 0;
  std::deque<VtCommandRecord> log_;
  std::vector<uint8_t> envelope_;  // ENVELOPE data received so far
  std::vector<uint8_t> rest_;      // answer data still to fetch
  uint16_t restSw_ = 0;
  uint16_t restKind_ = 0;          // 0x61 or 0xA6 while pieces are pending
  VtCommandDispatch dispatch_;
  std::unique_ptr<IVtSecureLayer> secure_;
};

}  // namespace vt

#endif
