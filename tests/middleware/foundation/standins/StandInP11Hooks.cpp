// Stand-ins of the PKCS#11 hook bodies.
#include "KvP11Hooks.h"
#include "StandInRecorder.h"

extern "C" {

// The parameters are unnamed because none is read: a call leaves only its name in the log, and the
// text and length outputs stay as the caller set them.
u32 P11HookMakeKeyId(const void*, const char*, u32, char*, u32*) { return StandInRecord("P11HookMakeKeyId"); }
u32 P11HookKeyProtectMode(u32, u32, u32, u32, u32, u32, u32*) {
  return StandInRecord("P11HookKeyProtectMode");
}
u32 P11HookConfirmDecrypt(u32, u32, u32, u32) { return StandInRecord("P11HookConfirmDecrypt"); }
u32 P11HookConfirmUse(u32, u32, u32, u32) { return StandInRecord("P11HookConfirmUse"); }
// The signature buffer and its length are not touched, so a caller must go by the return value
// before it reads either.
u32 P11HookConfirmSign(u32, u32, u32, u32, u32, u32, u8*, u32*) {
  return StandInRecord("P11HookConfirmSign");
}
u32 P11HookInitToken(u32, const void*, BlkInitTokenParamTag*) {
  return StandInRecord("P11HookInitToken");
}
// The string has to match the function name by hand. The compiler does not compare the two, and a
// slip would show up only as a wrong entry in Calls().
u32 P11HookFindKeyContainer(u32, u32, const void*, u32, u32*, u32*) {
  return StandInRecord("P11HookFindKeyContainer");
}
u32 P11HookSelectContainer(u32, u32, u32, const void*, u32, u32*, u32*) {
  return StandInRecord("P11HookSelectContainer");
}
u32 P11HookMatchContainer(u32, u32, u32, const void*, u32, u32*) {
  return StandInRecord("P11HookMatchContainer");
}
u32 P11HookMatchAttributes(const void*, u32, const void*, u32) {
  return StandInRecord("P11HookMatchAttributes");
}
u32 P11HookLogin(u32, u32, u32, const u8*, u8) { return StandInRecord("P11HookLogin"); }
u32 P11HookImportEnvelope(u32, u32, u32, u32, u32, u32, const u8*, u32) {
  return StandInRecord("P11HookImportEnvelope");
}
u32 P11HookSignHash(u32, u32, u32, u32, u32, u32, u8*, u32*) {
  return StandInRecord("P11HookSignHash");
}

}  // extern "C"
