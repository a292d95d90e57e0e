// Device events of the SKF interface: the wait that takes events from the
// ring and its cancellation.
#include <cstring>

#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "SkfState.h"
#include "XSlot.h"

namespace {

using kvskf::RingLock;
using kvskf::TheState;

constexpr u32 kNameSize = 16;
constexpr u32 kPollPauseMs = 10;
constexpr u32 kPresentOnly = 1;

// Lets the slot layer look at the devices, which fires arrivals and
// removals into the ring through the callback. Called without the ring
// mutex: the slot layer's locks come before it.
void RefreshDevices() {
  u32 ids[KV_DEV_SLOT_COUNT] = {};
  u32 count = 0;
  (void)XSlotList(kPresentOnly, ids, &count);
}

constexpr u32 kKeepWaiting = 1;

// One round of the wait: KV_OK with the oldest event taken from the ring,
// 0x0A000022 when the wait ends without one (a cancellation, or no ring
// mutex), kKeepWaiting when the ring is empty. Every end uncounts the
// waiter that it can.
u32 LookAtRing(SkfEventEntry* taken) {
  RefreshDevices();
  RingLock lock;
  if (lock.Result() != KV_OK) return SAR_NOT_EVENTERR;
  SkfEventRing& ring = TheState().ring;
  if (ring.u4Cancels != 0) {
    --ring.u4Cancels;
    --ring.u4Waiters;
    return SAR_NOT_EVENTERR;
  }
  SkfEventEntry& entry = ring.astEntry[ring.u4Read];
  if (entry.u4Event == 0) return kKeepWaiting;
  *taken = entry;
  entry.u4Event = 0;
  if (ring.u4Read != ring.u4Write) ring.u4Read = (ring.u4Read + 1) % SKF_EVENT_RING_SIZE;
  --ring.u4Waiters;
  return KV_OK;
}

// The wait that the layer's end interrupts: uncounted, it answers that the
// library is not ready.
u32 LeaveRingAtEnd() {
  RingLock lock;
  if (lock.Result() == KV_OK) --TheState().ring.u4Waiters;
  return SAR_NOTINITIALIZEERR;
}

}  // namespace

extern "C" {

u32 KvSKF_WaitForDevEvent(char* szDevName, u32* pulDevNameLen, u32* pulEvent) {
  static const char kName[] = "KvSKF_WaitForDevEvent";
  SkfLockToken token = 0;
  u32 rv = SkfLibInit();
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookWaitEvent;
  if (rv == KV_OK && hook) rv = hook(szDevName, pulDevNameLen, pulEvent);
  if (rv == KV_OK && (!pulDevNameLen || !pulEvent)) rv = SAR_INVALIDPARAMERR;
  if (rv != KV_OK) return SkfMapError(kName, rv, &token);
  if (!szDevName) {
    *pulDevNameLen = kNameSize;
    *pulEvent = 0;
    return SkfMapError(kName, KV_OK, &token);
  }
  if (*pulDevNameLen < kNameSize) {
    *pulDevNameLen = kNameSize;
    return SkfMapError(kName, SAR_BUFFER_TOO_SMALL, &token);
  }
  {
    RingLock lock;
    if (lock.Result() != KV_OK) return SkfMapError(kName, lock.Result(), &token);
    ++TheState().ring.u4Waiters;
  }
  SkfEventEntry taken = {};
  u32 step = kKeepWaiting;
  while ((step = LookAtRing(&taken)) == kKeepWaiting) {
    if (kvskf::Calls().AwaitClosed(kPollPauseMs)) {
      step = LeaveRingAtEnd();
      break;
    }
  }
  if (step != KV_OK) return SkfMapError(kName, step, &token);
  char name[kNameSize] = {};
  SkfDeviceName(taken.u4SlotId, 1, name);
  std::memcpy(szDevName, name, kNameSize);
  *pulDevNameLen = kNameSize;
  *pulEvent = taken.u4Event;
  return SkfMapError(kName, KV_OK, &token);
}

u32 KvSKF_CancelWaitForDevEvent(void) {
  SkfLockToken token = 0;
  u32 rv = SkfLibInit();
  if (rv == KV_OK) {
    RingLock lock;
    rv = lock.Result();
    SkfEventRing& ring = TheState().ring;
    // One cancellation wakes one waiter; one with no waiter left to wake is
    // dropped, so that it cannot end a wait that begins later.
    if (rv == KV_OK && ring.u4Cancels < ring.u4Waiters) ++ring.u4Cancels;
  }
  return SkfMapError("KvSKF_CancelWaitForDevEvent", rv, &token);
}

}  // extern "C"
