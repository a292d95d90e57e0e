// The message dialog (command 0x10003): a result code and the kind of
// operation that produced it become a text of the configuration table, shown
// with one OK button or with Yes and No; the answer tells which closed it.
#ifndef DIALOGSERVICE_GUIMESSAGE_H
#define DIALOGSERVICE_GUIMESSAGE_H

#include "GUIBase.h"

class GUImessage : public GUIBase {
 public:
  GUImessage(const u8* request, CConfig* config);
  ~GUImessage() override;

  u32 run() override;
  u32 stop() override;

  // The message text for the request's code and kind, and the button mode.
  u32 ParseMessage(char* text, u32 size);
  // 0: one OK button; 2: Yes and No.
  u32 ButtonMode() const { return m_mode; }

  static void OnOk_callback(GtkWidget* widget, gpointer dialog);
  static void OnCancle_callback(GtkWidget* widget, gpointer dialog);

  static constexpr u32 kModeOk = 0, kModeYesNo = 2;

 private:
  // Writes the answer value and the status, then closes the window.
  void Answer(u32 value, u32 status);

  u32 m_mode = kModeOk;  // set by ParseMessage before the window exists
};

#endif
