// Dialog base: shared helpers, the common life cycle and callbacks.
#include "GUIBase.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "DialogHelpers.h"
#include "KvCore.h"
#include "PinEntryBuffer.h"

// Carries a GTK dialog from its start to its answer. StartRun or BeginRun takes s_GuiMutex and
// then the GDK lock, so one dialog at a time owns the main loop; ShowAndRun, AbortRun or
// EndStopped gives both back in reverse order. The answer builds up in m_request, whose status
// changes under m_copyMutex while GetResponse may copy it from another thread. Destroying the
// window leads to destroy_callback, which settles the status, marks the dialog finished and quits
// the loop.
GMutex GUIBase::s_GuiMutex;

GUIBase::GUIBase(const u8* request, CConfig* config) : m_config(config) {
  if (request)
    std::memcpy(m_request, request, sizeof m_request);
  else
    std::memset(m_request, 0, sizeof m_request);
  // The status starts as closed, so a dialog that ends without an answer already reports that.
  UiPutU32(m_request, kUiOffStatus, kUiStatusClosed);
}

GUIBase::~GUIBase() {
  // The block can carry PINs in its answer fields, so it is wiped with the dialog.
  KvMemSafeClear(m_request, sizeof m_request);
  m_window = nullptr;
  m_config = nullptr;
}

u32 GUIBase::run() { return 0; }
u32 GUIBase::stop() { return 0; }
u32 GUIBase::update(const u8*, u32) { return 0; }

u32 GUIBase::GetResponse(u8* out, u32* length) {
  // Keeps the copy from catching a status that the dialog thread is half way through changing.
  std::lock_guard<std::mutex> lock(m_copyMutex);
  (void)KvGetReturnData(m_request, sizeof m_request, out, length);
  return 0;
}

u32 GUIBase::IsFinished() { return m_finished.load(); }

u32 GUIBase::SetWidgetFont(GtkWidget* widget, const char* family, u32 points, EnBool onChild) {
  if (!widget || !family) return 0;
  GtkWidget* target = widget;
  if (onChild) {
    if (!GTK_IS_BIN(widget)) return 1;
    // A button draws its text through a child label, so the font has to go on the child to have an
    // effect.
    target = gtk_bin_get_child(GTK_BIN(widget));
    if (!target) return 1;
  }
  PangoFontDescription* font = pango_font_description_from_string(family);
  // Pango counts in fractions of a point: 9 points become 9 * PANGO_SCALE.
  pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
  gtk_widget_modify_font(target, font);
  pango_font_description_free(font);
  return 1;
}

u32 GUIBase::Set_BG_Color(GtkWidget* widget) {
  GdkColor color;
  color.pixel = 0;
  color.red = color.green = color.blue = 0xF0F0;
  gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &color);
  return 1;
}

void GUIBase::FocusEvent(GdkDrawable* window) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.type = GDK_FOCUS_CHANGE;
  event->focus_change.in = TRUE;
  event->focus_change.send_event = TRUE;
  // Freeing the event drops a reference on its window, so one is added here to balance it.
  event->focus_change.window = GDK_WINDOW(g_object_ref(window));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// The keyboard goes to the dialog's own window, never to the root: with the
// root focused, keys reach whatever window lies under the pointer.
void GUIBase::SetInputFoucs(GtkWidget* widget) {
  if (!widget) return;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // Without a realized window there is no X window id to give the focus to.
  if (!top || !gtk_widget_get_realized(top) || !top->window) return;
  GdkDisplay* display = gtk_widget_get_display(top);
  if (!display) return;
  gtk_widget_grab_focus(widget);
  // X reports an error if the window is not viewable, and GDK's default handler would end the
  // process; the trap absorbs it.
  gdk_error_trap_push();
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(top->window), RevertToParent,
                 CurrentTime);
  XFlush(GDK_DISPLAY_XDISPLAY(display));
  (void)gdk_error_trap_pop();
}

u32 GUIBase::GetModuleFileName(char* buffer, u32 size) {
  if (!buffer || size < 2) return KV_ERR_FAILED;
  const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  // readlink cuts a long path silently and adds no NUL. A result that fills the buffer may be cut,
  // so it counts as a failure.
  if (n <= 0 || static_cast<u32>(n) >= size - 1) return KV_ERR_FAILED;
  buffer[n] = '\0';
  char* slash = std::strrchr(buffer, '/');
  // Leaves the directory: "/opt/app/prog" becomes "/opt/app". A program in the root leaves an
  // empty string, which BeginRun and StartRun refuse.
  if (slash) *slash = '\0';
  return 0;
}

bool GUIBase::BeginRun(char* resourceDir, u32 size) {
  if (GetModuleFileName(resourceDir, size) != 0 || !resourceDir[0]) return false;
  // The mutex comes before the GDK lock: a dialog waiting here must not hold the GDK lock, or the
  // running one could not handle its events and finish.
  g_mutex_lock(&s_GuiMutex);
  gdk_threads_enter();
  return true;
}

void GUIBase::ShowAndRun(GtkWidget* focus, bool setBackground, GdkWMFunction functions) {
  m_focus = focus;
  if (setBackground) Set_BG_Color(m_window);
  gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
  // Connected before the window is shown, so the first mapping already moves the keyboard focus.
  g_signal_connect(m_window, "map-event", G_CALLBACK(MapCallback), this);
  // Window managers may close a window whatever its hints say (openbox
  // keeps the close function of every window): a window without the close
  // function refuses the request itself.
  if (!(functions & GDK_FUNC_CLOSE))
    g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_show(m_window);
  // The window manager functions belong to the GDK window, which exists once the widget has been
  // shown.
  if (m_window && m_window->window)
    gdk_window_set_functions(m_window->window, functions);
  // Blocks until destroy_callback quits the loop. GTK gives up the GDK lock while it waits and
  // holds it again on return, so the two releases below match BeginRun.
  gtk_main();
  gdk_threads_leave();
  g_mutex_unlock(&s_GuiMutex);
}

// For a run that fails between BeginRun and ShowAndRun; the caller must hold both locks.
u32 GUIBase::AbortRun() {
  m_window = nullptr;
  gdk_threads_leave();
  g_mutex_unlock(&s_GuiMutex);
  return KV_ERR_FAILED;
}

// A null return means that no lock is held; result then tells a failure (KV_ERR_FAILED) from a
// stop that came first (0). With a builder returned, the caller holds both locks and must end
// through ShowAndRun or AbortRun.
GtkBuilder* GUIBase::StartRun(const char* file, char* dir, u32 size, u32 pauseMs, u32* result) {
  *result = KV_ERR_FAILED;
  if (GetModuleFileName(dir, size) != 0 || !dir[0]) return nullptr;
  // The pause comes before the locks are taken, so it does not hold up another dialog.
  if (pauseMs) PauseUnlessStopped(pauseMs);
  if (!BeginRun(dir, size)) return nullptr;
  // A stop may have come during the pause or while waiting for the mutex, so it is tested before
  // any widget is built.
  if (m_stop) {
    *result = EndStopped();
    return nullptr;
  }
  return dlg::LoadBuilder(dir, file);
}

// The wait tests m_stop before sleeping, so a stop that is already set returns at once.
void GUIBase::PauseUnlessStopped(u32 ms) {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  (void)m_pauseWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop != 0; });
}

void GUIBase::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    // Set under the mutex: otherwise the waiter could test the flag, miss the notification and
    // sleep its full time.
    m_stop = 1;
  }
  m_pauseWake.notify_all();
}

u32 GUIBase::EndStopped() {
  m_finished = 1;
  gdk_threads_leave();
  g_mutex_unlock(&s_GuiMutex);
  return 0;
}

// RequestStop sets just a flag. This 50 ms timer picks it up in the main loop, so the window is
// destroyed there and not on the requesting thread.
void GUIBase::WatchStop() { m_stopWatch = g_timeout_add(50, StopWatchCallback, this); }

gboolean GUIBase::StopWatchCallback(gpointer dialog) {
  GUIBase* self = static_cast<GUIBase*>(dialog);
  // GLib runs timeout callbacks without the GDK lock, so it is taken before touching widgets.
  gdk_threads_enter();
  if (self->m_stop && self->m_window) self->CloseWindow();
  gdk_threads_leave();
  return TRUE;
}

gboolean GUIBase::MapCallback(GtkWidget*, GdkEvent*, gpointer dialog) {
  GUIBase* self = static_cast<GUIBase*>(dialog);
  self->SetInputFoucs(self->m_focus);
  return FALSE;
}

void GUIBase::MakePinEntry(GtkWidget* entry, u32 maxLength) {
  GtkEntryBuffer* buffer = KvPinEntryBufferNew();
  gtk_entry_set_buffer(GTK_ENTRY(entry), buffer);
  // The entry keeps its own reference to the buffer, so the creator's is given up.
  g_object_unref(buffer);
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
  // GTK stores the limit in the entry's current buffer, so this must follow gtk_entry_set_buffer.
  gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(maxLength));
  // No route brings text from elsewhere: the keys and mouse buttons of
  // pasting, the clipboard signal behind them, and drag and drop.
  g_signal_connect(entry, "key-press-event", G_CALLBACK(Copypaste_callback), this);
  g_signal_connect(entry, "button-press-event", G_CALLBACK(Copypaste_callback), this);
  g_signal_connect(entry, "paste-clipboard", G_CALLBACK(RefusePaste), this);
  gtk_drag_dest_unset(entry);
}

void GUIBase::RefusePaste(GtkEntry* entry, gpointer) {
  g_signal_stop_emission_by_name(entry, "paste-clipboard");
}

void GUIBase::CloseWindow() {
  GtkWidget* window = m_window;
  // Cleared first because destroying the window runs destroy_callback at once; a second call then
  // finds null and does nothing.
  m_window = nullptr;
  if (window) gtk_widget_destroy(window);
}

void GUIBase::SetStatus(u32 status) {
  std::lock_guard<std::mutex> lock(m_copyMutex);
  UiPutU32(m_request, kUiOffStatus, status);
}

// Needs m_window to exist already; the "destroy" connection made here is what ends gtk_main.
void GUIBase::ConnectButtons(GtkWidget* ok, GtkWidget* cancel, GCallback onOk,
                             GCallback onCancel) {
  g_signal_connect(m_window, "destroy", G_CALLBACK(destroy_callback), this);
  g_signal_connect(ok, "pressed", onOk, this);
  g_signal_connect(ok, "activate", onOk, this);
  g_signal_connect(cancel, "pressed", onCancel, this);
  g_signal_connect(cancel, "activate", onCancel, this);
}

void GUIBase::destroy_callback(GtkWidget*, gpointer dialog) {
  GUIBase* self = static_cast<GUIBase*>(dialog);
  {
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    // A finished answer keeps its status and everything else becomes closed, so an OK handler must
    // set kUiStatusDone before it closes the window.
    if (UiGetU32(self->m_request, kUiOffStatus) != kUiStatusDone)
      UiPutU32(self->m_request, kUiOffStatus, kUiStatusClosed);
  }
  self->m_window = nullptr;
  self->m_finished = 1;
  // The sources are removed here, since they would otherwise go on firing in a later dialog's loop
  // with this object as their data.
  if (self->m_timer) {
    g_source_remove(self->m_timer);
    self->m_timer = 0;
  }
  if (self->m_stopWatch) {
    g_source_remove(self->m_stopWatch);
    self->m_stopWatch = 0;
  }
  gtk_main_quit();
}

void GUIBase::OnCancle_callback(GtkWidget*, gpointer dialog) {
  GUIBase* self = static_cast<GUIBase*>(dialog);
  self->SetStatus(kUiStatusClosed);
  self->CloseWindow();
}

// Returning TRUE ends the handling of the event, so the entry never sees the paste key or button;
// other input passes on with FALSE.
gboolean GUIBase::Copypaste_callback(GtkWidget*, GdkEvent* event, gpointer) {
  if (event->type == GDK_KEY_PRESS) {
    const guint key = event->key.keyval;
    const guint state = event->key.state;
    if ((state & GDK_CONTROL_MASK) && (key == GDK_V || key == GDK_v)) return TRUE;
    if ((state & GDK_SHIFT_MASK) && (key == GDK_Insert || key == GDK_KP_Insert)) return TRUE;
  } else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
             event->type == GDK_3BUTTON_PRESS) {
    // Button 2 pastes the primary selection, button 3 opens the menu with
    // Paste in it.
    if (event->button.button == 2 || event->button.button == 3) return TRUE;
  }
  return FALSE;
}
