/* Text codecs: base64 and base64url (RFC 4648 sections 4 and 5), base32
 * (RFC 4648 section 6) and base58 with the Bitcoin alphabet (encoding only).
 * Encoded texts are NUL-terminated and carry no line breaks. */
#ifndef KV_ENC_DEC_H
#define KV_ENC_DEC_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Return the characters written (without the NUL), 0 on failure. outSize
 * must hold 4 x ceil(inLen / 3) + 1 even when no padding is asked for. */
u32 KvBase64Encode(const u8* in, u32 inLen, char* out, u32 outSize);
u32 KvBase64UrlEncode(const u8* in, u32 inLen, u8 pad, char* out, u32 outSize);
/* Return the octets written, 0 on failure; out must hold 3 x ceil(inLen / 4)
 * octets. Base64url accepts text without padding. */
u32 KvBase64Decode(const char* in, u32 inLen, u8* out);
u32 KvBase64UrlDecode(const char* in, u32 inLen, u8* out);

/* *outLen must reach an upper bound of the text (0xE0600005, unchanged,
 * otherwise); on success it is the characters plus the NUL. out is
 * required. */
u32 KvBase58Encode(const u8* in, u32 inLen, char* out, u32* outLen);
/* Output-buffer rule with the size 8 x ceil(inLen / 5) + 1. */
u32 KvBase32Encode(const u8* in, u32 inLen, char* out, u32* outLen);
/* text is NUL-terminated upper-case base32; a null out asks for the bound
 * 5 x ceil(n / 8), n the characters before the trailing "=" run. */
u32 KvBase32Decode(const char* text, u8* out, u32* outLen);

#ifdef __cplusplus
}
#endif

#endif
