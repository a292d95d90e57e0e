/* Test seam of the build profile: LoadConfig over another configuration
 * table, with the same once-only record. Only tests include this header. */
#ifndef KV_PROFILE_TEST_SEAM_H
#define KV_PROFILE_TEST_SEAM_H

#include "KvProfile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LoadConfig is this function over the built-in table. Once a load has
 * succeeded the table argument is not read again. */
u32 ProfileLoadConfigFrom(const u8* stream, u32 length, BlkProfileTag** ppProfile);

#ifdef __cplusplus
}
#endif

#endif
