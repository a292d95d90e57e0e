/* The built-in configuration table: a 4-byte big-endian length followed by the
 * record stream that KvCfgInit parses. Generated at build time from
 * common/config/KvConfigProjZARNQel.txt. */
#ifndef KV_CONFIG_PROJ_ZARNQEL_H
#define KV_CONFIG_PROJ_ZARNQEL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const u8 g_pu1ConfigProjZARNQel[];

/* The record stream (the table behind its length) and its length. */
const u8* KvConfigData(void);
u32 KvConfigDataLen(void);

#ifdef __cplusplus
}
#endif

#endif
