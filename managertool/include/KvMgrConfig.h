// korvane::CConfig: the manager tool's reader of the built-in configuration
// table in one chosen language.
#ifndef KV_MGR_CONFIG_H
#define KV_MGR_CONFIG_H

#include "KvCfgUse.h"
#include "KvMgrInterfaces.h"

namespace korvane {

class CConfig : public IConfig, public CObject {
 public:
  CConfig();
  // Parses the table; on failure the tree stays null and every read fails.
  CConfig(const u8* table, u32 length);
  ~CConfig() override;
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  u32 GetProductLanguage(u32* language) override;
  u32 SaveProductLanguage(u32 language) override;
  u32 SetLanguage(u32 language) override;
  u32 GetU4(u32 id, u32 defaultValue) const override;
  u32 GetU4(u32 id, u32* value) const override;
  const wchar_t* GetString(u32 id, const wchar_t* defaultText) override;
  // Answers a process-wide buffer that the next such call overwrites, or the
  // default itself.
  const char* GetString(u32 id, const char* defaultText) override;
  u32 GetString(u32 id, wchar_t* buffer, u32 length) override;
  u32 GetString(u32 id, char* buffer, u32 capacity) override;
  u32 GetValue(u32 id, u8* buffer, u32* length) override;

 private:
  KvCfgHandle tree_ = nullptr;
};

}  // namespace korvane

#endif
