// The device's tables of opened applications and certificates: read from
// the token, kept in step with it (objects still on the token stay the same
// objects), enumerated and counted. A new object takes the highest free
// place, so enumerations, which run from place 0, yield the newest first.
#include <vector>

#include "KvMgrDevice.h"
#include "KvMgrRecords.h"
#include "SlotApi.h"

namespace korvane {

namespace {

constexpr u32 kAppNamesRoom = 16897;
constexpr u32 kListedContainers = 128;
constexpr u32 kCountedContainers = 64;
// The order decides the places. With places 8 and 9 free, a container's signing certificate takes
// 9 and its exchange certificate 8, so an enumeration meets the exchange one first.
const u32 kKeySpecsInOrder[] = {kKeySpecSign, kKeySpecExchange};

// The index is the second lowest byte of the handle: 0x0203 gives 2. Index 0 marks the default
// application.
u32 AppIndex(u32 handle) { return (handle >> 8) & 0xFF; }

// Holds the device lock for a scope.
class DeviceLock {
 public:
  // ListCerts holds the lock while InsertCert and EnumApp take it again, so the device's mutex
  // must let its holder in more than once.
  explicit DeviceLock(ICryptDevice* device) : device_(device) { (void)device_->Lock(); }
  ~DeviceLock() { (void)device_->Unlock(); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  ICryptDevice* device_;
};

// The highest free place, or places when there is none.
template <typename T, size_t N>
size_t HighestFree(T* const (&table)[N]) {
  // Starting at N makes a full table answer N, which callers test for. Each later free place
  // overwrites the earlier one: with places 1 and 2 free out of 4, the answer is 2.
  size_t found = N;
  for (size_t i = 0; i < N; ++i)
    if (!table[i]) found = i;
  return found;
}

// The first occupied place from the iterator on that the filter takes, with
// a reference; the iterator moves past it, or to the end.
template <typename T, size_t N, typename Filter>
T* EnumFrom(T* const (&table)[N], u32& iterator, Filter take) {
  if (iterator >= N) return nullptr;
  for (size_t i = iterator; i < N; ++i) {
    if (table[i] && take(table[i])) {
      // The next call goes on behind this place: a hit at place 3 leaves the iterator at 4.
      iterator = static_cast<u32>(i + 1);
      // The caller owns this reference. It is taken while the EnumApp or EnumCert above holds the
      // device lock, so the object cannot be cleared from the table in between.
      table[i]->AddRef();
      return table[i];
    }
  }
  iterator = static_cast<u32>(N);
  return nullptr;
}

}  // namespace

u32 CCryptDevice::Lock() { return KvMutexWait(lock_, KV_INFINITE); }

u32 CCryptDevice::Unlock() { return KvMutexRelease(lock_); }

// ---- applications ----

u32 CCryptDevice::ListApps() {
  (void)ClearDelectApp();
  // One byte more than the token is offered: the list always ends in a NUL.
  std::vector<u8> names(kAppNamesRoom + 1, 0);
  u32 length = kAppNamesRoom;
  u32 rv = SlotAppEnum(slot_, names.data(), &length);
  if (rv != KV_OK) return rv;
  const char* name = reinterpret_cast<const char*>(names.data());
  const char* end = name + kAppNamesRoom;
  // The names stand one after another, each ended by a NUL, and an empty name ends the list. For
  // "A", "BC" and the end, the steps are 2 and 3 bytes, and the NUL at offset 5 stops the loop.
  for (; name < end && *name; name += strnlen(name, end - name) + 1) {
    u32 handle = 0;
    // Applications already in the table are opened again too; InsertApp closes the extra opening
    // when it knows the handle.
    rv = SlotAppOpen(slot_, name, &handle);
    if (rv != KV_OK) return rv;
    // With personal_ set only the application with index 0 is kept. Handle 0x0103 has index 1, so
    // it is closed and skipped. An application whose info cannot be read is closed and ends the
    // listing with that error.
    if (personal_) {
      u8 info[kAppInfoSize] = {};
      rv = SlotAppGetInfo(handle, info);
      if (rv != KV_OK) {
        (void)SlotAppClose(handle);
        return rv;
      }
      if (AppIndex(handle) != 0) {
        rv = SlotAppClose(handle);
        if (rv != KV_OK) return rv;
        continue;
      }
    }
    (void)InsertApp(handle);
  }
  return KV_OK;
}

// The handle belongs to this method from the call on: it ends up in a new object, or it is closed
// when it is a duplicate or the table is full.
u32 CCryptDevice::InsertApp(u32 appHandle) {
  const DeviceLock lock(this);
  for (IApplication* app : apps_)
    if (app && app->GetAppHandle() == appHandle) return SlotAppClose(appHandle);
  const size_t place = HighestFree(apps_);
  if (place == kAppPlaces) {
    (void)SlotAppClose(appHandle);
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  // The reference from CreateApp stays with the table until ClearDelectApp or ClearApps releases
  // it.
  apps_[place] = IManagerFactory::GetInstance()->CreateApp(this, appHandle);
  return KV_OK;
}

u32 CCryptDevice::ClearDelectApp() {
  const DeviceLock lock(this);
  for (IApplication*& app : apps_) {
    if (!app) continue;
    u8 info[kAppInfoSize] = {};
    // The info query only serves to see whether the application is still there; its content is not
    // used.
    if (SlotAppGetInfo(app->GetAppHandle(), info) == KV_OK) continue;
    (void)SlotAppClose(app->GetAppHandle());
    app->Release();
    app = nullptr;
  }
  return KV_OK;
}

// Each handle is closed before the release, since the object may not exist afterwards to give it.
u32 CCryptDevice::ClearApps() {
  const DeviceLock lock(this);
  for (IApplication*& app : apps_) {
    if (!app) continue;
    (void)SlotAppClose(app->GetAppHandle());
    app->Release();
    app = nullptr;
  }
  return KV_OK;
}

IApplication* CCryptDevice::EnumApp(u32& iterator) {
  const DeviceLock lock(this);
  return EnumFrom(apps_, iterator, [](IApplication*) { return true; });
}

// The default application is the one whose handle has index 0. The caller gets a reference, or
// null if there is none or an application met on the way does not answer.
IApplication* CCryptDevice::GetDefaultApp() {
  const DeviceLock lock(this);
  for (IApplication* app : apps_) {
    if (!app) continue;
    u8 info[kAppInfoSize] = {};
    if (SlotAppGetInfo(app->GetAppHandle(), info) != KV_OK) return nullptr;
    if (AppIndex(app->GetAppHandle()) == 0) {
      app->AddRef();
      return app;
    }
  }
  return nullptr;
}

// The first two answers come from the device's flags without a look at the table. Otherwise the
// occupied places are counted, and each reference from EnumApp is released at once.
u32 CCryptDevice::GetAppCount() {
  if (!multiApp_) return 0;
  if (personal_) return 1;
  u32 count = 0;
  u32 iterator = 0;
  while (IApplication* app = EnumApp(iterator)) {
    app->Release();
    ++count;
  }
  return count;
}

// ---- certificates ----

u32 CCryptDevice::ListCertsOf(u32 appHandle) {
  u32 handles[kListedContainers] = {};
  u32 count = kListedContainers;
  u32 rv = SlotCntList(appHandle, handles, &count);
  if (rv != KV_OK) return rv;
  // The library may report more containers than the array holds. Going on would read past its end.
  if (count > kListedContainers) return KV_ERR_FAILED;
  for (u32 i = 0; i < count; ++i) {
    u8 info[kCntInfoSize] = {};
    rv = SlotCntGetInfo(handles[i], info);
    if (rv != KV_OK) return rv;
    // One container can hold a certificate for each key spec and so yield two objects. When the
    // table is full, InsertCert's error is passed over and the listing goes on.
    for (const u32 keySpec : kKeySpecsInOrder)
      if (HasCertificate(info, keySpec)) (void)InsertCert(handles[i], keySpec);
  }
  return KV_OK;
}

// Certificates gone from the token are cleared first, so that their places are free for new ones.
// The lock is held throughout, so other threads that take it do not see a half-updated table.
u32 CCryptDevice::ListCerts() {
  const DeviceLock lock(this);
  (void)ClearDeletedCert();
  // A token without several applications has no application handles; its slot number is used in
  // their place.
  if (!multiApp_) return ListCertsOf(slot_);
  u32 iterator = 0;
  while (IApplication* app = EnumApp(iterator)) {
    const u32 rv = ListCertsOf(app->GetAppHandle());
    // The application is released before the result is looked at, so an early return does not keep
    // its reference.
    app->Release();
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

// A certificate is known by its container and key spec together. If the pair is already listed,
// its object stays and the call succeeds.
u32 CCryptDevice::InsertCert(u32 container, u32 keySpec) {
  const DeviceLock lock(this);
  for (ICert* cert : certs_)
    if (cert && cert->GetCntHandle() == container && cert->GetKeySpec() == keySpec) return KV_OK;
  const size_t place = HighestFree(certs_);
  if (place == kCertPlaces) return KV_ERR_BUFFER_TOO_SMALL;
  certs_[place] = IManagerFactory::GetInstance()->CreateCert(this, container, keySpec);
  return KV_OK;
}

// An object stays only if its container answers and still has the certificate flag for the
// object's own key spec. A container that lost just its exchange certificate keeps its signing
// object.
u32 CCryptDevice::ClearDeletedCert() {
  const DeviceLock lock(this);
  for (ICert*& cert : certs_) {
    if (!cert) continue;
    u8 info[kCntInfoSize] = {};
    if (SlotCntGetInfo(cert->GetCntHandle(), info) == KV_OK &&
        (KeyFlags(info, cert->GetKeySpec()) & kKeyFlagCert) != 0)
      continue;
    cert->Release();
    cert = nullptr;
  }
  return KV_OK;
}

// Unlike ClearApps, this closes nothing in the library; it only gives back the table's references.
u32 CCryptDevice::ClearCerts() {
  const DeviceLock lock(this);
  for (ICert*& cert : certs_) {
    if (!cert) continue;
    cert->Release();
    cert = nullptr;
  }
  return KV_OK;
}

ICert* CCryptDevice::EnumCert(u32& iterator) {
  const DeviceLock lock(this);
  return EnumFrom(certs_, iterator, [](ICert*) { return true; });
}

// The low 16 bits of a container handle are its application's handle: container 0x00020103 belongs
// to application 0x0103. Other certificates are passed over, and the iterator moves past them.
ICert* CCryptDevice::EnumCert(u32 appHandle, u32& iterator) {
  const DeviceLock lock(this);
  return EnumFrom(certs_, iterator,
                  [appHandle](ICert* cert) { return (cert->GetCntHandle() & 0xFFFF) == appHandle; });
}

// Only the table is searched, the token is not asked. The certificate found carries a reference
// for the caller.
ICert* CCryptDevice::GetCert(u32 container, u32 keySpec) {
  const DeviceLock lock(this);
  for (ICert* cert : certs_) {
    if (cert && cert->GetCntHandle() == container && cert->GetKeySpec() == keySpec) {
      cert->AddRef();
      return cert;
    }
  }
  return nullptr;
}

// The count is read from the token, not from certs_. A failed query gives 0 as well, so 0 does not
// prove that the token is empty.
u32 CCryptDevice::CountCertsOf(u32 appHandle) {
  u32 handles[kCountedContainers] = {};
  u32 count = kCountedContainers;
  if (SlotCntList(appHandle, handles, &count) != KV_OK || count > kCountedContainers) return 0;
  u32 certificates = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 info[kCntInfoSize] = {};
    if (SlotCntGetInfo(handles[i], info) != KV_OK) return 0;
    for (const u32 keySpec : kKeySpecsInOrder)
      if (HasCertificate(info, keySpec)) ++certificates;
  }
  return certificates;
}

u32 CCryptDevice::GetCertCount() { return CountCertsOf(slot_); }

u32 CCryptDevice::GetCertCount(u32 handle) { return CountCertsOf(EffectiveHandle(handle)); }

// ---- refresh ----

u32 CCryptDevice::RefreshData() {
  // Applications must come before certificates, because ListCerts walks the application table. If
  // they cannot be listed, the certificates stay as they were.
  if (multiApp_) {
    const u32 rv = ListApps();
    if (rv != KV_OK) return rv;
  }
  return ListCerts();
}

u32 CCryptDevice::ClearData() {
  // Certificates go first, while the applications whose containers they name are still open.
  const u32 rv = ClearCerts();
  if (rv != KV_OK) return rv;
  return multiApp_ ? ClearApps() : KV_OK;
}

}  // namespace korvane
