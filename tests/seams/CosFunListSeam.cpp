// Seam of the card-OS operation table (CosFunListTestSeam.h). The table is
// filled by CosFillFunctionList and, for the hook table's driver entry, by
// CosGetFunctionList, which fills it inside the driver's own unit: both are
// wrapped.
#include "CosFunList.h"
#include "CosFunListTestSeam.h"
#include "CosServices.h"
#include "KvSeamWrap.h"

KV_SEAM_WRAP(CosFillFunctionList);
KV_SEAM_WRAP(CosGetFunctionList);

namespace {

kvtest::EntryOverrides<COS_FUN_LIST_OPERATIONS> g_entries;

u32 Overridden(u32 rv, BlkCosFunListTag* pList) {
  if (rv == KV_OK) g_entries.Apply(pList, COS_FUN_LIST_SIZE);
  return rv;
}

}  // namespace

extern "C" {

u32 __wrap_CosFillFunctionList(BlkCosFunListTag* pList) {
  return Overridden(__real_CosFillFunctionList(pList), pList);
}

u32 __wrap_CosGetFunctionList(BlkCosFunListTag* pList) {
  return Overridden(__real_CosGetFunctionList(pList), pList);
}

void CosFunListSetTestEntry(u32 index, void* entry) { g_entries.Set(index, entry); }

}  // extern "C"
