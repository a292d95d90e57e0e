/* The rule of the repairs that settle a change whose answer a cut may have
 * taken (KV_DEV_EXCHANGE_CUT): rounds that read back what the token holds and
 * complete or take back the change. The token-object layers above run the
 * rounds (each with the login proved again where the token lost it); this
 * says how many. */
#ifndef KV_DEV_REPAIR_H
#define KV_DEV_REPAIR_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The elapsed time of a call that is not timed: no round past the first
 * ones. */
#define KV_DEV_REPAIR_UNTIMED 0xFFFFFFFFu

/* Whether a command that failed with rv may have been cut on its way (a
 * failure on the way, not the token's answer): an exchange that a cut ended
 * (KV_DEV_EXCHANGE_CUT) other than a token gone, or the secure session's key
 * exchange that failed (the first exchange after every reset; the command
 * was not sent). 1 when so, 0 otherwise. */
KV_INTERNAL int DevRepairMayBeCut(u32 rv);

/* Whether a proof of the PIN that failed with rv was refused by the token (a
 * card status it answered, not a cut on the way): the step that needed the
 * proof then answers its own refusal. 1 when so, 0 otherwise. */
KV_INTERNAL int DevProofRefused(u32 rv);

/* Whether a repair makes another round after its round `round` (1 the first)
 * failed with rv, elapsedMs into the call that repairs. A round that the
 * token answered (a refusal; its answer would be the same again) or that
 * found the token gone gets none. Cuts come one after another while a token
 * is being pulled or reset again and again: the first round is followed by
 * a second after any other failure (a cut, or the host's own, such as a
 * record that a reset left to be read again); past the first two, only a
 * round that a cut may have ended (DevRepairMayBeCut) gets another, while
 * the call is within the device's wait bound (a round cut past it took the
 * call's time), six rounds at most. */
KV_INTERNAL int DevRepairAgain(u32 round, u32 rv, u32 elapsedMs);

#ifdef __cplusplus
}
#endif

#endif
