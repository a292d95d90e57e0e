// Generated stand-ins: one per name of pending_slot_functions.txt, with the
// entry's own signature from SlotFunList.def.
#include "SlotStandIns.h"

#include <algorithm>

#include "PendingProbe.h"
#include "SlotPendingNames.h"

void* g_kvSlotStandInHandlers[SLOT_FUN_LIST_ENTRIES];

void kvtest::ClearSlotStandIns() {
  std::fill_n(g_kvSlotStandInHandlers, SLOT_FUN_LIST_ENTRIES, nullptr);
  for (u32 i = 0; i < SLOT_FUN_LIST_ENTRIES; ++i) SlotFunListSetTestEntry(i, nullptr);
}

#define KV_SLOT_IS_PENDING(name) KV_IS_PENDING(KV_SLOT_PENDING_##name)

#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)                              \
  KV_SLOT_IF(KV_SLOT_IS_PENDING(name))(                                               \
      extern "C" ret name(KV_SLOT_DECL(n, params)) {                                  \
        const auto handler = reinterpret_cast<PFN_##name>(g_kvSlotStandInHandlers[index]); \
        if (!handler) return KV_ERR_NOT_SUPPORTED;                                    \
        return handler(KV_SLOT_ARGS(n, params));                                      \
      })
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
