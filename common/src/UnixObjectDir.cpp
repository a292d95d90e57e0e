// The object directory: "/dev/shm/com.kvane.ipc/" shared like /tmp, with one
// private subdirectory per user id, and the lock-file paths inside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KvSafeStr.h"
#include "UnixFileRef.h"

namespace {

constexpr char kRootDir[] = "/dev/shm/com.kvane.ipc";

// Opens a directory without following a link in its last component, making it
// first when missing. A directory this call made is owned by us and gets
// `mode` exactly (mkdir's mode passes through the umask).
int OpenOrMakeDir(int parentFd, const char* name, mode_t mode) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, name, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const bool made = mkdirat(parentFd, name, mode) == 0;
  if (!made && errno != EEXIST) return -1;
  fd = openat(parentFd, name, flags);
  if (fd < 0 || !made) return fd;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, mode) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the caller's own directory, refusing anything that is not a real
// directory owned by the caller; group and other access is taken away.
int OpenUserDir() {
  const int rootFd = OpenOrMakeDir(AT_FDCWD, kRootDir, 01777);
  if (rootFd < 0) return -1;
  const std::string uid = std::to_string(geteuid());
  const int fd = OpenOrMakeDir(rootFd, uid.c_str(), 0700);
  close(rootFd);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string UserDirPath() {
  return std::string(kRootDir) + "/" + std::to_string(geteuid()) + "/";
}

const char* KindPrefix(u32 kind) {
  switch (kind) {
    case kFileKindMutex:
      return "mtx.";
    case kFileKindShm:
      return "shm.";
    default:
      return "";
  }
}

}  // namespace

u32 KvObjectUserDir(char* dir, u32 size) {
  if (!dir) return KV_ERR_BAD_ARGUMENT;
  const int fd = OpenUserDir();
  if (fd < 0) return KV_ERR_CREATE;
  close(fd);
  return KvStrCopy(dir, size, UserDirPath().c_str()) ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
}

int KvObjectDirOpen(const char* path, const char** leaf) {
  if (!path || !leaf) return -1;
  const std::string dir = UserDirPath();
  if (std::strncmp(path, dir.c_str(), dir.size()) != 0) return -1;
  const char* name = path + dir.size();
  if (*name == '\0' || std::strchr(name, '/') || !std::strcmp(name, ".") ||
      !std::strcmp(name, ".."))
    return -1;
  *leaf = name;
  return OpenUserDir();
}

char* FileName2Path(const char* name, u32 kind, char* path, u32 size) {
  if (!name || !*name || !path) return nullptr;
  char dir[kKvMaxPath];
  if (KvObjectUserDir(dir, sizeof dir) != KV_OK) return nullptr;
  std::string leaf = std::string(KindPrefix(kind)) + name;
  for (char& c : leaf)
    if (c == '\\' || c == '/' || c == ' ') c = '_';
  if (leaf == "." || leaf == "..") return nullptr;
  const std::string full = dir + leaf;
  if (full.size() + 1 > size) return nullptr;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return path;
}
