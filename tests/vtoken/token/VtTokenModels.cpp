// The token models of the framings' table: which framing answers on each
// interface class.
#include "VtTokenFramings.h"

namespace vt {

namespace {

// Only the HID framing and the mass-storage block type vary between models, so callers pass just
// those two; CCID is the same for all. An interface class outside the three yields null, which the
// caller must handle.
std::unique_ptr<IVtFraming> ByClass(const InterfaceSpec& interface, VtToken& token,
                                    std::unique_ptr<IVtFraming> (*hid)(VtToken&), bool class2Storage) {
  // Runs before the class is looked at, so the token has the base commands registered even when
  // null is returned.
  RegisterBaseCommands(token);
  switch (interface.cls) {
    case kClassHid:
      return hid(token);
    case kClassCcid:
      return MakeCcidFraming(token);
    case kClassMassStorage:
      return MakeBulkOnlyFraming(token, class2Storage);
    default:
      return nullptr;
  }
}

// Binds the session flag, since ByClass takes a function pointer with the token as its sole
// parameter.
std::unique_ptr<IVtFraming> Class1(VtToken& token) { return MakeHidClass1Framing(token, true); }
std::unique_ptr<IVtFraming> Class1Plain(VtToken& token) { return MakeHidClass1Framing(token, false); }

}  // namespace

std::unique_ptr<IVtFraming> MakeTokenFraming(const InterfaceSpec& interface, VtToken& token) {
  return ByClass(interface, token, MakeHidPacketFraming, true);
}

// The sensor flag is set on the token itself, so it holds whichever interface class is asked for.
std::unique_ptr<IVtFraming> MakeFingerTokenFraming(const InterfaceSpec& interface, VtToken& token) {
  token.state().fingerprintSensor = true;
  return MakeTokenFraming(interface, token);
}

std::unique_ptr<IVtFraming> MakeClass1Framing(const InterfaceSpec& interface, VtToken& token) {
  return ByClass(interface, token, Class1, true);
}

std::unique_ptr<IVtFraming> MakeClass1PlainFraming(const InterfaceSpec& interface, VtToken& token) {
  return ByClass(interface, token, Class1Plain, true);
}

// Differs from MakeTokenFraming only on mass storage, where false selects the generic command
// blocks.
std::unique_ptr<IVtFraming> MakeGenericFraming(const InterfaceSpec& interface, VtToken& token) {
  return ByClass(interface, token, MakeHidPacketFraming, false);
}

}  // namespace vt
