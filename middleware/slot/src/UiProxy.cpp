// The process-wide dialog proxy and its inter-process back end. Requests in
// flight hold a reference to the proxy, so releasing it while another thread
// waits for a dialog does not pull the client from under that thread.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "KvFork.h"
#include "KvNoDestroy.h"
#include "UiBridge.h"
#include "UiClient.h"

namespace uibridge {

constexpr size_t kUiIdTextMax = 255;

// Hands out a counted reference, so a client dropped by Release or replaced by Init lives until
// the call using it returns. The mutex covers only the copy, not the call.
std::shared_ptr<CUIManagementClient> CUIInterProcess::Client(bool needInitialised) {
  std::lock_guard<std::mutex> lock(m_clientMutex);
  if (needInitialised && !m_initialised) return nullptr;
  return m_client;
}

// Builds and publishes a new client under the lock, then connects or starts the service with the
// lock dropped, so that other threads can still fetch the client meanwhile.
u32 CUIInterProcess::Init(const char* text) {
  std::shared_ptr<CUIManagementClient> client;
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // Cleared before the text check: a null text thus turns off all calls but GetStatus, which
    // still reaches a client kept from before.
    m_initialised = false;
    if (!text) return 0;
    m_uiId.assign(text, strnlen(text, kUiIdTextMax));
    client = std::make_shared<CUIManagementClient>();
    m_initialised = client->Init(m_uiId.c_str()) != 0;
    m_client = client;
  }
  if (!client->IsConnected() && !client->StartService()) return 0;
  std::lock_guard<std::mutex> lock(m_clientMutex);
  // Release or another Init may have changed the client while the lock was open; the flag then
  // belongs to that newer state and must not be set here.
  if (m_client != client) return 0;
  m_initialised = true;
  return 1;
}

void CUIInterProcess::Release() {
  // Declared before the lock, so it is destroyed after it: if this is the last reference, the
  // client's destructor runs with the mutex free.
  std::shared_ptr<CUIManagementClient> client;
  std::lock_guard<std::mutex> lock(m_clientMutex);
  client.swap(m_client);
  m_initialised = false;
}

u32 CUIInterProcess::Request(u8* block) {
  const auto client = Client(true);
  return client ? client->Request(block) : 0;
}
u32 CUIInterProcess::Begin(u8* block) {
  const auto client = Client(true);
  return client ? client->Begin(block) : 0;
}
u32 CUIInterProcess::RequestAsync(u8* block) {
  const auto client = Client(true);
  return client ? client->RequestAsync(block) : 0;
}
u32 CUIInterProcess::GetStatus(u8* block) {
  // The one call that does not ask for an initialised client, so a dialog's status can be read as
  // long as a client exists.
  const auto client = Client(false);
  return client ? client->GetStatus(block) : 0;
}
u32 CUIInterProcess::Update(u8* block) {
  const auto client = Client(true);
  return client ? client->Update(block) : 0;
}
u32 CUIInterProcess::Terminate(u8* block) {
  const auto client = Client(true);
  return client ? client->Terminate(block) : 0;
}

void CUIInterProcess::ForgetInChild() {
  // The mutex may have been held at the fork by a thread the child does not have. Unlocking it is
  // not possible there, so a fresh one is built in its place.
  new (&m_clientMutex) std::mutex;
  if (m_client) m_client->ForgetInChild();
}

CUIProxy::~CUIProxy() { Reset(); }

void CUIProxy::ForgetInChild() {
  new (&m_backEndMutex) std::mutex;
  m_interProcess.ForgetInChild();
}

// Holds the back-end mutex through Init, including a service start, so calls that need the back
// end wait until the choice is complete.
u32 CUIProxy::Select(u32 mode, const char* text) {
  std::lock_guard<std::mutex> lock(m_backEndMutex);
  m_mode = mode;
  if (mode == kInner) {
    m_backEnd = &m_inner;
    return 1;
  }
  if (mode == kOuter) {
    m_backEnd = &m_outer;
    return 1;
  }
  if (!text) return 2;
  m_backEnd = &m_interProcess;
  return m_interProcess.Init(text);
}

// The inner and outer back ends stay selected; any other mode drops the client and leaves no back
// end, after which the calls below answer 0.
void CUIProxy::Reset() {
  std::lock_guard<std::mutex> lock(m_backEndMutex);
  if (m_mode == kInner) {
    m_backEnd = &m_inner;
  } else if (m_mode == kOuter) {
    m_backEnd = &m_outer;
  } else {
    m_interProcess.Release();
    m_backEnd = nullptr;
  }
}

// Returns a plain pointer to a member of this proxy, valid while the caller holds its reference to
// the proxy. The lock ends here, so a long dialog does not block Select or Reset.
IUI* CUIProxy::BackEnd(u32* pMode) {
  std::lock_guard<std::mutex> lock(m_backEndMutex);
  if (pMode) *pMode = m_mode;
  return m_backEnd;
}

u32 CUIProxy::Request(u8* block) {
  u32 mode = kNone;
  IUI* backEnd = BackEnd(&mode);
  return backEnd && mode != kNone ? backEnd->Request(block) : 0;
}
u32 CUIProxy::Begin(u8* block) {
  IUI* backEnd = BackEnd();
  return backEnd ? backEnd->Begin(block) : 0;
}
u32 CUIProxy::RequestAsync(u8* block) {
  IUI* backEnd = BackEnd();
  return backEnd ? backEnd->RequestAsync(block) : 0;
}
u32 CUIProxy::GetStatus(u8* block) {
  IUI* backEnd = BackEnd();
  return backEnd ? backEnd->GetStatus(block) : 0;
}
u32 CUIProxy::Update(u8* block) {
  IUI* backEnd = BackEnd();
  return backEnd ? backEnd->Update(block) : 0;
}
u32 CUIProxy::Terminate(u8* block) {
  u32 mode = kNone;
  IUI* backEnd = BackEnd(&mode);
  return backEnd && mode != kNone ? backEnd->Terminate(block) : 0;
}

namespace {

std::mutex g_proxyMutex;
// Guarded by g_proxyMutex. Never destroyed: a dialog still running while the
// process ends takes it; the slot layer's end releases the proxy.
kv::NoDestroy<std::shared_ptr<CUIProxy>> g_proxy;

// The dialog bridge's locks are held while a dialog is shown or the service
// started, which may wait for the very fork (a dialog's answerer may fork):
// they are made anew in a forked child, never held across the fork.
__attribute__((constructor)) void ProxyForkSteps() {
  // Only the child step is given. It takes no lock to read g_proxy, since the child starts with a
  // single thread.
  kv::AddForkSteps(kv::ForkLevel::kSlot, nullptr, nullptr, [] {
    new (&g_proxyMutex) std::mutex;
    if (*g_proxy) (*g_proxy)->ForgetInChild();
  });
}

std::shared_ptr<CUIProxy> Proxy() {
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  return *g_proxy;
}

}  // namespace
}  // namespace uibridge

using uibridge::Proxy;

extern "C" u32 UiProxyInit(u32 uiId, const char*) {
  char text[64];
  // At most eight hex digits for a u32, so 64 bytes suffice: 0x1A2B becomes "1A2B".
  std::snprintf(text, sizeof text, "%X", uiId);
  std::shared_ptr<uibridge::CUIProxy> proxy;
  {
    // Only finding or creating the proxy is locked; Select may start the service and runs after
    // this scope.
    std::lock_guard<std::mutex> lock(uibridge::g_proxyMutex);
    std::shared_ptr<uibridge::CUIProxy>& kept = *uibridge::g_proxy;
    if (!kept) kept = std::make_shared<uibridge::CUIProxy>();
    proxy = kept;
  }
  (void)proxy->Select(uibridge::CUIProxy::kInterProcess, text);
  return 1;
}

extern "C" u32 UiProxyRelease(void) {
  std::shared_ptr<uibridge::CUIProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(uibridge::g_proxyMutex);
    // Emptying the global first means later calls find no proxy while Reset runs outside the lock.
    proxy.swap(*uibridge::g_proxy);
  }
  // The last holder, this call or a request still in flight, deletes it.
  if (proxy) proxy->Reset();
  return 1;
}

extern "C" u32 UiProxyBegin(u8* block) {
  if (!block) return 0;
  const auto proxy = Proxy();
  // Without a proxy this answers 1, unlike its neighbours, so an open can succeed and the first
  // request or status call then reports the failure.
  return proxy ? proxy->Begin(block) : 1;
}

extern "C" u32 UiProxyRequest(u8* block) {
  if (!block) return 0;
  const auto proxy = Proxy();
  if (!proxy) return 0;
  // The async word, set by UiBuildHeader from the descriptor, picks the road: 1 is asynchronous,
  // any other value synchronous.
  return uibridge::ReadU32(block, UI_OFF_ASYNC) == 1 ? proxy->RequestAsync(block)
                                                     : proxy->Request(block);
}

extern "C" u32 UiProxyGetStatus(u8* block, u32) {
  if (!block) return 0;
  const auto proxy = Proxy();
  return proxy ? proxy->GetStatus(block) : 0;
}

extern "C" u32 UiProxyUpdate(u8* block) {
  if (!block) return 0;
  const auto proxy = Proxy();
  return proxy ? proxy->Update(block) : 0;
}

extern "C" u32 UiProxyTerminate(u8* block) {
  if (!block) return 0;
  const auto proxy = Proxy();
  return proxy && proxy->Terminate(block) ? 1 : 0;
}

// Runs the function on the calling thread before returning. Its result goes to pResult, apart from
// the return value, which tells only whether it was run.
extern "C" u32 UiProxyRunCallback(void* handle, u32 (*function)(void*), void* argument,
                                  u32* pResult) {
  if (!handle || !function || !pResult) return UI_ERR_BAD_ARGUMENT;
  *pResult = function(argument);
  return 0;
}
