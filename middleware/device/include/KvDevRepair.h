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

/* Whether a repair makes another round after its round `round` (1 the first)
 * failed with rv, elapsedMs into the call that repairs. Cuts come one after
 * another while a token is being pulled or reset again and again: the first
 * two rounds are always made. Past them only a round that a cut may have
 * ended gets another (the token's own answer would be the same again; a
 * token gone stays gone), while the call is within the device's wait bound
 * (a round cut past it took the call's time), six rounds at most. */
KV_INTERNAL int DevRepairAgain(u32 round, u32 rv, u32 elapsedMs);

#ifdef __cplusplus
}
#endif

#endif
