// Test-only stand-ins of the token access layer's token-object calls
// (pending_p11_functions.txt): each takes the slot's device lock and runs
// the token object store's operation, as the layer's own bodies will.
#include <vector>

#include "P11Obj.h"
#include "P11Store.h"
#include "P11Token.h"
#include "XSlot.h"

namespace {

// Runs the token object calls straight on the store while holding the slot's device lock. Each
// call builds a Locked guard first and returns the lock's error before it touches the store. Read,
// write and destroy then ask KindOf for the object's class value and hand it to the store; create
// takes the class from the record, and list merges several sources. The guard's destructor unlocks
// on every return path, so KindOf relies on its caller's lock.
class Locked {
 public:
  explicit Locked(u32 slotId) : slot_(slotId), rv_(XSlotLock(slotId)) {}
  ~Locked() {
    // A lock that failed was never taken, so it must not be released.
    if (rv_ == 0) XSlotUnlock(slot_);
  }
  u32 Result() const { return rv_; }

 private:
  u32 slot_;
  u32 rv_;
};

u32 KindOf(u32 slotId, u32 handle, u32* classValue) {
  u32 scheme = 0;
  const u32 rv = P11TokenScheme(slotId, &scheme);
  return rv != 0 ? rv : P11ObjectKind(slotId, scheme, handle, classValue);
}

}  // namespace

u32 P11TokenObjCreate(u32 slotId, u32* handle, const P11TokenObjRecord* record) {
  const Locked lock(slotId);
  // A failed lock leaves *handle as the caller had it; it is zeroed only once the lock is held.
  if (lock.Result() != 0) return lock.Result();
  *handle = 0;
  return P11CreateObjectOnToken(slotId, static_cast<u32>(record->objectClass), record->pBlob,
                                record->u4BlobLen, handle);
}

u32 P11TokenObjRead(u32 slotId, u32 handle, u8* buffer, u32* length) {
  const Locked lock(slotId);
  if (lock.Result() != 0) return lock.Result();
  u32 classValue = 0;
  const u32 rv = KindOf(slotId, handle, &classValue);
  return rv != 0 ? rv : P11ReadObjectOnToken(slotId, handle, classValue, buffer, length);
}

u32 P11TokenObjWrite(u32 slotId, u32 handle, const u8* blob, u32 length) {
  const Locked lock(slotId);
  if (lock.Result() != 0) return lock.Result();
  u32 classValue = 0;
  const u32 rv = KindOf(slotId, handle, &classValue);
  return rv != 0 ? rv : P11WriteObjectOnToken(slotId, handle, classValue, blob, length);
}

u32 P11TokenObjDestroy(u32 slotId, u32 handle) {
  const Locked lock(slotId);
  if (lock.Result() != 0) return lock.Result();
  u32 classValue = 0;
  const u32 rv = KindOf(slotId, handle, &classValue);
  return rv != 0 ? rv : P11DestroyObjectOnToken(slotId, handle, classValue);
}

// The objects' application alone: its containers' objects, the certificate
// files beside them, and its object files of data objects and secret keys.
u32 P11TokenObjList(u32 slotId, u32* handles, u32* count, CK_ULONG classFilter, u32 selector) {
  const Locked lock(slotId);
  if (lock.Result() != 0) return lock.Result();
  u32 scheme = 0;
  u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  char name[P11_APP_NAME_SIZE] = {};
  u32 app = 0;
  rv = P11ObjectsAppName(name, sizeof name);
  if (rv == 0) rv = P11ResolveApplication(slotId, name, &app);
  if (rv != 0) return rv;
  std::vector<u32> found;
  // The filter picks sources, not single objects. 0xFFFFFFFF runs both blocks, 1 to 3
  // (certificate, public and private key in PKCS#11) only this one, and 0 or 4 only the object
  // files. A filter of 2 therefore still lists the certificate files.
  const bool containerObjects = classFilter == 0xFFFFFFFFUL || (classFilter >= 1 && classFilter <= 3);
  if (containerObjects) {
    std::vector<u32> cnts(256);
    u32 n = 256;
    rv = XSlotCntList(app, cnts.data(), &n);
    if (rv != 0) return rv;
    u32 k = 0;
    // The first pass has no output array and only yields the count that sizes part; the second
    // fills it and may change k, so the insert below goes by k.
    rv = P11ListCntObjects(cnts.data(), n, nullptr, &k, selector, scheme);
    if (rv != 0) return rv;
    std::vector<u32> part(k);
    rv = P11ListCntObjects(cnts.data(), n, part.data(), &k, selector, scheme);
    if (rv != 0) return rv;
    found.insert(found.end(), part.begin(), part.begin() + k);
    u32 f = 256;
    std::vector<u32> files(f);
    rv = P11ListCertFiles(&app, 1, scheme, files.data(), &f);
    if (rv != 0) return rv;
    found.insert(found.end(), files.begin(), files.begin() + f);
  }
  if (!(classFilter >= 1 && classFilter <= 3)) {
    for (u32 privateFlag : {0u, 1u}) {
      std::vector<u32> ids(512);
      u32 n = 512;
      rv = XSlotObjectList(app, privateFlag, ids.data(), &n);
      if (rv != 0) return rv;
      for (u32 i = 0; i < n; ++i) {
        // The top four bits of an id hold its class: 0x40000012 gives 4 and is kept, 0x10000012
        // gives 1 and is skipped.
        const u32 top = ids[i] >> 28;
        if (top == 0 || top == 4) found.push_back(P11MakeObjectHandle(scheme, ids[i], top));
      }
    }
  }
  // count carries the room in and the total out. With five objects and room for four, nothing is
  // copied and *count stays 4.
  if (count == nullptr || *count < found.size()) return CKR_ARGUMENTS_BAD;
  std::copy(found.begin(), found.end(), handles);
  *count = static_cast<u32>(found.size());
  return 0;
}
