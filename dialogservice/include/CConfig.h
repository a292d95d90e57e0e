// The dialog service's reader of the built-in configuration table: every
// dialog text is read through it, by configuration item id.
#ifndef DIALOGSERVICE_CCONFIG_H
#define DIALOGSERVICE_CCONFIG_H

#include "KvCfgUse.h"
#include "KvTypes.h"

class CConfig {
 public:
  CConfig(const u8* blob, u32 length);
  ~CConfig();
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  // The dialogs show the simplified Chinese texts: language code 0.
  u32 GetProductLanguage(u32* language);
  void SetLanguage(u32 language);
  u32 GetU4(u32 id, u32 defaultValue);
  u32 GetU4(u32 id, u32* value);
  // The expanded text, or the default when the item cannot be read. The
  // buffer belongs to this object: callers copy the text before the next call.
  const char* GetString(u32 id, const char* defaultText);
  // The reader's result; on failure the buffer is left as it was.
  u32 GetString(u32 id, char* buffer, u32 size);
  u32 GetValue(u32 id, u8* buffer, u32* length);

 private:
  KvCfgHandle m_tree = nullptr;
  char m_text[1024] = {};
};

#endif
