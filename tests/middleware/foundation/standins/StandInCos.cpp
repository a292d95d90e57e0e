// Stand-ins of the card-OS driver: the kind-2 table getter, and the
// application and label operations that token initialisation reaches.
#include "CosServices.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

extern "C" {

u32 CosGetFunctionList(BlkCosFunListTag*) { return StandInRecord("CosGetFunctionList"); }

u32 CosAppDelete(u32, const char* name) {
  StandInRecord("CosAppDelete");
  standin::Hooks().appDeleteName = name ? name : "";
  return standin::Hooks().appDeleteResult;
}

u32 CosChangeLabel(u32, const u8* label, u32 len) {
  StandInRecord("CosChangeLabel");
  standin::Hooks().label.assign(reinterpret_cast<const char*>(label), label ? len : 0);
  return standin::Hooks().changeLabelResult;
}

u32 CosAppCreate(u32, const char* name, const u8* soPin, u32 soLen, u32 soRetry,
                 const u8* userPin, u32 userLen, u32 userRetry, u32 rights, u32* pAppIndex) {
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

}  // extern "C"
