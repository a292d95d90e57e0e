// The PIN entry dialog (command 0x10001): one PIN, or in its second form the
// administrator PIN beside an application name.
#ifndef DIALOGSERVICE_GUIVERIFY_H
#define DIALOGSERVICE_GUIVERIFY_H

#include <string>

#include "GUIBase.h"

class GUIverify : public GUIBase {
 public:
  GUIverify(const u8* request, CConfig* config);
  ~GUIverify() override;

  u32 run() override;
  u32 stop() override;

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static gboolean entry_callback(gpointer dialog);

 private:
  GtkWidget* m_ok = nullptr;       // dialog thread, GDK lock
  GtkWidget* m_pin = nullptr;      // dialog thread, GDK lock
  GtkWidget* m_counter = nullptr;  // dialog thread, GDK lock
  std::string m_counterFormat;     // item 0x00210085
};

#endif
