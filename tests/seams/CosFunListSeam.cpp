// Seam of the card-OS operation table (CosFunListTestSeam.h). The table is
// filled by CosFillFunctionList and, for the hook table's driver entry, by
// CosGetFunctionList, which fills it inside the driver's own unit: both are
// wrapped. The slot layer asks for a device kind's table through
// CosGetFunctionListByKind, wrapped for the tokens of device kind 1.
#include "CosFunList.h"
#include "CosFunListTestSeam.h"
#include "CosServices.h"
#include "KvSeamWrap.h"

KV_SEAM_WRAP(CosFillFunctionList);
KV_SEAM_WRAP(CosGetFunctionList);
KV_SEAM_WRAP(CosGetFunctionListByKind);

namespace {

kvtest::EntryOverrides<COS_FUN_LIST_OPERATIONS> g_entries;
kvtest::Installed<PfnCosOperation> g_kind1Open;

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

u32 __wrap_CosGetFunctionListByKind(u32 kind, BlkCosFunListTag* pList) {
  const PfnCosOperation open = g_kind1Open.Or(nullptr);
  if (kind != 1 || !open) return __real_CosGetFunctionListByKind(kind, pList);
  const u32 rv = __real_CosGetFunctionListByKind(2, pList);
  if (rv == KV_OK) pList->apfnOps[COS_FUN_INDEX_CosOpen] = open;
  return rv;
}

void CosFunListSetTestEntry(u32 index, void* entry) { g_entries.Set(index, entry); }

void CosFunListServeKind1(void* open) {
  g_kind1Open.Exchange(
      open ? reinterpret_cast<PfnCosOperation>(reinterpret_cast<void (*)()>(open)) : nullptr);
}

}  // extern "C"

void kvtest::ClearCosEntries() {
  for (u32 i = 0; i < COS_FUN_LIST_OPERATIONS; ++i) CosFunListSetTestEntry(i, nullptr);
}
