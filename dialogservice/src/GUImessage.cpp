// The message dialog: ParseMessage's mapping of result codes to texts, the
// button modes and the answer at 1348.
#include "GUImessage.h"

#include <string>

#include "DialogHelpers.h"
#include "KvCore.h"
#include "KvSafeStr.h"

namespace {

// Shows the text for a result code and records which button the user chose. run builds the window
// and calls ParseMessage, which turns the code and kind of the request into a text and also sets
// m_mode; the buttons are arranged from that mode afterwards, so this order matters. The two click
// handlers translate the button into a number and pass it to Answer, which writes it with the
// status under m_copyMutex and closes the window.
constexpr u32 kOffCode = 312, kOffKind = 316, kOffButton = 1348;

constexpr u32 kTextTitle = 0x0021009C, kTextOk = 0x00210011, kTextCancel = 0x00210012,
              kTextYes = 0x00210013, kTextNo = 0x00210014;
constexpr u32 kTextGeneric = 0x00010048, kTextSuccess = 0x0001004C, kTextLocked = 0x00010049,
              kTextLockedKind11 = 0x0001005B, kTextTriesLeft = 0x00010043,
              kTextLastTry = 0x0001004D, kTextTriesKind0B = 0x0001005A,
              kTextWrongKey = 0x00010047;

// kCodeWrongPin is the base of sixteen codes that differ in their low four bits, and
// kCodeWrongPinKind is the last of them.
constexpr u32 kCodeWrongPin = 0xE06163C0, kCodeWrongPinKind = 0xE06163CF,
              kCodeNoticeFirst = 0x60606001, kCodeNoticeLast = 0x60606003,
              kCodeLocked = 0xE0616983, kCodeWrongKey = 0xE0616FFE, kCodeRegistration = 0xE0603015;
constexpr u32 kKindUnblock = 11, kKindTries = 1, kKindRemote = 12;

// One line of a lookup table. The key is an operation kind in kSuccessTexts and a result code in
// kFailureTexts; the item is the id of the text.
struct Row {
  u32 key;
  u32 item;
};

// Code 0, by operation kind; other kinds show the plain success text.
constexpr Row kSuccessTexts[] = {
    {1, 0x0001001D}, {2, 0x0001001E}, {3, 0x0001001F},  {4, 0x00010020},  {5, 0x00010022},
    {6, 0x00010021}, {9, 0x00010053}, {10, 0x00010057}, {11, 0x00010055}, {12, 0x0021012E},
};

// The notices ask with Yes and No, except the last.
struct Notice {
  u32 code;
  u32 item;
  // Copied to m_mode, so it decides which buttons run shows.
  u32 mode;
};
// The rows must follow the codes without a gap, because ParseMessage indexes by code minus
// kCodeNoticeFirst and does not compare the code field. 0x60606003 gives index 2, the row with a
// single OK button.
constexpr Notice kNotices[] = {
    {0x60606001, 0x00210051, GUImessage::kModeYesNo},
    {0x60606002, 0x00010022, GUImessage::kModeYesNo},
    {0x60606003, 0x00210052, GUImessage::kModeOk},
};

// Failure codes with a text of their own.
constexpr Row kFailureTexts[] = {
    {0xE0600001, 0x00010023}, {0xE0600002, 0x00010024}, {0xE0600003, 0x00010025},
    {0xE0600004, 0x00010026}, {0xE0602001, 0x00010026}, {0xE0600005, 0x00010027},
    {0xE0602002, 0x00010027}, {0xE0600006, 0x00010028}, {0xE0600007, 0x00010029},
    {0xE0601004, 0x00010029}, {0xE0602000, 0x00010029}, {0xE0603004, 0x00010029},
    {0xE0600008, 0x0001002B}, {0xE0603107, 0x0001002B}, {0xE0601000, 0x0001002C},
    {0xE0601001, 0x0001002D}, {0xE0616FF2, 0x0001002D}, {0xE0601002, 0x0001002E},
    {0xE0603000, 0x0001002E}, {0xE0601003, 0x0001002F}, {0xE0603108, 0x0001002F},
    {0xE0601005, 0x00010030}, {0xE0601006, 0x00010031}, {0xE0601007, 0x00010032},
    {0xE0601008, 0x00010033}, {0xE0603002, 0x00010034}, {0xE0603003, 0x00010035},
    {0xE0603005, 0x00010036}, {0xE0603007, 0x0001002A}, {0xE0603008, 0x00010037},
    {0xE0603009, 0x00010038}, {0xE060300A, 0x00010039}, {0xE0603100, 0x0001003A},
    {0xE0603102, 0x0001003B}, {0xE0603103, 0x0001003D}, {0xE0603104, 0x0001003E},
    {0xE0603105, 0x0001003F}, {0xE0603106, 0x00010040}, {0xE0603109, 0x00010041},
    {0xE0606000, 0x00010046}, {0xE061FFFF, 0x00010045},
};

// Linear search in which the first matching row wins. Returns null for an unknown key; otherwise
// the pointer refers to a static table and stays valid.
template <size_t N>
const Row* Find(const Row (&rows)[N], u32 key) {
  for (const Row& row : rows)
    if (row.key == key) return &row;
  return nullptr;
}

// Bits 16 to 23 of the kind name the remote-unblock road.
bool RemoteKind(u32 kind) { return ((kind >> 16) & 0xFF) == 0x0B; }

}  // namespace

GUImessage::GUImessage(const u8* request, CConfig* config) : GUIBase(request, config) {}

GUImessage::~GUImessage() = default;

// Chooses the text by code, and by kind where one code has several meanings, then copies it to the
// caller's buffer. It also sets m_mode in the branches that need particular buttons; the others
// leave the mode as it was. The special codes are tested before kFailureTexts is searched, and an
// unlisted code gets the generic text with its number.
u32 GUImessage::ParseMessage(char* text, u32 size) {
  const u32 code = UiGetU32(m_request, kOffCode);
  const u32 kind = UiGetU32(m_request, kOffKind);
  auto item = [this](u32 id) { return ItemText(m_config, id); };
  // Prepared up front because several branches below fall back to it.
  const std::string generic = FormatNumber(item(kTextGeneric), code);
  std::string message;

  if (code == 0) {
    const Row* row = Find(kSuccessTexts, kind);
    // Kind 7, for example, has no row and gets the plain success text.
    message = item(row ? row->item : kTextSuccess);
  } else if (code >= kCodeNoticeFirst && code <= kCodeNoticeLast) {
    const Notice& notice = kNotices[code - kCodeNoticeFirst];
    message = item(notice.item);
    m_mode = notice.mode;
  } else if ((code & 0xFFFFFFF0) == kCodeWrongPin) {
    // The low four bits are the tries left; 15 says the kind carries them.
    const u32 left = code & 0x0F;
    // Starts with the count from the code itself: 0xE06163C3 gives 3. The branch for 15 replaces
    // it with the kind.
    u32 tries = left;
    // Stays true as long as the text about remaining tries still has to be chosen below; branches
    // that settle the message themselves clear it.
    bool asked = true;
    if (left == 0) {
      message = item(kind == kKindUnblock ? kTextLockedKind11 : kTextLocked);
      asked = false;
    } else if (left < 15 && kind == kKindUnblock) {
      // An unblock with 1 to 14 in the low bits shows the generic text instead of a number of
      // tries.
      message = generic;
      asked = false;
    } else if (code == kCodeWrongPinKind) {
      // The kind packs two values here: 0x000B0003 has 0x0B in bits 16 to 23 and 3 tries in its
      // low 16 bits. This test must precede the plain use of the kind, which would read the whole
      // value as the count.
      if (RemoteKind(kind)) {
        message = FormatNumber(item(kTextTriesKind0B), kind & 0xFFFF);
        m_mode = kModeYesNo;
        asked = false;
      } else if (kind == 0) {
        // A kind of 0 means no tries are left, so it reads as locked.
        message = item(kTextLocked);
        asked = false;
      } else {
        tries = kind;
      }
    }
    if (asked) {
      char last[1024] = {};
      // The last try has a text of its own with a single OK button. If the table lacks it, the
      // numbered text is shown with 1 and the Yes and No buttons.
      if (tries == 1 && m_config->GetString(kTextLastTry, last, sizeof last) == 0) {
        message = last;
        m_mode = kModeOk;
      } else {
        message = FormatNumber(item(kTextTriesLeft), tries);
        m_mode = kModeYesNo;
      }
    }
  } else if (code == kCodeRegistration) {
    message = item(kind == kKindRemote ? 0x0021012C : 0x00010059);
    m_mode = kModeOk;
  } else if (code == kCodeLocked) {
    message = item(kind == kKindUnblock || RemoteKind(kind) ? kTextLockedKind11 : kTextLocked);
  } else if (code == kCodeWrongKey) {
    char wrongKey[1024] = {};
    // GetString returns 0 when it has filled the buffer; otherwise the generic text stands in.
    message = m_config->GetString(kTextWrongKey, wrongKey, sizeof wrongKey) == 0 ? wrongKey : generic;
    m_mode = kModeOk;
  } else if (const Row* row = Find(kFailureTexts, code)) {
    message = item(row->item);
  } else {
    message = generic;
  }
  // A text cut to fit is still shown; the caller learns it was cut.
  return KvStrCopy(text, size, message.c_str()) ? 0 : KV_ERR_BUFFER_TOO_SMALL;
}

u32 GUImessage::stop() {
  RequestStop();
  return 0;
}

u32 GUImessage::run() {
  char dir[256] = {};
  u32 result = 0;
  // The window of a dialog that just closed may still be going.
  GtkBuilder* builder = StartRun("message.glade", dir, sizeof dir, 500, &result);
  // Without a builder there is no window to clean up, and result carries the code StartRun left.
  if (!builder) return result;
  m_window = BuilderWidget(builder, "message_window", GTK_TYPE_WINDOW);
  GtkWidget* ok = BuilderWidget(builder, "message_idok", GTK_TYPE_BUTTON);
  GtkWidget* cancel = BuilderWidget(builder, "message_idcancle", GTK_TYPE_BUTTON);
  GtkWidget* fixed = BuilderWidget(builder, "message_fixed", GTK_TYPE_FIXED);
  GtkWidget* tips = BuilderWidget(builder, "message_tips", GTK_TYPE_LABEL);
  // A window without its widgets might never close: a damaged resource file
  // fails the dialog.
  if (!dlg::AllPresent({m_window, ok, cancel, fixed, tips})) {
    if (m_window) gtk_widget_destroy(m_window);
    g_object_unref(builder);
    return AbortRun();
  }

  ConnectButtons(ok, cancel, G_CALLBACK(OnOk_callback), G_CALLBACK(OnCancle_callback));

  gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(kTextTitle, ""));
  gtk_button_set_label(GTK_BUTTON(ok), m_config->GetString(kTextOk, "OK"));
  gtk_button_set_label(GTK_BUTTON(cancel), m_config->GetString(kTextCancel, "Cancel"));
  // ParseMessage has to run before the mode tests below, since it sets m_mode. Its return value is
  // ignored because a shortened text is still worth showing.
  char text[1024] = {};
  (void)ParseMessage(text, sizeof text);
  gtk_label_set_text(GTK_LABEL(tips), text);

  // One OK button: no close button either, so the window's functions are
  // moving only (the common moving and closing would give it back).
  GdkWMFunction functions = static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
  // The labels OK and Cancel set above are the default; this mode replaces both, and a mode
  // matching neither test keeps them.
  if (m_mode == kModeYesNo) {
    gtk_button_set_label(GTK_BUTTON(ok), m_config->GetString(kTextYes, "Yes"));
    gtk_button_set_label(GTK_BUTTON(cancel), m_config->GetString(kTextNo, "No"));
  } else if (m_mode == kModeOk) {
    gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
    gtk_widget_hide(cancel);
    // A GtkFixed does not rearrange its children, so with Cancel hidden the remaining button is
    // moved by hand.
    gtk_fixed_move(GTK_FIXED(fixed), ok, 117, 69);
    functions = GDK_FUNC_MOVE;
  }

  SetWidgetFont(ok, "Sans", 9, KV_TRUE);
  SetWidgetFont(cancel, "Sans", 9, KV_TRUE);
  SetWidgetFont(tips, "Sans", 9, KV_FALSE);
  // This dialog starts no entry timer of its own, so watching for a stop request is set up here,
  // before the window runs.
  WatchStop();
  g_object_unref(builder);

  ShowAndRun(m_window, true, functions);
  return 0;
}

// Common end of both buttons. Once the window is gone a late click changes nothing, so the first
// answer stands.
void GUImessage::Answer(u32 value, u32 status) {
  if (!m_window) return;
  {
    // Button and status are written under one lock, so a reader holding the same mutex gets a
    // matching pair.
    std::lock_guard<std::mutex> lock(m_copyMutex);
    UiPutU32(m_request, kOffButton, value);
    UiPutU32(m_request, kUiOffStatus, status);
  }
  CloseWindow();
}

// OK answers 1 in Yes and No mode and 0 otherwise. The exception is code 0xE06163CF with kind 1:
// it answers 1 even when ParseMessage chose the last-try text and with it the single OK button.
void GUImessage::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUImessage* self = static_cast<GUImessage*>(dialog);
  u32 value = self->m_mode == kModeYesNo ? 1 : 0;
  if (UiGetU32(self->m_request, kOffCode) == kCodeWrongPinKind &&
      UiGetU32(self->m_request, kOffKind) == kKindTries)
    value = 1;
  self->Answer(value, kUiStatusDone);
}

// Cancel and No share the value 2, and the closed status sets them apart from an OK answer.
void GUImessage::OnCancle_callback(GtkWidget*, gpointer dialog) {
  static_cast<GUImessage*>(dialog)->Answer(2, kUiStatusClosed);
}
