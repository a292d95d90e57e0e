// Test-only stand-ins of the functions named in pending_p11_mech_functions.txt.
#include "P11MechTestKeys.h"

// Gives the linker bodies for mechanism functions the suites need but do not exercise. The RSA and
// SM2 init functions both forward to one shared body, which counts the call and answers CKR_OK,
// and two operation records carry those functions behind a mask. The key management calls refuse
// at once and leave their output arguments untouched. The count is one static for the whole
// process and is not reset here, so a test has to compare against an earlier value or reset it
// through the returned reference.
int& p11test::StandInInitCalls() {
  static int calls = 0;
  return calls;
}

namespace {

CK_RV StandInInit(CK_SLOT_ID, BlkP11SessionTag*, void*, P11Object*, const CK_MECHANISM*, u8, u32) {
  ++p11test::StandInInitCalls();
  return CKR_OK;
}

}  // namespace

CK_RV P11RsaInit(CK_SLOT_ID s, BlkP11SessionTag* p, void* c, P11Object* k, const CK_MECHANISM* m,
                 u8 r, u32 kind) {
  return StandInInit(s, p, c, k, m, r, kind);
}
CK_RV P11Sm2Init(CK_SLOT_ID s, BlkP11SessionTag* p, void* c, P11Object* k, const CK_MECHANISM* m,
                 u8 r, u32 kind) {
  return StandInInit(s, p, c, k, m, r, kind);
}
namespace {
P11MechOps InitOnly(u64 mask, P11MechInitFn init) {
  // The empty braces matter: without them, members not set below could hold indeterminate values.
  P11MechOps ops{};
  ops.mask = mask;
  ops.init = init;
  return ops;
}
}  // namespace
// A const at namespace scope is local to its file in C++ unless an earlier declaration says
// extern, so other files can link to these records only through such a declaration.
const P11MechOps P11RsaMechOps = InitOnly(0x3F3, P11RsaInit);
const P11MechOps P11Sm2MechOps = InitOnly(0x3F3, P11Sm2Init);

// Key management: every body answers CKR_FUNCTION_NOT_SUPPORTED until it lands.
CK_RV P11GenerateKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG,
                     CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11GenerateKeyPair(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG,
                         CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11WrapKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                 CK_BYTE*, CK_ULONG*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11UnwrapKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                   CK_ULONG, CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV P11DeriveKey(BlkP11SessionTag*, CK_SLOT_ID, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*,
                   CK_ULONG, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
