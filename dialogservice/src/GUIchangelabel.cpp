// The change-label dialog: modes 0 (label only) and 1 (label and PIN), the
// label's character filter and the answer at 328, 393, 397 and 430.
#include "GUIchangelabel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {

// The request carries four limits in a row, four bytes apart, and the answer begins straight after
// them at 328.
constexpr u32 kOffMinPin = 312, kOffMaxPin = 316, kOffMinLabel = 320, kOffMaxLabel = 324;
// Each answer field ends where the next begins: the label takes 65 bytes from 328 to 392, its
// length sits at 393, the PIN takes 33 bytes from 397 to 429 and its length sits at 430. Changing
// one size moves the offsets behind it, and the reader of the block has to agree.
constexpr u32 kOffLabel = 328, kOffLabelLength = 393, kOffPin = 397, kOffPinLength = 430;
constexpr u32 kLabelField = 65;

constexpr u32 kTextTitle = 0x00210099, kTextLabelCaption = 0x0021009A,
              kTextPinCaption = 0x0021007F;

}  // namespace

GUIchangelabel::GUIchangelabel(const u8* request, CConfig* config) : GUIBase(request, config) {
  // Either PIN limit being nonzero selects mode 1. A request with minimum 0 and maximum 8
  // therefore still shows the PIN entry, but m_minPin stays 0 and an empty PIN passes the length
  // test.
  m_askPin = UiGetU32(m_request, kOffMinPin) != 0 || UiGetU32(m_request, kOffMaxPin) != 0;
  m_minPin = UiGetU32(m_request, kOffMinPin);
  m_minLabel = UiGetU32(m_request, kOffMinLabel);
}

GUIchangelabel::~GUIchangelabel() = default;

u32 GUIchangelabel::stop() {
  RequestStop();
  return 0;
}

u32 GUIchangelabel::run() {
  char dir[256] = {};
  u32 result = 0;
  GtkBuilder* builder = StartRun("changelabel.glade", dir, sizeof dir, 0, &result);
  if (!builder) return result;
  m_window = BuilderWidget(builder, "changelabel_window", GTK_TYPE_WINDOW);
  GtkWidget* image = BuilderWidget(builder, "changelabel_image", GTK_TYPE_IMAGE);
  m_ok = BuilderWidget(builder, "changelabel_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "changelabel_idcancle", GTK_TYPE_BUTTON);
  GtkWidget* labelCaption = BuilderWidget(builder, "changelabel_pos1", GTK_TYPE_LABEL);
  GtkWidget* pinCaption = BuilderWidget(builder, "changelabel_pos2", GTK_TYPE_LABEL);
  GtkWidget* fixed = BuilderWidget(builder, "changelabel_fixed", GTK_TYPE_FIXED);
  m_label = BuilderWidget(builder, "changelabel_newname", GTK_TYPE_ENTRY);
  m_pin = BuilderWidget(builder, "changelabel_pin", GTK_TYPE_ENTRY);
  m_counter = BuilderWidget(builder, "changelabel_count", GTK_TYPE_LABEL);
  if (!dlg::AllPresent({m_window, image, m_ok, cancel, labelCaption, pinCaption, fixed, m_label,
                        m_pin, m_counter})) {
    // Releasing the builder does not destroy a top-level window, because GTK keeps its own
    // reference to it, so an incomplete window has to be destroyed explicitly.
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_ok = m_pin = m_label = m_counter = nullptr;
    return AbortRun();
  }

  GdkPixbuf* logo = dlg::ShowLogo(dir, image);
  gtk_window_set_focus(GTK_WINDOW(m_window), m_label);

  MakePinEntry(m_pin, dlg::EntryLimit(UiGetU32(m_request, kOffMaxPin)));
  // GTK counts this limit in characters, while OnOk_callback measures bytes. The insert filter
  // admits ASCII alone, so for typed labels the two counts agree.
  gtk_entry_set_max_length(
      GTK_ENTRY(m_label),
      static_cast<gint>(dlg::EntryLimit(UiGetU32(m_request, kOffMaxLabel), kMaxLabel)));

  gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(kTextTitle, ""));
  dlg::SetCaption(labelCaption, m_config, kTextLabelCaption);
  dlg::SetButtons(*this, m_config, m_ok, cancel);
  if (m_askPin) {
    dlg::SetCaption(pinCaption, m_config, kTextPinCaption);
  } else {
    gtk_misc_set_alignment(GTK_MISC(pinCaption), 1.0f, 0.5f);
    // The label alone, on the row between the two of mode 1.
    gtk_widget_hide(pinCaption);
    gtk_widget_hide(m_pin);
    gtk_widget_hide(m_counter);
    gtk_fixed_move(GTK_FIXED(fixed), labelCaption, 65, 128);
    gtk_fixed_move(GTK_FIXED(fixed), m_label, 144, 128);
  }
  m_counterFormat = m_config->GetString(dlg::kTextCounter, "%d");
  gtk_label_set_text(GTK_LABEL(m_counter), "");
  // Sets the button before the first tick, so it does not show a wrong state for the first 50 ms.
  // With a minimum label length of 0 it starts enabled.
  gtk_widget_set_sensitive(m_ok, LengthsReached());

  m_timer = g_timeout_add(50, entry_callback, this);

  dlg::SetFonts(*this, {m_label, m_pin}, 10);
  dlg::SetFonts(*this, {labelCaption, pinCaption, m_counter}, 9);

  // The button and the Enter key in either entry share one handler. Enter does not depend on the
  // button being sensitive, which is why OnOk_callback tests the lengths again.
  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  g_signal_connect(m_label, "activate", G_CALLBACK(OnOk_callback), this);
  g_signal_connect(m_pin, "activate", G_CALLBACK(OnOk_callback), this);
  g_signal_connect(m_label, "insert-text", G_CALLBACK(on_entry_insert), this);
  // The window outlives the builder, since GTK holds top-level windows itself, so the builder can
  // go before the dialog runs.
  g_object_unref(builder);
  if (logo) g_object_unref(logo);

  ShowAndRun(m_label);
  // The run is over, so the widget pointers are cleared rather than left pointing at widgets of a
  // closed window.
  m_ok = m_pin = m_label = m_counter = nullptr;
  return 0;
}

// Compares character counts with the minimums read in the constructor; the PIN counts in mode 1
// alone. With minimums of 4 for the label and 6 for the PIN, a 4-character label is enough in mode
// 0 but needs a 6-character PIN beside it in mode 1.
bool GUIchangelabel::LengthsReached() {
  const u32 label = static_cast<u32>(gtk_entry_get_text_length(GTK_ENTRY(m_label)));
  if (!m_askPin) return label >= m_minLabel;
  const u32 pin = static_cast<u32>(gtk_entry_get_text_length(GTK_ENTRY(m_pin)));
  return pin >= m_minPin && label >= m_minLabel;
}

// Polls the entries instead of following their change signals, so the counter and the button may
// lag the typing by one 50 ms period. Returning TRUE keeps the timer going.
gboolean GUIchangelabel::entry_callback(gpointer dialog) {
  GUIchangelabel* self = static_cast<GUIchangelabel*>(dialog);
  self->Tick([self] {
    if (self->m_askPin)
      dlg::ShowCount(self->m_counter, self->m_counterFormat,
                     static_cast<size_t>(gtk_entry_get_text_length(GTK_ENTRY(self->m_pin))));
    gtk_widget_set_sensitive(self->m_ok, self->LengthsReached());
  });
  return TRUE;
}

// Does nothing when the window is already gone or a length is short. In mode 0 the PIN is taken as
// an empty string, so the hidden entry is not read and a PIN length of 0 goes into the answer.
void GUIchangelabel::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIchangelabel* self = static_cast<GUIchangelabel*>(dialog);
  if (!self->m_window || !self->LengthsReached()) return;
  const char* label = gtk_entry_get_text(GTK_ENTRY(self->m_label));
  const char* pin = self->m_askPin ? gtk_entry_get_text(GTK_ENTRY(self->m_pin)) : "";
  const size_t labelBytes = std::strlen(label);
  const size_t pinBytes = std::strlen(pin);
  // A text cut to fit its field would not be what the user typed.
  if (labelBytes > kMaxLabel || pinBytes > dlg::kMaxPin) return;
  {
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    // The whole field is cleared first, so a label shorter than the previous content leaves no old
    // bytes behind it.
    std::memset(self->m_request + kOffLabel, 0, kLabelField);
    std::memcpy(self->m_request + kOffLabel, label, labelBytes);
    UiPutU32(self->m_request, kOffLabelLength, static_cast<u32>(labelBytes));
    dlg::PutPin(self->m_request, kOffPin, kOffPinLength, pin, pinBytes);
    // The status is written last and under the same lock as the fields, so a reader that takes the
    // lock cannot see it done with half an answer.
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  self->CloseWindow();
}

// A single space passes only strictly inside the text: with "ab" it is accepted at position 1 and
// refused at 0 and 2. Longer insertions get no such exception, so pasting "a b" is refused for its
// 0x20 byte. An empty insertion passes.
bool GUIchangelabel::LabelInsertAllowed(const char* text, size_t bytes, int position, int length) {
  if (bytes == 1 && text[0] == ' ') return position > 0 && position < length;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Letters, digits and the 32 punctuation characters of ASCII.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Runs before GTK's default handler puts the text in, so the position and length describe the
// entry as it was. A negative length means the text is null-terminated, and a missing position
// counts as 0.
void GUIchangelabel::on_entry_insert(GtkEditable* editable, gchar* text, gint length,
                                     gint* position, gpointer dialog) {
  const size_t bytes = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  const int current = gtk_entry_get_text_length(GTK_ENTRY(editable));
  if (LabelInsertAllowed(text, bytes, position ? *position : 0, current)) return;
  // Refused whole: the entry keeps its text.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(on_entry_insert), dialog);
  // A copy is needed because gtk_entry_get_text returns the entry's own storage, which setting the
  // text may replace. The handler is blocked meanwhile: a label such as "a b", set back in one
  // piece, would fail the filter and bring control here again.
  const std::string unchanged = gtk_entry_get_text(GTK_ENTRY(editable));
  gtk_entry_set_text(GTK_ENTRY(editable), unchanged.c_str());
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(on_entry_insert), dialog);
  // This is what rejects the insertion: without it the default handler would still add the text.
  g_signal_stop_emission_by_name(editable, "insert-text");
}
