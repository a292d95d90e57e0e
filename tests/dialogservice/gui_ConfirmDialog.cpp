// The confirmation dialog: its texts, countdown and updates in the test's
// process, its asynchronous life through the service as a client sees it.
#include <sys/wait.h>
#include <unistd.h>

#include "GUIconfirm.h"
// Last: it brings Xlib, whose macros would clash with other names.
#include "InProcessDialog.h"

namespace {

using namespace dlgtest;

// The in-process tests start the dialog on a block from ConfirmRequest and read its labels,
// calling entry_callback for ticks of their own; where a tick must not come by itself, a LoopGate
// holds the loop. The session tests send the same block as an asynchronous request, which is
// answered at once with status 4, and then poll with command 3, update with command 1 or terminate
// with command 2. A poll returns the block the dialog holds now, so it must be deciphered with the
// request that block came from: the first one, or the latest update.
constexpr u32 kOffKind = 312, kOffClosable = 316, kOffNumber = 324, kOffCountdown = 3412;

Request ConfirmRequest(u32 kind, u32 number, u32 start, u32 closable = 1) {
  Request request(0x10004, 1);
  request.Body(kOffKind, kind);
  request.Body(kOffClosable, closable);
  request.Body(kOffNumber, number);
  request.Body(kOffCountdown, start);
  return request;
}

// Gives the text a label should show: the first "%d" becomes the number, and a text without one
// stays as it is.
std::string WithNumber(u32 item, u32 number) {
  std::string text = TableText(item);
  const size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

class ConfirmInProcess : public DialogInProcess {
 protected:
  GUIconfirm* Start(const Request& request) { return DialogInProcess::Start<GUIconfirm>(request); }
  std::string Countdown() { return LabelText("confirm_remaincounts"); }
};

TEST_F(ConfirmInProcess, CountdownShowsStartLessOneAndStopsAtZero) {
  // The loop held at its first turn: the window is built, no tick has run.
  LoopGate gate;
  // The gate has to be held before Start; otherwise the timer could count on before the first text
  // is read.
  gate.Hold();
  GUIconfirm* confirm = Start(ConfirmRequest(3, 5, 3));
  ASSERT_TRUE(gate.WaitHeld());
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 2));
  EXPECT_EQ(LabelText("confirm_tips"), WithNumber(0x0021006F, 5));
  gate.Release();
  ASSERT_TRUE(WaitShown("confirm_window"));
  // From here the dialog's own timer counts from 2 down to 0, with no help from the test.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return Countdown() == WithNumber(0x00210077, 0); }))
      << Countdown();
  // Further ticks keep 0.
  for (int i = 0; i < 3; ++i) GUIconfirm::entry_callback(confirm);
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 0));
  GdkLock lock;
  GtkWidget* window = FindWidget("confirm_window");
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window)), TableText(0x0021009C));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(window)));
  GdkPixbuf* picture = gtk_image_get_pixbuf(GTK_IMAGE(FindWidget("confirm_image2")));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 200);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 100);
}

// Start less one would fall below zero here, which in a u32 is 4294967295; the label must show 0,
// both at first and after a tick.
TEST_F(ConfirmInProcess, StartOfZeroShowsZero) {
  GUIconfirm* confirm = Start(ConfirmRequest(9, 0, 0));
  ASSERT_TRUE(WaitShown("confirm_window"));
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 0));
  GUIconfirm::entry_callback(confirm);
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 0));
}

TEST_F(ConfirmInProcess, KindsWithoutTextKeepTheBuilderText) {
  Start(ConfirmRequest(0, 0, 30));
  ASSERT_TRUE(WaitShown("confirm_window"));
  EXPECT_EQ(LabelText("confirm_tips"), "请在 QKey 上确认本次操作。");
  GdkLock lock;
  EXPECT_GT(gtk_label_get_width_chars(GTK_LABEL(FindWidget("confirm_tips"))), 0);
}

TEST_F(ConfirmInProcess, FingerprintKindShowsItsPictureAndUpdates) {
  GUIconfirm* confirm = Start(ConfirmRequest(16, 2, 30));
  ASSERT_TRUE(WaitShown("confirm_window"));
  // This text is put together from two table items with the number and a line break between them,
  // not by filling in a "%d".
  EXPECT_EQ(LabelText("confirm_tips"), TableText(0x00210120) + "2\n" + TableText(0x00210122));
  {
    GdkLock lock;
    GdkPixbuf* picture = gtk_image_get_pixbuf(GTK_IMAGE(FindWidget("confirm_image2")));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 200);
  }
  // A wrong-PIN result: the item the table lacks empties the text, and the
  // countdown starts again from the update's value. The loop is held, so
  // the only ticks are the test's own.
  LoopGate gate;
  gate.Hold();
  // Hold only asks for the stop; the updates wait until the loop has really reached the gate.
  ASSERT_TRUE(gate.WaitHeld());
  Request wrong = ConfirmRequest(15, 0xE06163CF, 7);
  EXPECT_EQ(confirm->update(wrong.block, kBlock), 0u);
  EXPECT_EQ(LabelText("confirm_tips"), "");
  GUIconfirm::entry_callback(confirm);
  // After an update the first tick shows the value itself, 7, whereas a newly started dialog shows
  // start less one.
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 7));
  // Another kind changes the block only.
  Request other = ConfirmRequest(3, 9, 50);
  other.Body(2000, 0xC0FFEE);
  EXPECT_EQ(confirm->update(other.block, kBlock), 0u);
  EXPECT_EQ(LabelText("confirm_tips"), "");
  GUIconfirm::entry_callback(confirm);
  // The countdown goes on from 7 to 6; the 50 in the second update is not taken over.
  EXPECT_EQ(Countdown(), WithNumber(0x00210077, 6));
  gate.Release();
  std::vector<u8> block(kBlock);
  u32 length = kBlock;
  ASSERT_EQ(confirm->GetResponse(block.data(), &length), 0u);
  // The marker at 2000 came only with the second update, so its block was stored although the
  // label and countdown ignored it.
  EXPECT_EQ(Get(block.data(), 2000), 0xC0FFEEu);
  EXPECT_EQ(Get(block.data(), 0), 5u) << "the dialog's own status stays";
}

// Updates from another thread while the countdown runs: the GDK lock keeps
// the label and the block whole (AddressSanitizer watches the buffers).
TEST_F(ConfirmInProcess, UpdatesMeetTheTimer) {
  GUIconfirm* confirm = Start(ConfirmRequest(15, 0xEA, 30));
  ASSERT_TRUE(WaitShown("confirm_window"));
  for (u32 i = 0; i < 200; ++i) {
    // Odd rounds send the number without a table text, even ones 0xEB. The last round is 199, so
    // the label must end up empty.
    Request update = ConfirmRequest(15, i % 2 ? 0xE06163CF : 0xEB, i);
    ASSERT_EQ(confirm->update(update.block, kBlock), 0u);
    // At rounds 0, 50, 100 and 150 this thread adds a tick of its own to those of the timer.
    if (i % 50 == 0) GUIconfirm::entry_callback(confirm);
  }
  EXPECT_EQ(LabelText("confirm_tips"), "");
}

// Through the service.
Request Poll() { return Request(3, 0); }

// The key is the request whose block the dialog holds, not the poll, which is made anew each time.
// The 99 stands for an answer of the wrong size and equals none of the statuses expected here.
u32 PollStatus(Session& session, const Request& key) {
  const std::vector<u8> answer = session.Send(Poll().Enciphered());
  if (answer.size() != kBlock) return 99;
  return Get(key.Decipher(answer).data(), 0);
}

TEST_F(DialogSession, ClosableWindowClosedByTheWindowManagerPollsClosed) {
  WindowManager openbox;
  ASSERT_TRUE(openbox.ok()) << openbox.why();
  const Request request = ConfirmRequest(3, 5, 30, 1);
  const std::vector<u8> started = session().Send(request.Enciphered());
  ASSERT_EQ(started.size(), kBlock);
  EXPECT_EQ(Get(started.data(), 0), 4u);
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(PollStatus(session(), request), 4u);
  EXPECT_EQ(MotifFunctions(window), kMwmFuncMove | kMwmFuncClose);
  EXPECT_TRUE(WindowManager::Close(window));
  u32 status = 0;
  // The close takes effect some time after it is asked for, so polls repeat until the status
  // leaves 4. A failed poll ends the wait too, with 99, and the check below then reports it.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return (status = PollStatus(session(), request)) != 4; }));
  EXPECT_EQ(status, 5u);
}

TEST_F(DialogSession, UnclosableWindowStaysUntilTerminated) {
  WindowManager openbox;
  ASSERT_TRUE(openbox.ok()) << openbox.why();
  const Request request = ConfirmRequest(7, 0, 30, 0);
  ASSERT_EQ(Get(session().Send(request.Enciphered()).data(), 0), 4u);
  const std::string window = WaitForWindow(service().pid());
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(MotifFunctions(window), kMwmFuncMove);
  ASSERT_TRUE(WindowManager::CloseThenMove(window));
  EXPECT_EQ(WindowsOf(service().pid()).size(), 1u);
  EXPECT_EQ(PollStatus(session(), request), 4u);
  const std::vector<u8> ended = session().Send(Request(2, 0).Enciphered());
  ASSERT_EQ(ended.size(), kBlock);
  EXPECT_EQ(Get(ended.data(), 0), 2u);
  // Looked at once, without waiting: the window must be gone by the time command 2 is answered.
  EXPECT_TRUE(WindowsOf(service().pid()).empty());
}

TEST_F(DialogSession, UpdateReplacesTheBlockThePollsReturn) {
  const Request request = ConfirmRequest(3, 5, 30);
  ASSERT_EQ(Get(session().Send(request.Enciphered()).data(), 0), 4u);
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  Request update(1, 0);
  update.Body(kOffKind, 3);
  update.Body(kOffNumber, 2);
  update.Body(kOffCountdown, 10);
  update.Body(2000, 0x600DF00D);
  const std::vector<u8> answer = session().Send(update.Enciphered());
  ASSERT_EQ(answer.size(), kBlock);
  // Status 2 here answers the update command itself; the dialog still runs, as the poll below
  // shows with 4.
  EXPECT_EQ(Get(update.Decipher(answer).data(), 0), 2u);
  // The polls return the update's block (enciphered under its nonce), with
  // the dialog's own status.
  const std::vector<u8> polled = session().Send(Poll().Enciphered());
  ASSERT_EQ(polled.size(), kBlock);
  const std::vector<u8> plain = update.Decipher(polled);
  EXPECT_EQ(Get(plain.data(), 0), 4u);
  EXPECT_EQ(Get(plain.data(), 2000), 0x600DF00Du);
  EXPECT_EQ(Get(plain.data(), kOffNumber), 2u);
  EXPECT_EQ(Get(session().Send(Request(2, 0).Enciphered()).data(), 0), 2u);
}

// Command 2 while the dialog still waits before its window (AddressSanitizer
// in the service): the thread is let finish, no window stays.
TEST_F(DialogSession, TerminateDuringTheWaitLeavesNoWindow) {
  for (int round = 0; round < 3; ++round) {
    const Request request = ConfirmRequest(7, 0, 30);
    ASSERT_EQ(Get(session().Send(request.Enciphered()).data(), 0), 4u);
    // Sent straight after the start is answered, with no wait for a window, so that it can meet
    // the dialog before it has one.
    const std::vector<u8> ended = session().Send(Request(2, 0).Enciphered());
    ASSERT_EQ(ended.size(), kBlock);
    EXPECT_EQ(Get(ended.data(), 0), 2u);
    EXPECT_TRUE(WindowsOf(service().pid()).empty()) << "round " << round;
  }
  // After three dialogs ended early, a fourth must still open its window, and command 2 must
  // remove that one as well.
  const Request request = ConfirmRequest(7, 0, 30);
  ASSERT_EQ(Get(session().Send(request.Enciphered()).data(), 0), 4u);
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  EXPECT_EQ(Get(session().Send(Request(2, 0).Enciphered()).data(), 0), 2u);
  EXPECT_TRUE(WindowsOf(service().pid()).empty());
}

}  // namespace
