// The new-PIN dialog (command 0x10002): a new PIN typed twice.
#ifndef DIALOGSERVICE_GUIGETPINCONFIRM_H
#define DIALOGSERVICE_GUIGETPINCONFIRM_H

#include <string>

#include "CPinValidater.h"
#include "GUIBase.h"

class GUIgetpinconfirm : public GUIBase {
 public:
  GUIgetpinconfirm(const u8* request, CConfig* config);
  ~GUIgetpinconfirm() override;

  u32 run() override;
  u32 stop() override;

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static gboolean entry_callback(gpointer dialog);
  // Accepts letters, digits, the ASCII punctuation but "?" and a single space
  // inside the text; not connected: the entries take any character.
  static void on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint* position,
                              gpointer dialog);
  static u32 ValidateResultToMsgString(EnValidateResult result, char* buffer, s32 size,
                                       CConfig* config);

 private:
  GtkWidget* m_pin = nullptr;           // dialog thread, GDK lock
  GtkWidget* m_confirm = nullptr;       // dialog thread, GDK lock
  GtkWidget* m_countPin = nullptr;      // dialog thread, GDK lock
  GtkWidget* m_countConfirm = nullptr;  // dialog thread, GDK lock
  GtkWidget* m_errorTips = nullptr;     // dialog thread, GDK lock
  GtkWidget* m_ok = nullptr;            // dialog thread, GDK lock
  std::string m_counterFormat;          // item 0x00210085
};

#endif
