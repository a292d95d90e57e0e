// The management client of the dialog service: the channel name, the start
// of the service, one dialog session per calling thread and the protected
// request/answer exchange on a session channel.
#include "UiClient.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>

#include "KvAlgSymm.h"
#include "KvComm.h"
#include "KvCore.h"
#include "KvFile.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "SafeCommunication.h"
#include "UiBridge.h"
#include "UiServiceProcess.h"

namespace uibridge {
namespace {

constexpr u32 kConnectMs = 500;
constexpr u32 kRetryPauseMs = 500;
// Used for both loops of a service start. ConnectRetry may take about 10 × (500 + 500) ms = 10 s,
// and EnsureSession then pauses up to 10 × 500 ms = 5 s more between its attempts to open a
// session.
constexpr u32 kRetries = 10;
constexpr u32 kIdleMs = 60001;
constexpr size_t kUiIdMax = 128;
constexpr size_t kChannelNameMax = 255;
constexpr u32 kKeySize = 24;
constexpr int kAuthInputSize = 16;

// Used for the management channel and for session channels alike, so both are set up with the same
// type and data size and differ only in name.
BlkCommInitParamTag ChannelParam(const char* name) {
  BlkCommInitParamTag param;
  std::memset(&param, 0, sizeof param);
  param.type = 1;
  (void)KvStrCopy(param.name, sizeof param.name, name);
  param.dataSize = UI_PARAM_SIZE;
  return param;
}

bool ChannelAlive(KV_HANDLE channel) {
  EnBool connected = KV_FALSE;
  // Both tests are needed: the query must succeed and must report a connection. A null handle
  // counts as not alive, so callers need not check for it.
  return channel && KvCommIsConnected(channel, &connected) == KV_OK && connected == KV_TRUE;
}

std::string LoginName() {
  std::array<char, 4096> buffer{};
  passwd entry {};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when there is no entry and then leaves found null, so both are
  // checked. pw_name points into the local buffer; the returned string is a copy and outlives it.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name)
    return found->pw_name;
  // No passwd entry: the numeric user id keeps the name per user.
  return std::to_string(getuid());
}

// The body cipher: three-key 3DES in ECB mode, without padding, under the key
// of the block's nonce. The body and the cipher flag change only when the
// whole body was enciphered or deciphered.
bool CipherBody(u8* block, bool encrypt) {
  WipedBuffer<kKeySize> key;
  int keyLength = kKeySize;
  if (SafeCommunication::TripleDes168GenKey(block + UI_OFF_NONCE, UI_NONCE_SIZE, key.data(),
                                            keyLength) != 1 ||
      keyLength != static_cast<int>(kKeySize))
    return false;
  // The result goes to a separate buffer first, so a call that fails halfway cannot leave the
  // block's body partly changed. Key and work buffer are wiped on every return.
  WipedBuffer<UI_BODY_SIZE> work;
  u32 length = UI_BODY_SIZE;
  const u32 rv = encrypt ? KvSymmEncEcb(KV_SYMM_3DES_3KEY, key.data(), block + UI_OFF_BODY,
                                        UI_BODY_SIZE, work.data(), &length)
                         : KvSymmDecEcb(KV_SYMM_3DES_3KEY, key.data(), block + UI_OFF_BODY,
                                        UI_BODY_SIZE, work.data(), &length);
  if (rv != KV_OK || length != UI_BODY_SIZE) return false;
  std::memcpy(block + UI_OFF_BODY, work.data(), UI_BODY_SIZE);
  WriteU32(block, UI_OFF_CIPHER, encrypt ? 1 : 0);
  return true;
}

// Nonce (kept when the caller set one) and authentication token of a request.
bool Protect(u8* block) {
  static const u8 kZero[UI_NONCE_SIZE] = {};
  // The nonce must be in place before the encryption at the end, because CipherBody derives the
  // key from it.
  if (std::memcmp(block + UI_OFF_NONCE, kZero, UI_NONCE_SIZE) == 0 &&
      SafeCommunication::GenRand(block + UI_OFF_NONCE, UI_NONCE_SIZE) == 0)
    return false;
  WipedBuffer<kAuthInputSize> input;
  if (SafeCommunication::GenRand(input.data(), kAuthInputSize) == 0) return false;
  int length = 0;
  // The first call passes no output and only asks for the length. It must equal UI_TOKEN_SIZE,
  // since the second call writes directly into the block's fixed token field.
  if (SafeCommunication::SetAuthenticationParam(input.data(), kAuthInputSize, nullptr, length) !=
          1 ||
      length != static_cast<int>(UI_TOKEN_SIZE))
    return false;
  if (SafeCommunication::SetAuthenticationParam(input.data(), kAuthInputSize,
                                                block + UI_OFF_TOKEN, length) != 1)
    return false;
  // A failed encryption leaves the body in plain with the flag clear; the
  // service answers such a request in plain.
  (void)CUIManagementClient::EncryptParam(block);
  return true;
}

}  // namespace

// Copies bytes, so the offset need not be aligned for a u32. The value is taken in the host's byte
// order, as WriteU32 stores it.
u32 ReadU32(const u8* block, u32 offset) {
  u32 value = 0;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

void WriteU32(u8* block, u32 offset, u32 value) {
  std::memcpy(block + offset, &value, sizeof value);
}

u32 CUIManagementClient::EncryptParam(u8* block) {
  return block && CipherBody(block, true) ? 1 : 0;
}

u32 CUIManagementClient::DecryptParam(u8* block) {
  return block && CipherBody(block, false) ? 1 : 0;
}

// The objects are built anew in place without running destructors. A mutex may have been locked at
// the fork by a thread that does not exist in the child, and the map may have been caught in the
// middle of a change. Setting the process id to -1 keeps the child from trying to reap a process
// that is not its own.
void CUIManagementClient::ForgetInChild() {
  new (&m_startMutex) std::mutex;
  new (&m_sessionMutex) std::recursive_mutex;
  new (&m_managementMutex) std::mutex;
  new (&m_sessions) std::map<u32, BlkUiSessionTag>;
  m_childPid.store(-1);
}

CUIManagementClient::~CUIManagementClient() {
  // The sessions go first and their lock is released before the management lock is taken. Passing
  // true closes busy sessions as well.
  CloseIdleSessions(true);
  {
    std::lock_guard<std::mutex> lock(m_managementMutex);
    if (m_management) (void)KvCommDisconnect(m_management);
    m_management = nullptr;
  }
  ReapChild();
}

u32 CUIManagementClient::Init(const char* uiIdText) {
  // Cleared first, so an Init that fails on a null or overlong text leaves the client refusing
  // requests, even if it was usable before.
  m_initialised = false;
  if (!uiIdText || std::strlen(uiIdText) > kUiIdMax) return 0;
  m_programPath = UiServiceProgramPath();
  // The login name makes the channel separate for each user. The joined name is cut to 255
  // characters: a text of 120 and a login name of 140 give 260, of which the last 5 are dropped.
  m_channelName = std::string(uiIdText) + LoginName();
  if (m_channelName.size() > kChannelNameMax) m_channelName.resize(kChannelNameMax);
  m_initialised = true;
  return 1;
}

u32 CUIManagementClient::IsConnected() { return m_initialised ? Connect() : 0; }

// Reuses a live management channel and replaces a dead one. The lock is held through the
// connection attempt, so two threads cannot both open a channel and lose one of the handles.
u32 CUIManagementClient::Connect() {
  std::lock_guard<std::mutex> lock(m_managementMutex);
  if (m_management) {
    if (ChannelAlive(m_management)) return 1;
    (void)KvCommDisconnect(m_management);
    m_management = nullptr;
  }
  const BlkCommInitParamTag param = ChannelParam(m_channelName.c_str());
  KV_HANDLE channel = nullptr;
  if (KvCommConnect(&param, kConnectMs, &channel) != KV_OK) return 0;
  m_management = channel;
  return 1;
}

u32 CUIManagementClient::ConnectRetry(u32 tries) {
  for (u32 i = 0; i < tries; ++i) {
    if (IsConnected()) return 1;
    (void)KvOsSleep(kRetryPauseMs);
  }
  return 0;
}

bool CUIManagementClient::ManagementAlive() {
  std::lock_guard<std::mutex> lock(m_managementMutex);
  return ChannelAlive(m_management);
}

// The number is cleared only if it is still the one that was reaped; if another thread has stored
// a newer child meanwhile, the exchange fails and that child stays recorded.
void CUIManagementClient::ReapChild() {
  pid_t child = m_childPid.load();
  if (child > 0 && ReapWithoutBlocking(child)) (void)m_childPid.compare_exchange_strong(child, -1);
}

u32 CUIManagementClient::StartService() {
  if (!m_initialised || m_channelName.empty()) return 0;
  if (!KvFileIsExistA(m_programPath.c_str())) return 0;
  // The lock covers the scan, the check of our own child and the start together. A second thread
  // waits here and then finds the instance the first one started.
  std::lock_guard<std::mutex> lock(m_startMutex);
  if (CountServiceInstances(m_channelName.c_str()) > 0) return 1;
  ReapChild();
  // A child of ours that has not ended counts as running even when the scan
  // missed it: until its exec its process still shows this program's name.
  if (m_childPid.load() > 0) return 1;
  const pid_t child = StartServiceProcess(m_programPath.c_str(), m_channelName.c_str());
  if (child <= 0) return 0;
  m_childPid = child;
  // A first value only; Commit replaces it with the process id the service itself reports.
  m_servicePid = static_cast<u32>(child);
  return 1;
}

// The same buffer carries the request out and the answer back. A return of 1 says only that the
// exchange took place, so a caller that needs the service's verdict must read the status field, as
// OpenSession does.
u32 CUIManagementClient::Commit(u8* record) {
  std::lock_guard<std::mutex> lock(m_managementMutex);
  if (!m_management) return 0;
  if (KvCommCommit(m_management, record, kMgmtRecordSize, record, kMgmtRecordSize) != KV_OK)
    return 0;
  m_servicePid = ReadU32(record, kMgmtOffServicePid);
  return 1;
}

// The caller must hold m_sessionMutex and must not use the iterator afterwards, because the entry
// is erased.
void CUIManagementClient::ForgetSession(std::map<u32, BlkUiSessionTag>::iterator it) {
  if (it->second.channel) (void)KvCommDisconnect(it->second.channel);
  m_sessions.erase(it);
}

// Needs a management channel that is already connected; it does not connect one itself. The
// session lock is released while the service is asked and the new channel is opened, so that other
// threads can go on using their sessions.
u32 CUIManagementClient::OpenSession(u32 id) {
  if (!ManagementAlive()) return 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    const auto it = m_sessions.find(id);
    if (it != m_sessions.end()) {
      if (ChannelAlive(it->second.channel)) return 1;
      ForgetSession(it);
    }
  }
  std::array<u8, kMgmtRecordSize> record{};
  WriteU32(record.data(), kMgmtOffCommand, kMgmtStart);
  WriteU32(record.data(), kMgmtOffSession, id);
  WriteU32(record.data(), kMgmtOffClientPid, KvOsGetCurrentPid());
  if (!Commit(record.data()) || ReadU32(record.data(), kMgmtOffStatus) != kMgmtDone) return 0;
  // The name the service answered, bounded by its field.
  const char* name = reinterpret_cast<const char*>(record.data() + kMgmtOffChannel);
  // strnlen stops at the end of the field even if no NUL is there. An empty name, or one that
  // would leave no room for the NUL in the channel parameter, is refused.
  const size_t nameLength = strnlen(name, kMgmtChannelSize);
  if (nameLength == 0 || nameLength >= KV_COMM_NAME_SIZE) return 0;
  const BlkCommInitParamTag param = ChannelParam(std::string(name, nameLength).c_str());
  KV_HANDLE channel = nullptr;
  if (KvCommConnect(&param, kConnectMs, &channel) != KV_OK) return 0;
  std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
  BlkUiSessionTag session;
  session.channel = channel;
  session.lastUse = KvOsGetTickCount();
  // If an entry for this id appeared while the lock was released, that one is kept and the channel
  // just opened is closed. Either way a session exists, so the result is 1.
  if (!m_sessions.emplace(id, session).second) (void)KvCommDisconnect(channel);
  return 1;
}

u32 CUIManagementClient::IsSessionAlive(u32 id) {
  std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
  const auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return 0;
  if (ChannelAlive(it->second.channel)) return 1;
  ForgetSession(it);
  // A lost channel may mean that the service has ended, so this is a moment to collect our child
  // if it has.
  ReapChild();
  return 0;
}

// Only tells the service to finish. The local entry stays in the map until a later check finds its
// channel dead, or until it is closed as idle or by Terminate.
u32 CUIManagementClient::CloseSession(u32 id) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    if (m_sessions.find(id) == m_sessions.end()) return 0;
  }
  std::array<u8, kMgmtRecordSize> record{};
  WriteU32(record.data(), kMgmtOffCommand, kMgmtFinish);
  WriteU32(record.data(), kMgmtOffSession, id);
  WriteU32(record.data(), kMgmtOffClientPid, KvOsGetCurrentPid());
  return Commit(record.data());
}

// Sends one block over the session's channel and waits for the answer. The lock is held only
// before and after the exchange, since a dialog lasts as long as the user takes; the busy mark
// keeps the idle closing away meanwhile.
u32 CUIManagementClient::Transact(u32 id, u8* block) {
  KV_HANDLE channel = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return 0;
    it->second.busy = 1;
    channel = it->second.channel;
  }
  // The exchange works on a copy, so the caller's block keeps its contents when protection or the
  // exchange fails, or when the answer has status 0.
  WipedBuffer<UI_PARAM_SIZE> work;
  std::memcpy(work.data(), block, UI_PARAM_SIZE);
  bool done = Protect(work.data()) &&
              KvCommCommit(channel, work.data(), UI_PARAM_SIZE, work.data(), UI_PARAM_SIZE) ==
                  KV_OK &&
              ReadU32(work.data(), UI_OFF_STATUS) != 0;
  if (done) {
    std::memcpy(block, work.data(), UI_PARAM_SIZE);
    // Answers of requests the service could not handle come back in plain.
    if (ReadU32(block, UI_OFF_CIPHER) == 1) (void)DecryptParam(block);
  }
  std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
  // The session is looked up again because Terminate or a full closing may have removed it during
  // the exchange, and the earlier iterator would then be invalid. In that case the call reports
  // failure even if an answer came.
  const auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return 0;
  it->second.busy = 0;
  if (!done) return 0;
  it->second.lastUse = KvOsGetTickCount();
  return 1;
}

void CUIManagementClient::CloseIdleSessions(bool all) {
  std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
  const u32 now = KvOsGetTickCount();
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    const auto next = std::next(it);
    // The unsigned difference stays right when the tick counter wraps: a last use at 0xFFFFFF00
    // and a now of 0x100 give 0x200, or 512 ms. The successor is taken beforehand because
    // ForgetSession erases the current entry.
    if (all || (!it->second.busy && now - it->second.lastUse >= kIdleMs)) ForgetSession(it);
    it = next;
  }
}

u32 CUIManagementClient::EnsureSession(u32 id) {
  // On a first use both attempts fail for lack of a management channel. The steps below then start
  // the service if none runs and connect to it; their results are ignored because the loop of
  // OpenSession calls decides.
  if (IsSessionAlive(id) || OpenSession(id)) return 1;
  (void)StartService();
  (void)ConnectRetry(kRetries);
  for (u32 i = 0; i < kRetries; ++i) {
    if (OpenSession(id)) return 1;
    (void)KvOsSleep(kRetryPauseMs);
  }
  return 0;
}

u32 CUIManagementClient::Request(u8* block) {
  if (!m_initialised) return 0;
  const u32 id = ReadU32(block, UI_OFF_SESSION);
  if (!EnsureSession(id) || !Transact(id, block)) return 0;
  return ReadU32(block, UI_OFF_STATUS) != 0 ? 1 : 0;
}

// Sends no dialog request. It makes sure of a session and marks the block as begun, which
// RequestAsync demands before it sends anything.
u32 CUIManagementClient::Begin(u8* block) {
  if (!m_initialised) return 0;
  if (!EnsureSession(ReadU32(block, UI_OFF_SESSION))) {
    WriteU32(block, UI_OFF_STATUS, UI_STATUS_NO_SESSION);
    return 0;
  }
  WriteU32(block, UI_OFF_STATUS, UI_STATUS_BEGUN);
  return 1;
}

u32 CUIManagementClient::RequestAsync(u8* block) {
  if (ReadU32(block, UI_OFF_STATUS) != UI_STATUS_BEGUN) return 0;
  const u32 id = ReadU32(block, UI_OFF_SESSION);
  if (!EnsureSession(id) || !Transact(id, block)) return 0;
  return ReadU32(block, UI_OFF_STATUS) != 0 ? 1 : 0;
}

u32 CUIManagementClient::GetStatus(u8* block) {
  if (!m_initialised) return 0;
  // A block that was begun but not yet sent has nothing to ask the service about, so it succeeds
  // at once.
  if (ReadU32(block, UI_OFF_STATUS) == UI_STATUS_BEGUN) return 1;
  const u32 id = ReadU32(block, UI_OFF_SESSION);
  {
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) {
      WriteU32(block, UI_OFF_STATUS, UI_STATUS_NOT_FOUND);
      return 0;
    }
    // Asking for the status counts as use, so a caller that keeps polling is not closed as idle.
    // No session is opened here; a missing one is reported as not found.
    it->second.lastUse = KvOsGetTickCount();
  }
  WriteU32(block, UI_OFF_COMMAND, UI_CMD_STATUS);
  WriteU32(block, UI_OFF_ASYNC, 1);
  // Cleared so that the old status cannot pass for an answer: Transact accepts only a status other
  // than 0.
  WriteU32(block, UI_OFF_STATUS, 0);
  return Transact(id, block);
}

// Works on a copy, so the caller's block keeps its command and status. The answer is dropped with
// the copy and only success or failure comes back.
u32 CUIManagementClient::Update(u8* block) {
  WipedBuffer<UI_PARAM_SIZE> copy;
  std::memcpy(copy.data(), block, UI_PARAM_SIZE);
  WriteU32(copy.data(), UI_OFF_COMMAND, UI_CMD_UPDATE);
  return Transact(ReadU32(block, UI_OFF_SESSION), copy.data());
}

u32 CUIManagementClient::Terminate(u8* block) {
  if (!m_initialised) return 0;
  const u32 id = ReadU32(block, UI_OFF_SESSION);
  // Held throughout, including inside Transact, which locks it again on the same thread; this is
  // why the mutex is recursive. Other threads wait for their session lookups until the exchange is
  // over.
  std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
  if (m_sessions.find(id) == m_sessions.end()) return 0;
  WriteU32(block, UI_OFF_COMMAND, UI_CMD_TERMINATE);
  WriteU32(block, UI_OFF_ASYNC, 1);
  (void)Transact(id, block);
  // The session is dropped whether or not the service answered, and the result is 1 either way. It
  // is looked up afresh instead of relying on an iterator from before the exchange.
  const auto it = m_sessions.find(id);
  if (it != m_sessions.end()) ForgetSession(it);
  return 1;
}

}  // namespace uibridge
