// Plugs one virtual token into a running token daemon's bus, for scripts
// that drive the bench without a test fixture (the main job's
// demonstration): an HID token of this build's identity on bus 1, port 2,
// answered by the given model ("token" when none is given). The token stays
// on the bus after this program ends, until the daemon ends.
//
//   vtplug <socket path> [<model>]
//
// Prints the device id; exits 1 when the daemon cannot be reached in time
// or refuses the device.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VtDeviceDesc.h"
#include "VtWire.h"

namespace {

constexpr int kControlTimeoutMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: vtplug <socket path> [<model>]\n");
    return 2;
  }
  vt::DeviceSpec spec = vt::HidToken(1, {2});
  spec.model = argc == 3 ? argv[2] : "token";
  const int fd = vt::ConnectSocket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "vtplug: cannot connect to the token daemon\n");
    return 1;
  }
  vt::Writer request;
  request.U8(static_cast<uint8_t>(vt::Op::kPlug));
  vt::EncodeSpec(request, spec);
  std::vector<uint8_t> answer;
  const bool called = vt::Call(fd, request, &answer, kControlTimeoutMs);
  close(fd);
  vt::Reader in(answer);
  const int status = called ? in.I32() : -1;
  const uint32_t device = in.U32();
  if (!called || !in.ok() || status != 0 || device == 0) {
    std::fprintf(stderr, "vtplug: the daemon did not plug the token (%d)\n", status);
    return 1;
  }
  std::printf("%u\n", device);
  return 0;
}
