// Stand-ins of the SKF hook bodies and the two profile-derived card-OS
// extension bodies.
#include "KvSkfHooks.h"
#include "StandInRecorder.h"

extern "C" {

u32 SkfHookKeyProtectMode(u32, u32, u32, u32, u32, u32, u32*) {
  return StandInRecord("SkfHookKeyProtectMode");
}
u32 SkfHookAutoVerifyPin(u32, u32, u32, u32, u32, u32) {
  return StandInRecord("SkfHookAutoVerifyPin");
}
u32 SkfHookCachePinVerify(u32, u32, u32) { return StandInRecord("SkfHookCachePinVerify"); }
u32 SkfHookMapError(const char*, u32, u32*) { return StandInRecord("SkfHookMapError"); }
// The u8** output is left unset, so a caller that passes an uninitialised pointer must not use or
// free it after this answer.
u32 SkfHookImportSessionKey(u32, u32, u32, const u32*, const u8*, u32, u8**, u32*) {
  return StandInRecord("SkfHookImportSessionKey");
}
// Neither the text nor its u16 length is written; a test that needs a label cannot get one from
// here.
u32 CosExtGetLabel(u32, u32, u32, char*, u16*) { return StandInRecord("CosExtGetLabel"); }
u32 CosExtGetDeviceInfo(u32, BlkCosDefaultAppParamTag*) {
  return StandInRecord("CosExtGetDeviceInfo");
}

}  // extern "C"
