/* HMAC (RFC 2104) over every digest of the hash facade, chosen by HashAlgId:
 * one shot, or streamed through a context of two hash handles. */
#ifndef KV_HMAC_H
#define KV_HMAC_H

#include "KvHash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One-shot MAC of a non-empty message; a short *pOutLen answers 0xE0600007
 * with the MAC length. A null out asks for the length. */
u32 KvHmac(u32 algId, const void* key, u32 keyLen, const void* data, u32 dataLen, void* out,
           u32* pOutLen);
/* Streaming context; mid (normally null) goes to both KvHashInit calls. */
u32 KvHmacInit(u32 algId, const void* mid, const void* key, u32 keyLen, void** phHmac);
u32 KvHmacUpdate(void* hHmac, const void* data, u32 len);
/* Output-buffer rule (0xE0600005 for a short buffer). After the MAC is
 * written the context is only to be released. */
u32 KvHmacFinal(void* hHmac, void* out, u32* pOutLen);
u32 KvHmacRelease(void* hHmac);
/* Update then Final; a null out is the length query alone. */
u32 KvHmacOperation(void* hHmac, const void* data, u32 len, void* out, u32* pOutLen);

#ifdef __cplusplus
}
#endif

#endif
