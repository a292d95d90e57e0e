// Start and end of the SKF layer: the gate of the calls, the start lock, the
// seven maps, the SKF and ring mutexes, the binding of the slot function
// list, the device-event callback and the layer's settings.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "KvFork.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvSystem.h"
#include "SkfState.h"
#include "XSlot.h"

namespace kvskf {

State& TheState() {
  static State state;
  return state;
}

namespace {
// Open from the load on: SKF has no call that starts the layer.
CallGate gs_calls{true};

// A forked child has none of the other threads' calls, nor their locks.
__attribute__((constructor)) void CallsInForkedChild() {
  kv::AddForkSteps(kv::ForkLevel::kInterface, nullptr, nullptr,
                   [] { gs_calls.ForkChild(!kv::LibraryEnding()); });
}
}  // namespace

CallGate& Calls() { return gs_calls; }

RingLock::RingLock() : mutex_(TheState().ringMutex) {
  rv_ = mutex_ ? KvMutexWait(mutex_, KV_INFINITE) : KV_ERR_BAD_ARGUMENT;
}

RingLock::~RingLock() {
  if (rv_ == KV_OK) (void)KvMutexRelease(mutex_);
}

}  // namespace kvskf

namespace {

using kvskf::TheState;

constexpr u32 kSpinPauseMs = 10;
constexpr u32 kSkfCallbackIndex = 5;
constexpr u32 kSymmBitsOnToken = 0x100u | 0x200u;
constexpr u32 kNoProfile = 0xE0603004u;

std::atomic<u32> gs_initLock{0};

void* CloneRecord(const void* item, size_t size) {
  void* copy = std::malloc(size);
  if (copy) std::memcpy(copy, item, size);
  return copy;
}

template <typename Rec>
void* Clone(const void* item) {
  return CloneRecord(item, sizeof(Rec));
}

void FreeRecord(void* item) {
  // Records of session keys hold key values.
  std::free(item);
}

template <typename Rec>
void FreeWiped(void* item) {
  if (item) KvMemSafeClear(item, sizeof(Rec));
  FreeRecord(item);
}

s32 SameHandle(const void* item, const void* key) {
  u64 a = 0;
  u64 b = 0;
  std::memcpy(&a, item, sizeof a);
  std::memcpy(&b, key, sizeof b);
  return a == b ? 0 : 1;
}

struct MapKind {
  u32 kind;
  KvListCloneFn clone;
  KvListFreeFn release;
};

// Created in this order: application, container, hash, session key, device,
// MAC, agreement.
constexpr MapKind kMapOrder[] = {
    {SKF_KIND_APP, Clone<SkfAppRec>, FreeRecord},
    {SKF_KIND_CONTAINER, Clone<SkfCntRec>, FreeRecord},
    {SKF_KIND_HASH, Clone<SkfHashRec>, FreeWiped<SkfHashRec>},
    {SKF_KIND_SESSION_KEY, Clone<SkfSessionKeyRec>, FreeWiped<SkfSessionKeyRec>},
    {SKF_KIND_DEVICE, Clone<SkfDevRec>, FreeRecord},
    {SKF_KIND_MAC, Clone<SkfMacRec>, FreeRecord},
    {SKF_KIND_AGREEMENT, Clone<SkfAgreementRec>, FreeRecord},
};
// Destroyed in this order.
constexpr u32 kDestroyOrder[] = {SKF_KIND_DEVICE,      SKF_KIND_APP, SKF_KIND_CONTAINER,
                                 SKF_KIND_HASH,        SKF_KIND_SESSION_KEY,
                                 SKF_KIND_MAC,         SKF_KIND_AGREEMENT};

u32 FillSettings() {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  BlkProfileTag* profile = nullptr;
  const u32 rv = load(&profile);
  if (rv != KV_OK) return rv;
  if (!profile) return kNoProfile;
  SkfSettingsTag& s = TheState().settings;
  std::memset(&s, 0, sizeof s);
  s.u4Size = sizeof s;
  s.u4SymmAlg = profile->u4SkfInitFlags;
  s.u4HostEcb = (s.u4SymmAlg & kSymmBitsOnToken) ? 0u : 1u;
  return KV_OK;
}

// Steps after the binding; any failure is undone by the caller.
u32 BuildState() {
  kvskf::State& st = TheState();
  for (const MapKind& m : kMapOrder) {
    const u32 rv = KvListCreate(&st.maps[m.kind], m.clone, m.release, SameHandle);
    if (rv != KV_OK) return rv;
  }
  u32 rv = KvMutexCreate(nullptr, &st.mutex);
  if (rv != KV_OK) return rv;
  std::memset(&st.ring, 0, sizeof st.ring);
  st.ringMutex = nullptr;
  rv = KvMutexCreate(nullptr, &st.ringMutex);
  if (rv != KV_OK) return rv;
  rv = XSlotRegDevEventCallback(kSkfCallbackIndex, 1, SkfOnDevEvent);
  if (rv != KV_OK) return rv;
  return FillSettings();
}

}  // namespace

extern "C" {

const SkfSettingsTag* SkfSettings(void) { return &TheState().settings; }

u32 SkfInitLockWord(void) { return gs_initLock.load(); }

void SkfInitSpinLock(void) {
  const u32 pid = KvOsGetCurrentPid();
  for (;;) {
    u32 expected = 0;
    if (gs_initLock.compare_exchange_strong(expected, pid)) return;
    // expected now holds the word: 0 or this process means another thread
    // of ours; another process id came with a fork and nobody holds it here.
    if (expected != 0 && expected != pid) gs_initLock.compare_exchange_strong(expected, 0);
    (void)KvOsSleep(kSpinPauseMs);
  }
}

void SkfInitSpinUnlock(void) {
  u32 expected = KvOsGetCurrentPid();
  gs_initLock.compare_exchange_strong(expected, 0);
}

void SkfLibFinal(void) {
  kvskf::State& st = TheState();
  (void)XSlotRegDevEventCallback(kSkfCallbackIndex, 0, nullptr);
  if (st.ringMutex) {
    (void)KvMutexDestroy(st.ringMutex);
    st.ringMutex = nullptr;
  }
  for (const u32 kind : kDestroyOrder) {
    if (st.maps[kind]) (void)KvListDestroy(st.maps[kind]);
    st.maps[kind] = nullptr;
  }
  if (st.mutex) {
    (void)KvMutexDestroy(st.mutex);
    st.mutex = nullptr;
  }
  if (st.bound) {
    (void)XSlotLibFinal();
    st.bound = false;
  }
}

u32 SkfLibInit(void) {
  SkfInitSpinLock();
  kvskf::State& st = TheState();
  if (st.mutex) {
    SkfInitSpinUnlock();
    return KV_OK;
  }
  for (KvList*& map : st.maps) map = nullptr;
  st.ringMutex = nullptr;
  st.bound = false;
  u32 rv = XSlotLibInit();
  if (rv == KV_OK) {
    st.bound = true;
    rv = BuildState();
  }
  if (rv != KV_OK) SkfLibFinal();
  SkfInitSpinUnlock();
  // The unloading's end of the SKF state must find the objects it uses
  // (made by the start above) still alive.
  if (rv == KV_OK) KvLibOrderUnload();
  return rv;
}

}  // extern "C"

namespace {

// New calls answer SAR_NOTINITIALIZEERR and blocked waits leave; end runs
// once no call is left inside. One that is not back in time keeps what end
// would end: at the process's end, the process ends with it.
template <typename End>
void EndWithCallsDrained(End end) {
  kvskf::CallGate& calls = kvskf::Calls();
  calls.Close();
  if (calls.Drain(kv::kEndWaitMs)) end();
  if (!kv::LibraryEnding()) calls.Open();
}

}  // namespace

extern "C" {

u32 SkfLibUnload(void) {
  EndWithCallsDrained([] {
    SkfInitSpinLock();
    SkfLibFinal();
    SkfInitSpinUnlock();
  });
  return KV_OK;
}

void SkfLibEndInChild(void) {
  if (TheState().bound) EndWithCallsDrained([] { XSlotLibEndInChild(); });
}

KvList* SkfMapOf(u32 kind) { return kind < SKF_KINDS ? TheState().maps[kind] : nullptr; }

}  // extern "C"

namespace {

// The SKF mutex and the ring mutex are held for short work on the maps and
// the ring (a new handle's random draw at most), never while waiting on the
// token or a dialog: the fork waits for them, so that the child's maps and
// ring are whole. The start lock is not taken: its holder may be the forking
// thread itself, and the child frees it. In the child the mutexes are
// renewed: recursive, they are held under the parent's thread id.
void SkfForkPrepare() {
  const kvskf::State& st = TheState();
  if (st.mutex) (void)KvMutexWait(st.mutex, KV_INFINITE);
  if (st.ringMutex) (void)KvMutexWait(st.ringMutex, KV_INFINITE);
}

void SkfForkParent() {
  const kvskf::State& st = TheState();
  if (st.ringMutex) (void)KvMutexRelease(st.ringMutex);
  if (st.mutex) (void)KvMutexRelease(st.mutex);
}

void SkfForkChild() {
  const kvskf::State& st = TheState();
  if (st.ringMutex) (void)KvMutexRenewInChild(st.ringMutex);
  if (st.mutex) (void)KvMutexRenewInChild(st.mutex);
  gs_initLock.store(0);
}

__attribute__((constructor)) void SkfForkSteps() {
  (void)TheState();  // built now: the steps only read it
  kv::AddForkSteps(kv::ForkLevel::kInterface, SkfForkPrepare, SkfForkParent, SkfForkChild);
}

}  // namespace
