// Hold files: "hld.<name>" in the user's object folder, which carry locks of
// open file descriptions (F_OFD_SETLK) only. Such a lock belongs to the
// description it was taken through, is shared by every copy of it (a forked
// child's too), and goes when its last copy is closed: at a close, at exec
// (the descriptions are close-on-exec) or at the end of the processes that
// hold copies. No POSIX record lock is taken on a hold file, so closing a
// descriptor of it drops nothing else.
//
// Every description that uses the file holds its presence lock (a read lock
// on kPresenceByte), or holds locks of its own caller's below that byte,
// taken while the presence of the description it was opened from held the
// file. The file goes when no description holds a lock on it: its closer
// takes a write lock over the whole file (which any read lock refuses) and
// removes the name under it. A joiner that opened the file before that takes
// its presence lock only once the remover has let go, and then finds the
// name gone or naming another file, and joins again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KvFd.h"
#include "KvIpc.h"
#include "UnixFileRef.h"

namespace {

constexpr char kHoldPrefix[] = "hld.";
static_assert(sizeof(off_t) >= 8, "the callers' bytes reach beyond 32 bits");
constexpr off_t kPresenceByte = static_cast<off_t>(KV_HOLD_FILE_OWN_BYTES);
constexpr int kJoinAttempts = 100;  // 1 ms apart: a remover holds its lock for two calls

struct flock Bytes(int type, u64 start, u64 length) {
  struct flock bytes = KvOneByteLock(static_cast<short>(type), static_cast<off_t>(start));
  bytes.l_len = static_cast<off_t>(length);
  return bytes;
}

// O_NONBLOCK: a FIFO put under the name would hold the open; the ownership
// check refuses it. The mode is set whatever the umask made it: a file its
// owner could not write would never be removed (RemoveUnheld). A file that a
// remover unlinked since our open answers -1 with ENOENT, as a missing one.
int OpenHold(int dirFd, const char* leaf, int flags) {
  kv::Fd fd(
      KvFdAboveStandard(openat(dirFd, leaf, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (KvOwnedSingleLinkFile(fd.get(), &st)) return fchmod(fd.get(), 0600) == 0 ? fd.Release() : -1;
  errno = fstat(fd.get(), &st) == 0 && st.st_nlink == 0 ? ENOENT : EPERM;
  return -1;
}

// Removes the file when no description holds a lock on it.
void RemoveUnheld(int dirFd, const char* leaf) {
  const kv::Fd fd(OpenHold(dirFd, leaf, O_RDWR));
  if (fd.get() >= 0 && KvFdLockBytes(fd.get(), F_WRLCK, 0, 0) &&
      KvSameFileAt(dirFd, leaf, fd.get()))
    unlinkat(dirFd, leaf, 0);
}

bool Leaf(const char* name, std::string* leaf) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  *leaf = std::string(kHoldPrefix) + name;
  return true;
}

// Joins the file, making it when missing; a remover that holds it at that
// moment, or that removed it between our open and our lock, makes an attempt
// fail (the next waits a millisecond).
int JoinHold(const char* name, int attempts) {
  try {
    std::string leaf, dir;
    if (!Leaf(name, &leaf)) return -1;
    const kv::Fd dirFd(KvObjectUserDirOpen(&dir));
    if (dirFd.get() < 0) return -1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) usleep(1000);
      kv::Fd fd(OpenHold(dirFd.get(), leaf.c_str(), O_RDONLY | O_CREAT));
      if (fd.get() < 0) {
        if (errno == ENOENT) continue;
        return -1;
      }
      if (KvFdLockBytes(fd.get(), F_RDLCK, kPresenceByte, 1)) {
        if (KvSameFileAt(dirFd.get(), leaf.c_str(), fd.get())) return fd.Release();
      } else if (errno != EAGAIN && errno != EACCES) {
        return -1;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  return -1;
}

}  // namespace

extern "C" {

int KvHoldFileOpen(const char* name) { return JoinHold(name, kJoinAttempts); }

int KvHoldFileOpenOnce(const char* name) { return JoinHold(name, 1); }

void KvHoldFileClose(const char* name, int fd) {
  if (fd < 0) return;
  close(fd);
  try {
    std::string leaf, dir;
    if (!Leaf(name, &leaf)) return;
    const kv::Fd dirFd(KvObjectUserDirOpen(&dir));
    if (dirFd.get() >= 0) RemoveUnheld(dirFd.get(), leaf.c_str());
  } catch (const std::bad_alloc&) {
  }
}

// Formatted by hand: a forked child's step calls it, where only
// async-signal-safe calls are sound.
int KvFdOpenAgain(int fd) {
  if (fd < 0) return -1;
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char path[sizeof kPrefix + 10] = {};  // an int's digits and the end
  char digits[10];
  size_t count = 0;
  for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10)
    digits[count++] = static_cast<char>('0' + value % 10);
  std::memcpy(path, kPrefix, sizeof kPrefix - 1);
  for (size_t i = 0; i < count; ++i) path[sizeof kPrefix - 1 + i] = digits[count - 1 - i];
  kv::Fd again(KvFdAboveStandard(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
  if (again.get() < 0 || !KvSameFile(fd, again.get())) return -1;
  return again.Release();
}

int KvFdLockBytes(int fd, int type, u64 start, u64 length) {
  struct flock bytes = Bytes(type, start, length);
  int rc = 0;
  while ((rc = fcntl(fd, F_OFD_SETLK, &bytes)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 1 : 0;
}

int KvFdBytesLockedElsewhere(int fd, u64 start, u64 length) {
  struct flock bytes = Bytes(F_WRLCK, start, length);
  return fcntl(fd, F_OFD_GETLK, &bytes) != 0 || bytes.l_type != F_UNLCK ? 1 : 0;
}

}  // extern "C"

void HoldFileRemoveLeftovers() {
  try {
    std::string dir;
    const kv::Fd dirFd(KvObjectUserDirOpen(&dir));
    DIR* listing = dirFd.get() >= 0 ? fdopendir(dup(dirFd.get())) : nullptr;
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> closeListing(listing, closedir);
    while (const dirent* entry = readdir(listing))
      if (std::strncmp(entry->d_name, kHoldPrefix, sizeof kHoldPrefix - 1) == 0)
        RemoveUnheld(dirFd.get(), entry->d_name);
  } catch (const std::bad_alloc&) {
  }
}
