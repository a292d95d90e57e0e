// A record resolved for an SKF body, with the body's slot-lock token: the
// body's first step and, through Exit, its last.
#ifndef SKF_CALL_H
#define SKF_CALL_H

#include "KvTypes.h"
#include "SkfInternal.h"
#include "SkfState.h"

namespace kvskf {

// A device handle: the device record with the slot locked.
struct DeviceCall {
  SkfLockToken token = 0;
  SkfDevRec* rec = nullptr;
  SkfHandle handle = 0;
  u32 Resolve(SkfHandleArg arg, u32 checkIdentity = 1, u32 timeoutMs = KV_INFINITE) {
    const u32 rv = SkfHandleFromArg(arg, &handle);
    if (rv != KV_OK) return rv;
    // A handle of another kind is refused before its slot is locked.
    if (SKF_HANDLE_KIND(handle) != SKF_KIND_DEVICE) return SAR_INVALIDHANDLEERR;
    return SkfResolveDevice(handle, checkIdentity, timeoutMs, &rec, &token);
  }
  u32 Exit(const char* logName, u32 rv) { return SkfMapError(logName, rv, &token); }
};

// A handle of one kind (an application, a container, ...): its record with
// the slot locked. A handle of another kind is refused before any record is
// read.
template <typename Rec, u32 Kind>
struct ObjectCall {
  SkfLockToken token = 0;
  Rec* rec = nullptr;
  SkfHandle handle = 0;
  u32 Resolve(SkfHandleArg arg, u32 checkIdentity = 1) {
    const u32 rv = SkfHandleFromArg(arg, &handle);
    if (rv != KV_OK) return rv;
    if (SKF_HANDLE_KIND(handle) != Kind) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    const u32 resolved = SkfResolveObject(handle, checkIdentity, &found, &token);
    if (resolved == KV_OK) rec = static_cast<Rec*>(found);
    return resolved;
  }
  u32 Exit(const char* logName, u32 rv) { return SkfMapError(logName, rv, &token); }
};

// Under the SKF mutex, the handle of the first record of a kind (the most
// recently opened first) that the predicate accepts, else 0.
template <typename Rec, typename Pred>
u32 FirstRecord(u32 kind, Pred accept, SkfHandle* found) {
  *found = 0;
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  for (const KvListNode* node = map->first; node; node = node->next) {
    const Rec* rec = static_cast<const Rec*>(node->data);
    if (rec && accept(*rec)) {
      *found = static_cast<SkfHandle>(rec->u8Handle);
      break;
    }
  }
  return KV_OK;
}

// Access rights of application file creation and of files: never, the
// administrator, the user, either of them, anyone.
inline bool SkfAccessRightValid(u32 rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

using AppCall = ObjectCall<SkfAppRec, SKF_KIND_APP>;
using CntCall = ObjectCall<SkfCntRec, SKF_KIND_CONTAINER>;

}  // namespace kvskf

#endif
