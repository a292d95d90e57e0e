// The token models a virtual device can be plugged with.
#include "VtFraming.h"

#include <cstdlib>

#include "VtToken.h"

namespace vt {

namespace {

struct Model {
  const char* name;
  VtFramingFactory make;
};

const Model kModels[] = {
    {"loopback", MakeLoopbackFraming},
    {"token", MakeTokenFraming},
    {"class1", MakeClass1Framing},
    {"class1-plain", MakeClass1PlainFraming},
    {"generic", MakeGenericFraming},
};

}  // namespace

// Options after the model's name ("token;hw=1;sym=401;auth=101") choose the
// token's hardware version and device-information words; false for an
// option the token does not know.
bool ApplyOptions(const std::string& options, VtCardState& state) {
  std::size_t at = 0;
  while (at < options.size()) {
    std::size_t end = options.find(';', at);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = option.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = option.substr(0, eq);
    char* rest = nullptr;
    const unsigned long value = std::strtoul(option.c_str() + eq + 1, &rest, 16);
    if (!rest || *rest || eq + 1 == option.size()) return false;
    if (key == "hw" && (value == 1 || value == 2)) {
      state.hardwareMajor = static_cast<uint8_t>(value);
    } else if (key == "sym") {
      state.symmCapsWord = static_cast<uint32_t>(value);
    } else if (key == "auth") {
      state.devAuthWord = static_cast<uint32_t>(value);
    } else {
      return false;
    }
  }
  return true;
}

std::unique_ptr<IVtFraming> MakeFraming(const std::string& model, const InterfaceSpec& interface,
                                        VtToken& token) {
  const std::size_t cut = model.find(';');
  const std::string name = model.substr(0, cut);
  if (cut != std::string::npos && !ApplyOptions(model.substr(cut + 1), token.state()))
    return nullptr;
  for (const Model& m : kModels)
    if (name == m.name) return m.make(interface, token);
  return nullptr;
}

}  // namespace vt
