// The object directory: the caller's private folder for lock files, event
// files and the per-process block. It is "com.kvane.ipc/" inside the user's
// own runtime folder ($XDG_RUNTIME_DIR) when that is a real directory of the
// caller closed to others; otherwise "/dev/shm/com.kvane.ipc/<uid>/" under a
// shared root that is used only when it is a real, sticky directory owned by
// root or by the caller (any other owner could rename our folder away).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvSafeStr.h"
#include "UnixFileRef.h"

namespace {

constexpr char kRootDir[] = "/dev/shm/com.kvane.ipc";
constexpr char kRuntimeSubdir[] = "com.kvane.ipc";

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

// Keeps fd only when it is a directory owned by the caller, taking group and
// other access away; -1 otherwise.
int OwnPrivateDir(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The user's runtime folder when it can be trusted: an absolute path to a
// directory owned by the caller that nobody else may enter.
std::string RuntimeDir() {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (!env || env[0] != '/') return std::string();
  std::string dir(env);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return std::string();
  return dir;
}

// The shared root: made sticky and open to all when missing, otherwise used
// only as a real sticky directory owned by root or by the caller.
int OpenSharedRoot() {
  const int fd = OpenOrMakeDir(AT_FDCWD, kRootDir, 01777);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0 ||
      (st.st_uid != 0 && st.st_uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the caller's own directory and gives its path with a trailing slash.
int OpenUserDir(std::string* path) {
  const std::string runtime = RuntimeDir();
  if (!runtime.empty()) {
    const int base = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return -1;
    // Checked again on the descriptor: the path may have changed meanwhile.
    struct stat st {};
    const bool trusted = fstat(base, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    const int fd = trusted ? OwnPrivateDir(OpenOrMakeDir(base, kRuntimeSubdir, 0700)) : -1;
    close(base);
    if (fd >= 0) *path = runtime + "/" + kRuntimeSubdir + "/";
    return fd;
  }
  const int rootFd = OpenSharedRoot();
  if (rootFd < 0) return -1;
  const std::string uid = std::to_string(geteuid());
  const int fd = OwnPrivateDir(OpenOrMakeDir(rootFd, uid.c_str(), 0700));
  close(rootFd);
  if (fd >= 0) *path = std::string(kRootDir) + "/" + uid + "/";
  return fd;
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
  std::string path;
  const int fd = OpenUserDir(&path);
  if (fd < 0) return KV_ERR_CREATE;
  close(fd);
  return KvStrCopy(dir, size, path.c_str()) ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
}

int KvObjectDirOpen(const char* path, const char** leaf) {
  if (!path || !leaf) return -1;
  std::string dir;
  const int fd = OpenUserDir(&dir);
  if (fd < 0) return -1;
  const bool inDir = std::strncmp(path, dir.c_str(), dir.size()) == 0;
  const char* name = inDir ? path + dir.size() : "";
  if (*name == '\0' || std::strchr(name, '/') || !std::strcmp(name, ".") ||
      !std::strcmp(name, "..")) {
    close(fd);
    return -1;
  }
  *leaf = name;
  return fd;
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
