/* Test seam of the slot function list: a test program puts its own function
 * at a position of the list that SlotGetFunctionList hands out from then on
 * (null gives the position back to the library; binders bound before keep
 * what they had); linked into test programs only (tests/seams). */
#ifndef SLOT_FUN_LIST_TEST_SEAM_H
#define SLOT_FUN_LIST_TEST_SEAM_H

#include "KvTypes.h"
#include "SlotFunList.h"

#ifdef __cplusplus
extern "C" {
#endif

void SlotFunListSetTestEntry(u32 index, void* entry);

#ifdef __cplusplus
}

namespace kvtest {

// The entry type at a position: SlotEntryType<2>::Fn is PFN_SlotList.
template <u32 Index>
struct SlotEntryType;
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  template <>                                            \
  struct SlotEntryType<index> {                          \
    using Fn = PFN_##name;                               \
  };
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

// Puts entry at its position, with the type checked against the list's.
template <u32 Index>
void SetSlotEntry(typename SlotEntryType<Index>::Fn entry) {
  SlotFunListSetTestEntry(Index, reinterpret_cast<void*>(entry));
}

// Gives every position back to the library; a fixture calls it when it ends.
void ClearSlotEntries();

// A slot layer without a bus, for in-process runs of the layers above it:
// every entry goes back, then the library starts and ends, event callbacks
// register, locks and the cached-PIN check succeed, and every slot reports
// this identity. The caller adds the token's own operations.
void SetBareSlotEntries(u64 identity);

}  // namespace kvtest
#endif

#endif
