// Test-only stand-ins of the mechanism layer's tables and contexts
// (pending_p11_functions.txt): two standard
// rows, and the vendor rows with the types the library took at load time.
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Slot.h"

namespace {

const CK_MECHANISM_TYPE kStandard[] = {CKM_SHA_1, CKM_SHA256};
const CK_MECHANISM_INFO kStandardInfo[] = {{0, 0, CKF_DIGEST}, {0, 0, CKF_DIGEST}};

}  // namespace

CK_ULONG P11MechTableCount(void) { return sizeof kStandard / sizeof kStandard[0]; }
CK_MECHANISM_TYPE P11MechTableType(CK_ULONG row) { return kStandard[row]; }
u32 P11MechTableInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  for (CK_ULONG row = 0; row < P11MechTableCount(); ++row) {
    if (kStandard[row] != type) continue;
    *pInfo = kStandardInfo[row];
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_ULONG P11VendorMechCount(void) { return P11_VENDOR_MECH_ROWS; }
void P11VendorMechList(CK_MECHANISM_TYPE* pList) {
  for (u32 row = 0; row < P11_VENDOR_MECH_ROWS; ++row) pList[row] = P11VendorMechTypes[row];
}
u32 P11VendorMechInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  for (u32 row = 0; row < P11_VENDOR_MECH_ROWS; ++row) {
    if (P11VendorMechTypes[row] != type) continue;
    *pInfo = {0, 0, CKF_HW};
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

void P11OpCtxFree(u32, P11OpCtx*) {}
