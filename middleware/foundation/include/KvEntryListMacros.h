/* Expansion helpers for the operation lists written as X-macro files (the
 * slot function list, the card-OS operation table): a parameter list is
 * written as (type, name, type, name, ...) with its count, and these macros
 * turn it into a declaration list, an argument list or a list of types. */
#ifndef KV_ENTRY_LIST_MACROS_H
#define KV_ENTRY_LIST_MACROS_H

/* KV_ENTRY_DECL(3, (u32, a, u8*, b, u32, c)) -> u32 a, u8* b, u32 c */
#define KV_ENTRY_DECL(n, params) KV_ENTRY_DECL_##n params
/* KV_ENTRY_ARGS(3, (u32, a, u8*, b, u32, c)) -> a, b, c */
#define KV_ENTRY_ARGS(n, params) KV_ENTRY_ARGS_##n params
/* KV_ENTRY_TYPES(3, (u32, a, u8*, b, u32, c)) -> u32, u8*, u32 */
#define KV_ENTRY_TYPES(n, params) KV_ENTRY_TYPES_##n params

/* The count is pasted onto the macro name and the parenthesised list that follows becomes its
   arguments, so KV_ENTRY_DECL(2, (u32, a, u8*, b)) turns into KV_ENTRY_DECL_2(u32, a, u8*, b). An
   operand of ## is not expanded first: the count must be a literal 0 to 14. Zero gives void, the C
   form of an empty parameter list. */
#define KV_ENTRY_DECL_0() void
#define KV_ENTRY_DECL_1(t1, a1) \
  t1 a1
/* The count must equal the number of pairs, since each form takes exactly two arguments per pair
   and the preprocessor rejects any other number. */
#define KV_ENTRY_DECL_2(t1, a1, t2, a2) \
  t1 a1, t2 a2
#define KV_ENTRY_DECL_3(t1, a1, t2, a2, t3, a3) \
  t1 a1, t2 a2, t3 a3
#define KV_ENTRY_DECL_4(t1, a1, t2, a2, t3, a3, t4, a4) \
  t1 a1, t2 a2, t3 a3, t4 a4
/* The name is put straight after the type, so an array or function pointer type has to come in
   through a typedef. */
#define KV_ENTRY_DECL_5(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5
#define KV_ENTRY_DECL_6(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6
#define KV_ENTRY_DECL_7(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7
#define KV_ENTRY_DECL_8(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8
#define KV_ENTRY_DECL_9(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9
/* A comma outside parentheses inside a type would split it into two arguments and upset the
   pairing. */
#define KV_ENTRY_DECL_10(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10
#define KV_ENTRY_DECL_11(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11
#define KV_ENTRY_DECL_12(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11, t12 a12
#define KV_ENTRY_DECL_13(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11, t12 a12, t13 a13
/* Fourteen pairs is the upper end; a longer list needs a new form in all three families, DECL,
   ARGS and TYPES. */
#define KV_ENTRY_DECL_14(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13, t14, a14) \
  t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6, t7 a7, t8 a8, t9 a9, t10 a10, t11 a11, t12 a12, t13 a13, t14 a14

/* Empty rather than void, because this goes into a call: f(KV_ENTRY_ARGS(0, ())) must become f(). */
#define KV_ENTRY_ARGS_0() 
#define KV_ENTRY_ARGS_1(t1, a1) \
  a1
#define KV_ENTRY_ARGS_2(t1, a1, t2, a2) \
  a1, a2
/* The types are dropped and the names keep their order, so a wrapper declared with the DECL form
   can pass its own parameters on. */
#define KV_ENTRY_ARGS_3(t1, a1, t2, a2, t3, a3) \
  a1, a2, a3
#define KV_ENTRY_ARGS_4(t1, a1, t2, a2, t3, a3, t4, a4) \
  a1, a2, a3, a4
#define KV_ENTRY_ARGS_5(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
  a1, a2, a3, a4, a5
#define KV_ENTRY_ARGS_6(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6) \
  a1, a2, a3, a4, a5, a6
#define KV_ENTRY_ARGS_7(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7) \
  a1, a2, a3, a4, a5, a6, a7
#define KV_ENTRY_ARGS_8(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8) \
  a1, a2, a3, a4, a5, a6, a7, a8
#define KV_ENTRY_ARGS_9(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9
#define KV_ENTRY_ARGS_10(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define KV_ENTRY_ARGS_11(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11
#define KV_ENTRY_ARGS_12(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12
#define KV_ENTRY_ARGS_13(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13
#define KV_ENTRY_ARGS_14(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13, t14, a14) \
  a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14

/* As in the DECL family, void states that there are no parameters, as a function pointer type in C
   needs. */
#define KV_ENTRY_TYPES_0() void
#define KV_ENTRY_TYPES_1(t1, a1) \
  t1
#define KV_ENTRY_TYPES_2(t1, a1, t2, a2) \
  t1, t2
/* The names are dropped, leaving a list fit for a function pointer type: (u32, a, u8*, b, u32, c)
   gives u32, u8*, u32. */
#define KV_ENTRY_TYPES_3(t1, a1, t2, a2, t3, a3) \
  t1, t2, t3
#define KV_ENTRY_TYPES_4(t1, a1, t2, a2, t3, a3, t4, a4) \
  t1, t2, t3, t4
#define KV_ENTRY_TYPES_5(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5) \
  t1, t2, t3, t4, t5
#define KV_ENTRY_TYPES_6(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6) \
  t1, t2, t3, t4, t5, t6
#define KV_ENTRY_TYPES_7(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7) \
  t1, t2, t3, t4, t5, t6, t7
#define KV_ENTRY_TYPES_8(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8) \
  t1, t2, t3, t4, t5, t6, t7, t8
#define KV_ENTRY_TYPES_9(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9
#define KV_ENTRY_TYPES_10(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9, t10
#define KV_ENTRY_TYPES_11(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11
#define KV_ENTRY_TYPES_12(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12
#define KV_ENTRY_TYPES_13(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13
#define KV_ENTRY_TYPES_14(t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6, t7, a7, t8, a8, t9, a9, t10, a10, t11, a11, t12, a12, t13, a13, t14, a14) \
  t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14

/* Token pasting after expansion, and a conditional on 0 or 1. */
#define KV_ENTRY_CAT(a, b) KV_ENTRY_CAT_(a, b)
/* The extra step matters: arguments of KV_ENTRY_CAT are expanded before they get here, while ##
   pastes its operands as they stand. With FLAG defined as 1, KV_ENTRY_CAT(KV_ENTRY_IF_, FLAG)
   gives KV_ENTRY_IF_1; pasting directly would give KV_ENTRY_IF_FLAG. */
#define KV_ENTRY_CAT_(a, b) a##b
/* Yields just a macro name, and a second pair of parentheses supplies the text: KV_ENTRY_IF(1)(x)
   leaves x, KV_ENTRY_IF(0)(x) leaves nothing. The condition must expand to the single token 0 or
   1; an expression such as 1 + 1 is not evaluated. */
#define KV_ENTRY_IF(condition) KV_ENTRY_CAT(KV_ENTRY_IF_, condition)
#define KV_ENTRY_IF_0(...)
/* Being variadic, it passes on text that contains commas whole. */
#define KV_ENTRY_IF_1(...) __VA_ARGS__

#endif
