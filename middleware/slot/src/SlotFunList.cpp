// The library's slot function list, its by-name table and the writer that
// hands the list to a binder.
#include "SlotFunList.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "SlotFunListTestSeam.h"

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

// Entries that a test program put in place of the library's own; all null
// outside tests.
std::atomic<void*> gs_testEntries[SLOT_FUN_LIST_ENTRIES];

}  // namespace

extern "C" void SlotFunListSetTestEntry(u32 index, void* entry) {
  if (index < SLOT_FUN_LIST_ENTRIES) gs_testEntries[index] = entry;
}

extern "C" u32 SlotPreCheck(void) { return KV_OK; }

extern "C" u32 SlotGetFunctionList(BlkSlotFunListTag* list) {
  const u32 rv = SlotPreCheck();
  if (rv != KV_OK) return rv;
  if (!list) return KV_ERR_SLOT_BAD_ARGUMENT;

  // The record may be unaligned: its header is read and written by bytes.
  auto* record = reinterpret_cast<unsigned char*>(list);
  u32 callerSize = 0;
  u32 version = 0;
  std::memcpy(&callerSize, record, sizeof callerSize);
  std::memcpy(&version, record + 4, sizeof version);
  u32 used = SLOT_FUN_LIST_SIZE;
  if (callerSize < SLOT_FUN_LIST_SIZE)
    used = callerSize;  // an older, shorter record keeps its own version
  else
    version = SLOT_FUN_LIST_VERSION;

  BlkSlotFunListTag library = kLibraryList;
  for (u32 i = 0; i < SLOT_FUN_LIST_ENTRIES; ++i) {
    void* const entry = gs_testEntries[i].load();
    if (entry) std::memcpy(reinterpret_cast<unsigned char*>(&library) + 8 + 8 * i, &entry, 8);
  }
  std::memset(record, 0, callerSize);
  std::memcpy(record, &library, used);
  std::memcpy(record, &used, sizeof used);
  std::memcpy(record + 4, &version, sizeof version);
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
