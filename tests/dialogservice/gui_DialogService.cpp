// The dialog service as a second process under the test's own X server: the
// program frame and management channel, the session dispatcher's answers,
// and the PIN entry dialog typed into with xdotool.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "DialogServiceFixture.h"

// Last: Xlib's macros (None, Bool, Status) would clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

using namespace dlgtest;

// How a child runs: its real and effective user ids when it changes them,
// and whether it makes itself non-dumpable (as processes holding secrets do).
struct ChildIds {
  bool changeUser = false;
  uid_t real = 0, effective = 0;
  bool nonDumpable = false;
};

// A child that lives until the test ends it.
class Sleeper {
 public:
  explicit Sleeper(ChildIds ids = {}) {
    int release[2], ready[2];
    if (pipe(release) != 0) return;
    if (pipe(ready) != 0) {
      close(release[0]);
      close(release[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(release[1]);
      close(ready[0]);
      if (ids.changeUser && setresuid(ids.real, ids.effective, ids.effective) != 0) _exit(3);
      if (ids.nonDumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(4);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(release[0]);
    close(ready[1]);
    release_ = release[1];
    // The child's set-up is done once it writes; a failed one ends it first.
    char c = 0;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'r';
    close(ready[0]);
  }
  ~Sleeper() { End(); }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(release_);
  }
  // The owner of the child's /proc directory.
  uid_t ProcOwner() const {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid_)).c_str(), &st) == 0 ? st.st_uid : ~0u;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

bool IsUpperUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::islower(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// The entries of a folder; empty when it does not exist.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

TEST_F(DialogService, WithoutANameEndsAtOnce) {
  kvtest::Peer service({}, KV_DIALOG_SERVICE_PATH);
  const int status = service.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Nothing is created without a name: no channel, no named object. The frame
// runs as a test program here, whose named objects go to the test's folder;
// with a name the same program fills that folder.
TEST_F(DialogService, WithoutANameCreatesNothing) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    kvtest::Peer frame(args, KV_DIALOG_FRAME_PATH);
    const int status = frame.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FolderEntries(runtime.ObjectDir()), std::vector<std::string>{})
        << "arguments: " << args.size();
  }
  const std::string name = "kvdlgtest-frame-" + std::to_string(getpid());
  {
    kvtest::Peer frame({name}, KV_DIALOG_FRAME_PATH);
    // Looked at before this process opens anything of its own there.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !FolderEntries(runtime.ObjectDir()).empty(); }))
        << "the check would see nothing";
    EXPECT_TRUE(kvtest::WaitUntil([&] { return ChannelAnswers(name); }));
  }
}

TEST_F(DialogService, LongNameIsServedCutTo127) {
  const std::string name = "kvdlgtest-long-" + std::to_string(getpid()) + "-" + std::string(200, 'n');
  Service service(name.substr(0, 200));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ChannelAnswers(name.substr(0, 127)); }));
  // The named-object layer's own answer that no channel of the longer name
  // exists, given at once; a server under it would be seen within the guard.
  EXPECT_EQ(ConnectResult(name.substr(0, 128), kvtest::kHangGuardMs), KV_ERR_NOT_EXIST);
}

TEST_F(DialogService, ManagementCommands) {
  Service service;
  ASSERT_TRUE(service.WaitReady());

  const std::vector<u8> start = service.Manage(1, 0x1234, static_cast<u32>(getpid()));
  ASSERT_EQ(start.size(), kRecord);
  EXPECT_EQ(Get(start.data(), 0), 1u);
  EXPECT_EQ(Get(start.data(), 4), 2u);
  EXPECT_EQ(Get(start.data(), 8), 0x1234u);
  EXPECT_EQ(Get(start.data(), 1036), static_cast<u32>(service.pid()));
  const std::string channel(reinterpret_cast<const char*>(start.data() + 12));
  EXPECT_TRUE(IsUpperUuid(channel)) << channel;
  // The reply was cleared before it was written: only the named fields.
  for (u32 i = 0; i < kRecord; ++i) {
    if (i < 12 || (i >= 12 && i < 12 + 36) || (i >= 1036 && i < 1040)) continue;
    ASSERT_EQ(start[i], 0) << "byte " << i;
  }
  Session session(channel);
  ASSERT_TRUE(session.ok()) << "the session channel does not answer at once";

  // Finish changes nothing: the session serves on.
  const std::vector<u8> finish = service.Manage(2, 0x1234, static_cast<u32>(getpid()));
  ASSERT_EQ(finish.size(), kRecord);
  EXPECT_EQ(Get(finish.data(), 0), 2u);
  EXPECT_EQ(Get(finish.data(), 4), 2u);
  EXPECT_EQ(Get(finish.data(), 8), 0x1234u);
  Request status(3, 0);
  Put(status.block, 0, 0x77);
  const std::vector<u8> answer = session.Send(status.Plain());
  ASSERT_EQ(answer.size(), kBlock);
  EXPECT_EQ(answer, status.Plain()) << "a status request without a dialog comes back as sent";

  const std::vector<u8> unknown = service.Manage(7, 0x99, static_cast<u32>(getpid()));
  ASSERT_EQ(unknown.size(), kRecord);
  EXPECT_EQ(Get(unknown.data(), 0), 7u);
  EXPECT_EQ(Get(unknown.data(), 4), 0u);
  EXPECT_EQ(Get(unknown.data(), 8), 0x99u);
  EXPECT_EQ(Get(unknown.data(), 1036), static_cast<u32>(service.pid()));
}

TEST_F(DialogService, DeadOrForeignClientIsRefused) {
  Service service;
  ASSERT_TRUE(service.WaitReady());
  Sleeper gone;
  const pid_t dead = gone.pid();
  gone.End();
  const std::vector<u8> reply = service.Manage(1, 5, static_cast<u32>(dead));
  ASSERT_EQ(reply.size(), kRecord);
  EXPECT_EQ(Get(reply.data(), 4), 1u);
  EXPECT_EQ(reply[12], 0) << "no channel for a dead client";

  if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  // Another user's process, non-dumpable or not, and one of another user
  // that runs with this user's rights (its /proc directory belongs to this
  // user).
  const ChildIds others[] = {{true, 65534, 65534, false}, {true, 65534, 65534, true},
                             {true, 65534, geteuid(), false}};
  for (const ChildIds& ids : others) {
    Sleeper foreign(ids);
    ASSERT_TRUE(foreign.ready());
    const std::vector<u8> other = service.Manage(1, 6, static_cast<u32>(foreign.pid()));
    ASSERT_EQ(other.size(), kRecord);
    EXPECT_EQ(Get(other.data(), 4), 1u)
        << "real " << ids.real << " effective " << ids.effective << " non-dumpable " << ids.nonDumpable
        << " /proc owner " << foreign.ProcOwner();
    EXPECT_EQ(other[12], 0);
  }
}

// A client of the service's user that made itself non-dumpable is served:
// its /proc directory belongs to root, its process to the user.
TEST_F(DialogService, NonDumpableClientOfTheUserIsServed) {
  Service service;
  ASSERT_TRUE(service.WaitReady());
  Sleeper client({false, 0, 0, true});
  ASSERT_TRUE(client.ready());
  const std::vector<u8> reply = service.Manage(1, 8, static_cast<u32>(client.pid()));
  ASSERT_EQ(reply.size(), kRecord);
  ASSERT_EQ(Get(reply.data(), 4), 2u);
  const std::string channel(reinterpret_cast<const char*>(reply.data() + 12));
  Session session(channel);
  ASSERT_TRUE(session.ok());
  // The session serves on while its client lives: a status request comes
  // back as it was sent.
  const Request status(3, 0);
  EXPECT_EQ(session.Send(status.Plain()), status.Plain());
  client.End();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return LetGoOfChannel(service.pid(), channel); }))
      << "the session of a killed non-dumpable client still runs";
  session.Close();
  EXPECT_EQ(ConnectResult(channel, kvtest::kHangGuardMs), KV_ERR_NOT_EXIST)
      << "the channel of the ended session is still there";
}

TEST_F(DialogService, SessionEndsWithItsClient) {
  Service service;
  ASSERT_TRUE(service.WaitReady());
  Sleeper client;
  const std::vector<u8> reply = service.Manage(1, 9, static_cast<u32>(client.pid()));
  ASSERT_EQ(reply.size(), kRecord);
  ASSERT_EQ(Get(reply.data(), 4), 2u);
  const std::string channel(reinterpret_cast<const char*>(reply.data() + 12));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ChannelAnswers(channel); }));
  client.End();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return LetGoOfChannel(service.pid(), channel); }))
      << "the session of a killed client still runs";
  EXPECT_EQ(ConnectResult(channel, kvtest::kHangGuardMs), KV_ERR_NOT_EXIST)
      << "the channel of the ended session is still there";
  EXPECT_TRUE(service.WaitReady()) << "the service itself serves on";
}

// A per-user service lives as long as its user's session: the thread of each
// client's session gives back its stack when the session ends with its
// client.
TEST_F(DialogService, EndedSessionsLeaveNoThreadStackBehind) {
  constexpr u32 kSessions = 50;
  pthread_attr_t attr;
  size_t stack = 0;  // the service's too: it inherits the limit that sets it
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
  pthread_attr_destroy(&attr);
  Service service;
  ASSERT_TRUE(service.WaitReady());
  const unsigned threads = kvtest::ThreadCount(service.pid());
  const auto session = [&](u32 id) {
    Sleeper client;
    ASSERT_TRUE(client.ready());
    const std::vector<u8> reply = service.Manage(1, id, static_cast<u32>(client.pid()));
    ASSERT_EQ(reply.size(), kRecord);
    ASSERT_EQ(Get(reply.data(), 4), 2u);
    const std::string channel(reinterpret_cast<const char*>(reply.data() + 12));
    client.End();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return LetGoOfChannel(service.pid(), channel); }));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ThreadCount(service.pid()) == threads; }))
        << "the session's thread did not end";
  };
  session(1);  // the runtime's caches of a thread's memory are filled
  const unsigned long long before = kvtest::MappedBytes(service.pid());
  for (u32 id = 2; id <= kSessions + 1 && !HasFatalFailure(); ++id) session(id);
  const unsigned long long after = kvtest::MappedBytes(service.pid());
  EXPECT_LT(after, before + 4 * stack)
      << (after - before) / stack << " thread stacks stayed after " << kSessions << " sessions";
}

TEST_F(DialogSession, CommandsWithoutADialogAreEchoed) {
  for (u32 command : {0x10009u, 0x1000Au, 0x1000Bu, 0x20001u}) {
    for (u32 async : {0u, 1u}) {
      Request request(command, async);
      request.Body(400, 0xA5A5A5A5);
      const std::vector<u8> answer = session().Send(request.Enciphered());
      ASSERT_EQ(answer.size(), kBlock);
      std::vector<u8> expected = request.Plain();
      Put(expected.data(), kOffCipher, 1);
      EXPECT_EQ(Get(answer.data(), kOffCipher), 1u);
      EXPECT_EQ(request.Decipher(answer), expected) << std::hex << command << " async " << async;
    }
  }
}

std::vector<u8> VerifyRequestBlock() {
  Request request(0x10001, 0);
  request.Body(316, 16);
  return request.Enciphered();
}

TEST_F(DialogService, KilledClientsSessionAndWindowEnd) {
  Service service;
  ASSERT_TRUE(service.WaitReady());
  // The client: a child that asks for a session of its own and a PIN, and
  // waits for the answer until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    close(ready[0]);
    std::string channel = service.StartSession(41);
    Session session(channel);
    (void)!write(ready[1], channel.c_str(), channel.size() + 1);
    if (session.ok()) (void)session.Send(VerifyRequestBlock());
    _exit(0);
  }
  close(ready[1]);
  kvtest::AtScopeEnd reap([&] {
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  });
  char name[64] = {};
  ASSERT_GT(read(ready[0], name, sizeof name - 1), 0);
  close(ready[0]);
  const std::string channel(name);
  ASSERT_FALSE(channel.empty());
  ASSERT_FALSE(WaitForWindow(service.pid()).empty());
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
  reap.Release();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return WindowsOf(service.pid()).empty(); }))
      << "the dialog of a killed client stays open";
  EXPECT_TRUE(kvtest::WaitUntil([&] { return LetGoOfChannel(service.pid(), channel); }))
      << "the session of a killed client still runs";
  EXPECT_EQ(ConnectResult(channel, kvtest::kHangGuardMs), KV_ERR_NOT_EXIST)
      << "the channel of the ended session is still there";
}

// A window of the test under the pointer while the PIN is typed: it must get
// no key.
class Decoy {
 public:
  Decoy() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ExposureMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Decoy() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  unsigned long id() const { return window_; }
  // Key presses only: the release of the Return that closed the dialog
  // follows the focus back to the window under the pointer.
  int KeysReceived() {
    XSync(display_, False);
    int keys = 0;
    XEvent event;
    while (XCheckWindowEvent(display_, window_, KeyPressMask | KeyReleaseMask, &event))
      if (event.type == KeyPress) ++keys;
    return keys;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

constexpr u32 kOffMax = 316, kOffPin = 320, kOffPinLen = 353, kOffForm = 357, kOffPinType = 361;

Request VerifyRequest(u32 async = 0) {
  Request request(0x10001, async);
  request.Body(kOffMax, 16);
  request.Body(kOffForm, 0);
  request.Body(kOffPinType, 1);
  // Sent values in the answer fields, which a closed dialog leaves as they are.
  for (u32 i = kOffPin; i < kOffPin + 37; ++i) request.block[i] = static_cast<u8>(0x40 + i % 16);
  for (u32 i = 1000; i < 1100; ++i) request.block[i] = static_cast<u8>(i);
  return request;
}

TEST_F(DialogSession, TypedPinIsAnsweredEnciphered) {
  Decoy decoy;
  ASSERT_TRUE(decoy.ok());

  const Request request = VerifyRequest();
  auto pending = SendAsync(session(), service(), request.Enciphered());
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty()) << "no dialog window appeared";
  int st = 0;
  const std::string title = Trim(RunProgram({"/usr/bin/xdotool", "getwindowname", window}, &st));
  EXPECT_EQ(title, TableText(0x0021007A));
  ASSERT_EQ(Xdotool({"mousemove", "--sync", "10", "10"}), 0);
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "246813"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = pending.get();
  ASSERT_EQ(answer.size(), kBlock);

  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Get(answer.data(), kOffCipher), 1u);
  EXPECT_EQ(0, std::memcmp(answer.data() + kOffNonce, request.block + kOffNonce, 16));
  EXPECT_EQ(0, std::memcmp(answer.data() + kOffToken, request.block + kOffToken, 80));
  const std::vector<u8> plain = request.Decipher(answer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + kOffPin)), "246813");
  EXPECT_EQ(Get(plain.data(), kOffPinLen), 6u);
  for (u32 i = 4; i < kBlock; ++i) {
    if (i >= kOffPin && i < kOffPin + 37) continue;
    if (i >= kOffCipher && i < kOffCipher + 4) continue;
    ASSERT_EQ(plain[i], request.block[i]) << "byte " << i;
  }
  EXPECT_EQ(decoy.KeysReceived(), 0) << "keys reached the window under the pointer";
}

TEST_F(DialogSession, PlainRequestWithAnotherClientsTokenIsServed) {
  Request request = VerifyRequest();
  const Request other(0x10001, 0);
  std::memcpy(request.block + kOffToken, other.block + kOffToken, 80);
  auto pending = SendAsync(session(), service(), request.Plain());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "9753"}), 0);
  ASSERT_EQ(Xdotool({"key", "KP_Enter"}), 0);
  const std::vector<u8> answer = pending.get();
  ASSERT_EQ(answer.size(), kBlock);
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Get(answer.data(), kOffCipher), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffPin)), "9753");
  EXPECT_EQ(Get(answer.data(), kOffPinLen), 4u);
  EXPECT_EQ(0, std::memcmp(answer.data() + kOffToken, other.block + kOffToken, 80));
}

// Closed without OK: status 5 and the PIN fields as they were sent.
void ExpectClosed(const Request& request, const std::vector<u8>& answer) {
  ASSERT_EQ(answer.size(), kBlock);
  const std::vector<u8> plain = request.Decipher(answer);
  EXPECT_EQ(Get(plain.data(), 0), 5u);
  EXPECT_EQ(0, std::memcmp(plain.data() + kOffPin, request.block + kOffPin, 37));
}

TEST_F(DialogSession, CancelAnswersClosed) {
  const Request request = VerifyRequest();
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  // Nothing typed: Tab passes the insensitive OK and reaches Cancel.
  ASSERT_EQ(Xdotool({"key", "--delay", "30", "Tab", "Return"}), 0);
  ExpectClosed(request, pending.get());
}

TEST_F(DialogSession, WindowManagerCloseAnswersClosed) {
  WindowManager openbox;
  ASSERT_TRUE(openbox.ok()) << openbox.why();
  const Request request = VerifyRequest();
  auto pending = SendAsync(session(), service(), request.Enciphered());
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(WindowManager::Close(window));
  ExpectClosed(request, pending.get());
}

// A dialog that nobody closes: the bounded wait for its answer ends the
// service and gives no answer instead of waiting for a close that never comes.
TEST_F(DialogSession, DialogNeverClosedEndsItsServiceAtTheBound) {
  const Request request = VerifyRequest();
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  EXPECT_TRUE(pending.get(100).empty());
  const int status = service().peer().Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(DialogSession, AsynchronousDialogPollsAndTerminates) {
  const Request request = VerifyRequest(1);
  const std::vector<u8> started = session().Send(request.Enciphered());
  ASSERT_EQ(started.size(), kBlock);
  EXPECT_EQ(Get(started.data(), 0), 4u);
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  const Request poll(3, 0);
  const std::vector<u8> running = session().Send(poll.Enciphered());
  ASSERT_EQ(running.size(), kBlock);
  EXPECT_EQ(Get(running.data(), 0), 4u);
  const Request terminate(2, 0);
  const std::vector<u8> ended = session().Send(terminate.Enciphered());
  ASSERT_EQ(ended.size(), kBlock);
  EXPECT_EQ(Get(ended.data(), 0), 2u);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return WindowsOf(service().pid()).empty(); }));
}

TEST_F(DialogSession, AsynchronousDialogAnswersThePinOncePolled) {
  const Request request = VerifyRequest(1);
  ASSERT_EQ(Get(session().Send(request.Enciphered()).data(), 0), 4u);
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "5150"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  // A poll is answered with the dialog's copy of its request, enciphered
  // under that request's nonce.
  std::vector<u8> plain;
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    const Request poll(3, 0);
    const std::vector<u8> answer = session().Send(poll.Enciphered());
    if (answer.size() != kBlock) return false;
    plain = request.Decipher(answer);
    return Get(plain.data(), 0) != 4;
  }));
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + kOffPin)), "5150");
  EXPECT_EQ(Get(plain.data(), kOffPinLen), 4u);
}

TEST_F(DialogService, TwoClientsGetOneWindowAtATime) {
  Service service;
  ASSERT_TRUE(service.WaitReady());
  Session first(service.StartSession(21));
  Session second(service.StartSession(22));
  ASSERT_TRUE(first.ok() && second.ok());
  const Request one = VerifyRequest(), two = VerifyRequest();
  auto firstAnswer = SendAsync(first, service, one.Enciphered());
  ASSERT_FALSE(WaitForWindow(service.pid()).empty());
  auto secondAnswer = SendAsync(second, service, two.Enciphered());
  // Whenever the second request arrives, its dialog waits until the first
  // window has closed.
  EXPECT_EQ(WindowsOf(service.pid()).size(), 1u);
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "1111"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  EXPECT_EQ(Get(one.Decipher(firstAnswer.get()).data(), 0), 2u);
  ASSERT_FALSE(WaitForWindow(service.pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "2222"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> plain = two.Decipher(secondAnswer.get());
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + kOffPin)), "2222");
}

TEST_F(DialogSession, NoCopyOfTheTypedPinStays) {
  const std::string pin = "Qx7Zw4Kj9Vm2";
  const Request request = VerifyRequest();
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "30", pin}), 0);
  // The scan sees the PIN while the entry holds it.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return MemoryHolds(service().pid(), pin); }));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> plain = request.Decipher(pending.get());
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + kOffPin)), pin);
  // The session answered and wiped its buffers before it listens again; a
  // status request makes sure that pass is over.
  const Request poll(3, 0);
  ASSERT_EQ(session().Send(poll.Plain()).size(), kBlock);
  EXPECT_FALSE(MemoryHolds(service().pid(), pin));
}


// A test program that aborts while its X server and the service it started
// run: nothing it started keeps its output open, so its output ends once it
// has ended (CTest would otherwise wait for the test's time-out). The child
// is this program, run with one test that starts both and aborts.
constexpr char kAbortingChild[] = "KVTEST_ABORTING_CHILD";

TEST(AbortingTest, StartsItsDesktopAndAborts) {
  if (!std::getenv(kAbortingChild)) GTEST_SKIP() << "the child of AbortingTest.LeavesNothingHoldingItsOutput";
  if (!XServer::Get().ok() || KvCommonLibInit() != KV_OK) _exit(3);
  const std::string name = "kvdlgtest-abort-" + std::to_string(getpid());
  kvtest::Peer frame({name}, KV_DIALOG_FRAME_PATH);
  if (!kvtest::WaitUntil([&] { return ChannelAnswers(name); })) _exit(4);
  std::abort();
}

TEST(AbortingTest, LeavesNothingHoldingItsOutput) {
  kvtest::PrivateRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=AbortingTest.StartsItsDesktopAndAborts"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    setenv(kAbortingChild, "1", 1);
    unsetenv("DISPLAY");  // its own X server
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The end of the output, read within the hang guard.
  std::string text;
  bool ended = false;
  pollfd pfd{output[0], POLLIN, 0};
  for (;;) {
    const int ready = poll(&pfd, 1, kvtest::kHangGuardMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t got = read(output[0], chunk, sizeof chunk);
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << text;
  EXPECT_EQ(WTERMSIG(status), SIGABRT) << text;
  EXPECT_TRUE(ended) << "something the aborted test started still holds its output";
}

}  // namespace
