/* Test seam of the slot function list: a test program puts its own function
 * at a position of the list that SlotGetFunctionList hands out (null gives
 * the position back to the library); linked into test programs only
 * (tests/seams). */
#ifndef SLOT_FUN_LIST_TEST_SEAM_H
#define SLOT_FUN_LIST_TEST_SEAM_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

void SlotFunListSetTestEntry(u32 index, void* entry);

#ifdef __cplusplus
}
#endif

#endif
