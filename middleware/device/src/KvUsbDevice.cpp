// USB device objects: reference counting, identity and paths, opening and
// closing the interface, and the mapping of libusb results.
#include <climits>
#include <cstring>

#include "KvCore.h"
#include "KvDevExchange.h"
#include "KvDevSlot.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "KvUsb.h"

namespace KvUsb {

namespace {

volatile u32 gs_u4NextObjectId = 0;  // atomic

// Products of this maker whose interface 0 carries a kernel driver to detach
// whatever interface is opened.
bool DetachesInterfaceZero(const BlkUsbDevInfoTag& info) {
  return info.vendorId == KV_USB_MAKER_VENDOR_ID &&
         (info.productId == 0x1004 || info.productId == 0xD001);
}

constexpr u32 kOpenRetries = 10;
constexpr u32 kOpenRetryPauseMs = 50;

// Waiting for an interface that another opener holds: how often the claim
// is tried again, and how long a claim that had to wait lately lets pass
// after its own release before it claims again (longer than a poll, so that
// a waiter's next try falls in it), for a while after the last wait.
constexpr u32 kClaimPollMs = 2;
constexpr u32 kClaimTurnMs = 10;
constexpr u32 kContendedForMs = 2000;

// This thread's longest wait for a held interface (DevSetClaimWait).
thread_local u32 t_claimWaitMs = KV_DEV_CLAIM_WAIT_BOUND;
// The claim of a lock's holder on this thread (DevSetClaimShare).
thread_local const BlkDevClaimShareTag* t_claimShare = nullptr;

u32 ClaimWaitMs() {
  return t_claimWaitMs == KV_DEV_CLAIM_WAIT_BOUND ? kvdev::OverallWaitLimit() : t_claimWaitMs;
}

}  // namespace

CKvRef::CKvRef() : objectId_(KvAtomicAdd32(&gs_u4NextObjectId, 1) + 1) {}

u32 CKvRef::AddRef() { return KvAtomicAdd32(&refCount_, 1) + 1; }

u32 CKvRef::Release() {
  const u32 left = KvAtomicSub32(&refCount_, 1) - 1;
  if (left == 0) delete this;
  return left;
}

CKvUsbDevice::CKvUsbDevice() { std::memset(&info_, 0, sizeof info_); }

CKvUsbDevice::~CKvUsbDevice() { Shut(); }

u32 CKvUsbDevice::AddRef() {
  if (info_.device) libusb_ref_device(info_.device);
  return CKvRef::AddRef();
}

u32 CKvUsbDevice::Release() {
  // The libusb reference goes after the object, whose destructor may still
  // close a handle on the device.
  libusb_device* device = info_.device;
  const u32 left = CKvRef::Release();
  if (device) libusb_unref_device(device);
  return left;
}

u32 CKvUsbDevice::SetInfo(const BlkUsbDevInfoTag* info) {
  if (!info || !info->device) return 0;
  std::memcpy(&info_, info, sizeof info_);
  return 1;
}

const char* CKvUsbDevice::GetPath() { return info_.device ? info_.path : ""; }

const char* CKvUsbDevice::GetPhysicalPath() { return info_.device ? info_.physicalPath : ""; }

u32 CKvUsbDevice::GetId() {
  return info_.device ? (static_cast<u32>(info_.vendorId) << 16) | info_.productId : 0;
}

u32 CKvUsbDevice::GetInterface() { return info_.device ? info_.interfaceNumber : 0; }

u64 CKvUsbDevice::GetLocation() { return info_.device ? info_.location : 0; }

u32 CKvUsbDevice::GetBusNumber() { return info_.device ? info_.busNumber : 0; }

u32 CKvUsbDevice::GetInterfaceClass() { return info_.device ? info_.interfaceClass : 0; }

u32 CKvUsbDevice::Open() {
  if (!info_.device) return KV_DEV_ERR_NO_DEVICE;
  // A second Open on an open object keeps the one handle and claim.
  if (info_.handle) {
    ++opens_;
    return KV_OK;
  }
  if (contended_) {
    const u32 now = KvOsGetTickCount();
    if (now - contendedAt_ >= kContendedForMs) {
      contended_ = false;
    } else if (now - releasedAt_ < kClaimTurnMs) {
      KvOsSleep(kClaimTurnMs - (now - releasedAt_));
    }
  }
  libusb_device_handle* handle = nullptr;
  int rc = libusb_open(info_.device, &handle);
  // A device that has left cannot be opened again: only other failures (a
  // node whose rights are still being set after the plug) are tried again,
  // so that a caller meeting a pull does not sleep through the retries.
  for (u32 retry = 0; rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NO_DEVICE && retry < kOpenRetries;
       ++retry) {
    if (handle) libusb_close(handle);
    handle = nullptr;
    KvOsSleep(kOpenRetryPauseMs);
    rc = libusb_open(info_.device, &handle);
  }
  if (rc != LIBUSB_SUCCESS) {
    if (handle) libusb_close(handle);
    return KV_DEV_ERR_OPEN;
  }
  if (DetachesInterfaceZero(info_) && libusb_kernel_driver_active(handle, 0) == 1)
    libusb_detach_kernel_driver(handle, 0);
  if (libusb_kernel_driver_active(handle, info_.interfaceNumber) == 1)
    libusb_detach_kernel_driver(handle, info_.interfaceNumber);
  if (Claim(handle) != LIBUSB_SUCCESS) {
    libusb_close(handle);
    return KV_DEV_ERR_OPEN;
  }
  info_.handle = handle;
  opens_ = 1;
  return KV_OK;
}

u32 CKvUsbDevice::Close() {
  if (opens_ > 1) {
    --opens_;
    return KV_OK;
  }
  Shut();
  return KV_OK;
}

// Another opener of the interface is, on this system, another user's process
// in an exchange or a lock period (one user's processes meet under the slot's
// lock and never claim over each other): its end, or its death, frees the
// interface. The wait is bounded all the same: a process may keep a lock
// period open for ever.
int CKvUsbDevice::Claim(libusb_device_handle* handle) {
  int rc = libusb_claim_interface(handle, info_.interfaceNumber);
  if (rc != LIBUSB_ERROR_BUSY) {
    if (rc == LIBUSB_SUCCESS) waitedOut_ = false;
    return rc;
  }
  const bool wholeBound = t_claimWaitMs == KV_DEV_CLAIM_WAIT_BOUND;
  u32 limit = waitedOut_ ? 0 : ClaimWaitMs();
  // The bound is the call's: what its lock period waited for the lock behind
  // holders that waited for the other user comes off it, and its siblings
  // behind it see this wait on the record's watch.
  const BlkDevClaimShareTag* const share = t_claimShare;
  if (share && wholeBound) limit = limit > share->spentMs ? limit - share->spentMs : 0;
  if (share) DevClaimWatchRun(share->watch, 1);
  const kvdev::WaitClock clock;
  while (rc == LIBUSB_ERROR_BUSY && !clock.Expired(limit)) {
    clock.SleepWithin(kClaimPollMs, limit);
    rc = libusb_claim_interface(handle, info_.interfaceNumber);
  }
  if (share) DevClaimWatchRun(share->watch, 0);
  contended_ = true;
  contendedAt_ = KvOsGetTickCount();
  if (rc == LIBUSB_SUCCESS)
    waitedOut_ = false;
  else if (rc == LIBUSB_ERROR_BUSY && wholeBound)
    waitedOut_ = true;
  return rc;
}

bool CKvUsbDevice::WaitedOut() { return waitedOut_; }

void CKvUsbDevice::NoteWaitedOut() { waitedOut_ = true; }

void CKvUsbDevice::Disown() {
  inherited_ = info_.handle;
  info_.handle = nullptr;
  opens_ = 0;
}

void CKvUsbDevice::Shut() {
  // A device that has left refuses the release: the handle is closed all
  // the same.
  if (info_.handle) {
    libusb_release_interface(info_.handle, info_.interfaceNumber);
    libusb_close(info_.handle);
    info_.handle = nullptr;
    releasedAt_ = KvOsGetTickCount();
  }
  opens_ = 0;
}

u32 CKvUsbDevice::BulkTransfer(u8 endpoint, u8* data, u32 length, u32* transferred, u32 timeoutMs) {
  if (transferred) *transferred = 0;
  if (length > static_cast<u32>(INT_MAX)) return KV_DEV_ERR_BAD_ARGUMENT;
  int moved = 0;
  const int rc = libusb_bulk_transfer(info_.handle, endpoint, data, static_cast<int>(length), &moved,
                                      timeoutMs);
  if (transferred) *transferred = moved > 0 ? static_cast<u32>(moved) : 0;
  if (rc == LIBUSB_SUCCESS) return KV_OK;
  libusb_clear_halt(info_.handle, endpoint);
  u8 failed = 0;
  return KvUsbMapError(this, rc, (endpoint & LIBUSB_ENDPOINT_IN) ? 0 : 1, &failed);
}

}  // namespace KvUsb

u32 DevSetClaimWait(u32 milliseconds) {
  const u32 previous = KvUsb::t_claimWaitMs;
  KvUsb::t_claimWaitMs = milliseconds;
  return previous;
}

void DevSetClaimShare(const BlkDevClaimShareTag* share) { KvUsb::t_claimShare = share; }

u32 KvUsbMapError(KvUsb::IKvUsbDevice* /*object*/, int result, u32 direction, u8* failed) {
  u32 code = KV_OK;
  switch (result) {
    case LIBUSB_SUCCESS:
      code = KV_OK;
      break;
    case LIBUSB_ERROR_TIMEOUT:
      code = KV_DEV_ERR_TIMEOUT;
      break;
    case LIBUSB_ERROR_PIPE:
      code = KV_DEV_ERR_STALL;
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      code = KV_DEV_ERR_NO_DEVICE;
      break;
    default:
      code = direction == 1 ? KV_DEV_ERR_WRITE : KV_DEV_ERR_READ;
      break;
  }
  if (failed) *failed = code == KV_OK ? 0 : 1;
  return code;
}
