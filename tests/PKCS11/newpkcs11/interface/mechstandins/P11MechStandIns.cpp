// Test-only stand-ins of the functions named in pending_p11_mech_functions.txt.
#include "P11MechTestKeys.h"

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
