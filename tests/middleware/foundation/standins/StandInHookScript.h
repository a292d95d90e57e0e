// Script of the stand-ins that the PKCS#11 and SKF hook bodies reach outside
// the slot function list: the slot layer's key-use check, the card-OS
// driver's application and label operations and the PKCS#11 interface's
// callbacks. Each stand-in records its name (StandInRecorder.h) and answers
// from the script. Test programs only.
#ifndef KV_STANDIN_HOOK_SCRIPT_H
#define KV_STANDIN_HOOK_SCRIPT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "KvTypes.h"

namespace standin {

struct AppCreateCall {
  std::string name;
  std::vector<u8> soPin;
  u32 soRetry = 0;
  std::vector<u8> userPin;
  u32 userRetry = 0;
  u32 rights = 0;
};

struct HookScript {
  // SlotCheckKeyUse: (slot id, slot handle, operation code) of every call.
  u32 checkKeyUseResult = 0;
  std::vector<std::array<u32, 3>> checkKeyUseCalls;
  // Token initialisation: CosAppDelete, CosChangeLabel and CosAppCreate
  // answer these and keep their arguments.
  u32 appDeleteResult = 0;
  std::string appDeleteName;
  u32 changeLabelResult = 0;
  std::string label;
  u32 appCreateResult = 0;
  AppCreateCall appCreate;
  // The PKCS#11 interface's callbacks answer this and keep their arguments.
  u32 p11Result = 0x4242;
  std::vector<std::uintptr_t> p11Args;
};

HookScript& Hooks();
// A fresh script (and a fresh call log).
void ResetHooks();
// Installs the scripted card-OS operations (StandInCos.cpp); ResetHooks calls it.
void InstallCosHandlers();

}  // namespace standin

#endif
