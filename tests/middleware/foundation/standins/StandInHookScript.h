// Script of the stand-ins that the PKCS#11 and SKF hook bodies reach outside
// the slot function list: the slot layer's key-use check, the card-OS
// driver's default device information, the SKF cipher-blob conversion and
// the PKCS#11 interface's callbacks. Each stand-in records its name
// (StandInRecorder.h) and answers from the script. Test programs only.
#ifndef KV_STANDIN_HOOK_SCRIPT_H
#define KV_STANDIN_HOOK_SCRIPT_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "KvTypes.h"

namespace standin {

struct HookScript {
  // SlotCheckKeyUse: (slot id, slot handle, operation code) of every call.
  u32 checkKeyUseResult = 0;
  std::vector<std::array<u32, 3>> checkKeyUseCalls;
  // CosDefaultDeviceInfo fills the driver's default record with this name,
  // the default PINs and retry words 6 and 14, or answers the result.
  u32 deviceInfoResult = 0;
  std::string appName = "DefaultApp";
  // SkfEccCipherToRaw converts (GM/T 0016 blob to x || y || hash || cipher)
  // unless a result is set.
  u32 cipherToRawResult = 0;
  // The PKCS#11 interface's callbacks answer this and keep their arguments.
  u32 p11Result = 0x4242;
  std::vector<std::uintptr_t> p11Args;
};

HookScript& Hooks();
// A fresh script (and a fresh call log).
void ResetHooks();

}  // namespace standin

#endif
