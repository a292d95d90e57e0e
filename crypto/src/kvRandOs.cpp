// Operating-system entropy for the library generator: getrandom, and when the
// kernel lacks it the random devices, each device read once. /dev/srandom does
// not exist on Linux; a device that cannot be opened is simply skipped.
#include "kvRandOs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr int kDeviceWaitMs = 10;
const char* const kDevices[] = {"/dev/urandom", "/dev/random", "/dev/srandom"};

u32 ReadGetrandom(u8* out, u32 len) {
  u32 done = 0;
  while (done < len) {
    const ssize_t got = getrandom(out + done, len - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<u32>(got);
  }
  return done;
}

struct DeviceId {
  dev_t device;
  ino_t inode;
};

// One non-blocking read of at most len bytes after waiting briefly for input.
u32 ReadDeviceOnce(int fd, u8* out, u32 len) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kDeviceWaitMs) <= 0 || !(p.revents & POLLIN)) return 0;
  const ssize_t got = read(fd, out, len);
  return got > 0 ? static_cast<u32>(got) : 0;
}

u32 ReadFromOs(u8* out, u32 len) {
  u32 got = ReadGetrandom(out, len);
  if (got < len) got += kvcrypto_rand_read_devices(kDevices, 3, out + got, len - got);
  return got;
}

}  // namespace

extern "C" {

u32 KvRandReadOs(u8* out, u32 len) {
  if (!out || len == 0) return 0;
  return ReadFromOs(out, len);
}

u32 kvcrypto_rand_read_devices(const char* const* paths, u32 count, u8* out, u32 len) {
  if (!paths || !out) return 0;
  std::vector<DeviceId> visited;
  u32 got = 0;
  for (u32 i = 0; i < count && got < len; ++i) {
    if (!paths[i]) continue;
    const int fd = open(paths[i], O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool skip = fstat(fd, &st) != 0;  // no status: skipped
    for (const auto& v : visited) skip = skip || (v.device == st.st_dev && v.inode == st.st_ino);
    if (!skip) {
      visited.push_back({st.st_dev, st.st_ino});
      got += ReadDeviceOnce(fd, out + got, len - got);
    }
    close(fd);
  }
  return got;
}

}  // extern "C"
