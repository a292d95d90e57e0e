// The object directory: the caller's private folder for lock files, event
// files and the per-process block, "com.kvane.ipc.<uid>" directly in
// /dev/shm. It is named from the user id alone, never from the environment,
// so that every process of one user (a desktop session, a terminal, a
// service, sudo) meets every other. No folder is shared between users: a
// shared parent would belong to whoever made it first (only a package
// installed by root could make it safely, and none is). Anyone may plant the
// name of another user's folder in /dev/shm; a folder that is not a real
// directory of the caller is refused, nothing is made in it, and the
// runtime's start reports it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "KvIpc.h"
#include "KvSafeStr.h"
#include "UnixFileRef.h"

namespace {

constexpr char kUserDirPrefix[] = "com.kvane.ipc.";
// Files being made: built whole under such a name, then linked into place.
constexpr char kTempPrefix[] = ".new.";

// The folder the user folders live in, when it is sound: a directory owned by
// root or by the caller that, when others may write in it, is sticky (so
// nobody renames or removes our folder away).
int OpenRoot(std::string* root) {
  *root = KvObjectRootDir();
  while (root->size() > 1 && root->back() == '/') root->pop_back();
  const int fd = open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the user's folder without following a link, making it when missing;
// only a directory owned by the caller is kept, with group and other access
// taken away (mkdir's mode passes through the umask).
int OpenOwnDir(int rootFd, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(rootFd, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(rootFd, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = openat(rootFd, name, flags);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the caller's own directory and gives its path with a trailing slash.
int OpenUserDir(std::string* path) {
  std::string root;
  const int rootFd = OpenRoot(&root);
  if (rootFd < 0) return -1;
  const std::string name = kUserDirPrefix + std::to_string(geteuid());
  const int fd = OpenOwnDir(rootFd, name.c_str());
  close(rootFd);
  if (fd >= 0) *path = (root == "/" ? std::string() : root) + "/" + name + "/";
  return fd;
}

// Opens the folder of an absolute path as a process whose root is root
// would find it: a link on the way resolves inside that root (an absolute
// link from there, not from this process's root), so that a chroot whose
// "dev" links to "/dev" finds its own /dev and not ours. Without openat2 (an
// older kernel, or a filter that refuses it) a path with any link on the
// way, or with "..", is not followed at all. The folder itself is never a
// link followed. An O_PATH descriptor, or -1.
int OpenInRoot(int root, std::string path) {
  // A trailing slash would make the kernel follow a link at the last part
  // in spite of O_NOFOLLOW.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  constexpr int kTries = 4;  // openat2 answers EAGAIN when a rename raced the walk
  for (int i = 0; i < kTries; ++i) {
    const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) break;
  }
  if (errno != ENOSYS && errno != EPERM) return -1;
  int at = fcntl(root, F_DUPFD_CLOEXEC, 0);
  size_t begin = 0;
  while (at >= 0 && begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    const int next = part == ".." ? -1
                                  : openat(at, part.c_str(),
                                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(at);
    at = next;
  }
  return at;
}

const char* KindPrefix(u32 kind) {
  switch (kind) {
    case kFileKindMutex:
      return "mtx.";
    case kFileKindShm:
      return "shm.";
    case kFileKindKept:
      return "kpt.";
    default:
      return "";
  }
}

}  // namespace

int KvObjectUserDirOpen(std::string* path) { return path ? OpenUserDir(path) : -1; }

int KvObjectUserDirFd(void) {
  try {
    std::string path;
    return OpenUserDir(&path);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int KvObjectUserDirSeenBy(int procDirFd) {
  try {
    std::string path;
    const int own = OpenUserDir(&path);
    if (own < 0) return 0;
    struct stat mine {};
    const bool known = fstat(own, &mine) == 0;
    close(own);
    if (!known) return 0;
    // The process's root: another mount namespace or chroot shows its own
    // /dev/shm there, and the same path may name another folder or none.
    const int root = openat(procDirFd, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return 0;
    const int dir = OpenInRoot(root, path);
    close(root);
    if (dir < 0) return 0;
    struct stat theirs {};
    const bool seen = fstat(dir, &theirs) == 0;
    close(dir);
    return seen && S_ISDIR(theirs.st_mode) && theirs.st_dev == mine.st_dev &&
                   theirs.st_ino == mine.st_ino
               ? 1
               : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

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

u32 FileName2PathResult(const char* name, u32 kind, char* path, u32 size) {
  if (!name || !*name || !path) return KV_ERR_BAD_ARGUMENT;
  char dir[kKvMaxPath];
  // A folder that cannot be opened (descriptors exhausted, a planted name)
  // means that no object can be made, whatever the name.
  if (KvObjectUserDir(dir, sizeof dir) != KV_OK) return KV_ERR_CREATE;
  std::string leaf = std::string(KindPrefix(kind)) + name;
  for (char& c : leaf)
    if (c == '\\' || c == '/' || c == ' ') c = '_';
  if (leaf == "." || leaf == "..") return KV_ERR_BAD_ARGUMENT;
  const std::string full = dir + leaf;
  if (full.size() + 1 > size) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return KV_OK;
}

char* FileName2Path(const char* name, u32 kind, char* path, u32 size) {
  return FileName2PathResult(name, kind, path, size) == KV_OK ? path : nullptr;
}

bool KvReserveFileSpace(int fd, u32 size) {
  if (size == 0) return true;
  int rc = 0;
  while ((rc = posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
  }
  errno = rc;
  return rc == 0;
}

int KvCreateWholeFile(int dirFd, const char* leaf, const std::function<bool(int)>& prepare) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string temp = std::string(kTempPrefix) + std::to_string(getpid()) + "." +
                             std::to_string(counter.fetch_add(1));
    const int fd = openat(dirFd, temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a leftover of an ended process with our id
      return -1;
    }
    bool ok = prepare(fd);
    int err = errno;
    // Another process's start sweeps temporary files that nobody holds; it
    // may take this one before `prepare` locked it, and `prepare` then finds
    // a file with no name. That only sends the making round again.
    struct stat st {};
    if (!ok && fstat(fd, &st) == 0 && st.st_nlink == 0) err = ENOENT;
    if (ok) {
      // Neither replaces a name: the loser of a race learns EEXIST. A
      // rename keeps the descriptor's path the real name; a file system
      // without the no-replace rename gets a link.
      ok = renameat2(dirFd, temp.c_str(), dirFd, leaf, RENAME_NOREPLACE) == 0;
      err = errno;
      if (!ok && (err == EINVAL || err == ENOSYS)) {
        ok = linkat(dirFd, temp.c_str(), dirFd, leaf, 0) == 0;
        err = errno;
        unlinkat(dirFd, temp.c_str(), 0);
      }
    }
    if (!ok) unlinkat(dirFd, temp.c_str(), 0);
    if (ok) return fd;
    close(fd);
    // ENOENT: a sweep took the temporary name (before it was locked, or by
    // another thread of this process during its first start).
    if (err != ENOENT) {
      errno = err;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

bool KvIsTempFileName(const char* leaf) {
  return std::strncmp(leaf, kTempPrefix, sizeof kTempPrefix - 1) == 0;
}
