/* Internals of the slot layer's application operations that their tests and
 * fuzz target reach. */
#ifndef SLOT_APP_INTERNAL_H
#define SLOT_APP_INTERNAL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token's list of application names (each ended by a NUL, the list by an
 * empty name or by the end of the answer) as callers get it, under the
 * output-buffer rule: names of 1 to 32 characters, those with the profile's
 * reserved prefix left out, each with its NUL and the list with one more;
 * length 0 when no name is left. A name without its NUL or longer than 32
 * characters makes the list a bad answer (0xE0602001). */
KV_INTERNAL u32 SlotAppListClean(const u8* list, u32 length, u8* out, u32* pOutLength);

#ifdef __cplusplus
}
#endif

#endif
