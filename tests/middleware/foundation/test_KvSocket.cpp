// Socket helpers on loopback only (127.0.0.1 and 127.0.0.2, both on lo):
// TCP and UDP round trips, refused connects, the UDP client's peer rule and
// the bounded receives. Every wait is bounded by a socket time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KvSocket.h"

namespace {

using Bytes = std::vector<u8>;

// Longest wait for a receive that should succeed, so lost data fails the test instead of hanging
// it. Tests that expect the time-out itself set 1 second.
constexpr s32 kWaitSeconds = 5;

// Reads back the port the system assigned to a socket bound to port 0. getsockname gives it in
// network order, hence the ntohs.
u16 LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

std::string LocalAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// Counts directory entries, so "." and ".." and the descriptor that opendir itself holds are in
// the result. Only the difference between two calls means anything.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir && readdir(dir)) ++n;
  if (dir) closedir(dir);
  return n;
}

// A plain UDP socket bound to an address, standing for another host.
int PlainUdp(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // sin_port stays 0, so bind picks a free port. Callers that need it ask LocalPort, and they
  // close the socket themselves.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address, &addr.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{kWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A failed ASSERT in this void helper leaves only the helper. The calling test goes on and then
// fails at its own receive.
void SendTo(int fd, const std::string& text, const char* address, u16 port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
}

// len must lie between 0 and the size of bytes, as the end iterator is not checked.
std::string Text(const Bytes& bytes, s32 len) { return std::string(bytes.begin(), bytes.begin() + len); }

class KvSocketTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free one, which is then read back for Connect.
    BlkSocketEndpointTag endpoint{"127.0.0.1", 0, 4};
    ASSERT_EQ(KvSocketListen(KV_SOCKET_TCP, &endpoint, &listener_), KV_OK);
    port_ = LocalPort(listener_);
  }
  void TearDown() override {
    // Members start at -1, and a test that closes one early sets it back to -1. Otherwise it would
    // be closed twice here, and the number could by then belong to another descriptor.
    for (int fd : {client_, server_, listener_})
      if (fd >= 0) KvSocketClose(fd);
  }
  // One thread is enough: the kernel completes the handshake for a listening socket, so the open
  // returns before the accept is called. The accept then picks up the waiting connection.
  void Connect() {
    BlkSocketEndpointTag endpoint{"127.0.0.1", port_, 0};
    ASSERT_EQ(KvSocketOpen(KV_SOCKET_TCP, &endpoint, &client_), KV_OK);
    ASSERT_EQ(KvSocketAccept(listener_, &server_), KV_OK);
    ASSERT_EQ(KvSocketSetTimeout(server_, KV_SOCKET_RECV_TIMEOUT, kWaitSeconds), KV_OK);
    ASSERT_EQ(KvSocketSetTimeout(client_, KV_SOCKET_RECV_TIMEOUT, kWaitSeconds), KV_OK);
  }
  int listener_ = -1, client_ = -1, server_ = -1;
  u16 port_ = 0;
};

TEST_F(KvSocketTcp, RoundTripInChunks) {
  Connect();
  // The listener is bound to the address it was given, not to every address.
  EXPECT_EQ(LocalAddress(listener_), "127.0.0.1");
  // The client is back in blocking mode after its bounded connect.
  EXPECT_EQ(fcntl(client_, F_GETFL) & O_NONBLOCK, 0);
  // Without Nagle's delay the three small sends go out separately, so the receive is likely to
  // meet the data in pieces.
  const int on = 1;
  setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::thread sender([this] {
    const u8 data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(KvSocketSend(client_, data, 4), KV_OK);
    EXPECT_EQ(KvSocketSend(client_, data + 4, 4), KV_OK);
    EXPECT_EQ(KvSocketSend(client_, data + 8, 2), KV_OK);
  });
  // One receive for 10 bytes has to gather the 4, 4 and 2 of the sender. The 0xEE filling shows at
  // index 10 whether anything was written past the requested length.
  Bytes buffer(16, 0xEE);
  s32 len = 10;
  EXPECT_EQ(KvSocketRecv(server_, buffer.data(), &len), KV_OK);
  sender.join();
  EXPECT_EQ(len, 10);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(buffer[10], 0xEE);

  const Bytes big(300000, 0x3C);
  // The send needs its own thread: 300000 bytes may not fit the socket buffers, and a blocked send
  // only goes on once the other end reads.
  std::thread bigSender([&] { EXPECT_EQ(KvSocketSend(server_, big.data(), static_cast<s32>(big.size())), KV_OK); });
  Bytes back(big.size());
  len = static_cast<s32>(back.size());
  EXPECT_EQ(KvSocketRecv(client_, back.data(), &len), KV_OK);
  bigSender.join();
  EXPECT_EQ(back, big);

  BlkSocketPeerTag peer{};
  ASSERT_EQ(KvSocketGetPeer(server_, &peer), KV_OK);
  EXPECT_STREQ(peer.address, "127.0.0.1");
  EXPECT_EQ(peer.port, LocalPort(client_));
}

TEST_F(KvSocketTcp, EndOfStreamAndErrorsEndTheReceive) {
  Connect();
  const u8 data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(KvSocketSend(client_, data, 3), KV_OK);
  // Nothing more comes: the receive time-out ends the call with what arrived.
  ASSERT_EQ(KvSocketSetTimeout(server_, KV_SOCKET_RECV_TIMEOUT, 1), KV_OK);
  Bytes buffer(10);
  s32 len = 10;
  // Three of ten bytes have arrived, so the call reports the time-out as an errno value and still
  // sets len to 3. A caller must look at len even on this error.
  const u32 rv = KvSocketRecv(server_, buffer.data(), &len);
  EXPECT_TRUE(rv == EAGAIN || rv == EWOULDBLOCK) << rv;
  EXPECT_EQ(len, 3);

  ASSERT_EQ(KvSocketSend(client_, data + 3, 3), KV_OK);
  // The three bytes sent before the close are still delivered. End of stream then ends the receive
  // with KV_OK and len 3 of 10, unlike the time-out above, which is an error.
  KvSocketClose(client_);
  client_ = -1;
  len = 10;
  EXPECT_EQ(KvSocketRecv(server_, buffer.data(), &len), KV_OK);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{4, 5, 6}));
  // A send to a closed connection is an error, not a signal that ends the process.
  const Bytes more(100000, 1);
  u32 sendRv = KV_OK;
  // The first sends may succeed, since the kernel takes the data before the peer's reset comes
  // back. The loop therefore repeats until an error shows, at most 20 times.
  for (int i = 0; i < 20 && sendRv == KV_OK; ++i) sendRv = KvSocketSend(server_, more.data(), 100000);
  EXPECT_EQ(sendRv, static_cast<u32>(EPIPE));
}

TEST_F(KvSocketTcp, RefusedConnectsAnswerTimeoutAndCloseTheirSocket) {
  // Nothing listens on 127.0.0.2 at this port: the listener holds 127.0.0.1 only.
  size_t before = OpenDescriptors();
  // Must still be -1 after the refused connect: no handle is handed out on failure. The descriptor
  // count shows that the socket made for the attempt was closed too.
  int sock = -1;
  BlkSocketEndpointTag other{"127.0.0.2", port_, 0};
  EXPECT_EQ(KvSocketOpen(KV_SOCKET_TCP, &other, &sock), KV_ERR_TIMEOUT);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(OpenDescriptors(), before);
  // A port whose listener has gone.
  KvSocketClose(listener_);
  listener_ = -1;
  // Counted anew, because closing the listener has lowered the number by one.
  before = OpenDescriptors();
  BlkSocketEndpointTag gone{"127.0.0.1", port_, 0};
  EXPECT_EQ(KvSocketOpen(KV_SOCKET_TCP, &gone, &sock), KV_ERR_TIMEOUT);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(KvSocket, ArgumentsAndTimeouts) {
  int sock = -1;
  BlkSocketEndpointTag bad{"not an address", 1, 0};
  EXPECT_EQ(KvSocketOpen(KV_SOCKET_TCP, &bad, &sock), KV_ERR_BAD_ARGUMENT);
  BlkSocketEndpointTag good{"127.0.0.1", 0, 1};
  // 2 is not a socket type the helpers accept, so a valid endpoint does not help.
  EXPECT_EQ(KvSocketOpen(2, &good, &sock), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSocketListen(2, &good, &sock), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSocketListen(KV_SOCKET_TCP, nullptr, &sock), KV_ERR_BAD_ARGUMENT);

  ASSERT_EQ(KvSocketListen(KV_SOCKET_UDP, &good, &sock), KV_OK);
  u32 seconds = 99;
  // A negative time is taken as 0 and not refused: -3 reads back as 0. The starting value 99 shows
  // that the getter really wrote its result.
  ASSERT_EQ(KvSocketSetTimeout(sock, KV_SOCKET_RECV_TIMEOUT, -3), KV_OK);
  ASSERT_EQ(KvSocketGetTimeout(sock, KV_SOCKET_RECV_TIMEOUT, &seconds), KV_OK);
  EXPECT_EQ(seconds, 0u);
  ASSERT_EQ(KvSocketSetTimeout(sock, KV_SOCKET_SEND_TIMEOUT, 7), KV_OK);
  ASSERT_EQ(KvSocketGetTimeout(sock, KV_SOCKET_SEND_TIMEOUT, &seconds), KV_OK);
  EXPECT_EQ(seconds, 7u);
  EXPECT_EQ(KvSocketSetTimeout(sock, 3, 1), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvSocketGetTimeout(sock, 0, &seconds), KV_ERR_BAD_ARGUMENT);
  // Sending nothing succeeds even with a null buffer and on a socket that has no peer yet.
  EXPECT_EQ(KvSocketSend(sock, nullptr, 0), KV_OK);
  EXPECT_EQ(KvSocketClose(sock), KV_OK);
}

// The client from KvSocketOpen is bound to port_, while the server from KvSocketListen sends to
// that endpoint and gets its own port with its first send. That is why the exchanges here begin
// with the server.
class KvSocketUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A free port on 127.0.0.1 for the client to bind.
    const int probe = PlainUdp("127.0.0.1");
    port_ = LocalPort(probe);
    // The probe has to be gone before the open below, which binds the same port.
    close(probe);
    BlkSocketEndpointTag endpoint{"127.0.0.1", port_, 0};
    ASSERT_EQ(KvSocketOpen(KV_SOCKET_UDP, &endpoint, &client_), KV_OK);
    ASSERT_EQ(KvSocketListen(KV_SOCKET_UDP, &endpoint, &server_), KV_OK);
    for (int fd : {client_, server_}) ASSERT_EQ(KvSocketSetTimeout(fd, KV_SOCKET_RECV_TIMEOUT, kWaitSeconds), KV_OK);
  }
  void TearDown() override {
    for (int fd : {client_, server_})
      if (fd >= 0) KvSocketClose(fd);
  }
  void Send(int sock, const std::string& text) {
    ASSERT_EQ(KvSocketSend(sock, reinterpret_cast<const u8*>(text.data()), static_cast<s32>(text.size())), KV_OK);
  }
  std::string Receive(int sock) {
    Bytes buffer(64);
    // len goes in as the capacity and comes back as the size of the datagram.
    s32 len = 64;
    EXPECT_EQ(KvSocketRecv(sock, buffer.data(), &len), KV_OK);
    return Text(buffer, len);
  }
  int client_ = -1, server_ = -1;
  u16 port_ = 0;
};

TEST_F(KvSocketUdp, RoundTrip) {
  EXPECT_EQ(LocalAddress(client_), "127.0.0.1");
  // The server must speak first. The client's endpoint names its own port, so it can learn where
  // to send "pong" only from the datagram it received.
  Send(server_, "ping");
  EXPECT_EQ(Receive(client_), "ping");
  Send(client_, "pong");
  EXPECT_EQ(Receive(server_), "pong");
  Send(server_, "again");
  EXPECT_EQ(Receive(client_), "again");
}

TEST_F(KvSocketUdp, ClientTakesDatagramsOnlyFromItsPeer) {
  const int stranger = PlainUdp("127.0.0.2");
  // Sent first, so it is already queued ahead of the genuine datagram. Receiving "genuine" then
  // shows that the other one was skipped, not merely late.
  SendTo(stranger, "forged", "127.0.0.1", port_);
  Send(server_, "genuine");
  EXPECT_EQ(Receive(client_), "genuine");
  // The client still answers its peer, not the stranger.
  Send(client_, "answer");
  EXPECT_EQ(Receive(server_), "answer");
  close(stranger);
}

// Datagrams of a stranger that keep coming do not hold the receive past the
// time-out: the call ends while the stranger is still sending.
TEST_F(KvSocketUdp, StrangersDoNotProlongTheTimeout) {
  ASSERT_EQ(KvSocketSetTimeout(client_, KV_SOCKET_RECV_TIMEOUT, 1), KV_OK);
  std::atomic<bool> received{false};
  // Needs no atomic: the thread writes it and the test reads it only after the join.
  bool stoppedByReceive = false;
  std::thread stranger([&] {
    const int fd = PlainUdp("127.0.0.2");
    // Paced well inside the time-out, for at most ten seconds.
    for (int i = 0; i < 200 && !received; ++i) {
      SendTo(fd, "forged", "127.0.0.1", port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // False if the loop used up its 200 sends. A receive that started its one-second wait again
    // with every 50 ms datagram would end only after the last of them, and so be caught here.
    stoppedByReceive = received;
    close(fd);
  });
  Bytes buffer(16);
  s32 len = 16;
  const u32 rv = KvSocketRecv(client_, buffer.data(), &len);
  received = true;
  stranger.join();
  EXPECT_TRUE(rv == EAGAIN || rv == EWOULDBLOCK) << rv;
  EXPECT_TRUE(stoppedByReceive);
}

TEST_F(KvSocketUdp, ServerAnswersItsSender) {
  Send(server_, "hello");  // the server's socket gets its port
  EXPECT_EQ(Receive(client_), "hello");
  const int other = PlainUdp("127.0.0.2");
  // The server takes this from a host it never sent to, and its next send goes there instead of to
  // the client.
  SendTo(other, "from another host", "127.0.0.1", LocalPort(server_));
  EXPECT_EQ(Receive(server_), "from another host");
  Send(server_, "reply");
  char buffer[32] = {};
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ASSERT_EQ(recvfrom(other, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 5);
  EXPECT_EQ(std::string(buffer, 5), "reply");
  close(other);
}

TEST_F(KvSocketUdp, ReceiveWritesAtMostTheCallersLength) {
  const std::string datagram(100, 'x');
  Send(server_, datagram);
  Bytes buffer(200, 0xEE);
  s32 len = 10;
  // Offering 10 bytes for a datagram of 100 fails, sets len to the 100 needed and leaves the
  // buffer untouched. The datagram stays queued, so the second receive with len 100 still gets it
  // whole.
  EXPECT_EQ(KvSocketRecv(client_, buffer.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(buffer, Bytes(200, 0xEE));
  len = 100;
  ASSERT_EQ(KvSocketRecv(client_, buffer.data(), &len), KV_OK);
  EXPECT_EQ(Text(buffer, len), datagram);
  EXPECT_EQ(buffer[100], 0xEE);
}

TEST_F(KvSocketUdp, ReceiveTimesOut) {
  ASSERT_EQ(KvSocketSetTimeout(client_, KV_SOCKET_RECV_TIMEOUT, 1), KV_OK);
  Bytes buffer(8);
  s32 len = 8;
  const u32 rv = KvSocketRecv(client_, buffer.data(), &len);
  EXPECT_TRUE(rv == EAGAIN || rv == EWOULDBLOCK) << rv;
}

// A UDP client whose peer is another host cannot bind the peer's address:
// it takes the port on every local address, and its peer filter still keeps
// other senders out.
TEST(KvSocket, UdpClientOfAnotherHost) {
  const int probe = PlainUdp("127.0.0.1");
  const u16 port = LocalPort(probe);
  close(probe);
  BlkSocketEndpointTag remote{"198.51.100.7", port, 0};  // a documentation address, no host's here
  int client = -1;
  ASSERT_EQ(KvSocketOpen(KV_SOCKET_UDP, &remote, &client), KV_OK);
  EXPECT_EQ(LocalAddress(client), "0.0.0.0");
  EXPECT_EQ(LocalPort(client), port);
  ASSERT_EQ(KvSocketSetTimeout(client, KV_SOCKET_RECV_TIMEOUT, 1), KV_OK);
  const int stranger = PlainUdp("127.0.0.1");
  // This does reach the socket, which is bound to every address, so only the peer filter can keep
  // it from the caller. The receive must then end by its time-out.
  SendTo(stranger, "forged", "127.0.0.1", port);
  Bytes buffer(16);
  s32 len = 16;
  const u32 rv = KvSocketRecv(client, buffer.data(), &len);
  EXPECT_TRUE(rv == EAGAIN || rv == EWOULDBLOCK) << rv;
  close(stranger);
  KvSocketClose(client);
}

// A group member takes datagrams from any sender and answers the last one.
TEST(KvSocket, GroupMemberAnswersItsSender) {
  constexpr char kGroup[] = "239.255.42.99";
  const int probe = PlainUdp("127.0.0.1");
  const u16 port = LocalPort(probe);
  close(probe);
  BlkSocketEndpointTag endpoint{kGroup, port, 0};
  int member = -1;
  ASSERT_EQ(KvSocketOpen(KV_SOCKET_UDP, &endpoint, &member), KV_OK);
  const u32 joined = KvSocketJoinGroup(member, kGroup);
  if (joined != KV_OK) {
    // Closed by hand, because GTEST_SKIP returns from the test at once.
    KvSocketClose(member);
    GTEST_SKIP() << "no multicast route on this machine: " << joined;
  }
  ASSERT_EQ(KvSocketSetTimeout(member, KV_SOCKET_RECV_TIMEOUT, kWaitSeconds), KV_OK);
  const int sender = PlainUdp("0.0.0.0");
  SendTo(sender, "to the group", kGroup, port);
  Bytes buffer(32);
  s32 len = 32;
  ASSERT_EQ(KvSocketRecv(member, buffer.data(), &len), KV_OK);
  EXPECT_EQ(Text(buffer, len), "to the group");
  const std::string answer = "answer";
  ASSERT_EQ(KvSocketSend(member, reinterpret_cast<const u8*>(answer.data()), static_cast<s32>(answer.size())),
            KV_OK);
  char reply[32] = {};
  // The answer arrives at a socket that never joined the group, so it was sent to the sender's own
  // address. 6 is the length of "answer".
  ASSERT_EQ(recv(sender, reply, sizeof reply, 0), 6);
  EXPECT_EQ(std::string(reply, 6), answer);
  close(sender);
  KvSocketClose(member);
}

}  // namespace
