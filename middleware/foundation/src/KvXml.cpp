// KvXml over classic TinyXML. TinyXML's whitespace setting is one static
// flag for the whole process: every parse runs under gs_flagMutex, so that a
// parse that needs another setting can change it and put it back without
// another thread's parse seeing it changed.
#include "KvXml.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "KvSafeStr.h"
#include "KvXmlInternal.h"

namespace {

std::mutex gs_flagMutex;  // guards TiXmlBase's condense-whitespace flag

// Longest text handed to the parser. TinyXML checks every attribute against
// the element's earlier ones and walks up to the document for every node, so
// its time grows faster than the text: the bounds on size, nesting and
// attributes keep a crafted text to a fraction of a second.
constexpr size_t kMaxTextLen = size_t{1} << 20;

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

// TinyXML descends one call per element level, while parsing and again while
// freeing: a text nested deeper than any document of this system is refused
// before it reaches the parser, so that crafted data cannot exhaust the stack.
// The scan reads the text as TinyXML tokenises it (comments, character data,
// declarations, other markup and quoted attribute values hide no elements);
// where TinyXML would stop with an error, the scan refuses the text at once,
// which gives the same result without trusting the rest of the text.
//
// TinyXML reads single bytes until it knows the document is UTF-8: from the
// start when the text opens with a byte-order mark, else from the end of the
// first declaration at the top level that names UTF-8 or no encoding. It then
// takes a lead byte together with the bytes its table gives (over a quote, a
// '<' or the terminating NUL alike) and skips byte-order marks as white
// space. A UTF-8 document must therefore be well-formed UTF-8 throughout:
// then every character starts where a byte-wise reading expects it, and the
// scan only has to skip the marks when TinyXML does.
class TextScan {
 public:
  explicit TextScan(const char* text) : text_(text), p_(text) {}

  // True when the text must not reach the parser.
  bool Refused() {
    if (Mark(p_) == kByteOrderMark && !ReadAsUtf8()) return true;
    while ((p_ = std::strchr(p_, '<')) != nullptr) {
      Step next = Markup();
      if (next != Step::kGoOn) return next == Step::kRefuse;
    }
    return false;
  }

 private:
  enum class Step { kGoOn, kRefuse, kEnd };
  enum class Reading { kUndecided, kSingleBytes, kUtf8 };
  static constexpr u32 kMaxElementDepth = 256;
  static constexpr u32 kMaxAttributes = 256;
  static constexpr int kByteOrderMark = 1;
  static constexpr int kNonCharacter = 2;

  static bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
  static bool NameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalpha(u) || c == '_';
  }
  static bool NameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':';
  }
  static bool StartsWithNoCase(const char* p, const char* word) {
    for (; *word; ++p, ++word) {
      if (std::tolower(static_cast<unsigned char>(*p)) != *word) return false;
    }
    return true;
  }
  // The three-byte marks TinyXML's UTF-8 reading skips as white space: U+FEFF,
  // U+FFFE and U+FFFF; 0 for anything else.
  static int Mark(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] != 0xEF) return 0;
    if (u[1] == 0xBB && u[2] == 0xBF) return kByteOrderMark;
    if (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)) return kNonCharacter;
    return 0;
  }

  bool ReadAsUtf8() {
    reading_ = Reading::kUtf8;
    return WellFormedUtf8(text_);
  }
  // The encoding the first top-level declaration names decides the reading.
  // A name written with character references is not worth following. The
  // byte that ends a value (quote, white space, '/' or '>') ends a comparison
  // with a name too.
  Step Decide(const char* name, const char* end) {
    if (std::find(name, end, '&') != end) return Step::kRefuse;
    if (name == end || StartsWithNoCase(name, "utf-8") || StartsWithNoCase(name, "utf8")) {
      return ReadAsUtf8() ? Step::kGoOn : Step::kRefuse;
    }
    reading_ = Reading::kSingleBytes;
    return Step::kGoOn;
  }

  // White space as the parser skips it in the current reading.
  void SkipSpace() {
    for (;;) {
      if (reading_ == Reading::kUtf8 && Mark(p_) != 0) {
        p_ += 3;
      } else if (*p_ && Space(*p_)) {
        ++p_;
      } else {
        return;
      }
    }
  }
  void SkipName() {
    while (*p_ && NameChar(*p_)) ++p_;
  }
  // Past the terminator; kEnd when the text ends first.
  Step Past(const char* terminator) {
    const char* end = std::strstr(p_, terminator);
    if (!end) return Step::kEnd;
    p_ = end + std::strlen(terminator);
    return Step::kGoOn;
  }
  // name = value, the value quoted or running to white space, '/' or '>';
  // [*value, *valueEnd) is the value as written.
  Step Attribute(const char** value, const char** valueEnd) {
    if (!NameStart(*p_)) return Step::kRefuse;
    SkipName();
    SkipSpace();
    if (*p_ != '=') return Step::kRefuse;
    ++p_;
    SkipSpace();
    if (*p_ == '"' || *p_ == '\'') {
      const char quote[2] = {*p_, 0};
      *value = ++p_;
      if (Past(quote) != Step::kGoOn) return Step::kRefuse;
      *valueEnd = p_ - 1;
      return Step::kGoOn;
    }
    *value = p_;
    for (; *p_ && !Space(*p_) && *p_ != '/' && *p_ != '>'; ++p_) {
      if (*p_ == '"' || *p_ == '\'') return Step::kRefuse;
    }
    *valueEnd = p_;
    return *p_ ? Step::kGoOn : Step::kRefuse;
  }
  Step Declaration() {
    const bool decides = depth_ == 0 && reading_ == Reading::kUndecided;
    const char* encoding = "";
    const char* encodingEnd = encoding;
    p_ += 5;
    while (*p_) {
      if (*p_ == '>') {
        ++p_;
        return decides ? Decide(encoding, encodingEnd) : Step::kGoOn;
      }
      SkipSpace();
      const char* value = nullptr;
      const char* valueEnd = nullptr;
      if (StartsWithNoCase(p_, "version") || StartsWithNoCase(p_, "standalone")) {
        if (Attribute(&value, &valueEnd) != Step::kGoOn) return Step::kRefuse;
      } else if (StartsWithNoCase(p_, "encoding")) {
        if (Attribute(&encoding, &encodingEnd) != Step::kGoOn) return Step::kRefuse;
      } else {
        while (*p_ && *p_ != '>' && !Space(*p_)) ++p_;
      }
    }
    return Step::kEnd;
  }
  Step StartTag() {
    ++p_;
    SkipSpace();
    SkipName();
    for (u32 attributes = 0;; ++attributes) {
      SkipSpace();
      if (*p_ == '\0') return Step::kRefuse;
      if (*p_ == '/') {
        if (p_[1] != '>') return Step::kRefuse;
        p_ += 2;
        return Step::kGoOn;
      }
      if (*p_ == '>') {
        ++p_;
        return ++depth_ > kMaxElementDepth ? Step::kRefuse : Step::kGoOn;
      }
      const char* value = nullptr;
      const char* valueEnd = nullptr;
      if (attributes == kMaxAttributes || Attribute(&value, &valueEnd) != Step::kGoOn) {
        return Step::kRefuse;
      }
    }
  }
  Step Markup() {
    if (std::strncmp(p_, "</", 2) == 0) {
      if (depth_ > 0) --depth_;
      return Past(">");
    }
    if (StartsWithNoCase(p_, "<?xml")) return Declaration();
    if (std::strncmp(p_, "<!--", 4) == 0) {
      p_ += 4;
      return Past("-->");
    }
    if (std::strncmp(p_, "<![CDATA[", 9) == 0) {
      p_ += 9;
      return Past("]]>");
    }
    if (NameStart(p_[1])) return StartTag();
    ++p_;
    return Past(">");  // anything else runs to the first '>'
  }

  const char* const text_;
  const char* p_;
  u32 depth_ = 0;
  Reading reading_ = Reading::kUndecided;
};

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
  if (TextScan(text).Refused()) return KV_ERR_XML_PARSE;
  auto* doc = new (std::nothrow) TiXmlDocument;
  if (!doc) return KV_ERR_NO_MEMORY;
  bool failed;
  try {
    doc->Parse(text);
    failed = doc->Error();
  } catch (const std::bad_alloc&) {
    delete doc;
    return KV_ERR_NO_MEMORY;
  }
  if (failed) {
    delete doc;
    return KV_ERR_XML_PARSE;
  }
  *phDoc = Handle(doc);
  return KV_OK;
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
