// The configuration object over the built-in table.
#include "KvMgrConfig.h"

#include "KvSystem.h"

namespace korvane {

namespace {
// The product-language item; only its presence is asked.
constexpr u32 kProductLanguageItem = 0x1000F;
constexpr u32 kLanguageTextSize = 128;
constexpr u32 kSharedTextSize = 2048;
// Shared by every configuration object (see GetString).
char s_achSharedText[kSharedTextSize];
}  // namespace

CConfig::CConfig() = default;

CConfig::CConfig(const u8* table, u32 length) {
  if (KvCfgInit(table, length, &tree_) != KV_OK) tree_ = nullptr;
}

CConfig::~CConfig() {
  if (tree_) KvCfgRelease(tree_);
}

u32 CConfig::GetProductLanguage(u32* language) {
  char text[kLanguageTextSize];
  const u32 rv = GetString(kProductLanguageItem, text, kLanguageTextSize);
  if (rv != KV_OK) return rv;
  return KvOsGetLanguage(language);
}

u32 CConfig::SaveProductLanguage(u32) {
  char text[kLanguageTextSize];
  const u32 rv = GetString(kProductLanguageItem, text, kLanguageTextSize);
  if (rv != KV_OK) return rv;
  return KV_ERR_UNSPECIFIED;  // the tool keeps no settings of its own
}

u32 CConfig::SetLanguage(u32 language) {
  if (!tree_) return KV_ERR_BAD_ARGUMENT;
  (void)KvCfgSetLangId(tree_, language);
  return KV_OK;
}

u32 CConfig::GetU4(u32 id, u32 defaultValue) const {
  u32 value = 0;
  return KvCfgGetU4(tree_, id, &value) == KV_OK ? value : defaultValue;
}

u32 CConfig::GetU4(u32 id, u32* value) const { return KvCfgGetU4(tree_, id, value); }

const wchar_t* CConfig::GetString(u32, const wchar_t*) { return nullptr; }

const char* CConfig::GetString(u32 id, const char* defaultText) {
  u32 capacity = kSharedTextSize;
  return KvCfgGetString(tree_, id, s_achSharedText, &capacity) == KV_OK ? s_achSharedText
                                                                         : defaultText;
}

u32 CConfig::GetString(u32, wchar_t*, u32) { return KV_OK; }

u32 CConfig::GetString(u32 id, char* buffer, u32 capacity) {
  return KvCfgGetString(tree_, id, buffer, &capacity) == KV_OK ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
}

u32 CConfig::GetValue(u32 id, u8* buffer, u32* length) {
  return KvCfgGetValue(tree_, id, buffer, length);
}

}  // namespace korvane
