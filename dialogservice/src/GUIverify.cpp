// The PIN entry dialog.
#include "GUIverify.h"

#include <cstring>
#include <string>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {


// Asks for a PIN and places it in the request. run builds the window in one of two forms, one of
// which also shows an application name taken from the request, and starts a 50 ms timer.
// entry_callback refreshes the counter and enables OK as soon as something is entered.
// OnOk_callback, shared by the button and Enter, copies the PIN and the status under m_copyMutex
// and then closes the window.
constexpr u32 kOffMaxLength = 316, kOffPin = 320, kOffPinLength = 353, kOffForm = 357,
              kOffPinType = 361;

constexpr u32 kTextTitle = 0x0021007A, kTextTitleType2 = 0x00210106, kTextFormat = 0x002100D9,
              kTextCaption = 0x0021007F, kTextSoCaption = 0x002100DC, kTextAppName = 0x002100DA;

}  // namespace

GUIverify::GUIverify(const u8* request, CConfig* config) : GUIBase(request, config) {}

GUIverify::~GUIverify() = default;

u32 GUIverify::stop() {
  m_stop = 1;
  return 0;
}

u32 GUIverify::run() {
  char dir[256] = {};
  if (!BeginRun(dir, sizeof dir)) return KV_ERR_FAILED;

  GtkBuilder* builder = dlg::LoadBuilder(dir, "verify.glade");
  m_window = BuilderWidget(builder, "verify_window", GTK_TYPE_WINDOW);
  GtkWidget* image = BuilderWidget(builder, "verify_image", GTK_TYPE_IMAGE);
  m_ok = BuilderWidget(builder, "verify_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "verify_idcancle", GTK_TYPE_BUTTON);
  m_pin = BuilderWidget(builder, "verify_pin", GTK_TYPE_ENTRY);
  m_counter = BuilderWidget(builder, "verify_inputtips", GTK_TYPE_LABEL);
  GtkWidget* tips = BuilderWidget(builder, "verify_tips", GTK_TYPE_LABEL);
  GtkWidget* caption = BuilderWidget(builder, "verify_pos", GTK_TYPE_LABEL);
  GtkWidget* appCaption = BuilderWidget(builder, "app_name_pos", GTK_TYPE_LABEL);
  GtkWidget* appName = BuilderWidget(builder, "app_name_entry", GTK_TYPE_ENTRY);
  // A window without its widgets might never close: a damaged resource file
  // fails the dialog.
  if (!dlg::AllPresent({m_window, image, m_ok, cancel, m_pin, m_counter, tips, caption, appCaption,
                        appName})) {
    // The window is destroyed explicitly, since GTK keeps toplevels alive after their builder is
    // released.
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_ok = m_pin = m_counter = nullptr;
    return AbortRun();
  }

  GdkPixbuf* logo = dlg::ShowLogo(dir, image);

  // The answer field holds 32 bytes: a larger or missing maximum is 32.
  MakePinEntry(m_pin, dlg::EntryLimit(UiGetU32(m_request, kOffMaxLength)));

  dlg::SetLabel(tips, m_config, dlg::kTextTips);
  // Form 1 shows the application name beside the PIN; other values use the plain form, which hides
  // both name widgets.
  if (UiGetU32(m_request, kOffForm) == 1) {
    gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(kTextFormat, ""));
    gtk_label_set_text(GTK_LABEL(caption), m_config->GetString(kTextSoCaption, ""));
    gtk_label_set_text(GTK_LABEL(appCaption), m_config->GetString(kTextAppName, ""));
    // One byte longer than the field and zeroed, so the name is terminated even when it fills all
    // kUiDisplaySize bytes.
    char name[kUiDisplaySize + 1] = {};
    std::memcpy(name, m_request + kUiOffDisplay, kUiDisplaySize);
    gtk_entry_set_text(GTK_ENTRY(appName), name);
    // The name is information for the user and must not be edited, although it sits in an entry.
    gtk_widget_set_sensitive(appName, FALSE);
  } else {
    // PIN type 2 has its own title item; a table without it shows no title.
    const u32 titleId = UiGetU32(m_request, kOffPinType) == 2 ? kTextTitleType2 : kTextTitle;
    gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(titleId, ""));
    gtk_label_set_text(GTK_LABEL(caption), m_config->GetString(kTextCaption, ""));
    gtk_widget_hide(appCaption);
    gtk_widget_hide(appName);
  }
  dlg::SetButtons(*this, m_config, m_ok, cancel);
  m_counterFormat = m_config->GetString(dlg::kTextCounter, "%d");
  gtk_label_set_text(GTK_LABEL(m_counter), "");
  dlg::SetFonts(*this, {m_pin, appName}, 10);
  dlg::SetFonts(*this, {m_counter, tips, caption, appCaption}, 9);

  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  // Enter bypasses the sensitivity of the OK button, so OnOk_callback must reject an empty PIN
  // itself.
  g_signal_connect(m_pin, "activate", G_CALLBACK(OnOk_callback), this);
  m_timer = g_timeout_add(50, entry_callback, this);
  // The builder was needed for the lookups only; the window keeps its own children.
  g_object_unref(builder);
  if (logo) g_object_unref(logo);

  ShowAndRun(m_pin);
  // Cleared after the run because the widgets go away with the window.
  m_ok = m_pin = m_counter = nullptr;
  return 0;
}

gboolean GUIverify::entry_callback(gpointer dialog) {
  GUIverify* self = static_cast<GUIverify*>(dialog);
  self->Tick([self] {
    // Counts characters, while OnOk_callback measures bytes with strlen; for ASCII text the two
    // are equal.
    const gint n = gtk_entry_get_text_length(GTK_ENTRY(self->m_pin));
    dlg::ShowCount(self->m_counter, self->m_counterFormat, static_cast<size_t>(n));
    // One character is enough here: unlike the dialog for a new PIN, this one reads no minimum
    // from the request.
    gtk_widget_set_sensitive(self->m_ok, n >= 1);
  });
  return TRUE;
}

// Takes over the PIN without judging its composition. Returning early leaves the window open and
// the request unchanged.
void GUIverify::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIverify* self = static_cast<GUIverify*>(dialog);
  if (!self->m_window) return;
  const char* pin = gtk_entry_get_text(GTK_ENTRY(self->m_pin));
  const size_t length = std::strlen(pin);
  // The library refuses a longer PIN, and a PIN cut to fit would cost a try.
  if (length == 0 || length > dlg::kMaxPin) return;
  {
    // The lock covers PIN, length and status together, so the finished status never appears under
    // the mutex without its PIN.
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    dlg::PutPin(self->m_request, kOffPin, kOffPinLength, pin, length);
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  // pin points into the entry's storage, so the window may close only after PutPin has copied it.
  self->CloseWindow();
}
