// Named and private events on System V semaphore sets: semaphore 0 is the
// auto-reset state, semaphore 1 counts the open handles of every process with
// SEM_UNDO, so the kernel returns a dead process's share.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "KvCore.h"
#include "KvIpc.h"
#include "LinuxGlobalApi.h"
#include "UnixFileRef.h"

namespace {

constexpr u32 kEventTag = 0x4553454D;  // "MESE" in memory
constexpr int kOpenAttempts = 10;
constexpr u32 kOpenRetryMs = 100;
constexpr int kCreateFailures = 3;
constexpr u32 kCreateRetryMs = 50;
constexpr int kStaleReplacements = 16;

struct BlkUnixEventTag {
  u32 tag;
  s32 semId;
  u8 isPrivate;
  u8 created;
  u8 reserved[2];
};

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

int SemCtl(int id, int num, int cmd, SemArg arg = SemArg{0}) { return semctl(id, num, cmd, arg); }

bool Vanished() { return errno == EINVAL || errno == EIDRM; }

// Keys come from the caller's own object directory and the name, so two users
// reach different sets with the same name.
u32 EventKey(const char* name) {
  if (!name || !*name) return 0;
  char dir[kKvMaxPath];
  if (KvObjectUserDir(dir, sizeof dir) != KV_OK) return 0;
  return UnixName2Key(KV_KEY_KIND_EVENT, (std::string(dir) + name).c_str());
}

enum class OpenResult { kOpened, kStale, kRefused, kFailed };

// Joins an existing set: waits for its creator to finish, refuses a set that
// another user made or owns, and counts this handle.
OpenResult OpenExisting(u32 key, int* pId) {
  const int id = semget(static_cast<key_t>(key), 2, 0);
  if (id < 0) return OpenResult::kFailed;
  *pId = id;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMs);
    semid_ds ds{};
    SemArg arg{};
    arg.buf = &ds;
    if (SemCtl(id, 0, IPC_STAT, arg) != 0) {
      if (Vanished()) continue;
      return errno == EACCES ? OpenResult::kRefused : OpenResult::kFailed;
    }
    if (ds.sem_perm.uid != geteuid() || ds.sem_perm.cuid != geteuid())
      return OpenResult::kRefused;
    if (ds.sem_otime == 0) continue;  // its creator is not done yet
    const int count = SemCtl(id, 1, GETVAL);
    if (count < 0) {
      if (Vanished()) continue;
      return OpenResult::kFailed;
    }
    if (count == 0) return OpenResult::kStale;
    sembuf add{1, 1, SEM_UNDO};
    if (semop(id, &add, 1) == 0) return OpenResult::kOpened;
    if (!Vanished()) return OpenResult::kFailed;
  }
  return OpenResult::kFailed;
}

bool CreatePrivate(BlkUnixEventTag* event) {
  const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return false;
  sembuf mark{0, 0, 0};  // returns at once and marks the set initialised
  if (semop(id, &mark, 1) != 0) {
    SemCtl(id, 0, IPC_RMID);
    return false;
  }
  event->semId = id;
  event->isPrivate = 1;
  event->created = 1;
  return true;
}

// A fresh named set: state 0, then the creator's handle counted in the same
// call that marks the set initialised.
bool CreateFresh(int id, BlkUnixEventTag* event) {
  sembuf ops[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
  if (SemCtl(id, 0, SETVAL, SemArg{0}) != 0 || semop(id, ops, 2) != 0) {
    SemCtl(id, 0, IPC_RMID);
    return false;
  }
  event->semId = id;
  event->created = 1;
  return true;
}

bool CreateNamed(u32 key, BlkUnixEventTag* event) {
  int failures = 0;
  for (int replaced = 0; replaced <= kStaleReplacements;) {
    const int id = semget(static_cast<key_t>(key), 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) return CreateFresh(id, event);
    if (errno != EEXIST) return false;
    int existing = -1;
    switch (OpenExisting(key, &existing)) {
      case OpenResult::kOpened:
        event->semId = existing;
        event->created = 0;
        return true;
      case OpenResult::kStale:  // every holder has gone: replace it
        SemCtl(existing, 0, IPC_RMID);
        ++replaced;
        break;
      case OpenResult::kRefused:
        return false;
      case OpenResult::kFailed:
        if (++failures >= kCreateFailures) return false;
        Sleep(kCreateRetryMs);
        break;
    }
  }
  return false;
}

BlkUnixEventTag* NewEvent() {
  void* p = nullptr;
  if (KvMemAlloc(&p, nullptr, sizeof(BlkUnixEventTag)) != KV_OK) return nullptr;
  auto* event = static_cast<BlkUnixEventTag*>(p);
  event->tag = kEventTag;
  return event;
}

void FreeEvent(BlkUnixEventTag* event) {
  void* p = event;
  KvMemSet(p, 0, sizeof(BlkUnixEventTag));
  KvMemFree(&p);
}

u32 CheckEvent(KV_HANDLE handle, BlkUnixEventTag** event) {
  if (!handle) return KV_ERR_BAD_ARGUMENT;
  *event = static_cast<BlkUnixEventTag*>(handle);
  return (*event)->tag == kEventTag ? KV_OK : KV_ERR_BAD_HANDLE;
}

u32 SetState(KV_HANDLE handle, int value) {
  BlkUnixEventTag* event = nullptr;
  const u32 rv = CheckEvent(handle, &event);
  if (rv != KV_OK) return rv;
  return SemCtl(event->semId, 0, SETVAL, SemArg{value}) == 0 ? KV_OK : KV_ERR_WRITE_SHORT;
}

timespec Relative(u64 ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

}  // namespace

extern "C" {

u32 UnixName2Key(u32 kind, const char* name) {
  if (!name || !*name) return 0;
  const char* prefix = kind == KV_KEY_KIND_EVENT   ? "e."
                       : kind == KV_KEY_KIND_MUTEX ? "m."
                       : kind == KV_KEY_KIND_SHM   ? "s."
                                                   : "";
  u64 h = 0;
  for (const char* p : {prefix, name})
    for (; *p; ++p) h = static_cast<u8>(*p) + 131u * h;
  return static_cast<u32>(h & 0x7FFFFFFFu);
}

u32 UnixSemTimedWait(int semId, u16 semNum, u32 undo, u32 timeoutMs) {
  sembuf op{semNum, -1, static_cast<short>(undo ? SEM_UNDO : 0)};
  if (timeoutMs == KV_INFINITE) {
    while (semop(semId, &op, 1) != 0)
      if (errno != EINTR) return static_cast<u32>(errno);
    return KV_OK;
  }
  if (timeoutMs == 0) {
    op.sem_flg = static_cast<short>(op.sem_flg | IPC_NOWAIT);
    if (semop(semId, &op, 1) == 0) return KV_OK;
    if (errno == EINTR) return KV_ERR_TIMEOUT;
    if (errno != EAGAIN) return static_cast<u32>(errno);
    Sleep(1);
    return KV_ERR_TIMEOUT;
  }
  // A signal restarts the wait with what is left of the limit, measured on
  // the monotonic clock.
  const u64 deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const u64 now = GetTickCount64();
    const timespec limit = Relative(deadline > now ? deadline - now : 0);
    if (semtimedop(semId, &op, 1, &limit) == 0) return KV_OK;
    if (errno != EINTR) return static_cast<u32>(errno);
  }
}

u32 UnixEventCreate(const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  if (!pCreated || !phEvent) return KV_ERR_BAD_ARGUMENT;
  BlkUnixEventTag* event = NewEvent();
  if (!event) return KV_ERR_BAD_ARGUMENT;
  const bool named = name && *name;
  const u32 key = named ? EventKey(name) : 0;
  const bool ok = named ? key != 0 && CreateNamed(key, event) : CreatePrivate(event);
  if (!ok) {
    FreeEvent(event);
    return KV_ERR_CREATE;
  }
  *pCreated = event->created;
  *phEvent = event;
  return KV_OK;
}

u32 UnixEventOpen(const char* name, KV_HANDLE* phEvent) {
  if (!phEvent) return KV_ERR_BAD_ARGUMENT;
  if (!name || !*name) return KV_ERR_NOT_FOUND;
  const u32 key = EventKey(name);
  if (key == 0) return KV_ERR_CREATE;
  BlkUnixEventTag* event = NewEvent();
  if (!event) return KV_ERR_BAD_ARGUMENT;
  int id = -1;
  if (OpenExisting(key, &id) != OpenResult::kOpened) {
    FreeEvent(event);
    return KV_ERR_CREATE;
  }
  event->semId = id;
  *phEvent = event;
  return KV_OK;
}

u32 UnixEventWait(KV_HANDLE hEvent, u32 timeoutMs) {
  BlkUnixEventTag* event = nullptr;
  const u32 rv = CheckEvent(hEvent, &event);
  return rv != KV_OK ? rv : UnixSemTimedWait(event->semId, 0, 0, timeoutMs);
}

u32 UnixEventSet(KV_HANDLE hEvent) { return SetState(hEvent, 1); }

u32 UnixEventReset(KV_HANDLE hEvent) { return SetState(hEvent, 0); }

u32 UnixEventClose(KV_HANDLE hEvent) {
  BlkUnixEventTag* event = nullptr;
  const u32 rv = CheckEvent(hEvent, &event);
  if (rv != KV_OK) return rv;
  if (event->isPrivate) {
    SemCtl(event->semId, 0, IPC_RMID);
    FreeEvent(event);
    return KV_OK;
  }
  const int count = SemCtl(event->semId, 1, GETVAL);
  if (count < 0) {
    if (!Vanished()) return KV_ERR_UNSPECIFIED;
    FreeEvent(event);
    return KV_OK;
  }
  if (count >= 2) {
    // Gives this process's undo balance back to zero.
    sembuf sub{1, -1, SEM_UNDO | IPC_NOWAIT};
    if (semop(event->semId, &sub, 1) == 0 || Vanished()) {
      FreeEvent(event);
      return KV_OK;
    }
    if (errno != EAGAIN) return KV_ERR_WRITE_SHORT;
    // Every other holder left meanwhile: this handle is the last one.
  }
  SemCtl(event->semId, 0, IPC_RMID);  // the last holder removes the set
  FreeEvent(event);
  return KV_OK;
}

u32 KvEventCreate(const char* name, KV_HANDLE* phEvent) {
  u32 created = 0;
  return UnixEventCreate(name, &created, phEvent);
}

u32 KvEventCreateEx(const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  return UnixEventCreate(name, pCreated, phEvent);
}

u32 KvEventCreate2(const void* security, const char* name, u32* pCreated, KV_HANDLE* phEvent) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixEventCreate(name, pCreated, phEvent);
}

u32 KvEventOpen(const char* name, KV_HANDLE* phEvent) { return UnixEventOpen(name, phEvent); }

u32 KvEventOpen2(const void* security, const char* name, KV_HANDLE* phEvent) {
  return security ? KV_ERR_NOT_SUPPORTED : UnixEventOpen(name, phEvent);
}

u32 KvEventWait(KV_HANDLE hEvent, u32 timeoutMs) { return UnixEventWait(hEvent, timeoutMs); }

u32 KvEventSet(KV_HANDLE hEvent) { return UnixEventSet(hEvent); }

u32 KvEventReset(KV_HANDLE hEvent) { return UnixEventReset(hEvent); }

u32 KvEventClose(KV_HANDLE hEvent) { return UnixEventClose(hEvent); }

}  // extern "C"
