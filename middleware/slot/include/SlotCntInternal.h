/* Internals of the slot layer's container and key operations that the other
 * key operations and the tests reach. */
#ifndef SLOT_CNT_INTERNAL_H
#define SLOT_CNT_INTERNAL_H

#include "KvAsymKey.h"
#include "KvTypes.h"
#include "SlotServices.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The certificate flag of a key description in the driver's container
 * information (BlkCosCntGetInfoTag). */
#define SLOT_CNT_KEY_CERT 0x4u
/* A container or key without a certificate for the key spec. */
#define SLOT_ERR_NO_CERT 0xE0603106u
/* The longest listing of an application's container names (512 names of
 * at most 64 bytes, each ended by a NUL, and the empty name that ends the
 * list). */
#define SLOT_CNT_NAMES_MAX 33281u

/* Between the key record of the newer entries and the compact record: RSA
 * keys of at most 256 bytes (else 0xE0603004) field by field, SM2 keys as
 * their 96 bytes; another algorithm copies nothing and succeeds. */
KV_INTERNAL u32 SlotKeyToCompact(const BlkAsymKeyTag* pKey, BlkAsymKey2048Tag* pCompact);
KV_INTERNAL u32 SlotKeyFromCompact(const BlkAsymKey2048Tag* pCompact, BlkAsymKeyTag* pKey);

/* An SM2 ciphertext (C1, then C3 and C2 in one of the two orders) of length
 * bytes, at least 96, into out in the other order: with the token's order
 * flag 1, C1 C2 C3 becomes C1 C3 C2; otherwise C1 C3 C2 becomes C1 C2 C3.
 * 0xE0603004 for a shorter one. */
KV_INTERNAL u32 SlotSm2Reorder(u32 orderFlag, const u8* in, u32 length, u8* out);

/* The SM2 cipher-order flag that the driver left in the token object. */
KV_INTERNAL u32 SlotSm2OrderFlag(const BlkTokenObjTag* pToken);

#ifdef __cplusplus
}
#endif

#endif
