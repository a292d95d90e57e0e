// A second copy of the common runtime inside a shared object, for the test
// that loads it beside the test program's own copy.
#include "KvCore.h"
#include "UnixFileRef.h"

extern "C" {

u32 KvCopyLibInit(void) { return KvCommonLibInit(); }

u32 KvCopyLibRelease(void) { return KvCommonLibRelease(); }

void* KvCopyFileOpen(const char* name, u32 size, u32* pCreated) {
  char path[kKvMaxPath];
  if (!FileName2Path(name, kFileKindShm, path, sizeof path)) return nullptr;
  return FileOpen(path, size, 1, pCreated);
}

u32 KvCopyFileClose(void* info) { return FileClose(static_cast<BlkFileInfoTag*>(info)); }

}  // extern "C"
