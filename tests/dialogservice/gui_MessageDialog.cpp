// The message dialog: its layout and window functions in the test's process,
// its buttons and answers through the service as a client sees them.
#include <sys/wait.h>
#include <unistd.h>

#include "GUImessage.h"
// Last: it brings Xlib, whose macros would clash with other names.
#include "InProcessDialog.h"

namespace {

using namespace dlgtest;

// Tests the message dialog in two ways. The in-process tests start a GUImessage, wait until its
// window is shown, and read its widgets and window functions directly. The DialogSession tests
// send the same kind of request block to the service process, press keys or use a window manager
// on the window that appears, and read the status and button number from the answer. All of them
// build requests with MessageRequest, which puts 0x5A5A5A5A in the button field, so a field nobody
// wrote can be told from a real button number, 0 included.
constexpr u32 kOffCode = 312, kOffKind = 316, kOffButton = 1348;

Request MessageRequest(u32 code, u32 kind, u32 async = 0) {
  Request request(0x10003, async);
  request.Body(kOffCode, code);
  request.Body(kOffKind, kind);
  request.Body(kOffButton, 0x5A5A5A5A);  // as sent, until a button answers
  return request;
}

// Replaces only the first "%d"; a text without one comes back unchanged, so a comparison with it
// still tests the plain table text.
std::string Expanded(u32 item, const std::string& number) {
  std::string text = TableText(item);
  const size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, number);
  return text;
}

class MessageInProcess : public DialogInProcess {
 protected:
  // The qualified call is needed because this name hides the base's template. Tests get a typed
  // pointer without naming the dialog class each time.
  GUImessage* Start(const Request& request) { return DialogInProcess::Start<GUImessage>(request); }
};

TEST_F(MessageInProcess, OneButtonModeShowsOkAloneInTheMiddle) {
  Start(MessageRequest(0, 1));
  ASSERT_TRUE(WaitShown("message_window"));
  {
    // Widgets are read under the GDK lock, and the braces release it before MotifFunctions is
    // called.
    GdkLock lock;
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(FindWidget("message_tips"))), TableText(0x0001001D));
    // Pins the table entry itself; the label check above compares two lookups and would also pass
    // with a wrong text in the table.
    EXPECT_EQ(TableText(0x0001001D), "修改密码成功！");
    GtkWidget* ok = FindWidget("message_idok");
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(ok)), TableText(0x00210011));
    EXPECT_FALSE(gtk_widget_get_visible(FindWidget("message_idcancle")));
    GtkWidget* fixed = FindWidget("message_fixed");
    ASSERT_EQ(gtk_widget_get_parent(ok), fixed);
    gint x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(fixed), ok, "x", &x, "y", &y, nullptr);
    EXPECT_EQ(x, 117);
    EXPECT_EQ(y, 69);
    // The x and y properties above are what was asked for; the allocations are what GTK laid out.
    // Subtracting the container's origin makes the result independent of where the container sits
    // in the window.
    EXPECT_EQ(ok->allocation.x - fixed->allocation.x, 117);
    EXPECT_EQ(ok->allocation.y - fixed->allocation.y, 69);
    GtkWidget* window = FindWidget("message_window");
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(window)));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window)), TableText(0x0021009C));
  }
  EXPECT_EQ(MotifFunctions(xid_), kMwmFuncMove);
}

TEST_F(MessageInProcess, QuestionShowsYesAndNo) {
  Start(MessageRequest(0xE06163C3, 4));
  ASSERT_TRUE(WaitShown("message_window"));
  {
    GdkLock lock;
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(FindWidget("message_tips"))),
              Expanded(0x00010043, "3"));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(FindWidget("message_idok"))), TableText(0x00210013));
    GtkWidget* no = FindWidget("message_idcancle");
    EXPECT_TRUE(gtk_widget_get_visible(no));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(no)), TableText(0x00210014));
    EXPECT_TRUE(gtk_window_get_deletable(GTK_WINDOW(FindWidget("message_window"))));
  }
  // An exact match, so an extra function such as resize fails the test as well as a missing close.
  EXPECT_EQ(MotifFunctions(xid_), kMwmFuncMove | kMwmFuncClose);
}

// A stop while the dialog waits before it takes the dialog mutex: no window
// is ever shown, and the dialog is finished, closed without OK.
TEST_F(MessageInProcess, StopDuringTheWaitShowsNothing) {
  GUImessage* message = Start(MessageRequest(0, 1));
  // There is deliberately no WaitShown before this: the stop has to arrive while the dialog is
  // still waiting.
  message->stop();
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 5u);
  EXPECT_EQ(Get(answer.data(), kOffButton), 0x5A5A5A5Au);
  EXPECT_EQ(message->IsFinished(), 1u);
  GdkLock lock;
  EXPECT_EQ(FindWidget("message_window"), nullptr);
}

TEST_F(MessageInProcess, StopOfAShownWindowClosesIt) {
  Start(MessageRequest(0x60606001, 0));
  ASSERT_TRUE(WaitShown("message_window"));
  dialog_->stop();
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 5u);
  EXPECT_EQ(Get(answer.data(), kOffButton), 0x5A5A5A5Au);
}

// Through the service: the keys that close the window and the answer.
struct ButtonCase {
  u32 code, kind;
  // Pressed in order in one xdotool call: {"Tab", "Return"} moves the focus from the first button
  // to the second, then presses it.
  std::vector<std::string> keys;
  u32 status, button;
};

TEST_F(DialogSession, ButtonsAnswerAt1348) {
  // The button number depends on the code as well as the kind: kind 1 answers 0 for code 0 but 1
  // for 0xE06163CF. No shares status 5 with a closed window, and only its button number 2 tells
  // them apart.
  const ButtonCase cases[] = {
      {0, 1, {"Return"}, 2, 0},                // OK alone
      {0xE06163C3, 4, {"Return"}, 2, 1},       // Yes
      {0xE06163C3, 4, {"Tab", "Return"}, 5, 2},  // No
      {0xE06163CF, 1, {"Return"}, 2, 1},
      {0x60606003, 0, {"space"}, 2, 0},
  };
  for (const ButtonCase& c : cases) {
    const Request request = MessageRequest(c.code, c.kind);
    // Sent asynchronously because this request is answered only after a button is pressed; a
    // blocking send would never reach the key presses below.
    auto pending = SendAsync(session(), service(), request.Enciphered());
    const std::string window = WaitForWindow(service().pid());
    ASSERT_FALSE(window.empty()) << std::hex << c.code;
    std::vector<std::string> keys{"key", "--delay", "30"};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    ASSERT_EQ(Xdotool(keys), 0);
    const std::vector<u8> answer = pending.get();
    ASSERT_EQ(answer.size(), kBlock);
    EXPECT_EQ(Get(answer.data(), kOffCipher), 1u);
    const std::vector<u8> plain = request.Decipher(answer);
    EXPECT_EQ(Get(plain.data(), 0), c.status) << std::hex << c.code << " " << c.kind;
    EXPECT_EQ(Get(plain.data(), kOffButton), c.button) << std::hex << c.code << " " << c.kind;
    // Apart from the status in bytes 0 to 3, the button field and the cipher field, the answer
    // must repeat the request byte for byte.
    for (u32 i = 4; i < kBlock; ++i) {
      if ((i >= kOffButton && i < kOffButton + 4) || (i >= kOffCipher && i < kOffCipher + 4)) continue;
      ASSERT_EQ(plain[i], request.block[i]) << "byte " << i;
    }
    // The old window must be gone before the next case, or WaitForWindow could return it instead
    // of the new one.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return WindowsOf(service().pid()).empty(); }));
  }
}

TEST_F(DialogSession, OneButtonWindowMovesOnlyAndAnswersOk) {
  WindowManager openbox;
  ASSERT_TRUE(openbox.ok()) << openbox.why();
  const Request request = MessageRequest(0, 1);
  auto pending = SendAsync(session(), service(), request.Plain());
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(MotifFunctions(window), kMwmFuncMove);
  // The window manager's close is refused; moving works.
  ASSERT_TRUE(WindowManager::CloseThenMove(window));
  EXPECT_EQ(WindowsOf(service().pid()).size(), 1u);
  // xdotool sends keys to the focused window, so the dialog is activated first, and --sync waits
  // until that has happened.
  ASSERT_EQ(Xdotool({"windowactivate", "--sync", window}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = pending.get();
  ASSERT_EQ(answer.size(), kBlock);
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Get(answer.data(), kOffButton), 0u);
}

TEST_F(DialogSession, QuestionClosedByTheWindowManagerKeepsTheSentAnswer) {
  WindowManager openbox;
  ASSERT_TRUE(openbox.ok()) << openbox.why();
  const Request request = MessageRequest(0x60606001, 0);
  auto pending = SendAsync(session(), service(), request.Enciphered());
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(MotifFunctions(window), kMwmFuncMove | kMwmFuncClose);
  EXPECT_TRUE(WindowManager::Close(window));
  const std::vector<u8> plain = request.Decipher(pending.get());
  EXPECT_EQ(Get(plain.data(), 0), 5u);
  EXPECT_EQ(Get(plain.data(), kOffButton), 0x5A5A5A5Au);
}

// Command 2 while the asynchronous dialog still waits before its window: the
// dialog's thread is let finish before it is deleted (AddressSanitizer in
// the service), and no window stays open.
TEST_F(DialogSession, TerminateDuringTheWaitLeavesNoWindow) {
  for (int round = 0; round < 3; ++round) {
    // With the asynchronous flag set, the service answers 4 at once, which leaves the session free
    // to send command 2 while the dialog is still starting.
    const Request request = MessageRequest(0, 1, 1);
    const std::vector<u8> started = session().Send(request.Enciphered());
    ASSERT_EQ(started.size(), kBlock);
    EXPECT_EQ(Get(started.data(), 0), 4u);
    const std::vector<u8> ended = session().Send(Request(2, 0).Enciphered());
    ASSERT_EQ(ended.size(), kBlock);
    EXPECT_EQ(Get(ended.data(), 0), 2u);
    // Checked without waiting: no window may be left by the time command 2 is answered.
    EXPECT_TRUE(WindowsOf(service().pid()).empty()) << "round " << round;
  }
  // The service serves on: the next dialog shows and answers.
  const Request request = MessageRequest(0, 2);
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  EXPECT_EQ(Get(request.Decipher(pending.get()).data(), 0), 2u);
}

}  // namespace
