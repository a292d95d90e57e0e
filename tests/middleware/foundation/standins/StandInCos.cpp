// Scripted card-OS operations for the hook-body suites: the application and
// label operations that token initialisation reaches. ResetHooks puts them
// in the card-OS operation table through the entries seam
// (kvtest::SetCosEntry): tables filled from then on take them in place of the
// driver's.
#include "CosFunListTestSeam.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

namespace {

u32 AppDelete(u32, const char* name) {
  StandInRecord("CosAppDelete");
  standin::Hooks().appDeleteName = name ? name : "";
  return standin::Hooks().appDeleteResult;
}

u32 ChangeLabel(u32, const u8* label, u32 len) {
  StandInRecord("CosChangeLabel");
  standin::Hooks().label.assign(reinterpret_cast<const char*>(label), label ? len : 0);
  return standin::Hooks().changeLabelResult;
}

u32 AppCreate(u32, const char* name, const u8* soPin, u32 soLen, u32 soRetry, const u8* userPin,
              u32 userLen, u32 userRetry, u32 rights, u32* pAppIndex) {
  StandInRecord("CosAppCreate");
  standin::AppCreateCall& call = standin::Hooks().appCreate;
  call.name = name ? name : "";
  call.soPin.assign(soPin, soPin + (soPin ? soLen : 0));
  call.soRetry = soRetry;
  call.userPin.assign(userPin, userPin + (userPin ? userLen : 0));
  call.userRetry = userRetry;
  call.rights = rights;
  if (pAppIndex) *pAppIndex = 1;
  return standin::Hooks().appCreateResult;
}

}  // namespace

void standin::InstallCosHandlers() {
  kvtest::SetCosEntry<COS_FUN_INDEX_CosAppDelete>(AppDelete);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosChangeLabel>(ChangeLabel);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosAppCreate>(AppCreate);
}
