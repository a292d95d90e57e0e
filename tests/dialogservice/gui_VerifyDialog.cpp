// The PIN entry dialog in the test's process: the dialog runs on a thread of
// its own under the test's X server, and the test reads its widgets by their
// builder ids and types into it with xdotool.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "CConfig.h"
#include "DialogServiceFixture.h"
#include "GUIService.h"
#include "GUIverify.h"
#include "ServiceFrame.h"

// Last: it brings Xlib, whose macros would clash with other names.
#include "InProcessDialog.h"

namespace {

using namespace dlgtest;

constexpr u32 kOffMax = 316, kOffPin = 320, kOffPinLen = 353, kOffForm = 357, kOffPinType = 361;

class VerifyDialog : public DialogInProcess {
 protected:
  void Start(const Request& request, bool stopFirst = false) {
    DialogInProcess::Start<GUIverify>(request, {}, stopFirst);
  }
  bool WaitShown() { return DialogInProcess::WaitShown("verify_window"); }
  // A widget of the shown dialog (GDK lock held).
  GtkWidget* Widget(const char* id) { return FindWidget(id); }
  static Request VerifyRequest(u32 max, u32 form = 0, u32 type = 1) {
    Request request(0x10001, 0);
    request.Body(kOffMax, max);
    request.Body(kOffForm, form);
    request.Body(kOffPinType, type);
    return request;
  }
};

TEST_F(VerifyDialog, CounterAndOkFollowTheTypedPin) {
  Start(VerifyRequest(16));
  ASSERT_TRUE(WaitShown());
  {
    GdkLock lock;
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Widget("verify_inputtips"))), "");
    EXPECT_FALSE(gtk_widget_get_sensitive(Widget("verify_idok")));
  }
  ASSERT_EQ(Xdotool({"type", "7"}), 0);
  std::string expected = TableText(0x00210085);
  ASSERT_NE(expected.find("%d"), std::string::npos);
  expected.replace(expected.find("%d"), 2, "1");
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    GdkLock lock;
    return gtk_label_get_text(GTK_LABEL(Widget("verify_inputtips"))) == expected &&
           gtk_widget_get_sensitive(Widget("verify_idok"));
  })) << LabelText("verify_inputtips");
}

TEST_F(VerifyDialog, MaximumLengthHolds) {
  Start(VerifyRequest(16));
  ASSERT_TRUE(WaitShown());
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "abcdefghijklmnopqrst"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffPin)), "abcdefghijklmnop");
  EXPECT_EQ(Get(answer.data(), kOffPinLen), 16u);
}

TEST_F(VerifyDialog, EveryPasteRouteIsRefused) {
  Start(VerifyRequest(32));
  ASSERT_TRUE(WaitShown());
  int x = 0, y = 0;
  {
    GdkLock lock;
    GtkWidget* entry = Widget("verify_pin");
    EXPECT_EQ(gtk_drag_dest_get_target_list(entry), nullptr) << "the entry takes dropped text";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "PASTED", -1);
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "PASTED", -1);
    gdk_window_get_origin(entry->window, &x, &y);
    x += entry->allocation.width / 2;
    y += entry->allocation.height / 2;
    g_signal_emit_by_name(entry, "paste-clipboard");
  }
  ASSERT_EQ(Xdotool({"key", "--delay", "20", "ctrl+v", "ctrl+V", "shift+Insert", "shift+KP_Insert"}), 0);
  ASSERT_EQ(Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0);
  ASSERT_EQ(Xdotool({"click", "2"}), 0);
  ASSERT_EQ(Xdotool({"click", "3"}), 0);
  ASSERT_EQ(Xdotool({"type", "x"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffPin)), "x");
  EXPECT_EQ(Get(answer.data(), kOffPinLen), 1u);
}

TEST_F(VerifyDialog, OkRefusesAPinLongerThanTheAnswerField) {
  Start(VerifyRequest(32));
  ASSERT_TRUE(WaitShown());
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "\xC3\xA9";  // 17 characters, 34 bytes
  {
    GdkLock lock;
    GtkWidget* entry = Widget("verify_pin");
    gtk_entry_set_text(GTK_ENTRY(entry), wide.c_str());
    ASSERT_EQ(gtk_entry_get_text_length(GTK_ENTRY(entry)), 17);
    gtk_widget_activate(entry);  // Enter in the entry: OK's action
    EXPECT_TRUE(gtk_widget_get_visible(Widget("verify_window"))) << "OK took a PIN of 34 bytes";
  }
  EXPECT_EQ(dialog_->IsFinished(), 0u);
}

TEST_F(VerifyDialog, PinTypeTwoWithoutItsItemHasNoTitle) {
  ASSERT_EQ(TableText(0x00210106), "") << "the table now holds the title item";
  Start(VerifyRequest(16, 0, 2));
  ASSERT_TRUE(WaitShown());
  GdkLock lock;
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(Widget("verify_window"))), "");
}

TEST_F(VerifyDialog, StopBeforeTheWindowExistsClosesItOnceShown) {
  Start(VerifyRequest(16), true);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 5u);
  EXPECT_EQ(dialog_->IsFinished(), 1u);
}

TEST_F(VerifyDialog, BothFormsShowTheirTextsAndDiffer) {
  Start(VerifyRequest(16));
  ASSERT_TRUE(WaitShown());
  {
    GdkLock lock;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(Widget("verify_window"))), TableText(0x0021007A));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Widget("verify_pos"))), TableText(0x0021007F));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Widget("verify_tips"))), TableText(0x0021007E));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(Widget("verify_idok"))), TableText(0x00210011));
    EXPECT_FALSE(gtk_widget_get_visible(Widget("app_name_entry")));
    EXPECT_FALSE(gtk_widget_get_visible(Widget("app_name_pos")));
  }
  const std::string pinForm = Screenshot(xid_, "verify_pin_form.png");
  EXPECT_FALSE(pinForm.empty());
  dialog_->stop();
  (void)Answer();
  thread_ = {};

  Request request = VerifyRequest(16, 1);
  request.Text(3584, "应用甲");
  Start(request);
  ASSERT_TRUE(WaitShown());
  {
    GdkLock lock;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(Widget("verify_window"))), TableText(0x002100D9));
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(Widget("verify_window")))), "格式化");
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Widget("verify_pos"))), TableText(0x002100DC));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Widget("app_name_pos"))), TableText(0x002100DA));
    GtkWidget* name = Widget("app_name_entry");
    EXPECT_TRUE(gtk_widget_get_visible(name));
    EXPECT_FALSE(gtk_widget_get_sensitive(name));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(name)), "应用甲");
  }
  const std::string adminForm = Screenshot(xid_, "verify_admin_form.png");
  EXPECT_FALSE(adminForm.empty());
  EXPECT_NE(pinForm, adminForm);
}

// The client's start time from its stat text, whatever its name holds.
TEST(ClientIdentity, StartTimeOfAStatText) {
  const std::string rest = " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"42 (kvclient) S" + rest, true},
      {"42 (a) b) S (c) S" + rest, true},  // the last ")" ends the name
      {"42 (kvclient) Z" + rest, false},   // a zombie is gone
      {"42 (kvclient) X" + rest, false},
      {"42 (kvclient) S 1 1 1", false},
      {"42 (kvclient)S" + rest, false},
      {"42 kvclient S" + rest, false},
      {"42 (kvclient) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 -5", false},
      {"", false},
  };
  for (const Case& c : cases) {
    unsigned long long start = 0;
    EXPECT_EQ(GUIService::ParseStartTime(c.text.c_str(), &start), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(start, 987654u) << c.text;
    }
  }
  unsigned long long mine = 0;
  EXPECT_TRUE(GUIService::ClientIdentity(static_cast<u32>(getpid()), &mine));
  EXPECT_FALSE(GUIService::ClientIdentity(0xFFFFFFFFu, &mine));
  EXPECT_FALSE(GUIService::ClientIdentity(0, &mine));
}

// The owner of a client from its status text: the real and the effective
// user id, both.
TEST(ClientIdentity, OwnerOfAStatusText) {
  const std::string head = "Name:\tkvclient\nUmask:\t0022\nState:\tS (sleeping)\n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head + "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n", true},
      {head + "Uid:\t1000\t1000\t0\t0\n", true},
      {head + "Uid:\t1000\t0\t1000\t1000\n", false},  // effective root
      {head + "Uid:\t0\t1000\t1000\t1000\n", false},  // real root
      {head + "Uid:\t10000\t10000\t10000\t10000\n", false},
      {head + "Uid:\t100\t100\t100\t100\n", false},
      {head + "Uid:\t1000\n", false},
      {head + "Uid:\t\t\n", false},
      {head + "Uid:\t99999999999999999999999\t1000\n", false},
      {"Name:\tUid:\t1000\t1000\n", false},  // no line of its own
      {head, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GUIService::ParseUidLine(c.text.c_str(), 1000), c.ok) << c.text;
}

// The client of the recovery test, forked before the service's frame opens
// any channel in this process: on the line with the management channel's
// name it opens two sessions of its own, asks the first for an asynchronous
// PIN dialog and the second for a synchronous one, and writes "ok" with the
// first answer's status word; on "probe" it tells
// whether the management channel answers; on "sessions" it counts its
// session channels that still answer; it ends on "exit".
[[noreturn]] void RecoveryClient(int in, int out) {
  FILE* input = fdopen(in, "r");
  auto reply = [&](const std::string& line) { (void)!write(out, line.data(), line.size()); };
  char line[256];
  std::vector<std::unique_ptr<Session>> sessions;
  std::unique_ptr<Session> syncSession;
  std::atomic<bool> syncDone{false};
  std::vector<std::string> names;
  std::string management;
  while (input && std::fgets(line, sizeof line, input)) {
    std::string command(line);
    if (!command.empty() && command.back() == '\n') command.pop_back();
    if (command == "exit") break;
    if (command == "sessions") {
      // The synchronous request's session is looked at once its request has
      // come back: its handle is in use until then.
      if (!syncDone) {
        reply("sessions waiting\n");
        continue;
      }
      syncSession.reset();
      sessions.clear();
      int open = 0;
      for (const std::string& name : names) open += ChannelAnswers(name, 100) ? 1 : 0;
      reply("sessions " + std::to_string(open) + "\n");
      continue;
    }
    if (command == "probe") {
      reply(ChannelAnswers(management, 500) ? "probe 1\n" : "probe 0\n");
      continue;
    }
    management = command;
    std::string answer = "ok";
    for (u32 id = 1; id <= 2; ++id) {
      const BlkCommInitParamTag p = ChannelParam(management);
      KV_HANDLE handle = nullptr;
      std::vector<u8> record(kRecord, 0);
      if (KvCommConnect(&p, 2000, &handle) == KV_OK) {
        Put(record.data(), 0, 1);
        Put(record.data(), 8, id);
        Put(record.data(), 1040, static_cast<u32>(getpid()));
        (void)KvCommCommit(handle, record.data(), kRecord, record.data(), kRecord);
        (void)KvCommDisconnect(handle);
      }
      names.push_back(reinterpret_cast<const char*>(record.data() + 12));
      sessions.push_back(std::make_unique<Session>(names.back()));
      // The first session's dialog runs on a thread of its own, the
      // second's holds its session thread (its answer comes once it closes).
      Request request(0x10001, id == 1 ? 1 : 0);
      request.Body(kOffMax, 16);
      if (id == 1) {
        const std::vector<u8> started = sessions.back()->Send(request.Enciphered());
        answer += " " + std::to_string(started.size() == kBlock ? Get(started.data(), 0) : 99);
      } else {
        syncSession = std::move(sessions.back());
        sessions.pop_back();
        Session* session = syncSession.get();
        std::thread([session, &syncDone, block = request.Enciphered()] {
          (void)session->Send(block);
          syncDone = true;
        }).detach();
        answer += " sent";
      }
    }
    reply(answer + "\n");
  }
  _exit(0);
}

class ServiceFrameInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(XServer::Get().ok()) << XServer::Get().why();
    ASSERT_TRUE(StartGtk()) << "GTK cannot open the test's display";
    ASSERT_EQ(KvCommonLibInit(), KV_OK);
  }
  void TearDown() override { (void)KvCommonLibRelease(); }
};

// The keep-alive thread whose probe fails: every open session stops and its
// window closes, and the channel answers again under its name.
// The sessions' services are deleted by their threads while the recovery
// works on them: AddressSanitizer sees any use after that.
TEST_F(ServiceFrameInProcess, KeepAliveRecoveryStopsSessionsAndServesAgain) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    RecoveryClient(toChild[0], fromChild[1]);
  }
  close(toChild[0]);
  close(fromChild[1]);
  kvtest::AtScopeEnd reap([&] {
    (void)!write(toChild[1], "exit\n", 5);
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
  });
  auto ask = [&](const std::string& line) {
    (void)!write(toChild[1], line.data(), line.size());
    std::string answer;
    char c;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  };

  const std::string name = "kvdlgtest-frame-" + std::to_string(getpid());
  ASSERT_EQ(CreateMainSession(name.c_str()), 0u);
  std::thread loop([] { (void)ServerThreadEntry(); });
  kvtest::AtScopeEnd stop([&] {
    StopServer();
    loop.join();
    CloseMainSession();
  });

  EXPECT_EQ(ask(name + "\n"), "ok 4 sent");
  EXPECT_EQ(SessionCount(), 2u);
  ASSERT_FALSE(WaitForWindow(getpid()).empty());

  // The management channel is lost: the keep-alive thread's first probe
  // finds no server under the name, and the thread recovers. It then sleeps
  // until the process ends.
  CloseMainSession();
  std::thread([name] { (void)ThreadKeepAlive(const_cast<char*>(name.c_str())); }).detach();
  ASSERT_TRUE(kvtest::WaitUntil([] { return SessionCount() == 0; }))
      << "the failing probe did not stop the sessions";
  // A session ends once its dialog has ended: the asynchronous one's thread,
  // and the synchronous one that waited for the first window.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ask("sessions\n") == "sessions 0"; }))
      << "a stopped session runs on";
  EXPECT_TRUE(kvtest::WaitUntil([] { return WindowsOf(getpid()).empty(); }))
      << "a stopped session's window stays open";
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ask("probe\n") == "probe 1"; }))
      << "the channel does not answer again under its name";
}

}  // namespace
