/* The driver's reading of object-file names, for the tests and the fuzz
 * target. */
#ifndef COS_OBJECT_FILES_INTERNAL_H
#define COS_OBJECT_FILES_INTERNAL_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kind (the low 4 bits of the eight hex digits after "KVOBJ"; 0 when the
 * name holds fewer than eight there) and id (the four hex digits after
 * them) of an object-file name of length bytes; 0 for a name that is not
 * one or holds a character other than a hex digit there, else 1. */
KV_INTERNAL u32 CosParseObjectName(const char* name, u32 length, u32* pKind, u32* pId);

#ifdef __cplusplus
}
#endif

#endif
