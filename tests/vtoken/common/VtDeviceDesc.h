// What a virtual USB device looks like on the bus: identity, place (bus and
// port path) and configurations with their interfaces and endpoints, plus the
// name of the token model that answers behind it. The same description turns
// into the standard USB descriptors (USB 2.0 chapter 9) that the stand-in
// hands to libusb callers.
#ifndef VT_DEVICE_DESC_H
#define VT_DEVICE_DESC_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VtWire.h"

namespace vt {

// USB interface classes of the three token kinds.
constexpr uint8_t kClassHid = 0x03;
constexpr uint8_t kClassMassStorage = 0x08;
constexpr uint8_t kClassCcid = 0x0B;

// Endpoint attributes (transfer type).
constexpr uint8_t kEndpointBulk = 0x02;
constexpr uint8_t kEndpointInterrupt = 0x03;

// This build's token: the identity its configuration table allows.
constexpr uint16_t kTokenVendor = 0x4B56;
constexpr uint16_t kTokenProduct = 0xC101;

struct EndpointSpec {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // transfer type
  uint16_t maxPacket = 64;
  uint8_t interval = 0;
};

struct InterfaceSpec {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::vector<uint8_t> classDescriptor;  // written between interface and endpoints
  std::vector<EndpointSpec> endpoints;
};

struct ConfigSpec {
  uint8_t value = 1;
  std::vector<InterfaceSpec> interfaces;
};

struct DeviceSpec {
  uint16_t vendor = kTokenVendor;
  uint16_t product = kTokenProduct;
  uint16_t release = 0x0100;
  uint8_t usbClass = 0;  // bDeviceClass; 0: per interface
  uint8_t bus = 1;
  // Port path, outermost first, up to 7 entries; none for a device on the
  // root itself (as libusb reports a root hub).
  std::vector<uint8_t> ports;
  std::vector<ConfigSpec> configs;
  std::string model = "loopback";  // token model behind the interfaces
};

// The three token kinds with their usual interfaces.
InterfaceSpec HidInterface(uint8_t number);
InterfaceSpec CcidInterface(uint8_t number);
InterfaceSpec MassStorageInterface(uint8_t number);
DeviceSpec HidToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor = kTokenVendor,
                    uint16_t product = kTokenProduct);
DeviceSpec CcidToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor = kTokenVendor,
                     uint16_t product = kTokenProduct);
DeviceSpec MassStorageToken(uint8_t bus, std::vector<uint8_t> ports,
                            uint16_t vendor = kTokenVendor, uint16_t product = kTokenProduct);

void EncodeSpec(Writer& out, const DeviceSpec& spec);
// False for a malformed description (also: no configuration, a port path of
// more than 7 ports, more than 32 interfaces or endpoints).
bool DecodeSpec(Reader& in, DeviceSpec* spec);

// Standard descriptors: the 18-byte device descriptor and the whole
// configuration descriptor (configuration, interfaces, class descriptors,
// endpoints) of configs[index].
std::vector<uint8_t> DeviceDescriptor(const DeviceSpec& spec);
std::vector<uint8_t> ConfigDescriptor(const DeviceSpec& spec, std::size_t index);

// What the device saw, for the tests to check.
struct VtCounters {
  uint32_t opens = 0;         // libusb_open calls, failed ones included
  uint32_t openFailures = 0;  // opens refused by an injected fault
  uint32_t claims = 0;
  uint32_t claimsRefused = 0;  // claims refused because another opener held the interface
  uint32_t controls = 0;
  uint32_t transfers = 0;
  std::map<uint8_t, uint32_t> clearHalts;  // endpoint -> libusb_clear_halt calls
  std::map<uint8_t, uint32_t> detaches;    // interface -> kernel-driver detaches
  // The bytes as they crossed the bus, for checks against the standards'
  // own layouts: the last SETUP packet (8 bytes, USB 2.0 section 9.3) and
  // the data of the last transfer each OUT endpoint took.
  std::vector<uint8_t> lastSetup;
  std::map<uint8_t, std::vector<uint8_t>> lastOut;

  void Encode(Writer& out) const;
  bool Decode(Reader& in);
};

// One command as the token received it, after the secure session opened
// it: header, data length, Le (0 when absent), whether it came wrapped in
// the secure session, and the status word it answered.
struct VtCommandRecord {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  uint32_t lc = 0;
  uint32_t le = 0;
  bool secured = false;
  uint16_t sw = 0;
  // The command's data as the card OS saw it (after the secure layer);
  // carried only by a log read with its data.
  std::vector<uint8_t> data;
  std::vector<uint8_t> answer;  // the answer's data, likewise

  void Encode(Writer& out, bool withData = false) const;
  bool Decode(Reader& in, bool withData = false);
};

// The interface that owns an endpoint address in any configuration; null
// when none does.
const InterfaceSpec* InterfaceOfEndpoint(const DeviceSpec& spec, uint8_t endpoint);
const InterfaceSpec* FindInterface(const DeviceSpec& spec, uint8_t number);

}  // namespace vt

#endif
