// Parsing of standard USB descriptors (USB 2.0 section 9.6) for the stand-in.
#include "VtDescriptorParse.h"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace vt {

namespace {

uint16_t U16(const std::vector<uint8_t>& raw, std::size_t at) {
  return static_cast<uint16_t>(raw[at] | (raw[at + 1] << 8));
}

struct ParsedAlt {
  libusb_interface_descriptor descriptor{};
  std::vector<uint8_t> extra;
  std::vector<libusb_endpoint_descriptor> endpoints;
  std::vector<std::vector<uint8_t>> endpointExtras;
};

// Everything one configuration record points into; kept until it is freed.
struct ConfigHolder {
  libusb_config_descriptor config{};
  std::vector<uint8_t> extra;
  std::vector<std::vector<ParsedAlt>> groups;  // one per interface number
  std::unique_ptr<libusb_interface[]> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
};

// The record handed out, with its holder behind it. Only the caller's
// pointer keeps it, as with libusb's own allocation: a record that is never
// freed is a leak the leak checker reports, and one freed twice or a foreign
// pointer is caught as a bad free.
struct HandedOut {
  libusb_config_descriptor config;  // first member: the caller's pointer
  ConfigHolder* holder;
};
static_assert(std::is_standard_layout<HandedOut>::value, "the record converts to its wrapper");

// Sets the record pointers once every vector has its final size.
void Link(ConfigHolder& h) {
  h.config.extra = h.extra.empty() ? nullptr : h.extra.data();
  h.config.extra_length = static_cast<int>(h.extra.size());
  h.alts.resize(h.groups.size());
  // As libusb's calloc of bNumInterfaces records: never null, even for none,
  // so that reading past the interfaces is an overflow and not a null read.
  h.interfaces.reset(new libusb_interface[h.groups.size()]());
  for (std::size_t g = 0; g < h.groups.size(); ++g) {
    for (ParsedAlt& alt : h.groups[g]) {
      for (std::size_t e = 0; e < alt.endpoints.size(); ++e) {
        alt.endpoints[e].extra = alt.endpointExtras[e].empty() ? nullptr : alt.endpointExtras[e].data();
        alt.endpoints[e].extra_length = static_cast<int>(alt.endpointExtras[e].size());
      }
      libusb_interface_descriptor d = alt.descriptor;
      d.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
      d.endpoint = alt.endpoints.empty() ? nullptr : alt.endpoints.data();
      d.extra = alt.extra.empty() ? nullptr : alt.extra.data();
      d.extra_length = static_cast<int>(alt.extra.size());
      h.alts[g].push_back(d);
    }
    h.interfaces[g].altsetting = h.alts[g].data();
    h.interfaces[g].num_altsetting = static_cast<int>(h.alts[g].size());
  }
  h.config.bNumInterfaces = static_cast<uint8_t>(h.groups.size());
  h.config.interface = h.interfaces.get();
}

}  // namespace

libusb_config_descriptor* ParseConfigDescriptor(const std::vector<uint8_t>& raw) {
  if (raw.size() < 9 || raw[0] < 9 || raw[1] != LIBUSB_DT_CONFIG) return nullptr;
  auto h = std::make_unique<ConfigHolder>();
  libusb_config_descriptor& c = h->config;
  c.bLength = raw[0];
  c.bDescriptorType = raw[1];
  c.wTotalLength = U16(raw, 2);
  c.bConfigurationValue = raw[5];
  c.iConfiguration = raw[6];
  c.bmAttributes = raw[7];
  c.MaxPower = raw[8];
  const std::size_t end = std::min<std::size_t>(c.wTotalLength, raw.size());
  ParsedAlt* current = nullptr;
  for (std::size_t at = raw[0]; at + 2 <= end;) {
    const uint8_t length = raw[at];
    const uint8_t type = raw[at + 1];
    if (length < 2 || at + length > end) return nullptr;
    if (type == LIBUSB_DT_INTERFACE && length >= 9) {
      ParsedAlt alt;
      alt.descriptor.bLength = length;
      alt.descriptor.bDescriptorType = type;
      alt.descriptor.bInterfaceNumber = raw[at + 2];
      alt.descriptor.bAlternateSetting = raw[at + 3];
      alt.descriptor.bInterfaceClass = raw[at + 5];
      alt.descriptor.bInterfaceSubClass = raw[at + 6];
      alt.descriptor.bInterfaceProtocol = raw[at + 7];
      alt.descriptor.iInterface = raw[at + 8];
      // Consecutive descriptors of one interface number are its alternate
      // settings, as libusb groups them (whatever their bAlternateSetting).
      const bool sameGroup = !h->groups.empty() &&
          h->groups.back().front().descriptor.bInterfaceNumber == alt.descriptor.bInterfaceNumber;
      if (!sameGroup) h->groups.emplace_back();
      h->groups.back().push_back(std::move(alt));
      current = &h->groups.back().back();
    } else if (type == LIBUSB_DT_ENDPOINT && length >= 7 && current) {
      libusb_endpoint_descriptor e{};
      e.bLength = length;
      e.bDescriptorType = type;
      e.bEndpointAddress = raw[at + 2];
      e.bmAttributes = raw[at + 3];
      e.wMaxPacketSize = U16(raw, at + 4);
      e.bInterval = raw[at + 6];
      current->endpoints.push_back(e);
      current->endpointExtras.emplace_back();
    } else {
      std::vector<uint8_t>* extra = !current ? &h->extra
                                    : current->endpoints.empty() ? &current->extra
                                                                 : &current->endpointExtras.back();
      extra->insert(extra->end(), raw.begin() + static_cast<long>(at),
                    raw.begin() + static_cast<long>(at + length));
    }
    at += length;
  }
  Link(*h);
  auto* out = new HandedOut{h->config, h.release()};
  return &out->config;
}

void FreeConfigDescriptor(libusb_config_descriptor* config) {
  if (!config) return;
  auto* out = reinterpret_cast<HandedOut*>(config);
  delete out->holder;
  delete out;
}

bool ParseDeviceDescriptor(const std::vector<uint8_t>& raw, libusb_device_descriptor* d) {
  if (raw.size() != 18 || raw[0] != 18 || raw[1] != LIBUSB_DT_DEVICE) return false;
  d->bLength = raw[0];
  d->bDescriptorType = raw[1];
  d->bcdUSB = U16(raw, 2);
  d->bDeviceClass = raw[4];
  d->bDeviceSubClass = raw[5];
  d->bDeviceProtocol = raw[6];
  d->bMaxPacketSize0 = raw[7];
  d->idVendor = U16(raw, 8);
  d->idProduct = U16(raw, 10);
  d->bcdDevice = U16(raw, 12);
  d->iManufacturer = raw[14];
  d->iProduct = raw[15];
  d->iSerialNumber = raw[16];
  d->bNumConfigurations = raw[17];
  return true;
}

}  // namespace vt
