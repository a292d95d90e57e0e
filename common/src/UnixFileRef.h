// Lock files of named objects, the process's table of them and the per-process
// block through which every runtime copy in a process finds that one table.
//
// Lock order of the named-object layer, outermost first (the one place where
// it is written down):
//   1. gs_u4LibIsHandling, the runtime's start and end (KvCore.cpp)
//   2. gs_u4ShareDataLock, around making and destroying the file table
//   3. s_shDataMutex, this runtime copy's mutex around the per-process block
//   4. the per-process block's spin word (shared by the copies of a process)
// and, for operations on named objects:
//   a. a lock-file record's mutex (BlkFileInfoTag::mutex), held with a named
//      mutex or block lock; a thread holding it may open and close objects
//   b. a path's transaction mutex (BlkFileDataTag::mutex), around one open or
//      close of that path
//   c. record locks on the file (bytes 0, 1, 2, 3), waited for only under (a) or (b);
//      byte 3 taken only without waiting, and held only around the wait for byte 2
//   d. the table mutex (BlkSHFileDataTag::mutex), held only for map lookups and
//      updates: never while waiting for a record lock or for (a) or (b).
// An event's open or close (UnixEvent.cpp) takes the event file's path
// transaction (b), then a record lock on byte 0 of the event file, for a few
// system calls; a record lock is not inherited by a forked child.
// A channel (KvShmCommunication.h) nests two named locks: a client holds the
// channel's mutex for a whole exchange and takes the channel's data-block lock
// inside it, never the other way round; the channel table's lock is held
// alone, for one table operation.
#ifndef UNIX_FILE_REF_H
#define UNIX_FILE_REF_H

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "KvTypes.h"

// Kinds of lock-file paths.
constexpr u32 kFileKindMutex = 1;  // "mtx."
constexpr u32 kFileKindShm = 2;    // "shm."
// Shared memory kept for its content when its holders all ended ("kpt."):
// the sweep of unused lock files (which takes only "mtx." and "shm.") passes
// it by, and a takeover keeps what it holds.
constexpr u32 kFileKindKept = 3;

constexpr u32 kKvMaxPath = 4096;

// One lock file open in this process, shared by its threads and by every
// runtime copy loaded into the process.
struct BlkFileInfoTag {
  pthread_mutex_t* mutex = nullptr;  // keeps this process's threads apart on byte 2
  std::string path;                  // constant while entered
  u32 size = 0;                      // guarded by the path's transaction mutex
  int descriptor = -1;               // constant while entered
  u32 openCount = 0;                 // guarded by the table mutex
  // Owner of the named lock, per file rather than per handle: fcntl locks
  // belong to the process and file, so two handles of one thread must count
  // together. Written only by the thread holding `mutex`; read by any thread.
  std::atomic<u64> ownerTid{0};
  u32 ownerCount = 0;  // touched only by the owning thread
};

// One path while some thread of the process opens or closes it.
struct BlkFileDataTag {
  std::string name;                  // constant
  pthread_mutex_t* mutex = nullptr;  // held by the thread inside the transaction
  u32 referenceCount = 0;            // guarded by the table mutex
};

// The process's file table.
struct BlkSHFileDataTag {
  u32 tag = 0;  // first in every build: names the layout (runtime copies share it)
  pthread_mutex_t* mutex = nullptr;                  // guards both maps
  std::map<std::string, BlkFileInfoTag*> files;      // open lock files
  std::map<std::string, BlkFileDataTag*> transactions;
  // In a child forked without exec, the table is the child's own copy and
  // the per-process block its parent's: the copies of the runtime that the
  // child inherited count here instead, and the last one to end destroys
  // the table. Guarded by `mutex`.
  pid_t forkedProcess = 0;
  u32 forkedCopies = 0;
};

// The description of a record lock of `type` on the one byte at `offset`.
struct flock KvOneByteLock(short type, off_t offset);

// Whether a named object's file, open at `fd`, is a regular file of ours
// with no other name (its status in *st): only such a file is written,
// sized, mapped or given a mode. The folder is the user's own, but a hard
// link that the user planted there under an object's name leads to another
// of the user's files, which must be left as it is.
bool KvOwnedSingleLinkFile(int fd, struct stat* st);

// Whether `leaf` in the directory still names the file open at fd (a last
// closer or a sweep removed it, or another file took its name, since).
bool KvSameFileAt(int dirFd, const char* leaf, int fd);
// Whether two descriptors are of one file. Async-signal-safe.
bool KvSameFile(int fd, int other);

// A descriptor that a layer keeps for itself, moved above the standard ones
// (close-on-exec) when it got one of them: a process that points them
// elsewhere (daemon() puts /dev/null there) would close it unawares. Takes
// fd over: the descriptor to keep, or -1 (fd closed).
int KvFdAboveStandard(int fd);

// Keeps every other thread of the process, and every other runtime copy in
// it, away from one path for the length of a scope: the path's transaction
// mutex, lock (b) above. ok() is false when the process's file table cannot
// be reached.
class FilePathTransaction {
 public:
  explicit FilePathTransaction(const std::string& path);
  ~FilePathTransaction();
  FilePathTransaction(const FilePathTransaction&) = delete;
  FilePathTransaction& operator=(const FilePathTransaction&) = delete;
  bool ok() const { return data_ != nullptr; }

 private:
  BlkSHFileDataTag* table_ = nullptr;
  BlkFileDataTag* data_ = nullptr;
};

// Builds "<object directory>/<prefix><name>" into path; null when the per-user
// directory cannot be made or trusted, the name is null or empty, or the path
// does not fit.
char* FileName2Path(const char* name, u32 kind, char* path, u32 size);
// The same with the reason of a failure: KV_ERR_BAD_ARGUMENT for a bad name or
// a path that does not fit, KV_ERR_CREATE when the directory cannot be used.
u32 FileName2PathResult(const char* name, u32 kind, char* path, u32 size);

// Reserves the first `size` bytes of a file (posix_fallocate) and sets its
// size to at least that, so that a mapping of it never meets a full file
// system with a bus error; false with errno (ENOSPC) when the space is not
// there.
bool KvReserveFileSpace(int fd, u32 size);
// Makes `leaf` in the directory whole or not at all: the file is built by
// `prepare` (locks, size) under a private temporary name and then linked
// into place, so no process ever meets it half made and a maker killed on
// the way leaves no wedged name. The descriptor, or -1 with errno (EEXIST
// when the name is taken).
int KvCreateWholeFile(int dirFd, const char* leaf, const std::function<bool(int)>& prepare);
// True for the temporary names of KvCreateWholeFile; one that no process
// holds a lock on is a leftover of a killed maker.
bool KvIsTempFileName(const char* leaf);

// Opens (size 0) or creates and joins (size above 0) a lock file; *pCreated is
// 1 when this call made the file or took it over from a dead owner. The Ex form
// also reports the size that a mapping of the file may use.
BlkFileInfoTag* FileOpen(const char* path, u32 size, u32 clearStale, u32* pCreated);
BlkFileInfoTag* FileOpenEx(const char* path, u32 size, u32 clearStale, u32* pCreated,
                           u32* pUsableSize);
u32 FileClose(BlkFileInfoTag* info);
// FileClose that leaves the file in place even when this is its last holder,
// so that the next open finds its content.
u32 FileCloseKeeping(BlkFileInfoTag* info);

u32 FileMutexWait(BlkFileInfoTag* info, u32 timeoutMs);
u32 FileMutexRelease(BlkFileInfoTag* info);

u32 UnixIpcInit();
u32 UnixIpcDeinit();

// The per-process block.
void* SHDataInit(void* table, void** pBlock);
u32 SHDataDeinit(void* block, u8* pLastDetach);
// In a forked child: lets go of the parent's block (its mapping and this
// copy's descriptor) without touching what it holds.
void SHDataForkRelease(void* block);
// Its name "/kv.%08x.%u.%llu" (with the caller's PID namespace) by the
// output-buffer rule; KV_ERR_CREATE when the PID namespace cannot be read
// (/proc hidden), since the name would not be unique then.
u32 SHDataBlockName(u32 pid, char* name, u32* pLength);
// Removes the blocks of the user's ended processes: those no copy holds.
void SHDataRemoveLeftovers();

// Around fork: the block layer's in-process lock is taken before the fork and
// given back in the parent and in the child, so a child never inherits it held
// by a thread it does not have.
void SHDataForkPrepare();
void SHDataForkParent();
void SHDataForkChild();

// Around fork, for this copy's named events: the list of open ones is held
// across the fork (the prepare step tells whether it has any), and in the
// child each inherited handle takes its own hold on the event (given up at
// exec); the list's lock is given back and the fallback lock, which any
// thread may have held, is made anew.
bool EventForkPrepare();
void EventForkParent();
void EventForkChild();
// Removes the event files (and sets) that killed processes of the user left.
void EventRemoveLeftovers();
// Removes the hold files (KvHoldFileOpen) on which no description holds a
// lock any more: their last holders ended without closing them.
void HoldFileRemoveLeftovers();

// The per-user object directory with its trailing slash,
// "/dev/shm/com.kvane.ipc.<uid>/": created when missing, refused unless it is
// a real directory owned by the caller. 0 or KV_ERR_CREATE.
u32 KvObjectUserDir(char* dir, u32 size);
// Opens the per-user object directory (checked as above) and gives its path
// with the trailing slash; -1 on failure.
int KvObjectUserDirOpen(std::string* path);
// The folder that holds the per-user object directories ("/dev/shm").
extern "C" KV_INTERNAL const char* KvObjectRootDir(void);
// Opens the object directory of a path built by FileName2Path (checked as
// above) and points *leaf at the file name inside the path; -1 on failure.
int KvObjectDirOpen(const char* path, const char** leaf);

#endif
