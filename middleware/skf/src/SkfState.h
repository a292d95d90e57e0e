// The SKF layer's process-wide state, shared by the sources of the layer.
#ifndef SKF_STATE_H
#define SKF_STATE_H

#include "KvCallGate.h"
#include "KvIpc.h"
#include "KvList.h"
#include "SkfInternal.h"

namespace kvskf {

// One handle map per kind of SKF handle: a list of owned record copies.
using SkfHandleTable = KvList;

struct State {
  SkfHandleTable* maps[SKF_KINDS] = {};
  KV_HANDLE mutex = nullptr;  // the SKF mutex over the seven maps
  SkfEventRing ring = {};
  KV_HANDLE ringMutex = nullptr;
  bool bound = false;  // the slot function list is bound for this layer
  SkfSettingsTag settings = {};
};

State& TheState();

// The gate of the SKF calls: each export and the device-event callback are
// counted while they run. SkfLibUnload closes it (the calls answer
// SAR_NOTINITIALIZEERR) and ends the state once none is inside; it opens
// again unless the library's end has begun.
using CallGate = kv::CallGate<struct SkfCalls>;
CallGate& Calls();

// The ring mutex held for a scope; Result() says whether it was taken.
class RingLock {
 public:
  RingLock();
  ~RingLock();
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  u32 Result() const { return rv_; }

 private:
  KV_HANDLE mutex_ = nullptr;
  u32 rv_;
};

// The SKF mutex held for a scope (through SkfLock / SkfUnlock).
class MapLock {
 public:
  MapLock() { rv_ = SkfLock(&flag_); }
  ~MapLock() {
    if (flag_) (void)SkfUnlock(&flag_);
  }
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;
  u32 Result() const { return rv_; }

 private:
  u32 flag_ = 0;
  u32 rv_;
};

}  // namespace kvskf

#endif
