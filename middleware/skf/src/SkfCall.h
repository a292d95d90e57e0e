// The frame of an SKF body: a handle from the interface resolved with its
// slot locked into the body's lock token, and the one exit that releases the
// lock and maps the result.
#ifndef SKF_CALL_H
#define SKF_CALL_H

#include "SkfInternal.h"

namespace kvskf {

// A device record resolved for a body, with the body's lock token.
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

// The record of an object handle of one kind (container, hash, ...), with
// the identity of its device checked and the slot locked.
template <typename Rec, u32 Kind>
struct ObjectCall {
  SkfLockToken token = 0;
  Rec* rec = nullptr;
  SkfHandle handle = 0;
  u32 Resolve(SkfHandleArg arg) {
    u32 rv = SkfHandleFromArg(arg, &handle);
    if (rv != KV_OK) return rv;
    if (SKF_HANDLE_KIND(handle) != Kind) return SAR_INVALIDHANDLEERR;
    void* found = nullptr;
    rv = SkfResolveObject(handle, 1, &found, &token);
    if (rv == KV_OK) rec = static_cast<Rec*>(found);
    return rv;
  }
  u32 Exit(const char* logName, u32 rv) { return SkfMapError(logName, rv, &token); }
};

using ContainerCall = ObjectCall<SkfCntRec, SKF_KIND_CONTAINER>;
using HashCall = ObjectCall<SkfHashRec, SKF_KIND_HASH>;
using AppCall = ObjectCall<SkfAppRec, SKF_KIND_APP>;

}  // namespace kvskf

#endif
