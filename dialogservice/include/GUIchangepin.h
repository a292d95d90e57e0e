// The change-PIN dialog (commands 0x10005 and 0x10006): the old PIN, the new
// PIN and its confirmation, checked against the PIN rules.
#ifndef DIALOGSERVICE_GUICHANGEPIN_H
#define DIALOGSERVICE_GUICHANGEPIN_H

#include <string>

#include "CPinValidater.h"
#include "GUIBase.h"

class GUIchangepin : public GUIBase {
 public:
  GUIchangepin(const u8* request, CConfig* config);
  ~GUIchangepin() override;

  u32 run() override;
  u32 stop() override;

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static gboolean entry_callback(gpointer dialog);
  // Refuses an insertion holding anything but letters and digits; not
  // connected: the entries take any character.
  static void on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint* position,
                              gpointer dialog);
  static u32 ValidateResultToMsgString(EnValidateResult result, char* buffer, s32 size,
                                       CConfig* config);

 private:
  GtkWidget* m_oldPin = nullptr;        // dialog thread, GDK lock
  GtkWidget* m_newPin = nullptr;        // dialog thread, GDK lock
  GtkWidget* m_confirm = nullptr;       // dialog thread, GDK lock
  GtkWidget* m_countOld = nullptr;      // dialog thread, GDK lock
  GtkWidget* m_countNew = nullptr;      // dialog thread, GDK lock
  GtkWidget* m_countConfirm = nullptr;  // dialog thread, GDK lock
  GtkWidget* m_errorTips = nullptr;     // dialog thread, GDK lock
  GtkWidget* m_ok = nullptr;            // dialog thread, GDK lock
  u32 m_oldPinOptional = 0;             // command 0x10006
  std::string m_counterFormat;          // item 0x00210085
};

#endif
