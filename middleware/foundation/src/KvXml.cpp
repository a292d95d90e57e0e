// KvXml over classic TinyXML. TinyXML's whitespace setting is one static
// flag for the whole process: every parse runs under gs_flagMutex, so that a
// parse that needs another setting can change it and put it back without
// another thread's parse seeing it changed.
#include "KvXml.h"

#include <tinyxml.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "KvFork.h"
#include "KvSafeStr.h"
#include "KvXmlInternal.h"

namespace {

std::mutex gs_flagMutex;  // guards TiXmlBase's condense-whitespace flag

// A parse is short and takes no other lock: the fork waits for one in
// progress, so that the child's flag is whole; parent and child give the
// mutex back.
__attribute__((constructor)) void FlagAcrossFork() {
  const kv::ForkStep release = [] { gs_flagMutex.unlock(); };
  kv::AddForkSteps(kv::ForkLevel::kFoundation, [] { gs_flagMutex.lock(); }, release, release);
}

// Longest text handed to the parser.
constexpr size_t kMaxTextLen = size_t{1} << 20;

// TinyXML's tokenizer has more quirks than a scan can follow for certain: its
// character references, for one, run on to the next ';' anywhere in the text
// and swallow whatever markup lies between. The guard therefore rests only on
// what holds for any reading of the text:
// - every element TinyXML builds starts at a '<' of its own and every
//   attribute at a '=' of its own, so the counts of those bytes bound the
//   elements (and with them the nesting the parse can reach) and the
//   attributes. TinyXML walks up to the document for every node and checks
//   each attribute against the element's earlier ones: its time grows with
//   the square of the nesting and of the attributes, and the counts keep a
//   crafted text to a fraction of a second;
// - the parse runs on a thread of its own whose stack holds the deepest
//   nesting the counts allow, whatever stack the caller's thread has;
// - the document built is measured there, without recursion, against the
//   nesting and attributes of any document this system reads, and freed
//   there when it exceeds them. A document handed out is shallow enough for
//   any caller to walk, print and free.
constexpr size_t kParseStackSize = size_t{8} << 20;

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool StartsWithNoCase(const char* p, const char* word) {
  for (; *word; ++p, ++word) {
    if (std::tolower(static_cast<unsigned char>(*p)) != *word) return false;
  }
  return true;
}

bool TooManyMarks(const char* text) {
  u32 opens = 0;
  u32 equals = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '<') ++opens;
    if (*p == '=') ++equals;
  }
  return opens > kKvXmlMaxMarkup || equals > kKvXmlMaxEquals;
}

// True when the text up to its NUL is well-formed UTF-8: no stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF or
// sequences cut short.
bool WellFormedUtf8(const char* text) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  while (*u) {
    if (*u < 0x80) {
      ++u;
      continue;
    }
    int trail;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (*u >= 0xC2 && *u <= 0xDF) {
      trail = 1;
    } else if (*u >= 0xE0 && *u <= 0xEF) {
      trail = 2;
      if (*u == 0xE0) low = 0xA0;
      if (*u == 0xED) high = 0x9F;
    } else if (*u >= 0xF0 && *u <= 0xF4) {
      trail = 3;
      if (*u == 0xF0) low = 0x90;
      if (*u == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++u;
    // The NUL fails every test below, so nothing is read past it.
    if (*u < low || *u > high) return false;
    for (int i = 1; i < trail; ++i) {
      ++u;
      if (*u < 0x80 || *u > 0xBF) return false;
    }
    ++u;
  }
  return true;
}

// TinyXML reads single bytes until it knows the document is UTF-8: from the
// start when the text opens with a byte-order mark, else from the end of the
// first top-level declaration that names UTF-8 or no encoding. Reading UTF-8
// it takes a lead byte together with the bytes its table gives, over a quote,
// a '<' or the terminating NUL alike: a text it may read as UTF-8 must be
// well-formed UTF-8. Which declaration is the first at the top level depends
// on the tokenizer again, so a text is taken as single bytes only where that
// is sure: when it holds no declaration at all, or when its first node is a
// declaration naming another encoding.
class Reading {
 public:
  // True when the text must not reach the parser.
  static bool Refused(const char* text) {
    const auto* u = reinterpret_cast<const unsigned char*>(text);
    if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) return !WellFormedUtf8(text);
    const char* first = text;
    while (*first && Space(*first)) ++first;
    Kind kind = HasDeclaration(first) ? Kind::kUtf8 : Kind::kSingleBytes;
    if (StartsWithNoCase(first, "<?xml")) kind = Reading(first).Declaration();
    if (kind == Kind::kRefused) return true;
    return kind == Kind::kUtf8 && !WellFormedUtf8(text);
  }

 private:
  enum class Kind { kSingleBytes, kUtf8, kRefused };

  explicit Reading(const char* p) : p_(p) {}

  static bool HasDeclaration(const char* text) {
    for (const char* p = text; (p = std::strchr(p, '<')) != nullptr; ++p) {
      if (StartsWithNoCase(p, "<?xml")) return true;
    }
    return false;
  }
  static bool NameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalpha(u) || c == '_';
  }
  static bool NameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':';
  }

  void SkipSpace() {
    while (*p_ && Space(*p_)) ++p_;
  }
  // name = value, the value quoted or running to white space, '/' or '>';
  // [*value, *valueEnd) is the value as written. False where TinyXML fails.
  bool Attribute(const char** value, const char** valueEnd) {
    if (!NameStart(*p_)) return false;
    while (*p_ && NameChar(*p_)) ++p_;
    SkipSpace();
    if (*p_ != '=') return false;
    ++p_;
    SkipSpace();
    if (*p_ == '"' || *p_ == '\'') {
      const char* end = std::strchr(p_ + 1, *p_);
      if (!end) return false;
      *value = p_ + 1;
      *valueEnd = end;
      p_ = end + 1;
      return true;
    }
    *value = p_;
    for (; *p_ && !Space(*p_) && *p_ != '/' && *p_ != '>'; ++p_) {
      if (*p_ == '"' || *p_ == '\'') return false;
    }
    *valueEnd = p_;
    return *p_ != '\0';
  }
  // The declaration the text opens with, read as TinyXML reads it before it
  // knows the encoding. A character reference in it could swallow its end,
  // and an encoding name written with one is not worth following: refused.
  // A declaration TinyXML would not get through leaves the text to the
  // stricter reading. The byte that ends a value (quote, white space, '/'
  // or '>') ends a comparison with a name too.
  Kind Declaration() {
    const char* const start = p_;
    const char* encoding = "";
    const char* encodingEnd = encoding;
    p_ += 5;
    while (*p_) {
      if (*p_ == '>') {
        if (std::find(start, p_, '&') != p_) return Kind::kRefused;
        const bool utf8 = encoding == encodingEnd || StartsWithNoCase(encoding, "utf-8") ||
                          StartsWithNoCase(encoding, "utf8");
        return utf8 ? Kind::kUtf8 : Kind::kSingleBytes;
      }
      SkipSpace();
      const char* value = nullptr;
      const char* valueEnd = nullptr;
      if (StartsWithNoCase(p_, "version") || StartsWithNoCase(p_, "standalone")) {
        if (!Attribute(&value, &valueEnd)) return Kind::kUtf8;
      } else if (StartsWithNoCase(p_, "encoding")) {
        if (!Attribute(&encoding, &encodingEnd)) return Kind::kUtf8;
      } else {
        while (*p_ && *p_ != '>' && !Space(*p_)) ++p_;
      }
    }
    return Kind::kUtf8;
  }

  const char* p_;
};

bool TooManyAttributes(const TiXmlElement* e) {
  u32 n = 0;
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
    if (++n > kKvXmlMaxAttributes) return true;
  }
  return false;
}

// True when no element is nested deeper than the bound or carries more
// attributes than it; walks the tree through its links, without recursion.
bool WithinBounds(const TiXmlDocument& doc) {
  const TiXmlNode* node = &doc;
  u32 depth = 0;
  for (;;) {
    const TiXmlElement* next = node->FirstChildElement();
    if (next) {
      ++depth;
    } else {
      while (node != &doc && (next = node->NextSiblingElement()) == nullptr) {
        node = node->Parent();
        --depth;
      }
      if (!next) return true;
    }
    if (depth > kKvXmlMaxDepth || TooManyAttributes(next)) return false;
    node = next;
  }
}

struct ParseJob {
  const char* text;
  TiXmlDocument* doc;
  u32 rv;
};

// On the parse thread: the parse, the measuring, and the freeing of a
// document that is refused.
void* ParseAndMeasure(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  std::unique_ptr<TiXmlDocument> doc(new (std::nothrow) TiXmlDocument);
  if (!doc) {
    job->rv = KV_ERR_NO_MEMORY;
    return nullptr;
  }
  try {
    doc->Parse(job->text);
    job->rv = doc->Error() || !WithinBounds(*doc) ? KV_ERR_XML_PARSE : KV_OK;
    if (job->rv == KV_OK) job->doc = doc.release();
  } catch (const std::bad_alloc&) {
    job->rv = KV_ERR_NO_MEMORY;
  }
  return nullptr;
}

// Runs the job on a thread of its own with the parse's stack, every signal
// blocked there so that none of the caller's handlers runs on it.
u32 ParseOnOwnStack(ParseJob* job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return KV_ERR_NO_MEMORY;
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  int err = pthread_attr_setstacksize(&attr, kParseStackSize);
  if (err == 0) err = pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t thread;
  if (err == 0) {
    err = pthread_create(&thread, &attr, ParseAndMeasure, job);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) return KV_ERR_NO_MEMORY;
  pthread_join(thread, nullptr);
  return job->rv;
}

TiXmlNode* Node(KvXmlHandle h) { return reinterpret_cast<TiXmlNode*>(h); }
KvXmlHandle Handle(TiXmlNode* n) { return reinterpret_cast<KvXmlHandle>(n); }
TiXmlElement* Element(KvXmlHandle h) { return h ? Node(h)->ToElement() : nullptr; }

u32 ParseLocked(const char* text, u32 len, KvXmlHandle* phDoc) {
  // TinyXML reads up to the first NUL: that is the text's real length.
  const size_t textLen = strnlen(text, len != 0 ? len : kMaxTextLen + 1);
  if (textLen > kMaxTextLen) return KV_ERR_XML_PARSE;
  std::string copy;
  if (len != 0 && text[len - 1] != '\0') {
    try {
      copy.assign(text, textLen);
    } catch (const std::bad_alloc&) {
      return KV_ERR_NO_MEMORY;
    }
    text = copy.c_str();
  }
  if (TooManyMarks(text) || Reading::Refused(text)) return KV_ERR_XML_PARSE;
  ParseJob job{text, nullptr, KV_ERR_XML_PARSE};
  const u32 rv = ParseOnOwnStack(&job);
  if (rv == KV_OK) *phDoc = Handle(job.doc);
  return rv;
}

}  // namespace

u32 KvXmlParseCondensed(const char* text, u32 len, bool condense, KvXmlHandle* phDoc) {
  if (!text || !phDoc) return KV_ERR_BAD_ARGUMENT;
  *phDoc = nullptr;
  std::lock_guard<std::mutex> lock(gs_flagMutex);
  const bool saved = TiXmlBase::IsWhiteSpaceCondensed();
  TiXmlBase::SetCondenseWhiteSpace(condense);
  const u32 rv = ParseLocked(text, len, phDoc);
  TiXmlBase::SetCondenseWhiteSpace(saved);
  return rv;
}

extern "C" {

u32 KvXmlSetFlag(u32 value) {
  std::lock_guard<std::mutex> lock(gs_flagMutex);
  TiXmlBase::SetCondenseWhiteSpace(value == 1);
  return KV_OK;
}

u32 KvXmlGetFlag(u32* pValue) {
  if (!pValue) return KV_ERR_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(gs_flagMutex);
  *pValue = TiXmlBase::IsWhiteSpaceCondensed() ? 1u : 0u;
  return KV_OK;
}

u32 KvXmlLoadFile(const char* path, KvXmlHandle* phDoc) {
  if (!path || !phDoc) return KV_ERR_BAD_ARGUMENT;
  *phDoc = nullptr;
  auto* doc = new (std::nothrow) TiXmlDocument;
  if (!doc) return KV_ERR_NO_MEMORY;
  bool loaded;
  {
    std::lock_guard<std::mutex> lock(gs_flagMutex);
    loaded = doc->LoadFile(path);
  }
  if (!loaded || doc->Error()) {
    delete doc;
    return KV_ERR_XML_PARSE;
  }
  *phDoc = Handle(doc);
  return KV_OK;
}

u32 KvXmlParse(const char* text, u32 len, KvXmlHandle* phDoc) {
  if (!text || !phDoc) return KV_ERR_BAD_ARGUMENT;
  *phDoc = nullptr;
  std::lock_guard<std::mutex> lock(gs_flagMutex);
  return ParseLocked(text, len, phDoc);
}

u32 KvXmlGetEncoding(KvXmlHandle hDoc, s32* pCode) {
  if (!hDoc || !pCode) return KV_ERR_BAD_ARGUMENT;
  TiXmlNode* first = Node(hDoc)->FirstChild();
  const TiXmlDeclaration* decl = first ? first->ToDeclaration() : nullptr;
  if (!decl || !decl->Encoding() || decl->Encoding()[0] == '\0') return KV_ERR_FAILED;
  static const char* const kNames[] = {"utf-8", "gbk", "gb18030", "gb2312"};
  *pCode = KV_XML_ENC_UNKNOWN;
  for (s32 i = 0; i < 4; ++i) {
    if (KvStrICmp(decl->Encoding(), kNames[i]) == 0) *pCode = i;
  }
  return KV_OK;
}

u32 KvXmlFree(KvXmlHandle hDoc) {
  if (!hDoc) return KV_ERR_BAD_ARGUMENT;
  TiXmlDocument* doc = Node(hDoc)->ToDocument();
  if (!doc) return KV_ERR_BAD_ARGUMENT;
  delete doc;
  return KV_OK;
}

u32 KvXmlGetChildren(KvXmlHandle node, KvXmlHandle* children, u32* pCount) {
  if (!node || !pCount) return KV_ERR_BAD_ARGUMENT;
  u32 n = 0;
  for (TiXmlElement* e = Node(node)->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
  if (!children) {
    *pCount = n;
    return KV_OK;
  }
  if (n > *pCount) {
    *pCount = n;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  u32 i = 0;
  for (TiXmlElement* e = Node(node)->FirstChildElement(); e; e = e->NextSiblingElement()) {
    children[i++] = Handle(e);
  }
  *pCount = n;
  return KV_OK;
}

u32 KvXmlFindChild(KvXmlHandle node, const char* name, KvXmlHandle* pChild) {
  if (!node || !name || !pChild) return KV_ERR_BAD_ARGUMENT;
  *pChild = Handle(Node(node)->FirstChildElement(name));
  return KV_OK;
}

u32 KvXmlGetName(KvXmlHandle node, const char** pName) {
  TiXmlElement* e = Element(node);
  if (!e || !pName) return KV_ERR_BAD_ARGUMENT;
  *pName = e->Value();
  return KV_OK;
}

u32 KvXmlGetText(KvXmlHandle node, const char** pText) {
  TiXmlElement* e = Element(node);
  if (!e || !pText) return KV_ERR_BAD_ARGUMENT;
  *pText = e->GetText();
  return KV_OK;
}

u32 KvXmlGetAttributes(KvXmlHandle node, KvXmlAttrTag* attrs, u32* pCount) {
  TiXmlElement* e = Element(node);
  if (!e || !pCount) return KV_ERR_BAD_ARGUMENT;
  u32 n = 0;
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) ++n;
  if (!attrs) {
    *pCount = n;
    return KV_OK;
  }
  if (n > *pCount) {
    *pCount = n;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  u32 i = 0;
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next(), ++i) {
    attrs[i].pszName = a->Name();
    attrs[i].pszValue = a->Value();
  }
  *pCount = n;
  return KV_OK;
}

u32 KvXmlGetAttribute(KvXmlHandle node, const char* name, const char** pValue) {
  TiXmlElement* e = Element(node);
  if (!e || !name || !pValue) return KV_ERR_BAD_ARGUMENT;
  *pValue = e->Attribute(name);
  return *pValue ? KV_OK : KV_ERR_XML_NOT_FOUND;
}

u32 KvXmlNewDocument(s32 encoding, KvXmlHandle* phDoc) {
  if (!phDoc) return KV_ERR_BAD_ARGUMENT;
  *phDoc = nullptr;
  static const char* const kNames[] = {"utf-8", "gbk", "GB18030", "gb2312"};
  const char* name = (encoding >= 0 && encoding < 4) ? kNames[encoding] : "";
  auto* doc = new (std::nothrow) TiXmlDocument;
  if (!doc) return KV_ERR_NO_MEMORY;
  try {
    doc->LinkEndChild(new TiXmlDeclaration("1.0", name, ""));
  } catch (const std::bad_alloc&) {
    delete doc;
    return KV_ERR_NO_MEMORY;
  }
  *phDoc = Handle(doc);
  return KV_OK;
}

u32 KvXmlAddChild(KvXmlHandle parent, const char* name, const char* text, KvXmlHandle* pChild) {
  if (!parent || !name) return KV_ERR_BAD_ARGUMENT;
  if (pChild) *pChild = nullptr;
  try {
    auto* e = new TiXmlElement(name);
    if (text) e->LinkEndChild(new TiXmlText(text));
    Node(parent)->LinkEndChild(e);
    if (pChild) *pChild = Handle(e);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  return KV_OK;
}

u32 KvXmlSetText(KvXmlHandle node, const char* text) {
  TiXmlElement* e = Element(node);
  if (!e || !text) return KV_ERR_BAD_ARGUMENT;
  try {
    if (TiXmlNode* first = e->FirstChild()) {
      first->SetValue(text);
    } else {
      e->LinkEndChild(new TiXmlText(text));
    }
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  return KV_OK;
}

u32 KvXmlSetAttribute(KvXmlHandle node, const char* name, const char* value) {
  TiXmlElement* e = Element(node);
  if (!e || !name || !value) return KV_ERR_BAD_ARGUMENT;
  try {
    e->SetAttribute(name, value);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  return KV_OK;
}

u32 KvXmlSaveFile(KvXmlHandle hDoc, const char* path) {
  if (!hDoc || !path) return KV_ERR_BAD_ARGUMENT;
  TiXmlDocument* doc = Node(hDoc)->ToDocument();
  if (!doc) return KV_ERR_BAD_ARGUMENT;
  return doc->SaveFile(path) ? KV_OK : KV_ERR_UNSPECIFIED;
}

u32 KvXmlPrint(KvXmlHandle hDoc, char* buffer, u32* pLen) {
  if (!hDoc || !pLen) return KV_ERR_BAD_ARGUMENT;
  TiXmlPrinter printer;
  try {
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    Node(hDoc)->Accept(&printer);
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  const u32 need = static_cast<u32>(printer.Size()) + 1;
  if (!buffer) {
    *pLen = need;
    return KV_OK;
  }
  if (*pLen < need) {
    *pLen = need;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, printer.CStr(), need);
  *pLen = need;
  return KV_OK;
}

}  // extern "C"
