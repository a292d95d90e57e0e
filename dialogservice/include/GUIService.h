// Session dispatcher of the dialog service: serves one client session on its
// channel, deciphers requests, runs dialogs and sends the answers back.
#ifndef DIALOGSERVICE_GUISERVICE_H
#define DIALOGSERVICE_GUISERVICE_H

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CConfig.h"
#include "GUIBase.h"
#include "KvComm.h"
#include "KvIpc.h"
#include "KvTypes.h"

// The record a session is started with.
struct BlkUiServiceParamTag {
  u32 sessionId;
  char channelName[260];
  KV_HANDLE channel;  // server side
  u32 sessionId2;
  u32 clientPid;
};

// Parameters of the service's channels (management and sessions): type 1,
// the name, data blocks of 4096 bytes.
BlkCommInitParamTag UiChannelParam(const char* name);

class GUIService {
 public:
  explicit GUIService(const BlkUiServiceParamTag* param);
  ~GUIService();
  GUIService(const GUIService&) = delete;
  GUIService& operator=(const GUIService&) = delete;

  u32 run();
  u32 stop();
  bool IsSessionAvaliable();
  u32 ProcessRequestSvc(u8* request, u32 length, u8* answer, u32* answerLength);
  u32 ProcessRequestAsync(u8* request, u8* answer);
  u32 ProcessRequestSync(u8* request, u8* answer);
  u32 RunUi(u8* request);
  u32 Update(const u8* data, u32 length);
  void TerminateUi();
  u32 GetStatus(u8* answer, u32* length);
  static u32 UiParamDec(u8* block);
  static u32 UiParamEnc(u8* block);

  // The client's identity as the session saw it at its start: false when
  // pid names no live process of this user. The start time tells a reused
  // process id from the client.
  static bool ClientIdentity(u32 pid, unsigned long long* startTime);
  // The start time (field 22) of a /proc/<pid>/stat text; false for a
  // zombie or a text that does not parse.
  static bool ParseStartTime(const char* text, unsigned long long* startTime);
  // Whether the real and the effective user id of a /proc/<pid>/status text
  // are both uid.
  static bool ParseUidLine(const char* text, unsigned int uid);

 private:
  // A dialog object with the configuration it reads and, when it runs
  // asynchronously, its thread. Deleting it stops the dialog and waits until
  // its thread has left run.
  struct RunningDialog {
    std::unique_ptr<CConfig> config;
    std::unique_ptr<GUIBase> ui;
    std::thread thread;
    std::atomic<bool> ended{false};
    ~RunningDialog();
  };
  static void UiModalThreadEntry(RunningDialog* dialog);
  u32 RunWatched(GUIBase* ui);
  // Deletes replaced dialogs whose thread has ended.
  void ReapReplaced(bool all);

  BlkUiServiceParamTag m_param;
  unsigned long long m_clientStart = 0;
  std::unique_ptr<RunningDialog> m_dialog;              // session thread only
  std::vector<std::unique_ptr<RunningDialog>> m_replaced;  // session thread only
  std::atomic<u32> m_stop{0};
};

#endif
