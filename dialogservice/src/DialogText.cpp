// Helpers the dialogs share.
#include "DialogText.h"

#include <cstdio>

// Looks up dialog widgets by id and type, and prepares table texts for display. An object that is
// absent or of another type comes back as null, so a caller can test it before casting. ItemText
// fetches a text and FormatNumber can then put a count into it.
GtkWidget* BuilderWidget(GtkBuilder* builder, const char* id, GType kind) {
  GObject* object = gtk_builder_get_object(builder, id);
  return object && G_TYPE_CHECK_INSTANCE_TYPE(object, kind) ? GTK_WIDGET(object) : nullptr;
}

std::string FormatNumber(const std::string& text, u32 value) {
  struct Conversion {
    const char* pattern;
    const char* format;
  };
  static const Conversion kConversions[] = {
      {"%08x", "%08x"}, {"%d", "%u"}, {"%u", "%u"}, {"%x", "%x"}};
  size_t best = std::string::npos;
  const Conversion* found = nullptr;
  for (const Conversion& c : kConversions) {
    const size_t at = text.find(c.pattern);
    // npos is the largest size_t, so a pattern that is absent never wins; in "%u of %d" the "%u"
    // is replaced.
    if (at < best) {
      best = at;
      found = &c;
    }
  }
  if (!found) return text;
  // Counts are never negative: a u32 shows as the unsigned number.
  char number[16];
  // The format comes from the fixed list, so at most ten digits are written.
  std::snprintf(number, sizeof number, found->format, value);
  std::string out = text;
  out.replace(best, std::char_traits<char>::length(found->pattern), number);
  return out;
}

std::string ItemText(CConfig* config, u32 id) {
  char text[1024] = {};
  if (!config || config->GetString(id, text, sizeof text) != 0) return {};
  text[sizeof text - 1] = '\0';
  return text;
}
