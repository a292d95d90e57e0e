// Framing layer of the virtual token: what answers on one USB interface.
// The USB device model hands it the class and vendor control requests
// addressed to its interface and the data of its bulk and interrupt
// endpoints; a framing unpacks APDUs for the token and packs the answers.
// Models are chosen by name when a device is plugged.
//
// Rules of the token's framings, as hardware keeps them (the loopback keeps
// the first only):
// - An unplug (power loss) and a card reset drop everything queued: answers
//   not yet fetched, a command half received, an answer held back for GET
//   RESPONSE. A token plugged again starts with nothing to say.
// - The start of a new command drops the answer nobody read: a host that
//   gave up on an answer (or died before reading it) never leaves it in the
//   way of the next command, whoever sends that.
// - A command half received stays so until the transport's own way ends it
//   (the end of a HID packet command, CCID's abort, the bulk-only reset):
//   the next command's bytes otherwise go on with it.
#ifndef VT_FRAMING_H
#define VT_FRAMING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VtToken.h"
#include "VtDeviceDesc.h"

namespace vt {

// SETUP packet of a control transfer (USB 2.0 section 9.3).
struct VtSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

class IVtFraming {
 public:
  virtual ~IVtFraming() = default;
  // A class or vendor request to the interface: the bytes moved (for IN
  // requests *in holds them, at most setup.length), or a negative libusb
  // error (LIBUSB_ERROR_PIPE: the request is not supported).
  virtual int Control(const VtSetup& setup, const std::vector<uint8_t>& out,
                      std::vector<uint8_t>* in) = 0;
  // Data to an OUT endpoint: the bytes taken, or a negative libusb error.
  virtual int DataOut(uint8_t endpoint, const std::vector<uint8_t>& data) = 0;
  // Data from an IN endpoint, at most maxLength bytes: 0, or a negative
  // libusb error (LIBUSB_ERROR_TIMEOUT when the function has nothing to say).
  virtual int DataIn(uint8_t endpoint, uint32_t maxLength, std::vector<uint8_t>* data) = 0;
  // A fault of the framing (VtWire.h); false for one it does not know.
  virtual bool InjectFault(Fault, uint8_t /*target*/, uint32_t /*count*/) { return false; }
  // Power loss or card reset: everything queued goes (the rules above).
  virtual void Reset() = 0;
};

using VtFramingFactory = std::unique_ptr<IVtFraming> (*)(const InterfaceSpec& interface,
                                                        VtToken& token);

// The framing of the named model for one interface (the models' table is in
// VtFraming.cpp); null for an unknown model. The factory may also set up the
// token (its command set, its secure layer) when it builds the framing.
std::unique_ptr<IVtFraming> MakeFraming(const std::string& model, const InterfaceSpec& interface,
                                        VtToken& token);

// "loopback": HID feature reports and bulk data come back as sent, CCID
// XfrBlock messages come back as DataBlock messages with the same data and a
// power-on answers the token's ATR.
std::unique_ptr<IVtFraming> MakeLoopbackFraming(const InterfaceSpec& interface, VtToken& token);

// The token's own framings (VtTokenFramings.h): "token" speaks 64-byte HID
// packets, CCID and the class-2 mass-storage blocks; "class1" HID class-1
// frames with the transport session and "class1-plain" without it;
// "generic" the generic mass-storage blocks. Options may follow a model's
// name: "token;hw=1;sym=401;auth=101" (VtCardState.h).
std::unique_ptr<IVtFraming> MakeTokenFraming(const InterfaceSpec& interface, VtToken& token);
// The same token with a fingerprint sensor: verification kind 5.
std::unique_ptr<IVtFraming> MakeFingerTokenFraming(const InterfaceSpec& interface, VtToken& token);
std::unique_ptr<IVtFraming> MakeClass1Framing(const InterfaceSpec& interface, VtToken& token);
std::unique_ptr<IVtFraming> MakeClass1PlainFraming(const InterfaceSpec& interface, VtToken& token);
std::unique_ptr<IVtFraming> MakeGenericFraming(const InterfaceSpec& interface, VtToken& token);

}  // namespace vt

#endif
