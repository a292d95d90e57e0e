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
  DeviceCall() = default;
  DeviceCall(const DeviceCall&) = delete;
  DeviceCall& operator=(const DeviceCall&) = delete;
  // A body that an exception leaves gives the slot lock back all the same.
  ~DeviceCall() { (void)SkfDevUnlock(&token); }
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
  ObjectCall() = default;
  ObjectCall(const ObjectCall&) = delete;
  ObjectCall& operator=(const ObjectCall&) = delete;
  ~ObjectCall() { (void)SkfDevUnlock(&token); }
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
// The name the symmetric bodies use.
using CntCall = ContainerCall;

// A u32 field of a GM/T 0016 blob (little-endian).
inline u32 BlobWord(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

// Offsets in the blobs that the bodies read field by field: the 32-byte
// values at the end of their 64-byte fields.
constexpr u32 kEccBlobX = 36;       // ECCPUBLICKEYBLOB x; ECCPRIVATEKEYBLOB the private value
constexpr u32 kEccBlobY = 100;      // ECCPUBLICKEYBLOB y
constexpr u32 kEccSignatureR = 32;  // ECCSIGNATUREBLOB r
constexpr u32 kEccSignatureS = 96;  // ECCSIGNATUREBLOB s
constexpr u32 kSm2Value = 32;

// A SAR code of these bodies beyond the shared ones.
constexpr u32 kSarVerifyFailed = 0x0A100010u;    // a signature that does not verify (vendor)

}  // namespace kvskf

#endif
