// Stand-ins of the PKCS#11 interface: the object-interface callbacks that the
// hook bodies forward to.
#include <cstdint>
#include <initializer_list>

#include "P11Services.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

namespace {

// Each argument is cast to an integer, so a pointer is kept as its address and what it points to
// is not copied. A test can compare addresses but must not expect the contents to outlive the
// call.
template <typename... A>
u32 Answer(const char* name, A... args) {
  StandInRecord(name);
  // Clearing first leaves only the latest call's arguments, in parameter order; the recorder keeps
  // the names of earlier calls.
  standin::Hooks().p11Args.clear();
  for (std::uintptr_t value : {(std::uintptr_t)(args)...}) standin::Hooks().p11Args.push_back(value);
  // Output pointers are recorded but never written through, so a caller's variables keep their
  // values even when the script answers 0.
  return standin::Hooks().p11Result;
}

}  // namespace

extern "C" {

u32 P11HookKeyIdText(const char* name, u32 keySpec, char* text, u32* pLen) {
  return Answer("P11HookKeyIdText", name, keySpec, text, pLen);
}
u32 P11HookCntForNewKey(u32 slotId, u32 appHandle, const void* tmpl, u32 len, u32* pCnt,
                        u32* pKeySpec) {
  return Answer("P11HookCntForNewKey", slotId, appHandle, tmpl, len, pCnt, pKeySpec);
}
// Takes the same arguments as P11HookCntForNewKey, so only the recorded name tells a test which of
// the two was reached.
u32 P11HookCntForNewKeyFwd(u32 slotId, u32 appHandle, const void* tmpl, u32 len, u32* pCnt,
                           u32* pKeySpec) {
  return Answer("P11HookCntForNewKeyFwd", slotId, appHandle, tmpl, len, pCnt, pKeySpec);
}
u32 P11HookFindCntByLabel(u32 slotId, u32 appHandle, u32 keyHandle, const void* tmpl, u32 len,
                          u32* pCnt) {
  return Answer("P11HookFindCntByLabel", slotId, appHandle, keyHandle, tmpl, len, pCnt);
}
u32 P11HookCheckKeyPairTmpl(const void* pub, u32 pubCount, const void* pri, u32 priCount) {
  return Answer("P11HookCheckKeyPairTmpl", pub, pubCount, pri, priCount);
}

}  // extern "C"
