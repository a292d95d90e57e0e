// The confirmation dialog: kinds 0 to 16, the countdown, updates of the
// fingerprint kinds and the closable flag.
#include "GUIconfirm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "DialogHelpers.h"

namespace {

constexpr u32 kOffKind = 312, kOffClosable = 316, kOffNumber = 324, kOffCountdown = 3412;
constexpr u32 kTextTitle = 0x0021006C, kTextCountdown = 0x00210077;
constexpr u32 kKindFingerprint = 15, kKindFingerprintTries = 16;
constexpr u32 kTextFingerprintTries = 0x00210120, kTextFingerprintOther = 0x00210121,
              kTextFingerprintAgain = 0x00210122, kTextWrongPin = 0x00010056;
constexpr u32 kCodeWrongPin = 0xE06163CF;

// Kinds 1 to 12: the item and whether it is formatted with the number.
struct KindRow {
  u32 item;
  bool withNumber;
};
// Indexed by kind - 1, so the order of the rows is the meaning of the kinds: kind 3 is the third
// row, item 0x0021006F with the number. Inserting a row in the middle would shift the texts of the
// kinds behind it, and the range test in KindText has to match the table's size.
constexpr KindRow kKindTexts[] = {
    {0x00210070, false}, {0x00210072, false}, {0x0021006F, true},  {0x0021006D, true},
    {0x00210073, false}, {0x00210078, true},  {0x00210074, false}, {0x00010044, true},
    {0x00210075, false}, {0x00210076, false}, {0x0021006E, true},  {0x00210079, false},
};

// The fingerprint result byte's own text; 0 when the byte names none.
u32 FingerprintItem(u32 result) {
  switch (result & 0xFF) {
    case 0xEA:
      return 0x00210123;
    case 0xEB:
      return 0x00210124;
    case 0xEE:
      return 0x00210125;
    case 0xEF:
      return 0x00210126;
    default:
      return 0;
  }
}

// The picture, scaled to 200 x 100; null when it cannot be read.
GdkPixbuf* ScaledPicture(const char* path) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(path, nullptr);
  if (!picture) return nullptr;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(picture, 200, 100, GDK_INTERP_HYPER);
  g_object_unref(picture);
  return scaled;
}

}  // namespace

GUIconfirm::GUIconfirm(const u8* request, CConfig* config) : GUIBase(request, config) {}

GUIconfirm::~GUIconfirm() = default;

// Returns false and leaves the text alone for kinds 0, 13, 14 and above 16; run then keeps the
// label as the builder made it. The current text stands in for a missing item, and as run passes
// the title, a missing item shows the title.
bool GUIconfirm::KindText(const std::string& current, std::string* text) {
  const u32 kind = UiGetU32(m_request, kOffKind);
  const u32 number = UiGetU32(m_request, kOffNumber);
  // An item the table lacks leaves the buffer as it was.
  auto read = [&](u32 id) {
    char buffer[512] = {};
    return m_config->GetString(id, buffer, sizeof buffer) == 0 ? std::string(buffer) : current;
  };
  if (kind >= 1 && kind <= 12) {
    const KindRow& row = kKindTexts[kind - 1];
    *text = row.withNumber ? FormatNumber(read(row.item), number) : read(row.item);
    return true;
  }
  if (kind == kKindFingerprint) {
    const u32 item = FingerprintItem(number);
    *text = read(item ? item : kTextFingerprintOther);
    return true;
  }
  if (kind == kKindFingerprintTries) {
    // With number 2 the label shows the tries text followed by 2, then the second text on a new
    // line. Any other number, 0 or 3 for example, gives the second text alone.
    if (number == 1 || number == 2)
      *text = ItemText(m_config, kTextFingerprintTries) + std::to_string(number) + "\n" +
              ItemText(m_config, kTextFingerprintAgain);
    else
      *text = read(kTextFingerprintAgain);
    return true;
  }
  return false;
}

u32 GUIconfirm::stop() {
  RequestStop();
  return 0;
}

u32 GUIconfirm::run() {
  char dir[256] = {};
  u32 result = 0;
  // The window of a dialog that just closed may still be going.
  GtkBuilder* builder = StartRun("confirm.glade", dir, sizeof dir, 500, &result);
  if (!builder) return result;
  char path[512];
  m_window = BuilderWidget(builder, "confirm_window", GTK_TYPE_WINDOW);
  GtkWidget* logoImage = BuilderWidget(builder, "confirm_image1", GTK_TYPE_IMAGE);
  m_tips = BuilderWidget(builder, "confirm_tips", GTK_TYPE_LABEL);
  m_counter = BuilderWidget(builder, "confirm_remaincounts", GTK_TYPE_LABEL);
  GtkWidget* picture = BuilderWidget(builder, "confirm_image2", GTK_TYPE_IMAGE);
  if (!dlg::AllPresent({m_window, logoImage, m_tips, m_counter, picture})) {
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    m_tips = m_counter = nullptr;
    return AbortRun();
  }

  GdkPixbuf* logo = dlg::ShowLogo(dir, logoImage);
  GdkColor white;
  if (gdk_color_parse("White", &white)) gtk_widget_modify_bg(m_window, GTK_STATE_NORMAL, &white);

  gtk_label_set_justify(GTK_LABEL(m_tips), GTK_JUSTIFY_CENTER);
  gtk_misc_set_alignment(GTK_MISC(m_tips), 0.5f, 0.5f);
  const gint widthChars = gtk_label_get_width_chars(GTK_LABEL(m_tips));

  // A start of 0 shows 0: the countdown never wraps.
  const u32 start = UiGetU32(m_request, kOffCountdown);
  // One is taken off before the first display. A start of 60 shows 59 at once and 58 after the
  // first second; a start of 1 shows 0 straight away.
  m_count = start > 0 ? start - 1 : 0;
  const std::string title = ItemText(m_config, kTextTitle);
  gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());

  std::string text;
  const u32 kind = UiGetU32(m_request, kOffKind);
  if (KindText(title, &text)) {
    gtk_label_set_text(GTK_LABEL(m_tips), text.c_str());
    const long long bytes = static_cast<long long>(text.size());
    // Kind 1 wraps from 100 bytes on, other kinds once the text is longer than the label's width
    // in characters. GTK reports -1 when no width is set, and because the comparison is signed
    // such a label wraps whatever its length.
    const bool wrap = kind == 1 ? bytes >= 100 : bytes > widthChars;
    gtk_label_set_line_wrap(GTK_LABEL(m_tips), wrap);
  }

  // The directory holds at most 255 characters and the longer suffix adds 35, so the path fits its
  // 512 bytes.
  std::snprintf(path, sizeof path,
                kind == kKindFingerprint || kind == kKindFingerprintTries
                    ? "%s/res/USBKey_Fingerprint_Confirm.gif"
                    : "%s/res/USBKey_Confirm.png",
                dir);
  if (GdkPixbuf* scaled = ScaledPicture(path)) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(picture), scaled);
    // The image took its own reference, so this one can go.
    g_object_unref(scaled);
  }

  m_countFormat = ItemText(m_config, kTextCountdown);
  // Shows the first number now, as the timer first fires after a full second.
  ShowCountdown();

  g_signal_connect(m_window, "destroy", G_CALLBACK(destroy_callback), this);
  m_timer = g_timeout_add(1000, entry_callback, this);
  WatchStop();
  g_object_unref(builder);
  if (logo) g_object_unref(logo);

  gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
  gtk_widget_grab_focus(m_window);
  // The flag is read once: an update that changes it later does not alter the buttons of an open
  // window. The cast is needed because combining two enum values with | yields an integer in C++.
  const GdkWMFunction functions =
      UiGetU32(m_request, kOffClosable) != 0
          ? static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE)
          : GDK_FUNC_MOVE;
  ShowAndRun(m_window, false, functions);
  m_tips = m_counter = nullptr;
  return 0;
}

// Displays first and lowers the count afterwards, so m_count holds the number for the next tick.
// At 0 it stays there, and reaching 0 does not close the window from here.
void GUIconfirm::ShowCountdown() {
  gtk_label_set_text(GTK_LABEL(m_counter), FormatNumber(m_countFormat, m_count).c_str());
  if (m_count > 0) --m_count;
}

// GLib calls timeouts without the GDK lock, so it is taken here. The window is tested inside it,
// since it may have closed since the last tick.
gboolean GUIconfirm::entry_callback(gpointer dialog) {
  GUIconfirm* self = static_cast<GUIconfirm*>(dialog);
  gdk_threads_enter();
  if (self->m_window) self->ShowCountdown();
  gdk_threads_leave();
  return TRUE;
}

// Replaces the request while the dialog is open. The GDK lock is taken before m_copyMutex, and
// code needing both must keep that order or risk a deadlock. Null data changes nothing.
u32 GUIconfirm::update(const u8* data, u32 length) {
  if (!data) return 0;
  // The session thread meets the dialog's thread here: the block, the
  // countdown and the label change under the GDK lock.
  gdk_threads_enter();
  {
    std::lock_guard<std::mutex> lock(m_copyMutex);
    // The status is the dialog's own: a window the user closed stays closed
    // for the polls after the update.
    const u32 status = UiGetU32(m_request, kUiOffStatus);
    // A short update replaces just its own bytes: with a length of 320 the kind and the closable
    // flag are new, while the number at 324 and the countdown keep their earlier values. Anything
    // past kUiParamSize is dropped.
    std::memcpy(m_request, data, std::min<u32>(length, kUiParamSize));
    UiPutU32(m_request, kUiOffStatus, status);
  }
  const u32 kind = UiGetU32(m_request, kOffKind);
  if (kind == kKindFingerprint || kind == kKindFingerprintTries) {
    // Stored without taking one off, unlike in run: an update carrying 30 makes the next tick show
    // 30. For other kinds the block is stored, but neither countdown nor label changes.
    m_count = UiGetU32(m_request, kOffCountdown);
    const u32 result = UiGetU32(m_request, kOffNumber);
    u32 item = FingerprintItem(result);
    // The low byte of this code, 0xCF, has no text in FingerprintItem, so the full value is
    // compared here. A result with no item leaves the label as it is.
    if (!item && result == kCodeWrongPin) item = kTextWrongPin;
    // The widgets are missing before run has built them and after it has ended, so an update
    // arriving then changes the data alone.
    if (item && m_window && m_tips)
      gtk_label_set_text(GTK_LABEL(m_tips), ItemText(m_config, item).c_str());
  }
  gdk_threads_leave();
  return 0;
}
