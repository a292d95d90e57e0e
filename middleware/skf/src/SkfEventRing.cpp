// The device-event ring of the SKF layer and the slot-layer callback that
// fills it.
#include "SkfState.h"

namespace {

using kvskf::RingLock;
using kvskf::TheState;

constexpr u32 kArrival = 1;
constexpr u32 kRemoval = 2;

u32 Next(u32 index) { return (index + 1) % SKF_EVENT_RING_SIZE; }

}  // namespace

extern "C" {

u32 SkfOnDevEvent(u32 slotId, u32 event) {
  // The slot layer calls back on the thread of whichever caller refreshed it,
  // a PKCS#11 call's among them: counted as an SKF call, so that the layer's
  // end does not free the ring under it; after the end began it is dropped.
  const kvskf::CallGate::Scope call(kvskf::Calls());
  if (!call.Entered()) return KV_OK;
  RingLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  if (event != kArrival && event != kRemoval) return KV_OK;
  SkfEventRing& ring = TheState().ring;
  u32 w = ring.u4Write;
  if (ring.astEntry[w].u4Event != 0) {
    w = Next(w);
    // The ring is full: the oldest undelivered event goes.
    if (w == ring.u4Read) ring.u4Read = Next(ring.u4Read);
  }
  ring.astEntry[w] = {slotId, event};
  ring.u4Write = w;
  return KV_OK;
}

u32 SkfEventRingSnapshot(SkfEventRing* pRing) {
  if (!pRing) return KV_ERR_BAD_ARGUMENT;
  RingLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  *pRing = TheState().ring;
  return KV_OK;
}

}  // extern "C"
