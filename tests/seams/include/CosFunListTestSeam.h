/* Test seam of the card-OS operation table: a test program puts its own
 * function at a position of the tables that CosFillFunctionList fills from
 * then on, CosGetFunctionList's included (null gives the position back to
 * the driver; token objects made before keep what they had); linked into
 * test programs only (tests/seams). */
#ifndef COS_FUN_LIST_TEST_SEAM_H
#define COS_FUN_LIST_TEST_SEAM_H

#include "CosFunList.h"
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

namespace kvtest {

// The operation type at a position: CosEntryType<0>::Fn is PFN_CosOpen.
template <u32 Index>
struct CosEntryType;
#define KV_COS_ENTRY(index, name, kind, n, params) \
  template <>                                      \
  struct CosEntryType<index> {                     \
    using Fn = PFN_##name;                         \
  };
#include "CosFunList.def"
#undef KV_COS_ENTRY

// Puts entry at its position, with the type checked against the table's.
template <u32 Index>
void SetCosEntry(typename CosEntryType<Index>::Fn entry) {
  CosFunListSetTestEntry(Index, reinterpret_cast<void*>(entry));
}

// Gives every position back to the driver; a fixture calls it when it ends.
void ClearCosEntries();

}  // namespace kvtest
#endif

#endif
