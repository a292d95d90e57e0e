// The list under templates: head insertion, sorted insertion after equal
// elements, removal returning the new head.
#include <gtest/gtest.h>

#include <vector>

#include "P11Tmpl.h"

namespace {

// Runs the doubly linked list with the tests' own local ints as elements. The comparator, which
// must be given for a sorted insert, orders the items and also finds them; a null one means
// insertion at the head. Insert and remove return the head, which may have changed, so each result
// is stored before the next call.
int CompareInt(const void* item, const void* element) {
  return *static_cast<const int*>(item) - *static_cast<const int*>(element);
}

std::vector<int> Values(const P11List* head) {
  std::vector<int> out;
  const P11List* prev = nullptr;
  for (const P11List* at = head; at != nullptr; prev = at, at = at->next) {
    // Checks the back link of every node, so each comparison of values also proves that prev was
    // kept right.
    EXPECT_EQ(at->prev, prev);
    out.push_back(*static_cast<const int*>(at->data));
  }
  return out;
}

TEST(P11List, HeadInsertionPutsNewestFirst) {
  int a = 1, b = 2, c = 3;
  P11List* head = P11ListInsert(nullptr, &a, nullptr);
  head = P11ListInsert(head, &b, nullptr);
  head = P11ListInsert(head, &c, nullptr);
  EXPECT_EQ(Values(head), (std::vector<int>{3, 2, 1}));
  P11ListFree(head, nullptr);
}

TEST(P11List, SortedInsertionPlacesEqualKeysAfterExistingOnes) {
  int v[] = {5, 1, 5, 3, 9, 5};
  P11List* head = nullptr;
  for (int& x : v) head = P11ListInsert(head, &x, CompareInt);
  EXPECT_EQ(Values(head), (std::vector<int>{1, 3, 5, 5, 5, 9}));
  // The three fives in the order they were inserted.
  P11List* at = P11ListFind(head, &v[0], CompareInt);
  ASSERT_NE(at, nullptr);
  // Compares addresses, since the equal values could not tell the three fives apart; the search
  // must stop at the first.
  EXPECT_EQ(at->data, &v[0]);
  EXPECT_EQ(at->next->data, &v[2]);
  EXPECT_EQ(at->next->next->data, &v[5]);
  P11ListFree(head, nullptr);
}

TEST(P11List, RemovalReturnsTheHeadOfWhatRemains) {
  int v[] = {1, 2, 3};
  P11List* head = nullptr;
  for (int& x : v) head = P11ListInsert(head, &x, CompareInt);
  int key = 2;
  // Removal is given only the node, not the head, yet must return the head, here still the 1.
  head = P11ListRemove(P11ListFind(head, &key, CompareInt), nullptr);  // middle
  EXPECT_EQ(Values(head), (std::vector<int>{1, 3}));
  head = P11ListRemove(head, nullptr);  // the head: its successor
  EXPECT_EQ(Values(head), (std::vector<int>{3}));
  head = P11ListRemove(head, nullptr);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(P11ListFind(nullptr, &key, CompareInt), nullptr);
  EXPECT_EQ(P11ListFind(head, nullptr, CompareInt), nullptr);
}

}  // namespace
