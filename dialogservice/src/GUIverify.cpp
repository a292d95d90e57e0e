// The PIN entry dialog.
#include "GUIverify.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "DialogHelpers.h"
#include "KvCore.h"

namespace {


constexpr u32 kOffMaxLength = 316, kOffPin = 320, kOffPinLength = 353, kOffForm = 357,
              kOffPinType = 361;
constexpr u32 kPinField = 33;

constexpr u32 kTextTitle = 0x0021007A, kTextTitleType2 = 0x00210106, kTextFormat = 0x002100D9,
              kTextTips = 0x0021007E, kTextCaption = 0x0021007F, kTextSoCaption = 0x002100DC,
              kTextAppName = 0x002100DA, kTextOk = 0x00210011, kTextCancel = 0x00210012,
              kTextCounter = 0x00210085;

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

  char path[512];
  std::snprintf(path, sizeof path, "%s/res/verify.glade", dir);
  GtkBuilder* builder = gtk_builder_new();
  (void)gtk_builder_add_from_file(builder, path, nullptr);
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
  for (GtkWidget* widget : {m_window, image, m_ok, cancel, m_pin, m_counter, tips, caption,
                            appCaption, appName}) {
    if (!widget) {
      if (m_window) gtk_widget_destroy(m_window);
      g_object_unref(builder);
      m_ok = m_pin = m_counter = nullptr;
      return AbortRun();
    }
  }

  std::snprintf(path, sizeof path, "%s/res/Logo_Long.png", dir);
  GdkPixbuf* logo = gdk_pixbuf_new_from_file(path, nullptr);
  if (logo) gtk_image_set_from_pixbuf(GTK_IMAGE(image), logo);

  // The answer field holds 32 bytes: a larger or missing maximum is 32.
  u32 maxLength = UiGetU32(m_request, kOffMaxLength);
  if (maxLength == 0 || maxLength > kMaxPin) maxLength = kMaxPin;
  MakePinEntry(m_pin, maxLength);

  gtk_label_set_text(GTK_LABEL(tips), m_config->GetString(kTextTips, ""));
  if (UiGetU32(m_request, kOffForm) == 1) {
    gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(kTextFormat, ""));
    gtk_label_set_text(GTK_LABEL(caption), m_config->GetString(kTextSoCaption, ""));
    gtk_label_set_text(GTK_LABEL(appCaption), m_config->GetString(kTextAppName, ""));
    char name[kUiDisplaySize + 1] = {};
    std::memcpy(name, m_request + kUiOffDisplay, kUiDisplaySize);
    gtk_entry_set_text(GTK_ENTRY(appName), name);
    gtk_widget_set_sensitive(appName, FALSE);
  } else {
    // PIN type 2 has its own title item; a table without it shows no title.
    const u32 titleId = UiGetU32(m_request, kOffPinType) == 2 ? kTextTitleType2 : kTextTitle;
    gtk_window_set_title(GTK_WINDOW(m_window), m_config->GetString(titleId, ""));
    gtk_label_set_text(GTK_LABEL(caption), m_config->GetString(kTextCaption, ""));
    gtk_widget_hide(appCaption);
    gtk_widget_hide(appName);
  }
  gtk_button_set_label(GTK_BUTTON(m_ok), m_config->GetString(kTextOk, "OK"));
  gtk_button_set_label(GTK_BUTTON(cancel), m_config->GetString(kTextCancel, "Cancel"));
  m_counterFormat = m_config->GetString(kTextCounter, "%d");
  gtk_label_set_text(GTK_LABEL(m_counter), "");
  gtk_widget_set_sensitive(m_ok, FALSE);

  SetWidgetFont(m_ok, "Sans", 9, KV_TRUE);
  SetWidgetFont(cancel, "Sans", 9, KV_TRUE);
  SetWidgetFont(m_pin, "Sans", 10, KV_FALSE);
  SetWidgetFont(appName, "Sans", 10, KV_FALSE);
  for (GtkWidget* label : {m_counter, tips, caption, appCaption})
    SetWidgetFont(label, "Sans", 9, KV_FALSE);

  ConnectButtons(m_ok, cancel, G_CALLBACK(OnOk_callback));
  g_signal_connect(m_pin, "activate", G_CALLBACK(OnOk_callback), this);
  m_timer = g_timeout_add(50, entry_callback, this);
  g_object_unref(builder);
  if (logo) g_object_unref(logo);

  ShowAndRun(m_pin);
  m_ok = m_pin = m_counter = nullptr;
  return 0;
}

gboolean GUIverify::entry_callback(gpointer dialog) {
  GUIverify* self = static_cast<GUIverify*>(dialog);
  self->Tick([self] {
    const gint n = gtk_entry_get_text_length(GTK_ENTRY(self->m_pin));
    dlg::ShowCount(self->m_counter, self->m_counterFormat, static_cast<size_t>(n));
    gtk_widget_set_sensitive(self->m_ok, n >= 1);
  });
  return TRUE;
}

void GUIverify::OnOk_callback(GtkWidget*, gpointer dialog) {
  GUIverify* self = static_cast<GUIverify*>(dialog);
  if (!self->m_window) return;
  const char* pin = gtk_entry_get_text(GTK_ENTRY(self->m_pin));
  const size_t length = std::strlen(pin);
  // The library refuses a longer PIN, and a PIN cut to fit would cost a try.
  if (length == 0 || length > kMaxPin) return;
  {
    std::lock_guard<std::mutex> lock(self->m_copyMutex);
    std::memset(self->m_request + kOffPin, 0, kPinField);
    std::memcpy(self->m_request + kOffPin, pin, length);
    UiPutU32(self->m_request, kOffPinLength, static_cast<u32>(length));
    UiPutU32(self->m_request, kUiOffStatus, kUiStatusDone);
  }
  self->CloseWindow();
}
