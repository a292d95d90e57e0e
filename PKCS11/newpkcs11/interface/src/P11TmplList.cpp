// The doubly linked list under templates and session lists.
#include <cstdlib>

#include "P11Tmpl.h"

extern "C" {

// Links plain data pointers into a list that is known by its first node. Insert and remove return
// the head, which may have changed, so callers must store it. A null from insert means the
// allocation failed and the list is unchanged. Data is never copied, and is freed only through the
// callback passed in.
P11List* P11ListInsert(P11List* head, void* data, P11ListCompare compare) {
  auto* node = static_cast<P11List*>(std::calloc(1, sizeof(P11List)));
  if (node == nullptr) return nullptr;
  node->data = data;
  if (head == nullptr) return node;
  if (compare == nullptr) {
    node->next = head;
    head->prev = node;
    return node;
  }
  // Before the first element that sorts after the new one: equal elements
  // keep their insertion order.
  P11List* at = head;
  // Trails one node behind, so the tail is at hand when nothing sorts after the new element.
  P11List* last = head;
  for (; at != nullptr; last = at, at = at->next) {
    if (compare(data, at->data) < 0) break;
  }
  if (at == nullptr) {
    last->next = node;
    node->prev = last;
    return head;
  }
  node->next = at;
  node->prev = at->prev;
  if (at->prev != nullptr) at->prev->next = node;
  at->prev = node;
  return at == head ? node : head;
}

P11List* P11ListFind(P11List* head, const void* key, P11ListCompare compare) {
  if (key == nullptr || compare == nullptr) return nullptr;
  for (P11List* at = head; at != nullptr; at = at->next) {
    if (compare(key, at->data) == 0) return at;
  }
  return nullptr;
}

// A null result means the list is now empty. Without a callback the data outlives its node.
P11List* P11ListRemove(P11List* node, P11ListFreeData freeData) {
  if (node == nullptr) return nullptr;
  P11List* prev = node->prev;
  P11List* next = node->next;
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (freeData != nullptr) freeData(node->data);
  std::free(node);
  if (prev == nullptr) return next;
  while (prev->prev != nullptr) prev = prev->prev;
  return prev;
}

// Frees from the given node to the end; nodes before it survive as a shorter, properly ended list.
void P11ListFree(P11List* node, P11ListFreeData freeData) {
  if (node != nullptr && node->prev != nullptr) node->prev->next = nullptr;
  while (node != nullptr) {
    P11List* next = node->next;
    if (freeData != nullptr) freeData(node->data);
    std::free(node);
    node = next;
  }
}

}  // extern "C"
