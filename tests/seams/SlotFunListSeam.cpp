// Seam of the slot function list (SlotFunListTestSeam.h).
#include <cstring>

#include "KvEntryList.h"
#include "KvSeamWrap.h"
#include "SlotFunList.h"
#include "SlotFunListTestSeam.h"

// Lets the library fill its list first and then writes the test's entries over it, so a position
// without one keeps the library's function. The bare entries are stubs installed through the same
// table, and the identity they report is kept in a shared atomic.
KV_SEAM_WRAP(SlotGetFunctionList);

namespace {

kvtest::EntryOverrides<SLOT_FUN_LIST_ENTRIES> g_entries;

// The bare slot layer's entries.
std::atomic<u64> g_bareIdentity{0};

u32 BareOk() { return 0; }
u32 BareOk1(u32) { return 0; }
u32 BareOk2(u32, u32) { return 0; }
u32 BareCallback(u32, u32, SlotDevEventCallback) { return 0; }
u32 BareIdentity(u32, u32, u8* buffer, u32* length, u32) {
  const u64 identity = g_bareIdentity.load();
  // The length works both ways: it must offer at least the 8 bytes of the identity and comes back
  // as 8. With 4, the call fails and writes nothing.
  if (!buffer || !length || *length < sizeof identity) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(buffer, &identity, sizeof identity);
  *length = sizeof identity;
  return 0;
}

}  // namespace

extern "C" {

u32 __wrap_SlotGetFunctionList(BlkSlotFunListTag* list) {
  const u32 rv = __real_SlotGetFunctionList(list);
  // The record now says how many bytes it received.
  if (rv == KV_OK) g_entries.Apply(list, kv::CallerRecordSize(list));
  return rv;
}

void SlotFunListSetTestEntry(u32 index, void* entry) { g_entries.Set(index, entry); }

}  // extern "C"

void kvtest::ClearSlotEntries() {
  for (u32 i = 0; i < SLOT_FUN_LIST_ENTRIES; ++i) SlotFunListSetTestEntry(i, nullptr);
}

void kvtest::SetBareSlotEntries(u64 identity) {
  // Entries left from an earlier test would otherwise stay at positions that the calls below do
  // not set.
  ClearSlotEntries();
  g_bareIdentity = identity;
  SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&BareOk);
  SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&BareOk);
  SetSlotEntry<SLOT_FUN_INDEX_SlotRegDevEventCallback>(&BareCallback);
  SetSlotEntry<SLOT_FUN_INDEX_SlotLockTimeout>(&BareOk2);
  SetSlotEntry<SLOT_FUN_INDEX_SlotUnlock>(&BareOk1);
  SetSlotEntry<SLOT_FUN_INDEX_SlotGetParamEx>(&BareIdentity);
  SetSlotEntry<SLOT_FUN_INDEX_SlotCachePinVerifyEx>(&BareOk2);
}
