// The token access layer's token-object calls: create, read, rewrite and
// destroy one object and list the token's objects, each under the slot's
// device lock, over the token object store.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KvCore.h"
#include "P11Obj.h"
#include "P11Store.h"
#include "P11Token.h"
#include "P11TokenInternal.h"
#include "P11TokenKeys.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

// An object is read whole into a work buffer of this size.
constexpr u32 kReadBufferSize = 61440;
constexpr u32 kAppsMax = 256;
constexpr u32 kContainersMax = 256;
constexpr u32 kObjectFilesMax = 512;
constexpr u32 kNoClass = 0xFFFFFFFFu;

u32 KindOf(u32 slotId, u32 handle, u32* classValue) {
  u32 scheme = 0;
  const u32 rv = P11TokenScheme(slotId, &scheme);
  return rv != 0 ? rv : P11ObjectKind(slotId, scheme, handle, classValue);
}

// The applications whose objects are listed: scheme 1 the slot itself;
// scheme 2 the profile's application, or else every application of the
// token; any other scheme none.
u32 ListedApplications(u32 slotId, u32 scheme, std::vector<u32>* apps) {
  if (scheme == P11_SCHEME_1) {
    apps->push_back(slotId);
    return 0;
  }
  if (scheme != P11_SCHEME_2) return 0;
  std::vector<std::string> names;
  char own[P11_APP_NAME_SIZE] = {};
  u32 rv = P11AppName(own, sizeof own);
  if (rv != 0) return rv;
  if (own[0] != '\0') {
    rv = P11SplitNames(own, sizeof own, &names);
  } else {
    u32 length = 0;
    rv = XSlotAppEnum(slotId, nullptr, &length);
    if (rv != 0) return rv;
    std::vector<char> list;
    try {
      list.assign(length + 1, '\0');
    } catch (const std::bad_alloc&) {
      return KV_ERR_NO_MEMORY;
    }
    if (length != 0) rv = XSlotAppEnum(slotId, reinterpret_cast<u8*>(list.data()), &length);
    if (rv == 0) rv = P11SplitNames(list.data(), length < list.size() ? length : 0, &names);
  }
  if (rv != 0) return rv;
  for (const std::string& name : names) {
    u32 app = 0;
    rv = P11ResolveApplication(slotId, name.c_str(), &app);
    if (rv != 0) return rv;
    apps->push_back(app);
  }
  return 0;
}

// Containers of every application (at most 256 in all), then their keys
// and certificates and the certificate files beside them.
u32 ListContainerObjects(const std::vector<u32>& apps, u32 scheme, u32 selector,
                         std::vector<u32>* found) {
  std::vector<u32> cnts;
  for (u32 app : apps) {
    if (cnts.size() >= kContainersMax) break;
    std::vector<u32> part(kContainersMax);
    u32 n = kContainersMax;
    const u32 rv = XSlotCntList(app, part.data(), &n);
    if (rv != 0) return rv;
    for (u32 i = 0; i < n && i < kContainersMax && cnts.size() < kContainersMax; ++i)
      cnts.push_back(part[i]);
  }
  u32 n = 0;
  u32 rv =
      P11ListCntObjects(cnts.data(), static_cast<u32>(cnts.size()), nullptr, &n, selector, scheme);
  if (rv != 0) return rv;
  std::vector<u32> handles(n);
  rv = P11ListCntObjects(cnts.data(), static_cast<u32>(cnts.size()), handles.data(), &n, selector,
                         scheme);
  if (rv != 0) return rv;
  found->insert(found->end(), handles.begin(), handles.begin() + n);
  u32 files = 0;
  rv = P11ListCertFiles(apps.data(), static_cast<u32>(apps.size()), scheme, nullptr, &files);
  if (rv != 0) return rv;
  handles.assign(files, 0);
  rv = P11ListCertFiles(apps.data(), static_cast<u32>(apps.size()), scheme, handles.data(), &files);
  if (rv != 0) return rv;
  found->insert(found->end(), handles.begin(), handles.begin() + files);
  return 0;
}

// Object files of data objects and secret keys, public and private (at
// most 512 ids in all), as object handles of the token's scheme.
u32 ListObjectFiles(u32 slotId, const std::vector<u32>& apps, u32 scheme, std::vector<u32>* found) {
  u32 taken = 0;
  for (u32 app : apps) {
    for (u32 privateFlag : {0u, 1u}) {
      std::vector<u32> listed(kObjectFilesMax);
      u32 n = kObjectFilesMax;
      u32 rv = XSlotObjectList(app, privateFlag, listed.data(), &n);
      if (rv != 0) return rv;
      if (n > kObjectFilesMax) n = kObjectFilesMax;
      for (u32 kind : {0u, 4u}) {
        std::vector<u32> ids(listed.begin(), listed.begin() + n);
        u32 kept = n;
        const u32 fileKind = kind | (privateFlag ? P11_KIND_PRIVATE_FLAG : 0u);
        if (kept != 0) rv = XSlotObjectFilter(app, fileKind, ids.data(), &kept);
        if (rv != 0) return rv;
        for (u32 i = 0; i < kept && i < n && taken < kObjectFilesMax; ++i, ++taken)
          found->push_back(P11MakeObjectHandle(scheme, ids[i], kind));
      }
    }
  }
  u32 more = 0;
  u32 rv = P11HookListObjects(slotId, nullptr, &more);
  if (rv != 0 || more == 0) return rv;
  std::vector<u32> hooked(more);
  rv = P11HookListObjects(slotId, hooked.data(), &more);
  if (rv == 0) found->insert(found->end(), hooked.begin(), hooked.begin() + more);
  return rv;
}

}  // namespace

u32 P11SplitNames(const char* list, u32 length, std::vector<std::string>* names) {
  u32 at = 0;
  while (at < length && list[at] != '\0') {
    const u32 n = static_cast<u32>(strnlen(list + at, length - at));
    if (names->size() == kAppsMax) return KV_ERR_BUFFER_TOO_SMALL;
    names->emplace_back(list + at, n);
    at += n + 1;
  }
  return 0;
}

u32 P11TokenObjCreate(u32 slotId, u32* handle, const P11TokenObjRecord* record) {
  if (handle == nullptr || record == nullptr) return CKR_ARGUMENTS_BAD;
  *handle = 0;
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  return P11CreateObjectOnToken(slotId, static_cast<u32>(record->objectClass), record->pBlob,
                                record->u4BlobLen, handle);
}

u32 P11TokenObjRead(u32 slotId, u32 handle, u8* buffer, u32* length) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  u32 classValue = 0;
  u32 rv = KindOf(slotId, handle, &classValue);
  if (rv != 0) return rv;
  P11Bytes work;
  try {
    work.Resize(kReadBufferSize);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  u32 workLength = work.size();
  rv = P11ReadObjectOnToken(slotId, handle, classValue, work.data(), &workLength);
  if (rv != 0) return rv;
  return P11CopyOut(buffer, length, work.data(), workLength);
}

u32 P11TokenObjWrite(u32 slotId, u32 handle, const u8* blob, u32 length) {
  if (handle == 0) return CKR_OBJECT_HANDLE_INVALID;
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  u32 classValue = 0;
  const u32 rv = KindOf(slotId, handle, &classValue);
  return rv != 0 ? rv : P11WriteObjectOnToken(slotId, handle, classValue, blob, length);
}

u32 P11TokenObjDestroy(u32 slotId, u32 handle) {
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  u32 classValue = 0;
  const u32 rv = KindOf(slotId, handle, &classValue);
  return rv != 0 ? rv : P11DestroyObjectOnToken(slotId, handle, classValue);
}

u32 P11TokenObjList(u32 slotId, u32* handles, u32* count, CK_ULONG classFilter, u32 selector) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  u32 scheme = 0;
  u32 rv = P11TokenScheme(slotId, &scheme);
  if (rv != 0) return rv;
  std::vector<u32> apps;
  rv = ListedApplications(slotId, scheme, &apps);
  if (rv != 0) return rv;
  const bool keysOnly = classFilter >= CKO_CERTIFICATE && classFilter <= CKO_PRIVATE_KEY;
  const bool containerObjects = classFilter == kNoClass || keysOnly;
  std::vector<u32> found;
  // Any command of the listing that the token refuses for want of the
  // user's PIN while this process's sessions are logged in has the PIN
  // proved again from the cache, as a key operation has, and the listing
  // made again from its start. The user's PIN lives in the first listed
  // application (the only one of a profile that names its own).
  rv = P11KeepingLogin(slotId, apps.empty() ? slotId : apps.front(), [&] {
    found.clear();
    u32 listed = 0;
    if (containerObjects) listed = ListContainerObjects(apps, scheme, selector, &found);
    if (listed == 0 && !keysOnly) listed = ListObjectFiles(slotId, apps, scheme, &found);
    return listed;
  });
  if (rv != 0) return rv;
  // A short array learns how many handles there are, so the caller can
  // come back with room for all of them.
  const u32 capacity = *count;
  *count = static_cast<u32>(found.size());
  if (capacity < found.size() || (handles == nullptr && !found.empty()))
    return CKR_BUFFER_TOO_SMALL;
  if (!found.empty()) std::memcpy(handles, found.data(), found.size() * sizeof(u32));
  return 0;
}
