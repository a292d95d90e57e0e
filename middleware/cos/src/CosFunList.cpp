// The card-OS operation table of this driver (device kind 2), the stubs of
// the operations it does not offer, and the getter by device kind.
#include "CosFunList.h"

#include <cstddef>
#include <cstring>

#include "KvEntryList.h"
#include "KvProfileHooks.h"

static_assert(sizeof(void*) == 8, "the operation table holds 64-bit entries");
static_assert(offsetof(BlkCosFunListTag, apfnOps) == 8, "first operation at byte 8");
static_assert(8 + 8 * COS_FUN_LIST_OPERATIONS == COS_FUN_LIST_SIZE, "no spare entry");
#define KV_COS_ENTRY(index, name, kind, n, params) \
  static_assert((index) < COS_FUN_LIST_OPERATIONS, #name " inside the table");
#include "CosFunList.def"
#undef KV_COS_ENTRY

// The operations this driver does not offer: each answers its fixed code
// whatever its arguments and touches nothing.
#define KV_COS_STUB_D(name, n, params)
#define KV_COS_STUB_U(name, n, params) \
  extern "C" u32 name(KV_ENTRY_TYPES(n, params)) { return COS_ERR_NOT_OFFERED; }
#define KV_COS_STUB_T(name, n, params) \
  extern "C" u32 name(KV_ENTRY_TYPES(n, params)) { return COS_ERR_NOT_SUPPORTED; }
#define KV_COS_ENTRY(index, name, kind, n, params) KV_COS_STUB_##kind(name, n, params)
#include "CosFunList.def"
#undef KV_COS_ENTRY

extern "C" u32 CosFillFunctionList(BlkCosFunListTag* pList) {
  if (!pList) return COS_ERR_BAD_ARGUMENT;
#define KV_COS_ENTRY(index, name, kind, n, params) \
  pList->apfnOps[index] = reinterpret_cast<PfnCosOperation>(reinterpret_cast<void (*)()>(&name));
#include "CosFunList.def"
#undef KV_COS_ENTRY
  return KV_OK;
}

extern "C" u32 CosGetFunctionList(BlkCosFunListTag* pList) { return CosFillFunctionList(pList); }

extern "C" u32 CosGetFunctionListByKind(u32 kind, BlkCosFunListTag* pList) {
  if (!pList) return COS_ERR_BAD_ARGUMENT;
  // The caller's record may be shorter than ours, and lie at any address.
  if (kv::CallerRecordSize(pList) < COS_FUN_LIST_MIN_SIZE) return COS_ERR_BAD_ARGUMENT;

  PfnCosGetFunctionList getter = nullptr;
  if (kind == 1)
    getter = g_stProfileHooks.stCosDriver.pfnCosGetFunctionListKind1;
  else if (kind == 2)
    getter = g_stProfileHooks.stCosDriver.pfnCosGetFunctionList;
  else
    return COS_ERR_BAD_ARGUMENT;
  if (!getter) return COS_ERR_NO_DRIVER;

  BlkCosFunListTag local{};
  local.u4Size = COS_FUN_LIST_SIZE;
  local.u4Version = COS_FUN_LIST_VERSION;
  const u32 rv = getter(&local);
  if (rv != KV_OK) return rv;

  kv::CopyEntryList(pList, &local, COS_FUN_LIST_SIZE, COS_FUN_LIST_VERSION);
  return KV_OK;
}
