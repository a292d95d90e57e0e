/* The build profile's load over another configuration table, with the same
 * once-only record: internal to the library (LoadConfig is it over the
 * built-in table); tests call it on their own tables. */
#ifndef KV_PROFILE_INTERNAL_H
#define KV_PROFILE_INTERNAL_H

#include "KvProfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LoadConfig is this function over the built-in table. Once a load has
 * succeeded the table argument is not read again. */
KV_INTERNAL u32 ProfileLoadConfigFrom(const u8* stream, u32 length, BlkProfileTag** ppProfile);

#ifdef __cplusplus
}
#endif

#endif
