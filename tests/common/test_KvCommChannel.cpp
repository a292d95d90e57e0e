// The channel interface and table inside one process: the runtime not
// started, unknown handles, bad parameter records, a server probing its own
// channel, notifications without a request, the default answer, the table's
// update rule, and cancellation through the exception barrier.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "KvComm.h"
#include "KvCommTestUtil.h"
#include "KvShmCommunication.h"
#include "KvTestSupport.h"

// AddressSanitizer's sigaltstack interceptor, called by its own stack
// unpoisoning during the forced unwinding of a cancelled thread, reports the
// stale redzones of the unwound frames as an overflow (a false positive of the
// sanitizer in GCC 12). The system call itself is used in its place.
extern "C" int sigaltstack(const stack_t* ss, stack_t* oldSs) {
  return static_cast<int>(syscall(SYS_sigaltstack, ss, oldSs));
}

namespace {

using kvcomm::Param;

// Every interface function that takes a handle, with untouched buffers.
std::vector<u32> CallOnHandle(KV_HANDLE h, u8* buffer, u32 size) {
  BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, buffer, size};
  EnBool alive = KV_FALSE;
  u32 length = size;
  return {KvCommIsConnected(h, &alive),
          KvCommCommit(h, buffer, size, buffer, size),
          KvCommListen(h, buffer, &length),
          KvCommNotify(h, &notify),
          KvCommWaitForSignal(h, KV_COMM_SIGNAL_DIALOG, 10, buffer, size),
          KvCommDisconnect(h)};
}

TEST(CommNotStarted, EveryFunctionAnswersNotInitialised) {
  while (KvCommonLibRelease() == 0) {
  }
  u8 buffer[16] = {};
  std::vector<u32> results = CallOnHandle(nullptr, buffer, sizeof buffer);
  const BlkCommInitParamTag param = Param("kvt_not_started");
  KV_HANDLE out = nullptr;
  results.push_back(KvCommConnectAsServer(&param, &out));
  results.push_back(KvCommConnect(&param, 10, &out));
  for (u32 rv : results) EXPECT_EQ(rv, KV_ERR_NOT_INITIALIZED);
  ASSERT_EQ(KvCommonLibInit(), 0u);
  ASSERT_EQ(KvCommonLibRelease(), 0u);
  EXPECT_EQ(KvCommDisconnect(nullptr), KV_ERR_NOT_INITIALIZED) << "after the last release";
}

using CommTest = kvcomm::ChannelFixture;

// Values that are no channel of this process are never dereferenced.
TEST_F(CommTest, UnknownHandlesAreRefusedUntouched) {
  const BlkCommInitParamTag param = Param(Channel("gone"));
  KV_HANDLE closed = nullptr;
  ASSERT_EQ(KvCommConnectAsServer(&param, &closed), 0u);
  ASSERT_EQ(KvCommDisconnect(closed), 0u);
  u8 bait[64];
  std::memset(bait, 0xA5, sizeof bait);
  u8 buffer[32] = {'E'};
  for (KV_HANDLE h : {static_cast<KV_HANDLE>(nullptr), static_cast<KV_HANDLE>(bait),
                      reinterpret_cast<KV_HANDLE>(std::uintptr_t{1}), closed}) {
    for (u32 rv : CallOnHandle(h, buffer, sizeof buffer))
      EXPECT_EQ(rv, KV_ERR_NOT_CONNECTED) << "handle " << h;
  }
  EXPECT_EQ(KvMemCmpValue(bait, 0xA5, sizeof bait), 0);
}

TEST_F(CommTest, BadParameterRecordsAreRefused) {
  const BlkCommInitParamTag empty = Param("");
  BlkCommInitParamTag unterminated = Param("");
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  BlkCommInitParamTag secure = Param(Channel("secure"));
  secure.type = KV_COMM_PARAM_SECURE;
  secure.securityFlag = 1;
  const struct {
    const char* what;
    const BlkCommInitParamTag* param;
    u32 expected;
  } cases[] = {
      {"no record", nullptr, KV_ERR_BAD_ARGUMENT},
      {"empty name", &empty, KV_ERR_FAILED},
      {"name without NUL", &unterminated, KV_ERR_FAILED},
      {"security flag", &secure, KV_ERR_NOT_SUPPORTED},
  };
  KV_HANDLE h = nullptr;
  for (const auto& c : cases) {
    EXPECT_EQ(KvCommConnectAsServer(c.param, &h), c.expected) << c.what;
    EXPECT_EQ(KvCommConnect(c.param, 10, &h), c.expected) << c.what;
  }
  // The flag counts only with type 2.
  secure.type = 1;
  ASSERT_EQ(KvCommConnectAsServer(&secure, &h), 0u);
  EXPECT_EQ(KvCommDisconnect(h), 0u);
}

TEST_F(CommTest, ServerConnectingToItsOwnChannelGetsItsHandle) {
  const BlkCommInitParamTag param = Param(Channel("self"));
  KV_HANDLE server = nullptr, probe = nullptr, again = nullptr;
  ASSERT_EQ(KvCommConnectAsServer(&param, &server), 0u);
  ASSERT_EQ(KvCommConnect(&param, 500, &probe), 0u);
  EXPECT_EQ(probe, server);
  ASSERT_EQ(KvCommConnectAsServer(&param, &again), 0u);
  EXPECT_EQ(again, server);
  EnBool alive = KV_FALSE;
  EXPECT_EQ(KvCommIsConnected(server, &alive), 0u);
  EXPECT_EQ(alive, KV_TRUE);
  EXPECT_EQ(KvCommDisconnect(server), 0u);
  EXPECT_EQ(KvCommDisconnect(server), KV_ERR_NOT_CONNECTED);
}

// Two channel objects stand for two runtime copies: each has its own table,
// so the second joins the channel as a client.
struct TwoSides {
  explicit TwoSides(const std::string& name) : param(Param(name)) {
    EXPECT_EQ(server.StartAsServer(&param, &serverHandle), 0u);
    EXPECT_EQ(client.Connect(&param, 500, &clientHandle), 0u);
    EXPECT_TRUE(server.Find(serverHandle, serverRecord));
    EXPECT_TRUE(client.Find(clientHandle, clientRecord));
  }
  ~TwoSides() {
    EXPECT_EQ(client.Disconnect(clientHandle), 0u);
    EXPECT_EQ(server.Disconnect(serverHandle), 0u);
  }
  BlkCommInitParamTag param;
  CKvShmCommunication server, client;
  KV_HANDLE serverHandle = nullptr, clientHandle = nullptr;
  BlkCommShmInfoTag serverRecord, clientRecord;
};

TEST_F(CommTest, NotificationWithoutRequestReachesASignalWait) {
  TwoSides sides(Channel("signal"));
  u8 out[8] = {};
  EXPECT_EQ(sides.client.WaitForSingleSignal(sides.clientHandle, 3, 50, out, sizeof out),
            KV_ERR_TIMEOUT);
  const u8 data[5] = {9, 8, 7, 6, 5};
  const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, data, sizeof data};
  ASSERT_EQ(sides.server.Notify(sides.serverHandle, &notify), 0u);
  EXPECT_EQ(sides.client.WaitForSingleSignal(sides.clientHandle, 3, 1000, out, 4),
            KV_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(sides.server.Notify(sides.serverHandle, &notify), 0u);
  EXPECT_EQ(sides.client.WaitForSingleSignal(sides.clientHandle, 3, 1000, out, sizeof out), 0u);
  EXPECT_EQ(std::vector<u8>(out, out + 5), std::vector<u8>(data, data + 5));
  EnBool all = KV_FALSE;
  EN_COMMUNICATION_SIGNAL got = 77;
  EXPECT_EQ(sides.client.WaitForMultiSignal(sides.clientHandle, &got, 1, all, &got), 0u);
  EXPECT_EQ(got, 77u);
}

// The default answer: mode 2 gets a notification without data (result 1),
// mode 1 the response event alone.
TEST_F(CommTest, DefaultResponseAnswersByTheRequestsMode) {
  TwoSides sides(Channel("default"));
  std::atomic<u32> result{0xFFFFFFFF};
  std::thread requester([&] {
    u8 buffer[16] = {1, 2, 3};
    result = sides.client.Request(sides.clientHandle, buffer, sizeof buffer, buffer, sizeof buffer);
  });
  ASSERT_EQ(KvEventWait(sides.serverRecord.hRequest, 5000), 0u);
  EXPECT_EQ(sides.server.DefaultResponse(sides.serverRecord), 1u);
  requester.join();
  EXPECT_EQ(result.load(), 0u);

  BlkShmCommHeaderTag header{};
  header.mode = kCommModeSignalOnly;
  // The answer's signal must come once the commit waits for it (the commit
  // resets the response event after it signals the request).
  const int response = kvipc::EventSetId(std::string(sides.param.name) + "_Event_Response");
  std::thread responder([&] {
    if (KvEventWait(sides.serverRecord.hRequest, 5000) != 0) return;
    EXPECT_TRUE(kvipc::WaitForSemWaiters(response, 0, 1));
    EXPECT_EQ(sides.server.DefaultResponse(sides.serverRecord), 0u);
  });
  EXPECT_EQ(sides.client.InnerCommit(sides.clientRecord, header, nullptr, 0, 5000), 0u);
  responder.join();
}

TEST_F(CommTest, TableUpdateNeedsAStoredName) {
  CCommShmSessionRecord table;
  BlkCommShmInfoTag record;
  record.name = "alpha";
  int keys[2];
  BlkCommShmInfoTag found;
  EXPECT_FALSE(table.Update(&keys[0], record));
  EXPECT_FALSE(table.Find(&keys[0], found));
  ASSERT_TRUE(table.Insert(&keys[1], record));
  record.isServer = 1;
  EXPECT_TRUE(table.Insert(&keys[1], record)) << "same name under the same handle";
  ASSERT_TRUE(table.Find(&keys[1], found));
  EXPECT_EQ(found.isServer, 0u) << "left unchanged";
  EXPECT_TRUE(table.Update(&keys[1], record));
  ASSERT_TRUE(table.Find(&keys[1], found));
  EXPECT_EQ(found.isServer, 1u);
  KV_HANDLE handle = nullptr;
  EXPECT_TRUE(table.Find(std::string("alpha"), handle, found));
  EXPECT_EQ(handle, &keys[1]);
  EXPECT_TRUE(table.Delete(&keys[1]));
  EXPECT_FALSE(table.Find(&keys[1], found));
}

// Cancellation unwinds through the interface: swallowing it there would
// abort the process. A connect that only tries (time-out 0) on the server's own
// channel sleeps 1 ms when no heartbeat is pending, a cancellation point.
TEST_F(CommTest, CancellationPassesThroughTheInterface) {
  static BlkCommInitParamTag param;
  param = Param(Channel("cancel"));
  KV_HANDLE server = nullptr;
  ASSERT_EQ(KvCommConnectAsServer(&param, &server), 0u);
  static std::atomic<int> tries;
  tries = 0;
  auto probe = [](void*) -> void* {
    for (;;) {
      KV_HANDLE h = nullptr;
      (void)KvCommConnect(&param, 0, &h);
      ++tries;
    }
    return nullptr;
  };
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, probe, nullptr), 0);
  // Cancelled once it is inside its loop of tries.
  ASSERT_TRUE(kvtest::WaitUntil([] { return tries >= 2; }));
  ASSERT_EQ(pthread_cancel(thread), 0);
  void* status = nullptr;
  ASSERT_EQ(pthread_join(thread, &status), 0);
  EXPECT_EQ(status, PTHREAD_CANCELED);
  EXPECT_EQ(KvCommDisconnect(server), 0u);
}

}  // namespace
