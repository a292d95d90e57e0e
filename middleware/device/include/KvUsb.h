// USB device objects and the process-wide device manager over libusb 1.0.
// The manager files the token interfaces that libusb's hot-plug reports
// (taken up on the caller's thread whenever the table is read); each device
// object knows its paths and identity and moves bytes in the way of its
// interface class: HID feature reports, CCID bulk messages or raw bulk
// transfers for mass storage.
//
// Lock order: the manager's creation spin word, then the manager's mutex;
// libusb's own locks lie below both.
#ifndef KV_USB_H
#define KV_USB_H

#include <libusb.h>

#include <atomic>

#include "KvDevTypes.h"
#include "KvIpc.h"

// Largest HID report and CCID message the objects move.
#define KV_USB_MAX_MESSAGE 4112u
#define KV_USB_PATH_SIZE 4096u
// Table size of the manager.
#define KV_USB_MAX_ENTRIES 32u

typedef struct BlkUsbDevInfoTag {
  libusb_device* device;         // null: the record describes nothing
  libusb_device_handle* handle;  // null unless the interface is open
  u64 location;                  // port numbers, outermost first, one byte each
  u32 busNumber;
  u32 interfaceClass;
  char physicalPath[KV_USB_PATH_SIZE];
  char path[KV_USB_PATH_SIZE];
  u8 interfaceNumber;
  u8 reserved;
  u8 bulkOut;
  u8 bulkIn;
  u16 vendorId;
  u16 productId;
} BlkUsbDevInfoTag;

namespace KvUsb {

class IKvRef {
 public:
  virtual ~IKvRef() = default;
  virtual u32 AddRef() = 0;
  virtual u32 Release() = 0;
  virtual u32 GetObjedtId() = 0;
};

// Reference count starting at 0; the object deletes itself when the count
// returns to 0. Object ids come from one process-wide counter.
class CKvRef : public virtual IKvRef {
 public:
  CKvRef();
  u32 AddRef() override;
  u32 Release() override;
  u32 GetObjedtId() override { return objectId_; }

 private:
  volatile u32 refCount_ = 0;  // atomic
  u32 objectId_;
};

class IKvUsbDevice : public virtual IKvRef {
 public:
  virtual u32 SetInfo(const BlkUsbDevInfoTag* info) = 0;
  virtual const char* GetPath() = 0;
  virtual const char* GetPhysicalPath() = 0;
  virtual u32 GetId() = 0;
  virtual u32 GetInterface() = 0;
  virtual u64 GetLocation() = 0;
  virtual u32 GetBusNumber() = 0;
  virtual u32 GetInterfaceClass() = 0;
  // Open and Close are counted: the interface stays claimed until the
  // Close of the first Open. An interface that another opener holds is
  // waited for (DevSetClaimWait), then 0xE060100A.
  virtual u32 Open() = 0;
  virtual u32 Close() = 0;
  // In a child forked without exec: forgets the open handle and claim that
  // the parent held at the fork, without touching them (they are the
  // parent's), so that the child's own exchanges claim the interface anew.
  virtual void Disown() = 0;
  // Whether a wait for an interface that another opener held ran out the
  // whole bound and no claim has been had since (the claims then try once).
  virtual bool WaitedOut() = 0;
  // Marks the object so, as though its own wait had run out: this process
  // waited for the slot's lock while the holder's wait for the other user
  // ran out, and that wait was the other user's too.
  virtual void NoteWaitedOut() = 0;
  virtual u32 Write(const u8* data, u32 length, u32 timeoutMs) = 0;
  virtual u32 Read(u8* buffer, u32* length, u32 timeoutMs) = 0;
  // The interface class's own recovery of its transport, on the open
  // interface: CCID's abort (the ABORT request and PC_to_RDR_Abort of one
  // sequence number, answered by the slot's status), mass storage's reset
  // recovery (the Bulk-Only Mass Storage Reset request, then a clear of both
  // bulk endpoints' halts); after either the device waits for a new message
  // or command wrapper. KV_ERR_NOT_SUPPORTED for a class without one (HID,
  // whose framing resynchronises by itself).
  virtual u32 ResetTransport() = 0;
};

// The common part of the three classes. The handle in the record and the
// count of opens are used only by the holder of the slot's mutex, which
// serialises exchanges (and keeps the interface open across its own, see
// DevSlotClaimForHolder).
class CKvUsbDevice : public IKvUsbDevice, public virtual CKvRef {
 public:
  CKvUsbDevice();
  ~CKvUsbDevice() override;
  // AddRef and Release also take and drop a libusb reference on the device.
  u32 AddRef() override;
  u32 Release() override;
  u32 SetInfo(const BlkUsbDevInfoTag* info) override;
  const char* GetPath() override;
  const char* GetPhysicalPath() override;
  u32 GetId() override;
  u32 GetInterface() override;
  u64 GetLocation() override;
  u32 GetBusNumber() override;
  u32 GetInterfaceClass() override;
  u32 Open() override;
  u32 Close() override;
  void Disown() override;
  bool WaitedOut() override;
  void NoteWaitedOut() override;

 protected:
  // One bulk transfer; a failed one has its endpoint's halt cleared.
  u32 BulkTransfer(u8 endpoint, u8* data, u32 length, u32* transferred, u32 timeoutMs);
  BlkUsbDevInfoTag info_;

 private:
  void Shut();
  // Claims the interface on the open handle, waiting while another opener
  // holds it; the libusb result.
  int Claim(libusb_device_handle* handle);
  u32 opens_ = 0;  // Opens not yet closed
  // The turn of the other opener: when this object had to wait for the
  // interface lately (contendedAt_), its next claim after a release of its
  // own (releasedAt_) waits a moment first, so that the waiter, which only
  // polls, gets the interface between two of this process's claims. Ticks
  // of KvOsGetTickCount.
  bool contended_ = false;
  u32 contendedAt_ = 0;
  u32 releasedAt_ = 0;
  // A wait for the interface ran out the whole bound, and no claim has been
  // had since: the next claims try once instead of waiting the bound again,
  // so that the rest of the call and the calls that end the work (a logout,
  // a close, C_Finalize) fail at once; the first claim had clears it. Set
  // also for a wait of another process of the user that this process waited
  // behind (NoteWaitedOut), under the slot's lock. The claims, which may
  // come outside a lock period, read, set and clear it too: the atomic
  // makes that safe.
  std::atomic<bool> waitedOut_{false};
  // A forked child's copy of the parent's open handle (Disown), kept and
  // never used.
  libusb_device_handle* inherited_ = nullptr;
};

class CKvUsbDeviceHid : public CKvUsbDevice {
 public:
  u32 Write(const u8* report, u32 length, u32 timeoutMs) override;
  u32 Read(u8* report, u32* length, u32 timeoutMs) override;
  u32 ResetTransport() override { return KV_ERR_NOT_SUPPORTED; }
};

class CKvUsbDeviceCcid : public CKvUsbDevice {
 public:
  u32 Write(const u8* data, u32 length, u32 timeoutMs) override;
  u32 Read(u8* buffer, u32* length, u32 timeoutMs) override;
  u32 ResetTransport() override;

 private:
  u8 NextSequence();
  // Every message of the handle gets the next sequence number, from a
  // random start; its answer must carry it.
  bool numbered_ = false;
  u8 sequence_ = 0;
  u8 awaited_ = 0;
};

class CKvUsbDeviceScsi : public CKvUsbDevice {
 public:
  u32 Write(const u8* data, u32 length, u32 timeoutMs) override;
  u32 Read(u8* buffer, u32* length, u32 timeoutMs) override;
  u32 ResetTransport() override;
};

class IKvUsbDeviceManager : public virtual IKvRef {
 public:
  virtual u32 Init(const BlkDevInitParamTag* block) = 0;
  virtual u32 Shutdown() = 0;
  virtual u32 Reinit(const BlkDevInitParamTag* block) = 0;
  virtual u32 Suspend() = 0;
  // objects has room for *count (at least 32) pointers; each object handed
  // out carries a reference for the caller.
  virtual u32 Enumerate(IKvUsbDevice** objects, u32* count, u32 interfaceClass) = 0;
  // The object whose path equals path ignoring case, with a reference; null
  // when none does.
  virtual IKvUsbDevice* OpenDevice(const char* path) = 0;
};

}  // namespace KvUsb

typedef struct BlkUsbDevEntryTag {
  libusb_device* device;
  u64 location;
  u8 busNumber;
  u32 interfaceClass;
  u8 interfaceNumber;
  KvUsb::IKvUsbDevice* object;  // null: the entry is free
} BlkUsbDevEntryTag;

namespace KvUsb {

class CKvUsbDeviceManager : public IKvUsbDeviceManager, public virtual CKvRef {
 public:
  CKvUsbDeviceManager();
  ~CKvUsbDeviceManager() override;
  bool ok() const { return mutex_ != nullptr; }
  u32 Shutdown() override;
  u32 Reinit(const BlkDevInitParamTag* block) override { return Init(block); }
  u32 Enumerate(IKvUsbDevice** objects, u32* count, u32 interfaceClass) override;
  IKvUsbDevice* OpenDevice(const char* path) override;

  // Used by the hot-plug handling.
  void Lock();
  void Unlock();
  // In a forked child: the mutex unheld (see KvMutexRenewInChild).
  void RenewLockInChild() { (void)KvMutexRenewInChild(mutex_); }
  // Some entry of any allow list matches the identity.
  bool AllowedByAny(u32 identity);
  // The identity matches the allow list of the interface class (3, 11, 8);
  // false for any other class.
  bool AllowedForClass(u32 interfaceClass, u32 identity);
  // Files a new object (holding one reference) unless its interface is
  // filed already or the table is full; the object is released then.
  void File(IKvUsbDevice* object, libusb_device* device);
  // Releases and frees every entry of the device.
  void Forget(libusb_device* device);

 protected:
  // Takes the lists of an initialisation block as Init's steps 1 to 4 do.
  static u32 PrepareLists(const BlkDevInitParamTag* block, BlkDevIdListTag lists[KV_DEV_LIST_COUNT]);
  void ReleaseAll();

  BlkDevIdListTag allow_[KV_DEV_LIST_COUNT];  // guarded by mutex_
  KV_HANDLE mutex_ = nullptr;                // re-entrant for its holder
  BlkUsbDevEntryTag table_[KV_USB_MAX_ENTRIES];  // guarded by mutex_
};

class CKvUsbDeviceManagerOS : public CKvUsbDeviceManager {
 public:
  ~CKvUsbDeviceManagerOS() override;
  u32 Init(const BlkDevInitParamTag* block) override;
  u32 Shutdown() override;
  u32 Suspend() override { return 0; }
  u32 Enumerate(IKvUsbDevice** objects, u32* count, u32 interfaceClass) override;
  IKvUsbDevice* OpenDevice(const char* path) override;

 private:
  // Runs the hot-plug callbacks of everything that happened since the last
  // call, on this thread. Caller holds the mutex.
  void TakeUpEvents();

  libusb_context* context_ = nullptr;  // guarded by mutex_
  libusb_hotplug_callback_handle callback_ = 0;  // guarded by mutex_
};

}  // namespace KvUsb

// The process-wide manager with a reference for the caller; null when the
// creation lock cannot be taken or the manager cannot be built.
KvUsb::IKvUsbDeviceManager* KvUsbDeviceManagerCreate();
// Drops one reference; the last one forgets the manager.
void KvUsbDeviceManagerRelease();

// Fork steps of the manager (the device table adds them in its lock order):
// prepare takes the creation spin word and the manager's mutex, so that the
// child's copy of the table is whole; parent releases them; child makes the
// mutex anew and frees the word.
void KvUsbDeviceManagerForkPrepare();
void KvUsbDeviceManagerForkParent();
void KvUsbDeviceManagerForkChild();

int LIBUSB_CALL KvUsbHotplugCallback(libusb_context* context, libusb_device* device,
                                     libusb_hotplug_event event, void* manager);
void KvUsbAddDevice(KvUsb::CKvUsbDeviceManager* manager, libusb_device* device);
void KvUsbRemoveDevice(KvUsb::CKvUsbDeviceManager* manager, libusb_device* device);

// The device-layer code of a libusb result; direction 1 writing, 0 reading.
// *failed becomes 1 for any failure, 0 for success.
u32 KvUsbMapError(KvUsb::IKvUsbDevice* object, int result, u32 direction, u8* failed);

#endif
