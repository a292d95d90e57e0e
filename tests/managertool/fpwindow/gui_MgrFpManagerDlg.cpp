// The fingerprint manager window on the test's X server with a virtual token
// whose fingerprint sensor the test drives, through the staged token library
// and the headless answerer in the dialog service's place: registering a
// finger through the enrolment's progress touches, verifying with the
// enrolled and with a wrong finger, deleting one finger and all, unblocking,
// a token removed under the window, and a token whose list the library
// refuses. The token's own list (SlotFpEnum, SlotFpGetAlias) is the
// independent check of each action; a screenshot shows two enrolled fingers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvMgrFpManagerDlg.h"
#include "MgrDialogFixture.h"
#include "MgrThreadRuns.h"
#include "MgrUiDesktop.h"
#include "VtWire.h"

namespace {

using korvane::CRef;
using korvane::IConfig;
using korvane::IManagerFactory;

constexpr u32 kFpUser = 6;
constexpr u32 kCmdUpdate = 1, kCmdConfirm = 0x10004;
constexpr u32 kMsgFpRegister = 9, kMsgFpUnregister = 10, kMsgFpVerify = 11, kMsgFpUnblock = 12;
constexpr u32 kWrongFinger = 0xE06163CFu;
constexpr u32 kFingerTriesLeft = 0xE0603015u;
constexpr u32 kFingerTries = 5;

using Prompt = std::pair<u32, u32>;

class FpWindow : public mgrtest::MgrDialogTest {
 protected:
  FpWindow() { token_.model = "fingertoken"; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MgrDialogTest::SetUp());
    ASSERT_TRUE(mgrtest::StartGtk());
    mgrtest::UseBuildResources();
    config_ = IManagerFactory::GetInstance()->CreateConfig(1);
    window_ = new CFpManagerDlg(config_, nullptr);
    window_->AddRef();
  }

  void TearDown() override {
    if (window_) {
      // A task still in a dialog (a failed test's script ran short) ends
      // once the dialog service is gone.
      if (!window_->IsIdle()) answerer_.reset();
      if (window_->GetWindow()) gtk_widget_destroy(window_->GetWindow());
      mgrtest::Settle();
      window_->Release();
    }
    if (config_) config_->Release();
    MgrDialogTest::TearDown();
  }

  // Attaches the token's device and shows the window as the main window does.
  void Open() {
    window_->ResetDevice(device);
    ASSERT_EQ(window_->DoModal(0), 1u);
    ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(window_->GetWindow()); }));
  }

  void Sensor(vt::VtSensorEvent event, u32 times = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event), times),
              0);
  }

  GtkWidget* Widget(const char* id) {
    return GTK_WIDGET(gtk_builder_get_object(window_->GetBuilder(), id));
  }

  // Clicks a button as the user does and turns the GTK loop until the
  // worker has run the task and the timer has redrawn and hidden the blocker.
  void Click(const char* id) {
    GtkWidget* blocker = window_->GetBlocker().GetWindow();
    ASSERT_NE(blocker, nullptr);
    gtk_button_clicked(GTK_BUTTON(Widget(id)));
    EXPECT_TRUE(gtk_widget_get_visible(blocker)) << "the blocker holds the user back";
    ASSERT_TRUE(mgrtest::PumpUntil([&] {
      return !window_->IsRequestPending() && window_->IsIdle() && !window_->IsRenewPending() &&
             !gtk_widget_get_visible(blocker);
    })) << id;
  }

  // The fingers the token lists for the user's fingerprint PIN.
  std::vector<u8> TokenFingers() {
    u8 ids[16] = {};
    u32 count = sizeof ids;
    EXPECT_EQ(SlotFpEnum(slot_, kFpUser, ids, &count), 0u);
    return std::vector<u8>(ids, ids + count);
  }
  std::string TokenAlias(u32 finger) {
    char alias[17] = {};
    u32 length = sizeof alias;
    if (SlotFpGetAlias(slot_, kFpUser, finger, alias, &length) != 0) return "<none>";
    return alias;
  }

  std::string Tip(const char* id) {
    GtkTooltipsData* data = gtk_tooltips_data_get(Widget(id));
    return data != nullptr && data->tip_text != nullptr ? data->tip_text : "<none>";
  }
  std::string Label(const char* id) { return gtk_label_get_text(GTK_LABEL(Widget(id))); }
  bool Enabled(const char* id) { return gtk_widget_is_sensitive(Widget(id)) == TRUE; }

  // The finger button's picture equals the resource's pixels.
  bool ShowsPicture(const char* button, const char* resource) {
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(Widget(button)));
    if (image == nullptr || !GTK_IS_IMAGE(image)) return false;
    GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
    GdkPixbuf* expected =
        gdk_pixbuf_new_from_file((std::string(KV_MGR_RES_DIR) + "/" + resource).c_str(), nullptr);
    bool same = shown != nullptr && expected != nullptr &&
                gdk_pixbuf_get_width(shown) == gdk_pixbuf_get_width(expected) &&
                gdk_pixbuf_get_height(shown) == gdk_pixbuf_get_height(expected) &&
                gdk_pixbuf_get_rowstride(shown) == gdk_pixbuf_get_rowstride(expected) &&
                gdk_pixbuf_get_n_channels(shown) == gdk_pixbuf_get_n_channels(expected);
    if (same) {
      const size_t bytes = static_cast<size_t>(gdk_pixbuf_get_rowstride(shown)) *
                           static_cast<size_t>(gdk_pixbuf_get_height(shown) - 1);
      same = std::memcmp(gdk_pixbuf_get_pixels(shown), gdk_pixbuf_get_pixels(expected), bytes) == 0;
    }
    if (expected) g_object_unref(expected);
    return same;
  }

  // The answerer takes the script's lines in order, one per dialog: the
  // answers of each action follow those of the actions before.
  void Answer(const std::string& lines) {
    script_ += lines;
    Script(script_);
  }

  // The library keeps a verified PIN for the next action: forgotten, each
  // action asks for it again.
  void ForgetPin() { ASSERT_EQ(SlotCachePinClr(slot_), 0u); }

  // Enrols a finger through its button: the verification dialog of the
  // PIN type to verify, the enrolment's dialog through the sensor's touches,
  // and the result message.
  void Register(const char* button, u32 touches) {
    ForgetPin();
    Answer("pin " + mgrtest::kUser + "\nok hold\nbutton 0\n");
    if (touches > 0) {
      ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kProgress, touches));
    }
    ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kEnrolledFinger));
    ASSERT_NO_FATAL_FAILURE(Click(button));
  }

  std::string Dump() {
    std::string out = "dialogs:";
    for (u32 d : Dialogs()) out += " " + std::to_string(d);
    out += " prompts:";
    for (const Prompt& p : Prompts()) out += " " + std::to_string(p.first) + "/" + std::to_string(p.second);
    std::ifstream in(dir_.Path("log"));
    for (std::string line; std::getline(in, line);) out += "\n  " + line.substr(0, 160);
    return out;
  }

  std::string script_;
  IConfig* config_ = nullptr;
  CFpManagerDlg* window_ = nullptr;
};

TEST_F(FpWindow, AnEmptyTokenShowsNoMarksDisabledActionsAndZeroCounters) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (u32 finger = 1; finger <= 10; ++finger) {
    const std::string id = "BUTTON_FP" + std::to_string(finger);
    EXPECT_TRUE(ShowsPicture(id.c_str(), "FP_NONE.bmp")) << id;
  }
  for (const char* id : {"BUTTON_DEL_ALL_FINGER_PRINT", "BUTTON_VERIFY_FINGER_PRINT",
                         "BUTTON_UNLOCK_FINGER_PRINT"})
    EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_EQ(Label("MAX_RETRY_TEXT"), "0");
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), "0");
  EXPECT_TRUE(Requests().empty()) << "showing the window asks the user nothing";
}

TEST_F(FpWindow, RegisteringShowsTheProgressAndMarksTheFingerOnWindowAndToken) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP3", 2));
  std::vector<u32> updates;
  for (const auto& block : Requests())
    if (kvui::ReadU32(block, 4) == kCmdUpdate) updates.push_back(kvui::ReadU32(block, mgrtest::kBody + 12));
  EXPECT_EQ(updates, (std::vector<u32>{0xE1, 0xE1})) << "one refresh per touch; " << Dump();
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpRegister})) << Dump();
  EXPECT_EQ(TokenFingers(), std::vector<u8>{2});
  EXPECT_EQ(TokenAlias(2), "Finger3");
  EXPECT_TRUE(window_->IsRegistered(2));
  EXPECT_EQ(window_->GetAlias(2), "Finger3");
  EXPECT_TRUE(ShowsPicture("BUTTON_FP3", "FP_SUCCESS.bmp"));
  EXPECT_TRUE(ShowsPicture("BUTTON_FP4", "FP_NONE.bmp"));
  EXPECT_NE(Tip("BUTTON_FP3").find("Finger3"), std::string::npos) << Tip("BUTTON_FP3");
  EXPECT_EQ(Tip("BUTTON_FP4").find("Finger"), std::string::npos) << Tip("BUTTON_FP4");
  EXPECT_NE(Tip("BUTTON_FP4"), Tip("BUTTON_FP3"));
  for (const char* id : {"BUTTON_DEL_ALL_FINGER_PRINT", "BUTTON_VERIFY_FINGER_PRINT",
                         "BUTTON_UNLOCK_FINGER_PRINT"})
    EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_EQ(Label("MAX_RETRY_TEXT"), std::to_string(kFingerTries));
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), std::to_string(kFingerTries));

  // A second finger; the window with both is captured.
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP7", 0));
  EXPECT_EQ(TokenFingers(), (std::vector<u8>{2, 6})) << Dump();
  EXPECT_EQ(TokenAlias(6), "Finger7");
  EXPECT_TRUE(ShowsPicture("BUTTON_FP7", "FP_SUCCESS.bmp"));
  EXPECT_FALSE(mgrtest::Capture(window_->GetWindow(), "fp_manager_two_fingers.png").empty());
}

TEST_F(FpWindow, VerifyingWithTheEnrolledAndAWrongFingerShowsTheirResults) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP1", 0));
  const size_t before = Prompts().size();

  Answer("ok hold\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kEnrolledFinger));
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_VERIFY_FINGER_PRINT"));
  ASSERT_EQ(Prompts().size(), before + 1) << Dump();
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpVerify}));
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), std::to_string(kFingerTries));

  // A wrong finger: the library's wrong-finger message, whose close ends the
  // verification, then the window's result message; one try less.
  Answer("ok hold\nbutton 0\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kWrongFinger));
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_VERIFY_FINGER_PRINT"));
  EXPECT_EQ(Prompts().back().second, kMsgFpVerify) << Dump();
  EXPECT_NE(Prompts().back().first, 0u) << Dump();
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), std::to_string(kFingerTries - 1));
  EXPECT_EQ(TriesLeft(kFpUser), kFingerTries - 1);
}

TEST_F(FpWindow, ClickingARegisteredFingerDeletesItAndDeleteAllEmptiesTheToken) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP3", 0));
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP9", 0));
  ASSERT_EQ(TokenFingers(), (std::vector<u8>{2, 8}));

  ForgetPin();
  Answer("pin " + mgrtest::kUser + "\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_FP3"));
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpUnregister})) << Dump();
  EXPECT_EQ(TokenFingers(), std::vector<u8>{8});
  EXPECT_FALSE(window_->IsRegistered(2));
  EXPECT_TRUE(ShowsPicture("BUTTON_FP3", "FP_NONE.bmp"));

  // Clicked again, the free finger is registered anew under its alias.
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP3", 0));
  EXPECT_EQ(TokenAlias(2), "Finger3");

  ForgetPin();
  Answer("pin " + mgrtest::kUser + "\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_DEL_ALL_FINGER_PRINT"));
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpUnregister})) << Dump();
  EXPECT_EQ(TokenFingers(), std::vector<u8>{});
  EXPECT_FALSE(Enabled("BUTTON_VERIFY_FINGER_PRINT"));
  EXPECT_EQ(Label("MAX_RETRY_TEXT"), "0");
}

TEST_F(FpWindow, UnblockingRefusesAFingerWithTriesAndVerifiesOnceItIsBlocked) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP2", 0));

  // Tries left: only the message that the fingerprint is not blocked.
  size_t dialogs = Dialogs().size();
  Answer("button 0\n");
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_UNLOCK_FINGER_PRINT"));
  EXPECT_EQ(Prompts().back(), (Prompt{kFingerTriesLeft, kMsgFpUnblock})) << Dump();
  EXPECT_EQ(Dialogs().size(), dialogs + 1) << "no PIN dialog; " << Dump();

  // Blocked: the verification of the PIN to verify, then the success message.
  // Blocked through the window: each wrong finger but the last is followed by
  // the library's wrong-finger message, then the window's result.
  for (u32 i = 0; i < kFingerTries; ++i) {
    Answer(i + 1 < kFingerTries ? "ok hold\nbutton 0\nbutton 0\n" : "ok hold\nbutton 0\n");
    ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kWrongFinger));
    ASSERT_NO_FATAL_FAILURE(Click("BUTTON_VERIFY_FINGER_PRINT"));
  }
  ASSERT_EQ(TriesLeft(kFpUser), 0u);
  ForgetPin();
  Answer("pin " + mgrtest::kUser + "\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_UNLOCK_FINGER_PRINT"));
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpUnblock})) << Dump();
  // Unblocked: the tries are back and the enrolled finger is taken again.
  EXPECT_EQ(TriesLeft(kFpUser), kFingerTries);
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), std::to_string(kFingerTries));
  Answer("ok hold\nbutton 0\n");
  ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kEnrolledFinger));
  ASSERT_NO_FATAL_FAILURE(Click("BUTTON_VERIFY_FINGER_PRINT"));
  EXPECT_EQ(Prompts().back(), (Prompt{0, kMsgFpVerify})) << Dump();
  EXPECT_EQ(Label("REMAINDE_TIMES_TEXT"), std::to_string(kFingerTries));
}

TEST_F(FpWindow, TheAttachedTokensRemovalClosesTheWindowAnotherTokensDoesNot) {
  ASSERT_NO_FATAL_FAILURE(Open());
  korvane::ICryptDevice* other = IManagerFactory::GetInstance()->CreateDevice(slot_, nullptr);
  ASSERT_NE(other, nullptr);
  // The broadcast hands one reference to the handler, which releases it.
  other->AddRef();
  EXPECT_EQ(window_->HandleEvent(korvane::kDeviceEventRemoved, other), 0u);
  EXPECT_TRUE(window_->IsAttached());
  device->AddRef();
  EXPECT_EQ(window_->HandleEvent(korvane::kDeviceEventArrived, device), 0u);
  EXPECT_TRUE(window_->IsAttached());
  device->AddRef();
  EXPECT_EQ(window_->HandleEvent(korvane::kDeviceEventRemoved, device), 0u);
  EXPECT_FALSE(window_->IsAttached());
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return !gtk_widget_get_visible(window_->GetWindow()); }));
  EXPECT_EQ(other->Release(), 0);
}

TEST_F(FpWindow, RequestsMadeWhileATaskRunsFollowTheFixedOrderEachOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP1", 0));
  const size_t dialogs = Dialogs().size(), prompts = Prompts().size();

  // The enrolment of finger 2 waits at the sensor while unblock and then
  // verify are asked for.
  ForgetPin();
  Answer("pin " + mgrtest::kUser + "\nok hold\nbutton 0\nok hold\nbutton 0\nbutton 0\n");
  GtkWidget* blocker = window_->GetBlocker().GetWindow();
  gtk_button_clicked(GTK_BUTTON(Widget("BUTTON_FP2")));
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return Dialogs().size() == dialogs + 2; })) << Dump();
  EXPECT_EQ(Dialogs().back(), kCmdConfirm);
  gtk_button_clicked(GTK_BUTTON(Widget("BUTTON_UNLOCK_FINGER_PRINT")));
  gtk_button_clicked(GTK_BUTTON(Widget("BUTTON_VERIFY_FINGER_PRINT")));
  ASSERT_NO_FATAL_FAILURE(Sensor(vt::VtSensorEvent::kEnrolledFinger, 2));
  ASSERT_TRUE(mgrtest::PumpUntil([&] {
    return !window_->IsRequestPending() && window_->IsIdle() && !window_->IsRenewPending() &&
             !gtk_widget_get_visible(blocker);
  })) << Dump();
  const std::vector<Prompt> all = Prompts();
  ASSERT_EQ(all.size(), prompts + 3) << Dump();
  EXPECT_EQ(all[prompts], (Prompt{0, kMsgFpRegister}));
  EXPECT_EQ(all[prompts + 1], (Prompt{0, kMsgFpVerify}));
  EXPECT_EQ(all[prompts + 2], (Prompt{kFingerTriesLeft, kMsgFpUnblock}));
  EXPECT_EQ(TokenFingers(), (std::vector<u8>{0, 1}));
}

// The worker sleeps while nothing is clicked: across ticks of the shown
// window's timer it does not run. A click still wakes it to run its task,
// after which it sleeps again.
TEST_F(FpWindow, IdleWorkerSleepsUntilAClickComes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const pid_t worker = mgrtest::AwaitThreadNamed(CFpManagerDlg::kWorkerName);
  ASSERT_NE(worker, 0);
  EXPECT_TRUE(mgrtest::SleepsAcrossTicks(worker)) << "the idle worker";
  ASSERT_NO_FATAL_FAILURE(Register("BUTTON_FP1", 0));
  EXPECT_EQ(TokenFingers(), (std::vector<u8>{0}));
  EXPECT_TRUE(mgrtest::SleepsAcrossTicks(worker)) << "the worker after its task";
}

TEST_F(FpWindow, ClosingHidesTheWindowAndDropsTheTokenUntilTheNextShowing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window_->GetWindow()->window));
  gtk_main_do_event(event);
  gdk_event_free(event);
  ASSERT_NE(window_->GetWindow(), nullptr) << "the widgets stay";
  EXPECT_FALSE(gtk_widget_get_visible(window_->GetWindow()));
  EXPECT_FALSE(window_->IsAttached());
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_TRUE(window_->IsAttached());
  EXPECT_TRUE(ShowsPicture("BUTTON_FP1", "FP_NONE.bmp"));
}

TEST_F(FpWindow, ShowingAgainKeepsTheTipsOfTheFirstShowing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  GtkTooltipsData* first = gtk_tooltips_data_get(Widget("BUTTON_FP1"));
  ASSERT_NE(first, nullptr);
  GtkTooltips* group = first->tooltips;
  ASSERT_EQ(window_->DoDelete(), 1u);
  ASSERT_NO_FATAL_FAILURE(Open());
  GtkTooltipsData* again = gtk_tooltips_data_get(Widget("BUTTON_FP1"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->tooltips, group) << "each showing made (and leaked) new tips";
}

TEST_F(FpWindow, MessagesComeFromTheConfigurationWithTheUnknownCaseNumbered) {
  EXPECT_EQ(window_->GetMessage(kFpCaseUnsupported), "Unsupported device!");
  EXPECT_EQ(window_->GetMessage(99), "Unknown error, error code: 0x00000063!");
  EXPECT_EQ(window_->GetMessage(1), "") << "a case whose text the configuration lacks";
}

// A token without a sensor, on which the library refuses the list.
class FpWindowUnsupported : public FpWindow {
 protected:
  FpWindowUnsupported() { token_.model = "token"; }
};

gboolean CloseMessage(gpointer data) {
  std::string* seen = static_cast<std::string*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      dialog = GTK_WIDGET(w->data);
  g_list_free(windows);
  if (dialog == nullptr) return TRUE;
  gchar* secondary = nullptr;
  g_object_get(dialog, "secondary-text", &secondary, nullptr);
  *seen = std::string(gtk_window_get_title(GTK_WINDOW(dialog))) + "|" + (secondary ? secondary : "");
  g_free(secondary);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return FALSE;
}

TEST_F(FpWindowUnsupported, ShowsUnsupportedDeviceAndStaysClosed) {
  window_->ResetDevice(device);
  std::string seen;
  const guint poll = g_timeout_add(20, CloseMessage, &seen);
  EXPECT_EQ(window_->DoModal(0), 0u);
  if (seen.empty()) (void)g_source_remove(poll);
  EXPECT_EQ(seen, "Message|Unsupported device!");
  EXPECT_FALSE(gtk_widget_get_visible(window_->GetWindow()));
}

}  // namespace
