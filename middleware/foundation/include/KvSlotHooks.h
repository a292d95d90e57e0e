/* This build's bodies of the slot hooks (entries of BlkSlotHooksTag); the
 * sign-data hook is declared with its descriptor in KvSignDisplay.h. */
#ifndef KV_SLOT_HOOKS_H
#define KV_SLOT_HOOKS_H

#include "KvSignDisplay.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before a container is created: when the application already holds as many
 * containers as the token information allows, a name that none of them has
 * is refused with 0xE0603108 (storage full); nothing is deleted. */
u32 SlotHookCntCreate(u32 slotHandle, const char* containerName);
/* After a certificate is written: the certificates of the same identity in
 * the other containers are deleted, and a container left with nothing goes.
 * A failure is answered only while nothing was deleted yet (a deletion cut
 * by a reset may have run: it counts as made); after that the written
 * certificate stays the write's, and the policy stops. */
u32 SlotHookCntWriteCert(u32 containerHandle, u32 keySpec, const u8* cert, u32 certLen);
u32 SlotHookGetConfirmPolicy(u32 slotId, u32 opCode, u32* pMode, u32* pFlag, u32* pExtra);
u32 SlotHookConfirmPolicy2(u32 slotId, u32 opCode, u32* pValue);
u32 SlotHookUiVerifyPin(u32 slotHandle, u32 pinType, u32 mode);
u32 SlotHookUiChangePin(u32 slotHandle, u32 pinType);
u32 SlotHookSignLength(u32 slotHandle, u32 keyType, u32 keyBits, u32 containerId,
                       u32* pLength);
#ifdef __cplusplus
/* Called with the calling slot operation's own arguments, which it ignores. */
u32 SlotHookPreCheck(...);
#endif
u32 SlotHookInitFlags(u32* pNoUi);

/* Bodies that other builds' tables may hold, by the entry they fit. */
#ifdef __cplusplus
/* [76]: refuses (0xE0603011) in a remote session. */
u32 SlotHookPreCheckRemote(...);
#endif
/* [62]: first deletes a container of the same name, then, when the
 * application's container table is full, every container that holds no key. */
u32 SlotHookCntCreateReplace(u32 slotHandle, const char* containerName);
/* [62]: deletes every container that holds no key. */
u32 SlotHookCntCreateDropKeyless(u32 slotHandle, const char* containerName);
/* [62]: deletes every container of the application. */
u32 SlotHookCntCreateDropAll(u32 slotHandle, const char* containerName);
/* [62]: deletes every container except the one of the handle. */
u32 SlotHookCntCreateDropOthers(u32 slotHandle, const char* containerName);
/* [65]: as this build, names compared without regard to case. */
u32 SlotHookCntWriteCertICase(u32 containerHandle, u32 keySpec, const u8* cert, u32 certLen);
/* [65]: the new certificate must match one of another container when other
 * containers hold certificates (else 0xE060310A); the matching certificates
 * of the other containers are deleted (a failure after the first deletion
 * stops there and is not answered, as above). */
u32 SlotHookCntWriteCertExclusive(u32 containerHandle, u32 keySpec, const u8* cert,
                                  u32 certLen);
/* [71]: the PIN dialog for any PIN type, then the verification. */
u32 SlotHookUiVerifyPinAnyType(u32 slotHandle, u32 pinType, u32 mode);
/* [71]: verification with an empty PIN. */
u32 SlotHookUiVerifyPinEmpty(u32 slotHandle, u32 pinType, u32 mode);
/* [72]: change with empty old and new PINs. */
u32 SlotHookUiChangePinEmpty(u32 slotHandle, u32 pinType);
/* [72]: always the change-PIN dialog (code 5). */
u32 SlotHookUiChangePinDialog(u32 slotHandle, u32 pinType);
/* [72]: user PIN only; the new-PIN-only dialog when the PIN is the initial
 * one and bit 0x8000 of the type argument is set. */
u32 SlotHookUiChangePinUser(u32 slotHandle, u32 pinTypeAndFlags);
/* [72]: the new PIN travels enciphered under a fresh session key of the
 * symmetric algorithm in bits 16-31 of the type argument (1, 2, 4, 256, 512
 * or 1024), the PIN type in bits 0-15. */
u32 SlotHookUiChangePinSecure(u32 slotHandle, u32 pinTypeAndAlgorithm);
/* [78]: a cached PIN block that equals the given PIN's verifies without a
 * token command; otherwise the token verifies and the cache follows. */
u32 SlotHookVerifyPin(u32 slotHandle, u32 appIndex, u32 pinType, const u8* pin,
                      u32 pinLen);
/* [69]: operation code 3 needs nothing while a user PIN block is cached. */
u32 SlotHookGetConfirmPolicyCached(u32 slotId, u32 opCode, u32* pMode, u32* pFlag,
                                   u32* pExtra);
/* Slot parameter 2 under the output-buffer rule. */
u32 SlotHookGetParam2(u32 slotId, u8* out, u32* pLen);

#ifdef __cplusplus
}
#endif

#endif
