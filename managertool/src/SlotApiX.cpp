// The binder of the token library: loading and unloading, the binding lock,
// the monitor thread that makes the library report device events, and the
// stubs generated from the slot function list.
#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "KvCore.h"
#include "KvNoCancel.h"
#include "KvThread.h"
#include "SlotApi.h"

static_assert(sizeof(BlkSlotFunListTag) == SLOT_FUN_LIST_SIZE, "slot function list size");
static_assert(offsetof(BlkSlotFunListTag, SlotLibInit) == 8, "first entry");
static_assert(offsetof(BlkSlotFunListTag, SlotGetEvent) == 8 + 8 * 141, "last entry");
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)                          \
  static_assert(offsetof(BlkSlotFunListTag, name) == 8 + 8 * (index), #name); \
  static_assert(SLOT_FUN_INDEX_##name == (index), #name);
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

namespace {

constexpr u32 kLockPollMs = 10;
constexpr u32 kMonitorPeriodMs = 200;
constexpr u32 kSlotCount = 32;
constexpr u32 kListPresent = 1;

// The binder's state. The binding lock guards every field but the size word,
// which the stubs read without it (atomically), and the monitor's stop state,
// which its own mutex guards.
struct Binding {
  void* module = nullptr;
  BlkKvThreadTag* monitor = nullptr;
  u32 count = 0;
  volatile u32 lock = 0;
  BlkSlotFunListTag list{};
};
Binding g_binding;

// The monitor thread's stop: asked by the last XSlotLibFinal between the
// thread's slot calls, acknowledged when the thread has left its loop.
struct MonitorStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;  // guarded by mutex
  bool left = false;       // guarded by mutex
};
MonitorStop g_monitorStop;

u32 BoundSize() { return __atomic_load_n(&g_binding.list.u4Size, __ATOMIC_ACQUIRE); }
void SetBoundSize(u32 size) { __atomic_store_n(&g_binding.list.u4Size, size, __ATOMIC_RELEASE); }
bool Bound() { return BoundSize() != 0 && __atomic_load_n(&g_binding.module, __ATOMIC_ACQUIRE); }

void _SlotLibGetLock() {
  while (!KvAtomicCAS32(&g_binding.lock, 0, 1)) KvOsSleep(kLockPollMs);
}
void _SlotLibReleaseLock() { KvAtomicCAS32(&g_binding.lock, 1, 0); }

bool StopRequested() {
  std::lock_guard<std::mutex> guard(g_monitorStop.mutex);
  return g_monitorStop.requested;
}

// The slot calls of one round; the stop is looked at between them.
void MonitorRound() {
  u32 slots[kSlotCount] = {};
  u32 count = kSlotCount;
  if (XSlotList(kListPresent, slots, &count) != KV_OK || count == 0) return;
  if (count > kSlotCount) count = kSlotCount;
  for (u32 i = 0; i < count && !StopRequested(); ++i) (void)XSlotGetEvent(slots[i], nullptr);
}

// Every 200 ms the present slots are listed and their events collected; the
// library calls the registered callback on this thread inside those calls.
// The thread is never cancelled: it may hold the library's locks or a slot's
// cross-process mutex inside any of them.
void* ThreadMonitorProc(void*) {
  const kv::NoCancel noCancel;
  (void)KvThreadSetState(g_binding.monitor, KV_THREAD_RUNNING);
  for (;;) {
    if (!StopRequested()) MonitorRound();
    std::unique_lock<std::mutex> lock(g_monitorStop.mutex);
    if (g_monitorStop.changed.wait_for(lock, std::chrono::milliseconds(kMonitorPeriodMs),
                                       [] { return g_monitorStop.requested; }))
      break;
  }
  (void)KvThreadSetState(g_binding.monitor, KV_THREAD_ENDED);
  {
    std::lock_guard<std::mutex> guard(g_monitorStop.mutex);
    g_monitorStop.left = true;
  }
  g_monitorStop.changed.notify_all();
  return nullptr;
}

u32 StartMonitor(SlotDevEventCallback callback) {
  {
    std::lock_guard<std::mutex> guard(g_monitorStop.mutex);
    g_monitorStop.requested = false;
    g_monitorStop.left = false;
  }
  return KvThreadBegin(ThreadMonitorProc, reinterpret_cast<void*>(callback), &g_binding.monitor);
}

// Asks the monitor thread to stop and waits until it has left its loop: as
// long as its current slot call lasts, which may wait for a slot that
// another process holds. Only then is it joined.
void EndMonitor() {
  if (!g_binding.monitor) return;
  {
    std::unique_lock<std::mutex> lock(g_monitorStop.mutex);
    g_monitorStop.requested = true;
    g_monitorStop.changed.notify_all();
    g_monitorStop.changed.wait(lock, [] { return g_monitorStop.left; });
  }
  (void)KvThreadEnd(g_binding.monitor);
  g_binding.monitor = nullptr;
}

// Loads the library, fills a list of its own and publishes it with the size
// word last, so that the stubs, which take no lock, never see a half-written
// list; on failure the size word is 0 (the library stays loaded when it was).
u32 BindList(const char* libraryPath) {
  SetBoundSize(0);
  if (!libraryPath || libraryPath[0] != '/') return KV_ERR_NOT_FOUND;
  void* module = dlopen(libraryPath, RTLD_NOW);
  if (!module) return KV_ERR_NOT_FOUND;
  __atomic_store_n(&g_binding.module, module, __ATOMIC_RELEASE);
  using GetFunctionList = u32 (*)(BlkSlotFunListTag*);
  const auto getList = reinterpret_cast<GetFunctionList>(dlsym(module, "SlotGetFunctionList"));
  if (!getList) return KV_ERR_NOT_FOUND;
  BlkSlotFunListTag list{};
  list.u4Size = SLOT_FUN_LIST_SIZE;
  list.u4Version = SLOT_FUN_LIST_VERSION;
  const u32 rv = getList(&list);
  if (rv != KV_OK) return rv;
  // Everything but the size word, which only the atomic accessors touch.
  const size_t header = sizeof list.u4Size;
  std::memcpy(reinterpret_cast<unsigned char*>(&g_binding.list) + header,
              reinterpret_cast<const unsigned char*>(&list) + header, sizeof list - header);
  SetBoundSize(list.u4Size);
  return KV_OK;
}

// The entry's arguments as they go on: the file ids and finger indexes that
// the tool passes narrowed keep only their low bits.
template <u32 Index, size_t Position>
struct NarrowedTo {
  using type = void;
};
template <>
struct NarrowedTo<SLOT_FUN_INDEX_SlotFileFind, 1> {
  using type = u16;
};
template <>
struct NarrowedTo<SLOT_FUN_INDEX_SlotSelectFile, 1> {
  using type = u16;
};
template <>
struct NarrowedTo<SLOT_FUN_INDEX_SlotFpRegister, 2> {
  using type = u8;
};
template <>
struct NarrowedTo<SLOT_FUN_INDEX_SlotFpUnregister, 2> {
  using type = u8;
};
template <>
struct NarrowedTo<SLOT_FUN_INDEX_SlotFpGetAlias, 2> {
  using type = u8;
};

template <u32 Index, size_t Position, typename T>
T PassOn(T value) {
  using Narrow = typename NarrowedTo<Index, Position>::type;
  if constexpr (std::is_void_v<Narrow>)
    return value;
  else
    return static_cast<T>(static_cast<Narrow>(value));
}

template <u32 Index, typename R, typename... A, size_t... Positions>
R CallEntry(R (*entry)(A...), std::index_sequence<Positions...>, A... args) {
  return entry(PassOn<Index, Positions>(args)...);
}

template <u32 Index, typename R, typename... A>
R Forward(R (*entry)(A...), A... args) {
  return CallEntry<Index>(entry, std::index_sequence_for<A...>{}, args...);
}

}  // namespace

extern "C" u32 XSlotLibInit(const char* libraryPath, u32 index, SlotDevEventCallback callback) {
  (void)KvCommonLibInit();  // counted on every call; XSlotLibFinal releases it
  _SlotLibGetLock();
  u32 rv = KV_OK;
  bool done = false;
  if (BoundSize() == 0) rv = BindList(libraryPath);
  if (rv == KV_OK && g_binding.count != 0) {
    // Later binders only count: no second callback and no second monitor.
    ++g_binding.count;
    done = true;
  }
  if (rv == KV_OK && !done) {
    const PFN_SlotLibInit start = g_binding.list.SlotLibInit;
    rv = start ? start() : KV_ERR_SLOT_NO_ENTRY;
  }
  if (rv == KV_OK && !done && callback) {
    rv = XSlotRegDevEventCallback(index, 1, callback);
    if (rv == KV_OK) rv = StartMonitor(callback);
    if (rv != KV_OK && g_binding.list.SlotLibFinal) (void)g_binding.list.SlotLibFinal();
  }
  if (rv == KV_OK && !done) ++g_binding.count;
  // A failed binding leaves no callback behind (a no-op while unbound).
  if (rv != KV_OK && callback) (void)XSlotRegDevEventCallback(index, 0, callback);
  _SlotLibReleaseLock();
  return rv;
}

extern "C" u32 XSlotLibFinal(void) {
  _SlotLibGetLock();
  u32 rv = KV_OK;
  if (g_binding.count != 0 && --g_binding.count == 0) {
    EndMonitor();
    const PFN_SlotLibFinal end = g_binding.list.SlotLibFinal;
    rv = end ? end() : KV_ERR_SLOT_NO_ENTRY;
    if (rv != KV_OK) {
      g_binding.count = 1;  // bound as before, without its monitor thread
    } else {
      SetBoundSize(0);
      void* module = __atomic_exchange_n(&g_binding.module, nullptr, __ATOMIC_ACQ_REL);
      if (module) dlclose(module);
    }
  }
  _SlotLibReleaseLock();
  (void)KvCommonLibRelease();
  return rv;
}

// One stub per entry with a stub: a test of the binding, one entry load and
// the call with the caller's arguments.
#define KV_MGR_STUB_BODY(name, n, params)                    \
  if (!Bound()) return KV_ERR_NOT_INITIALIZED;               \
  const PFN_##name entry = g_binding.list.name;              \
  if (!entry) return KV_ERR_SLOT_NO_ENTRY;                   \
  return Forward<SLOT_FUN_INDEX_##name>(entry, KV_SLOT_ARGS(n, params));

#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)         \
  KV_SLOT_IF(KV_SLOT_GENERATED_STUB(stub))(                      \
      extern "C" ret X##name(KV_SLOT_DECL(n, params)) {          \
        KV_MGR_STUB_BODY(name, n, params)                        \
      })
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

extern "C" u32 XSlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  if (!Bound()) return KV_ERR_NOT_INITIALIZED;
  if (info) {
    const u32 header[2] = {SLOT_TOKEN_INFO_SIZE, SLOT_TOKEN_INFO_VERSION};
    std::memcpy(info, header, sizeof header);  // the record may be unaligned
  }
  const PFN_SlotGetTokenInfo entry = g_binding.list.SlotGetTokenInfo;
  if (!entry) return KV_ERR_SLOT_NO_ENTRY;
  return entry(slot, info);
}

extern "C" u32 XSlotUiVerifyPinDefaultMode(u32 handle, u32 pinType, u32 operation) {
  const BlkUiVerifyPinOptionTag options = {0, operation};
  return XSlotUiVerifyPin(handle, pinType, &options);
}
