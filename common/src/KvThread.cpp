// Thread handles with the cooperative stop. The thread's entry runs inside a
// wrapper that records, in a block shared with the handle, when the entry has
// returned (or unwound on cancellation). A signal-0 probe cannot tell an ended
// but unjoined thread from a live one, so the stop waits on that record: a
// thread that has already returned is joined at once.
#include "KvThread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "KvCore.h"
#include "LinuxGlobalApi.h"

namespace {

// The stop probes 30 times, 100 ms apart: 29 waits before the thread is cancelled.
constexpr u32 kStopProbes = 30;
constexpr u32 kProbeIntervalMs = 100;

// Shared by the handle and the running thread; whichever lets go last frees it.
struct ThreadLife {
  ThreadLife(KvThreadEntry e, void* a) : entry(e), arg(a) {}
  KvThreadEntry entry;
  void* arg;
  std::mutex mutex;
  std::condition_variable changed;
  bool published = false;  // guarded by mutex: handle complete, the entry may run
  bool returned = false;   // guarded by mutex: the entry returned or was unwound
  std::atomic<u32> references{2};
};

void Release(ThreadLife* life) {
  if (life && life->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete life;
}

// Marks the return on every way out of the entry: a normal return, and the
// forced unwinding of cancellation or pthread_exit (nothing here catches it).
class ReturnMarker {
 public:
  explicit ReturnMarker(ThreadLife* life) : life_(life) {}
  ReturnMarker(const ReturnMarker&) = delete;
  ReturnMarker& operator=(const ReturnMarker&) = delete;
  ~ReturnMarker() {
    {
      std::lock_guard<std::mutex> lock(life_->mutex);
      life_->returned = true;
    }
    life_->changed.notify_all();
    Release(life_);
  }

 private:
  ThreadLife* life_;
};

void* EntryWrapper(void* arg) {
  auto* life = static_cast<ThreadLife*>(arg);
  ReturnMarker marker(life);
  {
    std::unique_lock<std::mutex> lock(life->mutex);
    life->changed.wait(lock, [life] { return life->published; });
  }
  return life->entry(life->arg);
}

u64 LoadThread(const BlkKvThreadTag* handle) {
  return __atomic_load_n(&handle->thread, __ATOMIC_ACQUIRE);
}

// The state word is shared by the owner and the thread without a lock; the
// record is a C struct, so it is accessed through the compiler's atomics.
u32 LoadState(const BlkKvThreadTag* handle) {
  return __atomic_load_n(&handle->state, __ATOMIC_SEQ_CST);
}

void StoreState(BlkKvThreadTag* handle, u32 state) {
  __atomic_store_n(&handle->state, state, __ATOMIC_SEQ_CST);
}

bool Usable(const BlkKvThreadTag* handle) { return handle && LoadThread(handle) != 0; }

bool WaitForReturn(ThreadLife* life) {
  std::unique_lock<std::mutex> lock(life->mutex);
  return life->changed.wait_for(lock,
                                std::chrono::milliseconds((kStopProbes - 1) * kProbeIntervalMs),
                                [life] { return life->returned; });
}

void FreeHandle(BlkKvThreadTag* handle) {
  Release(static_cast<ThreadLife*>(handle->life));
  KvMemSet(handle, 0, sizeof *handle);
  void* memory = handle;
  KvMemFree(&memory);
}

}  // namespace

extern "C" {

u32 KvThreadBegin(KvThreadEntry entry, void* arg, BlkKvThreadTag** pHandle) {
  if (!entry || !pHandle) return KV_ERR_BAD_ARGUMENT;
  *pHandle = nullptr;
  void* memory = nullptr;
  if (KvMemAlloc(&memory, nullptr, sizeof(BlkKvThreadTag)) != KV_OK) return KV_ERR_NO_MEMORY;
  auto* life = new (std::nothrow) ThreadLife(entry, arg);
  if (!life) {
    KvMemFree(&memory);
    return KV_ERR_NO_MEMORY;
  }
  auto* handle = static_cast<BlkKvThreadTag*>(memory);
  handle->life = life;
  *pHandle = handle;
  const u64 thread = LinuxBeginthreadex(EntryWrapper, life);
  if (thread == 0) {
    delete life;
    KvMemFree(&memory);
    *pHandle = nullptr;
    return KV_ERR_UNSPECIFIED;
  }
  __atomic_store_n(&handle->thread, thread, __ATOMIC_RELEASE);
  {
    std::lock_guard<std::mutex> lock(life->mutex);
    life->published = true;
  }
  life->changed.notify_all();
  return KV_OK;
}

u32 KvThreadShouldExit(BlkKvThreadTag* handle) {
  if (!handle) return 0;
  pthread_testcancel();
  return LoadState(handle) == KV_THREAD_EXIT_REQUESTED ? 1 : 0;
}

u32 KvThreadGetState(BlkKvThreadTag* handle) { return Usable(handle) ? LoadState(handle) : 0; }

u32 KvThreadSetState(BlkKvThreadTag* handle, u32 state) {
  if (!Usable(handle) || state < KV_THREAD_RUNNING || state > KV_THREAD_ENDED)
    return KV_ERR_BAD_ARGUMENT;
  StoreState(handle, state);
  return KV_OK;
}

u32 KvThreadCloseHandle(BlkKvThreadTag* handle) {
  if (!Usable(handle)) return KV_ERR_BAD_ARGUMENT;
  // Nothing can join the thread once its handle is gone: joinable, it would
  // keep its stack for the rest of the process.
  (void)LinuxDetachThread(LoadThread(handle));
  FreeHandle(handle);
  return KV_OK;
}

u32 KvThreadEnd(BlkKvThreadTag* handle) {
  if (!Usable(handle) || !handle->life) return KV_ERR_BAD_ARGUMENT;
  const u64 thread = LoadThread(handle);
  StoreState(handle, KV_THREAD_EXIT_REQUESTED);
  if (!WaitForReturn(static_cast<ThreadLife*>(handle->life)))
    (void)LinuxSetThreadExitState(thread);  // acted on at its next cancellation point
  (void)LinuxWaitThreadToExit(thread, nullptr);
  StoreState(handle, KV_THREAD_ENDED);
  FreeHandle(handle);
  return KV_OK;
}

}  // extern "C"
