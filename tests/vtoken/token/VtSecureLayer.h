// Secure layer of the virtual token: sits between the received APDU and the
// command dispatch, so that a secure-messaging implementation can open
// wrapped commands and seal their answers. The plain layer passes both
// through.
#ifndef VT_SECURE_LAYER_H
#define VT_SECURE_LAYER_H

#include "VtApdu.h"
#include "VtCardState.h"
#include "VtWire.h"

namespace vt {

class IVtSecureLayer {
 public:
  virtual ~IVtSecureLayer() = default;
  // Turns a received command into the command to run. False: the command is
  // not run and *refusal goes back as it stands.
  virtual bool OpenCommand(const VtApdu& received, VtCardState& state, VtApdu* command,
                           VtResponse* refusal) = 0;
  // Turns the answer of the command run into the answer sent back.
  virtual VtResponse SealResponse(const VtApdu& received, VtCardState& state,
                                  const VtResponse& answer) = 0;
  // Seals an answer that a command run earlier gives later (the answers of
  // a fingerprint wait) under that command's session.
  virtual VtResponse SealAgain(VtCardState& state, const VtResponse& answer) {
    (void)state;
    return answer;
  }
  // Switches of the secure layer; false for a fault it does not know.
  virtual bool InjectFault(Fault, uint8_t /*target*/, uint32_t /*count*/) { return false; }
  // Reset or unplug of the token: every session goes.
  virtual void Reset() {}
};

class VtPlainLayer : public IVtSecureLayer {
 public:
  bool OpenCommand(const VtApdu& received, VtCardState&, VtApdu* command, VtResponse*) override {
    *command = received;
    return true;
  }
  VtResponse SealResponse(const VtApdu&, VtCardState&, const VtResponse& answer) override {
    return answer;
  }
};

}  // namespace vt

#endif
