/* Checks of the slot layer's session-key operations that the tests reach. */
#ifndef SLOT_SKEY_INTERNAL_H
#define SLOT_SKEY_INTERNAL_H

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "SlotServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key length in bytes of a symmetric algorithm id (DES, 3DES, AES, SSF33,
 * SM1, SM4); 0xE0603004 for another id. length may be null. */
KV_INTERNAL u32 SlotSKeyKeyLength(u32 algorithm, u32* length);

/* The wrapping key of create (keyGiven 1) and export (keyGiven 0): RSA of
 * 128, 256 or 512 bytes needs that many output bytes, SM2 of 32 the session
 * key length + 96 (x1 || y1 || C3 || C2 of a new key) or + 164 (the cipher
 * blob of an export); a null length with an output 0xE0603004, a short one
 * 0xE060300C with the needed length written. Without a wrapping key only
 * keyGiven with neither output nor length passes. */
KV_INTERNAL u32 SlotSKeyCheckWrap(u32 algorithm, u32 keyGiven, const BlkAsymKeyTag* wrapKey,
                                  const u8* out, u32* outLength);

#ifdef __cplusplus
}
#endif

#endif
