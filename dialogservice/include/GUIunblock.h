// The unblock dialog (command 0x10007): the administrator PIN; the new user
// PIN is the configured default.
#ifndef DIALOGSERVICE_GUIUNBLOCK_H
#define DIALOGSERVICE_GUIUNBLOCK_H

#include <string>

#include "GUIBase.h"

class GUIunblock : public GUIBase {
 public:
  GUIunblock(const u8* request, CConfig* config);
  ~GUIunblock() override;

  u32 run() override;
  u32 stop() override;

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static gboolean entry_callback(gpointer dialog);
  // Refuses an insertion holding anything but letters and digits; not
  // connected: the entries take any character.
  static void on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint* position,
                              gpointer dialog);

 private:
  GtkWidget* m_countSo = nullptr;   // dialog thread, GDK lock
  GtkWidget* m_countUsr = nullptr;  // dialog thread, GDK lock
  GtkWidget* m_soPin = nullptr;     // dialog thread, GDK lock
  GtkWidget* m_usrPin = nullptr;    // dialog thread, GDK lock
  GtkWidget* m_ok = nullptr;        // dialog thread, GDK lock
  u32 m_minLength = 0;              // of the administrator PIN
  u32 m_maxLength = 0;
  std::string m_counterFormat;      // item 0x00210085
};

#endif
