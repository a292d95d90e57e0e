// Reader of the built-in configuration table for the dialogs.
#include "CConfig.h"

#include "KvSafeStr.h"

// Parses a configuration blob once and answers lookups by item id from the resulting tree. A blob
// that does not parse leaves the tree null, and lookups then return KV_ERR_NOT_INITIALIZED or the
// caller's default. The destructor releases the tree.
CConfig::CConfig(const u8* blob, u32 length) {
  if (KvCfgInit(blob, length, &m_tree) != 0) m_tree = nullptr;
}

CConfig::~CConfig() {
  if (m_tree) (void)KvCfgRelease(m_tree);
}

u32 CConfig::GetProductLanguage(u32* language) {
  if (!language) return KV_ERR_BAD_ARGUMENT;
  *language = 0;
  return 0;
}

void CConfig::SetLanguage(u32 language) {
  if (m_tree) (void)KvCfgSetLangId(m_tree, language & 0xFF);
}

u32 CConfig::GetU4(u32 id, u32 defaultValue) {
  u32 value = 0;
  return GetU4(id, &value) == 0 ? value : defaultValue;
}

u32 CConfig::GetU4(u32 id, u32* value) {
  if (!m_tree) return KV_ERR_NOT_INITIALIZED;
  return KvCfgGetU4(m_tree, id, value);
}

const char* CConfig::GetString(u32 id, const char* defaultText) {
  // The text lives in m_text, so the next call of this overload overwrites it; use or copy it
  // first.
  if (GetString(id, m_text, sizeof m_text) == 0) return m_text;
  return defaultText;
}

u32 CConfig::GetString(u32 id, char* buffer, u32 size) {
  if (!m_tree) return KV_ERR_NOT_INITIALIZED;
  // The lookup takes its length by address, so the buffer's capacity goes in through a local.
  u32 length = size;
  return KvCfgGetString(m_tree, id, buffer, &length);
}

u32 CConfig::GetValue(u32 id, u8* buffer, u32* length) {
  if (!m_tree) return KV_ERR_NOT_INITIALIZED;
  return KvCfgGetValue(m_tree, id, buffer, length);
}
