// The three transport drivers (HID, CCID, mass storage) behind one table of
// eight operations per kind: each keeps one reference to the process-wide
// USB device manager between its init and its release.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"
#include "KvSafeStr.h"
#include "KvString.h"

namespace {

using KvUsb::IKvUsbDevice;
using KvUsb::IKvUsbDeviceManager;

// The device table's copy of the initialisation block.
std::mutex gs_initBlockMutex;
// Starts as all zeroes, so a driver init that comes before DevDriverSetInitBlock hands the manager
// a zeroed block.
BlkDevInitParamTag gs_initBlock{};  // guarded by gs_initBlockMutex

// Returns a copy made under the lock, so DriverInit can call into the manager without holding the
// mutex, and a set running at the same time falls wholly before or wholly after the copy.
BlkDevInitParamTag InitBlock() {
  std::lock_guard<std::mutex> lock(gs_initBlockMutex);
  return gs_initBlock;
}

// One driver: its kind, the interface class it lists, and its manager
// reference (set by init and cleared by release, from the device table's
// start and end).
struct Driver {
  u32 kind;
  u32 interfaceClass;
  u32 badHandle;  // result of check and close for a null handle or object
  // Null means the driver is not started, which enumerate, open and check answer with
  // KV_DEV_ERR_NOT_READY. They load the pointer without taking a manager reference of their own,
  // so they rely on the one init took staying in place until they return.
  std::atomic<IKvUsbDeviceManager*> manager{nullptr};
};

// The drivers differ in how they refuse a null handle: HID says there is no device, while the
// other two call it a bad argument.
Driver gs_hid{KV_DEV_KIND_HID, KV_USB_CLASS_HID, KV_DEV_ERR_NO_DEVICE};
Driver gs_ccid{KV_DEV_KIND_CCID, KV_USB_CLASS_CCID, KV_DEV_ERR_BAD_ARGUMENT};
Driver gs_scsi{KV_DEV_KIND_SCSI, KV_USB_CLASS_MASS_STORAGE, KV_DEV_ERR_BAD_ARGUMENT};

u32 DriverInit(Driver& driver) {
  const BlkDevInitParamTag block = InitBlock();
  IKvUsbDeviceManager* manager = driver.manager.load();
  if (!manager) {
    manager = KvUsbDeviceManagerCreate();
    if (!manager) return KV_DEV_ERR_NOT_READY;
    // A second init keeps the one reference it holds.
    IKvUsbDeviceManager* expected = nullptr;
    // When two threads init at once, both have created a reference by now. The loser's exchange
    // fails and writes the winner's pointer into expected; the loser gives its own reference back
    // and goes on with that pointer, so release still has exactly one to drop.
    if (!driver.manager.compare_exchange_strong(expected, manager)) {
      KvUsbDeviceManagerRelease();
      manager = expected;
    }
  }
  // Runs on every init, also when the manager was already there, so a later init passes on the
  // current block. A failure here keeps the reference, which DriverRelease then drops.
  return manager->Init(&block);
}

// The exchange takes the pointer out in one step, so two releases drop one reference between them.
// A release without an init does nothing and still returns KV_OK.
u32 DriverRelease(Driver& driver) {
  // The reference taken by init is the only one this driver drops.
  if (driver.manager.exchange(nullptr)) KvUsbDeviceManagerRelease();
  return KV_OK;
}

// A product id with bits 12 to 15 set lists only its interface 0.
bool ListedOnce(u32 identity) { return (identity & 0xF000u) == 0xF000u; }

// Walks the manager's objects of this driver's interface class and tells the callback about each
// one not skipped. The callback's result is ignored, so it cannot stop the listing. The path comes
// from an object released straight afterwards, so a callback that needs it later must copy it.
u32 DriverEnumerate(Driver& driver, DevDrvEnumCallback callback) {
  IKvUsbDeviceManager* manager = driver.manager.load();
  if (!manager) return KV_DEV_ERR_NOT_READY;
  if (!callback) return KV_DEV_ERR_BAD_ARGUMENT;
  IKvUsbDevice* objects[KV_USB_MAX_ENTRIES] = {};
  u32 count = KV_USB_MAX_ENTRIES;
  const u32 rv = manager->Enumerate(objects, &count, driver.interfaceClass);
  if (rv != KV_OK) return rv;
  // Count goes in as the capacity and comes back as the number found; the second bound keeps the
  // loop inside the array whatever comes back.
  for (u32 i = 0; i < count && i < KV_USB_MAX_ENTRIES; ++i) {
    IKvUsbDevice* object = objects[i];
    const u32 identity = object->GetId();
    // With identity 0x1234F001 the masked bits are 0xF000, so interface 1 is skipped and interface
    // 0 is listed. With 0x1234E001 they are 0xE000, and each interface is listed. The rule applies
    // to HID alone.
    const bool skipped = driver.kind == KV_DEV_KIND_HID && ListedOnce(identity) &&
                         object->GetInterface() != 0;
    if (!skipped) (void)callback(object->GetPath(), nullptr, identity, driver.kind);
    // Skipped objects are released too, since each entry carries a reference.
    object->Release();
  }
  return KV_OK;
}

// The object of a path with a reference for the caller.
u32 FindObject(Driver& driver, const char* path, IKvUsbDevice** object) {
  IKvUsbDeviceManager* manager = driver.manager.load();
  if (!manager) return KV_DEV_ERR_NOT_READY;
  *object = manager->OpenDevice(path);
  return *object ? KV_OK : KV_DEV_ERR_NO_DEVICE;
}

// Looks the device's path up again and compares addresses: the handle passes only while the
// manager still gives the very same object for that path. Another object found there counts as no
// device.
u32 DriverCheck(Driver& driver, IKvUsbDevice* device) {
  IKvUsbDeviceManager* manager = driver.manager.load();
  if (!manager) return KV_DEV_ERR_NOT_READY;
  if (!device) return driver.badHandle;
  IKvUsbDevice* found = manager->OpenDevice(device->GetPath());
  if (!found) return KV_DEV_ERR_NO_DEVICE;
  const bool same = found == device;
  found->Release();
  return same ? KV_OK : KV_DEV_ERR_NO_DEVICE;
}

// Opens the interface around one framing call.
template <typename Framing>
u32 WithOpenInterface(IKvUsbDevice* device, Framing framing) {
  // This extra reference keeps the object alive until after the Close, whatever the framing does.
  // If Open fails, the framing does not run and there is nothing to close.
  device->AddRef();
  u32 rv = device->Open();
  if (rv == KV_OK) {
    rv = framing();
    device->Close();
  }
  device->Release();
  return rv;
}

// A new zeroed handle on the object of a path, the object's reference its
// own.
template <typename Handle>
u32 OpenHandle(Driver& driver, const char* path, void** out, Handle** handle) {
  // Callers get KV_DEV_ERR_NOT_READY before their arguments are looked at. On any failure *out is
  // left as it was.
  if (!driver.manager.load()) return KV_DEV_ERR_NOT_READY;
  if (!path || !out) return KV_DEV_ERR_BAD_ARGUMENT;
  IKvUsbDevice* object = nullptr;
  const u32 rv = FindObject(driver, path, &object);
  if (rv != KV_OK) return rv;
  *handle = new (std::nothrow) Handle;
  if (!*handle) {
    // No handle exists to own the reference FindObject took, so it goes back here.
    object->Release();
    return KV_DEV_ERR_NO_MEMORY;
  }
  // Zeroing means that a new handle has no resynchronisation pending and no function pointers set.
  // It needs Handle to stay a plain struct, because a member with a constructor would be
  // overwritten.
  std::memset(*handle, 0, sizeof **handle);
  (*handle)->device = object;
  *out = *handle;
  return KV_OK;
}

// The void pointer carries no type, so Handle must be the type the handle was opened with; the
// wrappers below pair each driver with its own.
template <typename Handle>
u32 CloseHandle(Driver& driver, void* opaque) {
  auto* handle = static_cast<Handle*>(opaque);
  if (!handle || !handle->device) return driver.badHandle;
  // Must come before the wipe, which also clears the device pointer.
  handle->device->Release();
  KvMemSafeClear(handle, sizeof *handle);  // the HID handle's transport-session key
  delete handle;
  return KV_OK;
}

// A null handle is passed on as a null device, so DriverCheck picks the answer:
// KV_DEV_ERR_NOT_READY before init, the driver's badHandle after it.
template <typename Handle>
u32 CheckHandle(Driver& driver, void* opaque) {
  auto* handle = static_cast<Handle*>(opaque);
  return DriverCheck(driver, handle ? handle->device : nullptr);
}

}  // namespace

// Returns with the mutex held, so DevDriverForkRelease must follow on the same thread, with no
// driver init or block change on that thread in between. Held across a fork, it keeps the child
// from inheriting a half-written block or a mutex locked by a thread the child does not have.
void DevDriverForkPrepare() { gs_initBlockMutex.lock(); }
void DevDriverForkRelease() { gs_initBlockMutex.unlock(); }

// A null block resets the copy to zeroes. Drivers already started see the change only at their
// next init.
void DevDriverSetInitBlock(const BlkDevInitParamTag* block) {
  std::lock_guard<std::mutex> lock(gs_initBlockMutex);
  if (block) {
    gs_initBlock = *block;
  } else {
    std::memset(&gs_initBlock, 0, sizeof gs_initBlock);
  }
}

// The runtime's parser: both markers, four hexadecimal digits each, read
// inside the path only.
u32 DevParseVidPid(const char* path, u32* identity) {
  if (!path || !identity) return KV_DEV_ERR_BAD_ARGUMENT;
  u32 value = 0;
  // Parsing into a local leaves *identity untouched on failure.
  if (!KvGetVidPidFromName(path, &value)) return 0xFFFFFFFFu;
  *identity = value;
  return KV_OK;
}

// The table is zeroed first, so an unknown kind leaves null pointers behind. The entries below are
// positional and must keep the order of the struct's fields.
u32 DevGetDriverOps(u32 kind, BlkDevDriverOpsTag* ops) {
  if (!ops) return KV_DEV_ERR_BAD_ARGUMENT;
  std::memset(ops, 0, sizeof *ops);
  switch (kind) {
    case KV_DEV_KIND_HID:
      *ops = {HidDrvInit,  HidDrvRelease, HidDrvEnumerate, HidDrvOpen,
              HidDrvCheck, HidDrvClose,   HidDrvTransmit,  HidDrvTransmitEx};
      return KV_OK;
    case KV_DEV_KIND_CCID:
      *ops = {CcidDrvInit,  CcidDrvRelease, CcidDrvEnumerate, CcidDrvOpen,
              CcidDrvCheck, CcidDrvClose,   CcidDrvTransmit,  CcidDrvTransmitEx};
      return KV_OK;
    case KV_DEV_KIND_SCSI:
      *ops = {ScsiDrvInit,  ScsiDrvRelease, ScsiDrvEnumerate, ScsiDrvOpen,
              ScsiDrvCheck, ScsiDrvClose,   ScsiDrvTransmit,  ScsiDrvTransmitEx};
      return KV_OK;
    default:
      return KV_DEV_ERR_BAD_ARGUMENT;
  }
}

// HID.

u32 HidDrvInit(void) { return DriverInit(gs_hid); }
u32 HidDrvRelease(void) { return DriverRelease(gs_hid); }
u32 HidDrvEnumerate(DevDrvEnumCallback callback) { return DriverEnumerate(gs_hid, callback); }

u32 HidDrvOpen(const char* path, u32 deviceClass, void** handle) {
  u32 identity = 0;
  // Only the form of the path matters here; the identity is not used further. Without a manager or
  // a path the test is skipped, and OpenHandle gives the matching error.
  if (gs_hid.manager.load() && path && DevParseVidPid(path, &identity) != KV_OK)
    return KV_DEV_ERR_BAD_ARGUMENT;
  BlkDevHidHandleTag* hid = nullptr;
  const u32 rv = OpenHandle(gs_hid, path, handle, &hid);
  if (rv != KV_OK) return rv;
  // Read again at each transmit, drain and resynchronisation: 1 selects the class 1 framing, any
  // other value the packeted one.
  hid->deviceClass = deviceClass;
  hid->writeReport = HidWriteReport;
  hid->readReport = HidReadReport;
  return KV_OK;
}

u32 HidDrvCheck(void* handle) { return CheckHandle<BlkDevHidHandleTag>(gs_hid, handle); }
u32 HidDrvClose(void* handle) { return CloseHandle<BlkDevHidHandleTag>(gs_hid, handle); }

u32 HidDrvTransmit(void* handle, u32 protocol, const u8* command, u32 length, u8* answer,
                   u32* answerLength) {
  auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
  if (!hid || !hid->device) return KV_DEV_ERR_BAD_ARGUMENT;
  return WithOpenInterface(hid->device, [&] {
    return hid->deviceClass == 1
               ? HidTransmitClass1(hid, protocol, command, length, answer, answerLength)
               : HidTransmitPacketed(hid, protocol, command, length, answer, answerLength);
  });
}

// Sends a null command of length 0 through the normal path and leaves its meaning to the framing.
u32 HidDrvTransmitEx(void* handle, u8* answer, u32* answerLength) {
  return HidDrvTransmit(handle, 0, nullptr, 0, answer, answerLength);
}

u32 HidWriteReport(IKvUsbDevice* object, u8* report, u32 length) {
  if (!object) return KV_DEV_ERR_NO_DEVICE;
  // Only the low 16 bits of the length count: 0x10040 is written as 0x40 bytes. The last argument
  // is a timeout in milliseconds.
  return object->Write(report, length & 0xFFFFu, 3000);
}

u32 HidReadReport(IKvUsbDevice* object, u8* report, u32 length) {
  if (!object) return KV_DEV_ERR_NO_DEVICE;
  u32 size = length & 0xFFFFu;
  // The number of bytes read ends up in the local size and goes no further; the caller learns only
  // the result code.
  return object->Read(report, &size, 3000);
}

// CCID.

u32 CcidDrvInit(void) { return DriverInit(gs_ccid); }
u32 CcidDrvRelease(void) { return DriverRelease(gs_ccid); }
u32 CcidDrvEnumerate(DevDrvEnumCallback callback) { return DriverEnumerate(gs_ccid, callback); }

// The device class is ignored, and beyond the device pointer the handle needs nothing but zeroes.
u32 CcidDrvOpen(const char* path, u32 /*deviceClass*/, void** handle) {
  BlkDevCcidHandleTag* ccid = nullptr;
  return OpenHandle(gs_ccid, path, handle, &ccid);
}

u32 CcidDrvCheck(void* handle) { return CheckHandle<BlkDevCcidHandleTag>(gs_ccid, handle); }
u32 CcidDrvClose(void* handle) { return CloseHandle<BlkDevCcidHandleTag>(gs_ccid, handle); }

u32 CcidDrvTransmit(void* handle, u32 /*protocol*/, const u8* command, u32 length, u8* answer,
                    u32* answerLength) {
  auto* ccid = static_cast<BlkDevCcidHandleTag*>(handle);
  if (!ccid || !ccid->device) return KV_DEV_ERR_BAD_ARGUMENT;
  return WithOpenInterface(ccid->device, [&] {
    return CcidTransceive(ccid, command, length, answer, answerLength);
  });
}

// CcidTransceive takes the null command as a power-on, so the answer is the card's
// answer-to-reset. DevSlotControl gets here through the operations table.
u32 CcidDrvTransmitEx(void* handle, u8* answer, u32* answerLength) {
  return CcidDrvTransmit(handle, 0, nullptr, 0, answer, answerLength);
}

// Mass storage.

u32 ScsiDrvInit(void) { return DriverInit(gs_scsi); }
u32 ScsiDrvRelease(void) { return DriverRelease(gs_scsi); }
u32 ScsiDrvEnumerate(DevDrvEnumCallback callback) { return DriverEnumerate(gs_scsi, callback); }

u32 ScsiDrvOpen(const char* path, u32 deviceClass, void** handle) {
  BlkDevScsiHandleTag* scsi = nullptr;
  const u32 rv = OpenHandle(gs_scsi, path, handle, &scsi);
  if (rv != KV_OK) return rv;
  scsi->deviceClass = deviceClass;
  scsi->bulkOut = ScsiBulkOut;
  scsi->bulkIn = ScsiBulkIn;
  // Chosen once, at open, unlike HID. Class 5 still opens, and its exchanges then go to
  // ScsiTransmitUnsupported.
  scsi->framing = deviceClass == 2   ? ScsiTransmitClass2
                  : deviceClass == 5 ? ScsiTransmitUnsupported
                                     : ScsiTransmitGeneric;
  return KV_OK;
}

u32 ScsiDrvCheck(void* handle) { return CheckHandle<BlkDevScsiHandleTag>(gs_scsi, handle); }
u32 ScsiDrvClose(void* handle) { return CloseHandle<BlkDevScsiHandleTag>(gs_scsi, handle); }

u32 ScsiDrvTransmit(void* handle, u32 /*protocol*/, const u8* command, u32 length, u8* answer,
                    u32* answerLength) {
  auto* scsi = static_cast<BlkDevScsiHandleTag*>(handle);
  if (!scsi || !scsi->device || !scsi->bulkOut || !scsi->bulkIn || !scsi->framing)
    return KV_DEV_ERR_BAD_ARGUMENT;
  return WithOpenInterface(scsi->device, [&] {
    return scsi->framing(scsi, command, length, answer, answerLength);
  });
}

u32 ScsiDrvTransmitEx(void* handle, u8* answer, u32* answerLength) {
  return ScsiDrvTransmit(handle, 0, nullptr, 0, answer, answerLength);
}

// Reads away what an earlier exchange left and counts it in *dropped. For CCID, two stale answers
// followed by a timeout give 2, and the reading stops after eight tries. The kind must be the one
// the handle was opened with, as the casts are unchecked.
u32 DevDrainHandle(u32 kind, void* handle, u32* dropped) {
  if (!handle || !dropped) return KV_DEV_ERR_BAD_ARGUMENT;
  *dropped = 0;
  switch (kind) {
    case KV_DEV_KIND_HID: {
      auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
      if (!hid->device) return KV_DEV_ERR_BAD_ARGUMENT;
      return WithOpenInterface(hid->device, [&] {
        return hid->deviceClass == 1 ? HidDrainClass1(hid, dropped) : HidDrainPacketed(hid, dropped);
      });
    }
    case KV_DEV_KIND_CCID: {
      auto* ccid = static_cast<BlkDevCcidHandleTag*>(handle);
      if (!ccid->device) return KV_DEV_ERR_BAD_ARGUMENT;
      return WithOpenInterface(ccid->device, [&] { return CcidDrain(ccid->device, dropped); });
    }
    case KV_DEV_KIND_SCSI: {
      auto* scsi = static_cast<BlkDevScsiHandleTag*>(handle);
      if (!scsi->device) return KV_DEV_ERR_BAD_ARGUMENT;
      return WithOpenInterface(scsi->device, [&] { return ScsiDrain(scsi, dropped); });
    }
    default:
      return KV_DEV_ERR_BAD_ARGUMENT;
  }
}

u32 DevResyncHandle(u32 kind, void* handle) {
  if (!handle) return KV_DEV_ERR_BAD_ARGUMENT;
  u32 dropped = 0;
  // A resync that succeeds also ends what the handle's own last exchange
  // left part way.
  switch (kind) {
    case KV_DEV_KIND_HID: {
      auto* hid = static_cast<BlkDevHidHandleTag*>(handle);
      if (!hid->device) return KV_DEV_ERR_BAD_ARGUMENT;
      // Class 1 is resynchronised by draining; the count is needed only for the call.
      if (hid->deviceClass == 1)
        return WithOpenInterface(hid->device, [&] { return HidDrainClass1(hid, &dropped); });
      return WithOpenInterface(hid->device, [&] {
        return kvdev::ResyncNow(&hid->resyncPending, [&] { return HidResyncPacketed(hid); });
      });
    }
    case KV_DEV_KIND_CCID:
    case KV_DEV_KIND_SCSI: {
      // The reset drops whatever the device held: nothing is left to drain.
      IKvUsbDevice* device = DevHandleDevice(kind, handle);
      if (!device) return KV_DEV_ERR_BAD_ARGUMENT;
      // Points into the handle itself, so ResyncNow works on the same flag that CcidTransceive
      // consults before its next command and that DevHandleResyncPending reports.
      u32* pending = kind == KV_DEV_KIND_CCID
                         ? &static_cast<BlkDevCcidHandleTag*>(handle)->resyncPending
                         : &static_cast<BlkDevScsiHandleTag*>(handle)->resyncPending;
      // If the interface does not open, neither the reset nor ResyncNow runs, and the pending flag
      // stays as it was.
      return WithOpenInterface(device, [&] {
        return kvdev::ResyncNow(pending, [&] { return device->ResetTransport(); });
      });
    }
    default:
      return KV_DEV_ERR_BAD_ARGUMENT;
  }
}

// MarkedExchange asks this after each exchange and, on 1, raises KV_DEV_SLOT_RESYNC for the other
// processes. A null handle or an unknown kind counts as nothing pending.
u32 DevHandleResyncPending(u32 kind, const void* handle) {
  if (!handle) return 0;
  switch (kind) {
    case KV_DEV_KIND_HID: return static_cast<const BlkDevHidHandleTag*>(handle)->resyncPending ? 1 : 0;
    case KV_DEV_KIND_CCID: return static_cast<const BlkDevCcidHandleTag*>(handle)->resyncPending ? 1 : 0;
    case KV_DEV_KIND_SCSI: return static_cast<const BlkDevScsiHandleTag*>(handle)->resyncPending ? 1 : 0;
    default: return 0;
  }
}

// The pointer is borrowed: no reference is added, so a caller that keeps it past the handle's life
// must call AddRef, as DevHoldInterface does.
KvUsb::IKvUsbDevice* DevHandleDevice(u32 kind, void* handle) {
  if (!handle) return nullptr;
  switch (kind) {
    case KV_DEV_KIND_HID: return static_cast<BlkDevHidHandleTag*>(handle)->device;
    case KV_DEV_KIND_CCID: return static_cast<BlkDevCcidHandleTag*>(handle)->device;
    case KV_DEV_KIND_SCSI: return static_cast<BlkDevScsiHandleTag*>(handle)->device;
    default: return nullptr;
  }
}

// The opening half of WithOpenInterface, for a caller that needs the interface open across several
// calls. On success *held carries one reference and one open, both given back by
// DevReleaseInterface; on failure it is null, unless held itself was null.
u32 DevHoldInterface(u32 kind, void* handle, IKvUsbDevice** held) {
  if (!held) return KV_DEV_ERR_BAD_ARGUMENT;
  *held = nullptr;
  IKvUsbDevice* device = DevHandleDevice(kind, handle);
  if (!device) return KV_DEV_ERR_BAD_ARGUMENT;
  device->AddRef();
  const u32 rv = device->Open();
  if (rv != KV_OK) {
    device->Release();
    return rv;
  }
  *held = device;
  return KV_OK;
}

void DevReleaseInterface(IKvUsbDevice* held) {
  // Lets the result of a failed hold be passed in unchanged.
  if (!held) return;
  (void)held->Close();
  // Comes after the Close, since this may be the last reference to the object.
  held->Release();
}
