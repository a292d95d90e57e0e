/* PIN material of the card-OS driver: the PIN key that enciphers and MACs the
 * PIN commands, and the UNBLOCK PIN command built the same way as the
 * extension's VERIFY and CHANGE PIN commands. */
#ifndef COS_PIN_CMD_H
#define COS_PIN_CMD_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COS_PIN_KEY_SIZE 16u
#define COS_ERR_PIN_BLOCKED_STATE 0xE0603015u

/* The first 16 bytes of SHA-1 of the PIN. */
u32 CosPinKey(const u8* pin, u32 pinLen, u8 key[COS_PIN_KEY_SIZE]);

/* Builds UNBLOCK PIN for the token's application id under the SO PIN's key
 * and sends it through the secure session; status word 6986 gives
 * 0xE0603015. */
u32 CosUnblockPinCmd(u32 slotId, u32 appId, const u8* soPin, u32 soLen, const u8* newPin,
                     u32 newLen);

#ifdef __cplusplus
}
#endif

#endif
