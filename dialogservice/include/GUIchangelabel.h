// The change-label dialog (command 0x10008): the token's new label and,
// when the request asks for it, the PIN that authorises the change.
#ifndef DIALOGSERVICE_GUICHANGELABEL_H
#define DIALOGSERVICE_GUICHANGELABEL_H

#include <string>

#include "GUIBase.h"

class GUIchangelabel : public GUIBase {
 public:
  GUIchangelabel(const u8* request, CConfig* config);
  ~GUIchangelabel() override;

  u32 run() override;
  u32 stop() override;

  // Largest label in bytes that the answer field holds.
  static constexpr u32 kMaxLabel = 64;

  // Whether an insertion of `text` at `position` into a label of `length`
  // characters passes the label's character rule.
  static bool LabelInsertAllowed(const char* text, size_t bytes, int position, int length);

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static gboolean entry_callback(gpointer dialog);
  static void on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint* position,
                              gpointer dialog);

 private:
  // Whether the typed PIN and label reach their minimums (GDK lock).
  bool LengthsReached();

  bool m_askPin = false;           // mode 1; set before the window exists
  u32 m_minPin = 0, m_minLabel = 0;
  GtkWidget* m_ok = nullptr;       // dialog thread, GDK lock
  GtkWidget* m_pin = nullptr;      // dialog thread, GDK lock
  GtkWidget* m_label = nullptr;    // dialog thread, GDK lock
  GtkWidget* m_counter = nullptr;  // dialog thread, GDK lock
  std::string m_counterFormat;     // item 0x00210085
};

#endif
