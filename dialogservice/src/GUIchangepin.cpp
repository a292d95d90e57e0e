// The change-PIN dialog.
#include "GUIchangepin.h"

#include <cstring>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {

// Both PIN fields have the same shape, 33 bytes followed by a four-byte length: 324 + 33 = 357 and
// 357 + 4 = 361 for the old PIN, then 361 + 33 = 394 for the new one. The block has no field for
// the confirmation, which is compared here and then dropped.
constexpr u32 kOffPinType = 312, kOffMinLength = 316, kOffMaxLength = 320, kOffOldPin = 324,
              kOffOldPinLength = 357, kOffNewPin = 361, kOffNewPinLength = 394;

constexpr u32 kTextTitleAdmin = 0x0021007D, kTextTitleUser = 0x0021007C, kTextOld = 0x00210081,
              kTextNew = 0x00210082, kTextConfirm = 0x00210084;

}  // namespace

// The command is read from the base's request block, so GUIBase must be constructed first. The
// flag lifts the minimum length of the old PIN alone; the new PIN and its confirmation keep
// theirs.
GUIchangepin::GUIchangepin(const u8* request, CConfig* config)
    : GUIBase(request, config),
      m_oldPinOptional(UiGetU32(m_request, kUiOffCommand) == kUiCmdChangePinOldOptional) {}

GUIchangepin::~GUIchangepin() = default;

u32 GUIchangepin::stop() {
  m_stop = 1;
  return 0;
}

u32 GUIchangepin::ValidateResultToMsgString(EnValidateResult result, char* buffer, s32 size,
                                            CConfig* config) {
  return PinRuleMessage(result, buffer, size, config);
}

void GUIchangepin::on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint*,
                                   gpointer) {
  if (!dlg::OnlyLettersAndDigits(text, length)) dlg::RefuseInsertion(editable);
}

// Builds the window, wires it and stays in ShowAndRun until the dialog ends. A return of 0 says
// the dialog ran, not that the user agreed: the outcome is in the request's status field.
u32 GUIchangepin::run() {
  char dir[256] = {};
  if (!BeginRun(dir, sizeof dir)) return KV_ERR_FAILED;

  GtkBuilder* builder = dlg::LoadBuilder(dir, "changepin.glade");
  m_window = BuilderWidget(builder, "changepin_window", GTK_TYPE_WINDOW);
  GtkWidget* image = BuilderWidget(builder, "changepin_image", GTK_TYPE_IMAGE);
  m_ok = BuilderWidget(builder, "changepin_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "changepin_idcancle", GTK_TYPE_BUTTON);
  GtkWidget* oldCaption = BuilderWidget(builder, "changepin_old_pos", GTK_TYPE_LABEL);
  GtkWidget* newCaption = BuilderWidget(builder, "changepin_new_pos", GTK_TYPE_LABEL);
  GtkWidget* confirmCaption = BuilderWidget(builder, "changepin_confirm_pos", GTK_TYPE_LABEL);
  m_oldPin = BuilderWidget(builder, "changepin_oldpin", GTK_TYPE_ENTRY);
  m_newPin = BuilderWidget(builder, "changepin_newpin", GTK_TYPE_ENTRY);
  m_confirm = BuilderWidget(builder, "changepin_confirm", GTK_TYPE_ENTRY);
  m_countOld = BuilderWidget(builder, "changepin_count_old", GTK_TYPE_LABEL);
  m_countNew = BuilderWidget(builder, "changepin_count_new", GTK_TYPE_LABEL);
  m_countConfirm = BuilderWidget(builder, "changepin_count_confirm", GTK_TYPE_LABEL);
  GtkWidget* tips = BuilderWidget(builder, "changepin_tips", GTK_TYPE_LABEL);
  m_errorTips = BuilderWidget(builder, "changepin_error_tips", GTK_TYPE_LABEL);
  // A window without its widgets might never close: a damaged resource file
  // fails the dialog.
  if (!dlg::AllPresent({m_window, image, m_ok, cancel, oldCaption, newCaption, confirmCaption,
                        m_oldPin, m_newPin, m_confirm, m_countOld, m_countNew, m_countConfirm, tips,
                        m_errorTips})) {
    // The window needs its own destroy call because GTK, not just the builder, holds a reference
    // to it.
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_oldPin = m_newPin = m_confirm = m_ok = nullptr;
    return AbortRun();
  }
  GdkPixbuf* logo = dlg::ShowLogo(dir, image);

  gtk_window_set_focus(GTK_WINDOW(m_window), m_oldPin);
  const u32 maxLength = dlg::EntryLimit(UiGetU32(m_request, kOffMaxLength));
  // One maximum from the request serves the three entries, the old PIN's included, and Enter in
  // any of them acts like the OK button.
  for (GtkWidget* entry : {m_oldPin, m_newPin, m_confirm}) {
    MakePinEntry(entry, maxLength);
    g_signal_connect(entry, "activate", G_CALLBACK(OnOk_callback), this);
  }

  // Type 2 selects the administrator title; any other value falls back to the user title.
  const u32 title = UiGetU32(m_request, kOffPinType) == 2 ? kTextTitleAdmin : kTextTitleUser;
  gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(title, ""));
  dlg::SetLabel(tips, m_config, dlg::kTextTips);
  dlg::SetCaption(oldCaption, m_config, kTextOld);
  dlg::SetCaption(newCaption, m_config, kTextNew);
  dlg::SetCaption(confirmCaption, m_config, kTextConfirm);
  dlg::SetButtons(*this, m_config, m_ok, cancel);
  m_counterFormat = m_config->GetString(dlg::kTextCounter, "%d");
  for (GtkWidget* label : {m_countOld, m_countNew, m_countConfirm, m_errorTips})
    gtk_label_set_text(GTK_LABEL(label), "");
  dlg::SetFonts(*this, {m_oldPin, m_newPin, m_confirm}, 10);
  dlg::SetFonts(*this, {tips, oldCaption, newCaption, confirmCaption, m_countOld, m_countNew,
                        m_countConfirm, m_errorTips},
                9);

  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  g_object_unref(builder);
  if (logo) g_object_unref(logo);
  // Started once the widgets it reads and the counter format are in place, since each tick uses
  // them without a null test of its own.
  m_timer = g_timeout_add(50, entry_callback, this);

  ShowAndRun(m_oldPin);
  // These widgets belonged to the window that has just ended, so their pointers are dropped before
  // the object can be used again.
  m_oldPin = m_newPin = m_confirm = m_countOld = m_countNew = m_countConfirm = nullptr;
  m_errorTips = m_ok = nullptr;
  return 0;
}

// Enables OK on lengths alone. With a minimum of 6 and entries of 0, 6 and 6 bytes, the button is
// enabled when the old PIN is optional and disabled otherwise. Whether the new PIN and its
// confirmation match is left to OnOk_callback, so that the user gets a message instead of a dead
// button.
gboolean GUIchangepin::entry_callback(gpointer dialog) {
  GUIchangepin* self = static_cast<GUIchangepin*>(dialog);
  self->Tick([self] {
    // The counters and the button count bytes.
    const size_t oldBytes = dlg::EntryBytes(self->m_oldPin);
    const size_t newBytes = dlg::EntryBytes(self->m_newPin);
    const size_t confirmBytes = dlg::EntryBytes(self->m_confirm);
    dlg::ShowCount(self->m_countOld, self->m_counterFormat, oldBytes);
    dlg::ShowCount(self->m_countNew, self->m_counterFormat, newBytes);
    dlg::ShowCount(self->m_countConfirm, self->m_counterFormat, confirmBytes);
    const size_t min = dlg::MinLength(self->m_request, kOffMinLength);
    gtk_widget_set_sensitive(self->m_ok, (oldBytes >= min || self->m_oldPinOptional) &&
                                             newBytes >= min && confirmBytes >= min);
  });
  return TRUE;
}

// Works in stages: lengths, then the PIN rules, then the answer. A length failure returns
// silently, while a refused rule shows its message and leaves the window open. The request block
// is not touched until every test has passed.
void GUIchangepin::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIchangepin* self = static_cast<GUIchangepin*>(dialog);
  if (!self->m_window) return;
  // The entries' own storage: no copy of a PIN is made here.
  const char* oldPin = gtk_entry_get_text(GTK_ENTRY(self->m_oldPin));
  const char* newPin = gtk_entry_get_text(GTK_ENTRY(self->m_newPin));
  const char* confirm = gtk_entry_get_text(GTK_ENTRY(self->m_confirm));
  // The lengths in characters, as typed.
  const glong min = static_cast<glong>(dlg::MinLength(self->m_request, kOffMinLength));
  // Enter reaches this point even while the button is insensitive, so the minimums are tested
  // again. An optional old PIN may be empty or short.
  if (!self->m_oldPinOptional && g_utf8_strlen(oldPin, -1) < min) return;
  if (g_utf8_strlen(newPin, -1) < min || g_utf8_strlen(confirm, -1) < min) return;
  // The answer fields hold 32 bytes, and the library refuses a longer PIN.
  const size_t oldBytes = std::strlen(oldPin), newBytes = std::strlen(newPin);
  // The confirmation is not stored, but it is held to the same limit before the three texts go to
  // the validator.
  if (oldBytes > dlg::kMaxPin || newBytes > dlg::kMaxPin || std::strlen(confirm) > dlg::kMaxPin)
    return;

  CPinValidater validater;
  const EnValidateResult result = validater.Validate(oldPin, newPin, confirm);
  // Both settings default to 0, the strict choice, when the configuration does not hold them.
  const u32 onlyOneKindAllowed = self->m_config->GetU4(kCfgOnlyOneKindAllowed, 0u);
  const u32 weakAllowed = self->m_config->GetU4(kCfgWeakPinAllowed, 0u);
  if (result != VALIDATE_ACCEPTED) {
    // Zeroed so that the label gets an empty text if no message is written.
    char message[1024] = {};
    (void)ValidateResultToMsgString(result, message, sizeof message, self->m_config);
    // A PIN equal to the old one or a differing confirmation is refused whatever the settings say.
    // Other findings are refused while weakAllowed is 0. With weakAllowed 1 they pass, except a
    // PIN of one kind, which also needs onlyOneKindAllowed to be nonzero. Setting
    // onlyOneKindAllowed to 1 with weakAllowed at 0 therefore changes nothing.
    if ((onlyOneKindAllowed == 0 && result == VALIDATE_ONLY_ONE_KIND) || weakAllowed == 0 ||
        result == VALIDATE_SAME_AS_OLD || result == VALIDATE_CONFIRM_DIFFERS) {
      gtk_label_set_text(GTK_LABEL(self->m_errorTips), message);
      // The old PIN stays in its entry, so the user retypes just the new one and its confirmation.
      // With a nonzero minimum the next tick disables OK again, as both are now empty.
      gtk_entry_set_text(GTK_ENTRY(self->m_newPin), "");
      gtk_entry_set_text(GTK_ENTRY(self->m_confirm), "");
      gtk_widget_grab_focus(self->m_newPin);
      return;
    }
  }
  {
    // Both PINs and the status change under one lock, so a reader holding it sees the old state or
    // the complete answer. The block ends before CloseWindow, which runs with the lock released.
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    dlg::PutPin(self->m_request, kOffOldPin, kOffOldPinLength, oldPin, oldBytes);
    dlg::PutPin(self->m_request, kOffNewPin, kOffNewPinLength, newPin, newBytes);
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  self->CloseWindow();
}
