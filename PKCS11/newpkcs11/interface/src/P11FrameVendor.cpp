// The vendor numbers of the PKCS#11 interface with their built-in defaults,
// and the load-time constructor of the vendor mechanism table's types.
#include "P11Frame.h"

// Words 2 to 31 of the vendor-number block, in block order.
u64 P11VendorNumbers[P11_VENDOR_NUMBERS] = {
    0x10009,    0x10002,    0x10004,    0x10001,    0x10003,    0x10001,    // words 2-7
    0x10001,    0x10002,    0x10003,    0x10004,    0x10005,    0x10005,    // words 8-13
    0x80000010, 0x80000011, 0,          0x80000012, 0x80000013, 0x80000002,  // words 14-19
    0x80000000, 0x80000001, 0x80000003, 0x80000002, 0x8FFFFFFF, 0x80000001,  // words 20-25
    0x10006,    0x10007,    0,          0x10008,    0,          0x10002};    // words 26-31

const u8 P11VendorMechRowWord[P11_VENDOR_MECH_ROWS] = {20, 21, 23, 24, 22, 14, 15, 17,
                                                       18, 13, 2,  4,  3,  5,  6};

u64 P11VendorMechTypes[P11_VENDOR_MECH_ROWS];

void P11VendorMechTableInit(void) {
  for (u32 row = 0; row < P11_VENDOR_MECH_ROWS; ++row)
    P11VendorMechTypes[row] = P11VendorNumber(P11VendorMechRowWord[row]);
}

namespace {
// Runs when the library is loaded, before any export can be called.
__attribute__((constructor)) void VendorMechTableOnLoad() { P11VendorMechTableInit(); }
}  // namespace
