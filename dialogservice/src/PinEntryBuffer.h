// Storage of a PIN entry: a fixed buffer that is wiped where text leaves it
// and when the buffer is finalised, so that no freed heap block keeps a PIN.
#ifndef DIALOGSERVICE_PINENTRYBUFFER_H
#define DIALOGSERVICE_PINENTRYBUFFER_H

#include <gtk/gtk.h>

// A new buffer (one reference) for gtk_entry_new_with_buffer or
// gtk_entry_set_buffer.
GtkEntryBuffer* KvPinEntryBufferNew();

#endif
