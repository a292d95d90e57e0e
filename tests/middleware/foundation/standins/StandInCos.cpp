// Stand-ins of the card-OS driver: the kind-2 table getter and the extension
// bodies that the hook table holds.
#include "CosServices.h"
#include "StandInRecorder.h"

extern "C" {

u32 CosGetFunctionList(BlkCosFunListTag*) { return StandInRecord("CosGetFunctionList"); }
u32 CosExtTransmit(u32, const u8*, u32, u8*, u32*) { return StandInRecord("CosExtTransmit"); }
u32 CosExtGetSerialNumber(u32, u8*, u32*) { return StandInRecord("CosExtGetSerialNumber"); }
u32 CosExtGenRand(u32, u32, u8*, u32) { return StandInRecord("CosExtGenRand"); }
u32 CosExtPinToBlock(u32, const u8*, u32, u8*, u32*) { return StandInRecord("CosExtPinToBlock"); }
u32 CosExtVerifyPinCmd(u32, u32, u32, const u8*, u32, u8*, u32*) {
  return StandInRecord("CosExtVerifyPinCmd");
}
u32 CosExtChangePinCmd(u32, u32, u32, const u8*, u32, const u8*, u32, u8*, u32*) {
  return StandInRecord("CosExtChangePinCmd");
}
u32 CosExtInitToken(u32, const BlkInitTokenParamTag*) { return StandInRecord("CosExtInitToken"); }
u32 CosExtGetAppCreateParams(u32, u32, u32*, u32*) {
  return StandInRecord("CosExtGetAppCreateParams");
}
u32 CosExtGetConfigValue(u32, u32, u32*, u32*) { return StandInRecord("CosExtGetConfigValue"); }
u32 CosExtUiRequest(u32, u32, const void*) { return StandInRecord("CosExtUiRequest"); }

}  // extern "C"
