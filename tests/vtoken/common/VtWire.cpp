// Frames of the virtual token bench.
#include "VtWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt {

// Packs values into byte buffers, unpacks them, and moves the buffers over a Unix stream socket as
// frames. Writer appends integers low byte first and puts a 32-bit length before byte strings;
// Reader takes them back in the same order. A frame is a 4-byte length and its payload, sent and
// received under one deadline. Call pairs the two directions, matching an answer to its request by
// order alone, so a connection carries one exchange at a time.
Writer& Writer::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}

Writer& Writer::U16(uint16_t v) {
  data_.push_back(static_cast<uint8_t>(v));
  data_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) data_.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}

// Negative codes survive as two's complement: -1 travels as FF FF FF FF and I32 of the Reader
// turns it back.
Writer& Writer::I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }

Writer& Writer::Bytes(const uint8_t* data, std::size_t length) {
  U32(static_cast<uint32_t>(length));
  // An empty input may come with a null pointer, so it is not touched then; the zero length is
  // still written.
  if (length) data_.insert(data_.end(), data, data + length);
  return *this;
}

Writer& Writer::Str(const std::string& text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The first failure lasts: every later read fails too and gives zeros, even if enough bytes
// remain. Callers can therefore read a run of fields and check ok() once.
bool Reader::Take(void* out, std::size_t n) {
  if (!ok_ || n > left_) {
    ok_ = false;
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, data_, n);
  data_ += n;
  left_ -= n;
  return true;
}

uint8_t Reader::U8() {
  uint8_t v[1];
  Take(v, 1);
  return v[0];
}

uint16_t Reader::U16() {
  uint8_t v[2];
  Take(v, 2);
  return static_cast<uint16_t>(v[0] | (v[1] << 8));
}

uint32_t Reader::U32() {
  uint8_t v[4];
  Take(v, 4);
  // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted as
  // an int would reach the sign bit.
  return static_cast<uint32_t>(v[0]) | (static_cast<uint32_t>(v[1]) << 8) |
         (static_cast<uint32_t>(v[2]) << 16) | (static_cast<uint32_t>(v[3]) << 24);
}

int32_t Reader::I32() { return static_cast<int32_t>(U32()); }

std::vector<uint8_t> Reader::Bytes(std::size_t maxLength) {
  const uint32_t length = U32();
  // The length is compared with the bytes that are left before anything is allocated, so a false
  // length costs no memory.
  if (!ok_ || length > left_ || length > maxLength) {
    ok_ = false;
    return {};
  }
  std::vector<uint8_t> out(data_, data_ + length);
  data_ += length;
  left_ -= length;
  return out;
}

namespace {

long long NowMs() {
  // The monotonic clock keeps deadlines right when the wall clock is set during a wait.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitReady(int fd, short events, long long deadline) {
  for (;;) {
    // Recomputed on each round, so interrupted waits do not extend the deadline.
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // POLLHUP is not treated as an error: a peer that has closed may have left data to read, and
    // recv reports the end itself.
    if (pfd.revents & (POLLERR | POLLNVAL)) return false;
    return true;
  }
}

bool SendAll(int fd, const uint8_t* data, std::size_t length, long long deadline) {
  while (length) {
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps the waiting in WaitReady, where the deadline applies.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* data, std::size_t length, long long deadline) {
  while (length) {
    if (!WaitReady(fd, POLLIN, deadline)) return false;
    const ssize_t n = recv(fd, data, length, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before the full length arrived, which fails the read.
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, const std::vector<uint8_t>& payload, int timeoutMs) {
  if (fd < 0 || payload.size() > kMaxFrame) return false;
  const long long deadline = NowMs() + timeoutMs;
  Writer header;
  header.U32(static_cast<uint32_t>(payload.size()));
  // An empty payload sends just the header, as SendAll returns true at once for length 0.
  return SendAll(fd, header.data().data(), 4, deadline) &&
         SendAll(fd, payload.data(), payload.size(), deadline);
}

bool RecvFrame(int fd, std::vector<uint8_t>* payload, int timeoutMs) {
  if (fd < 0 || !payload) return false;
  const long long deadline = NowMs() + timeoutMs;
  uint8_t header[4];
  if (!RecvAll(fd, header, sizeof header, deadline)) return false;
  const uint32_t length = Reader(header, sizeof header).U32();
  // Checked before the buffer is sized from a number the peer sent.
  if (length > kMaxFrame) return false;
  payload->assign(length, 0);
  return RecvAll(fd, payload->data(), length, deadline);
}

int ConnectSocket(const std::string& path) {
  sockaddr_un address{};
  // Refusing a path as long as sun_path leaves room for the terminating zero, which the zeroed
  // address already holds.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // The mask applies to the whole process, so it is put back right after bind, whether or not that
  // succeeded.
  const mode_t old = umask(0077);  // owner only
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sending and receiving each get the full timeout, so a call can take up to twice timeoutMs.
bool Call(int fd, const Writer& request, std::vector<uint8_t>* answer, int timeoutMs) {
  return SendFrame(fd, request.data(), timeoutMs) && RecvFrame(fd, answer, timeoutMs);
}

}  // namespace vt
