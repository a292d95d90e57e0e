/* Arithmetic on unsigned big numbers held as big-endian byte strings with
 * explicit lengths. Results go into caller buffers of a length fixed by each
 * operation, right-aligned and zero-filled; a value wider than that keeps its
 * least significant bytes. A null pointer or a length of 0 is no number at
 * all, which differs from the value zero. */
#ifndef KV_BN_BYTES_H
#define KV_BN_BYTES_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* -1, 0 or 1 as the sign of a - b; a missing number is below every present one. */
s32 KvBnBytesCmp(const u8* a, u32 aLen, const u8* b, u32 bLen);
/* 1 for a null pointer, a length of 0 or all-zero bytes; else 0. */
u32 KvBnBytesIsZero(const u8* p, u32 len);

/* out: max(aLen, bLen) bytes; carry 1 when the sum needs more. */
u32 KvBnBytesAdd(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* carry, u8* out);
/* out: max(aLen, bLen) bytes; when a < b, 2^(8n) + a - b with borrow 1. */
u32 KvBnBytesSub(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* borrow, u8* out);
/* out: aLen + bLen bytes. */
u32 KvBnBytesMul(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out);
/* quotient: aLen bytes, remainder: bLen bytes; both written only on success. */
u32 KvBnBytesDiv(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* quotient, u8* remainder);
/* out: modLen bytes. */
u32 KvBnBytesExpMod(const u8* base, u32 baseLen, const u8* exp, u32 expLen, const u8* mod,
                    u32 modLen, u8* out);
/* out: modLen bytes; 0xE0600003 when a has no inverse. */
u32 KvBnBytesInvMod(const u8* a, u32 aLen, const u8* mod, u32 modLen, u8* out);

/* The full forms with w as a 4-byte big-endian second operand. */
u32 KvBnBytesAddU32(const u8* a, u32 aLen, u32 w, u8* carry, u8* out);
u32 KvBnBytesSubU32(const u8* a, u32 aLen, u32 w, u8* borrow, u8* out);
u32 KvBnBytesMulU32(const u8* a, u32 aLen, u32 w, u8* out);
u32 KvBnBytesDivU32(const u8* a, u32 aLen, u32 w, u8* quotient, u8* remainder);

/* out: max(aLen, bLen) bytes, the shorter operand XORed into the right end of
 * the longer. */
u32 KvBytesXorRight(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out);

#ifdef __cplusplus
}
#endif

#endif
