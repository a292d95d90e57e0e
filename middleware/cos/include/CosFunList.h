/* The card-OS operation table: the prototypes and positions of its 127
 * operations, the getter by device kind and the kind-2 filler. Everything per
 * operation is expanded from CosFunList.def; the record itself,
 * BlkCosFunListTag, is in CosServices.h. */
#ifndef COS_FUN_LIST_H
#define COS_FUN_LIST_H

#include "CosServices.h"
#include "KvEntryListMacros.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlkUiReqInfoTag BlkUiReqInfoTag;
typedef struct BlkEnvKeyParamTag BlkEnvKeyParamTag;

/* Results of the table. */
#define COS_ERR_NOT_OFFERED 0xE0603001u  /* the driver does not offer the operation */
#define COS_ERR_NOT_SUPPORTED 0xE0600013u
#define COS_ERR_BAD_ARGUMENT 0xE0603004u
#define COS_ERR_NO_DRIVER 0xE0600003u    /* no getter for the device kind */
/* The smallest caller record: size, version and the first operation. */
#define COS_FUN_LIST_MIN_SIZE 16u

/* Positions: COS_FUN_INDEX_CosOpen is 0. */
enum CosFunIndex {
#define KV_COS_ENTRY(index, name, kind, n, params) COS_FUN_INDEX_##name = index,
#include "CosFunList.def"
#undef KV_COS_ENTRY
};

/* Operation types and the operations: PFN_CosOpen, CosOpen(...). */
#define KV_COS_ENTRY(index, name, kind, n, params)   \
  typedef u32 (*PFN_##name)(KV_ENTRY_DECL(n, params)); \
  u32 name(KV_ENTRY_DECL(n, params));
#include "CosFunList.def"
#undef KV_COS_ENTRY

/* Fills the caller's record with the table of a device kind (the device
 * class, slot attribute 7): the caller presets its size (at least 16) and
 * version; a record shorter than the table gets as many bytes as it holds
 * and keeps its own size and version, a longer one gets the whole table,
 * size 1024 and version 0x01000000, and zeros beyond. */
u32 CosGetFunctionListByKind(u32 kind, BlkCosFunListTag* pList);
/* Writes the 127 operations; leaves size and version alone. */
KV_INTERNAL u32 CosFillFunctionList(BlkCosFunListTag* pList);

#ifdef __cplusplus
}

/* The operation at a position, under its own type. */
template <typename Fn>
inline Fn CosOperation(const BlkCosFunListTag& list, u32 index) {
  // The table stores every operation under one generic type; void(*)() is
  // the neutral step back to the operation's own type.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(list.apfnOps[index]));
}
#endif

#endif
