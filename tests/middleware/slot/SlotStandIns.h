// Test stand-ins of the slot function list's pending entries. A stand-in calls
// the handler that a test installed for its position, else answers
// 0xE0600013 (not supported). For an entry whose operation is in the product,
// the handler takes the entry's place in the lists that SlotGetFunctionList
// hands out from then on (binders bound before keep what they had).
#ifndef SLOT_STAND_INS_H
#define SLOT_STAND_INS_H

#include "SlotFunList.h"
#include "SlotFunListTestSeam.h"

extern "C" void* g_kvSlotStandInHandlers[SLOT_FUN_LIST_ENTRIES];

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

template <u32 Index>
void SetSlotStandIn(typename SlotEntryType<Index>::Fn handler) {
  g_kvSlotStandInHandlers[Index] = reinterpret_cast<void*>(handler);
  SlotFunListSetTestEntry(Index, reinterpret_cast<void*>(handler));
}

// Removes every handler; a fixture calls it when it ends.
void ClearSlotStandIns();

// A slot layer without a bus, for in-process runs of the layers above it:
// every handler goes, then the library starts and ends, event callbacks
// register, locks and the cached-PIN check succeed, and every slot reports
// this identity. The caller adds the token's own operations.
void SetBareSlotStandIns(u64 identity);

}  // namespace kvtest

#endif
