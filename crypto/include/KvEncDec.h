/* Encoders and decoders: the text codecs base64 and base64url (RFC 4648
 * sections 4 and 5), base32 (RFC 4648 section 6) and base58 with the Bitcoin
 * alphabet (encoding only), whose texts are NUL-terminated without line
 * breaks; and the DER element writer, header readers and key codec between
 * the key record and PKCS#1 RSAPublicKey/RSAPrivateKey (RFC 8017 A.1), the
 * uncompressed point 0x04 || x || y (SEC 1 2.3.3) and the SM2 private key as
 * a bare INTEGER. */
#ifndef KV_ENC_DEC_H
#define KV_ENC_DEC_H

#include "KvAsymKey.h"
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

/* Largest content KvDerEncode writes (a length field of at most 0x82 xx xx). */
#define KV_DER_ENCODE_MAX 65535u

/* Writes one element; returns its size, or 0 when nothing was written. The
 * caller provides room for 5 header octets, one more octet and len octets;
 * for an OBJECT IDENTIFIER (len ignored) room for 129 octets. */
u32 KvDerEncode(u32 tag, const void* value, u32 len, u8* out);

u32 KvDerGetTagAndLen(const u8* data, u32 len, u16* tag, u32* length, u32* headerLen);
u32 KvDerGetElementLen(const u8* data, u32* lenOctets);
u32 KvDerSkipTlv(const u8** cursor, u32* remaining, u16 tag);
u32 KvDerDecodeBigInt(const u8** cursor, u32* remaining, u8* out, u32* outLen);

u32 KvDerEncodePubKey(const BlkAsymKeyTag* key, u8* out, u32* outLen);
u32 KvDerEncodePriKey(const BlkAsymKeyTag* key, u8* out, u32* outLen);
u32 KvDerDecodePubKeyEx(const u8* data, u32 len, u32 asymAlgId, BlkAsymKeyTag* key);
u32 KvDerDecodePubKey(const u8* data, u32 len, BlkAsymKeyTag* key);
u32 KvDerDecodePriKey(const u8* data, u32 len, BlkAsymKeyTag* key);

#ifdef __cplusplus
}
#endif

#endif
