// Reader of the built-in configuration table: record-stream parser, the tree
// indexed by group, item and language, typed getters and the bounded expansion
// of "$(0x<id>)" references inside strings.
#include "KvCfgUse.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "KvCore.h"
#include "KvSystem.h"

struct BlkCfgHandleTag {
  BlkCfgTreeTag* tree;
  u8 language;  // table language used for string items
};

namespace {

// Record header: u32 id and u32 data length, little-endian, unaligned.
constexpr u32 kRecordHeader = 8;
// String sub-record header: u8 language and u32 text length.
constexpr u32 kLangHeader = 5;
// The stored text is read with this capacity before expansion (NUL included).
constexpr u32 kMaxStoredText = 2047;
// Capacity of the value buffer a reference is looked up with.
constexpr u32 kReferenceValue = 1024;
constexpr u32 kMinWorkBuffer = 1024;
constexpr u32 kMaxPasses = 5;
constexpr char kRefOpen[] = "$(0x";
constexpr u32 kRefOpenLen = 4;

u32 ReadLe32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

template <typename T>
u32 AllocZeroed(T** pp, u32 count) {
  void* p = nullptr;
  const u32 rv = KvMemAlloc(&p, nullptr, static_cast<u32>(sizeof(T) * count));
  *pp = static_cast<T*>(p);
  return rv;
}

template <typename T>
void FreeArray(T** pp) {
  void* p = *pp;
  KvMemFree(&p);
  *pp = nullptr;
}

// Looks up the value slot, or null when any level is missing.
const BlkCfgValueTag* FindValue(const BlkCfgTreeTag* tree, u32 group, u32 item, u32 language) {
  if (!tree || group >= tree->u4GroupCount || !tree->pGroups) return nullptr;
  const BlkCfgGroupTag& g = tree->pGroups[group];
  if (item >= g.u4ItemCount || !g.pItems) return nullptr;
  const BlkCfgItemTag& it = g.pItems[item];
  if (language >= it.u4LangCount || !it.pValues) return nullptr;
  const BlkCfgValueTag& v = it.pValues[language];
  return v.pu1Data ? &v : nullptr;
}

// Destination of one expansion pass: every copy must leave room for the NUL,
// so a copy that would make the written bytes reach the capacity fails.
class PassWriter {
 public:
  PassWriter(char* dst, u32 capacity) : dst_(dst), capacity_(capacity) {}
  bool Put(const char* p, size_t n) {
    if (written_ + n >= capacity_) return false;
    std::memcpy(dst_ + written_, p, n);
    written_ += n;
    return true;
  }
  void Terminate() { dst_[written_] = '\0'; }

 private:
  char* dst_;
  u32 capacity_;
  size_t written_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the digits between "$(0x" and ")"; false when one is not hexadecimal.
// The id keeps the last eight digits; no digits at all read as 0.
bool ParseReferenceId(const char* first, const char* end, u32* pId) {
  u32 id = 0;
  for (const char* p = first; p < end; ++p) {
    const int d = HexDigit(*p);
    if (d < 0) return false;
    id = id << 4 | static_cast<u32>(d);
  }
  *pId = id;
  return true;
}

// The text that replaces a reference: a string item without its NUL, or a
// number printed as a signed decimal. Raw items (default PINs among them) and
// unknown types are never expanded into a text; their reference stays literal.
bool ResolveReference(KvCfgHandle h, u32 id, std::vector<char>& text) {
  const u32 type = KV_CFG_TYPE(id);
  if (type < KV_CFG_TYPE_STRING || type > KV_CFG_TYPE_U4) return false;
  u8 value[kReferenceValue] = {0};
  u32 len = sizeof value;
  if (KvCfgGetValue(h, id, value, &len) != KV_OK) return false;
  if (type == KV_CFG_TYPE_STRING) {
    const char* s = reinterpret_cast<const char*>(value);
    text.assign(s, s + strnlen(s, len));
    return true;
  }
  s32 number = 0;
  if (type == KV_CFG_TYPE_U1)
    number = value[0];
  else if (type == KV_CFG_TYPE_U2)
    number = static_cast<s32>(value[0] | value[1] << 8);
  else
    number = static_cast<s32>(ReadLe32(value));
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%d", number);
  text.assign(digits, digits + n);
  return true;
}

// One left-to-right pass over src into dst (both of capacity S). Counts the
// references it replaced.
u32 ExpandPass(KvCfgHandle h, const char* src, char* dst, u32 capacity, u32* pReplaced) {
  PassWriter out(dst, capacity);
  std::vector<char> replacement;
  const char* pos = src;
  *pReplaced = 0;
  for (;;) {
    const char* open = std::strstr(pos, kRefOpen);
    const char* close = open ? std::strchr(open + 2, ')') : nullptr;
    if (!close) {
      if (!out.Put(pos, std::strlen(pos))) return KV_ERR_BUFFER_TOO_SMALL;
      break;
    }
    const char* digits = open + kRefOpenLen;
    u32 id = 0;
    if (!ParseReferenceId(digits, close, &id) || !ResolveReference(h, id, replacement)) {
      // Not a reference that can be resolved: keep "$(0x" and scan on behind it.
      if (!out.Put(pos, static_cast<size_t>(digits - pos))) return KV_ERR_BUFFER_TOO_SMALL;
      pos = digits;
      continue;
    }
    if (!out.Put(pos, static_cast<size_t>(open - pos)) ||
        !out.Put(replacement.data(), replacement.size()))
      return KV_ERR_BUFFER_TOO_SMALL;
    ++*pReplaced;
    pos = close + 1;
  }
  out.Terminate();
  return KV_OK;
}

u32 ExpandReferences(KvCfgHandle h, const char* text, char* out, u32* pLen) {
  const u32 textLen = static_cast<u32>(std::strlen(text));
  const u32 capacity = textLen * 2 > kMinWorkBuffer ? textLen * 2 : kMinWorkBuffer;
  std::vector<char> source, dest;
  try {
    source.assign(capacity, '\0');
    dest.assign(capacity, '\0');
  } catch (const std::bad_alloc&) {
    return KV_ERR_NO_MEMORY;
  }
  std::memcpy(source.data(), text, textLen);
  for (u32 pass = 0; pass < kMaxPasses; ++pass) {
    u32 replaced = 0;
    const u32 rv = ExpandPass(h, source.data(), dest.data(), capacity, &replaced);
    if (rv != KV_OK) return rv;
    if (replaced == 0) break;
    source.swap(dest);  // the last replacing pass's result is the source
  }
  return KvGetReturnString(source.data(), static_cast<u32>(std::strlen(source.data())), out, pLen);
}

}  // namespace

extern "C" {

u32 KvLang2CfgLang(u32 osLanguage, u8* pTableLanguage) {
  static const u8 kMap[] = {KV_CFG_LANG_ZH_CN, KV_CFG_LANG_EN, KV_CFG_LANG_ZH_TW};
  if (pTableLanguage)
    *pTableLanguage = osLanguage < sizeof kMap ? kMap[osLanguage] : KV_CFG_LANG_EN;
  return KV_OK;
}

BlkCfgTreeTag* CfgTreeCreate(void) {
  BlkCfgTreeTag* tree = nullptr;
  return AllocZeroed(&tree, 1) == KV_OK ? tree : nullptr;
}

u32 CfgTreeAddValue(BlkCfgTreeTag* tree, u32 group, u32 item, u32 language, u32 type,
                    const u8* data, u32 length) {
  if (!tree || (!data && length) || group >= KV_CFG_MAX_GROUPS || item >= KV_CFG_MAX_ITEMS ||
      language >= KV_CFG_MAX_LANGS || length == 0xFFFFFFFFu)
    return KV_ERR_BAD_ARGUMENT;
  if (!tree->pGroups) {
    if (AllocZeroed(&tree->pGroups, KV_CFG_MAX_GROUPS) != KV_OK) return KV_ERR_NO_MEMORY;
    tree->u4GroupCount = KV_CFG_MAX_GROUPS;
  }
  BlkCfgGroupTag& g = tree->pGroups[group];
  if (!g.pItems) {
    if (AllocZeroed(&g.pItems, KV_CFG_MAX_ITEMS) != KV_OK) return KV_ERR_NO_MEMORY;
    g.u4ItemCount = KV_CFG_MAX_ITEMS;
  }
  BlkCfgItemTag& it = g.pItems[item];
  if (!it.pValues) {
    if (AllocZeroed(&it.pValues, KV_CFG_MAX_LANGS) != KV_OK) return KV_ERR_NO_MEMORY;
    it.u4LangCount = KV_CFG_MAX_LANGS;
  }
  BlkCfgValueTag& v = it.pValues[language];
  if (v.pu1Data || v.u4Len) return KV_ERR_BAD_ARGUMENT;  // duplicate id or language
  u8* copy = nullptr;
  if (AllocZeroed(&copy, length + 1) != KV_OK) return KV_ERR_NO_MEMORY;
  if (length) std::memcpy(copy, data, length);
  v.u4Type = type;
  v.u4Len = length;
  v.pu1Data = copy;
  return KV_OK;
}

u32 CfgParseString(BlkCfgTreeTag* tree, KvCfgItemId id, const u8* data, u32 length) {
  if (length < kLangHeader + 1) return length == 0 ? KV_OK : KV_ERR_FAILED;
  u32 offset = 0;
  while (length - offset >= kLangHeader + 1) {
    const u32 language = data[offset];
    const u32 textLen = ReadLe32(data + offset + 1);
    const u32 remaining = length - offset - kLangHeader;
    if (textLen > remaining) return KV_ERR_FAILED;
    const u32 rv = CfgTreeAddValue(tree, KV_CFG_GROUP(id), KV_CFG_ITEM(id), language,
                                   KV_CFG_TYPE_STRING, data + offset + kLangHeader, textLen);
    if (rv != KV_OK) return rv;
    offset += kLangHeader + textLen;
  }
  return offset == length ? KV_OK : KV_ERR_FAILED;
}

u32 CfgTreeParse(const u8* stream, u32 length, BlkCfgTreeTag** ppTree) {
  if (!ppTree || (!stream && length)) return KV_ERR_BAD_ARGUMENT;
  *ppTree = nullptr;
  BlkCfgTreeTag* tree = CfgTreeCreate();
  if (!tree) return KV_ERR_NO_MEMORY;
  u32 offset = 0;
  bool ok = length == 0 || length > kRecordHeader;
  while (ok && offset < length) {
    const u32 id = ReadLe32(stream + offset);
    const u32 dataLen = ReadLe32(stream + offset + 4);
    const u32 remaining = length - offset - kRecordHeader;
    if (dataLen > remaining) {
      ok = false;
      break;
    }
    const u8* data = stream + offset + kRecordHeader;
    const u32 type = KV_CFG_TYPE(id);
    const u32 rv = type == KV_CFG_TYPE_STRING
                       ? CfgParseString(tree, id, data, dataLen)
                       : CfgTreeAddValue(tree, KV_CFG_GROUP(id), KV_CFG_ITEM(id), KV_CFG_LANG_EN,
                                         type, data, dataLen);
    offset += kRecordHeader + dataLen;
    // Fewer bytes than a header plus one can hold no further record.
    ok = rv == KV_OK && (length - offset == 0 || length - offset > kRecordHeader);
  }
  if (!ok) {
    CfgTreeDestroy(tree);
    return KV_ERR_FAILED;
  }
  *ppTree = tree;
  return KV_OK;
}

u32 CfgTreeGetValue(const BlkCfgTreeTag* tree, u32 group, u32 item, u32 language, u32* pType,
                    void* out, u32* pLen) {
  if (!tree || !pLen) return KV_ERR_BAD_ARGUMENT;
  const BlkCfgValueTag* v = FindValue(tree, group, item, language);
  if (!v) return KV_ERR_NOT_FOUND;
  if (pType) *pType = v->u4Type;
  return KvGetReturnData(v->pu1Data, v->u4Len, out, pLen);
}

void CfgTreeDestroy(BlkCfgTreeTag* tree) {
  if (!tree) return;
  for (u32 g = 0; tree->pGroups && g < tree->u4GroupCount; ++g) {
    BlkCfgGroupTag& group = tree->pGroups[g];
    for (u32 i = 0; group.pItems && i < group.u4ItemCount; ++i) {
      BlkCfgItemTag& item = group.pItems[i];
      for (u32 l = 0; item.pValues && l < item.u4LangCount; ++l) {
        BlkCfgValueTag& v = item.pValues[l];
        // The table holds default PINs: wipe every copy before it goes.
        if (v.pu1Data) KvMemSafeClear(v.pu1Data, v.u4Len);
        FreeArray(&v.pu1Data);
      }
      FreeArray(&item.pValues);
    }
    FreeArray(&group.pItems);
  }
  FreeArray(&tree->pGroups);
  FreeArray(&tree);
}

u32 KvCfgInit(const u8* stream, u32 length, KvCfgHandle* phCfg) {
  if (!phCfg) return KV_ERR_BAD_ARGUMENT;
  *phCfg = nullptr;
  if (!stream) return KV_ERR_BAD_ARGUMENT;
  BlkCfgTreeTag* tree = nullptr;
  u32 rv = CfgTreeParse(stream, length, &tree);
  if (rv != KV_OK) return rv == KV_ERR_NO_MEMORY ? rv : KV_ERR_FAILED;
  KvCfgHandle h = nullptr;
  if (AllocZeroed(&h, 1) != KV_OK) {
    CfgTreeDestroy(tree);
    return KV_ERR_NO_MEMORY;
  }
  h->tree = tree;
  u32 osLanguage = 0;
  KvOsGetLanguage(&osLanguage);
  KvLang2CfgLang(osLanguage, &h->language);
  *phCfg = h;
  return KV_OK;
}

u32 KvCfgSetLangId(KvCfgHandle hCfg, u32 osLanguage) {
  if (!hCfg) return KV_ERR_BAD_ARGUMENT;
  return KvLang2CfgLang(osLanguage, &hCfg->language);
}

u32 KvCfgGetValue(KvCfgHandle hCfg, KvCfgItemId id, void* out, u32* pLen) {
  if (!hCfg || !pLen) return KV_ERR_BAD_ARGUMENT;
  const u32 type = KV_CFG_TYPE(id);
  const u32 language = type == KV_CFG_TYPE_STRING ? hCfg->language : KV_CFG_LANG_EN;
  u32 storedType = 0;
  const u32 rv = CfgTreeGetValue(hCfg->tree, KV_CFG_GROUP(id), KV_CFG_ITEM(id), language,
                                 &storedType, out, pLen);
  if (rv != KV_OK) return rv;
  return storedType == type ? KV_OK : KV_ERR_FAILED;
}

u32 KvCfgGetU1(KvCfgHandle hCfg, KvCfgItemId id, u8* pValue) {
  if (!pValue || KV_CFG_TYPE(id) != KV_CFG_TYPE_U1) return KV_ERR_BAD_ARGUMENT;
  u32 len = 1;
  return KvCfgGetValue(hCfg, id, pValue, &len);
}

u32 KvCfgGetU2(KvCfgHandle hCfg, KvCfgItemId id, u16* pValue) {
  if (!pValue || KV_CFG_TYPE(id) != KV_CFG_TYPE_U2) return KV_ERR_BAD_ARGUMENT;
  u8 bytes[2] = {0};
  u32 len = sizeof bytes;
  const u32 rv = KvCfgGetValue(hCfg, id, bytes, &len);
  if (rv == KV_OK) *pValue = static_cast<u16>(bytes[0] | bytes[1] << 8);
  return rv;
}

u32 KvCfgGetU4(KvCfgHandle hCfg, KvCfgItemId id, u32* pValue) {
  const u32 type = KV_CFG_TYPE(id);
  if (!pValue || type < KV_CFG_TYPE_U1 || type > KV_CFG_TYPE_U4) return KV_ERR_BAD_ARGUMENT;
  // Stored numbers are little-endian; a narrower one is widened from its own
  // bytes, so the upper bytes always read as 0.
  u8 bytes[4] = {0};
  u32 len = sizeof bytes;
  const u32 rv = KvCfgGetValue(hCfg, id, bytes, &len);
  if (rv != KV_OK) return rv;
  if (type == KV_CFG_TYPE_U1)
    *pValue = bytes[0];
  else if (type == KV_CFG_TYPE_U2)
    *pValue = static_cast<u32>(bytes[0] | bytes[1] << 8);
  else
    *pValue = ReadLe32(bytes);
  return KV_OK;
}

u32 KvCfgGetString(KvCfgHandle hCfg, KvCfgItemId id, char* out, u32* pLen) {
  if (!hCfg || !pLen || KV_CFG_TYPE(id) != KV_CFG_TYPE_STRING) return KV_ERR_BAD_ARGUMENT;
  char text[kMaxStoredText + 1];
  u32 len = kMaxStoredText;
  const u32 rv = KvCfgGetValue(hCfg, id, text, &len);
  if (rv != KV_OK) return rv;
  text[len] = '\0';
  return ExpandReferences(hCfg, text, out, pLen);
}

u32 KvCfgRelease(KvCfgHandle hCfg) {
  if (!hCfg) return KV_OK;
  CfgTreeDestroy(hCfg->tree);
  FreeArray(&hCfg);
  return KV_OK;
}

}  // extern "C"
