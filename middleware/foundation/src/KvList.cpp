// Handle lists: nodes on the heap, items stored through the owner's clone
// callback and released through its free callback.
#include "KvList.h"

#include <cstring>
#include <new>

namespace {

// Handles are compared and handed out as 24-bit values; the top byte of a word is ignored.
constexpr u32 kHandleMask = 0xFFFFFFu;
constexpr u32 kMaxHandleCandidates = 0xF00000u;

// A compare callback signals a match with 0. Without one, only the stored pointer itself matches,
// so a key must be that very pointer.
bool Matches(const KvList* list, const void* item, const void* key) {
  return list->compare ? list->compare(item, key) == 0 : item == key;
}

// Without a free callback the item is left alone, and its storage stays the caller's concern.
void ReleaseItem(const KvList* list, void* item) {
  if (list->release) list->release(item);
}

// Makes the node of a new item. A clone that cannot get its node goes back
// through the free callback: it was made by the owner's clone callback, whose
// allocation the list does not know.
u32 KvListCloneItem(const KvList* list, const void* item, KvListNode** pNode) {
  // With no clone callback the node keeps the caller's own pointer, so that item must outlive its
  // stay in the list.
  void* data = const_cast<void*>(item);
  if (list->clone) {
    data = list->clone(item);
    if (!data) return KV_ERR_NO_MEMORY;
  }
  KvListNode* node = new (std::nothrow) KvListNode{data, nullptr};
  if (!node) {
    if (list->clone) ReleaseItem(list, data);
    return KV_ERR_NO_MEMORY;
  }
  *pNode = node;
  return KV_OK;
}

// First node whose item matches the key, with its predecessor (null at the head).
KvListNode* KvListFindNode(const KvList* list, const void* key, KvListNode** pPrev) {
  KvListNode* prev = nullptr;
  for (KvListNode* node = list->first; node; prev = node, node = node->next) {
    if (Matches(list, node->data, key)) {
      if (pPrev) *pPrev = prev;
      return node;
    }
  }
  return nullptr;
}

// The predecessor must be the node directly before this one, and null only for the head; otherwise
// other nodes would drop out of the chain. The node leaves the chain before the free callback
// runs. Pointers to the item may be dangling afterwards.
void KvListUnlink(KvList* list, KvListNode* prev, KvListNode* node) {
  if (prev)
    prev->next = node->next;
  else
    list->first = node->next;
  --list->count;
  ReleaseItem(list, node->data);
  delete node;
}

// A null predecessor puts the node at the front, which also covers the empty list.
void LinkAfter(KvList* list, KvListNode* prev, KvListNode* node) {
  if (prev) {
    node->next = prev->next;
    prev->next = node;
  } else {
    node->next = list->first;
    list->first = node;
  }
  ++list->count;
}

// Returns null for an empty list, which LinkAfter then treats as insertion at the front. Each call
// walks the whole chain.
KvListNode* LastNode(const KvList* list) {
  KvListNode* last = list->first;
  while (last && last->next) last = last->next;
  return last;
}

// The node is made before anything is linked, so a failed clone or allocation leaves the list as
// it was.
u32 Store(KvList* list, const void* item, KvListNode* after) {
  KvListNode* node = nullptr;
  const u32 rv = KvListCloneItem(list, item, &node);
  if (rv != KV_OK) return rv;
  LinkAfter(list, after, node);
  return KV_OK;
}

// Reads the first four bytes of each item as its handle, so items must be at least that long. Only
// the low 24 bits count: a stored 0x02001234 blocks the candidate 0x001234.
bool HandleInUse(const KvList* list, u32 candidate) {
  for (const KvListNode* node = list->first; node; node = node->next) {
    u32 first = 0;
    std::memcpy(&first, node->data, sizeof first);  // items may sit unaligned
    if ((first & kHandleMask) == candidate) return true;
  }
  return false;
}

}  // namespace

extern "C" {

u32 KvListCreate(KvList** pList, KvListCloneFn clone, KvListFreeFn release,
                 KvListCompareFn compare) {
  if (!pList) return KV_ERR_BAD_ARGUMENT;
  KvList* list = new (std::nothrow) KvList{0, nullptr, clone, release, compare};
  if (!list) return KV_ERR_NO_MEMORY;
  *pList = list;
  return KV_OK;
}

// Unlinks the head until none is left, so each item passes through the free callback before the
// list itself goes.
u32 KvListDestroy(KvList* list) {
  if (!list) return KV_ERR_BAD_ARGUMENT;
  while (list->first) KvListUnlink(list, nullptr, list->first);
  delete list;
  return KV_OK;
}

u32 KvListPushFront(KvList* list, const void* item) {
  if (!list || !item) return KV_ERR_BAD_ARGUMENT;
  return Store(list, item, nullptr);
}

u32 KvListPushBack(KvList* list, const void* item) {
  if (!list || !item) return KV_ERR_BAD_ARGUMENT;
  return Store(list, item, LastNode(list));
}

// Equal items keep their insertion order: a new item goes after them.
u32 KvListInsertSorted(KvList* list, const void* item) {
  if (!list || !item) return KV_ERR_BAD_ARGUMENT;
  // The new item also goes to the front when there is no compare callback, as no order exists
  // then.
  if (!list->first || !list->compare || list->compare(list->first->data, item) > 0)
    return Store(list, item, nullptr);
  // The head is known not to be greater, so the walk can start there. Inserting 3 into 1, 3, 3, 5
  // stops at the second 3 and links after it. This relies on the list being sorted already.
  KvListNode* prev = list->first;
  while (prev->next && list->compare(prev->next->data, item) <= 0) prev = prev->next;
  return Store(list, item, prev);
}

u32 KvListReplaceOrAppend(KvList* list, const void* item) {
  if (!list || !item) return KV_ERR_BAD_ARGUMENT;
  KvListNode* prev = nullptr;
  // The predecessor is kept so that the new item takes the old one's place: replacing B in A, B, C
  // links after A, and replacing the head links at the front.
  KvListNode* match = KvListFindNode(list, item, &prev);
  if (!match) return Store(list, item, LastNode(list));
  // The stored item itself: releasing it first would store a freed pointer.
  if (match->data == item) return KV_OK;
  KvListUnlink(list, prev, match);
  return Store(list, item, prev);
}

// Items without a match are appended in source order. On an error the items merged so far stay in
// the destination.
u32 KvListMerge(const KvList* source, KvList* destination) {
  if (!source || !destination) return KV_ERR_BAD_ARGUMENT;
  if (source == destination) return KV_OK;  // every item already stands in place
  for (const KvListNode* node = source->first; node; node = node->next) {
    const u32 rv = KvListReplaceOrAppend(destination, node->data);
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

// Hands out the stored pointer, not a copy; it stays valid only while the list holds the item. The
// output is untouched when nothing matches.
u32 KvListFind(const KvList* list, const void* key, void** pItem) {
  if (!list || !key || !pItem) return KV_ERR_BAD_ARGUMENT;
  const KvListNode* node = KvListFindNode(list, key, nullptr);
  if (!node) return KV_ERR_NOT_FOUND;
  *pItem = node->data;
  return KV_OK;
}

// Removes the first match only; later equal items stay.
u32 KvListRemove(KvList* list, const void* key) {
  if (!list || !key) return KV_ERR_BAD_ARGUMENT;
  KvListNode* prev = nullptr;
  KvListNode* node = KvListFindNode(list, key, &prev);
  if (!node) return KV_ERR_NOT_FOUND;
  KvListUnlink(list, prev, node);
  return KV_OK;
}

// A null key removes every item but keeps the list. Otherwise a predicate result of 0 means
// remove, and finding no match still returns KV_OK.
u32 KvListRemoveIf(KvList* list, const void* key, KvListCompareFn predicate) {
  if (!list) return KV_ERR_BAD_ARGUMENT;
  if (!predicate) predicate = list->compare;
  KvListNode* prev = nullptr;
  KvListNode* node = list->first;
  while (node) {
    const bool remove =
        !key || (predicate ? predicate(node->data, key) == 0 : node->data == key);
    if (!remove) {
      prev = node;
      node = node->next;
      continue;
    }
    KvListUnlink(list, prev, node);
    // The predecessor stays the same after a removal, so its new successor is examined next and
    // runs of matches are handled.
    node = prev ? prev->next : list->first;
  }
  return KV_OK;
}

u32 KvListForEach(const KvList* list, KvListVisitFn visit, void* context) {
  if (!list || !visit) return KV_ERR_BAD_ARGUMENT;
  // The next pointer is read after the callback returns, so a callback must not remove the item it
  // is visiting. Its first nonzero result ends the walk and is returned.
  for (const KvListNode* node = list->first; node; node = node->next) {
    const u32 rv = visit(node->data, context);
    if (rv != 0) return rv;
  }
  return KV_OK;
}

// Steps by pointer identity, not by the compare callback: a null item starts at the head, and each
// returned pointer is passed back for the next one.
u32 KvListGetNext(const KvList* list, const void* item, void** pNext) {
  if (!list || !pNext) return KV_ERR_BAD_ARGUMENT;
  *pNext = nullptr;
  if (!list->first) return KV_ERR_LIST_END;
  if (!item) {
    *pNext = list->first->data;
    return KV_OK;
  }
  const KvListNode* node = list->first;
  while (node && node->data != item) node = node->next;
  if (!node) return KV_ERR_NOT_FOUND;
  if (!node->next) return KV_ERR_LIST_END;
  *pNext = node->next->data;
  return KV_OK;
}

// A failing generator is reported, never taken for a run of rejected draws.
u32 KvListNewHandle(const KvList* list, u32* pHandle) {
  if (!list || !pHandle) return KV_ERR_BAD_ARGUMENT;
  for (u32 tried = 0; tried < kMaxHandleCandidates; ++tried) {
    u8 draw[4] = {0, 0, 0, 0};
    const u32 rv = KvListRandBytes(draw, sizeof draw);
    if (rv != KV_OK) return rv;
    u32 candidate = 0;
    std::memcpy(&candidate, draw, sizeof candidate);
    // A draw of 0xAB000001 becomes handle 1. Zero and 0xFFFFFF are never given out, nor is a
    // handle an item already carries.
    candidate &= kHandleMask;
    if (candidate == 0 || candidate == kHandleMask || HandleInUse(list, candidate)) continue;
    *pHandle = candidate;
    return KV_OK;
  }
  return KV_ERR_NO_HANDLE;
}

}  // extern "C"
