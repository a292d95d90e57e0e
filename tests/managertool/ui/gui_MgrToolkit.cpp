// The window toolkit on the test's X server: building a window once from its
// definition, closing with and without keeping the widgets, the widget
// operations by id, scroll bars, message boxes, the tree view and showing
// asked from another thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KvMgrGladeSet.h"
#include "MgrUiDesktop.h"

namespace {

// A window that counts what the base calls on it.
class ProbeWindow : public CWindow {
 public:
  using CWindow::CWindow;
  // The tests read this count to tell a window that was really initialised from one that was
  // refused. It grows on each showing of kept widgets, so two DoModal calls on one window leave it
  // at 2.
  u32 OnInit() override {
    ++inits;
    return 1;
  }
  // The answer decides what a close does: 0 lets it go on to the window's destruction, anything
  // else keeps the widgets. In the keeping case the window must hide itself here, since the close
  // then changes nothing on screen. The hide uses 0 as its second argument because this runs on
  // the GTK thread.
  u32 DoDelete() override {
    ++deletes;
    if (keepWidgets == 0) return 0;
    (void)SetWindowShow(0, 0);
    return keepWidgets;
  }
  // Adds the count on top of the base's own handling, which must still run: the closing test
  // expects the window and builder pointers to be null afterwards.
  void DoDestroy() override {
    ++destroys;
    CWindow::DoDestroy();
  }
  // A non-zero answer keeps the window's timer running and 0 ends it, so a test picks the timer's
  // life through tickAnswer.
  u32 DoTimer() override {
    ++ticks;
    return tickAnswer;
  }
  // Opens up two protected members of the base, so that a test can see which parent was kept and
  // which GLib source the timer runs on.
  GtkWindow* Parent() const { return parent_; }
  u32 TimerSource() const { return timer_; }

  // keepWidgets is both the switch and the value that DoDelete answers. The defaults describe a
  // window that is destroyed on close and whose timer goes on.
  u32 keepWidgets = 0, tickAnswer = 1;
  int inits = 0, deletes = 0, destroys = 0, ticks = 0;
};

// The close button as GTK sees it: the delete event of the window.
void Close(GtkWidget* window) {
  // gdk_event_free drops a reference on the event's window, so the event takes one of its own
  // first. Without it the free would take away a reference that GTK still counts on. The widget
  // must be realized, as its GdkWindow is read here.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window->window));
  event->any.send_event = TRUE;
  // The event is dispatched at once, without a turn of the loop, so the window's answer is already
  // known on return. When no handler claims a delete event, GTK itself destroys the widget.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class MgrToolkit : public ::testing::Test {
 protected:
  // The order matters: GTK can open a display only after the X server is up. A failed ASSERT here
  // keeps the test body from running. The resource directory is set again for each test because
  // the key and value table test clears g_szExePath.
  void SetUp() override {
    ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
    ASSERT_TRUE(mgrtest::StartGtk()) << "GTK cannot open the test's display";
    mgrtest::UseBuildResources();
  }
  // Works off the events that destroyed windows leave behind, so the next test does not begin with
  // them pending.
  void TearDown() override { mgrtest::Settle(); }
  // Looks past the window's own methods into its builder, so a test can check the effect on the
  // real widget. The pointer is borrowed and is null for an unknown id; the window must have been
  // created first.
  static GtkWidget* Widget(CWindow& window, const char* id) {
    return GTK_WIDGET(gtk_builder_get_object(window.GetBuilder(), id));
  }
};

TEST_F(MgrToolkit, CreateRefusesIndicesOutsideTheTable) {
  // The table holds definitions 0 to 4, so 5 is the first index past its end, -1 lies just below
  // it and 100 far outside. The constructor takes each of them; the refusal comes from Create,
  // DoModal and Show, which leave no window behind.
  for (int index : {5, -1, 100}) {
    ProbeWindow window(index, nullptr);
    EXPECT_FALSE(window.Create(index, nullptr)) << index;
    EXPECT_FALSE(window.IsCreated()) << index;
    EXPECT_EQ(window.GetWindow(), nullptr) << index;
    EXPECT_EQ(window.DoModal(0), 0u) << index;
    EXPECT_EQ(window.Show(), 0u) << index;
    EXPECT_EQ(window.inits, 0) << "OnInit runs only on a built window";
  }
  CWindow unset;  // the default window has no definition
  EXPECT_EQ(unset.DoModal(0), 0u);
}

TEST_F(MgrToolkit, CreateBuildsOnceAndTakesANewParent) {
  // This window is built just to have a second GtkWindow that can serve as parent.
  CWindow owner(KV_GLADE_BLOCKER, nullptr);
  ASSERT_TRUE(owner.Create(KV_GLADE_BLOCKER, nullptr));
  GtkWindow* parent = GTK_WINDOW(owner.GetWindow());

  ProbeWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_TRUE(window.Create(KV_GLADE_MAIN, nullptr));
  GtkWidget* built = window.GetWindow();
  GtkBuilder* builder = window.GetBuilder();
  ASSERT_NE(built, nullptr);
  // A repeated Create succeeds but builds nothing. This one hands over a parent. The next asks for
  // another definition with a null parent, and neither the widgets nor the kept parent change.
  EXPECT_TRUE(window.Create(KV_GLADE_MAIN, parent));
  EXPECT_TRUE(window.Create(KV_GLADE_CERT_DETAILS, nullptr));
  EXPECT_EQ(window.GetWindow(), built);
  EXPECT_EQ(window.GetBuilder(), builder);
  EXPECT_EQ(window.Parent(), parent) << "a new parent is kept, a null one changes nothing";
  // NOTE_BOOK belongs to the certificate definition and not to the main one, so a null lookup
  // shows that the second index was not parsed into the same builder.
  EXPECT_EQ(gtk_builder_get_object(builder, "NOTE_BOOK"), nullptr) << "no second tree was added";
  // The parent was handed over after the widgets were built, so its effect on the GTK window is
  // looked for once the window has been shown.
  ASSERT_EQ(window.DoModal(1), 1u);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(built)), parent);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(built)));
  // A widget's end calls DoDestroy on its CWindow, so both widgets are destroyed while their
  // CWindow objects are still in scope.
  gtk_widget_destroy(built);
  gtk_widget_destroy(GTK_WIDGET(parent));
}

TEST_F(MgrToolkit, ClosingAWindowThatKeepsItsWidgetsOnlyHidesIt) {
  ProbeWindow window(KV_GLADE_DEVICE_INFO, nullptr);
  window.keepWidgets = 1;
  ASSERT_EQ(window.DoModal(1), 1u);
  GtkWidget* shown = window.GetWindow();
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  // DoDelete answers 1 here and hides the window itself, so deletes rises to 1 while destroys
  // stays at 0.
  Close(shown);
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return !gtk_widget_get_visible(shown); }));
  EXPECT_EQ(window.deletes, 1);
  EXPECT_EQ(window.destroys, 0);
  EXPECT_EQ(window.GetWindow(), shown);
  // The text is set while the window is hidden. The probe's OnInit writes no labels, so finding
  // the text again after the second showing proves that the same widgets came back.
  EXPECT_TRUE(window.SetLabelText("SYS_VERSION_TEXT", "Debian GNU/Linux 12"));
  // Shown again: the same widgets, filled afresh by OnInit.
  ASSERT_EQ(window.DoModal(1), 1u);
  EXPECT_EQ(window.inits, 2);
  EXPECT_EQ(window.GetWindow(), shown);
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(Widget(window, "SYS_VERSION_TEXT"))), "Debian GNU/Linux 12");
  gtk_widget_destroy(shown);
}

TEST_F(MgrToolkit, ClosingABaseWindowDestroysItAndEndsTheMainLoop) {
  ProbeWindow window(KV_GLADE_MAIN, nullptr);
  // With 0 the window's end also ends the main loop, which is why this test runs gtk_main itself.
  ASSERT_EQ(window.DoModal(0), 1u);
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(window.GetWindow()); }));
  (void)g_idle_add([](gpointer data) -> gboolean {
    // The close is put into an idle call so that it happens inside gtk_main; closed earlier, there
    // would be no running loop for the window's end to quit.
    Close(static_cast<CWindow*>(data)->GetWindow());
    // FALSE removes the idle source after its one run.
    return FALSE;
  }, &window);
  // Hang guard: the loop ends by itself once the window is gone.
  bool guarded = false;
  // The flag tells the two ways out of gtk_main apart: it stays false when the window's end quit
  // the loop and turns true when the time ran out.
  const guint guard = g_timeout_add(kvtest::kHangGuardMs, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    gtk_main_quit();
    return FALSE;
  }, &guarded);
  // Blocks until something quits the loop, either the destroyed window or the guard.
  gtk_main();
  // This stands before the guard's removal because a guard that has fired has already removed
  // itself by returning FALSE, and its id would then name no source.
  ASSERT_FALSE(guarded) << "the main loop did not end";
  (void)g_source_remove(guard);
  EXPECT_EQ(window.deletes, 1);
  EXPECT_EQ(window.destroys, 1);
  EXPECT_EQ(window.GetWindow(), nullptr);
  EXPECT_EQ(window.GetBuilder(), nullptr);
  // With the builder gone there is nothing to look the label up in, and the operation answers
  // false instead of reaching a dead widget.
  EXPECT_FALSE(window.SetLabelText("FRAM_LABEL", "gone"));
  // A destroyed window is no longer created: its next showing builds it
  // afresh.
  EXPECT_FALSE(window.IsCreated());
  // The same CWindow object can be shown again after its widgets were destroyed. It builds a new
  // tree, in which the label is found again.
  ASSERT_EQ(window.DoModal(0), 1u);
  ASSERT_NE(window.GetWindow(), nullptr);
  EXPECT_TRUE(window.SetLabelText("FRAM_LABEL", "again"));
  gtk_widget_destroy(window.GetWindow());
  // The rebuilt window reports its end to the object too, so the count goes from 1 to 2.
  EXPECT_EQ(window.destroys, 2);
}

// Counts GLib's complaints while it lives.
class GLibCriticals {
 public:
  // The handler covers warnings and criticals of the "GLib" domain, so complaints from GTK or
  // GObject are not counted. It is given the address of count_, so the object must stay where it
  // is while it lives. count_ is declared before handler_ and is therefore already 0 when the
  // handler is set.
  GLibCriticals()
      : handler_(g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                   Count, &count_)) {}
  // The handler points into this object, so it has to go before the object does.
  ~GLibCriticals() { g_log_remove_handler("GLib", handler_); }
  int count() const { return count_; }

 private:
  // While installed, this takes the place of GLib's default output, so it prints the message
  // itself to leave a failed count with an explanation.
  static void Count(const gchar*, GLogLevelFlags, const gchar* message, gpointer count) {
    ++*static_cast<int*>(count);
    std::fprintf(stderr, "GLib: %s\n", message);
  }
  int count_ = 0;
  guint handler_;
};

TEST_F(MgrToolkit, TimerStopsWhenTheWindowAnswersZero) {
  // Declared outside the inner block so that complaints from the window's destruction are counted
  // as well.
  GLibCriticals criticals;
  {
    ProbeWindow window(KV_GLADE_BLOCKER, nullptr);
    // Set before Create, because Create starts the timer and the first tick must already find the
    // 0.
    window.tickAnswer = 0;
    ASSERT_TRUE(window.Create(KV_GLADE_BLOCKER, nullptr));
    const guint source = window.TimerSource();
    ASSERT_NE(source, 0u);
    // The first tick answers 0, so the count stays at 1.
    ASSERT_TRUE(mgrtest::PumpUntil([&] { return window.ticks == 1; }));
    // A null context means GLib's default one. The source is gone from it although the window
    // still exists, so the answer ended the timer and not the window's destruction.
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, source), nullptr);
    gtk_widget_destroy(window.GetWindow());
  }
  // The stopped timer is forgotten: the window's end removes no source that
  // GLib has already dropped.
  EXPECT_EQ(criticals.count(), 0);
}

TEST_F(MgrToolkit, WidgetOperationsFindTheirWidgetById) {
  CWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_EQ(window.Show(), 1u);
  GtkWidget* frame = Widget(window, "FRAM_LABEL");
  // Each refused row below must leave this text as it was, including the rows that name FRAM_LABEL
  // itself or no widget at all.
  const std::string before = gtk_label_get_text(GTK_LABEL(frame));
  const struct {
    const char* id;
    const char* text;
    bool set;
  } labels[] = {
      {"NO_SUCH_LABEL", "x", false},
      {"BUTTON_0", "x", false},       // not a label
      {"FRAM_LABEL", nullptr, false},
      {nullptr, "x", false},
      {"FRAM_LABEL", "<b>QKey</b> 用户工具", true},  // plain text, markup off
  };
  for (const auto& c : labels) {
    // The row's last field is the expected answer; the ids and texts cover an unknown id, a widget
    // of another kind, a null text and a null id.
    EXPECT_EQ(window.SetLabelText(c.id, c.text), c.set) << (c.id ? c.id : "null");
    if (!c.set) {
      EXPECT_EQ(gtk_label_get_text(GTK_LABEL(frame)), before);
    }
  }
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(frame)), "<b>QKey</b> 用户工具");

  EXPECT_TRUE(window.SetButtonLabel("BUTTON_0", "证书查看"));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Widget(window, "BUTTON_0"))), "证书查看");
  EXPECT_FALSE(window.SetButtonLabel("BUTTON_0", nullptr));
  // Hides BUTTON_2 to BUTTON_9 and leaves the first two, which the checks below still use.
  for (int i = 2; i <= 9; ++i) window.SetWidgetShow(("BUTTON_" + std::to_string(i)).c_str(), 0);
  EXPECT_FALSE(gtk_widget_get_visible(Widget(window, "BUTTON_9")));
  EXPECT_TRUE(gtk_widget_get_visible(Widget(window, "BUTTON_1")));
  // Enabled exactly by 1.
  EXPECT_TRUE(window.SetWidgetEnable("BUTTON_1", 2));
  EXPECT_FALSE(gtk_widget_is_sensitive(Widget(window, "BUTTON_1")));
  EXPECT_TRUE(window.SetWidgetEnable("BUTTON_1", 1));
  EXPECT_TRUE(gtk_widget_is_sensitive(Widget(window, "BUTTON_1")));
  // The definition's buttons run from BUTTON_0 to BUTTON_9, so BUTTON_10 is the first id that
  // finds nothing.
  EXPECT_FALSE(window.SetWidgetEnable("BUTTON_10", 1));
  // The size asked for is the widget's requested size.
  EXPECT_TRUE(window.SetWidgetSize("BUTTON_0", 100, 20));
  gint width = 0, height = 0;
  // This reads the size that was asked for, not the size the layout gave the button, so it does
  // not depend on fonts or on a redraw.
  gtk_widget_get_size_request(Widget(window, "BUTTON_0"), &width, &height);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(100, 20));
  EXPECT_FALSE(window.SetWidgetSize("BUTTON_10", 100, 20));
  EXPECT_TRUE(window.SetWidgetFont("BUTTON_0", "Sans", 9, 1));
  EXPECT_FALSE(window.SetWidgetFont("NO_SUCH_BUTTON", "Sans", 9, 1));

  // The relative path is resolved against g_szExePath, which SetUp points at the build tree.
  EXPECT_TRUE(window.SetImageFromFile("IMAGE_LOGO", ("res/" + dlgtest::TableText(0x00210016)).c_str()));
  // GTK shows a stock picture when a file cannot be loaded, so the pixbuf storage type is what
  // shows that the real image was read.
  EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(Widget(window, "IMAGE_LOGO"))), GTK_IMAGE_PIXBUF);
  EXPECT_FALSE(window.SetImageFromFile("IMAGE_LOGO", nullptr));
  EXPECT_TRUE(window.SetWindoIcon("res/ManagerTool.ico"));
  EXPECT_FALSE(window.SetWindoIcon("res/NoSuchIcon.ico"));
  EXPECT_TRUE(window.SetTitle("QEL QKey 用户工具"));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window.GetWindow())), "QEL QKey 用户工具");
  EXPECT_FALSE(window.SetTitle(nullptr));
  EXPECT_FALSE(mgrtest::Capture(window.GetWindow(), "mgr_main_toolkit.png").empty());
  gtk_widget_destroy(window.GetWindow());

  // A second window is needed because the notebook and the text view are in the certificate
  // definition.
  CWindow cert(KV_GLADE_CERT_DETAILS, nullptr);
  ASSERT_TRUE(cert.Create(KV_GLADE_CERT_DETAILS, nullptr));
  // Pages count from 0, so 1 is the second of the two.
  EXPECT_TRUE(cert.SetNoteBookPage("NOTE_BOOK", 1));
  EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(Widget(cert, "NOTE_BOOK"))), 1);
  EXPECT_FALSE(cert.SetNoteBookPage(nullptr, 0));
  const char text[] = "Version: V3 and more";
  // The length counts bytes and cuts the text: "Version: V3" is 11 bytes long, so " and more" must
  // not appear.
  EXPECT_TRUE(cert.SetTextData("TEXT_VIEW_TEXT", text, 11));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget(cert, "TEXT_VIEW_TEXT")));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  // GTK returns a new string here, which the caller frees with g_free.
  gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  EXPECT_STREQ(shown, "Version: V3");
  g_free(shown);
  EXPECT_FALSE(cert.SetTextData("TEXT_VIEW_TEXT", nullptr, 1));
  EXPECT_FALSE(cert.SetTextData("NO_SUCH_VIEW", text, 1));
  gtk_widget_destroy(cert.GetWindow());
}

TEST_F(MgrToolkit, ScrollBarsHideWithOrWithoutScrollingBack) {
  CWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_EQ(window.Show(), 1u);
  CTreeView tree;
  ASSERT_TRUE(tree.Create(window.GetBuilder(), "TREEVIEW_DEV_INFO", nullptr));
  // Eighty wide letters overrun the 278 pixel width of the scrolled window, and 60 rows overrun
  // its 320 pixel height. Both bars therefore have a range to scroll through.
  const std::string wide = "设备 " + std::string(80, 'W');
  for (u32 row = 0; row < 60; ++row) {
    GtkTreeIter iter;
    ASSERT_TRUE(tree.InsertItem(nullptr, &iter, "res/DEV.ico", wide.c_str(), row, 1));
  }
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(Widget(window, "SCROLLED_WINDOW"));
  GtkAdjustment* h = gtk_scrolled_window_get_hadjustment(scrolled);
  GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(scrolled);
  // The adjustments learn the content's size during layout, so the ends are unknown until the loop
  // has turned; until then the condition answers false and is tried again. The furthest value is
  // upper less page_size: with 1000 and 300 it would be 700. The values are set anew on each try
  // because the layout may still be growing.
  auto scrollToEnd = [&] {
    return mgrtest::PumpUntil([&] {
      if (h->upper <= h->page_size || v->upper <= v->page_size) return false;
      gtk_adjustment_set_value(h, h->upper - h->page_size);
      gtk_adjustment_set_value(v, v->upper - v->page_size);
      return h->value > 0 && v->value > 0;
    });
  };
  // Reads both policies as one pair, so one comparison covers the horizontal and the vertical bar.
  auto policies = [&] {
    GtkPolicyType hp, vp;
    gtk_scrolled_window_get_policy(scrolled, &hp, &vp);
    return std::make_pair(hp, vp);
  };
  ASSERT_TRUE(scrollToEnd());
  const double hEnd = h->value, vEnd = v->value;
  // The second argument picks one of three ways: 2 hides the bars and keeps the scrolled position,
  // 1 lets them appear when needed, and 0 hides them and scrolls back to the start.
  EXPECT_TRUE(window.SetScrolledBarShow("SCROLLED_WINDOW", 2));
  EXPECT_EQ(policies(), std::make_pair(GTK_POLICY_NEVER, GTK_POLICY_NEVER));
  EXPECT_EQ(h->value, hEnd);
  EXPECT_EQ(v->value, vEnd);
  EXPECT_TRUE(window.SetScrolledBarShow("SCROLLED_WINDOW", 1));
  EXPECT_EQ(policies(), std::make_pair(GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC));
  // Both positions must be above 0 again before the next call, or the return to 0 would prove
  // nothing.
  ASSERT_TRUE(scrollToEnd());
  EXPECT_TRUE(window.SetScrolledBarShow("SCROLLED_WINDOW", 0));
  EXPECT_EQ(policies(), std::make_pair(GTK_POLICY_NEVER, GTK_POLICY_NEVER));
  EXPECT_EQ(h->value, 0.0);
  EXPECT_EQ(v->value, 0.0);
  EXPECT_FALSE(window.SetScrolledBarShow("TREEVIEW_DEV_INFO", 1)) << "not a scrolled window";
  EXPECT_FALSE(window.SetScrolledBarShow("NO_SUCH_WINDOW", 1));
  gtk_widget_destroy(window.GetWindow());
}

// The dialog a ShowMessage runs, as found while it runs.
struct MessageSeen {
  // Must be checked before the other fields, as GTK_MESSAGE_OTHER is both the default type and one
  // of the types a test expects.
  bool found = false;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string title, secondary, primary;
  // Kept for comparison with the owner's window; no reference is taken.
  GtkWindow* parent = nullptr;
  gint width = 0, height = 0;
  std::string shot;
};

// ShowMessage blocks until its dialog is answered, so this runs from a timeout inside the dialog's
// own loop. It looks for a visible message dialog among the toplevels, records it and then answers
// it. TRUE asks for another try at the next interval, FALSE ends the polling.
gboolean AnswerMessage(gpointer data) {
  MessageSeen* seen = static_cast<MessageSeen*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
  // The list belongs to the caller but the windows in it do not, so just the list is freed and the
  // dialog pointer stays valid.
  g_list_free(windows);
  if (dialog == nullptr) return TRUE;
  seen->found = true;
  gchar *primary = nullptr, *secondary = nullptr;
  // The two texts come back as copies, which are freed below once they are in the record.
  g_object_get(dialog, "message-type", &seen->type, "text", &primary, "secondary-text", &secondary, nullptr);
  // A null text is recorded under a mark of its own, because the test expects an empty primary
  // text and must be able to tell the two apart.
  seen->primary = primary ? primary : "<null>";
  seen->secondary = secondary ? secondary : "<null>";
  g_free(primary);
  g_free(secondary);
  seen->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
  seen->parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  gtk_window_get_default_size(GTK_WINDOW(dialog), &seen->width, &seen->height);
  // The picture has to be taken before the answer, which ends the dialog. Capture turns the GTK
  // loop from within this callback; GLib does not dispatch a source again while it is being
  // dispatched, so the function is not entered twice.
  if (seen->type == GTK_MESSAGE_ERROR) seen->shot = mgrtest::Capture(dialog, "mgr_message_error.png");
  // The answer comes last, when the record is complete, and lets ShowMessage return.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return FALSE;
}

TEST_F(MgrToolkit, ShowMessageRunsADialogOfItsTypeAndRefusesOthers) {
  CWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_EQ(window.Show(), 1u);
  const char text[] = "证书已过期 %s %d 100%";  // shown as it stands, never as a format
  // The position is the number passed to ShowMessage, so 3 must give an error dialog.
  const GtkMessageType types[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_QUESTION,
                                  GTK_MESSAGE_ERROR, GTK_MESSAGE_OTHER};
  for (int type = 0; type < 5; ++type) {
    MessageSeen seen;
    // Installed before ShowMessage, which does not return until somebody answers its dialog.
    const guint poll = g_timeout_add(20, AnswerMessage, &seen);
    EXPECT_EQ(window.ShowMessage(type, text, "QKey"), 1u) << type;
    // A poll that found its dialog has removed itself. One that did not still holds the address of
    // seen, so it is removed before the ASSERT below can leave the test.
    if (!seen.found) (void)g_source_remove(poll);
    ASSERT_TRUE(seen.found) << type;
    EXPECT_EQ(seen.type, types[type]);
    EXPECT_EQ(seen.secondary, text);
    EXPECT_EQ(seen.primary, "");
    EXPECT_EQ(seen.title, "QKey");
    EXPECT_EQ(seen.parent, GTK_WINDOW(window.GetWindow()));
    if (type == 0) {
      EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(300, 100));
    }
    if (type == 3) {
      EXPECT_FALSE(seen.shot.empty());
    }
  }
  // No poll is installed for these types, because a refused call must return by itself. The
  // toplevels are counted before and after to show that not even a hidden dialog was made.
  for (int type : {5, -1, 99}) {
    GList* before = gtk_window_list_toplevels();
    EXPECT_EQ(window.ShowMessage(type, text, "QKey"), 0u) << type;
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), g_list_length(before)) << "no dialog was made";
    g_list_free(before);
    g_list_free(after);
  }
  gtk_widget_destroy(window.GetWindow());
}

TEST_F(MgrToolkit, DeviceTreeRowsNeedTheirIcon) {
  CWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_TRUE(window.Create(KV_GLADE_MAIN, nullptr));
  CTreeView tree;
  // Rows need the view that Create looks up, and a Create that fails on an unknown id does not
  // supply one.
  EXPECT_FALSE(tree.InsertItem(nullptr, nullptr, "res/DEV.ico", "x", 1, 1)) << "no view yet";
  EXPECT_FALSE(tree.Create(window.GetBuilder(), "NO_SUCH_TREE", nullptr));
  ASSERT_TRUE(tree.Create(window.GetBuilder(), "TREEVIEW_DEV_INFO", nullptr));
  GtkTreeModel* model = gtk_tree_view_get_model(tree.GetView());
  GtkTreeIter device, container, cert;
  // The icon is loaded from disk, so a missing file refuses the row just as a null text, a null
  // result iterator or a null path does.
  EXPECT_FALSE(tree.InsertItem(nullptr, &device, "res/NoSuchIcon.ico", "QKey", 7, 1));
  EXPECT_FALSE(tree.InsertItem(nullptr, &device, "res/DEV.ico", nullptr, 7, 1));
  EXPECT_FALSE(tree.InsertItem(nullptr, nullptr, "res/DEV.ico", "QKey", 7, 1));
  EXPECT_FALSE(tree.InsertItem(nullptr, &device, nullptr, "QKey", 7, 1));
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 0) << "nothing inserted on failure";

  // The last two arguments are the row's id and its level. The id is what GetSelectedItemId gives
  // back and the level is read through KV_TREE_LEVEL. The three rows form a chain: a device, its
  // container and a certificate in that.
  ASSERT_TRUE(tree.InsertItem(nullptr, &device, "res/DEV.ico", "QKey", 7, 1));
  ASSERT_TRUE(tree.InsertItem(&device, &container, "res/CONTAINER.ico", "容器一", 7, 2));
  ASSERT_TRUE(tree.InsertItem(&container, &cert, "res/CERT.ico", "张三签名", 42, 3));
  // The path is a new object and is freed after the check.
  GtkTreePath* path = gtk_tree_model_get_path(model, &container);
  EXPECT_TRUE(gtk_tree_view_row_expanded(tree.GetView(), path)) << "rows are expanded";
  gtk_tree_path_free(path);

  tree.SetSelectedItem(&cert);
  // The certificate row has no children, while the device row selected later does.
  EXPECT_TRUE(CTreeView::SelectedRowIsLeaf(tree.GetView()));
  u32 id = 0;
  EXPECT_TRUE(tree.GetSelectedItemId(&id));
  EXPECT_EQ(id, 42u);
  const std::string name = "张三签名";
  // The four characters take 3 bytes each in UTF-8, so the text needs 12 bytes and the terminator
  // a 13th. A size of 12 is refused and 13 is enough.
  std::string out(name.size() + 1, 'x');
  EXPECT_FALSE(tree.GetSelectedItemText(out.data(), static_cast<u32>(name.size())));
  EXPECT_TRUE(tree.GetSelectedItemText(out.data(), static_cast<u32>(name.size() + 1)));
  EXPECT_STREQ(out.c_str(), name.c_str());
  GtkTreeIter up;
  // The certificate's parent is the container, which was inserted with level 2.
  ASSERT_TRUE(tree.GetParentIter(&up, &cert));
  u32 level = 0;
  EXPECT_TRUE(tree.GetIntegerData(&up, KV_TREE_LEVEL, &level));
  EXPECT_EQ(level, 2u);
  EXPECT_FALSE(tree.GetIntegerData(&up, KV_TREE_TEXT, &level)) << "not an integer column";

  tree.SetSelectedItem(&device);
  EXPECT_FALSE(CTreeView::SelectedRowIsLeaf(tree.GetView()));
  // The call turns the row's state round: the device row starts expanded, so the first call
  // collapses it and the second opens it again. The container below it comes back closed.
  EXPECT_TRUE(CTreeView::ExpandOrCollapseSelectedRow(tree.GetView()));
  path = gtk_tree_model_get_path(model, &device);
  EXPECT_FALSE(gtk_tree_view_row_expanded(tree.GetView(), path));
  EXPECT_TRUE(CTreeView::ExpandOrCollapseSelectedRow(tree.GetView()));
  EXPECT_TRUE(gtk_tree_view_row_expanded(tree.GetView(), path));
  gtk_tree_path_free(path);
  path = gtk_tree_model_get_path(model, &container);
  EXPECT_FALSE(gtk_tree_view_row_expanded(tree.GetView(), path)) << "children only, not all descendants";
  gtk_tree_path_free(path);

  EXPECT_TRUE(tree.DeleteAllItems());
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 0);
  // With the rows gone nothing is selected any more, so there is no id to give.
  EXPECT_FALSE(tree.GetSelectedItemId(&id));
  gtk_widget_destroy(window.GetWindow());
}

TEST_F(MgrToolkit, KeyValueTableAndRelativePathsWithoutADirectory) {
  CWindow window(KV_GLADE_CERT_DETAILS, nullptr);
  ASSERT_TRUE(window.Create(KV_GLADE_CERT_DETAILS, nullptr));
  CTreeView table;
  ASSERT_TRUE(table.CreatKVTable(window.GetBuilder(), "TREE_VIEW_CERT_INFO", nullptr));
  GtkTreeIter row;
  // A null value refuses the row, just as a null text does in the device tree.
  EXPECT_FALSE(table.InsertItemKV(nullptr, &row, "res/DEV.ico", "版本", nullptr));
  ASSERT_TRUE(table.InsertItemKV(nullptr, &row, "res/DEV.ico", "版本", "V3"));
  char value[8] = {};
  // Column 2 holds the value; the buffer of 8 bytes has room for "V3" and its terminator.
  EXPECT_TRUE(table.GetTextData(&row, 2, value, sizeof value));
  EXPECT_STREQ(value, "V3");

  // With no program directory the relative path is used as it stands, from
  // the working directory.
  std::memset(g_szExePath, 0, sizeof g_szExePath);
  // The working directory belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  char cwd[KV_MGR_PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From the root directory "res/DEV.ico" leads to no file, so the insertion must fail.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_FALSE(table.InsertItemKV(nullptr, &row, "res/DEV.ico", "k", "v"));
  std::string resources = KV_MGR_RES_DIR;
  // Dropping the last part of the resource path gives the directory that holds "res", from which
  // the same relative path now works.
  ASSERT_EQ(chdir(resources.substr(0, resources.rfind('/')).c_str()), 0);
  EXPECT_TRUE(table.InsertItemKV(nullptr, &row, "res/DEV.ico", "k", "v"));
  ASSERT_EQ(chdir(cwd), 0);
  gtk_widget_destroy(window.GetWindow());
}

TEST_F(MgrToolkit, ShowingAskedFromAnotherThreadHappensOnTheGtkThread) {
  CWindow window(KV_GLADE_DEVICE_INFO, nullptr);
  ASSERT_EQ(window.Show(), 1u);
  GtkWidget* shown = window.GetWindow();
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  // The second argument 1 marks a call from another thread, which leaves a request behind and
  // returns. It must not wait for the GTK thread, because that thread is held in join at this
  // moment.
  std::thread([&] { (void)window.SetWindowShow(0, 1); }).join();
  // No event has been handled since the join, so the window is still visible until a timer tick
  // carries out the request.
  EXPECT_TRUE(gtk_widget_get_visible(shown)) << "the other thread touched no widget";
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return !gtk_widget_get_visible(shown); }));
  std::thread([&] { (void)window.SetWindowShow(1, 1); }).join();
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  gtk_widget_destroy(shown);
}

// A show or hide on the GTK thread comes after a request that the timer has
// not carried out yet, and so decides: the request is dropped.
TEST_F(MgrToolkit, ShowingOnTheGtkThreadSupersedesAnEarlierRequest) {
  ProbeWindow window(KV_GLADE_DEVICE_INFO, nullptr);
  // The widgets must survive the close further down, since their visibility is checked afterwards.
  window.keepWidgets = 1;
  ASSERT_EQ(window.DoModal(1), 1u);
  GtkWidget* shown = window.GetWindow();
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  // Hidden by the user, then a hide asked by another thread (its token went)
  // is pending while the window is shown again.
  (void)window.SetWindowShow(0, 0);
  // The loop is not turned after this, so the hide request stays pending until the test runs the
  // tick by hand.
  std::thread([&] { (void)window.SetWindowShow(0, 1); }).join();
  ASSERT_EQ(window.DoModal(1), 1u);
  // The window's next tick, as GLib would run it.
  EXPECT_TRUE(CWindow::OnTimerCallBackFun(&window));
  EXPECT_TRUE(gtk_widget_get_visible(shown)) << "the stale hide was carried out";

  // The same for a show asked from another thread before the user closes it.
  std::thread([&] { (void)window.SetWindowShow(1, 1); }).join();
  // DoDelete hides the window on the GTK thread, which drops the show request made just before.
  Close(shown);
  EXPECT_TRUE(CWindow::OnTimerCallBackFun(&window));
  EXPECT_FALSE(gtk_widget_get_visible(shown)) << "the stale show was carried out";
  gtk_widget_destroy(shown);
}

TEST_F(MgrToolkit, FingerprintWidgetsTakeTheirListTipsAndPictures) {
  CWindow window(KV_GLADE_FINGERPRINT, nullptr);
  ASSERT_TRUE(window.Create(KV_GLADE_FINGERPRINT, nullptr));
  CComboBox combo;
  EXPECT_FALSE(combo.Create(window.GetBuilder(), "NO_SUCH_COMBO"));
  EXPECT_FALSE(combo.InsertItem("x", 1)) << "no list yet";
  ASSERT_TRUE(combo.Create(window.GetBuilder(), "USER_TYPE_COMBOBX"));
  GtkComboBox* box = GTK_COMBO_BOX(Widget(window, "USER_TYPE_COMBOBX"));
  // Ids and rows run against each other on purpose: row 0 has id 1 and row 1 has id 0, so a mix-up
  // of the two would show in the checks below.
  ASSERT_TRUE(combo.InsertItem("用户", 1));
  ASSERT_TRUE(combo.InsertItem("管理员", 0));
  EXPECT_EQ(gtk_combo_box_get_active(box), 0) << "row 0 is the active one";
  // Starts at a value that no row has, so a call that wrote nothing would be noticed.
  u32 id = 99;
  EXPECT_TRUE(combo.GetSelectedItemId(&id));
  EXPECT_EQ(id, 1u);
  // Takes a row number, not an id: row 1 is the entry with id 0.
  EXPECT_TRUE(combo.SetSelectItem(1));
  EXPECT_TRUE(combo.GetSelectedItemId(&id));
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(combo.SetFont("Sans", 9));

  CToolTips tips;
  // The tips group has to be created before a tip can be set on a widget.
  EXPECT_FALSE(tips.SetTip(window.GetBuilder(), "BUTTON_FP1", "左手拇指")) << "no group yet";
  ASSERT_TRUE(tips.Create());
  EXPECT_TRUE(tips.SetTip(window.GetBuilder(), "BUTTON_FP1", "左手拇指"));
  EXPECT_FALSE(tips.SetTip(window.GetBuilder(), "BUTTON_FP11", "x"));

  EXPECT_TRUE(window.SetImageFromFile("LEFT_HAND_IMAGE", "res/LeftHand.png"));
  EXPECT_TRUE(window.SetImageFromFile("RIGHT_HAND_IMAGE", "res/RightHand.png"));
  // Fingers 3, 6 and 9 get the success picture and the other seven the plain one, so both show up
  // in the captured picture.
  for (int finger = 1; finger <= 10; ++finger) {
    const std::string button = "BUTTON_FP" + std::to_string(finger);
    EXPECT_TRUE(window.SetButtonImage(button.c_str(), finger % 3 == 0 ? "res/FP_SUCCESS.bmp" : "res/FP_NONE.bmp"));
  }
  EXPECT_FALSE(window.SetButtonImage("BUTTON_FP1", nullptr));
  EXPECT_FALSE(window.SetButtonImage("LEFT_HAND_IMAGE", "res/FP_NONE.bmp")) << "not a button";
  EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(Widget(window, "LEFT_HAND_IMAGE"))), GTK_IMAGE_PIXBUF);
  // The pictures are set while the window is hidden and must still be there when it is shown and
  // captured.
  ASSERT_EQ(window.Show(), 1u);
  EXPECT_FALSE(mgrtest::Capture(window.GetWindow(), "mgr_fingerprint_pictures.png").empty());
  gtk_widget_destroy(window.GetWindow());

  // A menu item needs the menu that Creat makes. A refused null icon leaves the object usable, and
  // the next Creat on it succeeds.
  CTrayIcon tray;
  EXPECT_FALSE(tray.AddMenuItem("退出", nullptr, nullptr)) << "no menu yet";
  EXPECT_FALSE(tray.Creat(nullptr));
  ASSERT_TRUE(tray.Creat("res/ManagerTool.ico"));
  EXPECT_TRUE(tray.SetTip("QKey"));
  EXPECT_TRUE(tray.AddMenuItem("退出", nullptr, nullptr));
}

TEST_F(MgrToolkit, CentringKeepsTheMainWindowInTheMiddleOfTheScreen) {
  CWindow window(KV_GLADE_MAIN, nullptr);
  ASSERT_EQ(window.Show(), 1u);
  GtkWidget* shown = window.GetWindow();
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(shown); }));
  // As the main window does when a second start wakes it; its definition
  // keeps it centred ("center-always") on its real size.
  window.SetWindowMaxSize();
  mgrtest::Settle();
  GdkScreen* screen = gdk_screen_get_default();
  GdkRectangle frame;
  // The frame extents count any border around the window, and the checks below use this size, not
  // the definition's.
  gdk_window_get_frame_extents(shown->window, &frame);
  // The X server's own account of the window's place (no window manager
  // moves it on this desktop).
  const std::string position =
      dlgtest::WindowManager::Position(std::to_string(GDK_WINDOW_XID(shown->window)));
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(position.c_str(), "Position: %d,%d", &x, &y), 2) << position;
  // Half of what the frame leaves free lies on each side: a frame 490 wide on a screen 1280 wide
  // is expected at x = 395. The tolerance of 1 covers rounding when the free space is odd.
  EXPECT_NEAR(x, (gdk_screen_get_width(screen) - frame.width) / 2, 1);
  EXPECT_NEAR(y, (gdk_screen_get_height(screen) - frame.height) / 2, 1);
  gtk_widget_destroy(shown);
}

}  // namespace
