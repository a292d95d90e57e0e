// Generated stand-ins: one per name of pending_cos_functions.txt, with the
// operation's own signature from CosFunList.def.
#include "CosStandIns.h"

#include <algorithm>

#include "CosPendingNames.h"
#include "PendingProbe.h"

// Expands the operation list into one C function per pending name, each passing its arguments to
// the handler at its own index in this table.
void* g_kvCosStandInHandlers[COS_FUN_LIST_OPERATIONS];

// Clears both tables that SetCosStandIn writes, since a handler left in either could reach the
// next test.
void kvtest::ClearCosStandIns() {
  std::fill_n(g_kvCosStandInHandlers, COS_FUN_LIST_OPERATIONS, nullptr);
  for (u32 i = 0; i < COS_FUN_LIST_OPERATIONS; ++i) CosFunListSetTestEntry(i, nullptr);
}

#define KV_COS_IS_PENDING(name) KV_IS_PENDING(KV_COS_PENDING_##name)

// The slot is read on every call, so a handler can change between calls; the cast restores the
// type SetCosStandIn erased at the same index.
#define KV_COS_ENTRY(index, name, kind, n, params)                                          \
  KV_ENTRY_IF(KV_COS_IS_PENDING(name))(                                                     \
      extern "C" u32 name(KV_ENTRY_DECL(n, params)) {                                       \
        const auto handler = reinterpret_cast<PFN_##name>(g_kvCosStandInHandlers[index]);  \
        if (!handler) return COS_ERR_NOT_SUPPORTED;                                         \
        return handler(KV_ENTRY_ARGS(n, params));                                           \
      })
#include "CosFunList.def"
#undef KV_COS_ENTRY
