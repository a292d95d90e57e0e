// Stand-ins of the card-OS driver: the extension bodies that the hook table
// holds. The operation table and its getter are the driver's own.
#include <cstring>

#include "CosServices.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

extern "C" {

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

// The driver's default record: the script's application name, default PINs
// "12345678" and "87654321", retry words 6 and 14.
u32 CosDefaultDeviceInfo(u32, BlkCosDefaultAppParamTag* pInfo) {
  StandInRecord("CosDefaultDeviceInfo");
  if (standin::Hooks().deviceInfoResult != 0) return standin::Hooks().deviceInfoResult;
  if (!pInfo) return 0xE0603004u;
  std::memset(pInfo, 0, sizeof *pInfo);
  std::strncpy(pInfo->szAppName, standin::Hooks().appName.c_str(), sizeof pInfo->szAppName - 1);
  std::memcpy(pInfo->au1UserPin, "12345678", 8);
  pInfo->u4UserPinLen = 8;
  pInfo->u4UserPinRetry = 6;
  std::memcpy(pInfo->au1SoPin, "87654321", 8);
  pInfo->u4SoPinLen = 8;
  pInfo->u4SoPinRetry = 14;
  pInfo->u4Rights = 17;
  return 0;
}

}  // extern "C"
