// The dialog service program's frame: management channel, sessions and the
// keep-alive thread.
#include "ServiceFrame.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "GUIService.h"
#include "KvComm.h"
#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "KvThread.h"
#include "UiParam.h"

namespace {

// A session of the map. The service is shared between the map and its
// session thread, so the recovery never reaches a deleted one.
struct BlkSessionInfoTag {
  char channelName[260];
  std::shared_ptr<GUIService> service;
};

// What the session thread owns.
struct SessionStart {
  // Key under which the thread looks for its own map entry when the session ends.
  u32 sessionId;
  std::shared_ptr<GUIService> service;
};

std::atomic<KV_HANDLE> m_hServerSession{nullptr};  // replaced by the keep-alive thread
std::atomic<u32> m_bStopServer{0};
std::mutex m_mapMutex;                                  // guards m_mapSessionManager
std::map<u32, BlkSessionInfoTag> m_mapSessionManager;  // guarded by m_mapMutex

constexpr u32 kKeepAlivePeriodS = 60;
constexpr u32 kProbeWaitMs = 500;

}  // namespace

// Opens the management channel and publishes its handle only on success. An empty name is refused.
u32 CreateMainSession(const char* name) {
  if (!name || !name[0]) return KV_ERR_FAILED;
  const BlkCommInitParamTag param = UiChannelParam(name);
  KV_HANDLE server = nullptr;
  const u32 rv = KvCommConnectAsServer(&param, &server);
  if (rv != KV_OK) return rv;
  m_hServerSession = server;
  return 0;
}

void CloseMainSession() {
  // The exchange takes the handle out in one step, so two callers cannot disconnect the same one.
  KV_HANDLE server = m_hServerSession.exchange(nullptr);
  if (server) (void)KvCommDisconnect(server);
}

// Answers one request after another until the stop flag is set. The handle is read anew for each
// call, so after a recovery the loop carries on with the new channel. The return value is that of
// the last listen or notify.
u32 ServerThreadEntry() {
  u8 request[kUiParamSize];
  u8 reply[kUiParamSize];
  u32 rv = 0;
  while (m_bStopServer == 0) {
    // Reset in each turn, because the listen call receives it by pointer as the buffer's size.
    u32 length = sizeof request;
    rv = KvCommListen(m_hServerSession, request, &length);
    if (rv != KV_OK) continue;
    std::memset(reply, 0, sizeof reply);
    u32 replyLength = sizeof reply;
    (void)ProcessRequestSer(request, length, reply, &replyLength);
    const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, reply, replyLength};
    rv = KvCommNotify(m_hServerSession, &notify);
  }
  return rv;
}

// Builds a reply of fixed size. Command 1 starts a session and reports status 2 on success or 1 on
// failure; command 2 reports 2; an unknown command is echoed with status 0.
u32 ProcessRequestSer(const u8* request, u32 length, u8* reply, u32* replyLength) {
  std::memset(reply, 0, kMgmtRecordSize);
  *replyLength = kMgmtRecordSize;
  // A short record carries no command.
  if (length < kMgmtRecordSize) return 0;
  const u32 command = UiGetU32(request, kMgmtOffCommand);
  const u32 sessionId = UiGetU32(request, kMgmtOffSession);
  u32 status = 0, rv = 0;
  if (command == 1) {
    rv = StartSession(sessionId, UiGetU32(request, kMgmtOffClientPid),
                      reinterpret_cast<char*>(reply + kMgmtOffName), kMgmtNameField);
    status = rv == 0 ? 2 : 1;
  } else if (command == 2) {
    (void)FinishSession(sessionId);
    status = 2;
  }
  UiPutU32(reply, kMgmtOffCommand, command);
  UiPutU32(reply, kMgmtOffStatus, status);
  UiPutU32(reply, kMgmtOffSession, sessionId);
  UiPutU32(reply, kMgmtOffServicePid, static_cast<u32>(getpid()));
  return rv;
}

// Creates a channel under a fresh UUID, starts a thread to serve it and returns the channel's
// name. The name is copied out only after everything has succeeded, so a failure leaves the
// caller's field as it was.
u32 StartSession(u32 sessionId, u32 clientPid, char* channelName, u32 nameSize) {
  // Only live processes of this user are served.
  unsigned long long start = 0;
  if (!GUIService::ClientIdentity(clientPid, &start)) return KV_ERR_BAD_ARGUMENT;

  BlkUiServiceParamTag param;
  std::memset(&param, 0, sizeof param);
  BlkSessionInfoTag info;
  std::memset(info.channelName, 0, sizeof info.channelName);
  char uuid[37];
  KvGenUuid(uuid, sizeof uuid);
  const BlkCommInitParamTag channelParam = UiChannelParam(uuid);
  // The client will connect by this name, so an empty UUID or one altered on its way into the
  // parameter is refused.
  if (!uuid[0] || std::strcmp(channelParam.name, uuid) != 0) return KV_ERR_FAILED;
  KV_HANDLE channel = nullptr;
  u32 rv = KvCommConnectAsServer(&channelParam, &channel);
  if (rv != KV_OK) return rv;

  param.sessionId = sessionId;
  (void)KvStrCopy(param.channelName, sizeof param.channelName, uuid);
  param.channel = channel;
  param.sessionId2 = sessionId;
  param.clientPid = clientPid;
  (void)KvStrCopy(info.channelName, sizeof info.channelName, uuid);
  info.service = std::make_shared<GUIService>(&param);

  // The new thread takes ownership and frees this; if the thread does not start, it is deleted
  // here.
  auto* owned = new SessionStart{sessionId, info.service};
  {
    // Held across the start, so that an ending session finds its entry.
    std::lock_guard<std::mutex> lock(m_mapMutex);
    BlkKvThreadTag* thread = nullptr;
    rv = KvThreadBegin(SessionThreadEntry, owned, &thread);
    if (rv != KV_OK) {
      delete owned;
      (void)KvCommDisconnect(channel);
      return KV_ERR_BAD_ARGUMENT;
    }
    (void)KvThreadCloseHandle(thread);
    // A repeated id replaces the older entry. The older session keeps running, as its thread holds
    // a reference to its service.
    m_mapSessionManager[sessionId] = info;
  }
  (void)KvStrCopy(channelName, nameSize, uuid);
  return 0;
}

// Leaves the map alone; an entry is removed when its session thread ends.
u32 FinishSession(u32) { return 0; }

// Runs the session to its end and frees the start record on return.
void* SessionThreadEntry(void* start) {
  std::unique_ptr<SessionStart> owned(static_cast<SessionStart*>(start));
  const u32 rv = owned->service->run();
  // The ended session takes its own entry out; a newer session of the same
  // id keeps its own.
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_mapSessionManager.find(owned->sessionId);
    if (it != m_mapSessionManager.end() && it->second.service == owned->service)
      m_mapSessionManager.erase(it);
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(rv));
}

void StopServer() { m_bStopServer = 1; }

u32 SessionCount() {
  std::lock_guard<std::mutex> lock(m_mapMutex);
  return static_cast<u32>(m_mapSessionManager.size());
}

// Stops the known sessions and reopens the management channel. If that fails, the stop flag ends
// the loop in ServerThreadEntry.
void RecoverManagementChannel(const char* name) {
  std::map<u32, BlkSessionInfoTag> sessions;
  {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    // Swapped out under the lock and stopped without it, so that ending session threads can take
    // m_mapMutex; they then find no entry and erase nothing.
    sessions.swap(m_mapSessionManager);
  }
  for (auto& entry : sessions) (void)entry.second.service->stop();
  sessions.clear();
  CloseMainSession();
  if (CreateMainSession(name) != 0) m_bStopServer = 1;
}

void* ThreadKeepAlive(void* channelName) {
  // Works on a copy of its own instead of the array in ServiceMain.
  char name[128] = {};
  (void)KvStrCopy(name, sizeof name, static_cast<const char*>(channelName));
  if (!name[0]) return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_ERR_FAILED));
  const BlkCommInitParamTag param = UiChannelParam(name);
  for (;;) {
    // Inside the service the probe finds its own server handle, which stays.
    KV_HANDLE probe = nullptr;
    // The first probe runs at once, later ones after each pause of 60 seconds.
    if (KvCommConnect(&param, kProbeWaitMs, &probe) != KV_OK) RecoverManagementChannel(name);
    sleep(kKeepAlivePeriodS);
  }
  return nullptr;
}

int ServiceMain(int argc, char** argv) {
  char name[128];
  std::memset(name, 0, sizeof name);
  // Xlib requires this before any other Xlib call, and gdk_threads_init has to precede gtk_init.
  XInitThreads();
#if !GLIB_CHECK_VERSION(2, 32, 0)
  g_thread_init(nullptr);
#endif
  gdk_threads_init();
  gtk_init(&argc, &argv);
  (void)KvCommonLibInit();
  // Without an argument the name stays empty, CreateMainSession refuses it and the program goes
  // straight to the release.
  if (argc > 1 && argv[1]) (void)KvStrCopy(name, sizeof name, argv[1]);
  if (CreateMainSession(name) == 0) {
    BlkKvThreadTag* keepAlive = nullptr;
    if (KvThreadBegin(ThreadKeepAlive, name, &keepAlive) == KV_OK) {
      (void)KvThreadCloseHandle(keepAlive);
      // The request loop occupies the main thread; the keep-alive thread runs beside it.
      if (ServerThreadEntry() != 0) CloseMainSession();
    }
  }
  return static_cast<int>(KvCommonLibRelease());
}
