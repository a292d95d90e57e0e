// Mutexes: named ones are the byte-2 record lock of a lock file taken after
// the file record's in-process mutex; unnamed ones are in-process recursive
// mutexes whose timed waits run on the monotonic clock.
#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <vector>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

#include "KvCore.h"
#include "KvIpc.h"
#include "KvNoDestroy.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

constexpr u32 kMutexTag = 0x4D5458;  // bytes 58 54 4D 00

// The owner of a named mutex is kept in its lock-file record (per file, not
// per handle), so two handles of one thread count together.
struct BlkUnixMtxTag {
  u32 tag;
  u32 created;
  u32 unnamed;
  pthread_mutex_t* mutex;  // unnamed kind
  BlkFileInfoTag* file;    // named kind
};

BlkUnixMtxTag* NewMutexRecord() {
  void* p = nullptr;
  if (KvMemAlloc(&p, nullptr, sizeof(BlkUnixMtxTag)) != KV_OK) return nullptr;
  auto* m = static_cast<BlkUnixMtxTag*>(p);
  m->tag = kMutexTag;
  return m;
}

void FreeMutexRecord(BlkUnixMtxTag* m) {
  void* p = m;
  KvMemSet(p, 0, sizeof(BlkUnixMtxTag));
  KvMemFree(&p);
}

u32 CheckMutex(KV_HANDLE handle, BlkUnixMtxTag** out) {
  if (!handle) return KV_ERR_BAD_ARGUMENT;
  auto* m = static_cast<BlkUnixMtxTag*>(handle);
  if (m->tag != kMutexTag) return KV_ERR_BAD_HANDLE;
  if (m->unnamed ? !m->mutex : !m->file) return KV_ERR_FAILED;
  *out = m;
  return KV_OK;
}

// Opens the named kind: size 3 creates or joins, size 0 joins a live file only.
u32 OpenNamed(const char* name, u32 size, u32 failure, u32* pCreated, KV_HANDLE* phMutex) {
  if (!phMutex || !pCreated) return KV_ERR_BAD_ARGUMENT;
  char path[kKvMaxPath];
  const u32 named = FileName2PathResult(name, kFileKindMutex, path, sizeof path);
  if (named != KV_OK) return named;
  BlkUnixMtxTag* m = NewMutexRecord();
  if (!m) return KV_ERR_BAD_ARGUMENT;
  m->file = FileOpen(path, size, 0, &m->created);
  if (!m->file) {
    FreeMutexRecord(m);
    return failure;
  }
  *pCreated = m->created;
  *phMutex = m;
  return KV_OK;
}

// The locks a forked child left held: never used or destroyed again, and
// kept here so that they are not taken for leaks.
kv::NoDestroy<std::vector<void*>> s_leftHeld;

}  // namespace

extern "C" {

void KvLeaveHeldInChild(void* lock) {
  if (!lock) return;
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer would count the lock held by this thread for good,
  // and take each lock the child takes later for one taken under it.
  __tsan_mutex_pre_unlock(lock, 0);
  __tsan_mutex_post_unlock(lock, 0);
#endif
  try {
    s_leftHeld->push_back(lock);
  } catch (const std::bad_alloc&) {
  }
}

pthread_mutex_t* UnixNamelessMtxInitEx(pthread_mutex_t* storage) {
  if (!storage) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(storage, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? storage : nullptr;
}

pthread_mutex_t* UnixNamelessMtxInit(void) {
  void* p = nullptr;
  if (KvMemAlloc(&p, nullptr, sizeof(pthread_mutex_t)) != KV_OK) return nullptr;
  auto* mutex = static_cast<pthread_mutex_t*>(p);
  if (!UnixNamelessMtxInitEx(mutex)) KvMemFree(&p);
  return static_cast<pthread_mutex_t*>(p);
}

u32 UnixNamelessMtxLock(pthread_mutex_t* mutex, u32 timeoutMs) {
  if (!mutex) return KV_ERR_BAD_ARGUMENT;
  if (timeoutMs == KV_INFINITE) return pthread_mutex_lock(mutex) == 0 ? KV_OK : KV_ERR_LOCK;
  if (timeoutMs == 0) {
    const int rc = pthread_mutex_trylock(mutex);
    if (rc == 0) return KV_OK;
    if (rc != EBUSY && rc != EAGAIN) return KV_ERR_LOCK;
    Sleep(1);
    return KV_ERR_TIMEOUT;
  }
  // The deadline runs on the monotonic clock so that a change of the wall
  // clock neither cuts nor stretches the wait. The thread sanitizer knows no
  // clocklock: it would miss the lock and take its holder's work and unlock
  // for faults, so its builds wait on the wall clock.
#ifdef __SANITIZE_THREAD__
  constexpr clockid_t kClock = CLOCK_REALTIME;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec deadline{};
  clock_gettime(kClock, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
#ifdef __SANITIZE_THREAD__
  const int rc = pthread_mutex_timedlock(mutex, &deadline);
#else
  const int rc = pthread_mutex_clocklock(mutex, kClock, &deadline);
#endif
  if (rc == 0) return KV_OK;
  return rc == ETIMEDOUT ? KV_ERR_TIMEOUT : KV_ERR_LOCK;
}

u32 UnixNamelessMtxUnlock(pthread_mutex_t* mutex) {
  if (!mutex) return KV_ERR_BAD_ARGUMENT;
  return pthread_mutex_unlock(mutex) == 0 ? KV_OK : KV_ERR_BAD_ARGUMENT;
}

u32 UnixNamelessMtxRenewInChild(pthread_mutex_t** pMutex) {
  if (!pMutex || !*pMutex) return KV_ERR_BAD_ARGUMENT;
  // Free: the child's copy is whole and stays.
  if (pthread_mutex_trylock(*pMutex) == 0) return UnixNamelessMtxUnlock(*pMutex);
  pthread_mutex_t* fresh = UnixNamelessMtxInit();
  // Out of memory, the held one is made anew in place: the C library takes
  // that, and the child's thread could never take it otherwise.
  if (!fresh) return UnixNamelessMtxInitEx(*pMutex) ? KV_OK : KV_ERR_NO_MEMORY;
  KvLeaveHeldInChild(*pMutex);
  *pMutex = fresh;
  return KV_OK;
}

u32 UnixNamelessMtxDeinit(pthread_mutex_t** pMutex) {
  if (!pMutex) return KV_ERR_BAD_ARGUMENT;
  if (*pMutex) {
    pthread_mutex_destroy(*pMutex);
    void* p = *pMutex;
    KvMemFree(&p);
    *pMutex = nullptr;
  }
  return KV_OK;
}

u32 UnixMtxCreate(const char* name, u32* pCreated, KV_HANDLE* phMutex) {
  if (!pCreated || !phMutex) return KV_ERR_BAD_ARGUMENT;
  if (name && *name) return OpenNamed(name, 3, KV_ERR_CREATE, pCreated, phMutex);
  BlkUnixMtxTag* m = NewMutexRecord();
  if (!m) return KV_ERR_BAD_ARGUMENT;
  m->mutex = UnixNamelessMtxInit();
  if (!m->mutex) {
    FreeMutexRecord(m);
    return KV_ERR_CREATE;
  }
  m->unnamed = 1;
  *pCreated = 0;
  *phMutex = m;
  return KV_OK;
}

u32 UnixMtxOpen(const char* name, KV_HANDLE* phMutex) {
  if (!name || !*name) return KV_ERR_BAD_ARGUMENT;
  u32 created = 0;
  return OpenNamed(name, 0, KV_ERR_NOT_EXIST, &created, phMutex);
}

u32 UnixMtxWait(KV_HANDLE hMutex, u32 timeoutMs) {
  BlkUnixMtxTag* m = nullptr;
  const u32 rv = CheckMutex(hMutex, &m);
  if (rv != KV_OK) return rv;
  return m->unnamed ? UnixNamelessMtxLock(m->mutex, timeoutMs) : FileMutexWait(m->file, timeoutMs);
}

u32 UnixMtxRelease(KV_HANDLE hMutex) {
  BlkUnixMtxTag* m = nullptr;
  const u32 rv = CheckMutex(hMutex, &m);
  if (rv != KV_OK) return rv;
  return m->unnamed ? UnixNamelessMtxUnlock(m->mutex) : FileMutexRelease(m->file);
}

u32 UnixMtxDestroy(KV_HANDLE hMutex) {
  BlkUnixMtxTag* m = nullptr;
  const u32 rv = CheckMutex(hMutex, &m);
  if (rv != KV_OK) return rv;
  const u32 closed = m->unnamed ? UnixNamelessMtxDeinit(&m->mutex) : FileClose(m->file);
  if (closed != KV_OK) return closed;
  FreeMutexRecord(m);
  return KV_OK;
}

u32 KvMutexRenewInChild(KV_HANDLE hMutex) {
  BlkUnixMtxTag* m = nullptr;
  const u32 rv = CheckMutex(hMutex, &m);
  if (rv != KV_OK) return rv;
  return m->unnamed ? UnixNamelessMtxRenewInChild(&m->mutex) : KV_OK;
}

u32 UnixMtxGetFlag(KV_HANDLE hMutex, u32* pFlag) {
  if (!hMutex || !pFlag) return KV_ERR_BAD_ARGUMENT;
  auto* m = static_cast<BlkUnixMtxTag*>(hMutex);
  if (m->tag != kMutexTag) return KV_ERR_BAD_HANDLE;
  *pFlag = m->created ? 1 : 0;
  return KV_OK;
}

u32 KvMutexCreate(const char* name, KV_HANDLE* phMutex) {
  u32 created = 0;
  return UnixMtxCreate(name, &created, phMutex);
}

u32 KvMutexCreateEx(const char* name, u32* pCreated, KV_HANDLE* phMutex) {
  return UnixMtxCreate(name, pCreated, phMutex);
}

u32 KvMutexCreate2(const void* security, const char* name, u32* pCreated, KV_HANDLE* phMutex) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixMtxCreate(name, pCreated, phMutex);
}

u32 KvMutexOpen(const char* name, KV_HANDLE* phMutex) { return UnixMtxOpen(name, phMutex); }

u32 KvMutexOpen2(const void* security, const char* name, KV_HANDLE* phMutex) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixMtxOpen(name, phMutex);
}

u32 KvMutexWait(KV_HANDLE hMutex, u32 timeoutMs) { return UnixMtxWait(hMutex, timeoutMs); }

u32 KvMutexRelease(KV_HANDLE hMutex) { return UnixMtxRelease(hMutex); }

u32 KvMutexDestroy(KV_HANDLE hMutex) { return UnixMtxDestroy(hMutex); }

}  // extern "C"
