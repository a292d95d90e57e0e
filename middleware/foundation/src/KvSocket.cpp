// IPv4 socket helpers. Each socket made here keeps its own peer record, so
// clients, servers and several sockets of one process do not share a peer.
#include "KvSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "KvFd.h"
#include "KvFork.h"

namespace {

struct PeerRecord {
  sockaddr_in peer{};
  bool onlyFromPeer = false;  // a UDP client takes datagrams from its peer only
  bool multicast = false;     // a group member: datagrams from any sender are taken
};

// Peer records by socket; guarded by g_peersLock.
std::mutex g_peersLock;
std::map<int, PeerRecord> g_peers;

// A leaf held for a map operation: the fork waits for it, so that the
// child's map is whole; parent and child give it back.
__attribute__((constructor)) void PeersAcrossFork() {
  const kv::ForkStep release = [] { g_peersLock.unlock(); };
  kv::AddForkSteps(kv::ForkLevel::kFoundation, [] { g_peersLock.lock(); }, release, release);
}

void Remember(int sock, const PeerRecord& record) {
  std::lock_guard<std::mutex> lock(g_peersLock);
  g_peers[sock] = record;
}

void Forget(int sock) {
  std::lock_guard<std::mutex> lock(g_peersLock);
  g_peers.erase(sock);
}

bool Lookup(int sock, PeerRecord* record) {
  std::lock_guard<std::mutex> lock(g_peersLock);
  const auto it = g_peers.find(sock);
  if (it == g_peers.end()) return false;
  *record = it->second;
  return true;
}

// The sender of the last datagram taken becomes the peer that answers go to.
void UpdatePeer(int sock, const sockaddr_in& sender) {
  std::lock_guard<std::mutex> lock(g_peersLock);
  const auto it = g_peers.find(sock);
  if (it != g_peers.end()) it->second.peer = sender;
}

u32 LastError() { return errno ? static_cast<u32>(errno) : static_cast<u32>(EIO); }

bool ParseEndpoint(const BlkSocketEndpointTag* endpoint, sockaddr_in* addr) {
  if (!endpoint || !endpoint->address) return false;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(endpoint->port);
  return inet_pton(AF_INET, endpoint->address, &addr->sin_addr) == 1;
}

// A new IPv4 socket, not inherited across exec.
int NewSocket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }

bool ReuseAddress(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish within the bound.
bool ConnectFinished(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(KV_SOCKET_CONNECT_MS);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
  }
}

u32 OpenTcpClient(const sockaddr_in& addr, int* sock) {
  kv::Fd s(NewSocket(SOCK_STREAM));
  if (s.get() < 0) return LastError();
  if (!SetBlocking(s.get(), false)) return LastError();
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !ConnectFinished(s.get())) return KV_ERR_TIMEOUT;
  }
  if (!SetBlocking(s.get(), true)) return LastError();
  Forget(s.get());
  *sock = s.Release();
  return KV_OK;
}

u32 OpenBound(int type, const sockaddr_in& addr, u32 backlog, kv::Fd& s) {
  if (s.get() < 0 || !ReuseAddress(s.get())) return LastError();
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return LastError();
  if (type == SOCK_STREAM && listen(s.get(), static_cast<int>(backlog > SOMAXCONN ? SOMAXCONN : backlog)) != 0)
    return LastError();
  return KV_OK;
}

bool IsDatagram(int sock) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

u32 SendStream(int sock, const u8* data, s32 length) {
  s32 sent = 0;
  while (sent < length) {
    const ssize_t n = send(sock, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LastError();
    sent += static_cast<s32>(n);
  }
  return KV_OK;
}

u32 SendDatagram(int sock, const u8* data, s32 length) {
  PeerRecord record;
  if (!Lookup(sock, &record)) return EDESTADDRREQ;
  for (;;) {
    const ssize_t n = sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&record.peer), sizeof record.peer);
    if (n < 0 && errno == EINTR) continue;
    return n >= 1 ? KV_OK : LastError();
  }
}

// Receives until the wanted count, the end of the stream or an error.
u32 RecvStream(int sock, u8* buffer, s32* length) {
  const s32 wanted = *length;
  s32 got = 0;
  while (got < wanted) {
    const ssize_t n = recv(sock, buffer + got, static_cast<size_t>(wanted - got), 0);
    if (n > 0) {
      got += static_cast<s32>(n);
      continue;
    }
    if (n == 0) break;  // the peer closed the connection
    if (errno == EINTR) continue;
    const u32 error = LastError();
    *length = got;
    return error;
  }
  *length = got;
  return KV_OK;
}

// The socket's receive time-out as the end of one whole receive call; none
// when the socket waits without limit.
struct Deadline {
  bool bounded = false;
  std::chrono::steady_clock::time_point at{};
};

Deadline ReceiveDeadline(int sock) {
  Deadline deadline;
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    deadline.bounded = true;
    deadline.at = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                  std::chrono::microseconds(tv.tv_usec);
  }
  return deadline;
}

// Waits for the next datagram until the deadline; false once it has passed.
bool WaitReadable(int sock, const Deadline& deadline) {
  if (!deadline.bounded) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sock, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // a failed poll leaves the error to the receive
  }
}

u32 RecvDatagram(int sock, u8* buffer, s32* length) {
  PeerRecord record;
  const bool known = Lookup(sock, &record);
  // Datagrams of strangers do not prolong the wait for the peer's.
  const Deadline deadline = ReceiveDeadline(sock);
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // The size and the sender of the next datagram, which stays queued.
    const ssize_t size = recvfrom(sock, nullptr, 0, MSG_PEEK | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return LastError();
    if (known && record.onlyFromPeer && !record.multicast &&
        from.sin_addr.s_addr != record.peer.sin_addr.s_addr) {
      (void)recv(sock, nullptr, 0, 0);  // drops the stranger's datagram
      if (!WaitReadable(sock, deadline)) return EAGAIN;
      continue;
    }
    if (size > *length) {
      *length = static_cast<s32>(size);
      return KV_ERR_BUFFER_TOO_SMALL;
    }
    fromLen = sizeof from;
    const ssize_t n = recvfrom(sock, buffer, static_cast<size_t>(*length), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    *length = static_cast<s32>(n);
    UpdatePeer(sock, from);
    return KV_OK;
  }
}

int TimeoutOption(u32 kind) {
  if (kind == KV_SOCKET_RECV_TIMEOUT) return SO_RCVTIMEO;
  if (kind == KV_SOCKET_SEND_TIMEOUT) return SO_SNDTIMEO;
  return -1;
}

}  // namespace

extern "C" {

u32 KvSocketOpen(u32 mode, const BlkSocketEndpointTag* endpoint, int* sock) {
  sockaddr_in addr{};
  if (!sock || mode > KV_SOCKET_UDP || !ParseEndpoint(endpoint, &addr)) return KV_ERR_BAD_ARGUMENT;
  if (mode == KV_SOCKET_TCP) return OpenTcpClient(addr, sock);
  kv::Fd s(NewSocket(SOCK_DGRAM));
  u32 rv = OpenBound(SOCK_DGRAM, addr, 0, s);
  if (rv == EADDRNOTAVAIL) {
    // The peer is another host: its address cannot be bound here, so the
    // socket takes the port on every local address and the peer filter of
    // the receive keeps other senders out.
    sockaddr_in local = addr;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    rv = OpenBound(SOCK_DGRAM, local, 0, s);
  }
  if (rv != KV_OK) return rv;
  PeerRecord record;
  record.peer = addr;
  record.onlyFromPeer = true;
  Remember(s.get(), record);
  *sock = s.Release();
  return KV_OK;
}

u32 KvSocketListen(u32 mode, const BlkSocketEndpointTag* endpoint, int* sock) {
  sockaddr_in addr{};
  if (!sock || mode > KV_SOCKET_UDP || !ParseEndpoint(endpoint, &addr)) return KV_ERR_BAD_ARGUMENT;
  kv::Fd s(NewSocket(mode == KV_SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM));
  if (s.get() < 0) return LastError();
  if (mode == KV_SOCKET_TCP) {
    const u32 rv = OpenBound(SOCK_STREAM, addr, endpoint->backlog, s);
    if (rv != KV_OK) return rv;
    Forget(s.get());
  } else {
    PeerRecord record;
    record.peer = addr;
    Remember(s.get(), record);
  }
  *sock = s.Release();
  return KV_OK;
}

u32 KvSocketAccept(int listener, int* sock) {
  if (!sock) return KV_ERR_BAD_ARGUMENT;
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return LastError();
    Forget(fd);
    *sock = fd;
    return KV_OK;
  }
}

u32 KvSocketJoinGroup(int sock, const char* group) {
  ip_mreq membership{};
  if (!group || inet_pton(AF_INET, group, &membership.imr_multiaddr) != 1) return KV_ERR_BAD_ARGUMENT;
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  const u8 loop = 1;
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return LastError();
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    return LastError();
  std::lock_guard<std::mutex> lock(g_peersLock);
  PeerRecord& record = g_peers[sock];
  record.peer.sin_family = AF_INET;
  record.peer.sin_addr = membership.imr_multiaddr;
  record.multicast = true;
  return KV_OK;
}

u32 KvSocketGetPeer(int sock, BlkSocketPeerTag* peer) {
  if (!peer) return KV_ERR_BAD_ARGUMENT;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return LastError();
  if (addr.sin_family != AF_INET) return EAFNOSUPPORT;
  if (!inet_ntop(AF_INET, &addr.sin_addr, peer->address, sizeof peer->address)) return LastError();
  peer->port = ntohs(addr.sin_port);
  return KV_OK;
}

u32 KvSocketSetTimeout(int sock, u32 kind, s32 seconds) {
  const int option = TimeoutOption(kind);
  if (option < 0) return KV_ERR_BAD_ARGUMENT;
  timeval tv{seconds < 0 ? 0 : seconds, 0};
  return setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? KV_OK : LastError();
}

u32 KvSocketGetTimeout(int sock, u32 kind, u32* seconds) {
  const int option = TimeoutOption(kind);
  if (option < 0 || !seconds) return KV_ERR_BAD_ARGUMENT;
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(sock, SOL_SOCKET, option, &tv, &len) != 0) return LastError();
  *seconds = static_cast<u32>(tv.tv_sec + tv.tv_usec / 1000000);
  return KV_OK;
}

u32 KvSocketSend(int sock, const u8* data, s32 length) {
  if (length < 1) return KV_OK;
  if (!data) return KV_ERR_BAD_ARGUMENT;
  return IsDatagram(sock) ? SendDatagram(sock, data, length) : SendStream(sock, data, length);
}

u32 KvSocketRecv(int sock, u8* buffer, s32* length) {
  if (!buffer || !length || *length < 0) return KV_ERR_BAD_ARGUMENT;
  return IsDatagram(sock) ? RecvDatagram(sock, buffer, length) : RecvStream(sock, buffer, length);
}

u32 KvSocketClose(int sock) {
  if (sock < 0) return KV_ERR_BAD_ARGUMENT;
  Forget(sock);
  return close(sock) == 0 ? KV_OK : LastError();
}

}  // extern "C"
