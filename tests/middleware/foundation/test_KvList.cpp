// Handle lists: storing through the owner's callbacks, ordered insertion,
// replacement, removal, iteration, and random handles with collisions forced
// through the random-source seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "KvList.h"
#include "KvListTestSeam.h"

namespace {

// CompareValue looks at value alone, so serial is what tells equal items apart and shows which
// copy was kept or released.
struct Item {
  u32 handle;  // low 24 bits: the handle; the owner keeps a type above them
  int value;
  int serial;
};

std::vector<int> g_freed;  // serials in the order the free callback saw them
bool g_cloneFails = false;

// The copy comes from malloc to match the free in FreeItem. With g_cloneFails set, the null answer
// is what the list must turn into 0xE0600002.
void* CloneItem(const void* item) {
  if (g_cloneFails) return nullptr;
  void* copy = std::malloc(sizeof(Item));
  if (copy) std::memcpy(copy, item, sizeof(Item));
  return copy;
}
// The serial is recorded before the memory is released, since it can't be read afterwards.
void FreeItem(void* item) {
  g_freed.push_back(static_cast<Item*>(item)->serial);
  std::free(item);
}
// Zero means a match and the sign gives ascending order. The subtraction relies on the small
// values used here; operands far apart would overflow.
s32 CompareValue(const void* item, const void* key) {
  return static_cast<const Item*>(item)->value - static_cast<const Item*>(key)->value;
}

class KvListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed.clear();
    g_cloneFails = false;
    ASSERT_EQ(KvListCreate(&list_, CloneItem, FreeItem, CompareValue), 0u);
  }
  void TearDown() override {
    // A test that destroys the list itself must set list_ to null, or it would be destroyed a
    // second time here.
    if (list_) {
      EXPECT_EQ(KvListDestroy(list_), 0u);
    }
    // The random source outlives the fixture, so it is reset here to keep a scripted one out of
    // later tests.
    KvListSetRandSource(nullptr);
  }

  // Follows the node links directly, so the checks on order don't depend on the list's own
  // iteration functions.
  std::vector<int> Values() const {
    std::vector<int> out;
    for (const KvListNode* n = list_->first; n; n = n->next)
      out.push_back(static_cast<const Item*>(n->data)->value);
    return out;
  }
  std::vector<int> Serials() const {
    std::vector<int> out;
    for (const KvListNode* n = list_->first; n; n = n->next)
      out.push_back(static_cast<const Item*>(n->data)->serial);
    return out;
  }
  // The item is a local that dies on return; this works only because the fixture's list stores a
  // clone of it.
  u32 Push(int value, int serial, u32 handle = 0) {
    const Item item{handle, value, serial};
    return KvListPushBack(list_, &item);
  }

  KvList* list_ = nullptr;
};

TEST_F(KvListTest, EmptyListFindAndIteration) {
  const Item key{0, 1, 0};
  void* found = &found;
  EXPECT_EQ(KvListFind(list_, &key, &found), 0xE0600008u);
  // Starts as a non-null pointer to itself, so the null seen after the call proves that the call
  // wrote it.
  void* next = &next;
  EXPECT_EQ(KvListGetNext(list_, nullptr, &next), 0xE060000Du);
  EXPECT_EQ(next, nullptr);  // cleared first
  EXPECT_EQ(KvListRemove(list_, &key), 0xE0600008u);
}

TEST_F(KvListTest, IterationByItemPointer) {
  for (int v : {10, 20, 30}) ASSERT_EQ(Push(v, v), 0u);
  std::vector<int> seen;
  // Null starts the walk. The same variable is then both the previous item and the output, so each
  // call moves on from the last answer.
  void* item = nullptr;
  u32 rv;
  while ((rv = KvListGetNext(list_, item, &item)) == 0u) seen.push_back(static_cast<Item*>(item)->value);
  EXPECT_EQ(rv, 0xE060000Du);  // the last item ends the walk
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
  // An equal item that is not stored is not found: iteration goes by pointer.
  const Item outsider{0, 20, 0};
  void* next = nullptr;
  EXPECT_EQ(KvListGetNext(list_, &outsider, &next), 0xE0600008u);
  EXPECT_EQ(list_->count, 3u);
}

TEST_F(KvListTest, InsertSortedKeepsEqualItemsInArrivalOrder) {
  int serial = 0;
  // Serials 1 to 6 follow this order: the two 2s arrive as 3 and 4, the two 3s as 1 and 6, and
  // each pair must keep that order.
  for (int v : {3, 1, 2, 2, 0, 3}) {
    const Item item{0, v, ++serial};
    ASSERT_EQ(KvListInsertSorted(list_, &item), 0u);
  }
  EXPECT_EQ(Values(), (std::vector<int>{0, 1, 2, 2, 3, 3}));
  EXPECT_EQ(Serials(), (std::vector<int>{5, 2, 3, 4, 1, 6}));
  EXPECT_EQ(list_->count, 6u);
}

TEST_F(KvListTest, InsertSortedWithoutCompareGoesToTheFront) {
  KvList* plain = nullptr;
  ASSERT_EQ(KvListCreate(&plain, nullptr, nullptr, nullptr), 0u);
  // With neither a clone nor a free callback the list holds these addresses themselves, so both
  // variables must outlive it.
  int a = 1, b = 2;
  ASSERT_EQ(KvListInsertSorted(plain, &a), 0u);
  ASSERT_EQ(KvListInsertSorted(plain, &b), 0u);
  EXPECT_EQ(plain->first->data, &b);
  EXPECT_EQ(plain->first->next->data, &a);
  // Without a compare callback a key matches only the same pointer.
  int equal = 1;
  void* found = nullptr;
  EXPECT_EQ(KvListFind(plain, &equal, &found), 0xE0600008u);
  EXPECT_EQ(KvListFind(plain, &a, &found), 0u);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(KvListDestroy(plain), 0u);
}

TEST_F(KvListTest, RemoveIfWithNullKeyEmptiesTheList) {
  for (int v : {1, 2, 3, 4}) ASSERT_EQ(Push(v, v), 0u);
  // A null key matches every item, even with no predicate given.
  EXPECT_EQ(KvListRemoveIf(list_, nullptr, nullptr), 0u);
  EXPECT_EQ(list_->count, 0u);
  EXPECT_EQ(list_->first, nullptr);
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(KvListTest, RemoveIfTakesEveryMatchWithAdjacentOnes) {
  // The serial is the count before the push plus one, so the 5s get 1, 2, 4 and 6. The neighbours
  // 1 and 2 would show a walk that skips the node after a removed one.
  for (int v : {5, 5, 1, 5, 2, 5}) ASSERT_EQ(Push(v, static_cast<int>(list_->count) + 1), 0u);
  const Item key{0, 5, 0};
  EXPECT_EQ(KvListRemoveIf(list_, &key, nullptr), 0u);
  EXPECT_EQ(Values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(g_freed, (std::vector<int>{1, 2, 4, 6}));
  // A predicate of the caller's own replaces the compare callback.
  auto below3 = [](const void* item, const void*) -> s32 {
    return static_cast<const Item*>(item)->value < 3 ? 0 : 1;
  };
  EXPECT_EQ(KvListRemoveIf(list_, &key, below3), 0u);
  EXPECT_EQ(list_->count, 0u);
}

TEST_F(KvListTest, FailingCloneLeavesTheListUnchanged) {
  ASSERT_EQ(Push(1, 1), 0u);
  g_cloneFails = true;
  const Item item{0, 2, 2};
  EXPECT_EQ(KvListPushFront(list_, &item), 0xE0600002u);
  EXPECT_EQ(KvListPushBack(list_, &item), 0xE0600002u);
  EXPECT_EQ(KvListInsertSorted(list_, &item), 0xE0600002u);
  // Value 2 is not stored, so this call takes the append path, and it must fail like the inserts
  // above.
  EXPECT_EQ(KvListReplaceOrAppend(list_, &item), 0xE0600002u);
  EXPECT_EQ(list_->count, 1u);
  EXPECT_EQ(Values(), (std::vector<int>{1}));
  EXPECT_TRUE(g_freed.empty());
}

TEST_F(KvListTest, ReplaceOrAppendAndMerge) {
  for (int v : {1, 2, 3}) ASSERT_EQ(Push(v, v), 0u);
  const Item replacement{0, 2, 20};
  ASSERT_EQ(KvListReplaceOrAppend(list_, &replacement), 0u);
  EXPECT_EQ(Serials(), (std::vector<int>{1, 20, 3}));  // in place
  EXPECT_EQ(g_freed, (std::vector<int>{2}));
  const Item fresh{0, 9, 9};
  ASSERT_EQ(KvListReplaceOrAppend(list_, &fresh), 0u);
  EXPECT_EQ(Values(), (std::vector<int>{1, 2, 3, 9}));

  KvList* source = nullptr;
  ASSERT_EQ(KvListCreate(&source, CloneItem, FreeItem, CompareValue), 0u);
  for (const Item& it : {Item{0, 3, 30}, Item{0, 7, 70}, Item{0, 1, 10}})
    ASSERT_EQ(KvListPushBack(source, &it), 0u);
  ASSERT_EQ(KvListMerge(source, list_), 0u);
  // Before the merge the serials are 1, 20, 3, 9. Source values 3 and 1 replace their equals in
  // place as 30 and 10, and 7 has no equal, so 70 goes to the end.
  EXPECT_EQ(Serials(), (std::vector<int>{10, 20, 30, 9, 70}));
  EXPECT_EQ(source->count, 3u);  // the source stays as it was
  EXPECT_EQ(KvListMerge(list_, list_), 0u);
  EXPECT_EQ(list_->count, 5u);
  EXPECT_EQ(KvListDestroy(source), 0u);
}

// Without a clone callback the list stores the caller's pointer: replacing an
// item by itself must not release it and keep the released pointer.
TEST(KvListNoClone, ReplacingAStoredItemByItselfKeepsIt) {
  // This test runs without the fixture, so it must clear the shared record itself.
  g_freed.clear();
  KvList* list = nullptr;
  ASSERT_EQ(KvListCreate(&list, nullptr, FreeItem, CompareValue), 0u);
  auto* item = static_cast<Item*>(std::malloc(sizeof(Item)));
  *item = Item{0, 4, 4};
  // From here the list owns the allocation: KvListDestroy releases it through FreeItem, so the
  // test must not free it.
  ASSERT_EQ(KvListPushBack(list, item), 0u);
  EXPECT_EQ(KvListReplaceOrAppend(list, item), 0u);
  EXPECT_TRUE(g_freed.empty());
  EXPECT_EQ(static_cast<Item*>(list->first->data)->value, 4);  // ASan: no use after free
  EXPECT_EQ(KvListDestroy(list), 0u);
  EXPECT_EQ(g_freed, (std::vector<int>{4}));
}

TEST_F(KvListTest, ForEachStopsAtTheFirstNonZeroAnswer) {
  for (int v : {1, 2, 3}) ASSERT_EQ(Push(v, v), 0u);
  std::vector<int> seen;
  // An answer of 0 continues the walk. The 0x55 returned for value 2 ends it and comes back from
  // KvListForEach, so 3 is not visited.
  auto visit = [](void* item, void* ctx) -> u32 {
    auto* out = static_cast<std::vector<int>*>(ctx);
    out->push_back(static_cast<Item*>(item)->value);
    return static_cast<Item*>(item)->value == 2 ? 0x55u : 0u;
  };
  EXPECT_EQ(KvListForEach(list_, visit, &seen), 0x55u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(KvListForEach(list_, nullptr, &seen), 0xE0600007u);
}

TEST_F(KvListTest, DestroyReleasesFirstToLast) {
  for (int v : {3, 1, 2}) ASSERT_EQ(Push(v, v), 0u);
  EXPECT_EQ(KvListDestroy(list_), 0u);
  // Keeps TearDown from destroying the list again.
  list_ = nullptr;
  EXPECT_EQ(g_freed, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(KvListDestroy(nullptr), 0xE0600007u);
}

TEST_F(KvListTest, NullArguments) {
  const Item item{0, 1, 1};
  void* out = nullptr;
  u32 handle = 0;
  EXPECT_EQ(KvListCreate(nullptr, nullptr, nullptr, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListPushFront(nullptr, &item), 0xE0600007u);
  EXPECT_EQ(KvListPushBack(list_, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListFind(list_, &item, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListMerge(nullptr, list_), 0xE0600007u);
  EXPECT_EQ(KvListGetNext(list_, nullptr, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListRemoveIf(nullptr, nullptr, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListNewHandle(list_, nullptr), 0xE0600007u);
  EXPECT_EQ(KvListNewHandle(nullptr, &handle), 0xE0600007u);
  (void)out;
}

// Draws handed out by the seam, four bytes each in host order.
std::deque<u32> g_draws;
u32 g_drawCount = 0;
// Hands out the scripted draws in order and counts every call, so a test can tell how many
// candidates were tried.
u32 ScriptedSource(u8* out, u32 len) {
  EXPECT_EQ(len, 4u);
  ++g_drawCount;
  u32 v = 0x00000042u;  // a stored handle once the script has run out
  if (!g_draws.empty()) {
    v = g_draws.front();
    g_draws.pop_front();
  }
  std::memcpy(out, &v, 4);
  return 0;
}

TEST_F(KvListTest, NewHandleRejectsReservedAndStoredValues) {
  ASSERT_EQ(Push(1, 1, 0x01000042u), 0u);  // owner bits above the handle
  ASSERT_EQ(Push(2, 2, 0x00ABCDEFu), 0u);
  g_drawCount = 0;
  // Only the low 24 bits count. The first two draws reduce to 0 and the next two to 0xFFFFFF, both
  // reserved; then 0x42 comes twice and 0xABCDEF once, all stored. The eighth, 0x99123456, gives
  // 0x123456.
  g_draws = {0x00000000u, 0xFF000000u, 0x00FFFFFFu, 0x7FFFFFFFu,
             0x00000042u, 0xAB000042u, 0x00ABCDEFu, 0x99123456u};
  KvListSetRandSource(ScriptedSource);
  u32 handle = 0;
  ASSERT_EQ(KvListNewHandle(list_, &handle), 0u);
  EXPECT_EQ(handle, 0x123456u);
  EXPECT_EQ(g_drawCount, 8u);
  EXPECT_EQ(list_->count, 2u);  // the list itself is not changed
}

TEST_F(KvListTest, NewHandleGivesUpAfterTheCandidateLimit) {
  ASSERT_EQ(Push(1, 1, 0x42u), 0u);
  // With the script empty, ScriptedSource answers 0x42 each time, which is the one stored handle.
  g_draws.clear();
  g_drawCount = 0;
  KvListSetRandSource(ScriptedSource);  // always the stored handle
  // A recognisable start value shows that a failed call leaves the output alone.
  u32 handle = 0x77u;
  EXPECT_EQ(KvListNewHandle(list_, &handle), 0xE0600000u);
  // The limit is 15,728,640 draws, so this test makes that many calls to the source.
  EXPECT_EQ(g_drawCount, 0xF00000u);
  EXPECT_EQ(handle, 0x77u);
}

TEST_F(KvListTest, NewHandleReportsAFailingGenerator) {
  // The generator's own error code must come back unchanged, not the code for running out of
  // candidates.
  KvListSetRandSource([](u8*, u32) -> u32 { return 0xE0600018u; });
  u32 handle = 0x77u;
  EXPECT_EQ(KvListNewHandle(list_, &handle), 0xE0600018u);
  EXPECT_EQ(handle, 0x77u);
}

TEST_F(KvListTest, HandlesFromTheLibraryGeneratorStayUnique) {
  std::set<u32> seen;
  for (int i = 0; i < 500; ++i) {
    u32 handle = 0;
    ASSERT_EQ(KvListNewHandle(list_, &handle), 0u);
    EXPECT_GE(handle, 1u);
    // 0 and 0xFFFFFF are reserved, which leaves 1 to 0xFFFFFE.
    EXPECT_LE(handle, 0xFFFFFEu);
    EXPECT_TRUE(seen.insert(handle).second);
    // Storing each handle makes it taken for the next round. The 5 above the low 24 bits stands
    // for the owner's type and must not hide the match.
    ASSERT_EQ(Push(i, i, 0x05000000u | handle), 0u);
  }
}

}  // namespace
