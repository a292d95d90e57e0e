// Session dispatcher: one client session on its channel.
#include "GUIService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "GUIchangelabel.h"
#include "GUIchangepin.h"
#include "GUIconfirm.h"
#include "GUIgetpinconfirm.h"
#include "GUImessage.h"
#include "GUIunblock.h"
#include "GUIverify.h"
#include "KvAlgSymm.h"
#include "KvComm.h"
#include "KvConfigProjZARNQel.h"
#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "SafeCommunication.h"

// Serves one client session on its channel. The run loop listens for a request block,
// ProcessRequestSvc deciphers and dispatches it, and RunUi builds the dialog and runs it on its
// own thread or, under a watcher, on the session thread. m_dialog holds the current dialog; one
// replaced while its thread is joinable waits in m_replaced until ReapReplaced deletes it. The
// session ends when the client process is gone, the channel probe fails or m_stop is set, and the
// dialogs are joined before the channel is disconnected.
BlkCommInitParamTag UiChannelParam(const char* name) {
  BlkCommInitParamTag param;
  std::memset(&param, 0, sizeof param);
  param.type = 1;
  (void)KvStrCopy(param.name, sizeof param.name, name);
  param.dataSize = kUiParamSize;
  return param;
}

namespace {

// Commands of the dialog range that build a dialog here; the others
// (0x10009 and 0x1000A among them) are answered as unknown commands.
constexpr u32 kWatchPeriodMs = 20;

// Must list the same commands as the switch in RunUi: one missing here is answered as unhandled
// before RunUi is reached.
bool HasDialog(u32 command) {
  switch (command) {
    case kUiCmdVerify:
    case kUiCmdNewPin:
    case kUiCmdMessage:
    case kUiCmdConfirm:
    case kUiCmdChangePin:
    case kUiCmdChangePinOldOptional:
    case kUiCmdUnblock:
    case kUiCmdChangeLabel:
      return true;
    default:
      return false;
  }
}

}  // namespace

GUIService::RunningDialog::~RunningDialog() {
  // The thread uses ui and config, so it is told to stop and joined before those members are
  // destroyed.
  if (ui) (void)ui->stop();
  if (thread.joinable()) thread.join();
}

// The client's start time is recorded now and compared by IsSessionAvaliable later, so a new
// process that reuses the pid is not taken for the client.
GUIService::GUIService(const BlkUiServiceParamTag* param) {
  std::memcpy(&m_param, param, sizeof m_param);
  (void)ClientIdentity(m_param.clientPid, &m_clientStart);
}

GUIService::~GUIService() = default;

namespace {

// A whole small text file of the process directory, read through its
// descriptor; empty when it cannot be read.
std::string ReadProcFile(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[2048];
  size_t n = 0;
  // A read may return a part of the file, so reading goes on until the end or until 2047 bytes are
  // held; anything beyond that is dropped.
  for (ssize_t got; n < sizeof text - 1; n += static_cast<size_t>(got)) {
    got = read(fd, text + n, sizeof text - 1 - n);
    if (got < 0 && errno == EINTR) {
      // The loop step adds got to n, so an interrupted read must count as zero and not as -1.
      got = 0;
      continue;
    }
    if (got <= 0) break;
  }
  close(fd);
  return std::string(text, n);
}

}  // namespace

bool GUIService::ClientIdentity(u32 pid, unsigned long long* startTime) {
  // Process ids are positive signed numbers, so zero and values above INT32_MAX are refused.
  if (pid == 0 || pid > static_cast<u32>(INT32_MAX)) return false;
  // Both files are read through one descriptor of the process directory: a
  // reused process id cannot mix two processes' answers.
  const std::string path = "/proc/" + std::to_string(pid);
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::string status = ReadProcFile(dir, "status");
  const std::string stat = ReadProcFile(dir, "stat");
  close(dir);
  // The owner is the process's own user ids; the directory's owner is root
  // for a process that made itself non-dumpable.
  return ParseUidLine(status.c_str(), getuid()) && ParseStartTime(stat.c_str(), startTime);
}

bool GUIService::ParseUidLine(const char* text, unsigned int uid) {
  // "Uid:" then the real, effective, saved and file-system user ids.
  const char* line = std::strstr(text, "\nUid:");
  if (!line) return false;
  // Skips the five characters of the newline and "Uid:".
  const char* p = line + 5;
  // Compares two fields, the real and the effective id: for uid 1000, "1000 1000 0 0" passes and
  // "1000 0 0 0" does not.
  for (int field = 0; field < 2; ++field) {
    while (*p == ' ' || *p == '\t') ++p;
    // strtoul would accept a sign, so the first character must be a digit.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (errno != 0 || end == p || value != uid) return false;
    p = end;
  }
  return true;
}

bool GUIService::ParseStartTime(const char* text, unsigned long long* startTime) {
  // After the name in parentheses (which may hold anything): the state,
  // then from the fourth field on; the start time is field 22.
  const char* p = std::strrchr(text, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  // A zombie or dead process still has its directory, but it can no longer use the session.
  if (*p == 'Z' || *p == 'X') return false;
  // p stands on field 3, the state; 19 steps from space to space lead to field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  const unsigned long long start = std::strtoull(p, &end, 10);
  if (end == p) return false;
  *startTime = start;
  return true;
}

bool GUIService::IsSessionAvaliable() {
  unsigned long long start = 0;
  // An equal pid with another start time is another process, so the session counts as ended.
  if (!ClientIdentity(m_param.clientPid, &start) || start != m_clientStart) return false;
  // Inside the service the probe finds the session's own server handle:
  // it is never closed here.
  const BlkCommInitParamTag param = UiChannelParam(m_param.channelName);
  KV_HANDLE probe = nullptr;
  return KvCommConnect(&param, 500, &probe) == KV_OK;
}

// Only sets the flag: run sees it once its current listen or dialog returns. The short sleep does
// not guarantee that run has ended.
u32 GUIService::stop() {
  m_stop = 1;
  (void)KvOsSleep(10);
  return 0;
}

u32 GUIService::run() {
  if (!m_param.channel) return KV_ERR_FAILED;
  m_stop = 0;
  u8 request[kUiParamSize];
  u8 answer[kUiParamSize];
  u32 rv = 0;
  while (IsSessionAvaliable()) {
    // Deletes replaced dialogs whose threads have ended, without waiting for those still open.
    ReapReplaced(false);
    u32 length = sizeof request;
    rv = KvCommListen(m_param.channel, request, &length);
    if (rv == KV_OK) {
      // A request refused for its length or its cipher leaves the answer untouched, so the client
      // then gets zeros and not stack contents.
      std::memset(answer, 0, sizeof answer);
      u32 answerLength = sizeof answer;
      (void)ProcessRequestSvc(request, length, answer, &answerLength);
      // The full block is sent whatever ProcessRequestSvc returned, so the client gets an answer
      // to each request received.
      const BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, answer, kUiParamSize};
      rv = KvCommNotify(m_param.channel, &notify);
      // Both blocks can hold PINs, so they are wiped before the next listen.
      KvMemSafeClear(request, sizeof request);
      KvMemSafeClear(answer, sizeof answer);
    }
    // Tested after the notification, so a request during which the stop came still gets its
    // answer.
    if (m_stop) break;
  }
  // The dialogs are stopped and joined before the channel goes, so none outlives the session.
  TerminateUi();
  ReapReplaced(true);
  (void)KvCommDisconnect(m_param.channel);
  m_param.channel = nullptr;
  return rv;
}

u32 GUIService::ProcessRequestSvc(u8* request, u32 length, u8* answer, u32* answerLength) {
  if (length != kUiParamSize) return KV_ERR_BAD_LENGTH;
  // Remembered here because UiParamDec clears the flag in the block, and the answer is to be
  // enciphered as the request was.
  const bool enciphered = UiGetU32(request, kUiOffCipher) == 1;
  if (enciphered) {
    const u32 rv = UiParamDec(request);
    if (rv != 0) return rv;
  }
  std::memcpy(answer, request, kUiParamSize);
  const u32 command = UiGetU32(request, kUiOffCommand);
  // Update, terminate and status act on a dialog that is already there and do not wait for the
  // user, so they take this path whatever the request's async field says.
  const bool async = command == kUiCmdUpdate || command == kUiCmdTerminate ||
                     command == kUiCmdStatus || UiGetU32(request, kUiOffAsync) == 1;
  const u32 rv = async ? ProcessRequestAsync(request, answer) : ProcessRequestSync(request, answer);
  if (rv != 0) return rv;
  if (enciphered) {
    const u32 enc = UiParamEnc(answer);
    if (enc != 0) return enc;
  }
  *answerLength = kUiParamSize;
  return 0;
}

u32 GUIService::ProcessRequestAsync(u8* request, u8* answer) {
  const u32 command = UiGetU32(request, kUiOffCommand);
  if (command == kUiCmdStatus) {
    u32 length = kUiParamSize;
    const u32 rv = GetStatus(answer, &length);
    if (rv != 0) UiPutU32(answer, kUiOffStatus, kUiStatusClosed);
    return rv;
  }
  std::memcpy(answer, request, kUiParamSize);
  if (command == kUiCmdUpdate) {
    // Without a dialog, Update returns 0 and the client is told kUiStatusDone.
    const u32 rv = Update(request, kUiParamSize);
    UiPutU32(answer, kUiOffStatus, rv == 0 ? kUiStatusDone : kUiStatusRunning);
    return rv;
  }
  if (command == kUiCmdTerminate) {
    TerminateUi();
    UiPutU32(answer, kUiOffStatus, kUiStatusDone);
    return 0;
  }
  if (HasDialog(command)) {
    const u32 rv = RunUi(request);
    // Running means just that the dialog's thread has started; the client fetches the outcome
    // later with kUiCmdStatus.
    UiPutU32(answer, kUiOffStatus, rv == 0 ? kUiStatusRunning : kUiStatusStartFailed);
    return rv;
  }
  UiPutU32(answer, kUiOffStatus, kUiStatusUnhandled);
  return 0;
}

u32 GUIService::ProcessRequestSync(u8* request, u8* answer) {
  const u32 command = UiGetU32(request, kUiOffCommand);
  if (!HasDialog(command)) {
    std::memcpy(answer, request, kUiParamSize);
    UiPutU32(answer, kUiOffStatus, kUiStatusUnhandled);
    return 0;
  }
  const u32 rv = RunUi(request);
  if (rv == 0 && m_dialog) {
    u32 length = kUiParamSize;
    // The answer is copied out before the reset, because deleting the dialog wipes its block.
    const u32 response = m_dialog->ui->GetResponse(answer, &length);
    m_dialog.reset();
    return response;
  }
  m_dialog.reset();
  // After a failed run the client gets its own request back, marked as unhandled.
  std::memcpy(answer, request, kUiParamSize);
  UiPutU32(answer, kUiOffStatus, kUiStatusUnhandled);
  return rv;
}

// Returns at once for an asynchronous request and after the dialog has closed for a synchronous
// one. The dialog gets a raw pointer to config, so the two are kept together in one RunningDialog.
u32 GUIService::RunUi(u8* request) {
  auto config = std::make_unique<CConfig>(KvConfigData(), KvConfigDataLen());
  u32 language = 0;
  if (config->GetProductLanguage(&language) != 0) (void)KvOsGetLanguage(&language);
  config->SetLanguage(language);

  std::unique_ptr<GUIBase> ui;
  switch (UiGetU32(request, kUiOffCommand)) {
    case kUiCmdVerify:
      ui = std::make_unique<GUIverify>(request, config.get());
      break;
    case kUiCmdNewPin:
      ui = std::make_unique<GUIgetpinconfirm>(request, config.get());
      break;
    case kUiCmdMessage:
      ui = std::make_unique<GUImessage>(request, config.get());
      break;
    case kUiCmdConfirm:
      ui = std::make_unique<GUIconfirm>(request, config.get());
      break;
    case kUiCmdChangePin:
    case kUiCmdChangePinOldOptional:
      ui = std::make_unique<GUIchangepin>(request, config.get());
      break;
    case kUiCmdUnblock:
      ui = std::make_unique<GUIunblock>(request, config.get());
      break;
    case kUiCmdChangeLabel:
      ui = std::make_unique<GUIchangelabel>(request, config.get());
      break;
    default:
      return KV_ERR_NOT_SUPPORTED;
  }
  // The dialog that ran before stays until its thread has ended.
  if (m_dialog) {
    // Deleting the old dialog here would stop it and wait for its thread. Moved aside it is not
    // told to stop, and the session goes on serving requests.
    if (m_dialog->thread.joinable())
      m_replaced.push_back(std::move(m_dialog));
    else
      m_dialog.reset();
  }
  m_dialog = std::make_unique<RunningDialog>();
  m_dialog->config = std::move(config);
  m_dialog->ui = std::move(ui);
  if (UiGetU32(request, kUiOffAsync) == 1) {
    // std::thread throws when the system cannot start a thread; the dialog, which never ran, is
    // then removed and the request fails.
    try {
      // The thread keeps a raw pointer, which stays good when the unique_ptr is moved to
      // m_replaced, as the object itself does not move.
      m_dialog->thread = std::thread(UiModalThreadEntry, m_dialog.get());
    } catch (const std::system_error&) {
      m_dialog.reset();
      return KV_ERR_UNSPECIFIED;
    }
    return 0;
  }
  return RunWatched(m_dialog->ui.get());
}

// A synchronous dialog holds the session thread: a watcher checks meanwhile
// that the client lives and the session was not stopped, and closes the
// dialog of a client that is gone or of a stopped session.
u32 GUIService::RunWatched(GUIBase* ui) {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;  // guarded by mutex
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns true once done is set, which ends the watcher; false means that 20 ms went
    // by and the client is due for a check.
    while (!wake.wait_for(lock, std::chrono::milliseconds(kWatchPeriodMs), [&] { return done; })) {
      // The check reads files and probes the channel, so the lock is released for it and the
      // session thread can set done meanwhile.
      lock.unlock();
      const bool serve = m_stop == 0 && IsSessionAvaliable();
      lock.lock();
      if (!serve) {
        // Also ends the session: run leaves its loop after the current answer.
        m_stop = 1;
        (void)ui->stop();
        return;
      }
    }
  });
  const u32 rv = ui->run();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  wake.notify_all();
  // The watcher uses mutex, wake and done of this frame by reference, so it must end before the
  // function returns.
  watcher.join();
  return rv;
}

void GUIService::UiModalThreadEntry(RunningDialog* dialog) {
  (void)dialog->ui->run();
  // Set last, when the thread no longer needs the dialog, so ReapReplaced can delete it almost
  // without waiting in join.
  dialog->ended = true;
}

// Erasing an entry stops its dialog and joins its thread. With all set, dialogs still open are
// closed too and each is waited for in turn.
void GUIService::ReapReplaced(bool all) {
  for (auto it = m_replaced.begin(); it != m_replaced.end();) {
    if (all || (*it)->ended)
      it = m_replaced.erase(it);
    else
      ++it;
  }
}

u32 GUIService::Update(const u8* data, u32 length) {
  // An update without a dialog is ignored and counts as success.
  if (!m_dialog) return 0;
  return m_dialog->ui->update(data, length);
}

// Reaches the current dialog only; those in m_replaced are left to ReapReplaced.
void GUIService::TerminateUi() {
  // The dialog stops, its window closes, and it is deleted only once its
  // thread has left run.
  m_dialog.reset();
}

u32 GUIService::GetStatus(u8* answer, u32* length) {
  if (!m_dialog) return 0;
  // Read before the answer is copied: a dialog that ends in between is reported as running and the
  // client asks again. The other order could pass off an unfinished answer as final.
  const bool finished = m_dialog->ui->IsFinished() != 0;
  const u32 rv = m_dialog->ui->GetResponse(answer, length);
  // An open dialog's block still holds the closed status set by its constructor, so it is replaced
  // in the answer.
  if (!finished) UiPutU32(answer, kUiOffStatus, kUiStatusRunning);
  return rv;
}

namespace {

// Both directions derive the key from the nonce in the block, so the nonce must stay unchanged and
// outside the enciphered body. The body's 3104 bytes are 388 whole blocks of 8, so no padding is
// needed.
u32 CipherBody(u8* block, bool encrypt) {
  u8 key[24];
  int keyLength = sizeof key;
  if (SafeCommunication::TripleDes168GenKey(block + kUiOffNonce, kUiNonceSize, key, keyLength) != 1)
    return KV_ERR_FAILED;
  // The result goes to a work buffer first, so a failed cipher call leaves the body and its flag
  // as they were.
  u8 work[kUiBodySize];
  u32 length = sizeof work;
  const u32 rv =
      encrypt ? KvSymmEncEcb(KV_SYMM_3DES_3KEY, key, block + kUiOffBody, kUiBodySize, work, &length)
              : KvSymmDecEcb(KV_SYMM_3DES_3KEY, key, block + kUiOffBody, kUiBodySize, work, &length);
  KvMemSafeClear(key, sizeof key);
  if (rv == KV_OK) {
    std::memcpy(block + kUiOffBody, work, kUiBodySize);
    // The flag changes together with the body; UiParamDec and UiParamEnc rely on it to avoid
    // applying the cipher twice.
    UiPutU32(block, kUiOffCipher, encrypt ? 1 : 0);
  }
  // After deciphering, this buffer holds the plain body, so it is wiped on success and failure
  // alike.
  KvMemSafeClear(work, sizeof work);
  return rv;
}

}  // namespace

u32 GUIService::UiParamDec(u8* block) {
  // A body marked as plain is left alone and counts as success.
  if (UiGetU32(block, kUiOffCipher) == 0) return 0;
  return CipherBody(block, false);
}

u32 GUIService::UiParamEnc(u8* block) {
  if (UiGetU32(block, kUiOffCipher) == 1) return 0;
  return CipherBody(block, true);
}
