// Generated stand-ins: one per name of pending_slot_functions.txt, with the
// entry's own signature from SlotFunList.def.
#include "SlotStandIns.h"

#include <algorithm>
#include <cstring>

#include "PendingProbe.h"
#include "SlotPendingNames.h"

// Untyped because each entry has its own signature; the generated function casts back to the PFN
// type of the same index.
void* g_kvSlotStandInHandlers[SLOT_FUN_LIST_ENTRIES];

void kvtest::ClearSlotStandIns() {
  std::fill_n(g_kvSlotStandInHandlers, SLOT_FUN_LIST_ENTRIES, nullptr);
  // SetSlotStandIn writes both places, so clearing the array alone would leave handlers in the
  // function list.
  for (u32 i = 0; i < SLOT_FUN_LIST_ENTRIES; ++i) SlotFunListSetTestEntry(i, nullptr);
}

namespace {

u64 g_bareIdentity = 0;

// One handler per parameter list, as SetSlotStandIn accepts only the entry's exact function type.
u32 BareOk() { return 0; }
u32 BareOk1(u32) { return 0; }
u32 BareOk2(u32, u32) { return 0; }
u32 BareCallback(u32, u32, SlotDevEventCallback) { return 0; }
u32 BareIdentity(u32, u32, u8* buffer, u32* length, u32) {
  // The length is capacity on entry and bytes written on return: 7 is refused with the buffer
  // untouched, 8 suffices.
  if (!buffer || !length || *length < sizeof g_bareIdentity) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(buffer, &g_bareIdentity, sizeof g_bareIdentity);
  *length = sizeof g_bareIdentity;
  return 0;
}

}  // namespace

void kvtest::SetBareSlotStandIns(u64 identity) {
  // Drops earlier handlers too, so a caller installs its own after this call.
  ClearSlotStandIns();
  g_bareIdentity = identity;
  SetSlotStandIn<SLOT_FUN_INDEX_SlotLibInit>(&BareOk);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotLibFinal>(&BareOk);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotRegDevEventCallback>(&BareCallback);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotLockTimeout>(&BareOk2);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotUnlock>(&BareOk1);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotGetParamEx>(&BareIdentity);
  SetSlotStandIn<SLOT_FUN_INDEX_SlotCachePinVerifyEx>(&BareOk2);
}

// A pending name expands to "~, 1", making 1 the second argument; an undefined one stays a single
// token, so the appended 0 is second.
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
