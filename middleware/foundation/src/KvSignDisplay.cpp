// Sign-data display: data to be signed that is a small XML transaction (root
// "T", lines "D"/"M" with key "k" and value "v") becomes the "<BR>"-separated
// text of the confirmation dialog; anything else is shown raw.
#include "KvSignDisplay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KvHash.h"
#include "KvSafeStr.h"
#include "KvXml.h"
#include "KvXmlInternal.h"
#include "tinySm2.h"

namespace {

// These codes stay inside the file: ParseInto turns them into a descriptor of the raw kind and
// returns KV_OK.
constexpr u32 kErrShape = 0xE060300Eu;     // elements missing or misplaced
constexpr u32 kErrNoRoot = 0xE0609001u;    // no root element of the format
constexpr u32 kMaxRootChildren = 32;
constexpr u32 kMaxRecordLine = 1024;
constexpr u32 kDisplayKindRaw = 1;
constexpr u32 kDisplayKindText = 2;
constexpr const char* kLineBreak = "<BR>";

// Ties the tree to a scope, so that ParseInto frees it on every path, an exception from the text
// builder included.
struct DocFree {
  void operator()(KvXmlNodeTag* doc) const { KvXmlFree(doc); }
};
using Doc = std::unique_ptr<KvXmlNodeTag, DocFree>;

void Preset(u32 hashAlgId, const u8* data, u32 len, BlkSignDisplayTag* d) {
  std::memset(d, 0, sizeof *d);
  d->u4HashAlgId = hashAlgId;
  // Only the pointer is stored, so the caller's data must outlive the descriptor's use.
  d->pu1Data = data;
  d->u4DataLen = len;
  d->u4DisplayKind = kDisplayKindRaw;
  d->s4Encoding = -1;
  d->u4RawDisplayLen = len;
  d->u4One = 1;
  d->u4SignerIdLen = static_cast<u32>(std::strlen(g_szSm2DefaultId));
  std::memcpy(d->au1SignerId, g_szSm2DefaultId, d->u4SignerIdLen);
}

// Digests whose data the dialog always shows as it is.
bool ShownRaw(u32 hashAlgId) {
  // A digest not listed here, KV_HASH_SM3 among them, goes on to the XML parse.
  switch (hashAlgId) {
    case KV_HASH_MD5:
    case KV_HASH_SHA1:
    case KV_HASH_SHA384:
    case KV_HASH_SHA512:
    case KV_HASH_MD5_SHA1:
      return true;
    default:
      return false;
  }
}

bool NameIs(KvXmlHandle node, const char* name) {
  const char* actual = nullptr;
  return KvXmlGetName(node, &actual) == KV_OK && KvStrICmp(actual, name) == 0;
}

// A failed read and a missing text both give an empty string, so a "k" or "v" without text does
// not fail its line.
std::string TextOf(KvXmlHandle node) {
  const char* text = nullptr;
  return KvXmlGetText(node, &text) == KV_OK && text ? std::string(text) : std::string();
}

u32 Children(KvXmlHandle node, std::vector<KvXmlHandle>& out) {
  u32 count = 0;
  // The first call only asks for the number; the second fills the resized vector and is skipped
  // when there are no children.
  u32 rv = KvXmlGetChildren(node, nullptr, &count);
  if (rv != KV_OK) return rv;
  out.resize(count);
  return count ? KvXmlGetChildren(node, out.data(), &count) : KV_OK;
}

// One "M": the texts of its "k" and "v" children, joined.
u32 LineOfM(KvXmlHandle m, std::string& line) {
  if (!NameIs(m, "M")) return kErrShape;
  std::vector<KvXmlHandle> parts;
  u32 rv = Children(m, parts);
  if (rv != KV_OK) return rv;
  if (parts.size() < 2) return kErrShape;
  KvXmlHandle key = nullptr;
  KvXmlHandle value = nullptr;
  for (KvXmlHandle part : parts) {
    // The first "k" and the first "v" count, in either order, and other children are ignored. Key
    // "Sum: " and value "100" give "Sum: 100".
    if (!key && NameIs(part, "k")) key = part;
    if (!value && NameIs(part, "v")) value = part;
  }
  if (!key || !value) return kErrShape;
  line = TextOf(key) + TextOf(value);
  return KV_OK;
}

// Lines keep document order, each ended by the line break. One misshapen line fails the whole
// text, and ParseInto then discards what was gathered.
u32 TransactionText(KvXmlHandle doc, std::string& text) {
  KvXmlHandle root = nullptr;
  KvXmlFindChild(doc, "T", &root);
  if (!root) KvXmlFindChild(doc, "t", &root);
  if (!root) return kErrNoRoot;
  KvXmlHandle items[kMaxRootChildren];
  // Goes in as the capacity of items and comes back as the number of children.
  u32 count = kMaxRootChildren;
  u32 rv = KvXmlGetChildren(root, items, &count);
  if (rv != KV_OK) return rv;
  if (count == 0) return kErrShape;
  for (u32 i = 0; i < count; ++i) {
    if (!NameIs(items[i], "D")) continue;
    std::vector<KvXmlHandle> lines;
    rv = Children(items[i], lines);
    if (rv != KV_OK) return rv;
    if (lines.empty()) return kErrShape;
    for (KvXmlHandle m : lines) {
      std::string line;
      rv = LineOfM(m, line);
      if (rv != KV_OK) return rv;
      text += line;
      text += kLineBreak;
    }
  }
  return KV_OK;
}

// Takes "S" below the root "R", or "E" if there is no "S". Each "V" child becomes one line, made
// of its own children's texts; children with other names are skipped.
u32 RecordText(KvXmlHandle doc, std::string& text) {
  KvXmlHandle root = nullptr;
  KvXmlFindChild(doc, "R", &root);
  if (!root) return kErrNoRoot;
  KvXmlHandle body = nullptr;
  KvXmlFindChild(root, "S", &body);
  if (!body) KvXmlFindChild(root, "E", &body);
  if (!body) return kErrNoRoot;
  std::vector<KvXmlHandle> items;
  u32 rv = Children(body, items);
  if (rv != KV_OK) return rv;
  for (KvXmlHandle item : items) {
    const char* name = nullptr;
    if (KvXmlGetName(item, &name) != KV_OK || std::strcmp(name, "V") != 0) continue;
    std::vector<KvXmlHandle> parts;
    rv = Children(item, parts);
    if (rv != KV_OK) return rv;
    std::string line;
    for (KvXmlHandle part : parts) line += TextOf(part);
    // Cut before the break is added, so one line takes at most 1024 + 4 bytes of the text.
    if (line.size() > kMaxRecordLine) line.resize(kMaxRecordLine);
    text += line;
    text += kLineBreak;
  }
  return KV_OK;
}

using TextBuilder = u32 (*)(KvXmlHandle doc, std::string& text);

// Parses with whitespace kept, builds the text and fills the descriptor; the
// descriptor keeps its raw preset on any failure.
u32 ParseInto(TextBuilder build, u32 hashAlgId, const u8* data, u32 len,
              BlkSignDisplayTag* d) {
  // Filled in first, so that every return below leaves a complete descriptor.
  Preset(hashAlgId, data, len, d);
  if (ShownRaw(hashAlgId)) return KV_OK;
  // Null or empty data does not reach the parser and counts as a parse failure.
  u32 rv = KV_ERR_XML_PARSE;
  try {
    KvXmlHandle raw = nullptr;
    if (data && len) {
      rv = KvXmlParseCondensed(reinterpret_cast<const char*>(data), len, false, &raw);
    }
    // Takes ownership before rv is looked at; a handle that is still null is not freed.
    Doc doc(raw);
    if (rv == KV_OK) {
      s32 encoding = -1;
      // The encoding stays set even if the build then fails, as the failure branch does not put -1
      // back.
      if (KvXmlGetEncoding(doc.get(), &encoding) == KV_OK) d->s4Encoding = encoding;
      std::string text;
      rv = build(doc.get(), text);
      if (rv == KV_OK) {
        // One byte is kept for the terminator; longer text is cut without an error.
        const size_t n = std::min(text.size(), sizeof d->szDisplay - 1);
        std::memcpy(d->szDisplay, text.data(), n);
        d->szDisplay[n] = '\0';
        d->u4DisplayKind = kDisplayKindText;
        d->u4RawDisplayLen = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    rv = KV_ERR_NO_MEMORY;
  }
  if (rv != KV_OK) {
    d->u4DisplayKind = kDisplayKindRaw;
    d->szDisplay[0] = '\0';
    // An SM3 signature shows nothing of data it cannot read.
    if (hashAlgId == KV_HASH_SM3) d->u4RawDisplayLen = 0;
  }
  // A failure shows only in the descriptor, whose kind is then raw.
  return KV_OK;
}

}  // namespace

extern "C" {

// The first argument is ignored. Only a null pDisplay gives an error; data that is not a
// transaction still returns KV_OK.
u32 SlotHookParseSignData(u32, u32 hashAlgId, const u8* data, u32 len,
                          BlkSignDisplayTag* pDisplay) {
  if (!pDisplay) return KV_ERR_BAD_ARGUMENT;
  return ParseInto(TransactionText, hashAlgId, data, len, pDisplay);
}

u32 SlotHookParseSignDataRawOnly(u32, u32 hashAlgId, const u8* data, u32 len,
                                 BlkSignDisplayTag* pDisplay) {
  if (!pDisplay) return KV_ERR_BAD_ARGUMENT;
  // No digest is treated specially here: even for KV_HASH_SM3 the raw length stays len.
  Preset(hashAlgId, data, len, pDisplay);
  return KV_OK;
}

// Same path as SlotHookParseSignData, but the text is built from the "R" layout.
u32 SlotHookParseSignDataRecord(u32, u32 hashAlgId, const u8* data, u32 len,
                                BlkSignDisplayTag* pDisplay) {
  if (!pDisplay) return KV_ERR_BAD_ARGUMENT;
  return ParseInto(RecordText, hashAlgId, data, len, pDisplay);
}

}  // extern "C"
