// The virtual bus of the token daemon.
#include "VtBus.h"

#include <libusb.h>

namespace vt {

// An unplugged device keeps its entry and spec but no longer holds its port, so another device can
// be plugged there meanwhile; a later replug of the first then finds the port taken.
bool VtBus::PortTaken(const DeviceSpec& spec) const {
  for (const auto& [id, device] : devices_)
    if (device->plugged() && device->spec().bus == spec.bus && device->spec().ports == spec.ports)
      return true;
  return false;
}

// Addresses count up per bus as the kernel gives them, 1 to 127.
uint8_t VtBus::NextAddress(uint8_t bus) {
  // The first use for a bus creates the entry as 0, so its first address is 1; after 127 the count
  // starts again at 1, as 0 is the USB default address and not given out.
  uint8_t& last = lastAddress_[bus];
  last = static_cast<uint8_t>(last >= 127 ? 1 : last + 1);
  return last;
}

void VtBus::List(Writer& out) const {
  // The count goes out ahead of the records, so it needs a pass of its own; both passes must skip
  // the same devices or the receiver loses its place in the frame.
  uint32_t count = 0;
  for (const auto& [id, device] : devices_) count += device->plugged() ? 1 : 0;
  out.I32(0).U32(count);
  for (const auto& [id, device] : devices_) {
    if (!device->plugged()) continue;
    const DeviceSpec& spec = device->spec();
    out.U32(device->instance()).U8(spec.bus).U8(device->address()).Bytes(spec.ports);
    out.Bytes(DeviceDescriptor(spec));
    out.U32(static_cast<uint32_t>(spec.configs.size()));
    for (std::size_t c = 0; c < spec.configs.size(); ++c) out.Bytes(ConfigDescriptor(spec, c));
  }
}

// Failures carry an id of 0 after the error code, so the answer has the same two fields whatever
// the outcome. Ids start at 1, which keeps 0 free for this.
void VtBus::Plug(Reader& in, Writer& out) {
  DeviceSpec spec;
  if (!DecodeSpec(in, &spec)) {
    out.I32(LIBUSB_ERROR_INVALID_PARAM).U32(0);
    return;
  }
  if (PortTaken(spec)) {
    out.I32(LIBUSB_ERROR_BUSY).U32(0);
    return;
  }
  std::string error;
  // The device is built before any number is drawn, so a model without a framing uses up no
  // instance, address or id.
  auto device = VtUsbDevice::Create(spec, &error);
  if (!device) {
    out.I32(LIBUSB_ERROR_NOT_SUPPORTED).U32(0);
    return;
  }
  // The instance names this one stay on the bus, while the id names the device for as long as the
  // bus exists. Handles are tied to the instance, test requests to the id.
  device->Plug(nextInstance_++, NextAddress(spec.bus));
  const uint32_t id = nextDevice_++;
  devices_[id] = std::move(device);
  out.I32(0).U32(id);
}

// Puts the same device object back under its old id but with a new instance and address, so
// handles from before the unplug stay dead.
int VtBus::Replug(uint32_t id) {
  const auto device = devices_.find(id);
  if (device == devices_.end()) return LIBUSB_ERROR_NOT_FOUND;
  if (device->second->plugged() || PortTaken(device->second->spec())) return LIBUSB_ERROR_BUSY;
  device->second->Plug(nextInstance_++, NextAddress(device->second->spec().bus));
  return 0;
}

// The entry stays in devices_ for a later replug. Handles are left in handles_ too; they no longer
// resolve, because the device's instance no longer matches theirs, and go when closed or when
// their client is dropped.
int VtBus::Unplug(uint32_t id) {
  const auto device = devices_.find(id);
  if (device == devices_.end()) return LIBUSB_ERROR_NOT_FOUND;
  device->second->Unplug();
  return 0;
}

// Finds the device by the instance that List reported, not by its id, so a listing from before a
// replug cannot open the new stay. A cut-off request reads as instance 0, which Plug does not
// start from, and ends in NO_DEVICE.
int VtBus::Open(uint32_t client, Reader& in, Writer& out) {
  const uint32_t instance = in.U32();
  for (const auto& [id, device] : devices_) {
    if (!device->plugged() || device->instance() != instance) continue;
    const int opened = device->Open();
    // Nothing has been written to the answer yet; the caller adds the error and a zero handle.
    if (opened != 0) return opened;
    const uint32_t handle = nextHandle_++;
    handles_[handle] = OpenHandle{client, id, instance};
    out.I32(0).U32(handle);
    return 0;
  }
  return LIBUSB_ERROR_NO_DEVICE;
}

// A handle resolves for the client that opened it, and while the device is still in the stay it
// was opened on. For example, a handle opened on instance 1 gives null once the device is back as
// instance 2.
VtUsbDevice* VtBus::DeviceOf(uint32_t client, uint32_t handle) {
  const auto open = handles_.find(handle);
  if (open == handles_.end() || open->second.client != client) return nullptr;
  const auto device = devices_.find(open->second.device);
  if (device == devices_.end() || device->second->instance() != open->second.instance) return nullptr;
  return device->second.get();
}

void VtBus::HandleDeviceRequest(Op op, uint32_t client, Reader& in, Writer& out) {
  if (op == Op::kOpen) {
    Writer answer;
    const int result = Open(client, in, answer);
    if (result == 0) {
      out = answer;
    } else {
      out.I32(result).U32(0);
    }
    return;
  }
  // A request too short for a handle reads as 0, a number the bus does not hand out, so the
  // lookups below find nothing.
  const uint32_t handle = in.U32();
  if (op == Op::kClose) {
    const auto open = handles_.find(handle);
    if (open != handles_.end() && open->second.client == client) {
      // Claims are released before the handle is erased, since DeviceOf needs the entry. A handle
      // whose device has gone gets a null device here and is just forgotten.
      if (VtUsbDevice* device = DeviceOf(client, handle)) device->ReleaseAll(handle);
      handles_.erase(open);
    }
    // Closing answers success for an unknown or foreign handle as well, though it then changes
    // nothing.
    out.I32(0);
    return;
  }
  // May be null for a stale handle; each case below checks that the request was complete first and
  // reports NO_DEVICE second.
  VtUsbDevice* device = DeviceOf(client, handle);
  switch (op) {
    case Op::kKernelDriverActive:
    case Op::kDetachKernelDriver:
    case Op::kAttachKernelDriver:
    case Op::kClaimInterface:
    case Op::kReleaseInterface: {
      const uint8_t interface = in.U8();
      if (!in.ok()) {
        out.I32(LIBUSB_ERROR_INVALID_PARAM);  // a cut-off request does nothing
      } else if (!device) {
        out.I32(LIBUSB_ERROR_NO_DEVICE);
      } else if (op == Op::kKernelDriverActive) {
        out.I32(device->KernelDriverActive(interface));
      } else if (op == Op::kDetachKernelDriver) {
        out.I32(device->DetachKernelDriver(interface));
      } else if (op == Op::kAttachKernelDriver) {
        out.I32(device->AttachKernelDriver(interface));
      } else if (op == Op::kClaimInterface) {
        out.I32(device->Claim(interface, handle));
      } else {
        out.I32(device->Release(interface, handle));
      }
      return;
    }
    case Op::kControl: {
      VtSetup setup;
      setup.requestType = in.U8();
      setup.request = in.U8();
      setup.value = in.U16();
      setup.index = in.U16();
      setup.length = in.U16();
      // Still read, to move the reader on to the data that follows.
      in.U32();  // time-out: answers come at once
      const std::vector<uint8_t> data = in.Bytes(0xFFFF);
      std::vector<uint8_t> answer;
      // The answer vector stays empty on failures found here, but its length prefix is sent all
      // the same, so the frame keeps its layout.
      const int result = !in.ok() ? LIBUSB_ERROR_INVALID_PARAM
                         : device ? device->Control(handle, setup, data, &answer)
                                  : LIBUSB_ERROR_NO_DEVICE;
      out.I32(result).Bytes(answer);
      // Control and transfer leave with break, not return, to reach the vanish check after the
      // switch.
      break;
    }
    case Op::kTransfer: {
      const uint8_t endpoint = in.U8();
      const uint32_t length = in.U32();
      in.U32();  // time-out
      const std::vector<uint8_t> data = in.Bytes();
      std::vector<uint8_t> answer;
      uint32_t transferred = 0;
      // The answer puts 12 bytes (result, count and length prefix) before the data. Capping the
      // length 64 bytes below kMaxFrame, at 1048512, keeps a full read within one frame.
      const int result = !in.ok() || length > kMaxFrame - 64 ? LIBUSB_ERROR_INVALID_PARAM
                         : device ? device->Transfer(handle, endpoint, length, data, &answer, &transferred)
                                  : LIBUSB_ERROR_NO_DEVICE;
      out.I32(result).U32(transferred).Bytes(answer);
      break;
    }
    case Op::kClearHalt: {
      const uint8_t endpoint = in.U8();
      out.I32(!in.ok() ? LIBUSB_ERROR_INVALID_PARAM
              : device ? device->ClearHalt(endpoint)
                       : LIBUSB_ERROR_NO_DEVICE);
      return;
    }
    default:
      out.I32(LIBUSB_ERROR_NOT_SUPPORTED);
      return;
  }
  // A device that vanished mid-transfer leaves the bus now.
  if (device && device->TakeVanished()) device->Unplug();
}

// Addresses devices by id and takes no client, so these requests need no open handle and also
// reach an unplugged device.
void VtBus::HandleControlRequest(Op op, Reader& in, Writer& out) {
  if (op == Op::kPlug) {
    Plug(in, out);
    return;
  }
  // A missing id reads as 0, which no device has, so the cases that look only at the iterator also
  // reject a cut-off request.
  const uint32_t id = in.U32();
  const auto device = devices_.find(id);
  switch (op) {
    case Op::kUnplug:
      out.I32(Unplug(id));
      return;
    case Op::kReplug:
      out.I32(Replug(id));
      return;
    case Op::kInjectFault: {
      const auto fault = static_cast<Fault>(in.U8());
      const uint8_t target = in.U8();
      const uint32_t count = in.U32();
      // The order matters: the iterator is dereferenced only after the end check, and a cut-off
      // request must not inject a fault with zero values.
      const bool done = in.ok() && device != devices_.end() &&
                        device->second->InjectFault(fault, target, count);
      out.I32(done ? 0 : LIBUSB_ERROR_INVALID_PARAM);
      return;
    }
    case Op::kCounters:
      if (device == devices_.end()) {
        out.I32(LIBUSB_ERROR_NOT_FOUND);
        return;
      }
      out.I32(0);
      device->second->counters().Encode(out);
      return;
    case Op::kCommandLog: {
      // Bit 0: clear after the read; bit 1: with each command's data.
      const uint8_t flags = in.U8();
      const bool clear = (flags & 1) != 0;
      const bool withData = (flags & 2) != 0;
      if (!in.ok() || device == devices_.end()) {
        out.I32(LIBUSB_ERROR_NOT_FOUND);
        return;
      }
      // The records are encoded before the clear below, which would otherwise empty the log that
      // is being sent.
      const auto& log = device->second->token().commandLog();
      out.I32(0).U32(static_cast<uint32_t>(log.size()));
      for (const VtCommandRecord& record : log) record.Encode(out, withData);
      if (clear) device->second->token().ClearCommandLog();
      return;
    }
    case Op::kSessionKeyCount:
      if (device == devices_.end()) {
        out.I32(LIBUSB_ERROR_NOT_FOUND);
        return;
      }
      out.I32(0).U32(static_cast<uint32_t>(device->second->token().SessionKeyCount()));
      return;
    case Op::kAwaitsRelease:
      if (device == devices_.end()) {
        out.I32(LIBUSB_ERROR_NOT_FOUND);
        return;
      }
      out.I32(0).U8(device->second->token().AwaitsRelease() ? 1 : 0);
      return;
    case Op::kScriptAnswer: {
      const uint8_t ins = in.U8();
      std::vector<uint8_t> data = in.Bytes(VtToken::kScriptedAnswerMax);
      // Trailing bytes make the request invalid too, and the script reaches the token only when
      // the whole frame fits.
      const bool done = in.ok() && in.AtEnd() && device != devices_.end();
      if (done) device->second->token().ScriptAnswer(ins, std::move(data));
      out.I32(done ? 0 : LIBUSB_ERROR_INVALID_PARAM);
      return;
    }
    default:
      out.I32(LIBUSB_ERROR_NOT_SUPPORTED);
      return;
  }
}

// The op's value picks the handler: from kPlug (0x40) upwards it is the test's control, below that
// a device request. Unknown values on either side end in that handler's default, NOT_SUPPORTED,
// and an empty request is INVALID_PARAM.
std::vector<uint8_t> VtBus::Handle(uint32_t client, const std::vector<uint8_t>& request) {
  Reader in(request);
  const auto op = static_cast<Op>(in.U8());
  Writer out;
  if (!in.ok()) {
    out.I32(LIBUSB_ERROR_INVALID_PARAM);
  } else if (op == Op::kList) {
    List(out);
  } else if (static_cast<uint8_t>(op) >= static_cast<uint8_t>(Op::kPlug)) {
    HandleControlRequest(op, in, out);
  } else {
    HandleDeviceRequest(op, client, in, out);
  }
  return out.data();
}

void VtBus::DropClient(uint32_t client) {
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (it->second.client != client) {
      ++it;
      continue;
    }
    // As with a close, the claims go while the entry still exists, because DeviceOf looks the
    // handle up in handles_.
    if (VtUsbDevice* device = DeviceOf(client, it->first)) device->ReleaseAll(it->first);
    it = handles_.erase(it);
  }
}

}  // namespace vt
