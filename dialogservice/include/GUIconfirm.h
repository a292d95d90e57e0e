// The confirmation dialog (command 0x10004): tells the user to confirm on
// the token itself and counts down while the token library waits; the
// library polls it, updates it for the fingerprint kinds and closes it.
#ifndef DIALOGSERVICE_GUICONFIRM_H
#define DIALOGSERVICE_GUICONFIRM_H

#include <string>

#include "GUIBase.h"

class GUIconfirm : public GUIBase {
 public:
  GUIconfirm(const u8* request, CConfig* config);
  ~GUIconfirm() override;

  u32 run() override;
  u32 stop() override;
  // From the session thread: replaces the stored block (the dialog's own
  // status stays) and, for kinds 15 and 16, the countdown and the text.
  u32 update(const u8* data, u32 length) override;

  // The text the request's kind shows when the window is built, from
  // `current`, the text the buffer already holds (the window title), which a
  // kind whose item the table lacks keeps. False: the kind shows the builder
  // file's own text.
  bool KindText(const std::string& current, std::string* text);

  static gboolean entry_callback(gpointer dialog);

 private:
  // Shows the countdown value and counts one down, stopping at 0 (GDK lock).
  void ShowCountdown();

  GtkWidget* m_tips = nullptr;     // dialog thread, GDK lock
  GtkWidget* m_counter = nullptr;  // dialog thread, GDK lock
  u32 m_count = 0;                 // GDK lock
  std::string m_countFormat;       // item 0x00210077; dialog thread, GDK lock
};

#endif
