/* The parts of the system queries that read the host, run on given input:
 * internal to the libraries, called by their queries and by tests. */
#ifndef KV_SYSTEM_INTERNAL_H
#define KV_SYSTEM_INTERNAL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel-release parser behind KvOsGetVersionNumber. */
KV_INTERNAL u32 KvOsParseVersionText(const char* release, u32* pMajor, u32* pMinor, u32* pPatch);

/* LinuxIs64bit with another program: argv[0] is an absolute path, the array
 * ends with a null pointer. */
KV_INTERNAL int LinuxLongBitFrom(const char* const argv[]);

#ifdef __cplusplus
}
#endif

#endif
