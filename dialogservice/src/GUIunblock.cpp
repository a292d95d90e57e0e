// The unblock dialog.
#include "GUIunblock.h"

#include <cstring>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {

constexpr u32 kOffUserMin = 312, kOffUserMax = 316, kOffSoPin = 320, kOffSoPinLength = 353,
              kOffUserPin = 357, kOffUserPinLength = 390, kOffSoMin = 394, kOffSoMax = 398;
// The default user PIN of the configuration table (raw).
constexpr u32 kCfgDefaultUserPin = 0x00000012;

constexpr u32 kTextTitle = 0x0021007B, kTextSoCaption = 0x00210080, kTextUserCaption = 0x00210083;

}  // namespace

GUIunblock::GUIunblock(const u8* request, CConfig* config) : GUIBase(request, config) {
  // The library gives the administrator PIN's own limits beside the user
  // PIN's; a request without them has the user limits only.
  const bool soLimits = UiGetU32(m_request, kOffSoMax) != 0;
  m_minLength = static_cast<u32>(dlg::MinLength(m_request, soLimits ? kOffSoMin : kOffUserMin));
  m_maxLength = dlg::EntryLimit(UiGetU32(m_request, soLimits ? kOffSoMax : kOffUserMax));
}

GUIunblock::~GUIunblock() = default;

u32 GUIunblock::stop() {
  m_stop = 1;
  return 0;
}

void GUIunblock::on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint*,
                                 gpointer) {
  if (!dlg::OnlyLettersAndDigits(text, length)) dlg::RefuseInsertion(editable);
}

u32 GUIunblock::run() {
  (void)KvOsSleep(500);
  char dir[256] = {};
  if (!BeginRun(dir, sizeof dir)) return KV_ERR_FAILED;

  GtkBuilder* builder = dlg::LoadBuilder(dir, "unblock.glade");
  m_window = BuilderWidget(builder, "unblock_window", GTK_TYPE_WINDOW);
  GtkWidget* image = BuilderWidget(builder, "unblock_image", GTK_TYPE_IMAGE);
  m_ok = BuilderWidget(builder, "unblock_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "unblock_idcancle", GTK_TYPE_BUTTON);
  m_soPin = BuilderWidget(builder, "unblock_so_pin", GTK_TYPE_ENTRY);
  m_usrPin = BuilderWidget(builder, "unblock_usr_pin", GTK_TYPE_ENTRY);
  m_countSo = BuilderWidget(builder, "unblock_count_tip_so", GTK_TYPE_LABEL);
  m_countUsr = BuilderWidget(builder, "unblock_count_tip_usr", GTK_TYPE_LABEL);
  GtkWidget* tips = BuilderWidget(builder, "unblock_stc_tips", GTK_TYPE_LABEL);
  GtkWidget* soCaption = BuilderWidget(builder, "unblock_stc_pos1", GTK_TYPE_LABEL);
  GtkWidget* userCaption = BuilderWidget(builder, "unblock_stc_pos2", GTK_TYPE_LABEL);
  if (!dlg::AllPresent({m_window, image, m_ok, cancel, m_soPin, m_usrPin, m_countSo, m_countUsr,
                        tips, soCaption, userCaption})) {
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_soPin = m_usrPin = m_ok = nullptr;
    return AbortRun();
  }
  GdkPixbuf* logo = dlg::ShowLogo(dir, image);

  for (GtkWidget* entry : {m_soPin, m_usrPin}) {
    MakePinEntry(entry, m_maxLength);
    g_signal_connect(entry, "activate", G_CALLBACK(OnOk_callback), this);
  }
  gtk_window_set_focus(GTK_WINDOW(m_window), m_soPin);
  gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(kTextTitle, ""));
  dlg::SetLabel(tips, m_config, dlg::kTextTips);
  dlg::SetCaption(soCaption, m_config, kTextSoCaption);
  dlg::SetCaption(userCaption, m_config, kTextUserCaption);
  dlg::SetButtons(*this, m_config, m_ok, cancel);
  m_counterFormat = m_config->GetString(dlg::kTextCounter, "%d");
  gtk_label_set_text(GTK_LABEL(m_countSo), "");
  gtk_label_set_text(GTK_LABEL(m_countUsr), "");
  dlg::SetFonts(*this, {m_soPin, m_usrPin}, 10);
  dlg::SetFonts(*this, {m_countSo, m_countUsr, tips, soCaption, userCaption}, 9);
  // The new user PIN is the configured default: its entry, caption and
  // counter stay hidden.
  for (GtkWidget* hidden : {m_usrPin, m_countUsr, userCaption}) gtk_widget_hide(hidden);

  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  g_object_unref(builder);
  if (logo) g_object_unref(logo);
  m_timer = g_timeout_add(50, entry_callback, this);

  // The window keeps the background of its resource file.
  ShowAndRun(m_soPin, false);
  m_countSo = m_countUsr = m_soPin = m_usrPin = m_ok = nullptr;
  return 0;
}

gboolean GUIunblock::entry_callback(gpointer dialog) {
  GUIunblock* self = static_cast<GUIunblock*>(dialog);
  self->Tick([self] {
    const size_t bytes = dlg::EntryBytes(self->m_soPin);
    dlg::ShowCount(self->m_countSo, self->m_counterFormat, bytes);
    gtk_widget_set_sensitive(self->m_ok, bytes >= self->m_minLength);
  });
  return TRUE;
}

void GUIunblock::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIunblock* self = static_cast<GUIunblock*>(dialog);
  if (!self->m_window) return;
  const char* soPin = gtk_entry_get_text(GTK_ENTRY(self->m_soPin));
  const size_t bytes = std::strlen(soPin);
  // OK and Enter alike wait for the minimum: a short PIN would only cost a
  // try of the administrator PIN. The answer field holds 32 bytes.
  if (bytes < self->m_minLength || bytes > dlg::kMaxPin) return;

  u8 userPin[dlg::kPinField] = {};
  u32 userLength = dlg::kMaxPin;
  const bool haveDefault =
      self->m_config->GetValue(kCfgDefaultUserPin, userPin, &userLength) == 0 &&
      userLength <= dlg::kMaxPin;
  {
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    dlg::PutPin(self->m_request, kOffSoPin, kOffSoPinLength, soPin, bytes);
    if (haveDefault) {
      KvMemSafeClear(self->m_request + kOffUserPin, dlg::kPinField);
      std::memcpy(self->m_request + kOffUserPin, userPin, userLength);
    }
    // The field's length up to its first zero byte: the request's own bytes
    // when the table has no default PIN.
    const char* field = reinterpret_cast<const char*>(self->m_request + kOffUserPin);
    UiPutU32(self->m_request, kOffUserPinLength, static_cast<u32>(strnlen(field, dlg::kMaxPin)));
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  KvMemSafeClear(userPin, sizeof userPin);
  self->CloseWindow();
}
