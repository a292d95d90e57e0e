// The new-PIN dialog.
#include "GUIgetpinconfirm.h"

#include <cstring>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {

// Asks for a new PIN twice and stores it in the request once both entries agree. run fills the
// window from its resource file and starts a 50 ms timer; entry_callback then keeps the counters
// and the OK button in step with the entries, while on_entry_insert decides which inserted text is
// acceptable. OnOk_callback, reached by the button or by Enter, checks lengths and equality,
// writes the PIN and the status under m_copyMutex and closes the window. The widget pointers are
// set and cleared by run, so the callbacks rely on run still being active.
constexpr u32 kOffMinLength = 312, kOffMaxLength = 316, kOffPin = 320, kOffPinLength = 353,
              kOffTitle = 361;

constexpr u32 kTextTitle = 0x0021007A, kTextTitleType2 = 0x00210106, kTextNew = 0x00210082,
              kTextConfirm = 0x00210084;

// The four ranges are what remains of ASCII '!' to '~' without digits and letters; space and
// control characters fall outside them.
bool IsAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

}  // namespace

GUIgetpinconfirm::GUIgetpinconfirm(const u8* request, CConfig* config)
    : GUIBase(request, config) {}

GUIgetpinconfirm::~GUIgetpinconfirm() = default;

// A stop before the window exists closes it once shown: the timer closes the
// window on the flag, as in the dialogs that have one.
u32 GUIgetpinconfirm::stop() {
  m_stop = 1;
  return 0;
}

u32 GUIgetpinconfirm::ValidateResultToMsgString(EnValidateResult result, char* buffer, s32 size,
                                                CConfig* config) {
  return PinRuleMessage(result, buffer, size, config);
}

// Walks the inserted text and refuses the insertion at the first character that is not allowed. A
// space passes when typed alone between two existing characters: with "ab" and the cursor at 1 it
// is accepted, at 0 or 2 it is refused, and a pasted "a b" is refused because its length is 3.
void GUIgetpinconfirm::on_entry_insert(GtkEditable* editable, gchar* text, gint length,
                                       gint* position, gpointer) {
  // GTK passes a negative length for text that runs to its NUL.
  if (length < 0) length = static_cast<gint>(std::strlen(text));
  const gint textLength = gtk_entry_get_text_length(GTK_ENTRY(editable));
  for (gint i = 0; i < length; ++i) {
    const char c = text[i];
    // '?' lies in the range ':' to '@', so it has to be excluded separately.
    if (dlg::IsLetterOrDigit(c) || (IsAsciiPunctuation(c) && c != '?')) continue;
    // One space, inside the text.
    if (c == ' ' && length == 1 && position && *position > 0 && *position < textLength) continue;
    dlg::RefuseInsertion(editable);
    return;
  }
}

u32 GUIgetpinconfirm::run() {
  char dir[256] = {};
  if (!BeginRun(dir, sizeof dir)) return KV_ERR_FAILED;

  GtkBuilder* builder = dlg::LoadBuilder(dir, "getpinconfirm.glade");
  m_window = BuilderWidget(builder, "getpinconfirm_window", GTK_TYPE_WINDOW);
  GtkWidget* image = BuilderWidget(builder, "getpinconfirm_image", GTK_TYPE_IMAGE);
  m_ok = BuilderWidget(builder, "getpinconfirm_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "getpinconfirm_idcancle", GTK_TYPE_BUTTON);
  GtkWidget* pinCaption = BuilderWidget(builder, "getpinconfirm_pos1", GTK_TYPE_LABEL);
  GtkWidget* confirmCaption = BuilderWidget(builder, "getpinconfirm_pos2", GTK_TYPE_LABEL);
  m_pin = BuilderWidget(builder, "getpinconfirm_pin", GTK_TYPE_ENTRY);
  m_confirm = BuilderWidget(builder, "getpinconfirm_pin_confirm", GTK_TYPE_ENTRY);
  m_countPin = BuilderWidget(builder, "getpinconfirm_pin_count", GTK_TYPE_LABEL);
  m_countConfirm = BuilderWidget(builder, "getpinconfirm_confirm_count", GTK_TYPE_LABEL);
  GtkWidget* tips = BuilderWidget(builder, "getpinconfirm_stc_tips", GTK_TYPE_LABEL);
  m_errorTips = BuilderWidget(builder, "getpinconfirm_error_tips", GTK_TYPE_LABEL);
  if (!dlg::AllPresent({m_window, image, m_ok, cancel, pinCaption, confirmCaption, m_pin,
                        m_confirm, m_countPin, m_countConfirm, tips, m_errorTips})) {
    // GTK itself holds a reference to a toplevel window, so releasing the builder alone would
    // leave it alive.
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_pin = m_confirm = m_ok = nullptr;
    return AbortRun();
  }
  GdkPixbuf* logo = dlg::ShowLogo(dir, image);

  // Selector 2 has its own title item; a table without it shows no title.
  const u32 title = UiGetU32(m_request, kOffTitle) == 2 ? kTextTitleType2 : kTextTitle;
  gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(title, ""));
  dlg::SetLabel(tips, m_config, dlg::kTextTips);
  dlg::SetCaption(pinCaption, m_config, kTextNew);
  dlg::SetCaption(confirmCaption, m_config, kTextConfirm);
  dlg::SetButtons(*this, m_config, m_ok, cancel);
  // Read before the timer starts, because each tick formats both counters with it.
  m_counterFormat = m_config->GetString(dlg::kTextCounter, "%d");
  for (GtkWidget* label : {m_countPin, m_countConfirm, m_errorTips})
    gtk_label_set_text(GTK_LABEL(label), "");
  const u32 maxLength = dlg::EntryLimit(UiGetU32(m_request, kOffMaxLength));
  for (GtkWidget* entry : {m_pin, m_confirm}) {
    MakePinEntry(entry, maxLength);
    // Enter in either entry runs the same handler as the button. It does so even while the button
    // is insensitive, which is why OnOk_callback tests the lengths again.
    g_signal_connect(entry, "activate", G_CALLBACK(OnOk_callback), this);
  }
  dlg::SetFonts(*this, {m_pin, m_confirm}, 10);
  dlg::SetFonts(*this, {pinCaption, confirmCaption, m_countPin, m_countConfirm, tips, m_errorTips},
                9);

  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  m_timer = g_timeout_add(50, entry_callback, this);
  g_object_unref(builder);
  // ShowLogo can return null, and then there is no reference to give back.
  if (logo) g_object_unref(logo);

  ShowAndRun(m_pin);
  // The widgets belong to the window, so the pointers are dropped when its run is over.
  m_pin = m_confirm = m_countPin = m_countConfirm = m_errorTips = m_ok = nullptr;
  return 0;
}

// Runs on the timer of run. Returning TRUE keeps the GLib source installed; FALSE would end the
// counter updates and the polling of the stop flag.
gboolean GUIgetpinconfirm::entry_callback(gpointer dialog) {
  GUIgetpinconfirm* self = static_cast<GUIgetpinconfirm*>(dialog);
  self->Tick([self] {
    const size_t pinBytes = dlg::EntryBytes(self->m_pin);
    const size_t confirmBytes = dlg::EntryBytes(self->m_confirm);
    dlg::ShowCount(self->m_countPin, self->m_counterFormat, pinBytes);
    dlg::ShowCount(self->m_countConfirm, self->m_counterFormat, confirmBytes);
    const size_t min = dlg::MinLength(self->m_request, kOffMinLength);
    // Both entries must reach the minimum: with a minimum of 6, lengths 6 and 5 leave OK
    // insensitive.
    gtk_widget_set_sensitive(self->m_ok, pinBytes >= min && confirmBytes >= min);
  });
  return TRUE;
}

// Either leaves the window open for another attempt or stores the PIN and closes. The returned
// text pointers belong to the entries, so they may be used only until the entries are changed or
// destroyed.
void GUIgetpinconfirm::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIgetpinconfirm* self = static_cast<GUIgetpinconfirm*>(dialog);
  if (!self->m_window) return;
  const char* pin = gtk_entry_get_text(GTK_ENTRY(self->m_pin));
  const char* confirm = gtk_entry_get_text(GTK_ENTRY(self->m_confirm));
  const size_t pinBytes = std::strlen(pin), confirmBytes = std::strlen(confirm);
  const size_t min = dlg::MinLength(self->m_request, kOffMinLength);
  if (pinBytes < min || confirmBytes < min) return;
  // The answer field holds 32 bytes, and the library refuses a longer PIN.
  if (pinBytes > dlg::kMaxPin || confirmBytes > dlg::kMaxPin) return;

  // Only a differing confirmation (or a PIN equal to the empty old one) keeps
  // the window open; the composition rules are not applied here.
  CPinValidater validater;
  const EnValidateResult result = validater.Validate("", pin, confirm);
  if (result == VALIDATE_SAME_AS_OLD || result == VALIDATE_CONFIRM_DIFFERS) {
    // Zeroed so that the label gets a valid string even if no message is written.
    char message[1024] = {};
    (void)ValidateResultToMsgString(result, message, sizeof message, self->m_config);
    gtk_label_set_text(GTK_LABEL(self->m_errorTips), message);
    // Both entries are emptied and the focus returns to the first, so the user starts over. The
    // status in the request stays untouched, as there is no answer yet.
    gtk_entry_set_text(GTK_ENTRY(self->m_pin), "");
    gtk_entry_set_text(GTK_ENTRY(self->m_confirm), "");
    gtk_widget_grab_focus(self->m_pin);
    return;
  }
  {
    // PIN, length and status change under one lock, so a reader holding m_copyMutex cannot see the
    // finished status beside an incomplete PIN.
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    dlg::PutPin(self->m_request, kOffPin, kOffPinLength, pin, pinBytes);
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  // Closing comes last, because pin still points into the entry while PutPin copies it.
  self->CloseWindow();
}
