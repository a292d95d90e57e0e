/* Expansion helpers for SlotFunList.def: a parameter list is written as
 * (type, name, type, name, ...) with its count, and these macros turn it into
 * a declaration list or an argument list. */
#ifndef SLOT_FUN_LIST_MACROS_H
#define SLOT_FUN_LIST_MACROS_H

/* KV_SLOT_DECL(3, (u32, a, u8*, b, u32, c)) -> u32 a, u8* b, u32 c */
#define KV_SLOT_DECL(n, params) KV_SLOT_DECL_##n params
/* KV_SLOT_ARGS(3, (u32, a, u8*, b, u32, c)) -> a, b, c */
#define KV_SLOT_ARGS(n, params) KV_SLOT_ARGS_##n params

#define KV_SLOT_DECL_0() void
#define KV_SLOT_DECL_1(t1, a1) t1 a1
#define KV_SLOT_DECL_2(t1, a1, t2, a2) t1 a1, t2 a2
#define KV_SLOT_DECL_3(t1, a1, t2, a2, t3, a3) t1 a1, t2 a2, t3 a3
#define KV_SLOT_DECL_4(t1, a1, t2, a2, t3, a3, t4, a4) t1 a1, t2 a2, t3 a3, t4 a4
#define KV_SLOT_DECL_5(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) t1 a1, t2 a2, t3 a3, t4 a4, t5 a5
#define KV_SLOT_DECL_6(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6
#define KV_SLOT_DECL_7(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7
#define KV_SLOT_DECL_8(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8
#define KV_SLOT_DECL_9(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9
#define KV_SLOT_DECL_10(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10
#define KV_SLOT_DECL_11(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11
#define KV_SLOT_DECL_12(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11, t12 a12

#define KV_SLOT_ARGS_0()
#define KV_SLOT_ARGS_1(t1, a1) a1
#define KV_SLOT_ARGS_2(t1, a1, t2, a2) a1, a2
#define KV_SLOT_ARGS_3(t1, a1, t2, a2, t3, a3) a1, a2, a3
#define KV_SLOT_ARGS_4(t1, a1, t2, a2, t3, a3, t4, a4) a1, a2, a3, a4
#define KV_SLOT_ARGS_5(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) a1, a2, a3, a4, a5
#define KV_SLOT_ARGS_6(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6) a1, a2, a3, a4, a5, a6
#define KV_SLOT_ARGS_7(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7) \
  a1, a2, a3, a4, a5, a6, a7
#define KV_SLOT_ARGS_8(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8) \
  a1, a2, a3, a4, a5, a6, a7, a8
#define KV_SLOT_ARGS_9(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9
#define KV_SLOT_ARGS_10(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define KV_SLOT_ARGS_11(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11
#define KV_SLOT_ARGS_12(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12

/* Token pasting after expansion, and a conditional on 0 or 1. */
#define KV_SLOT_CAT(a, b) KV_SLOT_CAT_(a, b)
#define KV_SLOT_CAT_(a, b) a##b
#define KV_SLOT_IF(condition) KV_SLOT_CAT(KV_SLOT_IF_, condition)
#define KV_SLOT_IF_0(...)
#define KV_SLOT_IF_1(...) __VA_ARGS__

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
