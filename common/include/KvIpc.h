/* Named objects shared by the processes of one user: events on System V
 * semaphore sets (named ones found through event files), mutexes (named ones
 * on lock-file record locks, unnamed ones in-process), and shared memory
 * mapped from lock files. The files live in the user's private folder
 * "/dev/shm/com.kvane.ipc.<uid>/", the same for every process of the user
 * whatever its environment. Handles are opaque pointers to process-local
 * records. Time-outs are milliseconds: KV_INFINITE
 * waits without limit, 0 only tries. */
#ifndef KV_IPC_H
#define KV_IPC_H

#include <pthread.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KV_HANDLE;

/* Kinds of the key hash: the prefix hashed before the name. */
#define KV_KEY_KIND_PLAIN 0u /* no prefix */
#define KV_KEY_KIND_SHM 1u   /* "s." */
#define KV_KEY_KIND_EVENT 2u /* "e." */
#define KV_KEY_KIND_MUTEX 3u /* "m." */

/* Named events. */
u32 KvEventCreate(const char* name, KV_HANDLE* phEvent);
u32 KvEventCreateEx(const char* name, u32* pCreated, KV_HANDLE* phEvent);
u32 KvEventCreate2(const void* security, const char* name, u32* pCreated, KV_HANDLE* phEvent);
u32 KvEventOpen(const char* name, KV_HANDLE* phEvent);
u32 KvEventOpen2(const void* security, const char* name, KV_HANDLE* phEvent);
u32 KvEventWait(KV_HANDLE hEvent, u32 timeoutMs);
u32 KvEventSet(KV_HANDLE hEvent);
u32 KvEventReset(KV_HANDLE hEvent);
u32 KvEventClose(KV_HANDLE hEvent);

u32 UnixEventCreate(const char* name, u32* pCreated, KV_HANDLE* phEvent);
u32 UnixEventOpen(const char* name, KV_HANDLE* phEvent);
u32 UnixEventWait(KV_HANDLE hEvent, u32 timeoutMs);
u32 UnixEventSet(KV_HANDLE hEvent);
u32 UnixEventReset(KV_HANDLE hEvent);
u32 UnixEventClose(KV_HANDLE hEvent);

/* Key hash h = c + 131 * h over the kind prefix and the name, 31 bits; 0 for a
 * null or empty name. Kind 2 hashes "e.", 3 "m.", 1 "s.", others nothing. */
u32 UnixName2Key(u32 kind, const char* name);
/* Takes one unit of a semaphore; see the event wait for the results. */
u32 UnixSemTimedWait(int semId, u16 semNum, u32 undo, u32 timeoutMs);

/* Mutexes: a non-empty name gives a named (cross-process) mutex, a null or
 * empty name an unnamed in-process one. Both are recursive. */
u32 KvMutexCreate(const char* name, KV_HANDLE* phMutex);
u32 KvMutexCreateEx(const char* name, u32* pCreated, KV_HANDLE* phMutex);
u32 KvMutexCreate2(const void* security, const char* name, u32* pCreated, KV_HANDLE* phMutex);
u32 KvMutexOpen(const char* name, KV_HANDLE* phMutex);
u32 KvMutexOpen2(const void* security, const char* name, KV_HANDLE* phMutex);
u32 KvMutexWait(KV_HANDLE hMutex, u32 timeoutMs);
u32 KvMutexRelease(KV_HANDLE hMutex);
u32 KvMutexDestroy(KV_HANDLE hMutex);
/* In a forked child only: leaves an unnamed mutex unheld. A recursive mutex
 * that the forking thread took before the fork cannot be released in the
 * child, whose thread has another id, nor made anew in place while held: a
 * held one is left as it is and the handle gets a new one. Named mutexes are
 * seen to by the common runtime's own fork steps; for them this does nothing. */
u32 KvMutexRenewInChild(KV_HANDLE hMutex);

u32 UnixMtxCreate(const char* name, u32* pCreated, KV_HANDLE* phMutex);
u32 UnixMtxOpen(const char* name, KV_HANDLE* phMutex);
u32 UnixMtxWait(KV_HANDLE hMutex, u32 timeoutMs);
u32 UnixMtxRelease(KV_HANDLE hMutex);
u32 UnixMtxDestroy(KV_HANDLE hMutex);
u32 UnixMtxGetFlag(KV_HANDLE hMutex, u32* pFlag);

/* In-process recursive mutex with a time-out measured on the monotonic clock. */
pthread_mutex_t* UnixNamelessMtxInit(void);
pthread_mutex_t* UnixNamelessMtxInitEx(pthread_mutex_t* storage);
u32 UnixNamelessMtxLock(pthread_mutex_t* mutex, u32 timeoutMs);
u32 UnixNamelessMtxUnlock(pthread_mutex_t* mutex);
u32 UnixNamelessMtxDeinit(pthread_mutex_t** pMutex);
/* In a forked child: *pMutex unheld, a held one replaced by a new one and
 * left alone (see KvMutexRenewInChild). */
u32 UnixNamelessMtxRenewInChild(pthread_mutex_t** pMutex);
/* In a forked child: keeps a lock that the child leaves held for good (its
 * storage is never freed, used or destroyed again). */
void KvLeaveHeldInChild(void* lock);

/* The user's private object folder, made when missing and refused unless it
 * is a real directory of the caller: an open descriptor that the caller
 * closes, or -1. Files of a layer's own live in it beside the named objects. */
int KvObjectUserDirFd(void);
/* Hold files: "hld.<name>" in the user's object folder, for locks of open
 * file descriptions (F_OFD_SETLK) alone, which belong to the description
 * they were taken through, are shared by its copies in forked children and
 * go when its last copy is closed (by a close, an exec or the end of each
 * process that holds one). No POSIX record lock is ever taken on one, so
 * its descriptors may be opened and closed freely. Open joins the file,
 * making it when missing: a descriptor (read-only, close-on-exec, above the
 * standard descriptors, opened without following links; -1 unless the file
 * is a regular file of the caller's own with no other name) whose
 * description holds the file's presence; the caller's own locks go below
 * byte 2^40. Close closes such a descriptor and removes the file when
 * no description holds a lock on it any more. */
int KvHoldFileOpen(const char* name);
/* The same with a single attempt: no wait when a remover holds the file. */
int KvHoldFileOpenOnce(const char* name);
void KvHoldFileClose(const char* name, int fd);
/* The bytes of a hold file below this one are its callers' own. */
#define KV_HOLD_FILE_OWN_BYTES 0x10000000000ull
/* A new open file description of the file open at fd (opened again through
 * /proc/self/fd), read-only, close-on-exec and above the standard
 * descriptors: its locks are apart from every other description's. -1 when
 * it cannot be opened or is not the same file. */
int KvFdOpenAgain(int fd);
/* Locks of open file descriptions (F_OFD_SETLK), which never wait: takes
 * (F_RDLCK, F_WRLCK) or lets go of (F_UNLCK) the lock of fd's description on
 * `length` bytes from `start` (0: to the end of every file). 1, or 0 with
 * errno (EAGAIN or EACCES: another description's lock is in the way). */
int KvFdLockBytes(int fd, int type, u64 start, u64 length);
/* 1 when a lock of another open file description lies on those bytes (a
 * write lock through fd's would meet it), or when that cannot be asked;
 * else 0. */
int KvFdBytesLockedElsewhere(int fd, u64 start, u64 length);
/* Whether another process meets the caller's objects: 1 when the caller's
 * object folder, looked up through that process's root, is the very same
 * directory; 0 when it finds another one or none (a /dev/shm of its own
 * behind another mount namespace, a chroot) or the root cannot be read.
 * procDirFd: the process's open /proc/<pid> directory, which pins it. */
int KvObjectUserDirSeenBy(int procDirFd);

/* Named shared memory. A size above 0 creates or joins, 0 joins only. */
u32 KvShareMemOpen(const char* name, u32 size, KV_HANDLE* phShm);
u32 KvShareMemCreate2(void* reserved, const void* security, const char* name, u32 size,
                      KV_HANDLE* phShm);
u32 KvShareMemOpen2(const void* security, const char* name, KV_HANDLE* phShm);
/* Named shared memory whose content outlives processes that held it and
 * ended without closing it (killed, _exit): created as size bytes of zeros,
 * then joined as it stands, never cleared, and left by the sweep of unused
 * named objects. The last holder that closes it with KvShareMemClose
 * removes it, as any block's. Its file is the name with the prefix "kpt." in
 * the user's folder. */
u32 KvShareMemOpenKept(const char* name, u32 size, KV_HANDLE* phShm);
u32 KvShareMemClose(KV_HANDLE hShm);
/* KvShareMemClose that leaves the block's file in place even for its last
 * holder: a kept block whose content the next process still needs. */
u32 KvShareMemCloseKeeping(KV_HANDLE hShm);
u32 KvShareMemGetData(KV_HANDLE hShm, void** ppData);
u32 KvShareMemGetSize(KV_HANDLE hShm, u32* pSize);
u32 KvShareMemLockTimeout(KV_HANDLE hShm, u32 timeoutMs);
u32 KvShareMemLock(KV_HANDLE hShm);
u32 KvShareMemUnlock(KV_HANDLE hShm);
u32 KvShareMemRead(KV_HANDLE hShm, u32 offset, void* dst, u32 length);
u32 KvShareMemWrite(KV_HANDLE hShm, u32 offset, const void* src, u32 length);

u32 UnixShmOpen(const char* name, u32 size, KV_HANDLE* phShm);
u32 UnixShmClose(KV_HANDLE hShm);
u32 UnixShmGetData(KV_HANDLE hShm, void** ppData);
u32 UnixShmGetSize(KV_HANDLE hShm, u32* pSize);
u32 UnixShmLock(KV_HANDLE hShm, u32 timeoutMs);
u32 UnixShmUnlock(KV_HANDLE hShm);
u32 UnixShmRead(KV_HANDLE hShm, u32 offset, void* dst, u32 length);
u32 UnixShmWrite(KV_HANDLE hShm, u32 offset, const void* src, u32 length);

/* The executable's path from /proc/self/exe; empty when it cannot be read.
 * Always 0. */
u32 GetExecutableFilePath(char* buffer, u32 size);

/* Channel layer start and end, called by the OS-layer start and end. */
u32 KvCommunicationInit(void);
u32 KvCommunicationRelease(void);

#ifdef __cplusplus
}
#endif

#endif
