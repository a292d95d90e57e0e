// USB layer of the virtual token.
#include "VtUsbDevice.h"

#include <libusb.h>

namespace vt {

namespace {

// The outer opener's claims: the bus numbers its handles from 1.
constexpr uint32_t kOuterHandle = 0;

}  // namespace

// Builds one framing per interface number, all sharing the device's one token, so a command sent
// over any interface meets the same token state. On an unknown model the half-built device is
// freed and null returned.
std::unique_ptr<VtUsbDevice> VtUsbDevice::Create(const DeviceSpec& spec, std::string* error) {
  std::unique_ptr<VtUsbDevice> device(new VtUsbDevice(spec));
  for (const auto& config : spec.configs) {
    for (const auto& interface : config.interfaces) {
      // A number that recurs in another configuration keeps the framing made from its first
      // description.
      if (device->framings_.count(interface.number)) continue;
      auto framing = MakeFraming(spec.model, interface, device->token_);
      if (!framing) {
        *error = "unknown token model " + spec.model;
        return nullptr;
      }
      device->framings_[interface.number] = std::move(framing);
    }
  }
  return device;
}

void VtUsbDevice::Plug(uint32_t instance, uint8_t address) {
  instance_ = instance;
  address_ = address;
}

// Clears token and framing state but leaves claims, halts and the instance alone, which is what
// lets a card reset keep the device on the bus.
void VtUsbDevice::ResetToken() {
  token_.Reset();
  for (auto& [number, framing] : framings_) framing->Reset();
}

// Setting the instance to 0 makes the bus's handles stale. Counters, kernel driver bindings and
// pending fault counts are not cleared here, so faults not yet used up still apply after a replug.
void VtUsbDevice::Unplug() {
  ResetToken();
  instance_ = 0;
  claims_.clear();
  outerOpener_.clear();
  halted_.clear();
}

int VtUsbDevice::Open() {
  ++counters_.opens;
  // Open failures are stored under kAnyEndpoint, as an open has no endpoint; InjectFault must use
  // the same key.
  auto pending = pending_.find({Fault::kOpenFailures, kAnyEndpoint});
  if (pending != pending_.end() && pending->second > 0) {
    --pending->second;
    ++counters_.openFailures;
    return LIBUSB_ERROR_ACCESS;
  }
  return 0;
}

int VtUsbDevice::KernelDriverActive(uint8_t interface) const {
  if (!FindInterface(spec_, interface)) return LIBUSB_ERROR_NOT_FOUND;
  return kernelDrivers_.count(interface) ? 1 : 0;
}

// NOT_FOUND covers both an interface the device lacks and one without a bound driver; only a real
// detach is counted.
int VtUsbDevice::DetachKernelDriver(uint8_t interface) {
  if (!FindInterface(spec_, interface)) return LIBUSB_ERROR_NOT_FOUND;
  if (!kernelDrivers_.erase(interface)) return LIBUSB_ERROR_NOT_FOUND;
  ++counters_.detaches[interface];
  return 0;
}

int VtUsbDevice::AttachKernelDriver(uint8_t interface) {
  if (!FindInterface(spec_, interface)) return LIBUSB_ERROR_NOT_FOUND;
  // Any claim blocks the driver, that of the outer opener included.
  if (claims_.count(interface)) return LIBUSB_ERROR_BUSY;
  kernelDrivers_.insert(interface);
  return 0;
}

// Claiming again with the handle that already holds the interface succeeds and is counted again.
// Only a refusal because of another handle raises claimsRefused, not one because of a kernel
// driver.
int VtUsbDevice::Claim(uint8_t interface, uint32_t handle) {
  if (!FindInterface(spec_, interface)) return LIBUSB_ERROR_NOT_FOUND;
  // A bound kernel driver or another opener holds the interface (usbfs).
  if (kernelDrivers_.count(interface)) return LIBUSB_ERROR_BUSY;
  const auto claim = claims_.find(interface);
  if (claim != claims_.end() && claim->second != handle) {
    ++counters_.claimsRefused;
    return LIBUSB_ERROR_BUSY;
  }
  claims_[interface] = handle;
  ++counters_.claims;
  return 0;
}

// The order is fixed: the claim is erased first because GiveToOuterOpener takes only a free
// interface, and the token hears of the release before the outer opener moves in.
int VtUsbDevice::Release(uint8_t interface, uint32_t handle) {
  const auto claim = claims_.find(interface);
  if (claim == claims_.end() || claim->second != handle) return LIBUSB_ERROR_NOT_FOUND;
  claims_.erase(claim);
  token_.ClaimReleased();
  GiveToOuterOpener(interface);
  return 0;
}

// The token is told once, however many interfaces the handle held, and not at all if it held none.
void VtUsbDevice::ReleaseAll(uint32_t handle) {
  bool released = false;
  for (auto it = claims_.begin(); it != claims_.end();) {
    released = released || it->second == handle;
    it = it->second == handle ? claims_.erase(it) : std::next(it);
  }
  if (released) token_.ClaimReleased();
  // Covers all interfaces the outer opener waits for; those still claimed by another handle are
  // left as they are.
  for (const uint8_t interface : outerOpener_) GiveToOuterOpener(interface);
}

void VtUsbDevice::GiveToOuterOpener(uint8_t interface) {
  if (outerOpener_.count(interface) && !claims_.count(interface))
    claims_[interface] = kOuterHandle;
}

int VtUsbDevice::CheckClaim(uint8_t interface, uint32_t handle) const {
  const auto claim = claims_.find(interface);
  if (claim == claims_.end() || claim->second != handle) return LIBUSB_ERROR_NOT_FOUND;
  return 0;
}

// Returns 1 when no fault applies and the transfer should go on, 0 when it succeeds without moving
// bytes, or a negative libusb error. Callers therefore stop on any value of 0 or less.
int VtUsbDevice::TransferFault(uint8_t endpoint, uint32_t* transferred) {
  *transferred = 0;
  auto fire = [this, endpoint](Fault fault) {
    // A count set for this endpoint is used up before one set for any endpoint, and a single
    // transfer takes from one of them only.
    for (const uint8_t target : {endpoint, kAnyEndpoint}) {
      auto pending = pending_.find({fault, target});
      if (pending != pending_.end() && pending->second > 0) {
        --pending->second;
        return true;
      }
    }
    return false;
  };
  // The transfer after the next n: n + 1 is stored, and the transfer that
  // finds 1 is the one.
  const auto later = [this, endpoint] {
    for (const uint8_t target : {endpoint, kAnyEndpoint}) {
      auto pending = pending_.find({Fault::kVanishAfter, target});
      if (pending == pending_.end() || pending->second == 0) continue;
      // With n = 2 the stored value is 3: two transfers lower it to 2 and 1 and pass, the third
      // brings it to 0 and vanishes.
      return --pending->second == 0;
    }
    return false;
  };
  // Vanishing comes before the other faults. The flag is left for the bus, which unplugs the
  // device once the answer is written; doing it here would reset the framings during a transfer.
  if (fire(Fault::kVanish) || later()) {
    vanished_ = true;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // Checked before the counted faults below, so transfers refused by a halt do not use up
  // time-outs or zero-length transfers.
  if (halted_.count(endpoint)) return LIBUSB_ERROR_PIPE;
  // Endpoint 0 has no lasting halt, as a USB control stall ends with the next setup packet, so its
  // stalls are counted instead.
  if (endpoint == 0 && fire(Fault::kStall)) return LIBUSB_ERROR_PIPE;
  if (fire(Fault::kTimeout)) return LIBUSB_ERROR_TIMEOUT;
  if (fire(Fault::kZeroLength)) return 0;
  return 1;
}

int VtUsbDevice::StandardRequest(const VtSetup& setup, std::vector<uint8_t>* in) const {
  constexpr uint8_t kGetDescriptor = 0x06;
  if (setup.requestType != 0x80 || setup.request != kGetDescriptor) return LIBUSB_ERROR_PIPE;
  // The descriptor type is in the high byte and the index in the low one: 0x0200 asks for the
  // first configuration descriptor.
  const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.value);
  if (type == 0x01) {
    *in = DeviceDescriptor(spec_);
  } else if (type == 0x02 && index < spec_.configs.size()) {
    *in = ConfigDescriptor(spec_, index);
  } else {
    return LIBUSB_ERROR_PIPE;
  }
  // Hosts often read the 9-byte configuration header first to learn the total length, so a shorter
  // request gets the beginning and not an error.
  if (in->size() > setup.length) in->resize(setup.length);
  return static_cast<int>(in->size());
}

int VtUsbDevice::Control(uint32_t handle, const VtSetup& setup, const std::vector<uint8_t>& out,
                         std::vector<uint8_t>* in) {
  ++counters_.controls;
  // Kept in the byte order of a USB setup packet, low byte first: a value of 0x1234 is stored as
  // 34 12. It is recorded before any check, so refused requests show up too.
  counters_.lastSetup = {setup.requestType, setup.request,
                         static_cast<uint8_t>(setup.value), static_cast<uint8_t>(setup.value >> 8),
                         static_cast<uint8_t>(setup.index), static_cast<uint8_t>(setup.index >> 8),
                         static_cast<uint8_t>(setup.length), static_cast<uint8_t>(setup.length >> 8)};
  uint32_t moved = 0;
  // Faults are taken before the claim is checked, so even a request on an unclaimed interface uses
  // one up; Transfer does it the other way round.
  const int fault = TransferFault(0, &moved);
  if (fault <= 0) return fault;
  const bool toDevice = (setup.requestType & 0x80) == 0;
  if (toDevice && out.size() != setup.length) return LIBUSB_ERROR_INVALID_PARAM;
  // Type bits of zero mean a standard request, which is answered without a claim.
  if ((setup.requestType & 0x60) == 0) return StandardRequest(setup, in);
  if ((setup.requestType & 0x1F) != 0x01) return LIBUSB_ERROR_PIPE;  // interface recipient only
  // For an interface recipient the low byte of the index is the interface number.
  const uint8_t interface = static_cast<uint8_t>(setup.index);
  const auto framing = framings_.find(interface);
  if (framing == framings_.end()) return LIBUSB_ERROR_PIPE;
  if (const int claimed = CheckClaim(interface, handle)) return claimed;
  const int result = framing->second->Control(setup, out, in);
  if (in->size() > setup.length) in->resize(setup.length);
  return result;
}

int VtUsbDevice::Transfer(uint32_t handle, uint8_t endpoint, uint32_t length,
                          const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                          uint32_t* transferred) {
  ++counters_.transfers;
  *transferred = 0;
  const InterfaceSpec* interface = InterfaceOfEndpoint(spec_, endpoint);
  if (!interface || endpoint == 0) return LIBUSB_ERROR_NOT_FOUND;
  // Without the claim the transfer ends here and leaves pending faults untouched.
  if (const int claimed = CheckClaim(interface->number, handle)) return claimed;
  const int fault = TransferFault(endpoint, transferred);
  if (fault <= 0) return fault;
  // Create made a framing for each interface of the spec, so the lookup finds one.
  IVtFraming& framing = *framings_.at(interface->number);
  if (endpoint & 0x80) {
    // Bytes the framing delivers are reported as transferred even when it also returns an error.
    const int result = framing.DataIn(endpoint, length, in);
    if (in->size() > length) in->resize(length);
    *transferred = static_cast<uint32_t>(in->size());
    return result;
  }
  if (out.size() != length) return LIBUSB_ERROR_INVALID_PARAM;
  // Recorded before the framing sees it, so a packet the framing refuses is kept as well; one lost
  // to an injected fault is not.
  counters_.lastOut[endpoint] = out;
  // The framing returns the number of bytes taken or a negative error, while the caller expects 0
  // for success and the count apart.
  const int result = framing.DataOut(endpoint, out);
  if (result < 0) return result;
  *transferred = static_cast<uint32_t>(result);
  return 0;
}

// Needs no claim, and counts the call even if the endpoint was not halted.
int VtUsbDevice::ClearHalt(uint8_t endpoint) {
  if (!InterfaceOfEndpoint(spec_, endpoint)) return LIBUSB_ERROR_NOT_FOUND;
  ++counters_.clearHalts[endpoint];
  halted_.erase(endpoint);
  return 0;
}

// Faults of the USB layer are handled in the switch; the rest go to the token and the framings.
// False means that the target does not exist or that nobody knew the fault.
bool VtUsbDevice::InjectFault(Fault fault, uint8_t target, uint32_t count) {
  switch (fault) {
    case Fault::kStall:
      if (target == 0) {
        pending_[{fault, 0}] += count;
        return true;
      }
      if (!InterfaceOfEndpoint(spec_, target)) return false;
      // A halt on a real endpoint lasts until ClearHalt or an unplug, so the count plays no part.
      halted_.insert(target);
      return true;
    case Fault::kKernelDriver:
      if (!FindInterface(spec_, target)) return false;
      kernelDrivers_.insert(target);
      return true;
    case Fault::kOpenFailures:
      pending_[{fault, kAnyEndpoint}] += count;
      return true;
    case Fault::kOuterOpener: {
      if (!FindInterface(spec_, target)) return false;
      if (count) {
        outerOpener_.insert(target);
        GiveToOuterOpener(target);
        return true;
      }
      // The wish is removed before the claim, and the claim is dropped only if the outer opener
      // holds it, so a handle of the bus keeps its own.
      outerOpener_.erase(target);
      const auto claim = claims_.find(target);
      if (claim != claims_.end() && claim->second == kOuterHandle) claims_.erase(claim);
      return true;
    }
    case Fault::kTimeout:
    case Fault::kZeroLength:
    case Fault::kVanish:
    case Fault::kVanishAfter:
      if (target != kAnyEndpoint && target != 0 && !InterfaceOfEndpoint(spec_, target)) return false;
      // kVanishAfter replaces an earlier setting, and n = 0 is stored as 1 to hit the very next
      // matching transfer. The other faults add to what is still pending: 2 and then 3 time-outs
      // make 5.
      pending_[{fault, target}] = fault == Fault::kVanishAfter ? count + 1 : pending_[{fault, target}] + count;
      return true;
    case Fault::kCardReset:
      // As at power-on: the card OS and every framing start afresh, and the
      // device stays on the bus.
      ResetToken();
      return true;
    default:
      break;
  }
  // Switches of the token's APDU and secure layers, then faults of the
  // framings: taken by every framing that knows them.
  bool taken = token_.InjectFault(fault, target, count);
  // The call stands before "|| taken" on purpose: the other way round, short-circuiting would skip
  // the remaining framings once one layer had accepted the fault.
  for (auto& [number, framing] : framings_) taken = framing->InjectFault(fault, target, count) || taken;
  return taken;
}

}  // namespace vt
