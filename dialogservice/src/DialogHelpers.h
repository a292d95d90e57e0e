// Helpers that the dialog classes share for their widgets and answers.
#ifndef DIALOGSERVICE_DIALOGHELPERS_H
#define DIALOGSERVICE_DIALOGHELPERS_H

#include <gtk/gtk.h>

#include <cstring>
#include <string>

#include <cstdio>
#include <initializer_list>

#include "CConfig.h"
#include "DialogText.h"
#include "GUIBase.h"
#include "KvCore.h"
#include "KvTypes.h"
#include "UiParam.h"

namespace dlg {

// Width of a PIN answer field: 32 bytes and the NUL.
constexpr u32 kPinField = 33;
// Largest PIN in bytes that an answer field holds.
constexpr u32 kMaxPin = 32;

// A counter label: the count, or empty while nothing is typed (GDK lock held).
inline void ShowCount(GtkWidget* label, const std::string& format, size_t count) {
  const std::string text = count > 0 ? FormatNumber(format, static_cast<u32>(count)) : std::string();
  if (std::strcmp(gtk_label_get_text(GTK_LABEL(label)), text.c_str()) != 0)
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// An entry's maximum from the request: a larger or missing one is the width
// of the answer field.
inline u32 EntryLimit(u32 maximum, u32 field = kMaxPin) {
  return maximum == 0 || maximum > field ? field : maximum;
}

// A minimum length from the request; a negative one is none.
inline size_t MinLength(const u8* block, u32 offset) {
  const s32 minimum = static_cast<s32>(UiGetU32(block, offset));
  return minimum > 0 ? static_cast<size_t>(minimum) : 0;
}

// Byte length of an entry's text (GDK lock held).
inline size_t EntryBytes(GtkWidget* entry) {
  return std::strlen(gtk_entry_get_text(GTK_ENTRY(entry)));
}

// Writes a PIN of at most 32 bytes into its 33-byte answer field, with its
// length in bytes; the rest of the field is zero.
inline void PutPin(u8* block, u32 field, u32 lengthField, const char* pin, size_t length) {
  if (length > kMaxPin) length = kMaxPin;
  KvMemSafeClear(block + field, kPinField);
  std::memcpy(block + field, pin, length);
  UiPutU32(block, lengthField, static_cast<u32>(length));
}

// Text items that several dialogs show.
constexpr u32 kTextTips = 0x0021007E, kTextOk = 0x00210011, kTextCancel = 0x00210012,
              kTextCounter = 0x00210085;

// The builder of a dialog's file in the resource directory.
inline GtkBuilder* LoadBuilder(const char* dir, const char* file) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/res/%s", dir, file);
  GtkBuilder* builder = gtk_builder_new();
  (void)gtk_builder_add_from_file(builder, path, nullptr);
  return builder;
}

// Shows the logo in the image; the picture to release once shown, or null.
inline GdkPixbuf* ShowLogo(const char* dir, GtkWidget* image) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/res/Logo_Long.png", dir);
  GdkPixbuf* logo = gdk_pixbuf_new_from_file(path, nullptr);
  if (logo) gtk_image_set_from_pixbuf(GTK_IMAGE(image), logo);
  return logo;
}

inline bool AllPresent(std::initializer_list<GtkWidget*> widgets) {
  for (GtkWidget* widget : widgets)
    if (!widget) return false;
  return true;
}

inline void SetLabel(GtkWidget* label, CConfig* config, u32 id) {
  gtk_label_set_text(GTK_LABEL(label), config->GetString(id, ""));
}

// A caption beside its entry: right-aligned, centred vertically.
inline void SetCaption(GtkWidget* label, CConfig* config, u32 id) {
  gtk_misc_set_alignment(GTK_MISC(label), 1.0f, 0.5f);
  SetLabel(label, config, id);
}

// OK and Cancel with their texts and fonts, OK insensitive until the
// entries allow it.
inline void SetButtons(GUIBase& dialog, CConfig* config, GtkWidget* ok, GtkWidget* cancel) {
  gtk_button_set_label(GTK_BUTTON(ok), config->GetString(kTextOk, "OK"));
  gtk_button_set_label(GTK_BUTTON(cancel), config->GetString(kTextCancel, "Cancel"));
  dialog.SetWidgetFont(ok, "Sans", 9, KV_TRUE);
  dialog.SetWidgetFont(cancel, "Sans", 9, KV_TRUE);
  gtk_widget_set_sensitive(ok, FALSE);
}

inline void SetFonts(GUIBase& dialog, std::initializer_list<GtkWidget*> widgets, u32 points) {
  for (GtkWidget* widget : widgets) dialog.SetWidgetFont(widget, "Sans", points, KV_FALSE);
}

// An insert-text filter's refusal: the entry keeps its text unchanged.
inline void RefuseInsertion(GtkEditable* editable) {
  g_signal_stop_emission_by_name(editable, "insert-text");
}

inline bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The insertion holds letters and digits only.
inline bool OnlyLettersAndDigits(const gchar* text, gint length) {
  if (length < 0) length = static_cast<gint>(std::strlen(text));
  for (gint i = 0; i < length && text[i]; ++i)
    if (!IsLetterOrDigit(text[i])) return false;
  return true;
}

}  // namespace dlg

#endif
