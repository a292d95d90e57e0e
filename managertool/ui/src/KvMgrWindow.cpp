// The window base: a window built from its compiled definition, with its
// close and destroy signals, its 100 ms timer and the widget operations that
// find a widget by its id.
#include <cstdlib>
#include <cstring>

#include "KvMgrGladeSet.h"
#include "KvMgrWindow.h"

namespace {

constexpr u32 kTimerMs = 100;
constexpr u32 kShowNone = 0, kShowHide = 1, kShowShow = 2;
// Half of the main window's 490 x 500, to centre it.
constexpr int kHalfWidth = 245, kHalfHeight = 250;

}  // namespace

// The caller frees the result with pango_font_description_free. Pango counts sizes in units of
// 1/PANGO_SCALE of a point, so 9 points become 9 * 1024 = 9216.
PangoFontDescription* NewFont(const char* family, u32 points) {
  if (family == nullptr) return nullptr;
  PangoFontDescription* font = pango_font_description_new();
  if (font == nullptr) return nullptr;
  pango_font_description_set_family(font, family);
  pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
  return font;
}

CWindow::CWindow() = default;

CWindow::CWindow(int definitionIndex, GtkWindow* parent)
    : parent_(parent), definitionIndex_(definitionIndex) {}

// A timer left running would call back with a pointer to the destroyed object.
CWindow::~CWindow() { RemoveTimer(); }

void CWindow::RemoveTimer() {
  if (timer_ != 0) {
    (void)g_source_remove(timer_);
    timer_ = 0;
  }
}

// Builds the window, wires its signals and starts its timer. While created_ is 1 a further call
// only takes over a non-null parent, and a different definition index has no effect.
bool CWindow::Create(int definitionIndex, GtkWindow* parent) {
  if (definitionIndex < 0) return false;
  if (parent != nullptr) parent_ = parent;
  if (created_ == 1) return true;
  if (static_cast<u32>(definitionIndex) >= g_GtkGladeSetNum) return false;
  if (builder_ == nullptr) {
    builder_ = gtk_builder_new();
    if (builder_ == nullptr) return false;
  }
  GError* error = nullptr;
  if (gtk_builder_add_from_string(builder_, g_GtkGladeSet[definitionIndex], -1, &error) == 0) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  definitionIndex_ = definitionIndex;
  GObject* object = gtk_builder_get_object(builder_, "WINDOW_MAIN");
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  window_ = GTK_WIDGET(object);
  GdkColor white;
  if (!gdk_color_parse("White", &white)) return false;
  gtk_widget_modify_bg(window_, GTK_STATE_NORMAL, &white);
  (void)g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  (void)g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroyEvent), this);
  // DoDestroy leaves the timer running, so a rebuilt window first ends the old one; otherwise two
  // would call back and the id of one would be lost.
  RemoveTimer();
  timer_ = g_timeout_add(kTimerMs, OnTimerCallBackFun, this);
  created_ = 1;
  return true;
}

// An override that returns 0 makes DoModal and Show stop before they show the window.
u32 CWindow::OnInit() { return 1; }

void CWindow::ShowBuilt(bool modal, EnBool keepAbove, bool transient) {
  DropShowRequest();
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_modal(window, modal ? TRUE : FALSE);
  if (modal) gtk_window_set_keep_above(window, keepAbove != 0 ? TRUE : FALSE);
  if (transient && parent_ != nullptr) gtk_window_set_transient_for(window, parent_);
  gtk_widget_show(window_);
}

// Returns as soon as the window is shown instead of waiting for it to close; GTK's modal flag is
// what holds back input to the other windows. 0 means that building or OnInit failed.
u32 CWindow::DoModal(EnBool keepAbove) {
  if (!Create(definitionIndex_, parent_) || window_ == nullptr) return 0;
  if (OnInit() == 0) return 0;
  ShowBuilt(true, keepAbove, true);
  return 1;
}

u32 CWindow::Show() {
  if (!Create(definitionIndex_, parent_) || window_ == nullptr) return 0;
  if (OnInit() == 0) return 0;
  ShowBuilt(false, 0, false);
  return 1;
}

// A nonzero answer from an override stops the close and keeps the window; 0 lets GTK go on to
// "destroy" and so to DoDestroy.
u32 CWindow::DoDelete() { return 0; }

void CWindow::DoDestroy() {
  GtkWidget* window = window_;
  // The members are cleared before gtk_widget_destroy. When this method is called directly, that
  // call raises "destroy" and leads back here, and the second pass must find nothing left to
  // release.
  window_ = nullptr;
  if (builder_ != nullptr) {
    g_object_unref(builder_);
    builder_ = nullptr;
  }
  if (window != nullptr) gtk_widget_destroy(window);
  // A destroyed window is built afresh by its next showing.
  created_ = 0;
  // gtk_main_quit ends the innermost running loop and must not be called when none is running.
  if (gtk_main_level() > 0) gtk_main_quit();
}

u32 CWindow::DoTimer() { return 1; }

gboolean CWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  CWindow* self = static_cast<CWindow*>(data);
  // The base answers 0: GTK destroys the window.
  return self != nullptr && self->DoDelete() != 0 ? TRUE : FALSE;
}

void CWindow::OnDestroyEvent(GtkWidget*, gpointer data) {
  if (data != nullptr) static_cast<CWindow*>(data)->DoDestroy();
}

gboolean CWindow::OnTimerCallBackFun(gpointer data) {
  CWindow* self = static_cast<CWindow*>(data);
  if (self == nullptr) return FALSE;
  // The timer runs in the GTK main loop, which makes this the place where requests from other
  // threads may touch the window. A zero from DoTimer ends these checks along with the timer.
  self->ApplyShowRequest();
  if (self->DoTimer() != 0) return TRUE;
  // GLib drops the source: forget it unless DoTimer has set another.
  GSource* current = g_main_current_source();
  if (current != nullptr && g_source_get_id(current) == self->timer_) self->timer_ = 0;
  return FALSE;
}

void CWindow::ApplyShowRequest() {
  // Taking and clearing in one step loses no request stored meanwhile. Only the newest counts: a
  // hide followed by a show within one tick ends as a show. Without a window the request is
  // dropped, not kept for a later one.
  const u32 request = showRequest_.exchange(kShowNone);
  if (request == kShowNone || window_ == nullptr) return;
  if (request == kShowShow)
    gtk_widget_show(window_);
  else
    gtk_widget_hide(window_);
}

// A show or hide on the GTK thread comes after any request still pending
// from another thread, and decides.
void CWindow::DropShowRequest() { showRequest_.store(kShowNone); }

// Gives null once DoDestroy has released the builder, and the widget operations below then return
// false or do nothing.
GtkWidget* CWindow::FindWidget(const char* id) const {
  if (builder_ == nullptr || id == nullptr) return nullptr;
  GObject* object = gtk_builder_get_object(builder_, id);
  return object != nullptr && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

bool CWindow::SetTitle(const char* text) {
  if (text == nullptr || window_ == nullptr) return false;
  gtk_window_set_title(GTK_WINDOW(window_), text);
  return true;
}

bool CWindow::SetWindoIcon(const char* relPath) {
  char path[KV_MGR_PATH_MAX];
  if (window_ == nullptr || !MakeResourcePath(relPath, path)) return false;
  GError* error = nullptr;
  const gboolean set = gtk_window_set_icon_from_file(GTK_WINDOW(window_), path, &error);
  if (error != nullptr) g_error_free(error);
  return set == TRUE;
}

bool CWindow::SetImageFromFile(const char* id, const char* relPath) {
  GtkWidget* widget = FindWidget(id);
  char path[KV_MGR_PATH_MAX];
  if (widget == nullptr || !GTK_IS_IMAGE(widget) || !MakeResourcePath(relPath, path)) return false;
  // GTK shows its broken-image picture when the file cannot be loaded, so true only says that the
  // widget was found and the path built.
  gtk_image_set_from_file(GTK_IMAGE(widget), path);
  return true;
}

bool CWindow::SetButtonImage(const char* id, const char* relPath) {
  GtkWidget* widget = FindWidget(id);
  char path[KV_MGR_PATH_MAX];
  if (widget == nullptr || !GTK_IS_BUTTON(widget) || !MakeResourcePath(relPath, path)) return false;
  gtk_button_set_image(GTK_BUTTON(widget), gtk_image_new_from_file(path));
  return true;
}

bool CWindow::SetButtonLabel(const char* id, const char* text) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || !GTK_IS_BUTTON(widget) || text == nullptr) return false;
  gtk_button_set_label(GTK_BUTTON(widget), text);
  return true;
}

bool CWindow::SetLabelText(const char* id, const char* text) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || !GTK_IS_LABEL(widget) || text == nullptr) return false;
  // With markup off, characters such as & and < in the text appear as themselves.
  gtk_label_set_use_markup(GTK_LABEL(widget), FALSE);
  gtk_label_set_text(GTK_LABEL(widget), text);
  return true;
}

bool CWindow::SetTextData(const char* id, const char* text, u32 length) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || !GTK_IS_TEXT_VIEW(widget) || text == nullptr) return false;
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
  // GTK takes the length as a gint and reads -1 as "up to the NUL", so values that would turn
  // negative are refused before the cast.
  if (buffer == nullptr || length > static_cast<u32>(G_MAXINT)) return false;
  gtk_text_buffer_set_text(buffer, text, static_cast<gint>(length));
  return true;
}

bool CWindow::SetWidgetFont(const char* id, const char* family, u32 points, EnBool onChild) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || family == nullptr) return false;
  PangoFontDescription* font = NewFont(family, points);
  if (font == nullptr) return false;
  GtkWidget* target = widget;
  // A button draws its text through a child label, which does not take a font set on the button
  // itself. A container without a child gives false.
  if (onChild == 1 && GTK_IS_BIN(widget)) target = gtk_bin_get_child(GTK_BIN(widget));
  if (target != nullptr) gtk_widget_modify_font(target, font);
  pango_font_description_free(font);
  return target != nullptr;
}

bool CWindow::SetWidgetEnable(const char* id, EnBool enable) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr) return false;
  gtk_widget_set_sensitive(widget, enable == 1 ? TRUE : FALSE);
  return true;
}

void CWindow::SetWidgetShow(const char* id, EnBool show) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr) return;
  if (show == 1)
    gtk_widget_show(widget);
  else
    gtk_widget_hide(widget);
}

bool CWindow::SetWidgetSize(const char* id, int width, int height) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr) return false;
  gtk_widget_set_size_request(widget, width, height);
  return true;
}

bool CWindow::SetEnvent(const char* id, const char* signal, GCallback handler, void* data) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || signal == nullptr || handler == nullptr) return false;
  return g_signal_connect(widget, signal, handler, data) != 0;
}

bool CWindow::SetNoteBookPage(const char* id, u32 page) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || !GTK_IS_NOTEBOOK(widget)) return false;
  gtk_notebook_set_current_page(GTK_NOTEBOOK(widget), static_cast<gint>(page));
  return true;
}

bool CWindow::SetScrolledBarShow(const char* id, EnBool show) {
  GtkWidget* widget = FindWidget(id);
  if (widget == nullptr || !GTK_IS_SCROLLED_WINDOW(widget)) return false;
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(widget);
  const GtkPolicyType policy = show == 1 ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER;
  gtk_scrolled_window_set_policy(scrolled, policy, policy);
  // Without bars the user could not scroll back, so the content is returned to its top left
  // corner.
  if (show == 0) {
    gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(scrolled), 0.0);
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(scrolled), 0.0);
  }
  return true;
}

// With lockGdk 1 the call only stores a request, which the window's next tick applies, so it can
// come from a thread other than GTK's. Otherwise it acts at once and cancels a pending request.
// The result is 0 in every case.
u32 CWindow::SetWindowShow(EnBool show, EnBool lockGdk) {
  if (lockGdk == 1) {
    // Another thread: GTK is left to the window's timer.
    showRequest_.store(show == 1 ? kShowShow : kShowHide);
    return 0;
  }
  if (window_ == nullptr) return 0;
  DropShowRequest();
  if (show == 1)
    gtk_widget_show(window_);
  else
    gtk_widget_hide(window_);
  return 0;
}

// Moves and raises the window without changing its size. On a 1920 x 1080 screen it goes to 960 -
// 245 = 715 and 540 - 250 = 290.
void CWindow::SetWindowMaxSize() {
  if (window_ == nullptr) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  gtk_window_move(GTK_WINDOW(window_), gdk_screen_get_width(screen) / 2 - kHalfWidth,
                  gdk_screen_get_height(screen) / 2 - kHalfHeight);
  gtk_window_present(GTK_WINDOW(window_));
}

void CWindow::SetWindowSize(int width, int height) {
  if (window_ != nullptr) gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
}

// Replaces the window's own tick, so requests stored by SetWindowShow are no longer applied unless
// the new callback sees to it. A null callback just stops the timer.
u32 CWindow::SetTimer(GSourceFunc callback, u32 intervalMs, void* data) {
  RemoveTimer();
  if (callback != nullptr) timer_ = g_timeout_add(intervalMs, callback, data);
  return 1;
}

u32 CWindow::ShowMessage(int type, const char* text, const char* title) {
  static const GtkMessageType kTypes[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_QUESTION,
                                          GTK_MESSAGE_ERROR, GTK_MESSAGE_OTHER};
  if (type < 0 || type >= static_cast<int>(sizeof kTypes / sizeof kTypes[0])) return 0;
  GtkWindow* parent = window_ != nullptr ? GTK_WINDOW(window_) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kTypes[type], GTK_BUTTONS_OK, "%s", "");
  if (dialog == nullptr) return 0;
  if (type == 0) gtk_window_set_default_size(GTK_WINDOW(dialog), 300, 100);
  if (title != nullptr) gtk_window_set_title(GTK_WINDOW(dialog), title);
  // The text is shown as it stands, never as a format.
  if (text != nullptr) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run has waited for the answer in a nested main loop that goes on serving timers, so
  // other handlers may have run by now.
  gtk_widget_destroy(dialog);
  return 1;
}

// count limits the bytes written, at four for each character, not the characters read: with count
// 10, out needs 40 bytes, and text must end in a wide NUL. A result that fills them all gets no
// NUL. A character the current locale cannot express gives false.
bool CWindow::WcharToChar(const wchar_t* text, u32 count, char* out) {
  if (text == nullptr || out == nullptr) return false;
  return std::wcstombs(out, text, static_cast<size_t>(count) * 4) != static_cast<size_t>(-1);
}
