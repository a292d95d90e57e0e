// The shared-memory channel between this process and real peer processes: a
// server peer answering by a rule the tests check (bytes inverted, the
// client's id inside), client peers with threads, and peers that die or stop
// in the middle of an exchange.
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvCommTestUtil.h"

namespace {

using kvcomm::Param;

using kvipc::Hex;
using Clock = std::chrono::steady_clock;

const std::string kOk = "00000000";

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A peer process in one of the channel roles.
class ChannelPeer : public kvtest::Peer {
 public:
  explicit ChannelPeer(const std::vector<std::string>& args) : Peer(args) {}
  std::string Line(int timeoutMs = 10000) { return ReadLine(timeoutMs); }
  // SIGKILL, and removal of the per-process block that only its own end
  // would have removed.
  void KillHard() {
    const pid_t killed = pid();  // Wait() forgets the pid
    Kill(SIGKILL);
    Wait();
    shm_unlink(kvipc::BlockName(kvtest::PeerPath(), killed).c_str());
  }
};

std::unique_ptr<ChannelPeer> StartServer(const std::string& name) {
  auto server = std::make_unique<ChannelPeer>(std::vector<std::string>{"channel-server", name});
  EXPECT_EQ(server->Line(), "ready " + kOk);
  return server;
}

std::vector<u8> Request(char kind, u32 size) {
  std::vector<u8> request(size);
  for (u32 i = 0; i < size; ++i) request[i] = static_cast<u8>(i * 5 + 1);
  request[0] = static_cast<u8>(kind);
  return request;
}

std::vector<u8> Inverted(std::vector<u8> bytes) {
  for (u8& b : bytes) b = static_cast<u8>(~b);
  return bytes;
}

// One echo request of the given size, marked in its second byte, answered
// with its bytes inverted in the same buffer.
void RoundTrip(KV_HANDLE h, u32 size, u8 mark = 0) {
  std::vector<u8> buffer = Request('E', size);
  buffer[1] = mark;
  const std::vector<u8> expected = Inverted(buffer);
  EXPECT_EQ(KvCommCommit(h, buffer.data(), size, buffer.data(), size), 0u) << size << "/" << +mark;
  EXPECT_EQ(buffer, expected) << size << "/" << +mark;
}

// A client peer sending one 64-byte request of the given kind, once the
// server peer has taken it.
std::unique_ptr<ChannelPeer> ClientWithTakenRequest(const std::string& name, ChannelPeer& server,
                                                   const char* kind) {
  auto client = std::make_unique<ChannelPeer>(
      std::vector<std::string>{"channel-client", name, "1", "1", "64", kind});
  EXPECT_EQ(client->Line(), "connected " + kOk);
  EXPECT_EQ(server.Line(), "took");
  return client;
}

// Lets a server peer disconnect and end.
void StopServer(ChannelPeer& server) {
  server.WriteLine("exit");
  EXPECT_EQ(server.Line().substr(0, 12), "bye " + kOk);
  server.Wait();
}

class ChannelTest : public kvcomm::ChannelFixture {
 protected:
  KV_HANDLE Connect(const std::string& name) {
    const BlkCommInitParamTag param = Param(name);
    KV_HANDLE handle = nullptr;
    EXPECT_EQ(KvCommConnect(&param, 500, &handle), 0u);
    return handle;
  }
};

// The dialog bridge's two records, each sent and answered in one buffer.
TEST_F(ChannelTest, RoundTripsPassTheSameBufferForRequestAndAnswer) {
  const std::string name = Channel("trip");
  auto server = StartServer(name);
  KV_HANDLE h = Connect(name);
  for (u32 size : {1044u, 4096u}) RoundTrip(h, size);
  std::vector<u8> tooLong = Request('E', 4097);
  EXPECT_EQ(KvCommCommit(h, tooLong.data(), 4097, tooLong.data(), 4097), KV_ERR_BAD_LENGTH);
  // An answer larger than the caller's buffer.
  std::vector<u8> small = Request('E', 64);
  EXPECT_EQ(KvCommCommit(h, small.data(), 64, small.data(), 63), KV_ERR_BUFFER_TOO_SMALL);
  // An answer that does not fit the data area arrives without data.
  std::vector<u8> big = Request('B', 16);
  const std::vector<u8> before = big;
  EXPECT_EQ(KvCommCommit(h, big.data(), 16, big.data(), 16), 0u);
  EXPECT_EQ(big, before);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
  StopServer(*server);
}

TEST_F(ChannelTest, ClientProcessesWithThreadsEachGetTheirOwnAnswers) {
  const std::string name = Channel("crowd");
  auto server = StartServer(name);
  std::vector<std::unique_ptr<ChannelPeer>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<ChannelPeer>(
        std::vector<std::string>{"channel-client", name, "3", "200", i % 2 ? "1044" : "4096", "E"}));
  }
  for (auto& c : clients) EXPECT_EQ(c->Line(), "connected " + kOk);
  for (auto& c : clients) {
    EXPECT_EQ(c->Line(120000), "done 0 0 " + kOk);
    c->Wait();
  }
  StopServer(*server);
}

// The server is still working on the request of a client that died; the next
// client's request is already in the block when that late answer comes.
TEST_F(ChannelTest, ClientKilledInTheMiddleDoesNotPoisonTheNextAnswer) {
  const std::string name = Channel("dead");
  auto server = StartServer(name);
  KV_HANDLE h = Connect(name);
  ChannelPeer dying({"channel-client", name, "1", "1", "1044", "S"});
  ASSERT_EQ(dying.Line(), "connected " + kOk);
  ASSERT_EQ(server->Line(), "took");
  dying.KillHard();
  for (u8 round = 0; round < 2; ++round) RoundTrip(h, 1044, round);
  // The late answer was refused, not written over our request.
  EXPECT_EQ(server->Line(), "late " + Hex(KV_ERR_NOT_CONNECTED));
  EXPECT_EQ(KvCommDisconnect(h), 0u);
  StopServer(*server);
}

// A request that is never answered ends once the heartbeat is silent for
// 500 ms: about a second; the bound allows for a loaded machine.
TEST_F(ChannelTest, ServerKilledOrStoppedIsSeenAsLostByAWaitingRequest) {
  for (int signal : {SIGKILL, SIGSTOP}) {
    const std::string name = Channel(signal == SIGKILL ? "killed" : "stopped");
    auto server = StartServer(name);
    KV_HANDLE h = Connect(name);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server->Kill(signal);
    });
    std::vector<u8> buffer = Request('N', 64);
    const auto start = Clock::now();
    EXPECT_EQ(KvCommCommit(h, buffer.data(), 64, buffer.data(), 64), KV_ERR_NOT_CONNECTED);
    const long long waited = MsSince(start);
    stopper.join();
    EXPECT_LT(waited, 5000) << "signal " << signal;
    EnBool alive = KV_TRUE;
    EXPECT_NE(KvCommIsConnected(h, &alive), 0u);
    EXPECT_EQ(alive, KV_FALSE);
    // The stopped server still holds the objects: it goes first, so that our
    // close is the last one and removes them.
    server->KillHard();
    EXPECT_EQ(KvCommDisconnect(h), 0u);
  }
}

// A server that took a request dies and a new one starts under the same name
// before its client looks at the heartbeat again (the client is stopped
// meanwhile, as a busy machine might hold it): the new server never saw the
// request, so its client must not wait for it for ever with the channel mutex
// held. The channel then serves the next request.
TEST_F(ChannelTest, RequestTakenByARestartedServerEndsAsLost) {
  const std::string name = Channel("restart");
  auto first = StartServer(name);
  auto client = ClientWithTakenRequest(name, *first, "N");
  client->Kill(SIGSTOP);
  first->KillHard();
  auto second = StartServer(name);
  client->Kill(SIGCONT);
  const std::string done = client->Line(5000);
  EXPECT_EQ(done, "done 1 0 " + Hex(KV_ERR_NOT_CONNECTED));
  if (done.empty()) client->KillHard();
  client->Wait();
  KV_HANDLE h = Connect(name);
  RoundTrip(h, 1044);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
  StopServer(*second);
}

// A server stopped in the middle of a slow answer is seen as gone and
// replaced; its answer, once it runs on, finds the next client's request taken
// by the new server and is refused, not read by that client as its own.
TEST_F(ChannelTest, LateAnswerOfAReplacedServerIsNotTakenForTheNextOne) {
  const std::string name = Channel("stale");
  auto first = StartServer(name);
  auto lost = ClientWithTakenRequest(name, *first, "S");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first->Kill(SIGSTOP);
  auto second = StartServer(name);
  EXPECT_EQ(lost->Line(), "done 1 0 " + Hex(KV_ERR_NOT_CONNECTED));
  lost->Wait();
  auto next = ClientWithTakenRequest(name, *second, "S");
  first->Kill(SIGCONT);
  EXPECT_EQ(first->Line(), "late " + Hex(KV_ERR_NOT_CONNECTED));
  EXPECT_EQ(next->Line(), "done 0 0 " + kOk);
  next->Wait();
  EXPECT_EQ(second->Line(), "late " + kOk);
  StopServer(*first);
  StopServer(*second);
}

// A second server started while the first still beats shares the channel: a
// slow answer of the first to a request it took before the second started
// still reaches its client, and requests that either of them takes are
// answered.
TEST_F(ChannelTest, TwoLiveServersUnderOneNameBothAnswer) {
  const std::string name = Channel("pair");
  auto first = StartServer(name);
  auto slow = ClientWithTakenRequest(name, *first, "S");
  auto second = StartServer(name);
  EXPECT_EQ(slow->Line(), "done 0 0 " + kOk);
  slow->Wait();
  EXPECT_EQ(first->Line(), "late " + kOk);
  KV_HANDLE h = Connect(name);
  for (u8 i = 0; i < 20; ++i) RoundTrip(h, 64, i);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
  StopServer(*first);
  StopServer(*second);
}

// Listen with a buffer smaller than the request: the request is consumed and
// its client waits on while the heartbeat runs, until an answer comes.
TEST_F(ChannelTest, ListenWithASmallBufferConsumesTheRequest) {
  const std::string name = Channel("small");
  const BlkCommInitParamTag param = Param(name);
  KV_HANDLE server = nullptr;
  ASSERT_EQ(KvCommConnectAsServer(&param, &server), 0u);
  ChannelPeer client({"channel-client", name, "1", "1", "1044", "E"});
  ASSERT_EQ(client.Line(), "connected " + kOk);
  std::vector<u8> buffer(4096);
  u32 length = 100;
  u32 rv = KV_ERR_TIMEOUT;
  const auto start = Clock::now();
  while (rv != KV_ERR_BUFFER_TOO_SMALL && MsSince(start) < 10000)
    rv = KvCommListen(server, buffer.data(), &length);
  EXPECT_EQ(rv, KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 100u);
  length = 4096;
  EXPECT_NE(KvCommListen(server, buffer.data(), &length), 0u) << "the request was consumed";
  EXPECT_EQ(client.Line(1200), "") << "the client still waits";
  const u8 answer[4] = {1, 2, 3, 4};
  const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, answer, sizeof answer};
  EXPECT_EQ(KvCommNotify(server, &notify), 0u);
  // The answer is not the inverted request, so the client counts a mismatch.
  EXPECT_EQ(client.Line(), "done 0 1 " + kOk);
  client.Wait();
  EXPECT_EQ(KvCommDisconnect(server), 0u);
}

TEST_F(ChannelTest, TwoConnectsShareOneHandleAndOneDisconnectClosesIt) {
  const std::string name = Channel("twice");
  auto server = StartServer(name);
  KV_HANDLE first = Connect(name);
  KV_HANDLE second = Connect(name);
  EXPECT_EQ(first, second);
  EXPECT_EQ(KvCommDisconnect(first), 0u);
  EXPECT_EQ(KvCommDisconnect(second), KV_ERR_NOT_CONNECTED);
  u8 data[8] = {'E'};
  EXPECT_EQ(KvCommCommit(second, data, 8, data, 8), KV_ERR_NOT_CONNECTED);
  StopServer(*server);
}

TEST_F(ChannelTest, ConnectWithoutALiveServerFailsAndKeepsNothing) {
  const std::string name = Channel("absent");
  const BlkCommInitParamTag param = Param(name);
  KV_HANDLE h = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(KvCommConnect(&param, 500, &h), KV_ERR_NOT_EXIST);
  EXPECT_LT(MsSince(start), 400) << "no wait when the block does not exist";
  // A block without a heartbeat: the connect's wait expires.
  KV_HANDLE block = nullptr;
  ASSERT_EQ(KvShareMemOpen(name.c_str(), 4096 + 256, &block), 0u);
  EXPECT_NE(KvCommConnect(&param, 100, &h), 0u);
  EXPECT_EQ(KvShareMemClose(block), 0u);
}

TEST_F(ChannelTest, ServerDisconnectIsPromptAndEndsTheHeartbeat) {
  const std::string name = Channel("quick");
  auto server = StartServer(name);
  KV_HANDLE h = Connect(name);
  server->WriteLine("exit");
  const std::string bye = server->Line();
  ASSERT_EQ(bye.substr(0, 12), "bye " + kOk);
  EXPECT_LT(std::stoll(bye.substr(13)), 1000) << "disconnect took " << bye.substr(13) << " ms";
  server->Wait();
  EnBool alive = KV_TRUE;
  EXPECT_NE(KvCommIsConnected(h, &alive), 0u);
  EXPECT_EQ(alive, KV_FALSE);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
}

}  // namespace
