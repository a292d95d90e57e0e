/* The PIN cache's key, cipher and deadlines: internal to the token library
 * (the slot operations and the PIN operations use them); tests call them
 * directly. */
#ifndef SLOT_PIN_CACHE_INTERNAL_H
#define SLOT_PIN_CACHE_INTERNAL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The user's cache secret: 16 bytes from the OS, in this file of the user's
 * private object folder (mode 0600, made once, read by every process of the
 * user). */
#define SLOT_PIN_CACHE_SECRET_NAME "pincache.key"
#define SLOT_PIN_CACHE_SECRET_SIZE 16u
#define SLOT_PIN_CACHE_KEY_SIZE 20u
/* The cache record kept per application and PIN type: u32 cipher length
 * (0 nothing cached), 64 cipher bytes, u32 deadline (0 never expires). */
#define SLOT_PIN_CACHE_RECORD_SIZE 72u
#define SLOT_PIN_CACHE_CIPHER_MAX 64u
#define SLOT_PIN_CACHE_DEADLINE_AT 68u

/* The slot's cache key, SHA-1 of the user's secret and the slot id (u32,
 * little-endian); the secret is made when the user has none yet. *pLen:
 * capacity in, 20 out. A secret that cannot be had answers 0xE060300D. */
KV_INTERNAL u32 SlotPinCacheKey(u32 slotId, u8* key, u32* pLen);
/* PKCS#5-pads a block (at most 128 bytes) and enciphers it with two-key
 * 3DES in ECB mode under the slot's key, by the output-buffer rule. */
KV_INTERNAL u32 SlotPinCacheEncrypt(u32 slotId, const u8* block, u32 len, u8* out, u32* pOutLen);
/* 0 for no lifetime (never expires), else the tick clock's second plus the
 * lifetime. */
KV_INTERNAL u32 SlotDeadlineSet(u32 seconds);
/* 1 when a deadline other than 0 lies before the tick clock's second. */
KV_INTERNAL u32 SlotDeadlineExpired(u32 deadline);
/* The tick clock in milliseconds that deadlines follow. */
KV_INTERNAL u64 SlotTickNow(void);

#ifdef __cplusplus
}
#endif

#endif
