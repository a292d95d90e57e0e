// Virtual USB device descriptions and their standard descriptors.
#include "VtDeviceDesc.h"

namespace vt {

namespace {

// Builds descriptions of virtual USB devices, carries them and the observations made on them
// across the wire, and turns them into standard USB descriptors. The token builders wrap one
// ready-made interface in a single configuration; EncodeSpec and DecodeSpec move the result
// between processes, and the descriptor functions render it as bytes. Encoders and decoders are
// pairs: the wire holds no field names or version, so both sides must keep the same fields in the
// same order. Decoders lean on the Reader's lasting failure state, which lets them read several
// fields before checking once.
constexpr std::size_t kMaxPorts = 7;  // USB allows 5 hub tiers below the root; libusb reads 7
constexpr std::size_t kMaxItems = 64;

// Low byte first, as USB descriptors need: 0x4B56 is appended as 56 4B.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// HID class descriptor (HID 1.11 section 6.2.1): one report descriptor.
std::vector<uint8_t> HidClassDescriptor() {
  return {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00};
}

// CCID class descriptor (CCID 1.1 section 5.1): 54 bytes; one slot, 5 V,
// T=1, short and extended APDU exchange, messages of up to 4112 bytes.
std::vector<uint8_t> CcidClassDescriptor() {
  // All 54 bytes start at zero, so only the fields that differ from zero are set below.
  std::vector<uint8_t> d(0x36, 0);
  d[0] = 0x36;
  d[1] = 0x21;
  d[2] = 0x10;  // bcdCCID 1.10
  d[3] = 0x01;
  d[4] = 0x00;  // bMaxSlotIndex
  d[5] = 0x01;  // bVoltageSupport: 5 V
  d[6] = 0x02;  // dwProtocols: T=1
  d[40] = 0x04;  // dwFeatures: extended APDU level exchange (0x00040000)
  d[42] = 0x04;
  // Low byte first: 0x10 + 0x10 * 256 = 16 + 4096 = 4112.
  d[44] = 0x10;  // dwMaxCCIDMessageLength 4112
  d[45] = 0x10;
  d[52] = 0x01;  // bMaxCCIDBusySlots
  return d;
}

void EncodeInterface(Writer& out, const InterfaceSpec& i) {
  out.U8(i.number).U8(i.alternate).U8(i.cls).U8(i.subclass).U8(i.protocol);
  out.Bytes(i.classDescriptor);
  out.U32(static_cast<uint32_t>(i.endpoints.size()));
  for (const auto& e : i.endpoints) out.U8(e.address).U8(e.attributes).U16(e.maxPacket).U8(e.interval);
}

// Appends to the endpoints already in i, so the caller passes a fresh InterfaceSpec. On false, i
// may be partly filled.
bool DecodeInterface(Reader& in, InterfaceSpec* i) {
  i->number = in.U8();
  i->alternate = in.U8();
  i->cls = in.U8();
  i->subclass = in.U8();
  i->protocol = in.U8();
  // A class descriptor states its own length in one byte, so it can never exceed 255; a longer
  // field than the limit here fails the reader.
  i->classDescriptor = in.Bytes(250);
  const uint32_t endpoints = in.U32();
  // The count is checked before the loop, so a damaged frame cannot make it run for billions of
  // rounds.
  if (!in.ok() || endpoints > kMaxItems) return false;
  for (uint32_t n = 0; n < endpoints; ++n) {
    EndpointSpec e;
    e.address = in.U8();
    e.attributes = in.U8();
    e.maxPacket = in.U16();
    e.interval = in.U8();
    i->endpoints.push_back(e);
  }
  return in.ok();
}

}  // namespace

InterfaceSpec HidInterface(uint8_t number) {
  InterfaceSpec i;
  i.number = number;
  i.cls = kClassHid;
  i.classDescriptor = HidClassDescriptor();
  // The address follows the interface number, 0x81 for interface 0 and 0x82 for interface 1, so
  // several HID interfaces can share a device without sharing an endpoint. There is no OUT
  // endpoint; by the HID standard, output reports then go through the control pipe.
  i.endpoints = {{static_cast<uint8_t>(0x81 + number), kEndpointInterrupt, 64, 10}};
  return i;
}

InterfaceSpec CcidInterface(uint8_t number) {
  InterfaceSpec i;
  i.number = number;
  i.cls = kClassCcid;
  i.classDescriptor = CcidClassDescriptor();
  // These addresses do not depend on number. InterfaceOfEndpoint returns the first match, so a
  // device that combines interfaces needs distinct addresses for the lookup to tell them apart.
  i.endpoints = {{0x01, kEndpointBulk, 64, 0}, {0x82, kEndpointBulk, 64, 0},
                 {0x83, kEndpointInterrupt, 8, 16}};
  return i;
}

InterfaceSpec MassStorageInterface(uint8_t number) {
  InterfaceSpec i;
  i.number = number;
  i.cls = kClassMassStorage;
  i.subclass = 0x06;  // SCSI transparent command set
  i.protocol = 0x50;  // bulk-only transport
  i.endpoints = {{0x81, kEndpointBulk, 512, 0}, {0x02, kEndpointBulk, 512, 0}};
  return i;
}

namespace {

// Takes ports and interface by value and moves them on, so callers can hand over temporaries
// without a copy.
DeviceSpec OneInterfaceToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor,
                             uint16_t product, InterfaceSpec interface) {
  DeviceSpec spec;
  spec.vendor = vendor;
  spec.product = product;
  spec.bus = bus;
  spec.ports = std::move(ports);
  ConfigSpec config;
  config.interfaces.push_back(std::move(interface));
  spec.configs.push_back(std::move(config));
  return spec;
}

}  // namespace

DeviceSpec HidToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor, uint16_t product) {
  return OneInterfaceToken(bus, std::move(ports), vendor, product, HidInterface(0));
}

DeviceSpec CcidToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor, uint16_t product) {
  return OneInterfaceToken(bus, std::move(ports), vendor, product, CcidInterface(0));
}

DeviceSpec MassStorageToken(uint8_t bus, std::vector<uint8_t> ports, uint16_t vendor,
                            uint16_t product) {
  return OneInterfaceToken(bus, std::move(ports), vendor, product, MassStorageInterface(0));
}

// Each list is preceded by its count, which is how DecodeSpec knows where one configuration or
// interface ends and the next begins.
void EncodeSpec(Writer& out, const DeviceSpec& spec) {
  out.U16(spec.vendor).U16(spec.product).U16(spec.release).U8(spec.usbClass).U8(spec.bus);
  out.Bytes(spec.ports);
  out.Str(spec.model);
  out.U32(static_cast<uint32_t>(spec.configs.size()));
  for (const auto& c : spec.configs) {
    out.U8(c.value);
    out.U32(static_cast<uint32_t>(c.interfaces.size()));
    for (const auto& i : c.interfaces) EncodeInterface(out, i);
  }
}

// Starts from a default spec, so nothing from an earlier use survives in the lists appended to
// below. On false the spec may be half filled and must not be used.
bool DecodeSpec(Reader& in, DeviceSpec* spec) {
  *spec = DeviceSpec();
  spec->vendor = in.U16();
  spec->product = in.U16();
  spec->release = in.U16();
  spec->usbClass = in.U8();
  spec->bus = in.U8();
  // A longer port path fails the reader here, and the check after the configuration count reports
  // it.
  spec->ports = in.Bytes(kMaxPorts);
  spec->model = in.Str();
  const uint32_t configs = in.U32();
  // A failed read yields 0, but ok() is tested as well because the count may be sound while an
  // earlier field was not.
  if (!in.ok() || configs == 0 || configs > 8) return false;
  for (uint32_t c = 0; c < configs; ++c) {
    ConfigSpec config;
    config.value = in.U8();
    const uint32_t interfaces = in.U32();
    if (!in.ok() || interfaces > kMaxItems) return false;
    for (uint32_t n = 0; n < interfaces; ++n) {
      InterfaceSpec i;
      if (!DecodeInterface(in, &i)) return false;
      config.interfaces.push_back(std::move(i));
    }
    spec->configs.push_back(std::move(config));
  }
  return in.ok();
}

std::vector<uint8_t> DeviceDescriptor(const DeviceSpec& spec) {
  std::vector<uint8_t> d = {18, 0x01};
  PutU16(d, 0x0200);  // bcdUSB
  d.push_back(spec.usbClass);
  d.push_back(0);   // bDeviceSubClass
  d.push_back(0);   // bDeviceProtocol
  d.push_back(64);  // bMaxPacketSize0
  PutU16(d, spec.vendor);
  PutU16(d, spec.product);
  PutU16(d, spec.release);
  d.push_back(0);  // iManufacturer
  d.push_back(0);  // iProduct
  d.push_back(0);  // iSerialNumber
  // The count has to fit one byte; DecodeSpec lets through at most 8 configurations.
  d.push_back(static_cast<uint8_t>(spec.configs.size()));
  return d;
}

// The bytes are laid out in the order hosts parse them: configuration, then each interface
// followed by its class descriptor and its endpoints. An index past the last configuration gives
// an empty result.
std::vector<uint8_t> ConfigDescriptor(const DeviceSpec& spec, std::size_t index) {
  if (index >= spec.configs.size()) return {};
  const ConfigSpec& config = spec.configs[index];
  // Alternate settings belong to the same interface, so one with alternates 0 and 1 counts once,
  // although both get a descriptor below.
  uint8_t interfaceCount = 0;
  for (const auto& i : config.interfaces)
    if (i.alternate == 0) ++interfaceCount;
  std::vector<uint8_t> d = {9, 0x02, 0, 0, interfaceCount, config.value, 0, 0x80, 50};
  for (const auto& i : config.interfaces) {
    d.insert(d.end(), {9, 0x04, i.number, i.alternate, static_cast<uint8_t>(i.endpoints.size()),
                       i.cls, i.subclass, i.protocol, 0});
    d.insert(d.end(), i.classDescriptor.begin(), i.classDescriptor.end());
    for (const auto& e : i.endpoints) {
      d.insert(d.end(), {7, 0x05, e.address, e.attributes});
      PutU16(d, e.maxPacket);
      d.push_back(e.interval);
    }
  }
  // The total length is known only now and fills the two zero bytes left at the start. For
  // HidToken it is 9 + 9 + 9 + 7 = 34, so the bytes become 34 and 0.
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

void VtCounters::Encode(Writer& out) const {
  out.U32(opens).U32(openFailures).U32(claims).U32(claimsRefused).U32(controls).U32(transfers);
  // Both maps travel as a count and key/count pairs; Decode walks them in this same order.
  for (const auto* table : {&clearHalts, &detaches}) {
    out.U32(static_cast<uint32_t>(table->size()));
    for (const auto& [key, count] : *table) out.U8(key).U32(count);
  }
  out.Bytes(lastSetup);
  out.U32(static_cast<uint32_t>(lastOut.size()));
  for (const auto& [endpoint, data] : lastOut) out.U8(endpoint).Bytes(data);
}

bool VtCounters::Decode(Reader& in) {
  opens = in.U32();
  openFailures = in.U32();
  claims = in.U32();
  claimsRefused = in.U32();
  controls = in.U32();
  transfers = in.U32();
  for (auto* table : {&clearHalts, &detaches}) {
    table->clear();
    const uint32_t n = in.U32();
    for (uint32_t i = 0; in.ok() && i < n; ++i) {
      // The key is read in a statement of its own: in C++17 the right side of an assignment is
      // evaluated first, so a single expression would read the count before the key.
      const uint8_t key = in.U8();
      (*table)[key] = in.U32();
    }
  }
  lastSetup = in.Bytes(8);
  lastOut.clear();
  const uint32_t n = in.U32();
  // Endpoint keys are single bytes, so a map never holds more than 256 entries.
  for (uint32_t i = 0; in.ok() && i < n && i < 256; ++i) {
    const uint8_t endpoint = in.U8();
    lastOut[endpoint] = in.Bytes();
  }
  return in.ok();
}

// The frame does not say whether data follows, so Decode has to be called with the same withData.
void VtCommandRecord::Encode(Writer& out, bool withData) const {
  out.U8(cla).U8(ins).U8(p1).U8(p2).U32(lc).U32(le).U8(secured ? 1 : 0).U16(sw);
  if (withData) out.Bytes(data).Bytes(answer);
}

bool VtCommandRecord::Decode(Reader& in, bool withData) {
  cla = in.U8();
  ins = in.U8();
  p1 = in.U8();
  p2 = in.U8();
  lc = in.U32();
  le = in.U32();
  secured = in.U8() != 0;
  sw = in.U16();
  if (withData) {
    data = in.Bytes();
    answer = in.Bytes();
  }
  return in.ok();
}

// The whole address is compared, direction bit included, so 0x01 does not match 0x81. The result
// points into spec and is valid only while spec lives unchanged.
const InterfaceSpec* InterfaceOfEndpoint(const DeviceSpec& spec, uint8_t endpoint) {
  for (const auto& c : spec.configs)
    for (const auto& i : c.interfaces)
      for (const auto& e : i.endpoints)
        if (e.address == endpoint) return &i;
  return nullptr;
}

// With several alternate settings or configurations the first one listed wins.
const InterfaceSpec* FindInterface(const DeviceSpec& spec, uint8_t number) {
  for (const auto& c : spec.configs)
    for (const auto& i : c.interfaces)
      if (i.number == number) return &i;
  return nullptr;
}

}  // namespace vt
