/* Handle lists: a singly linked list whose owner chooses how items are copied
 * in, released and matched against a key, with random 24-bit handles that are
 * unique within the list. No operation locks; each owner serialises access. */
#ifndef KV_LIST_H
#define KV_LIST_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* End of the list while iterating; no free handle left. */
#define KV_ERR_LIST_END 0xE060000Du
#define KV_ERR_NO_HANDLE 0xE0600000u

/* Returns a copy that the list owns, or null on failure. */
typedef void* (*KvListCloneFn)(const void* item);
/* Releases an item that leaves the list. */
typedef void (*KvListFreeFn)(void* item);
/* 0 when the stored item matches the key; for ordered insertion a value
 * above 0 means the stored item sorts after the key. */
typedef s32 (*KvListCompareFn)(const void* item, const void* key);
/* Called per item by KvListForEach; non-zero stops the walk. */
typedef u32 (*KvListVisitFn)(void* item, void* context);

typedef struct KvListNode {
  void* data;
  struct KvListNode* next; /* null at the end */
} KvListNode;

typedef struct KvList {
  u32 count;               /* always the number of nodes */
  KvListNode* first;
  KvListCloneFn clone;     /* null: the caller's pointer is stored */
  KvListFreeFn release;    /* null: items are left alone */
  KvListCompareFn compare; /* null: matching is pointer equality */
} KvList;

u32 KvListCreate(KvList** pList, KvListCloneFn clone, KvListFreeFn release,
                 KvListCompareFn compare);
u32 KvListDestroy(KvList* list);
u32 KvListPushFront(KvList* list, const void* item);
u32 KvListPushBack(KvList* list, const void* item);
u32 KvListInsertSorted(KvList* list, const void* item);
u32 KvListReplaceOrAppend(KvList* list, const void* item);
u32 KvListMerge(const KvList* source, KvList* destination);
u32 KvListFind(const KvList* list, const void* key, void** pItem);
u32 KvListRemove(KvList* list, const void* key);
/* A null key removes every item; a null predicate uses the compare callback. */
u32 KvListRemoveIf(KvList* list, const void* key, KvListCompareFn predicate);
u32 KvListForEach(const KvList* list, KvListVisitFn visit, void* context);
/* A null item yields the first; items are found by pointer. */
u32 KvListGetNext(const KvList* list, const void* item, void** pNext);
/* A random handle of 1 to 0xFFFFFE that no stored item carries in the low
 * 24 bits of its first u32. The list is not changed. */
u32 KvListNewHandle(const KvList* list, u32* pHandle);
/* The draws of KvListNewHandle: len bytes of the library generator, 0 or the
 * generator's error. A unit of its own, so that a test program can script
 * the draws at link time. */
KV_INTERNAL u32 KvListRandBytes(u8* out, u32 len);

#ifdef __cplusplus
}
#endif

#endif
