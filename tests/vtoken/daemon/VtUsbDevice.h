// USB layer of the virtual token: one device on the virtual bus with its
// descriptors, kernel-driver bindings, interface claims, endpoint halts and
// injected faults. Requests to an interface go to that interface's framing.
#ifndef VT_USB_DEVICE_H
#define VT_USB_DEVICE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "VtFraming.h"
#include "VtToken.h"
#include "VtDeviceDesc.h"
#include "VtWire.h"

namespace vt {

class VtUsbDevice {
 public:
  // Null (with *error) when the model is unknown.
  static std::unique_ptr<VtUsbDevice> Create(const DeviceSpec& spec, std::string* error);

  const DeviceSpec& spec() const { return spec_; }
  VtCounters& counters() { return counters_; }
  VtToken& token() { return token_; }

  // Place on the bus; instance is 0 while unplugged and new for every plug.
  bool plugged() const { return instance_ != 0; }
  uint32_t instance() const { return instance_; }
  uint8_t address() const { return address_; }
  void Plug(uint32_t instance, uint8_t address);
  // Drops every claim and halt, and whatever the token held, as a real
  // unplug does.
  void Unplug();

  int Open();
  int KernelDriverActive(uint8_t interface) const;
  int DetachKernelDriver(uint8_t interface);
  int AttachKernelDriver(uint8_t interface);
  int Claim(uint8_t interface, uint32_t handle);
  int Release(uint8_t interface, uint32_t handle);
  void ReleaseAll(uint32_t handle);

  // Control transfer: bytes moved or a negative libusb error.
  int Control(uint32_t handle, const VtSetup& setup, const std::vector<uint8_t>& out,
              std::vector<uint8_t>* in);
  // Bulk or interrupt transfer: 0 or a negative libusb error, with the bytes
  // moved in *transferred.
  int Transfer(uint32_t handle, uint8_t endpoint, uint32_t length, const std::vector<uint8_t>& out,
               std::vector<uint8_t>* in, uint32_t* transferred);
  int ClearHalt(uint8_t endpoint);

  // False for an unknown fault or a target the device does not have.
  bool InjectFault(Fault fault, uint8_t target, uint32_t count);
  // Set when an injected vanishing fired: the bus unplugs the device.
  bool TakeVanished() {
    const bool vanished = vanished_;
    vanished_ = false;
    return vanished;
  }

 private:
  VtUsbDevice(const DeviceSpec& spec) : spec_(spec) {}
  // Faults that end a transfer before the framing sees it; 1 when none does.
  int TransferFault(uint8_t endpoint, uint32_t* transferred);
  int StandardRequest(const VtSetup& setup, std::vector<uint8_t>* in) const;
  int CheckClaim(uint8_t interface, uint32_t handle) const;
  // The outer opener (Fault::kOuterOpener) takes the interface if it wants
  // it and nobody holds it.
  void GiveToOuterOpener(uint8_t interface);
  // Power loss: the token's volatile state and everything its framings hold.
  void ResetToken();

  DeviceSpec spec_;
  VtToken token_;
  std::map<uint8_t, std::unique_ptr<IVtFraming>> framings_;  // interface -> framing
  VtCounters counters_;
  uint32_t instance_ = 0;
  uint8_t address_ = 0;
  std::set<uint8_t> kernelDrivers_;
  std::map<uint8_t, uint32_t> claims_;  // interface -> handle
  std::set<uint8_t> outerOpener_;       // interfaces the outer opener wants or holds
  std::set<uint8_t> halted_;            // endpoints
  // Injected faults still to fire: (fault, target) -> count.
  std::map<std::pair<Fault, uint8_t>, uint32_t> pending_;
  bool vanished_ = false;
};

}  // namespace vt

#endif
