/* Block padding for block ciphers, RSA and secure messaging, chosen by scheme
 * number: left zero fill, PKCS#1 v1.5 block types 1 and 2, block type 9,
 * PKCS#5/PKCS#7 and the 0x80-then-zeros padding of ISO/IEC 7816-4. */
#ifndef KV_PADDING_H
#define KV_PADDING_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_PAD_ZERO 0u        /* zero bytes in front up to the total length */
#define KV_PAD_PKCS1_TYPE1 1u /* 00 01 FF.. 00 data (RFC 8017 signatures) */
#define KV_PAD_PKCS1_TYPE2 2u /* 00 02 random non-zero.. 00 data (RFC 8017 encryption) */
#define KV_PAD_PKCS5 5u       /* n bytes of value n (RFC 5652 section 6.3) */
#define KV_PAD_TYPE9 9u       /* 00 09 FF.. 00 data */
#define KV_PAD_ISO7816 128u   /* 80 00.. to the block boundary */

/* Adds padding. out needs the padded length: blockLen for schemes 0, 1, 2 and 9,
 * at most inLen + blockLen for schemes 5 and 128. A null out only answers the
 * padded length; pOutLen may be null. out may be in itself. */
u32 KvPadding(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32* pOutLen);

/* Removes padding. Schemes 0, 1, 2, 5 and 9: out needs room for the result (at
 * most inLen bytes); scheme 128 follows the output-buffer rule with *pOutLen as
 * the capacity. */
u32 KvPaddingRemove(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32* pOutLen);

/* The same with an explicit output capacity: a short out answers 0xE0600005
 * with the required length in *pOutLen (when non-null) and writes nothing. */
u32 KvPaddingEx(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32 outCapacity,
                u32* pOutLen);
u32 KvPaddingRemoveEx(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out,
                      u32 outCapacity, u32* pOutLen);

#ifdef __cplusplus
}
#endif

#endif
