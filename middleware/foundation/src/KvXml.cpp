// KvXml over classic TinyXML. TinyXML's whitespace setting is one static
// flag for the whole process: every parse runs under gs_flagMutex, so that a
// parse that needs another setting can change it and put it back without
// another thread's parse seeing it changed.
#include "KvXml.h"

#include <tinyxml.h>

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

// TinyXML descends one call per element level, while parsing and again while
// freeing: a text nested deeper than any document of this system is refused
// before it reaches the parser, so that crafted data cannot exhaust the stack.
// The scan reads the text as TinyXML tokenises it (comments, character data,
// declarations, other markup and quoted attribute values hide no elements);
// where TinyXML would stop with an error, the scan refuses the text at once,
// which gives the same result without trusting the rest of the text.
class DepthScan {
 public:
  explicit DepthScan(const char* text) : p_(text) {}

  // True when the text must not reach the parser.
  bool Refused() {
    while ((p_ = std::strchr(p_, '<')) != nullptr) {
      Step next = Markup();
      if (next != Step::kGoOn) return next == Step::kRefuse;
    }
    return false;
  }

 private:
  enum class Step { kGoOn, kRefuse, kEnd };
  static constexpr u32 kMaxElementDepth = 256;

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

  // White space as the parser skips it, byte-order marks included.
  void SkipSpace() {
    for (;;) {
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) ||
                           (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)))) {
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
  // name = value, the value quoted or running to white space, '/' or '>'.
  Step Attribute() {
    if (!NameStart(*p_)) return Step::kRefuse;
    SkipName();
    SkipSpace();
    if (*p_ != '=') return Step::kRefuse;
    ++p_;
    SkipSpace();
    if (*p_ == '"' || *p_ == '\'') {
      const char quote[2] = {*p_, 0};
      ++p_;
      return Past(quote) == Step::kGoOn ? Step::kGoOn : Step::kRefuse;
    }
    for (; *p_ && !Space(*p_) && *p_ != '/' && *p_ != '>'; ++p_) {
      if (*p_ == '"' || *p_ == '\'') return Step::kRefuse;
    }
    return *p_ ? Step::kGoOn : Step::kRefuse;
  }
  Step Declaration() {
    p_ += 5;
    while (*p_) {
      if (*p_ == '>') {
        ++p_;
        return Step::kGoOn;
      }
      SkipSpace();
      if (StartsWithNoCase(p_, "version") || StartsWithNoCase(p_, "encoding") ||
          StartsWithNoCase(p_, "standalone")) {
        if (Attribute() != Step::kGoOn) return Step::kRefuse;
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
    for (;;) {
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
      if (Attribute() != Step::kGoOn) return Step::kRefuse;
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

  const char* p_;
  u32 depth_ = 0;
};

TiXmlNode* Node(KvXmlHandle h) { return reinterpret_cast<TiXmlNode*>(h); }
KvXmlHandle Handle(TiXmlNode* n) { return reinterpret_cast<KvXmlHandle>(n); }
TiXmlElement* Element(KvXmlHandle h) { return h ? Node(h)->ToElement() : nullptr; }

u32 ParseLocked(const char* text, u32 len, KvXmlHandle* phDoc) {
  std::string copy;
  if (len != 0 && text[len - 1] != '\0') {
    try {
      copy.assign(text, len);
    } catch (const std::bad_alloc&) {
      return KV_ERR_NO_MEMORY;
    }
    text = copy.c_str();
  }
  if (DepthScan(text).Refused()) return KV_ERR_XML_PARSE;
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
