/* Test seam of the card-OS operation table: a test program puts its own
 * function at a position of the tables that CosFillFunctionList fills from
 * then on, CosGetFunctionList's included (null gives the position back to
 * the driver); linked into test programs only (tests/seams). */
#ifndef COS_FUN_LIST_TEST_SEAM_H
#define COS_FUN_LIST_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void CosFunListSetTestEntry(u32 index, void* entry);

#ifdef __cplusplus
}
#endif

#endif
