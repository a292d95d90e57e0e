// The process-wide USB device manager: allow and deny lists, the table of
// filed interfaces, hot-plug handling on the caller's thread, and the
// creation and release of the singleton.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvUsb.h"

namespace KvUsb {

namespace {

// The index k ties several places together: PrepareLists orders its allow and deny lists the same
// way, and AllowedForClass reads allow_[0] for HID, allow_[1] for CCID and allow_[2] for mass
// storage. A reordering here must be made there too.
constexpr u32 kKinds[KV_DEV_LIST_COUNT] = {KV_DEV_KIND_HID, KV_DEV_KIND_CCID, KV_DEV_KIND_SCSI};
constexpr u32 kAnyHalf = 0xFFFFu;

// Entry and identity both hold the vendor in the upper 16 bits and the product in the lower 16. A
// half of 0xFFFF in the entry fits anything: 0x1234FFFF matches every product of vendor 0x1234,
// and 0xFFFFFFFF matches every device.
bool Matches(u32 entry, u32 identity) {
  const u32 vendor = entry >> 16;
  const u32 product = entry & 0xFFFFu;
  return (vendor == kAnyHalf || vendor == identity >> 16) &&
         (product == kAnyHalf || product == (identity & 0xFFFFu));
}

bool ListMatches(const BlkDevIdListTag& list, u32 identity) {
  for (u32 i = 0; i < list.u4Count && i < KV_PROFILE_DEV_ID_MAX; ++i)
    if (Matches(list.au4Id[i], identity)) return true;
  return false;
}

// The deny entries of one kind taken in order against its allow list.
void ApplyDenyList(BlkDevIdListTag& allow, const BlkDevIdListTag& deny) {
  // u4Count is used without a bound here, so the caller must have cut it to the list's room first,
  // as PrepareLists does.
  std::vector<u32> kept(allow.au4Id, allow.au4Id + allow.u4Count);
  for (u32 i = 0; i < deny.u4Count; ++i) {
    const u32 entry = deny.au4Id[i];
    const u32 vendor = entry >> 16;
    // A vendor half of 0xFFFF empties the allow list whatever the product half holds, so the
    // remaining deny entries have nothing left to remove.
    if (vendor == kAnyHalf) {
      kept.clear();
      break;
    }
    if ((entry & 0xFFFFu) == kAnyHalf) {
      // A product half of 0xFFFF removes all allow entries of that vendor; with vendor 0
      // (0x0000FFFF) the entry is passed over.
      if (vendor != 0)
        kept.erase(std::remove_if(kept.begin(), kept.end(), [vendor](u32 id) { return id >> 16 == vendor; }),
                   kept.end());
    } else {
      // A full deny entry is compared as a whole 32-bit value, not through Matches, so it removes
      // just the identical allow entries.
      kept.erase(std::remove(kept.begin(), kept.end(), entry), kept.end());
    }
  }
  // The survivors are at most as many as before and so fit; clearing first leaves the slots behind
  // them zero.
  std::memset(&allow, 0, sizeof allow);
  allow.u4Count = static_cast<u32>(kept.size());
  std::copy(kept.begin(), kept.end(), allow.au4Id);
}

}  // namespace

CKvUsbDeviceManager::CKvUsbDeviceManager() {
  std::memset(allow_, 0, sizeof allow_);
  std::memset(table_, 0, sizeof table_);
  if (KvMutexCreate(nullptr, &mutex_) != KV_OK) mutex_ = nullptr;
}

// ReleaseAll takes the lock, so the mutex has to outlive it.
CKvUsbDeviceManager::~CKvUsbDeviceManager() {
  ReleaseAll();
  if (mutex_) KvMutexDestroy(mutex_);
}

// Waits without limit. The same thread takes this lock again while holding it (Shutdown calls
// ReleaseAll, KvUsbAddDevice calls File), so the mutex must stay a recursive one and each Lock
// needs its own Unlock.
void CKvUsbDeviceManager::Lock() { KvMutexWait(mutex_, KV_INFINITE); }

void CKvUsbDeviceManager::Unlock() { KvMutexRelease(mutex_); }

void CKvUsbDeviceManager::ReleaseAll() {
  Lock();
  for (auto& entry : table_) {
    if (entry.object) entry.object->Release();
    // A null object is what marks a slot as free, so clearing the slot also makes it available to
    // File.
    std::memset(&entry, 0, sizeof entry);
  }
  Unlock();
}

u32 CKvUsbDeviceManager::Shutdown() {
  ReleaseAll();
  return KV_OK;
}

// Works on a copy, so the caller's block stays as it was. A null block is a bad argument; an empty
// kind mask, or no allow entry left in any kind, answers not ready.
u32 CKvUsbDeviceManager::PrepareLists(const BlkDevInitParamTag* block,
                                      BlkDevIdListTag lists[KV_DEV_LIST_COUNT]) {
  if (!block) return KV_DEV_ERR_BAD_ARGUMENT;
  BlkDevInitParamTag copy;
  std::memcpy(&copy, block, sizeof copy);
  if (copy.u4KindMask == 0) return KV_DEV_ERR_NOT_READY;
  BlkDevIdListTag* const allowLists[KV_DEV_LIST_COUNT] = {&copy.stAllowHid, &copy.stAllowCcid,
                                                          &copy.stAllowScsi};
  BlkDevIdListTag* const denyLists[KV_DEV_LIST_COUNT] = {&copy.stRefuseHid, &copy.stRefuseCcid,
                                                         &copy.stRefuseScsi};
  bool any = false;
  for (u32 k = 0; k < KV_DEV_LIST_COUNT; ++k) {
    BlkDevIdListTag& allow = *allowLists[k];
    BlkDevIdListTag& deny = *denyLists[k];
    // Counts come from the caller: never beyond the list's room.
    allow.u4Count = std::min(allow.u4Count, KV_PROFILE_DEV_ID_MAX);
    deny.u4Count = std::min(deny.u4Count, KV_PROFILE_DEV_ID_MAX);
    // A kind missing from the mask ends with an empty allow list, so none of its interfaces can be
    // filed.
    if (!(copy.u4KindMask & kKinds[k])) {
      allow.u4Count = 0;
      deny.u4Count = 0;
    }
    if (deny.u4Count) ApplyDenyList(allow, deny);
    lists[k] = allow;
    any = any || allow.u4Count > 0;
  }
  return any ? KV_OK : KV_DEV_ERR_NOT_READY;
}

// A first sieve for KvUsbAddDevice, which knows only vendor and product at that point; the check
// by class follows for each interface in AddInterface.
bool CKvUsbDeviceManager::AllowedByAny(u32 identity) {
  for (const auto& list : allow_)
    if (ListMatches(list, identity)) return true;
  return false;
}

bool CKvUsbDeviceManager::AllowedForClass(u32 interfaceClass, u32 identity) {
  switch (interfaceClass) {
    case KV_USB_CLASS_HID:
      return ListMatches(allow_[0], identity);
    case KV_USB_CLASS_CCID:
      return ListMatches(allow_[1], identity);
    case KV_USB_CLASS_MASS_STORAGE:
      return ListMatches(allow_[2], identity);
    default:
      return false;
  }
}

// Takes over one reference of the caller: it ends up in the table, or is released when the
// interface is already filed or no slot is free. The caller must not use the object afterwards.
void CKvUsbDeviceManager::File(IKvUsbDevice* object, libusb_device* device) {
  Lock();
  BlkUsbDevEntryTag* free = nullptr;
  for (auto& entry : table_) {
    if (!entry.object) {
      // The search goes on past the first free slot, because the same interface may be filed in a
      // later one.
      if (!free) free = &entry;
      continue;
    }
    if (entry.location == object->GetLocation() && entry.busNumber == object->GetBusNumber() &&
        entry.interfaceClass == object->GetInterfaceClass() &&
        entry.interfaceNumber == object->GetInterface()) {
      free = nullptr;  // filed already
      break;
    }
  }
  if (free) {
    free->device = device;
    free->location = object->GetLocation();
    free->busNumber = static_cast<u8>(object->GetBusNumber());
    free->interfaceClass = object->GetInterfaceClass();
    free->interfaceNumber = static_cast<u8>(object->GetInterface());
    free->object = object;
  } else {
    object->Release();
  }
  Unlock();
}

// Runs through the whole table without stopping at a hit, since a device with several allowed
// interfaces fills several slots with the same device pointer.
void CKvUsbDeviceManager::Forget(libusb_device* device) {
  Lock();
  for (auto& entry : table_) {
    if (!entry.object || entry.device != device) continue;
    entry.object->Release();
    std::memset(&entry, 0, sizeof entry);
  }
  Unlock();
}

u32 CKvUsbDeviceManager::Enumerate(IKvUsbDevice** objects, u32* count, u32 interfaceClass) {
  if (!count) return KV_DEV_ERR_BAD_ARGUMENT;
  // The full room is demanded up front even when few interfaces match, and *count is left
  // unchanged on this error. The loop below does no bound check and relies on it.
  if (!objects || *count < KV_USB_MAX_ENTRIES) return KV_ERR_BUFFER_TOO_SMALL;
  Lock();
  u32 found = 0;
  for (auto& entry : table_) {
    if (!entry.object || entry.object->GetInterfaceClass() != interfaceClass) continue;
    // The reference is added under the lock, so a removal that runs next drops only the table's
    // own. The caller has to release each object it receives.
    entry.object->AddRef();
    objects[found++] = entry.object;
  }
  Unlock();
  *count = found;
  return KV_OK;
}

// Answers null for a null or empty path and for one not in the table; a found object carries an
// extra reference that the caller must release.
IKvUsbDevice* CKvUsbDeviceManager::OpenDevice(const char* path) {
  if (!path || !*path) return nullptr;
  IKvUsbDevice* found = nullptr;
  Lock();
  for (auto& entry : table_) {
    if (entry.object && KvStrICmp(entry.object->GetPath(), path) == 0) {
      entry.object->AddRef();
      found = entry.object;
      break;
    }
  }
  Unlock();
  return found;
}

// Must happen here and not in the base destructor: by then the libusb context of this class would
// be gone, and the base could only reach its own ReleaseAll.
CKvUsbDeviceManagerOS::~CKvUsbDeviceManagerOS() { Shutdown(); }

// The lists are worked out before anything is changed, so a bad block leaves the current state
// alone. When a context already exists, only the allow lists are replaced; the registration and
// the filed interfaces stay.
u32 CKvUsbDeviceManagerOS::Init(const BlkDevInitParamTag* block) {
  BlkDevIdListTag lists[KV_DEV_LIST_COUNT];
  const u32 rv = PrepareLists(block, lists);
  if (rv != KV_OK) return rv;
  Lock();
  // Has to precede the registration, which calls back at once for the devices present, and those
  // calls already consult allow_.
  std::memcpy(allow_, lists, sizeof allow_);
  int rc = LIBUSB_SUCCESS;
  if (!context_) {
    rc = libusb_init(&context_);
    if (rc == LIBUSB_SUCCESS) {
      // Devices present now are filed during the registration.
      rc = libusb_hotplug_register_callback(
          context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
          LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, KvUsbHotplugCallback, static_cast<CKvUsbDeviceManager*>(this),
          &callback_);
      if (rc != LIBUSB_SUCCESS) {
        // Without the watch the context is of no use: a later Init tries anew.
        ReleaseAll();
        libusb_exit(context_);
        callback_ = 0;
      }
    }
    // Covers both failures: a null context_ lets a later Init try again and makes TakeUpEvents and
    // Shutdown leave libusb alone.
    if (rc != LIBUSB_SUCCESS) context_ = nullptr;
  }
  Unlock();
  // A libusb failure is a negative number and comes back as its unsigned form: -4 becomes
  // 0xFFFFFFFC.
  return static_cast<u32>(rc);
}

u32 CKvUsbDeviceManagerOS::Shutdown() {
  Lock();
  // The objects give their libusb references back while the context lives.
  ReleaseAll();
  if (context_) {
    // Wakes a thread that may be waiting in libusb's event handling on this context.
    libusb_interrupt_event_handler(context_);
    libusb_hotplug_deregister_callback(context_, callback_);
    libusb_exit(context_);
    context_ = nullptr;
    callback_ = 0;
  }
  Unlock();
  return KV_OK;
}

// With a zero timeout libusb handles what is pending and returns without waiting. Arrivals and
// departures after Init reach the table through this call, so the table is as fresh as the last
// Enumerate or OpenDevice.
void CKvUsbDeviceManagerOS::TakeUpEvents() {
  if (!context_) return;
  timeval zero{0, 0};
  libusb_handle_events_timeout(context_, &zero);
}

u32 CKvUsbDeviceManagerOS::Enumerate(IKvUsbDevice** objects, u32* count, u32 interfaceClass) {
  Lock();
  TakeUpEvents();
  // The qualified name calls the base version directly; a plain call would come back to this
  // override without end.
  const u32 rv = CKvUsbDeviceManager::Enumerate(objects, count, interfaceClass);
  Unlock();
  return rv;
}

IKvUsbDevice* CKvUsbDeviceManagerOS::OpenDevice(const char* path) {
  Lock();
  TakeUpEvents();
  IKvUsbDevice* found = CKvUsbDeviceManager::OpenDevice(path);
  Unlock();
  return found;
}

}  // namespace KvUsb

namespace {

volatile u32 gs_u4ManagerLock = 0;                // spin word of creation and release
KvUsb::CKvUsbDeviceManagerOS* gs_manager = nullptr;  // guarded by gs_u4ManagerLock

// 300 tries with pauses of 10 ms: TakeManagerLock gives up after about 3 seconds.
constexpr u32 kSpinTries = 300;
constexpr u32 kSpinPauseMs = 10;

bool TakeManagerLock() {
  for (u32 i = 0; i < kSpinTries; ++i) {
    if (KvAtomicCAS32(&gs_u4ManagerLock, 0, 1)) return true;
    KvOsSleep(kSpinPauseMs);
  }
  return false;
}

void ReleaseManagerLock() { KvAtomicCAS32(&gs_u4ManagerLock, 1, 0); }

// Builds the interface's path pair into info.
void BuildPaths(BlkUsbDevInfoTag& info) {
  char location[24];
  KvStrPrintf(location, sizeof location, "%llX", static_cast<unsigned long long>(info.location));
  char padded[26];
  // Hexadecimal output drops a leading zero, so an odd length gets it back and each port keeps two
  // digits: ports 1, 4, 2 give 0x010402, printed as 10402 and padded to 010402.
  KvStrPrintf(padded, sizeof padded, "%s%s", (KvStrlen(location) % 2) ? "0" : "", location);
  KvStrPrintf(info.physicalPath, sizeof info.physicalPath,
              "IOUSB#Vid_%04X&Pid_%04X#Bus_%02x#Location_%s", info.vendorId, info.productId,
              info.busNumber, padded);
  // Interfaces of one device share the physical path and differ in this suffix; the whole string
  // is what OpenDevice is meant to be given.
  KvStrPrintf(info.path, sizeof info.path, "%s#Class=%02X,Interface=%02X", info.physicalPath,
              info.interfaceClass, info.interfaceNumber);
}

// The bulk pair of a mass-storage or CCID interface: its first bulk OUT and
// its first bulk IN endpoint; false when it lacks either. (An "OUT" endpoint
// that is an IN one would have the device write into the caller's command,
// an "IN" one that is an OUT one send the caller's answer buffer out.)
bool TakeBulkEndpoints(const libusb_interface_descriptor& alt, BlkUsbDevInfoTag& info) {
  bool haveOut = false;
  bool haveIn = false;
  for (u32 e = 0; e < alt.bNumEndpoints && alt.endpoint && !(haveOut && haveIn); ++e) {
    const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
    if (endpoint.bmAttributes != LIBUSB_TRANSFER_TYPE_BULK) continue;
    // The top bit of the address is the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
    const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    bool& have = in ? haveIn : haveOut;
    if (have) continue;
    have = true;
    (in ? info.bulkIn : info.bulkOut) = endpoint.bEndpointAddress;
  }
  return haveOut && haveIn;
}

// Null stands for an unknown class as well as for failed memory; AddInterface skips the interface
// in both cases.
KvUsb::CKvUsbDevice* NewObject(u32 interfaceClass) {
  switch (interfaceClass) {
    case KV_USB_CLASS_CCID:
      return new (std::nothrow) KvUsb::CKvUsbDeviceCcid;
    case KV_USB_CLASS_HID:
      return new (std::nothrow) KvUsb::CKvUsbDeviceHid;
    case KV_USB_CLASS_MASS_STORAGE:
      return new (std::nothrow) KvUsb::CKvUsbDeviceScsi;
    default:
      return nullptr;
  }
}

// One interface of an arriving device: filed when its class and identity
// are allowed.
void AddInterface(KvUsb::CKvUsbDeviceManager* manager, BlkUsbDevInfoTag& info,
                  const libusb_interface_descriptor& alt) {
  // info is reused for all interfaces of the device, so every field that belongs to one interface
  // is set anew, and the endpoints are zeroed lest a HID interface inherit those of the one
  // before.
  info.interfaceClass = alt.bInterfaceClass;
  info.interfaceNumber = alt.bInterfaceNumber;
  info.bulkOut = 0;
  info.bulkIn = 0;
  if (info.interfaceClass == KV_USB_CLASS_MASS_STORAGE || info.interfaceClass == KV_USB_CLASS_CCID) {
    if (!TakeBulkEndpoints(alt, info)) return;
  } else if (info.interfaceClass == KV_USB_CLASS_HID && (info.productId >> 8) == 0xFD &&
             info.interfaceNumber != 0) {
    return;
  }
  BuildPaths(info);
  const u32 identity = (static_cast<u32>(info.vendorId) << 16) | info.productId;
  // The identity must be on the list of this very class: a device allowed only as CCID does not
  // get its HID interface filed.
  if (!manager->AllowedForClass(info.interfaceClass, identity)) return;
  KvUsb::CKvUsbDevice* object = NewObject(info.interfaceClass);
  if (!object) return;
  // File reads location, bus, class and interface number back from the object, so the info must be
  // set before; the AddRef supplies the reference that File takes over.
  object->SetInfo(&info);
  object->AddRef();
  manager->File(object, info.device);
}

}  // namespace

// Creates the manager on first use, without calling Init. Each non-null answer carries a reference
// to be returned with KvUsbDeviceManagerRelease; null means the lock, the memory or the ok() check
// failed.
KvUsb::IKvUsbDeviceManager* KvUsbDeviceManagerCreate() {
  if (!TakeManagerLock()) return nullptr;
  if (!gs_manager) {
    gs_manager = new (std::nothrow) KvUsb::CKvUsbDeviceManagerOS;
    if (gs_manager && !gs_manager->ok()) {
      delete gs_manager;
      gs_manager = nullptr;
    }
  }
  if (gs_manager) gs_manager->AddRef();
  KvUsb::IKvUsbDeviceManager* manager = gs_manager;
  ReleaseManagerLock();
  return manager;
}

// Takes the spin word first and the mutex second and keeps both across the fork, so the child's
// copy of the table is never caught halfway through a change. The parent and child handlers must
// follow to free them.
void KvUsbDeviceManagerForkPrepare() {
  // The holders of the word and of the mutex do short work (a libusb call
  // on the daemon or the bus at most): the fork waits for them.
  while (!KvAtomicCAS32(&gs_u4ManagerLock, 0, 1)) KvOsSleep(1);
  if (gs_manager) gs_manager->Lock();
}

void KvUsbDeviceManagerForkParent() {
  if (gs_manager) gs_manager->Unlock();
  ReleaseManagerLock();
}

void KvUsbDeviceManagerForkChild() {
  if (gs_manager) gs_manager->RenewLockInChild();
  // Only the forking thread exists in the child, so nobody competes for the word and a plain store
  // is enough.
  gs_u4ManagerLock = 0;
}

void KvUsbDeviceManagerRelease() {
  if (!TakeManagerLock()) return;
  // At a count of 0 the pointer is cleared, so the next create call builds a new manager.
  if (gs_manager && gs_manager->Release() == 0) gs_manager = nullptr;
  ReleaseManagerLock();
}

int LIBUSB_CALL KvUsbHotplugCallback(libusb_context* /*context*/, libusb_device* device,
                                     libusb_hotplug_event event, void* manager) {
  // Init converts the pointer to this base type before it passes through void*, and the cast back
  // must name exactly the same type.
  auto* owner = static_cast<KvUsb::CKvUsbDeviceManager*>(manager);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    KvUsbAddDevice(owner, device);
  } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
    KvUsbRemoveDevice(owner, device);
  }
  return 0;  // stay registered
}

void KvUsbAddDevice(KvUsb::CKvUsbDeviceManager* manager, libusb_device* device) {
  if (!manager || !device) return;
  manager->Lock();
  libusb_device_descriptor descriptor{};
  u8 ports[32];
  const bool readable = libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS;
  const u32 identity = (static_cast<u32>(descriptor.idVendor) << 16) | descriptor.idProduct;
  const int portCount = readable && manager->AllowedByAny(identity)
                            ? libusb_get_port_numbers(device, ports, sizeof ports)
                            : 0;
  // Covers an unreadable descriptor, an identity on no list, a libusb error (negative) and a
  // device without port numbers, such as a root hub (0).
  if (portCount <= 0) {
    manager->Unlock();
    return;
  }
  BlkUsbDevInfoTag info;
  std::memset(&info, 0, sizeof info);
  info.device = device;
  // One byte per port, from the root outwards, and at most eight of them, which fills 64 bits.
  for (int i = 0; i < portCount && i < 8; ++i) info.location = (info.location << 8) | ports[i];
  info.busNumber = libusb_get_bus_number(device);
  info.vendorId = descriptor.idVendor;
  info.productId = descriptor.idProduct;
  const u32 configs = descriptor.bNumConfigurations ? descriptor.bNumConfigurations : 1;
  // Goes through all configurations, not just the active one; an interface that recurs with the
  // same class and number is dropped by File as a duplicate.
  for (u32 c = 0; c < configs; ++c) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, static_cast<u8>(c), &config) != LIBUSB_SUCCESS || !config)
      continue;
    // A configuration without interfaces has no interface records to read.
    const u32 interfaces = config->interface ? config->bNumInterfaces : 0;
    for (u32 i = 0; i < interfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      if (interface.num_altsetting < 1 || !interface.altsetting) continue;
      // Only the first alternate setting decides the class and the endpoints.
      AddInterface(manager, info, interface.altsetting[0]);
    }
    libusb_free_config_descriptor(config);
  }
  manager->Unlock();
}

void KvUsbRemoveDevice(KvUsb::CKvUsbDeviceManager* manager, libusb_device* device) {
  if (manager && device) manager->Forget(device);
}
