// A request whose channel mutex cannot be taken. The mutex calls of the
// channel are wrapped at link time (-Wl,--wrap): the channel mutex's handle is
// caught when it is made, and its wait fails while the test asks for it.
#include <atomic>
#include <string>

#include "KvCommTestUtil.h"

namespace {

std::atomic<KV_HANDLE> g_channelMutex{nullptr};
std::atomic<bool> g_failWait{false};
std::atomic<int> g_releases{0};

constexpr char kMutexSuffix[] = "_Mutex_Communication";

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" {
u32 __real_KvMutexCreate2(const void* security, const char* name, u32* pCreated,
                          KV_HANDLE* phMutex);
u32 __real_KvMutexWait(KV_HANDLE hMutex, u32 timeoutMs);
u32 __real_KvMutexRelease(KV_HANDLE hMutex);

u32 __wrap_KvMutexCreate2(const void* security, const char* name, u32* pCreated,
                          KV_HANDLE* phMutex) {
  const u32 rv = __real_KvMutexCreate2(security, name, pCreated, phMutex);
  if (rv == KV_OK && name && EndsWith(name, kMutexSuffix)) g_channelMutex = *phMutex;
  return rv;
}

u32 __wrap_KvMutexWait(KV_HANDLE hMutex, u32 timeoutMs) {
  if (g_failWait && hMutex == g_channelMutex) return KV_ERR_LOCK;
  return __real_KvMutexWait(hMutex, timeoutMs);
}

u32 __wrap_KvMutexRelease(KV_HANDLE hMutex) {
  if (hMutex == g_channelMutex) ++g_releases;
  return __real_KvMutexRelease(hMutex);
}
}  // extern "C"

namespace {

using CommMutexTest = kvcomm::ChannelFixture;

TEST_F(CommMutexTest, RequestWithoutTheChannelMutexWritesNothingAndReleasesNothing) {
  const BlkCommInitParamTag param = kvcomm::Param(Channel("lockless"));
  KV_HANDLE h = nullptr;
  ASSERT_EQ(KvCommConnectAsServer(&param, &h), 0u);
  ASSERT_NE(g_channelMutex.load(), nullptr);

  g_failWait = true;
  u8 request[32] = {'E', 1, 2, 3};
  EXPECT_EQ(KvCommCommit(h, request, sizeof request, request, sizeof request), KV_ERR_LOCK);
  g_failWait = false;
  EXPECT_EQ(g_releases.load(), 0) << "a mutex it does not hold was released";
  u8 buffer[64];
  u32 length = sizeof buffer;
  EXPECT_NE(KvCommListen(h, buffer, &length), 0u) << "a request was sent without the mutex";

  EXPECT_EQ(KvCommDisconnect(h), 0u);
  g_channelMutex = nullptr;
}

}  // namespace
