// Headless dialog answerer for tests: serves the dialog service's management
// channel and one session channel per client session, deciphers and logs
// every request, and answers each dialog from a script the test wrote.
//
//   kvuianswer CHANNEL [--ready]
//
// The directory named by KVUIANSWER_DIR holds "script" (one answer per dialog
// request, consumed in order) and receives "log". The program ends when that
// directory is gone. --ready prints "ready PID" once the management channel
// is served.
//
// Script lines: an action and modifiers.
//   pin TEXT | change OLD NEW | unblock SO NEW | label TEXT [PIN] | button N |
//   select TEXT | ok | cancel
//   modifiers: polls=N (an asynchronous dialog finishes at the N-th status
//   poll after its start), hold (it never finishes), status=N (final status),
//   raw=OFFSET:HEX (bytes written into the answer after the action).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvComm.h"
#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "UiScript.h"
#include "UiServiceCipher.h"

namespace {

// Management record: offsets of the service's side.
constexpr u32 kRecordSize = 1044;
// Dialog request block.
using uiservice::kBlockSize;
constexpr u32 kOffStatus = 0, kOffCommand = 4, kOffAsync = 8, kOffSession = 12,
              kOffSession2 = 16;
constexpr u32 kStatusUnhandled = 0, kStatusStartFailed = 1, kStatusDone = 2,
              kStatusRunning = 4, kStatusClosed = 5;
constexpr u32 kFirstDialog = 0x10001, kLastDialog = 0x1000A;

std::string g_dir;
std::mutex g_scriptMutex;
size_t g_scriptNext = 0;  // guarded by g_scriptMutex

u32 Get(const u8* b, u32 off) {
  u32 v;
  std::memcpy(&v, b + off, 4);
  return v;
}
void Put(u8* b, u32 off, u32 v) { std::memcpy(b + off, &v, 4); }

std::string Hex(const u8* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

void Log(const std::string& line) {
  const std::string text = line + "\n";
  const int fd = open((g_dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

pid_t g_parent = 0;

// The test that made the directory has ended, or the process that started
// this one is gone: nobody will ask any more.
bool DirGone() {
  struct stat st {};
  return stat(g_dir.c_str(), &st) != 0 || getppid() != g_parent;
}

std::vector<std::string> NextScriptLine() {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  std::vector<std::string> tokens;
  if (uiscript::Line(g_dir + "/script", g_scriptNext, &tokens)) ++g_scriptNext;
  return tokens;
}

BlkCommInitParamTag Param(const std::string& name) {
  BlkCommInitParamTag p;
  std::memset(&p, 0, sizeof p);
  p.type = 1;
  (void)KvStrCopy(p.name, sizeof p.name, name.c_str());
  p.dataSize = kBlockSize;
  return p;
}

// A text field: at most field - 1 bytes and a NUL, the length field holding
// the whole text's byte length.
void PutText(u8* b, u32 off, u32 field, const std::string& text) {
  std::memset(b + off, 0, field);
  std::memcpy(b + off, text.data(), std::min<size_t>(text.size(), field - 1));
  Put(b, off + field, static_cast<u32>(text.size()));
}

// One scripted dialog: the request copy that becomes its answer.
struct Dialog {
  u8 copy[kBlockSize];
  long pollsLeft = 0;  // -1: never finishes
  bool Finished() const { return pollsLeft == 0; }
};

// Fills the answer fields of a dialog from a script line.
std::unique_ptr<Dialog> RunDialog(const u8* request) {
  auto dialog = std::make_unique<Dialog>();
  std::memcpy(dialog->copy, request, kBlockSize);
  u8* b = dialog->copy;
  Put(b, kOffStatus, kStatusClosed);
  const std::vector<std::string> t = NextScriptLine();
  const u32 command = Get(request, kOffCommand);
  Log("dialog cmd=" + std::to_string(command) + " script=" + (t.empty() ? "-" : t[0]));
  if (t.empty()) return dialog;
  const std::string& action = t[0];
  auto arg = [&](size_t i) { return i < t.size() && t[i].find('=') == std::string::npos ? t[i] : std::string(); };
  u32 status = kStatusDone;
  if (action == "cancel") {
    status = kStatusClosed;
  } else if (action == "pin") {
    PutText(b, 320, 33, arg(1));
  } else if (action == "change") {
    PutText(b, 324, 33, arg(1));
    PutText(b, 361, 33, arg(2));
  } else if (action == "unblock") {
    PutText(b, 320, 33, arg(1));
    PutText(b, 357, 33, arg(2));
  } else if (action == "label") {
    PutText(b, 328, 65, arg(1));
    PutText(b, 397, 33, arg(2));
  } else if (action == "button") {
    Put(b, 1348, static_cast<u32>(std::strtoul(arg(1).c_str(), nullptr, 0)));
  } else if (action == "select") {
    PutText(b, 2360, 260, arg(1));
  }
  for (const std::string& word : t) {
    if (word == "hold") dialog->pollsLeft = -1;
    if (word.rfind("polls=", 0) == 0) dialog->pollsLeft = std::strtol(word.c_str() + 6, nullptr, 0);
    if (word.rfind("status=", 0) == 0) status = static_cast<u32>(std::strtoul(word.c_str() + 7, nullptr, 0));
    if (word.rfind("raw=", 0) == 0) {
      const size_t colon = word.find(':');
      u32 off = static_cast<u32>(std::strtoul(word.c_str() + 4, nullptr, 0));
      for (size_t i = colon + 1; i + 1 < word.size() && off < kBlockSize; i += 2, ++off)
        b[off] = static_cast<u8>(std::strtoul(word.substr(i, 2).c_str(), nullptr, 16));
    }
  }
  Put(b, kOffStatus, status);
  return dialog;
}

// One client session on its own channel.
class GUIService {
 public:
  GUIService(u32 sessionId, std::string channelName, KV_HANDLE channel, u32 clientPid)
      : sessionId_(sessionId), name_(std::move(channelName)), channel_(channel), clientPid_(clientPid) {}

  void Run() {
    std::vector<u8> request(kBlockSize), answer(kBlockSize);
    while (!DirGone() && ClientAlive()) {
      u32 length = kBlockSize;
      if (KvCommListen(channel_, request.data(), &length) != KV_OK) continue;
      std::fill(answer.begin(), answer.end(), 0);
      ProcessRequest(request.data(), length, answer.data());
      BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, answer.data(), kBlockSize};
      (void)KvCommNotify(channel_, &notify);
      KvMemSafeClear(request.data(), kBlockSize);
      KvMemSafeClear(answer.data(), kBlockSize);
    }
    Log("session-end sid=" + std::to_string(sessionId_));
    dialog_.reset();
    (void)KvCommDisconnect(channel_);
  }

 private:
  bool ClientAlive() const { return kill(static_cast<pid_t>(clientPid_), 0) == 0 || errno == EPERM; }

  void ProcessRequest(u8* request, u32 length, u8* answer) {
    bool enciphered = false, tokenOk = false;
    const bool deciphered = uiservice::CheckRequest(request, &enciphered, &tokenOk);
    Log("req cmd=" + std::to_string(Get(request, kOffCommand)) + " async=" +
        std::to_string(Get(request, kOffAsync)) + " sid=" + std::to_string(Get(request, kOffSession)) +
        " sid2=" + std::to_string(Get(request, kOffSession2)) + " len=" + std::to_string(length) +
        " cipher=" + std::to_string(enciphered ? 1 : 0) + " token=" + (tokenOk ? "ok" : "bad") +
        " block=" + Hex(request, kBlockSize));
    if (!deciphered || !tokenOk || length != kBlockSize) return;  // zero answer: status 0
    std::memcpy(answer, request, kBlockSize);
    const u32 command = Get(request, kOffCommand);
    if (command == 1 || command == 2 || command == 3 || Get(request, kOffAsync) == 1)
      Async(request, answer);
    else
      Sync(request, answer);
    if (enciphered) (void)uiservice::CipherBody(answer, true);
  }

  void Async(const u8* request, u8* answer) {
    const u32 command = Get(request, kOffCommand);
    if (command == 3) {
      if (dialog_) {
        std::memcpy(answer, dialog_->copy, kBlockSize);
        if (dialog_->pollsLeft > 0) --dialog_->pollsLeft;
        if (!dialog_->Finished()) Put(answer, kOffStatus, kStatusRunning);
      }
      Log("status-poll sid=" + std::to_string(sessionId_) + " status=" + std::to_string(Get(answer, kOffStatus)));
    } else if (command == 1) {
      Put(answer, kOffStatus, kStatusDone);
      Log("update sid=" + std::to_string(sessionId_));
    } else if (command == 2) {
      dialog_.reset();
      Put(answer, kOffStatus, kStatusDone);
      Log("terminate sid=" + std::to_string(sessionId_));
    } else if (command >= kFirstDialog && command <= kLastDialog) {
      dialog_ = RunDialog(request);
      Put(answer, kOffStatus, dialog_ ? kStatusRunning : kStatusStartFailed);
    } else {
      Put(answer, kOffStatus, kStatusUnhandled);
    }
  }

  void Sync(const u8* request, u8* answer) {
    const u32 command = Get(request, kOffCommand);
    if (command < kFirstDialog || command > kLastDialog) {
      Put(answer, kOffStatus, kStatusUnhandled);
      return;
    }
    std::unique_ptr<Dialog> dialog = RunDialog(request);
    std::memcpy(answer, dialog->copy, kBlockSize);
    KvMemSafeClear(dialog->copy, kBlockSize);
  }

  u32 sessionId_;
  std::string name_;
  KV_HANDLE channel_;
  u32 clientPid_;
  std::unique_ptr<Dialog> dialog_;
};

u32 StartSession(u32 sessionId, u32 clientPid, char* channelName, u32 nameSize) {
  char uuid[37];
  KvGenUuid(uuid, sizeof uuid);
  if (!uuid[0]) return KV_ERR_FAILED;
  const BlkCommInitParamTag param = Param(uuid);
  KV_HANDLE channel = nullptr;
  const u32 rv = KvCommConnectAsServer(&param, &channel);
  if (rv != KV_OK) return rv;
  auto service = std::make_shared<GUIService>(sessionId, uuid, channel, clientPid);
  std::thread([service] { service->Run(); }).detach();
  (void)KvStrCopy(channelName, nameSize, uuid);
  return 0;
}

void ProcessManagement(const u8* request, u8* reply) {
  const u32 command = Get(request, 0), sessionId = Get(request, 8), clientPid = Get(request, 1040);
  std::memset(reply, 0, kRecordSize);
  u32 status = 0;
  if (command == 1)
    status = StartSession(sessionId, clientPid, reinterpret_cast<char*>(reply + 12), 256) == 0 ? 2 : 1;
  else if (command == 2)
    status = 2;
  Put(reply, 0, command);
  Put(reply, 4, status);
  Put(reply, 8, sessionId);
  Put(reply, 1036, static_cast<u32>(getpid()));
  Log("mgmt cmd=" + std::to_string(command) + " sid=" + std::to_string(sessionId) + " client=" +
      std::to_string(clientPid) + " status=" + std::to_string(status) + " channel=" +
      reinterpret_cast<const char*>(reply + 12));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("KVUIANSWER_DIR");
  if (argc < 2 || !dir || !*dir) return 2;
  g_dir = dir;
  g_parent = getppid();
  const bool ready = argc > 2 && std::strcmp(argv[2], "--ready") == 0;
  // Started by the bridge, the answerer keeps the test's standard streams
  // otherwise, and a test runner would wait for them.
  if (!ready) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err = open((g_dir + "/stderr").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      close(null);
    }
    if (err >= 0) {
      dup2(err, 2);
      close(err);
    }
  }
  char name[128] = {};
  (void)KvStrCopy(name, sizeof name, argv[1]);
  if (KvCommonLibInit() != KV_OK) return 3;
  const BlkCommInitParamTag param = Param(name);
  KV_HANDLE server = nullptr;
  if (!name[0] || KvCommConnectAsServer(&param, &server) != KV_OK) {
    Log("start-failed pid=" + std::to_string(getpid()));
    return 4;
  }
  Log("start pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) + " argv0=" + argv[0] +
      " name=" + name);
  if (ready) {
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
  }
  std::vector<u8> request(kBlockSize), reply(kRecordSize);
  while (!DirGone()) {
    u32 length = kBlockSize;
    if (KvCommListen(server, request.data(), &length) != KV_OK) continue;
    ProcessManagement(request.data(), reply.data());
    BlkCommNotifyDataTag notify{KV_COMM_SIGNAL_DIALOG, reply.data(), kRecordSize};
    (void)KvCommNotify(server, &notify);
  }
  // Sessions run on detached threads: the process ends without waiting.
  std::fflush(nullptr);
  _exit(0);
}
