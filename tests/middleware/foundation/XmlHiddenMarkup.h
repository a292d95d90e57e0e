// Texts that hide markup from a scan behind a character reference: TinyXML
// reads "&#x" (and "&#") on to the next ';' anywhere in the text, so the
// comment, character data or quoted value that a scan sees opening after it
// is part of the reference to the parser, and the elements and attributes a
// scan takes to be inside it are real ones.
#ifndef KV_XML_HIDDEN_MARKUP_H
#define KV_XML_HIDDEN_MARKUP_H

#include <pthread.h>

#include <string>

namespace kvtest {

struct HidingForm {
  const char* name;
  const char* open;   // opens the root, the reference and the cover
  const char* close;  // closes the cover and the root
};

inline const HidingForm kHidingForms[] = {
    {"hex reference over a comment", "<r>&#x<!--x;", "--></r>"},
    {"decimal reference over a comment", "<r>&#<!--#;", "--></r>"},
    {"hex reference over character data", "<r>&#x<![CDATA[x;", "]]></r>"},
    {"decimal reference over character data", "<r>&#<![CDATA[#;", "]]></r>"},
    {"hex reference over a quoted value", "<r>&#x<a b='x;", "'/></r>"},
    {"decimal reference over a quoted value", "<r>&#<a b='#;", "'/></r>"},
};

// What the text may open with: nothing, a byte-order mark, a declaration
// naming UTF-8.
inline const char* const kHidingStarts[] = {
    "", "\xEF\xBB\xBF", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"};

// The root and, hidden from a scan, `levels` nested elements below it: the
// parser goes levels + 1 deep. Left open, each level costs one '<' only, and
// the parser fails at the end after going all the way down.
inline std::string HiddenNesting(const HidingForm& form, int levels, const char* start = "",
                                 bool closed = true) {
  std::string xml = std::string(start) + form.open;
  xml.reserve(xml.size() + 7 * static_cast<size_t>(levels) + 16);
  for (int i = 0; i < levels; ++i) xml += "<x>";
  if (!closed) return xml;
  for (int i = 0; i < levels; ++i) xml += "</x>";
  return xml + form.close;
}

// About 1 MB of hidden nesting, as data an application may be asked to sign.
inline std::string HiddenNestingMegabyte() { return HiddenNesting(kHidingForms[0], 149000); }

// One element with `count` attributes hidden behind a reference (105422 of
// them make 1 MB).
inline std::string HiddenAttributes(int count) {
  std::string xml = "<r>&#x<!--x;<e";
  for (int i = 0; i < count; ++i) xml += " a" + std::to_string(i) + "=''";
  return xml + "/>--></r>";
}

// Runs the call on a thread with the given stack; 2 MiB is what
// `ulimit -s 2048` leaves a program.
template <typename Call>
bool OnStackOf(size_t stackSize, Call call) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<Call*>(arg))();
    return nullptr;
  };
  const bool started = pthread_attr_setstacksize(&attr, stackSize) == 0 &&
                       pthread_create(&thread, &attr, body, &call) == 0;
  pthread_attr_destroy(&attr);
  return started && pthread_join(thread, nullptr) == 0;
}

}  // namespace kvtest

#endif
