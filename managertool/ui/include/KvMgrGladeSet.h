// The manager tool's five window definitions (GtkBuilder XML for GTK 2.16),
// compiled into the program; the index of a text is its window-definition
// index.
#ifndef KV_MGR_GLADE_SET_H
#define KV_MGR_GLADE_SET_H

#include "KvTypes.h"

// Window-definition indices.
enum EnGladeIndex : int {
  KV_GLADE_MAIN = 0,
  KV_GLADE_DEVICE_INFO = 1,
  KV_GLADE_FINGERPRINT = 2,
  KV_GLADE_CERT_DETAILS = 3,
  KV_GLADE_BLOCKER = 4,
};

// NUL-terminated UTF-8 texts; in each the top-level window is "WINDOW_MAIN".
extern const char* const g_GtkGladeSet[];
extern const u32 g_GtkGladeSetNum;

#endif
