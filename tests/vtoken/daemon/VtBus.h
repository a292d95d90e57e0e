// The virtual bus of the token daemon: the devices of one test, the handles
// that the stand-ins of the test's processes opened on them, and the
// requests of both the stand-ins and the test's control.
#ifndef VT_BUS_H
#define VT_BUS_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "VtUsbDevice.h"
#include "VtWire.h"

namespace vt {

class VtBus {
 public:
  // One request frame of a client; returns the answer frame.
  std::vector<uint8_t> Handle(uint32_t client, const std::vector<uint8_t>& request);
  // A client went away: its handles are closed and their claims released.
  void DropClient(uint32_t client);
  // A device of the bus, plugged or not; null for an id it never had. For a
  // program that keeps the bus in process and reads the token's state.
  VtUsbDevice* Device(uint32_t id) {
    const auto device = devices_.find(id);
    return device == devices_.end() ? nullptr : device->second.get();
  }

 private:
  struct OpenHandle {
    uint32_t client = 0;
    uint32_t device = 0;
    uint32_t instance = 0;  // the plug the handle was opened on
  };

  void List(Writer& out) const;
  void Plug(Reader& in, Writer& out);
  int Replug(uint32_t id);
  int Unplug(uint32_t id);
  int Open(uint32_t client, Reader& in, Writer& out);
  // The device of a handle that is still on the bus, else null.
  VtUsbDevice* DeviceOf(uint32_t client, uint32_t handle);
  void HandleDeviceRequest(Op op, uint32_t client, Reader& in, Writer& out);
  void HandleControlRequest(Op op, Reader& in, Writer& out);
  bool PortTaken(const DeviceSpec& spec) const;
  uint8_t NextAddress(uint8_t bus);

  std::map<uint32_t, std::unique_ptr<VtUsbDevice>> devices_;  // id -> device
  std::map<uint32_t, OpenHandle> handles_;                     // handle -> opener
  std::map<uint8_t, uint8_t> lastAddress_;                     // bus -> address
  uint32_t nextDevice_ = 1;
  uint32_t nextInstance_ = 1;
  uint32_t nextHandle_ = 1;  // 0 is the outer opener's (Fault::kOuterOpener)
};

}  // namespace vt

#endif
