// The library's slot function list, its by-name table and the writer that
// hands the list to a binder.
#include "SlotFunList.h"

#include <cstddef>
#include <cstring>

#include "KvEntryList.h"

// The record crosses deliverables: its size and every entry's offset are fixed.
static_assert(sizeof(void*) == 8, "the slot function list holds 64-bit entries");
static_assert(sizeof(BlkSlotFunListTag) == SLOT_FUN_LIST_SIZE, "record size");
static_assert(offsetof(BlkSlotFunListTag, u4Size) == 0, "size field");
static_assert(offsetof(BlkSlotFunListTag, u4Version) == 4, "version field");
static_assert(offsetof(BlkSlotFunListTag, apvSpare) == 8 + 8 * SLOT_FUN_LIST_ENTRIES,
              "spare entries follow the last entry");
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)                         \
  static_assert(offsetof(BlkSlotFunListTag, name) == 8 + 8 * (index),          \
                "entry " #name " at its fixed position");                       \
  static_assert(sizeof(#name) <= SLOT_FUN_NAME_MAX + 1, "name fits its row");
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

namespace {

// The library's own list; the spare entries stay 0.
const BlkSlotFunListTag kLibraryList = {
    SLOT_FUN_LIST_SIZE,
    SLOT_FUN_LIST_VERSION,
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) name,
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
    {nullptr, nullptr, nullptr},
};

// One row per entry, then a row whose pointer is null. Callers search it by
// name; a row's position says nothing about the entry's position.
struct SlotFunNameRow {
  void* pvFunction;
  char szName[72];
};
static_assert(sizeof(SlotFunNameRow) == 80, "by-name row layout");

const SlotFunNameRow kByName[] = {
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  {reinterpret_cast<void*>(&name), #name},
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
    {nullptr, ""},
};
static_assert(sizeof(kByName) / sizeof(kByName[0]) == SLOT_FUN_LIST_ENTRIES + 1,
              "one by-name row per entry and the terminating row");

}  // namespace

extern "C" u32 SlotPreCheck(void) { return KV_OK; }

extern "C" u32 SlotGetFunctionList(BlkSlotFunListTag* list) {
  const u32 rv = SlotPreCheck();
  if (rv != KV_OK) return rv;
  if (!list) return KV_ERR_SLOT_BAD_ARGUMENT;

  kv::CopyEntryList(list, &kLibraryList, SLOT_FUN_LIST_SIZE, SLOT_FUN_LIST_VERSION);
  return KV_OK;
}

extern "C" void* SlotGetFunctionByName(const char* name) {
  if (SlotPreCheck() != KV_OK) return nullptr;
  if (!name || !name[0] || strnlen(name, SLOT_FUN_NAME_MAX + 1) > SLOT_FUN_NAME_MAX)
    return nullptr;
  for (const SlotFunNameRow* row = kByName; row->pvFunction; ++row) {
    if (std::strcmp(row->szName, name) == 0) return row->pvFunction;
  }
  return nullptr;
}
