// The change-PIN, new-PIN and unblock dialogs in the test's process: each
// runs on a thread of its own under the test's X server, the test types into
// it with xdotool and reads its widgets (texts, visibility, focus) by their
// builder ids.
#include <gtk/gtk.h>

#include "CConfig.h"
#include "DialogServiceFixture.h"
#include "GUIchangepin.h"
#include "GUIgetpinconfirm.h"
#include "GUIunblock.h"

// Last: it brings Xlib, whose macros would clash with other names.
#include "InProcessDialog.h"

namespace {

using namespace dlgtest;

using PinDialog = DialogInProcess;

// Drives three PIN dialogs through real key events and compares the answer block with what was
// typed. A test builds a request block, starts the dialog with it and waits for its window, then
// works on the widgets while the dialog runs on its own thread. Keys arrive asynchronously, so
// tests wait for an entry's character counter before they press Return or judge the state, and
// direct GTK calls are made under GdkLock. Field offsets belong to the command: here the length
// limits are at 316 and 320, while the other two requests start theirs at 312.
Request ChangePinRequest(u32 command = 0x10005, u32 pinType = 1) {
  Request request(command, 0);
  request.Body(312, pinType);
  request.Body(316, 6);
  request.Body(320, 16);
  return request;
}

TEST_F(PinDialog, ChangePinRefusesAWeakPinThenAnswersAGoodOne) {
  Start<GUIchangepin>(ChangePinRequest());
  ASSERT_TRUE(WaitShown("changepin_window"));
  EXPECT_EQ(LabelText("changepin_old_pos"), TableText(0x00210081));
  EXPECT_EQ(LabelText("changepin_confirm_pos"), TableText(0x00210084));
  // The tabs move the focus from the old PIN to the new one and on to the confirmation, so one
  // xdotool call fills all three entries.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "k1m2n3\t123456\t123456"}), 0);
  // The confirmation is typed last, so its count of 6 means that the earlier keys have been
  // handled too.
  ASSERT_TRUE(CounterShows("changepin_count_confirm", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(ShowsText("changepin_error_tips", 0x21008a)) << LabelText("changepin_error_tips");
  // A refusal clears the new PIN and its confirmation but keeps the old PIN, and puts the focus on
  // the new PIN. The second round below relies on this: it types two texts, not three.
  EXPECT_EQ(EntryText("changepin_newpin"), "");
  EXPECT_EQ(EntryText("changepin_confirm"), "");
  EXPECT_EQ(EntryText("changepin_oldpin"), "k1m2n3");
  EXPECT_TRUE(Focused("changepin_window", "changepin_newpin"));
  EXPECT_EQ(dialog_->IsFinished(), 0u);
  EXPECT_FALSE(Screenshot(xid_, "changepin_weak.png").empty());

  ASSERT_EQ(Xdotool({"type", "--delay", "20", "a1b2c3\ta1b2c3"}), 0);
  ASSERT_TRUE(CounterShows("changepin_count_confirm", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  // The first word is the outcome: 2 after OK, where a dialog stopped from outside answers 5.
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Field(answer, 324), "k1m2n3");
  // A length follows 33 bytes after the start of its PIN: 324 + 33 = 357 for the old one, 361 + 33
  // = 394 for the new one.
  EXPECT_EQ(Get(answer.data(), 357), 6u);
  EXPECT_EQ(Field(answer, 361), "a1b2c3");
  EXPECT_EQ(Get(answer.data(), 394), 6u);
}

TEST_F(PinDialog, ChangePinWithWeakPinsAllowedStillRefusesAMismatch) {
  // With the switch at 1 the run 123456 becomes acceptable, which the second round proves. The
  // comparison with the confirmation is not covered by the switch.
  Start<GUIchangepin>(ChangePinRequest(), TableWith(kCfgWeakPinAllowed, 1));
  ASSERT_TRUE(WaitShown("changepin_window"));
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "k1m2n3\t123456\t123457"}), 0);
  ASSERT_TRUE(CounterShows("changepin_count_confirm", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(ShowsText("changepin_error_tips", 0x210093)) << LabelText("changepin_error_tips");
  EXPECT_EQ(EntryText("changepin_newpin"), "");
  // The old PIN is still in its entry and the focus is back on the new PIN, so only the pair is
  // typed again.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "123456\t123456"}), 0);
  ASSERT_TRUE(CounterShows("changepin_count_confirm", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Field(answer, 361), "123456");
}

// OK waits for the minimum in every entry, and does nothing while a PIN
// exceeds the 32 bytes of its answer field.
TEST_F(PinDialog, ChangePinOkWaitsForLengthsThatFit) {
  Request request = ChangePinRequest();
  // With the usual maximum of 16 the entry would hold at most 16 of the two-byte characters used
  // below, 32 bytes, which still fit. Only a higher maximum lets 34 bytes reach OK.
  request.Body(320, 32);
  Start<GUIchangepin>(request);
  ASSERT_TRUE(WaitShown("changepin_window"));
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "k1m2n3\ta1b2c\ta1b2c"}), 0);
  ASSERT_TRUE(CounterShows("changepin_count_confirm", 5));
  {
    GdkLock lock;
    // Five characters are one short of the minimum of 6 set by ChangePinRequest.
    EXPECT_FALSE(gtk_widget_get_sensitive(FindWidget("changepin_idok")));
  }
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "\xC3\xA9";  // 17 characters, 34 bytes
  {
    GdkLock lock;
    gtk_entry_set_text(GTK_ENTRY(FindWidget("changepin_newpin")), wide.c_str());
    gtk_entry_set_text(GTK_ENTRY(FindWidget("changepin_confirm")), wide.c_str());
    // The activate signal runs its handlers before this call returns, so the checks below already
    // see the result, under the same lock.
    gtk_widget_activate(FindWidget("changepin_confirm"));
    EXPECT_TRUE(gtk_widget_get_visible(FindWidget("changepin_window"))) << "OK took 34 bytes";
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(FindWidget("changepin_error_tips"))), "");
  }
  EXPECT_EQ(dialog_->IsFinished(), 0u);
}

// The minimum is at 312 and the maximum at 316, four bytes lower than in the change-PIN request.
// The answer has the PIN at 320 and its length at 320 + 33 = 353.
Request NewPinRequest(u32 selector = 1) {
  Request request(0x10002, 0);
  request.Body(312, 6);
  request.Body(316, 16);
  request.Body(361, selector);
  return request;
}

TEST_F(PinDialog, NewPinRefusesAMismatchAndTakesSixIdenticalCharacters) {
  Start<GUIgetpinconfirm>(NewPinRequest());
  ASSERT_TRUE(WaitShown("getpinconfirm_window"));
  EXPECT_EQ(LabelText("getpinconfirm_pos1"), TableText(0x00210082));
  // The two texts differ in the last character only and mix letters with digits, so the mismatch
  // is the one reason to refuse them.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "a1b2c3\ta1b2c4"}), 0);
  ASSERT_TRUE(CounterShows("getpinconfirm_confirm_count", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  ASSERT_TRUE(ShowsText("getpinconfirm_error_tips", 0x210093))
      << LabelText("getpinconfirm_error_tips");
  EXPECT_EQ(EntryText("getpinconfirm_pin"), "");
  EXPECT_EQ(EntryText("getpinconfirm_pin_confirm"), "");
  EXPECT_TRUE(Focused("getpinconfirm_window", "getpinconfirm_pin"));
  EXPECT_FALSE(Screenshot(xid_, "getpinconfirm_mismatch.png").empty());

  // CPinValidater gives 777777 the result 5 with the built-in table, yet this dialog must take it:
  // a new PIN is held to its confirmation, not to that rule.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "777777\t777777"}), 0);
  ASSERT_TRUE(CounterShows("getpinconfirm_confirm_count", 6));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Field(answer, 320), "777777");
  EXPECT_EQ(Get(answer.data(), 353), 6u);
}

TEST_F(PinDialog, NewPinSelectorTwoHasNoTitle) {
  // The empty title expected below rests on this item being absent. If the table gains it, the
  // test stops here with the reason instead of failing on the title.
  ASSERT_EQ(TableText(0x00210106), "") << "the table now holds the title item";
  Start<GUIgetpinconfirm>(NewPinRequest(2));
  ASSERT_TRUE(WaitShown("getpinconfirm_window"));
  GdkLock lock;
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(FindWidget("getpinconfirm_window"))), "");
}

TEST_F(PinDialog, NewPinStoppedBeforeItsWindowClosesOnceShown) {
  // The last argument asks for the stop before the window exists. The test does not wait for the
  // window, since the dialog has to close without any input.
  Start<GUIgetpinconfirm>(NewPinRequest(), {}, true);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 5u);
  EXPECT_EQ(dialog_->IsFinished(), 1u);
}

// The administrator PIN's own limits (394/398) when the request has them.
TEST_F(PinDialog, UnblockShowsOneEntryAndWaitsForTheMinimum) {
  Request request(0x10007, 0);
  request.Body(312, 4);
  request.Body(316, 7);
  // The two ranges do not overlap, 4 to 7 for the user PIN and 8 to 16 for the administrator's, so
  // a dialog that used the wrong pair would enable OK at seven characters and never take an
  // eighth.
  request.Body(394, 8);
  request.Body(398, 16);
  Start<GUIunblock>(request);
  ASSERT_TRUE(WaitShown("unblock_window"));
  EXPECT_TRUE(Visible("unblock_so_pin"));
  EXPECT_TRUE(Visible("unblock_stc_pos1"));
  EXPECT_FALSE(Visible("unblock_usr_pin"));
  EXPECT_FALSE(Visible("unblock_stc_pos2"));
  EXPECT_FALSE(Visible("unblock_count_tip_usr"));
  EXPECT_EQ(LabelText("unblock_stc_pos1"), TableText(0x00210080));
  {
    GdkLock lock;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(FindWidget("unblock_window"))),
              TableText(0x0021007B));
  }
  // Seven characters and Enter: nothing; the eighth character is counted
  // after the Enter was handled.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "Adm1n#7"}), 0);
  ASSERT_TRUE(CounterShows("unblock_count_tip_so", 7));
  {
    GdkLock lock;
    EXPECT_FALSE(gtk_widget_get_sensitive(FindWidget("unblock_idok")));
  }
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  ASSERT_EQ(Xdotool({"type", "q"}), 0);
  ASSERT_TRUE(CounterShows("unblock_count_tip_so", 8));
  EXPECT_EQ(dialog_->IsFinished(), 0u) << "Enter sent a PIN shorter than the minimum";
  EXPECT_FALSE(Screenshot(xid_, "unblock.png").empty());
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Field(answer, 320), "Adm1n#7q");
  EXPECT_EQ(Get(answer.data(), 353), 8u);
}

// A request without the administrator PIN's limits: the user PIN's (312/316)
// apply to the entry.
TEST_F(PinDialog, UnblockWithoutAdministratorLimitsTakesTheUserLimits) {
  Request request(0x10007, 0);
  request.Body(312, 6);
  request.Body(316, 8);
  Start<GUIunblock>(request);
  ASSERT_TRUE(WaitShown("unblock_window"));
  // Five characters against a minimum of 6: the Return that follows must send nothing.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "Adm1n"}), 0);
  ASSERT_TRUE(CounterShows("unblock_count_tip_so", 5));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  // Past the maximum of 8 the entry takes nothing more.
  ASSERT_EQ(Xdotool({"type", "--delay", "20", "#7q9Z"}), 0);
  // The entry already holds Adm1n plus #7q, 5 + 3 = 8 characters, and has dropped 9 and Z. This
  // separate key must be dropped as well, and the answer below shows which eight were kept.
  ASSERT_EQ(Xdotool({"type", "x"}), 0);
  ASSERT_TRUE(CounterShows("unblock_count_tip_so", 8));
  EXPECT_EQ(dialog_->IsFinished(), 0u) << "Enter sent a PIN shorter than the minimum";
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(Field(answer, 320), "Adm1n#7q");
  EXPECT_EQ(Get(answer.data(), 353), 8u);
}

}  // namespace
