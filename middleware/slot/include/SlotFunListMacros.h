/* Expansion helpers for SlotFunList.def: the shared list helpers under the
 * slot list's names, and the stub kinds of its lines. */
#ifndef SLOT_FUN_LIST_MACROS_H
#define SLOT_FUN_LIST_MACROS_H

#include "KvEntryListMacros.h"

/* KV_SLOT_DECL(3, (u32, a, u8*, b, u32, c)) -> u32 a, u8* b, u32 c */
#define KV_SLOT_DECL(n, params) KV_ENTRY_DECL(n, params)
/* KV_SLOT_ARGS(3, (u32, a, u8*, b, u32, c)) -> a, b, c */
#define KV_SLOT_ARGS(n, params) KV_ENTRY_ARGS(n, params)

/* Token pasting after expansion, and a conditional on 0 or 1. */
#define KV_SLOT_CAT(a, b) KV_ENTRY_CAT(a, b)
#define KV_SLOT_IF(condition) KV_ENTRY_IF(condition)

/* Stub kinds of the .def: X generated, C written by hand, N none. */
#define KV_SLOT_HAS_STUB_X 1
#define KV_SLOT_HAS_STUB_C 1
#define KV_SLOT_HAS_STUB_N 0
#define KV_SLOT_GENERATED_STUB_X 1
#define KV_SLOT_GENERATED_STUB_C 0
#define KV_SLOT_GENERATED_STUB_N 0
#define KV_SLOT_HAS_STUB(stub) KV_SLOT_CAT(KV_SLOT_HAS_STUB_, stub)
#define KV_SLOT_GENERATED_STUB(stub) KV_SLOT_CAT(KV_SLOT_GENERATED_STUB_, stub)

#endif
