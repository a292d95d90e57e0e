// Stand-in of the PKCS#11 interface's vendor numbers with the interface's
// defaults (words 2 to 31 of the vendor-number block), until the entry frame
// defines them.
#include "P11Services.h"

u64 P11VendorNumbers[P11_VENDOR_NUMBERS] = {
    0x10009, 0x10002, 0x10004, 0x10001, 0x10003, 0x10001, 0x10001, 0x10002,
    0x10003, 0x10004, 0x10005, 0x10005, 0x80000010, 0x80000011, 0, 0x80000012,
    0x80000013, 0x80000002, 0x80000000, 0x80000001, 0x80000003, 0x80000002, 0x8FFFFFFF,
    0x80000001, 0x10006, 0x10007, 0, 0x10008, 0, 0x10002};
