// Standard USB configuration descriptors parsed into libusb's records, as
// libusb itself hands them out (owned by the caller until
// libusb_free_config_descriptor).
#ifndef VT_DESCRIPTOR_PARSE_H
#define VT_DESCRIPTOR_PARSE_H

#include <libusb.h>

#include <cstdint>
#include <vector>

namespace vt {

// A new record for a whole configuration descriptor; null when the bytes do
// not form one (lengths that run past the end, wrong descriptor types).
libusb_config_descriptor* ParseConfigDescriptor(const std::vector<uint8_t>& raw);
void FreeConfigDescriptor(libusb_config_descriptor* config);
// The 18-byte device descriptor into libusb's record; false when malformed.
bool ParseDeviceDescriptor(const std::vector<uint8_t>& raw, libusb_device_descriptor* out);

}  // namespace vt

#endif
