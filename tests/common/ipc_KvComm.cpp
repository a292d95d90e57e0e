// The shared-memory channel between this process and real peer processes: a
// server peer answering by a rule the tests check (bytes inverted, the
// client's id inside), client peers with threads, and peers that die or stop
// in the middle of an exchange. Steps that must land inside a peer's exchange
// are handed over explicitly: the server's slow answer waits for "go", and
// the tests watch the block's header and the semaphores' waiters.
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    unlink(kvipc::BlockPath(kvtest::PeerPath(), killed).c_str());
  }
  // SIGSTOP, and the wait until every thread of the peer has stopped: kill()
  // only queues the signal, and a heartbeat that still ran a moment later on
  // a loaded machine would keep the peer alive for the next step.
  bool Stop() {
    Kill(SIGSTOP);
    return kvtest::WaitUntil([this] {
      int status = 0;
      return waitpid(pid(), &status, WNOHANG | WUNTRACED) == pid() && WIFSTOPPED(status);
    });
  }
};

// The header fields at the start of a channel's data block, written out here
// from the block's layout.
struct Header {
  u32 kind, signal, mode, reserved, length, offset, sequence, taken, server;
};
constexpr u32 kSequenceAt = 24, kTakenAt = 28;

Header ReadHeader(KV_HANDLE block) {
  Header h{};
  EXPECT_EQ(KvShareMemRead(block, 0, &h, sizeof h), 0u);
  return h;
}

// Waits (bounded, against a hang only) until the block's header shows what
// the predicate looks for.
template <typename Pred>
bool WaitForHeader(KV_HANDLE block, Pred pred) {
  const auto start = Clock::now();
  while (MsSince(start) < 30000) {
    if (pred(ReadHeader(block))) return true;
    usleep(1000);
  }
  return false;
}

// Writes header fields in one step under the block's lock.
void Scribble(KV_HANDLE block, const std::vector<std::pair<u32, u32>>& fields) {
  ASSERT_EQ(KvShareMemLock(block), 0u);
  for (const auto& f : fields) EXPECT_EQ(KvShareMemWrite(block, f.first, &f.second, 4), 0u);
  EXPECT_EQ(KvShareMemUnlock(block), 0u);
}

// Waits until a waiter of a channel's response event has come back for one
// more pass: blocked, woken (by its own time-out), and blocked again. A client
// that waits there again has looked at the block and the heartbeat and chosen
// to go on waiting.
bool SeeAnotherPass(const std::string& channel) {
  const int id = kvipc::EventSetId(channel + "_Event_Response");
  if (!kvipc::WaitForSemWaiters(id, 0, 1)) return false;
  const auto start = Clock::now();
  while (semctl(id, 0, GETNCNT) > 0)
    if (MsSince(start) > 30000) return false;
  return kvipc::WaitForSemWaiters(id, 0, 1);
}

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
  std::thread first([&] { RoundTrip(h, 1044, 0); });
  // Our request waits in the block, untaken, before the late answer is let go.
  EXPECT_TRUE(WaitForHeader(h, [](const Header& x) { return x.kind == 0 && x.taken == 0; }));
  server->WriteLine("go");
  first.join();
  RoundTrip(h, 1044, 1);
  // The late answer was refused, not written over our request.
  EXPECT_EQ(server->Line(), "late " + Hex(KV_ERR_NOT_CONNECTED));
  EXPECT_EQ(KvCommDisconnect(h), 0u);
  StopServer(*server);
}

// A request that is never answered ends once the heartbeat is silent for
// 500 ms: about a second; the bound only tells an end from a hang on a loaded
// machine.
TEST_F(ChannelTest, ServerKilledOrStoppedIsSeenAsLostByAWaitingRequest) {
  for (int signal : {SIGKILL, SIGSTOP}) {
    const std::string name = Channel(signal == SIGKILL ? "killed" : "stopped");
    auto server = StartServer(name);
    KV_HANDLE h = Connect(name);
    // The server drops the request once it has taken it.
    std::thread stopper([&] {
      EXPECT_EQ(server->Line(), "took");
      server->Kill(signal);
    });
    std::vector<u8> buffer = Request('N', 64);
    const auto start = Clock::now();
    EXPECT_EQ(KvCommCommit(h, buffer.data(), 64, buffer.data(), 64), KV_ERR_NOT_CONNECTED);
    const long long waited = MsSince(start);
    stopper.join();
    EXPECT_LT(waited, 20000) << "signal " << signal;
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
  ASSERT_TRUE(client->Stop());
  first->KillHard();
  auto second = StartServer(name);
  client->Kill(SIGCONT);
  const std::string done = client->Line(20000);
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
  // The first server waits for "go" inside its answer when it is stopped.
  ASSERT_TRUE(first->Stop());
  auto second = StartServer(name);
  EXPECT_EQ(lost->Line(), "done 1 0 " + Hex(KV_ERR_NOT_CONNECTED));
  lost->Wait();
  auto next = ClientWithTakenRequest(name, *second, "S");
  first->Kill(SIGCONT);
  first->WriteLine("go");
  EXPECT_EQ(first->Line(), "late " + Hex(KV_ERR_NOT_CONNECTED));
  second->WriteLine("go");
  EXPECT_EQ(next->Line(), "done 0 0 " + kOk);
  next->Wait();
  EXPECT_EQ(second->Line(), "late " + kOk);
  StopServer(*first);
  StopServer(*second);
}

// Two live servers share one number. The first holds a request whose client
// died; the next client's request is taken by the second. The first's late
// answer is refused, not handed to that client as the answer to its own.
TEST_F(ChannelTest, LateAnswerOfALiveServerDoesNotReachTheOtherServersClient) {
  const std::string name = Channel("cross");
  auto first = StartServer(name);
  auto dying = ClientWithTakenRequest(name, *first, "S");
  auto second = StartServer(name);
  dying->KillHard();
  // The first server's listener waits inside its answer: the second takes it.
  auto next = ClientWithTakenRequest(name, *second, "S");
  first->WriteLine("go");
  EXPECT_EQ(first->Line(), "late " + Hex(KV_ERR_NOT_CONNECTED));
  second->WriteLine("go");
  EXPECT_EQ(second->Line(), "late " + kOk);
  EXPECT_EQ(next->Line(), "done 0 0 " + kOk) << "the first server's answer was taken";
  next->Wait();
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
  first->WriteLine("go");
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
  while (rv != KV_ERR_BUFFER_TOO_SMALL && MsSince(start) < kvtest::kHangGuardMs)
    rv = KvCommListen(server, buffer.data(), &length);
  EXPECT_EQ(rv, KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 100u);
  length = 4096;
  EXPECT_NE(KvCommListen(server, buffer.data(), &length), 0u) << "the request was consumed";
  EXPECT_TRUE(SeeAnotherPass(name)) << "the client stopped waiting";
  EXPECT_EQ(client.Line(0), "") << "the client still waits";
  const u8 answer[4] = {1, 2, 3, 4};
  const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, answer, sizeof answer};
  EXPECT_EQ(KvCommNotify(server, &notify), 0u);
  // The answer is not the inverted request, so the client counts a mismatch.
  EXPECT_EQ(client.Line(), "done 0 1 " + kOk);
  client.Wait();
  EXPECT_EQ(KvCommDisconnect(server), 0u);
}

// A server consumed a request's signal and was killed before it marked the
// request as taken; a new server started under the name at once. The request
// is signalled again and answered, instead of waiting for ever with the
// channel mutex held (its client is stopped meanwhile, so that it sees the
// new server's heartbeat and never a silence).
TEST_F(ChannelTest, RequestWhoseSignalDiedWithItsServerIsAnsweredByTheNext) {
  const std::string name = Channel("spent");
  auto held = std::make_unique<ChannelPeer>(std::vector<std::string>{"channel-server-held", name});
  ASSERT_EQ(held->Line(), "ready " + kOk);
  auto client = std::make_unique<ChannelPeer>(
      std::vector<std::string>{"channel-client", name, "1", "1", "64", "E"});
  ASSERT_EQ(client->Line(), "connected " + kOk);
  ASSERT_EQ(held->Line(), "consumed");
  ASSERT_TRUE(client->Stop());
  held->KillHard();
  auto second = StartServer(name);
  client->Kill(SIGCONT);
  const std::string done = client->Line(20000);
  EXPECT_EQ(done, "done 0 0 " + kOk);
  if (done.empty()) client->KillHard();
  client->Wait();
  StopServer(*second);
}

// Many requests queued behind one whose server dies: once one has found the
// server lost, the rest fail at once rather than a second each in turn (32
// requests took over 32 s so).
TEST_F(ChannelTest, QueuedRequestsFailFastOnceTheServerIsLost) {
  const std::string name = Channel("queue");
  auto server = StartServer(name);
  std::vector<std::unique_ptr<ChannelPeer>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::make_unique<ChannelPeer>(
        std::vector<std::string>{"channel-client", name, "8", "1", "64", "N"}));
  for (auto& c : clients) ASSERT_EQ(c->Line(), "connected " + kOk);
  ASSERT_EQ(server->Line(), "took");
  const auto start = Clock::now();
  server->KillHard();
  for (auto& c : clients) {
    EXPECT_EQ(c->Line(120000), "done 8 0 " + Hex(KV_ERR_NOT_CONNECTED));
    c->Wait();
  }
  const long long waited = MsSince(start);
  EXPECT_LT(waited, 16000) << "the 32 requests failed one second each in turn";
}

// A same-user peer scribbles the header while a client waits: the client ends
// with an error or a lost channel, never waits for ever. Nobody sets the
// response event, as a scribbler would not.
TEST_F(ChannelTest, ScribbledHeaderEndsTheWaitOfItsClient) {
  constexpr u32 kKindAt = 0, kLengthAt = 16, kOffsetAt = 20;
  const struct {
    const char* what;
    bool beforeListen;
    std::vector<std::pair<u32, u32>> fields;  // sequence + 1 when the value is ~0u
    u32 expected;
  } cases[] = {
      {"another request number", false, {{kSequenceAt, ~0u}}, KV_ERR_NOT_CONNECTED},
      {"unknown kind", false, {{kKindAt, 7}}, KV_ERR_NOT_CONNECTED},
      {"taken by an unknown server", false, {{kTakenAt, 12345}}, KV_ERR_NOT_CONNECTED},
      {"answer longer than the buffer", false, {{kLengthAt, 0x7FFFFFFF}, {kKindAt, 1}},
       KV_ERR_BUFFER_TOO_SMALL},
      {"answer outside the block", false, {{kLengthAt, 16}, {kOffsetAt, 0xFFFFFFF0}, {kKindAt, 1}},
       KV_ERR_FAILED},
      {"request longer than the block", true, {{kLengthAt, 0xFFFFFF00}}, KV_ERR_FAILED},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = Channel("scribble" + std::to_string(index++));
    const BlkCommInitParamTag param = Param(name);
    KV_HANDLE server = nullptr;
    ASSERT_EQ(KvCommConnectAsServer(&param, &server), 0u);
    ChannelPeer client({"channel-client", name, "1", "1", "64", "E"});
    ASSERT_EQ(client.Line(), "connected " + kOk);
    ASSERT_TRUE(WaitForHeader(server, [](const Header& x) { return x.kind == 0 && x.length == 64; }));
    std::vector<u8> buffer(4096);
    u32 length = 4096;
    auto listen = [&] {
      u32 rv = KV_ERR_TIMEOUT;
      const auto start = Clock::now();
      while (MsSince(start) < kvtest::kHangGuardMs &&
             (rv == KV_ERR_TIMEOUT || rv == static_cast<u32>(EAGAIN)))
        rv = KvCommListen(server, buffer.data(), &length);
      return rv;
    };
    if (!c.beforeListen) {
      ASSERT_EQ(listen(), 0u) << c.what;
    }
    std::vector<std::pair<u32, u32>> fields = c.fields;
    for (auto& f : fields)
      if (f.second == ~0u) f.second = ReadHeader(server).sequence + 1;
    Scribble(server, fields);
    if (c.beforeListen) {
      EXPECT_EQ(listen(), KV_ERR_BAD_LENGTH) << c.what;
    }
    const std::string done = client.Line(20000);
    EXPECT_EQ(done, "done 1 0 " + Hex(c.expected)) << c.what;
    if (done.empty()) client.KillHard();
    client.Wait();
    EXPECT_EQ(KvCommDisconnect(server), 0u);
  }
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
  // A wait for a heartbeat would take the whole time-out, far beyond the
  // hang guard.
  EXPECT_EQ(KvCommConnect(&param, 10 * kvtest::kHangGuardMs, &h), KV_ERR_NOT_EXIST);
  EXPECT_LT(MsSince(start), kvtest::kHangGuardMs) << "no wait when the block does not exist";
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
  // Without the stop request the disconnect waits out the thread's grace of
  // 2.9 s and then cancels the heartbeat.
  EXPECT_EQ(bye.substr(bye.rfind(' ') + 1), "0") << "threads cancelled by the disconnect ("
                                                   << bye << ")";
  server->Wait();
  EnBool alive = KV_TRUE;
  EXPECT_NE(KvCommIsConnected(h, &alive), 0u);
  EXPECT_EQ(alive, KV_FALSE);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
}

}  // namespace
