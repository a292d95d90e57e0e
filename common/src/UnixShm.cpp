// Named shared memory: the content of a lock file mapped shared; the same file
// gives the block its cross-process lock (byte 2) and its open count.
#include <sys/mman.h>

#include <cstring>

#include "KvCore.h"
#include "KvIpc.h"
#include "UnixFileRef.h"

namespace {

constexpr u32 kShmTag = 0x5353484D;  // "MHSS" in memory

// KV_HANDLE values handed out here point to this record; the tag is what CheckShm tests before any
// other field is used.
struct BlkUnixShmTag {
  u32 tag;
  void* data;
  BlkFileInfoTag* file;
  u32 mappedSize;  // what this handle mapped; other handles may map more
};

// Each entry point that takes a handle goes through here; nullptr comes back to the caller as
// KV_ERR_BAD_ARGUMENT.
BlkUnixShmTag* CheckShm(KV_HANDLE handle) {
  auto* shm = static_cast<BlkUnixShmTag*>(handle);
  if (!shm || shm->tag != kShmTag || !shm->file || !shm->data) return nullptr;
  return shm;
}

// Releases the record alone, so the file must be closed and the mapping removed first: the wipe
// erases the pointers needed for both.
void FreeShm(BlkUnixShmTag* shm) {
  void* p = shm;
  KvMemSet(p, 0, sizeof(BlkUnixShmTag));
  KvMemFree(&p);
}

// True when [offset, offset + length) lies inside the mapping, without wrap.
bool InRange(const BlkUnixShmTag* shm, u32 offset, u32 length) {
  // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
  // pass. Offset equal to mappedSize passes only with length 0.
  return static_cast<u64>(offset) + length <= shm->mappedSize;
}

// The lock file of the kind's path: a block of kind kFileKindShm that its
// holders all left is cleared when it is taken over; a kept one is taken over
// as it is.
u32 OpenShm(const char* name, u32 kind, u32 size, KV_HANDLE* phShm) {
  void* p = nullptr;
  if (KvMemAlloc(&p, nullptr, sizeof(BlkUnixShmTag)) != KV_OK) return KV_ERR_NO_MEMORY;
  auto* shm = static_cast<BlkUnixShmTag*>(p);
  char path[kKvMaxPath];
  // A null phShm takes the same exit as a bad name, because the record is already allocated and
  // has to be freed.
  const u32 named = phShm ? FileName2PathResult(name, kind, path, sizeof path)
                          : KV_ERR_BAD_ARGUMENT;
  if (named != KV_OK) {
    FreeShm(shm);
    return named;
  }
  u32 created = 0;
  // FileOpenEx fills in mappedSize, and that value, not the requested size, governs the mapping
  // and the range checks.
  shm->file = FileOpenEx(path, size, kind == kFileKindShm ? 1 : 0, &created, &shm->mappedSize);
  if (!shm->file) {
    FreeShm(shm);
    // Size 0 asks for an existing block, so its failure reads as absence; a nonzero size reports a
    // failed creation.
    return size ? KV_ERR_CREATE : KV_ERR_NOT_EXIST;
  }
  // mmap rejects a zero length, so an empty file goes straight to the failure branch, which closes
  // it again.
  void* map = shm->mappedSize ? mmap(nullptr, shm->mappedSize, PROT_READ | PROT_WRITE,
                                     MAP_SHARED, shm->file->descriptor, 0)
                              : MAP_FAILED;
  if (map == MAP_FAILED) {
    FileClose(shm->file);
    FreeShm(shm);
    return KV_ERR_CREATE;
  }
  shm->data = map;
  // Set last, once file and data are both valid, so CheckShm accepts only a completed record.
  shm->tag = kShmTag;
  *phShm = shm;
  return KV_OK;
}

u32 CloseShm(KV_HANDLE hShm, bool keepFile) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  if (!shm) return KV_ERR_BAD_ARGUMENT;
  const u32 rv = keepFile ? FileCloseKeeping(shm->file) : FileClose(shm->file);
  // On failure the mapping and the record stay in place and the caller still owns the handle.
  if (rv != KV_OK) return rv;
  // A mapping outlives its descriptor, so unmapping after the file is closed works; it needs
  // mappedSize, hence before FreeShm.
  munmap(shm->data, shm->mappedSize);
  FreeShm(shm);
  return KV_OK;
}

}  // namespace

extern "C" {

u32 UnixShmOpen(const char* name, u32 size, KV_HANDLE* phShm) {
  return OpenShm(name, kFileKindShm, size, phShm);
}

u32 UnixShmClose(KV_HANDLE hShm) { return CloseShm(hShm, false); }



// The pointer leads into the mapping itself and dies with UnixShmClose. Access through it takes no
// lock; callers bracket it with UnixShmLock and UnixShmUnlock.
u32 UnixShmGetData(KV_HANDLE hShm, void** ppData) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  if (!shm || !ppData) return KV_ERR_BAD_ARGUMENT;
  *ppData = shm->data;
  return KV_OK;
}

u32 UnixShmGetSize(KV_HANDLE hShm, u32* pSize) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  if (!shm || !pSize) return KV_ERR_BAD_ARGUMENT;
  *pSize = shm->mappedSize;
  return KV_OK;
}

u32 UnixShmLock(KV_HANDLE hShm, u32 timeoutMs) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  return shm ? FileMutexWait(shm->file, timeoutMs) : KV_ERR_BAD_ARGUMENT;
}

u32 UnixShmUnlock(KV_HANDLE hShm) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  return shm ? FileMutexRelease(shm->file) : KV_ERR_BAD_ARGUMENT;
}

// Takes no lock itself; KvShareMemRead adds it. A range that does not fit copies nothing, and a
// null dst is refused even for length 0.
u32 UnixShmRead(KV_HANDLE hShm, u32 offset, void* dst, u32 length) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  if (!shm || !dst) return KV_ERR_BAD_ARGUMENT;
  if (!InRange(shm, offset, length)) return KV_ERR_NO_MEMORY;
  if (length) std::memcpy(dst, static_cast<const u8*>(shm->data) + offset, length);
  return KV_OK;
}

u32 UnixShmWrite(KV_HANDLE hShm, u32 offset, const void* src, u32 length) {
  BlkUnixShmTag* shm = CheckShm(hShm);
  if (!shm || !src) return KV_ERR_BAD_ARGUMENT;
  if (!InRange(shm, offset, length)) return KV_ERR_NO_MEMORY;
  if (length) std::memcpy(static_cast<u8*>(shm->data) + offset, src, length);
  return KV_OK;
}

u32 KvShareMemOpen(const char* name, u32 size, KV_HANDLE* phShm) {
  return UnixShmOpen(name, size, phShm);
}

u32 KvShareMemCreate2(void* reserved, const void* security, const char* name, u32 size,
                      KV_HANDLE* phShm) {
  (void)reserved;
  // Only a null security is accepted; otherwise nothing is opened and phShm is left untouched.
  return security ? KV_ERR_NOT_SUPPORTED : UnixShmOpen(name, size, phShm);
}

u32 KvShareMemOpen2(const void* security, const char* name, KV_HANDLE* phShm) {
  // Size 0 selects the open-existing path, where a failed file open gives KV_ERR_NOT_EXIST.
  return KvShareMemCreate2(nullptr, security, name, 0, phShm);
}

u32 KvShareMemOpenKept(const char* name, u32 size, KV_HANDLE* phShm) {
  // Size 0 is refused here, so a kept block cannot be opened without stating a size.
  return size ? OpenShm(name, kFileKindKept, size, phShm) : KV_ERR_BAD_ARGUMENT;
}

u32 KvShareMemClose(KV_HANDLE hShm) { return UnixShmClose(hShm); }

u32 KvShareMemCloseKeeping(KV_HANDLE hShm) { return CloseShm(hShm, true); }

u32 KvShareMemGetData(KV_HANDLE hShm, void** ppData) { return UnixShmGetData(hShm, ppData); }

u32 KvShareMemGetSize(KV_HANDLE hShm, u32* pSize) { return UnixShmGetSize(hShm, pSize); }

u32 KvShareMemLockTimeout(KV_HANDLE hShm, u32 timeoutMs) { return UnixShmLock(hShm, timeoutMs); }

u32 KvShareMemLock(KV_HANDLE hShm) { return UnixShmLock(hShm, KV_INFINITE); }

u32 KvShareMemUnlock(KV_HANDLE hShm) { return UnixShmUnlock(hShm); }

// The copies run under the block lock, which is recursive for its holder.
u32 KvShareMemRead(KV_HANDLE hShm, u32 offset, void* dst, u32 length) {
  // Locking also checks the handle, so a bad one returns before any copy.
  u32 rv = UnixShmLock(hShm, KV_INFINITE);
  if (rv != KV_OK) return rv;
  rv = UnixShmRead(hShm, offset, dst, length);
  UnixShmUnlock(hShm);
  return rv;
}

// The lock covers one call only. A read followed by a dependent write needs KvShareMemLock held
// around both, which the recursive lock permits.
u32 KvShareMemWrite(KV_HANDLE hShm, u32 offset, const void* src, u32 length) {
  u32 rv = UnixShmLock(hShm, KV_INFINITE);
  if (rv != KV_OK) return rv;
  rv = UnixShmWrite(hShm, offset, src, length);
  UnixShmUnlock(hShm);
  return rv;
}

}  // extern "C"
