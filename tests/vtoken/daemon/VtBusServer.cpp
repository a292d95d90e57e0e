/*
 * Runs a poll loop, one round per call, that turns the byte streams of many clients into whole
 * request frames and sends back the handler's answers. Each client has an input and an output
 * buffer: a round reads what has arrived, cuts complete frames from the input, queues the answers
 * and writes as much as the socket takes. Sockets are never waited on outside poll, so a slow
 * client does not hold up the others. A client that closes, fails or exceeds a limit is closed and
 * reported to the drop callback.
 */
#include "VtBusServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "VtWire.h"

namespace vt {

namespace {

// Answers a client may leave unread: the stand-in and the bench wait for
// each answer, so more means a client that sends without reading.
constexpr std::size_t kMaxUnread = 2 * (kMaxFrame + 4);

template <typename Client>
bool ReadClient(Client& client) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      client.input.insert(client.input.end(), chunk, chunk + n);
      // Room for one full frame, its 4-byte length and one more chunk: 1048576 + 4 + 65536 =
      // 1114116 bytes. Frames are cut only after reading ends, so this bounds memory.
      if (client.input.size() > kMaxFrame + 4 + sizeof chunk) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // closed or failed
  }
}

template <typename Client>
bool WriteClient(Client& client) {
  while (!client.output.empty()) {
    const ssize_t n = send(client.fd, client.output.data(), client.output.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      client.output.erase(client.output.begin(), client.output.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer keeps the client; the rest waits for POLLOUT in a later round.
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

}  // namespace

VtBusServer::~VtBusServer() {
  for (auto& [id, client] : clients_) close(client.fd);
}

// Takes every complete frame of the client's input; false when the client
// sent a frame above the limit or leaves its answers unread.
bool VtBusServer::Serve(uint32_t id, Client& client) {
  for (;;) {
    if (client.output.size() > kMaxUnread) return false;
    if (client.input.size() < 4) return true;
    const uint32_t length = Reader(client.input.data(), 4).U32();
    if (length > kMaxFrame) return false;
    // An incomplete frame stays in the input, length included, and is looked at again after the
    // next read.
    if (client.input.size() < 4 + static_cast<std::size_t>(length)) return true;
    const std::vector<uint8_t> request(client.input.begin() + 4, client.input.begin() + 4 + length);
    client.input.erase(client.input.begin(), client.input.begin() + 4 + length);
    const std::vector<uint8_t> answer = handle_(id, request);
    Writer header;
    header.U32(static_cast<uint32_t>(answer.size()));
    client.output.insert(client.output.end(), header.data().begin(), header.data().end());
    client.output.insert(client.output.end(), answer.begin(), answer.end());
  }
}

int VtBusServer::Round(int timeoutMs, pollfd* extra) {
  std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
  if (extra) fds.push_back(*extra);
  // Client entries start at index 1, or at 2 when extra is given.
  const std::size_t first = fds.size();
  std::vector<uint32_t> ids;
  for (const auto& [id, client] : clients_) {
    fds.push_back({client.fd, static_cast<short>(POLLIN | (client.output.empty() ? 0 : POLLOUT)), 0});
    ids.push_back(id);
  }
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  // A signal counts as a round in which nothing was ready.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (extra) extra->revents = fds[1].revents;
  if (ready == 0) return 0;
  if (fds[0].revents & POLLIN) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) clients_[nextClient_++].fd = fd;
  }
  // Walks the ids taken before poll, so erasing a client here is harmless and one just accepted
  // waits for the next round.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Client& client = clients_[ids[i]];
    bool alive = true;
    if (fds[first + i].revents & (POLLIN | POLLHUP | POLLERR)) {
      alive = ReadClient(client);
      // Runs even after a failed read, so requests sent just before a close still take effect.
      if (!Serve(ids[i], client)) alive = false;
    }
    if (alive) alive = WriteClient(client);
    if (!alive) {
      close(client.fd);
      drop_(ids[i]);
      clients_.erase(ids[i]);
    }
  }
  return ready;
}

}  // namespace vt
