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

/* This build has no driver for tokens of device kind 1. With an open entry
 * given, such tokens get the driver's table with that entry in place of
 * CosOpen (which then reports the kind it serves); null ends it. */
void CosFunListServeKind1(void* open);

#ifdef __cplusplus
}
#endif

#endif
