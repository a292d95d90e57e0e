// Test stand-ins of the card-OS operation table's pending operations. A
// stand-in calls the handler that a test installed for its position, else
// answers 0xE0600013 (not supported). For an operation that is in the
// product, the handler takes its place in the tables filled from then on
// (token objects made before keep what they had).
#ifndef COS_STAND_INS_H
#define COS_STAND_INS_H

#include "CosFunList.h"
#include "CosFunListTestSeam.h"

extern "C" void* g_kvCosStandInHandlers[COS_FUN_LIST_OPERATIONS];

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

template <u32 Index>
void SetCosStandIn(typename CosEntryType<Index>::Fn handler) {
  g_kvCosStandInHandlers[Index] = reinterpret_cast<void*>(handler);
  CosFunListSetTestEntry(Index, reinterpret_cast<void*>(handler));
}

// Removes every handler; a fixture calls it when it ends.
void ClearCosStandIns();

}  // namespace kvtest

#endif
