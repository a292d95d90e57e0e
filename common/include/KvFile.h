/* File helpers of the common library: streams, whole and partial reads and
 * writes on paths, existence and directory tests, creation of a path with its
 * missing parents, and a directory search with a wildcard filter. */
#ifndef KV_FILE_H
#define KV_FILE_H

#include <stdio.h>

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

u32 KvFileOpenA(FILE** pFile, const char* path, const char* mode);
u32 KvFileClose(FILE** pFile);

/* *pData (size + 1 bytes, the last one 0) is freed by the caller with
 * KvMemFree. A short read answers 0xFFFFFFFE. */
u32 KvFileReadA(const char* path, u8** pData, u32* pLen);
u32 KvFileWriteA(const char* path, const u8* data, u32 len, u32 append);
u32 KvFileReadPartA(const char* path, u32 offset, u8* buf, u32 len);
/* Writes into an existing file at offset; a gap behind the old end reads as
 * zeros. The bytes around the written range are left as they were. */
u32 KvFileWritePartA(const char* path, u32 offset, const u8* data, u32 len);

u32 KvFileIsExistA(const char* path);
u32 KvFileIsDirectoryA(const char* path, u32* pIsDir);
/* Answers 0 or the system's error number (errno), or 0xE0600007 for a null
 * path. Backslashes count as slashes. */
u32 KvFileCreateA(const char* path, u32 isDirectory);

typedef struct BlkFileSearchTag BlkFileSearchTag;
u32 KvFileSearchInitA(const char* dir, const char* pattern, BlkFileSearchTag** pHandle);
/* dir + name of the next matching entry, valid until the next call; null at
 * the end. */
const char* KvFileSearchFirstA(BlkFileSearchTag* handle);
const char* KvFileSearchNextA(BlkFileSearchTag* handle);
u32 KvFileSearchReleaseA(BlkFileSearchTag** pHandle);

#ifdef __cplusplus
}
#endif

#endif
