// Seam of the slot function list (SlotFunListTestSeam.h).
#include "KvEntryList.h"
#include "KvSeamWrap.h"
#include "SlotFunList.h"
#include "SlotFunListTestSeam.h"

KV_SEAM_WRAP(SlotGetFunctionList);

namespace {
kvtest::EntryOverrides<SLOT_FUN_LIST_ENTRIES> g_entries;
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
