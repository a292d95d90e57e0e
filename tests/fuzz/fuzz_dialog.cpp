// Fuzz target: the checks on dialog requests and answers, the 4096-byte
// blocks that pass between the token library and the dialog service.
//
// Input: a form byte (bits 0-1), then by form:
//  0  an authentication token, checked against the clock;
//  1  a token sealed here under the nonce's key (a nonce-length byte, a
//     big-endian age in seconds, the nonce, 48 bytes of plain text; bit 2
//     of the form byte puts the genuine check value in front, bit 3 the
//     local time of the age in place of the plain text's time words);
//  2  a request block as the service receives it (token, cipher flag,
//     body), checked as the answerer does and handled by the service's
//     dispatcher (a dialog, which needs a display, asked as status), the
//     PIN dialogs built over it without a window, its body's first 100
//     bytes through the PIN rules, and read by the message, confirmation
//     and change-label dialogs;
//     its first 1044 bytes as a management record (a session start for
//     no live client), and its body as a process's stat and status texts;
//  3  dialogs of the bridge answered by an answerer in this process: a
//     dialog byte, a flags byte (bit 0 an asynchronous dialog, bit 1 PIN
//     entry on the token, bit 2 the SO PIN), then answers, each a flags
//     byte (bit 0: the body enciphered as the service does), a big-endian
//     u16 offset and u16 length, and the bytes written there into the copy
//     of the request that the service answers with.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvFuzzInput.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "SafeCommReference.h"
#include "SafeCommunication.h"
#include "UiBridge.h"
#include "UiClient.h"
#include "CConfig.h"
#include "CPinValidater.h"
#include "GUIService.h"
#include "GUIchangelabel.h"
#include "GUIchangepin.h"
#include "GUIconfirm.h"
#include "GUIgetpinconfirm.h"
#include "GUImessage.h"
#include "GUIunblock.h"
#include "KvConfigProjZARNQel.h"
#include "ServiceFrame.h"
#include "UiServiceCipher.h"

namespace {

using kvfuzz::Reader;
using safecommref::Bytes;

u32 Get(const u8* block, u32 offset) {
  u32 v;
  std::memcpy(&v, block + offset, 4);
  return v;
}

// ---- the token and the service's check ---------------------------------------

void RawToken(Reader& in) {
  const Bytes token = in.Rest();
  std::vector<u8> copy(token);  // exactly the token's bytes
  const int rv = SafeCommunication::VerifyAuthenticationParam(copy.empty() ? nullptr : copy.data(),
                                                              static_cast<int>(copy.size()));
  if (rv != 0 && rv != 1) std::abort();
}

void SealedToken(u8 form, Reader& in) {
  const u32 nonceLength = 16 + (in.Byte() & 0x3F);
  const s16 age = static_cast<s16>(in.Be16());
  const Bytes nonce = in.Take(nonceLength);
  Bytes plain = in.Take(48);
  plain.resize(48);
  if (nonce.size() < 16) return;
  if (form & 0x04) {
    for (int i = 0; i < 7; ++i) plain[i] = kSafeCommK8[6 - i];
    plain[7] = 0;
  }
  const std::time_t now = std::time(nullptr);
  if (form & 0x08) {
    const std::time_t made = now - age;
    std::tm local{};
    if (!localtime_r(&made, &local)) return;
    const s32 words[9] = {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
                          local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
    std::memcpy(plain.data() + 8, words, sizeof words);
  }
  const Bytes token = safecommref::SealToken(nonce, plain);
  const std::vector<u8> copy(token);
  const int rv =
      safecomm::VerifyAuthenticationParamAt(copy.data(), static_cast<int>(copy.size()), now);
  // Genuine and made within the last two minutes: accepted.
  const bool fresh = (form & 0x0C) == 0x0C && age >= 0 && age <= 100;
  if (rv != 0 && rv != 1) std::abort();
  if (fresh && rv != 1) std::abort();
}

void ReceivedRequest(Reader& in) {
  Bytes block = in.Take(uiservice::kBlockSize);
  block.resize(uiservice::kBlockSize);
  Bytes served(block);
  bool enciphered = false, tokenOk = false;
  uiservice::CheckRequest(block.data(), &enciphered, &tokenOk);

  // The service's own handling, on a session without a channel. Commands
  // that show a window, which needs a display, are asked as status.
  const u32 command = Get(served.data(), 4);
  for (u32 dialog : {0x10001u, 0x10002u, 0x10003u, 0x10004u, 0x10005u, 0x10006u, 0x10007u,
                     0x10008u})
    if (command == dialog) std::memcpy(served.data() + 4, "\x03\0\0\0", 4);
  BlkUiServiceParamTag param;
  std::memset(&param, 0, sizeof param);
  GUIService service(&param);
  std::vector<u8> answer(uiservice::kBlockSize);
  u32 length = uiservice::kBlockSize;
  (void)service.ProcessRequestSvc(served.data(), uiservice::kBlockSize, answer.data(), &length);

  // The dialogs read their limits and selectors from the request when they
  // are built; the answer is the request copy.
  CConfig config(KvConfigData(), KvConfigDataLen());
  {
    GUIchangepin change(block.data(), &config);
    GUIgetpinconfirm newPin(block.data(), &config);
    GUIunblock unblock(block.data(), &config);
    for (GUIBase* dialog : {static_cast<GUIBase*>(&change), static_cast<GUIBase*>(&newPin),
                            static_cast<GUIBase*>(&unblock)}) {
      u32 size = uiservice::kBlockSize;
      (void)dialog->GetResponse(answer.data(), &size);
    }
  }
  // The readings of the body that need no window: the message text of a
  // code and kind, the confirmation's kind text, the label filter.
  GUImessage message(block.data(), &config);
  char text[1024];
  if (message.ParseMessage(text, sizeof text) != 0) std::abort();
  GUIconfirm confirm(block.data(), &config);
  std::string kindText;
  (void)confirm.KindText("title", &kindText);
  const u32 cut = Get(block.data(), 320) % 64;
  (void)GUIchangelabel::LabelInsertAllowed(reinterpret_cast<const char*>(block.data() + 328), cut,
                                           static_cast<int>(Get(block.data(), 324) % 65), 64);
  std::string pin(reinterpret_cast<const char*>(block.data() + uiservice::kOffBody), 100);
  CPinValidater rules;
  (void)rules.Validate(pin.c_str());
  (void)rules.Validate("", pin.c_str(), pin.c_str());
  (void)rules.CheckStrength(pin.c_str());
  (void)rules.AreThereRedupConsecutiveChars(pin.c_str());
  (void)rules.IsRedupConsecutiveString(pin.c_str(), true);
  (void)rules.IsUnrepeatedCharsTooFew(pin.c_str());

  std::vector<u8> record(block.begin(), block.begin() + kMgmtRecordSize);
  std::memset(record.data() + kMgmtOffClientPid, 0, 4);
  std::vector<u8> reply(uiservice::kBlockSize);
  (void)ProcessRequestSer(record.data(), kMgmtRecordSize, reply.data(), &length);

  std::string stat(reinterpret_cast<const char*>(block.data() + uiservice::kOffBody), 1024);
  unsigned long long start = 0;
  (void)GUIService::ParseStartTime(stat.c_str(), &start);
  (void)GUIService::ParseUidLine(stat.c_str(), 0);
}

// ---- the bridge against an answerer in this process -------------------------

struct Answer {
  u8 flags;
  u32 offset;
  Bytes bytes;
};

// The dialog service's channels, served on threads of their own: the
// management channel of the bridge's name and one session channel. Every
// request the bridge sends must carry a genuine token and a body that
// deciphers; each is answered with the next scripted answer, or with zeros
// (a request the service did not handle) when none is left.
class Answerer {
 public:
  bool Start(const std::string& managementName) {
    const BlkCommInitParamTag management = Param(managementName);
    std::snprintf(sessionName_, sizeof sessionName_, "kvfuzzdialog%d", static_cast<int>(getpid()));
    const BlkCommInitParamTag session = Param(sessionName_);
    if (KvCommConnectAsServer(&management, &management_) != KV_OK ||
        KvCommConnectAsServer(&session, &session_) != KV_OK)
      return false;
    threads_.emplace_back([this] { Serve(management_, kManagementRecord, &Answerer::Manage); });
    threads_.emplace_back([this] { Serve(session_, uiservice::kBlockSize, &Answerer::Dialog); });
    return true;
  }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (session_) KvCommDisconnect(session_);
    if (management_) KvCommDisconnect(management_);
    session_ = management_ = nullptr;
  }

  void Script(std::deque<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(answers);
  }

 private:
  static constexpr u32 kManagementRecord = uibridge::kMgmtRecordSize;

  static BlkCommInitParamTag Param(const std::string& name) {
    BlkCommInitParamTag param;
    std::memset(&param, 0, sizeof param);
    param.type = 1;
    (void)KvStrCopy(param.name, sizeof param.name, name.c_str());
    param.dataSize = uiservice::kBlockSize;
    return param;
  }

  void Serve(KV_HANDLE channel, u32 answerSize, void (Answerer::*handle)(u8*, u8*)) {
    std::vector<u8> request(uiservice::kBlockSize), answer(uiservice::kBlockSize);
    while (!stop_) {
      u32 length = uiservice::kBlockSize;
      if (KvCommListen(channel, request.data(), &length) != KV_OK) continue;
      std::fill(answer.begin(), answer.end(), 0);
      (this->*handle)(request.data(), answer.data());
      BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, answer.data(), answerSize};
      (void)KvCommNotify(channel, &notify);
    }
  }

  void Manage(u8* request, u8* answer) {
    const u32 command = Get(request, uibridge::kMgmtOffCommand);
    uibridge::WriteU32(answer, uibridge::kMgmtOffCommand, command);
    uibridge::WriteU32(answer, uibridge::kMgmtOffStatus, uibridge::kMgmtDone);
    uibridge::WriteU32(answer, uibridge::kMgmtOffSession, Get(request, uibridge::kMgmtOffSession));
    uibridge::WriteU32(answer, uibridge::kMgmtOffServicePid, static_cast<u32>(getpid()));
    if (command == uibridge::kMgmtStart)
      (void)KvStrCopy(reinterpret_cast<char*>(answer + uibridge::kMgmtOffChannel),
                      uibridge::kMgmtChannelSize, sessionName_);
  }

  void Dialog(u8* request, u8* answer) {
    bool enciphered = false, tokenOk = false;
    if (!uiservice::CheckRequest(request, &enciphered, &tokenOk) || !tokenOk) std::abort();
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers_.empty()) return;
    const Answer next = std::move(answers_.front());
    answers_.pop_front();
    std::memcpy(answer, request, uiservice::kBlockSize);
    if (!next.bytes.empty())
      std::memcpy(answer + next.offset, next.bytes.data(), next.bytes.size());
    if (next.flags & 1) (void)uiservice::CipherBody(answer, true);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  KV_HANDLE management_ = nullptr;
  KV_HANDLE session_ = nullptr;
  char sessionName_[64] = {};
  std::mutex mutex_;
  std::deque<Answer> answers_;  // guarded by mutex_
};

Answerer* g_answerer = nullptr;

void StopAnswerer() {
  UiRelease();
  g_answerer->Stop();
}

// The bridge of this process, started once against the answerer under an
// id of this process's own.
bool BridgeReady() {
  static const bool ready = [] {
    const u32 uiId = 0x4B560000u | (static_cast<u32>(getpid()) & 0xFFFFu);
    char text[16];
    std::snprintf(text, sizeof text, "%X", uiId);
    uibridge::CUIManagementClient naming;
    if (!naming.Init(text)) return false;
    g_answerer = new Answerer;
    if (!g_answerer->Start(naming.ChannelName())) return false;
    std::atexit(StopAnswerer);
    return UiInit(0, uiId, nullptr) == 1;
  }();
  return ready;
}

void CheckPin(const BlkUiPinAnswerTag& pin) {
  u32 length = 0;
  std::memcpy(&length, &pin.u4PinLen, sizeof length);
  if (length > 32 || pin.szPin[length] != '\0') std::abort();
}

void CheckLabel(const BlkUiLabelAnswerTag& label) {
  u32 length = 0;
  std::memcpy(&length, &label.u4LabelLen, sizeof length);
  if (length > 64 || label.szLabel[length] != '\0') std::abort();
}

void RunDialog(u8 dialog, u8 flags) {
  BlkUiReqInfoTag info{};
  info.u4SlotId = 1;
  info.u4DialogWord = flags & 1;
  info.u4ParamFlag = (flags >> 1) & 1;
  std::memcpy(info.achLabel, "token", 5);
  info.u2LabelLen = 5;
  info.u4UserPinMinLen = info.u4SoPinMinLen = info.u4LabelMinLen = 4;
  info.u4UserPinMaxLen = info.u4SoPinMaxLen = 16;
  info.u4LabelMaxLen = 32;
  const u32 pinType = (flags & 4) ? 2 : 1;
  BlkUiPinAnswerTag pin{}, other{};
  BlkUiLabelAnswerTag label{};
  switch (dialog % 13) {
    case 0:
      if (UiVerifyPin(&info, pinType, 0, &pin) == 0) CheckPin(pin);
      break;
    case 1:
      if (UiGetPinConfirm(&info, &pin) == 0) CheckPin(pin);
      break;
    case 2: {
      BlkUiPromptBodyTag body{};
      UiPrompt(&info, &body);
      break;
    }
    case 3:
    case 4:
      if ((dialog % 13 == 3 ? UiChangePin : UiChangePinEx)(&info, pinType, &pin, &other) == 0) {
        CheckPin(pin);
        CheckPin(other);
      }
      break;
    case 5:
      if (UiUnblockPin(&info, &pin, &other) == 0) {
        CheckPin(pin);
        CheckPin(other);
      }
      break;
    case 6:
      if (UiChangeLabelPin(&info, &pin, &label) == 0) {
        CheckPin(pin);
        CheckLabel(label);
      }
      break;
    case 7:
      if (UiChangeLabel(&info, &label) == 0) CheckLabel(label);
      break;
    case 8: {
      const u32 capacity = 16u << (flags >> 3 & 7);
      std::vector<u8> data(capacity);
      u32 length = capacity;
      if (UiRemoteUnblockPin(&info, &pin, data.data(), &length) == 0) {
        CheckPin(pin);
        if (length > capacity) std::abort();
      }
      break;
    }
    case 9: {
      std::vector<u8> record(UI_SELECT_RECORD_SIZE);
      UiSelectToken(record.data());
      break;
    }
    case 10: UiSetLanguage(flags); break;
    case 11: {
      std::vector<u8> body(UI_CONFIRM_BODY_SIZE, 0x20);
      void* handle = nullptr;
      if (UiConfirmBegin(&info, body.data(), &handle) != 0) break;
      UiConfirmUpdate(handle, body.data());
      UiConfirmRefresh(handle);
      UiConfirmPoll(handle);
      u32 value = 0;
      UiConfirmWait(1, handle, nullptr, nullptr, 0, &value);
      UiConfirmEnd(&handle);
      break;
    }
    case 12: {
      void* handle = nullptr;
      if (UiProgressBegin(&info, 1, &handle) != 0) break;
      UiProgressUpdate(handle, 50);
      UiProgressEnd(&handle);
      break;
    }
  }
}

void BridgeAnswers(Reader& in) {
  const u8 dialog = in.Byte();
  const u8 flags = in.Byte();
  std::deque<Answer> answers;
  while (!in.Empty()) {
    Answer answer;
    answer.flags = in.Byte();
    answer.offset = in.Be16() % uiservice::kBlockSize;
    answer.bytes = in.Take(in.Be16() % (uiservice::kBlockSize - answer.offset + 1));
    answers.push_back(std::move(answer));
  }
  if (!BridgeReady()) std::abort();
  g_answerer->Script(std::move(answers));
  RunDialog(dialog, flags);
  g_answerer->Script({});
}

}  // namespace

// Polls and retries of the bridge on the fuzzing thread do not pause. The
// channels' heartbeats beat every millisecond: each liveness check waits for
// the next beat, and the exchanges would otherwise run at their pace.
thread_local bool t_fuzzing = false;
extern "C" u32 __real_KvOsSleep(u32 milliseconds);
extern "C" u32 __wrap_KvOsSleep(u32 milliseconds) {
  if (t_fuzzing) return KV_OK;
  return __real_KvOsSleep(milliseconds > 1 ? 1 : milliseconds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  t_fuzzing = true;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  const u8 form = in.Byte();
  switch (form & 3) {
    case 0: RawToken(in); break;
    case 1: SealedToken(form, in); break;
    case 2: ReceivedRequest(in); break;
    default: BridgeAnswers(in); break;
  }
  return 0;
}
