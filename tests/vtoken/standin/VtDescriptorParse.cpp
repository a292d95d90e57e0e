// Parsing of standard USB descriptors (USB 2.0 section 9.6) for the stand-in.
#include "VtDescriptorParse.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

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
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigHolder>>& Registry() {
  static std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> registry;
  return registry;
}

// Sets the record pointers once every vector has its final size.
void Link(ConfigHolder& h) {
  h.config.extra = h.extra.empty() ? nullptr : h.extra.data();
  h.config.extra_length = static_cast<int>(h.extra.size());
  h.alts.resize(h.groups.size());
  h.interfaces.resize(h.groups.size());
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
  h.config.interface = h.interfaces.empty() ? nullptr : h.interfaces.data();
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
      // settings, as libusb groups them.
      const bool sameGroup = !h->groups.empty() &&
          h->groups.back().front().descriptor.bInterfaceNumber == alt.descriptor.bInterfaceNumber &&
          alt.descriptor.bAlternateSetting != 0;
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
  libusb_config_descriptor* record = &h->config;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[record] = std::move(h);
  return record;
}

void FreeConfigDescriptor(libusb_config_descriptor* config) {
  if (!config) return;
  std::unique_ptr<ConfigHolder> holder;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto found = Registry().find(config);
    if (found == Registry().end()) return;
    holder = std::move(found->second);
    Registry().erase(found);
  }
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
