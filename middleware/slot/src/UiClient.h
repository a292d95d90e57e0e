// Client side of the dialog service: the back ends behind IUI, the proxy that
// selects one, and the management client that finds or starts the service,
// keeps one dialog session per calling thread and performs each protected
// exchange.
//
// Lock order: CUIProxy::m_backEndMutex, CUIInterProcess::m_clientMutex, then
// CUIManagementClient::m_sessionMutex, then m_managementMutex. None is held
// across a synchronous dialog except m_sessionMutex inside Terminate.
#ifndef UI_CLIENT_H
#define UI_CLIENT_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KvCore.h"
#include "KvIpc.h"
#include "KvTypes.h"
#include "UiBridge.h"

namespace uibridge {

// The places of the management record's fields (BlkUiMgmtRecordTag), which
// the record is read and written by in little-endian order.
constexpr u32 kMgmtRecordSize = sizeof(BlkUiMgmtRecordTag);
constexpr u32 kMgmtOffCommand = offsetof(BlkUiMgmtRecordTag, u4Command);
constexpr u32 kMgmtOffStatus = offsetof(BlkUiMgmtRecordTag, u4Status);
constexpr u32 kMgmtOffSession = offsetof(BlkUiMgmtRecordTag, u4SessionId);
constexpr u32 kMgmtOffChannel = offsetof(BlkUiMgmtRecordTag, szChannelName);
constexpr u32 kMgmtChannelSize = sizeof(BlkUiMgmtRecordTag::szChannelName);
constexpr u32 kMgmtOffServicePid = offsetof(BlkUiMgmtRecordTag, u4ServicePid);
constexpr u32 kMgmtOffClientPid = offsetof(BlkUiMgmtRecordTag, u4ClientPid);
constexpr u32 kMgmtStart = 1;
constexpr u32 kMgmtFinish = 2;
constexpr u32 kMgmtDone = 2;

// A buffer on the stack, wiped with KvMemSafeClear when it goes.
template <size_t N>
struct WipedBuffer {
  std::array<u8, N> bytes{};
  ~WipedBuffer() { KvMemSafeClear(bytes.data(), N); }
  u8* data() { return bytes.data(); }
};

u32 ReadU32(const u8* block, u32 offset);
void WriteU32(u8* block, u32 offset, u32 value);

// Every operation takes the caller's 4096-byte block; non-zero for success.
class IUI {
 public:
  virtual u32 Request(u8* block) = 0;
  virtual u32 Begin(u8* block) = 0;
  virtual u32 RequestAsync(u8* block) = 0;
  virtual u32 GetStatus(u8* block) = 0;
  virtual u32 Update(u8* block) = 0;
  virtual u32 Terminate(u8* block) = 0;
  virtual ~IUI() = default;
};

// Back ends without a dialog service: every dialog fails.
class CUIInnerDll : public IUI {
 public:
  u32 Request(u8*) override { return 0; }
  u32 Begin(u8*) override { return 0; }
  u32 RequestAsync(u8*) override { return 0; }
  u32 GetStatus(u8*) override { return 0; }
  u32 Update(u8*) override { return 0; }
  u32 Terminate(u8*) override { return 0; }
};
class CUIOuterDll : public CUIInnerDll {};

// One dialog session: the channel of the calling thread's key.
struct BlkUiSessionTag {
  u8 busy = 0;
  KV_HANDLE channel = nullptr;
  u32 lastUse = 0;
};

class CUIManagementClient {
 public:
  CUIManagementClient() = default;
  virtual ~CUIManagementClient();
  CUIManagementClient(const CUIManagementClient&) = delete;
  CUIManagementClient& operator=(const CUIManagementClient&) = delete;

  u32 Init(const char* uiIdText);
  u32 IsConnected();
  u32 Connect();
  u32 ConnectRetry(u32 tries);
  u32 StartService();
  u32 Commit(u8* record);
  u32 OpenSession(u32 id);
  u32 IsSessionAlive(u32 id);
  u32 CloseSession(u32 id);
  u32 Transact(u32 id, u8* block);
  void CloseIdleSessions(bool all);
  // The body of a 4096-byte request block enciphered (cipher flag 1) or
  // deciphered (flag 0) in place under the key of its nonce; 1 on success,
  // 0 with body and flag unchanged.
  static u32 EncryptParam(u8* block);
  static u32 DecryptParam(u8* block);

  u32 Request(u8* block);
  u32 Begin(u8* block);
  u32 RequestAsync(u8* block);
  u32 GetStatus(u8* block);
  u32 Update(u8* block);
  u32 Terminate(u8* block);

  const std::string& ChannelName() const { return m_channelName; }
  // In a forked child: the locks anew and the parent's dialog sessions and
  // started service forgotten (they are the parent's; their bytes are left
  // unread), the channel kept.
  void ForgetInChild();

 private:
  u32 EnsureSession(u32 id);
  bool ManagementAlive();
  void ForgetSession(std::map<u32, BlkUiSessionTag>::iterator it);
  void ReapChild();

  std::string m_channelName;
  std::string m_programPath;
  std::atomic<bool> m_initialised{false};
  // The child this client forked; only it is ever reaped.
  std::atomic<pid_t> m_childPid{-1};
  // One start at a time: threads that find the service gone together must
  // not each start one.
  std::mutex m_startMutex;
  // What the service reported in its last management answer.
  std::atomic<u32> m_servicePid{0};
  std::recursive_mutex m_sessionMutex;
  std::map<u32, BlkUiSessionTag> m_sessions;  // guarded by m_sessionMutex
  std::mutex m_managementMutex;
  KV_HANDLE m_management = nullptr;  // guarded by m_managementMutex
};

class CUIInterProcess : public IUI {
 public:
  u32 Init(const char* text);
  void Release();
  u32 Request(u8* block) override;
  u32 Begin(u8* block) override;
  u32 RequestAsync(u8* block) override;
  u32 GetStatus(u8* block) override;
  u32 Update(u8* block) override;
  u32 Terminate(u8* block) override;
  void ForgetInChild();

 private:
  std::shared_ptr<CUIManagementClient> Client(bool needInitialised);

  std::mutex m_clientMutex;
  std::shared_ptr<CUIManagementClient> m_client;  // guarded by m_clientMutex
  bool m_initialised = false;                     // guarded by m_clientMutex
  std::string m_uiId;                             // guarded by m_clientMutex
};

class CUIProxy : public IUI {
 public:
  enum Mode : u32 { kNone = 0, kInner = 1, kOuter = 2, kInterProcess = 3 };
  ~CUIProxy() override;
  u32 Select(u32 mode, const char* text);
  void Reset();
  // In a forked child: the locks anew, as the back ends' (see the slot
  // layer's fork steps).
  void ForgetInChild();
  u32 Request(u8* block) override;
  u32 Begin(u8* block) override;
  u32 RequestAsync(u8* block) override;
  u32 GetStatus(u8* block) override;
  u32 Update(u8* block) override;
  u32 Terminate(u8* block) override;

 private:
  IUI* BackEnd(u32* pMode = nullptr);

  std::mutex m_backEndMutex;
  u32 m_mode = kNone;        // guarded by m_backEndMutex
  IUI* m_backEnd = nullptr;  // guarded by m_backEndMutex; one of the instances below
  CUIInnerDll m_inner;
  CUIOuterDll m_outer;
  CUIInterProcess m_interProcess;
};

// True when the bridge was started with the no-UI value (no dialog is ever
// shown); set by UiInit.
bool UiNoUiSelected();

}  // namespace uibridge

#endif
