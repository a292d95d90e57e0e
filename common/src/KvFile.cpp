// File helpers: streams, whole and partial file access, path tests, creation
// of a path with its parents, and directory search.
#include "KvFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KvCore.h"
#include "KvString.h"

namespace {

constexpr u32 kReadShort = 0xFFFFFFFEu;  // -2: the file shrank while being read

// A unique_ptr skips its deleter when null, so a failed fopen needs no special case; the result of
// fclose is lost here, which is why writers close through WriteAndClose.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenStream(const char* path, const char* mode) { return FilePtr(fopen(path, mode)); }

// Writes all of data; a short write or a failed flush on close is a short write.
u32 WriteAndClose(FilePtr file, const u8* data, u32 len) {
  const bool complete = fwrite(data, 1, len, file.get()) == len;
  // Buffered bytes may reach the file only now, so a full disk can show up here first; release()
  // keeps the FilePtr from closing the stream a second time.
  const bool closed = fclose(file.release()) == 0;
  return complete && closed ? KV_OK : KV_ERR_WRITE_SHORT;
}

std::string WithSlashes(const char* path, size_t len) {
  std::string p(path, len);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Makes every missing directory in front of a slash (a leading slash aside).
u32 CreateParents(const std::string& path) {
  // Starting at 1 avoids an empty prefix: "/a/b/c" makes "/a", then "/a/b", and leaves "c" to the
  // caller.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    // EEXIST is no failure: another process may have made the directory between the check and
    // mkdir.
    if (!Exists(prefix) && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return static_cast<u32>(errno);
  }
  return 0;
}

}  // namespace

struct BlkFileSearchTag {
  ~BlkFileSearchTag() {
    if (dir) closedir(dir);
  }
  DIR* dir = nullptr;
  std::string base;     // the directory with a trailing slash
  std::string pattern;  // empty: no filter
  // Owns the string handed out by the search, so that pointer lasts only until the next match or
  // the release.
  std::string result;   // base + name of the last entry found
};

extern "C" {

u32 KvFileOpenA(FILE** pFile, const char* path, const char* mode) {
  if (!pFile) return KV_ERR_BAD_ARGUMENT;
  *pFile = path && mode ? fopen(path, mode) : nullptr;
  return *pFile ? KV_OK : KV_ERR_CREATE;
}

u32 KvFileClose(FILE** pFile) {
  if (pFile && *pFile) {
    fclose(*pFile);
    *pFile = nullptr;
  }
  return KV_OK;
}

// On success the caller owns *pData, which comes from KvMemAlloc; *pLen is written on success
// only.
u32 KvFileReadA(const char* path, u8** pData, u32* pLen) {
  if (!path || !pData || !pLen) return KV_ERR_BAD_ARGUMENT;
  FilePtr file = OpenStream(path, "rb");
  if (!file) return KV_ERR_CREATE;
  *pData = nullptr;
  struct stat st{};
  if (fstat(fileno(file.get()), &st) != 0) return KV_ERR_CREATE;
  const u64 size = st.st_size > 0 ? static_cast<u64>(st.st_size) : 0;
  if (size >= 0xFFFFFFFFu) return KV_ERR_NO_MEMORY;  // size + 1 must fit the length
  void* buffer = nullptr;
  // The extra byte keeps the request above zero: an empty file yields KV_OK, length 0 and a buffer
  // that still has to be freed.
  const u32 rv = KvMemAlloc(&buffer, nullptr, static_cast<u32>(size + 1));
  if (rv != KV_OK) return rv;
  if (fread(buffer, 1, size, file.get()) != size) {
    KvMemFree(&buffer);
    return kReadShort;
  }
  *pData = static_cast<u8*>(buffer);
  *pLen = static_cast<u32>(size);
  return KV_OK;
}

u32 KvFileWriteA(const char* path, const u8* data, u32 len, u32 append) {
  if (!path || !data || len == 0) return KV_ERR_BAD_ARGUMENT;
  // Only the value 1 appends; any other value truncates the file as it opens, before a byte is
  // written.
  FilePtr file = OpenStream(path, append == 1 ? "a+b" : "wb");
  if (!file) return KV_ERR_CREATE;
  return WriteAndClose(std::move(file), data, len);
}

u32 KvFileReadPartA(const char* path, u32 offset, u8* buf, u32 len) {
  if (!path || !buf || len == 0) return KV_ERR_BAD_ARGUMENT;
  FilePtr file = OpenStream(path, "rb");
  if (!file) return KV_ERR_CREATE;
  if (fseeko(file.get(), offset, SEEK_SET) != 0) return KV_ERR_FAILED;
  // All or nothing: with a 10-byte file, offset 8 and len 4, two bytes land in buf and the call
  // still fails.
  return fread(buf, 1, len, file.get()) == len ? KV_OK : KV_ERR_FAILED;
}

// Written in place on the open file: rewriting the whole file from a copy
// would lose its old content whenever the new write fails.
u32 KvFileWritePartA(const char* path, u32 offset, const u8* data, u32 len) {
  if (!path || !data || len == 0) return KV_ERR_BAD_ARGUMENT;
  // This mode needs an existing file and keeps its content; "wb" would empty it.
  FilePtr file = OpenStream(path, "r+b");
  if (!file) return KV_ERR_CREATE;
  if (fseeko(file.get(), offset, SEEK_SET) != 0) return KV_ERR_FAILED;
  return WriteAndClose(std::move(file), data, len);
}

u32 KvFileIsExistA(const char* path) { return path && access(path, F_OK) == 0 ? 1 : 0; }

u32 KvFileIsDirectoryA(const char* path, u32* pIsDir) {
  if (!path || path[0] == '\0' || !pIsDir) return KV_ERR_BAD_ARGUMENT;
  *pIsDir = 0;
  struct stat st{};
  // lstat does not follow a final link, so a link to a directory reports 0.
  if (lstat(path, &st) != 0) return KV_ERR_BAD_ARGUMENT;
  *pIsDir = S_ISDIR(st.st_mode) ? 1 : 0;
  return KV_OK;
}

// Failures after the null check are errno values, not KV_ERR codes. An existing target counts as
// success, whether file or directory.
u32 KvFileCreateA(const char* path, u32 isDirectory) {
  if (!path) return KV_ERR_BAD_ARGUMENT;
  const size_t len = strnlen(path, KV_MAX_PATH + 1);
  if (len > KV_MAX_PATH) return ENAMETOOLONG;  // a cut path would name another file
  const std::string p = WithSlashes(path, len);
  // A trailing slash makes the last name a parent too: "a/b/" creates directory "a/b" here, and
  // the check below then returns 0 even when isDirectory is 0.
  const u32 rv = CreateParents(p);
  if (rv != 0) return rv;
  if (Exists(p)) return 0;
  if (isDirectory) return mkdir(p.c_str(), 0777) == 0 ? 0 : static_cast<u32>(errno);
  // O_EXCL means a file that appeared since the check is reported as EEXIST, not opened.
  const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) return static_cast<u32>(errno);
  close(fd);
  return 0;
}

u32 KvFileSearchInitA(const char* dir, const char* pattern, BlkFileSearchTag** pHandle) {
  if (!dir || dir[0] == '\0' || !pHandle) return KV_ERR_BAD_ARGUMENT;
  // Until release() hands it over, each early return frees the search and closes any open
  // directory; *pHandle is set only on success.
  std::unique_ptr<BlkFileSearchTag> search(new (std::nothrow) BlkFileSearchTag);
  if (!search) return KV_ERR_NO_MEMORY;
  search->base = WithSlashes(dir, strlen(dir));
  // back() needs a non-empty string, which the check of dir[0] guarantees.
  if (search->base.back() != '/') search->base.push_back('/');
  if (search->base.size() + 1 > KV_MAX_PATH + 1) return KV_ERR_BUFFER_TOO_SMALL;
  search->dir = opendir(search->base.c_str());
  if (!search->dir) return KV_ERR_BAD_ARGUMENT;
  if (pattern) search->pattern = pattern;
  *pHandle = search.release();
  return KV_OK;
}

const char* KvFileSearchNextA(BlkFileSearchTag* handle) {
  if (!handle || !handle->dir) return nullptr;
  // Entries come in the directory's own order, unsorted, subdirectories included; null means the
  // end or a read error.
  while (const dirent* entry = readdir(handle->dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!handle->pattern.empty() && !KvStrMatch(handle->pattern.c_str(), name, 0)) continue;
    handle->result = handle->base + name;
    return handle->result.c_str();
  }
  return nullptr;
}

// Does not rewind: after an earlier call it continues from the current position.
const char* KvFileSearchFirstA(BlkFileSearchTag* handle) { return KvFileSearchNextA(handle); }

u32 KvFileSearchReleaseA(BlkFileSearchTag** pHandle) {
  if (pHandle) {
    // Deletes the search at the end of this block, closing the directory and ending the life of
    // the last returned name; a null handle is fine.
    std::unique_ptr<BlkFileSearchTag> release(*pHandle);
    *pHandle = nullptr;
  }
  return KV_OK;
}

}  // extern "C"
