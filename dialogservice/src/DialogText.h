// Helpers the dialogs share: widgets taken from a builder file by id and
// kind, and the texts of the configuration table with a number put in.
#ifndef DIALOGSERVICE_DIALOGTEXT_H
#define DIALOGSERVICE_DIALOGTEXT_H

#include <gtk/gtk.h>

#include <string>

#include "CConfig.h"
#include "KvTypes.h"

// The widget of an id when it is of the kind the dialog needs, else null.
GtkWidget* BuilderWidget(GtkBuilder* builder, const char* id, GType kind);

// The text with its first number conversion ("%d", "%u", "%x" or "%08x")
// replaced by the value; a text without one comes back as it is. Texts of
// the table are never used as printf formats: a stray "%s" in a
// configuration stays text.
std::string FormatNumber(const std::string& text, u32 value);

// An item's text, empty when the table does not hold it.
std::string ItemText(CConfig* config, u32 id);

#endif
