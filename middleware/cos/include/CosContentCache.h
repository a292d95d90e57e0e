/* The content cache: certificates of containers and the data of container
 * objects, kept once for every process of the user in the token's shared
 * memory, directly behind the token state (BlkCosSharedStateTag), as a tree
 * of nested items:
 *
 *   u32 length of the item data (0: empty), then the top-level items, at most
 *   COS_CONTENT_CACHE_MAX bytes. An item is {u32 tag, u32 value length} in
 *   host byte order and its value; a tag whose top four bits are 0x8 is
 *   constructed (its value is a run of items).
 *
 * Top-level items are applications; each holds at least one child. The cache
 * has no lock of its own: callers hold the slot's cross-process mutex for the
 * whole driver operation. Every process of the user can write the segment, so
 * every length and header read from it is bounded; stored data that does not
 * parse makes every operation fail (the data left as it is) until
 * CosCacheClear empties it. */
#ifndef COS_CONTENT_CACHE_H
#define COS_CONTENT_CACHE_H

#include "CosContext.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item tags. The application id is the token's application id (the u32 at
 * offset 0 of the shared application record), the container id the token's
 * container id. */
#define COS_CACHE_TAG_CONSTRUCTED 0x80000000u
#define COS_CACHE_TAG_KIND_MASK 0xF0000000u
#define COS_CACHE_TAG_APP(appId) (0x80000000u | ((u32)(appId)&0xFFFFu))
#define COS_CACHE_TAG_CERT(cntId, keySpec) \
  (0x10000000u | (((u32)(keySpec)&0xFu) << 16) | ((u32)(cntId)&0xFFFFu))
#define COS_CACHE_TAG_OBJECT(objectId, subKey1, subKey2)                     \
  (0x20000000u | (((u32)(subKey2)&0xFu) << 20) | (((u32)(subKey1)&0xFu) << 16) | \
   ((u32)(objectId)&0xFFFFu))

/* Bytes of an item header. */
#define COS_CACHE_HEADER_SIZE 8u

/* Container objects: the object id is the container id, the first sub-key the
 * key spec (2 signature, 1 exchange) and the second the object kind. */
#define COS_CACHE_OBJECT_CERT 1u
#define COS_CACHE_OBJECT_PUBLIC_KEY 2u
#define COS_CACHE_OBJECT_PRIVATE_KEY 3u

/* Reads: the child item's value under the output rule of KvGetReturnData (a
 * null output answers the length; a short buffer 0xE0600005 with the
 * length). A null length pointer 0xE0603004; no cache, an empty cache, no
 * application item or no such child 0xE0603107. */
u32 CosCacheReadCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec,
                     u8* pOut, u32* pLen);
u32 CosCacheReadObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                       u32 subKey2, u8* pOut, u32* pLen);

/* Puts store or replace the child item. No cache, a null value or a zero
 * length: nothing happens, 0. A put that would make the data longer than
 * COS_CONTENT_CACHE_MAX bytes (or than the mapping holds) stores nothing,
 * drops an older value of the item and answers 0: readers fall back to the
 * token. */
u32 CosCachePutCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec,
                    const u8* pValue, u32 valueLen);
u32 CosCachePutObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                      u32 subKey2, const u8* pValue, u32 valueLen);

/* Drops remove the child item (an absent one is no error) and the
 * application item with it when it was its last child. */
u32 CosCacheDropCert(BlkCosDeviceContextTag* pContext, u32 appId, u32 cntId, u32 keySpec);
u32 CosCacheDropObject(BlkCosDeviceContextTag* pContext, u32 appId, u32 objectId, u32 subKey1,
                       u32 subKey2);
/* Removes the application item with all its children. */
u32 CosCacheDropApp(BlkCosDeviceContextTag* pContext, u32 appId);
/* Zeroes the item data (at most COS_CONTENT_CACHE_MAX bytes) and sets the
 * length to 0. */
u32 CosCacheClear(BlkCosDeviceContextTag* pContext);

/* Without a cache address every function answers 0 at once, except the two
 * reads (0xE0603107). */

#ifdef __cplusplus
}
#endif

#endif
