// The token models a virtual device can be plugged with.
#include "VtFraming.h"

namespace vt {

namespace {

struct Model {
  const char* name;
  VtFramingFactory make;
};

const Model kModels[] = {
    {"loopback", MakeLoopbackFraming},
    {"token", MakeTokenFraming},
    {"fingertoken", MakeFingerTokenFraming},
    {"class1", MakeClass1Framing},
    {"class1-plain", MakeClass1PlainFraming},
    {"generic", MakeGenericFraming},
};

}  // namespace

std::unique_ptr<IVtFraming> MakeFraming(const std::string& model, const InterfaceSpec& interface,
                                        VtToken& token) {
  for (const Model& m : kModels)
    if (model == m.name) return m.make(interface, token);
  return nullptr;
}

}  // namespace vt
