// Fuzz target: what a plugged device declares when it arrives. The device
// manager's arrival (the hot-plug callback) reads the device descriptor, the
// port path and every configuration with its interfaces and endpoints, and
// files the token interfaces it allows; the filed objects are then looked up
// by path, opened and used once, the device arrives a second time and
// leaves. libusb's descriptor and device calls are the target's own at link
// time (this program only): the descriptors are the input's raw bytes,
// parsed into libusb's records by the virtual token's stand-in parser, as
// libusb hands them out.
//
// Input: an allow byte (bits 0-2: HID, CCID and mass-storage interfaces are
// allowed; bit 3: only the maker's vendor id, else any identity), the bus
// number, a port count (low 4 bits; more than 7 is what no libusb reports,
// but the manager must not care) and the ports, the 18-byte device
// descriptor, then the configurations: a big-endian u16 length and the
// whole configuration descriptor (configuration, interface, class and
// endpoint descriptors), as many as follow.
//
// Checked: every filed object is found again by its path, its path starts
// with its physical path, a write goes out on an OUT endpoint and a read in
// on an IN endpoint, the second arrival files nothing new, and after the
// device leaves no object is filed and every reference the manager took on
// the device has been given back.
#include <libusb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "KvUsb.h"
#include "VtDescriptorParse.h"

namespace {

using Bytes = std::vector<u8>;
using kvfuzz::Reader;

constexpr u8 kAllowMakerOnly = 8;
constexpr u32 kPortRoom = 15;
constexpr u32 kAnyIdentity = 0xFFFFFFFFu;
constexpr u32 kMakerAnyProduct = (KV_USB_MAKER_VENDOR_ID << 16) | 0xFFFFu;
constexpr u32 kClasses[] = {KV_USB_CLASS_HID, KV_USB_CLASS_CCID, KV_USB_CLASS_MASS_STORAGE};

// The plugged device as libusb would show it.
struct Plugged {
  u8 bus = 0;
  Bytes ports;
  Bytes device;
  std::vector<Bytes> configs;
  long references = 0;  // libusb references taken and not given back
  // Set while the target writes (1) or reads (2) through a filed object.
  int direction = 0;
};
Plugged g_plugged;

libusb_device* Device() { return reinterpret_cast<libusb_device*>(&g_plugged); }

// The manager as the product builds it, with the input's allow lists and no
// libusb context: the target plays the hot-plug events itself.
class FuzzManager : public KvUsb::CKvUsbDeviceManager {
 public:
  u32 Init(const BlkDevInitParamTag* block) override {
    BlkDevIdListTag lists[KV_DEV_LIST_COUNT];
    const u32 rv = PrepareLists(block, lists);
    Lock();
    if (rv == KV_OK) std::memcpy(allow_, lists, sizeof allow_);
    else std::memset(allow_, 0, sizeof allow_);
    Unlock();
    return rv;
  }
  u32 Suspend() override { return 0; }
};

FuzzManager* Manager() {
  static FuzzManager* manager = [] {
    auto* made = new FuzzManager;
    if (!made->ok()) std::abort();
    made->AddRef();  // kept for the whole run
    return made;
  }();
  return manager;
}

void Allow(u8 mask) {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4KindMask = mask & 7;
  BlkDevIdListTag* const lists[3] = {&block.stAllowHid, &block.stAllowCcid, &block.stAllowScsi};
  for (BlkDevIdListTag* list : lists) {
    list->u4Count = 1;
    list->au4Id[0] = (mask & kAllowMakerOnly) ? kMakerAnyProduct : kAnyIdentity;
  }
  Manager()->Init(&block);
}

std::vector<KvUsb::IKvUsbDevice*> Filed(u32 interfaceClass) {
  KvUsb::IKvUsbDevice* objects[KV_USB_MAX_ENTRIES] = {};
  u32 count = KV_USB_MAX_ENTRIES;
  if (Manager()->Enumerate(objects, &count, interfaceClass) != KV_OK) std::abort();
  return std::vector<KvUsb::IKvUsbDevice*>(objects, objects + count);
}

size_t FiledCount() {
  size_t count = 0;
  for (const u32 cls : kClasses) {
    for (KvUsb::IKvUsbDevice* object : Filed(cls)) {
      ++count;
      object->Release();
    }
  }
  return count;
}

// One filed object: found by its path, and a write and a read on the right
// endpoints.
void Use(KvUsb::IKvUsbDevice* object, u32 interfaceClass) {
  const char* path = object->GetPath();
  const char* physical = object->GetPhysicalPath();
  if (std::strlen(path) >= KV_USB_PATH_SIZE || std::strncmp(path, physical, std::strlen(physical)))
    std::abort();
  if (object->GetInterfaceClass() != interfaceClass) std::abort();
  KvUsb::IKvUsbDevice* found = Manager()->OpenDevice(path);
  if (!found) std::abort();
  found->Release();
  if (object->Open() != KV_OK) return;
  const u8 command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  g_plugged.direction = 1;
  (void)object->Write(command, sizeof command, 100);
  g_plugged.direction = 2;
  u8 answer[64];
  u32 length = sizeof answer;
  (void)object->Read(answer, &length, 100);
  g_plugged.direction = 0;
  object->Close();
}

}  // namespace

// ---- libusb as the input's device shows it --------------------------------

extern "C" {

u32 __wrap_KvOsSleep(u32) { return KV_OK; }

int __wrap_libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* out) {
  if (device != Device()) std::abort();
  return vt::ParseDeviceDescriptor(g_plugged.device, out) ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int __wrap_libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                        libusb_config_descriptor** config) {
  if (device != Device()) std::abort();
  if (index >= g_plugged.configs.size()) return LIBUSB_ERROR_NOT_FOUND;
  *config = vt::ParseConfigDescriptor(g_plugged.configs[index]);
  return *config ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

void __wrap_libusb_free_config_descriptor(libusb_config_descriptor* config) {
  vt::FreeConfigDescriptor(config);
}

uint8_t __wrap_libusb_get_bus_number(libusb_device*) { return g_plugged.bus; }

int __wrap_libusb_get_port_numbers(libusb_device*, uint8_t* ports, int room) {
  if (!ports || room <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (g_plugged.ports.size() > static_cast<size_t>(room)) return LIBUSB_ERROR_OVERFLOW;
  if (!g_plugged.ports.empty()) std::memcpy(ports, g_plugged.ports.data(), g_plugged.ports.size());
  return static_cast<int>(g_plugged.ports.size());
}

libusb_device* __wrap_libusb_ref_device(libusb_device* device) {
  ++g_plugged.references;
  return device;
}
void __wrap_libusb_unref_device(libusb_device*) {
  if (--g_plugged.references < 0) std::abort();
}
int __wrap_libusb_open(libusb_device* device, libusb_device_handle** handle) {
  *handle = reinterpret_cast<libusb_device_handle*>(device);
  return LIBUSB_SUCCESS;
}
void __wrap_libusb_close(libusb_device_handle*) {}
int __wrap_libusb_claim_interface(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_release_interface(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
int __wrap_libusb_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_clear_halt(libusb_device_handle*, unsigned char) { return LIBUSB_SUCCESS; }

// HID reports go over the control pipe; nothing comes back.
int __wrap_libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t, uint16_t,
                                   uint16_t, unsigned char*, uint16_t length, unsigned int) {
  return (requestType & LIBUSB_ENDPOINT_IN) ? LIBUSB_ERROR_TIMEOUT : length;
}

// A write must leave on an OUT endpoint (an IN one would have the device
// write into the caller's command), a read come in on an IN one (an OUT one
// would send the caller's buffer to the device).
int __wrap_libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char*,
                                int length, int* transferred, unsigned int) {
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  if ((g_plugged.direction == 1 && in) || (g_plugged.direction == 2 && !in)) std::abort();
  if (in) return LIBUSB_ERROR_TIMEOUT;
  *transferred = length;
  return LIBUSB_SUCCESS;
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  g_plugged = Plugged();
  Allow(in.Byte());
  g_plugged.bus = in.Byte();
  g_plugged.ports = in.Take(in.Byte() % (kPortRoom + 1));
  g_plugged.device = in.Take(18);
  while (!in.Empty()) g_plugged.configs.push_back(in.Take(in.Be16()));

  KvUsbHotplugCallback(nullptr, Device(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, Manager());
  for (const u32 cls : kClasses) {
    for (KvUsb::IKvUsbDevice* object : Filed(cls)) {
      Use(object, cls);
      object->Release();
    }
  }
  // The same device reported again (a second registration's enumeration)
  // files nothing new.
  const size_t filed = FiledCount();
  KvUsbHotplugCallback(nullptr, Device(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, Manager());
  if (FiledCount() != filed) std::abort();
  KvUsbHotplugCallback(nullptr, Device(), LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, Manager());
  if (FiledCount() != 0 || g_plugged.references != 0) std::abort();
  return 0;
}
