// The exported SKF functions: each hands its arguments to its body, a BOOL
// argument narrowed to its low byte, counted inside the layer while it runs.
// No exception leaves an export: one that a body throws becomes
// SAR_MEMORYERR (memory ran out) or SAR_FAIL.
#include <new>

#include "SkfState.h"

namespace {

// Only the low byte of a BOOL counts; every other argument passes as it is.
inline SkfBool Narrow(SkfBool value) { return static_cast<u8>(value); }
template <typename T>
inline T Narrow(T value) {
  return value;
}

template <typename... Params>
struct Forwarder {
  u32 (*body)(Params...);
  template <typename... Args>
  u32 operator()(Args... args) const {
    // The layer's end has begun: the library is not ready for the call.
    const kvskf::CallGate::Scope call(kvskf::Calls());
    if (!call.Entered()) return SAR_NOTINITIALIZEERR;
    try {
      return body(Narrow(args)...);
    } catch (const std::bad_alloc&) {
      return SAR_MEMORYERR;
    } catch (...) {
      return SAR_FAIL;
    }
  }
};

template <typename... Params>
Forwarder<Params...> To(u32 (*body)(Params...)) {
  return {body};
}

}  // namespace

extern "C" {

#define KV_SKF_EXPORT(name, body, n, params) \
  KV_EXPORT u32 name(KV_ENTRY_DECL(n, params)) { return To(body)(KV_ENTRY_ARGS(n, params)); }
#include "SkfExports.def"
#undef KV_SKF_EXPORT

}  // extern "C"
