// Flat TLV item lists in both header forms, the character search and $(name)
// references.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvTlvItem.h"

namespace {

using Bytes = std::vector<u8>;

// Items laid out by hand: tag and length in host order.
void PutWide(Bytes& b, u32 tag, const Bytes& value, u32 claimed = 0xFFFFFFFFu) {
  const u32 length = claimed == 0xFFFFFFFFu ? static_cast<u32>(value.size()) : claimed;
  const size_t at = b.size();
  b.resize(at + 8);
  std::memcpy(b.data() + at, &tag, 4);
  std::memcpy(b.data() + at + 4, &length, 4);
  b.insert(b.end(), value.begin(), value.end());
}
void PutNarrow(Bytes& b, u8 tag, const Bytes& value) {
  const u32 length = static_cast<u32>(value.size());
  b.push_back(tag);
  const size_t at = b.size();
  b.resize(at + 4);
  std::memcpy(b.data() + at, &length, 4);
  b.insert(b.end(), value.begin(), value.end());
}

// Takes a buffer from the make and set operations and frees it.
Bytes Take(u8* p, u32 len) {
  Bytes out(p, p + len);
  void* v = p;
  KvMemFree(&v);
  return out;
}

TEST(KvTlvItem, FindWalksItemsAndStopsAtTheEnd) {
  Bytes list;
  PutWide(list, 1, {0xA, 0xB});
  PutWide(list, 2, {0xC});
  EXPECT_EQ(KvTlvItemFind(list.data(), static_cast<u32>(list.size()), 2), list.data() + 10);
  EXPECT_EQ(KvTlvItemFind(list.data(), static_cast<u32>(list.size()), 1), list.data());
  EXPECT_EQ(KvTlvItemFind(list.data(), static_cast<u32>(list.size()), 3), nullptr);
  EXPECT_EQ(KvTlvItemFind(list.data(), 7, 1), nullptr);  // shorter than a header
  EXPECT_EQ(KvTlvItemFind(nullptr, 20, 1), nullptr);
  // A last item that claims more than remains is still found by its tag, and a
  // huge claimed length never moves the walk past the list.
  Bytes cut;
  PutWide(cut, 1, {0x1}, 0xFFFFFFF8u);
  PutWide(cut, 2, {0x2});
  EXPECT_EQ(KvTlvItemFind(cut.data(), static_cast<u32>(cut.size()), 1), cut.data());
  EXPECT_EQ(KvTlvItemFind(cut.data(), static_cast<u32>(cut.size()), 2), nullptr);

  Bytes narrow;
  PutNarrow(narrow, 7, {1, 2, 3});
  PutNarrow(narrow, 9, {});
  EXPECT_EQ(KvTlvItemFind8(narrow.data(), static_cast<u32>(narrow.size()), 9), narrow.data() + 8);
  EXPECT_EQ(KvTlvItemFind8(narrow.data(), 4, 7), nullptr);
}

TEST(KvTlvItem, MakeBothForms) {
  u8* item = nullptr;
  const Bytes value = {0xDE, 0xAD};
  ASSERT_EQ(KvTlvItemMake(0x01020304u, value.data(), 2, &item), 10u);
  Bytes expect;
  PutWide(expect, 0x01020304u, value);
  EXPECT_EQ(Take(item, 10), expect);
  ASSERT_EQ(KvTlvItemMake8(0x42, value.data(), 2, &item), 7u);
  Bytes expect8;
  PutNarrow(expect8, 0x42, value);
  EXPECT_EQ(Take(item, 7), expect8);
  // A length the size cannot hold builds nothing.
  EXPECT_EQ(KvTlvItemMake(1, value.data(), 0xFFFFFFFCu, &item), 0u);
  EXPECT_EQ(item, nullptr);
}

TEST(KvTlvItem, SetInsertsReplacesAndRemoves) {
  Bytes list;
  PutWide(list, 1, {1});
  PutWide(list, 2, {2, 2});
  PutWide(list, 3, {3});
  const u32 len = static_cast<u32>(list.size());
  u8* out = nullptr;
  const Bytes longer = {9, 9, 9};

  Bytes replaced;
  PutWide(replaced, 1, {1});
  PutWide(replaced, 2, longer);
  PutWide(replaced, 3, {3});
  u32 n = KvTlvItemSet(list.data(), len, 2, longer.data(), 3, &out);
  EXPECT_EQ(Take(out, n), replaced);  // keeps its place

  Bytes appended = list;
  PutWide(appended, 4, longer);
  n = KvTlvItemSet(list.data(), len, 4, longer.data(), 3, &out);
  EXPECT_EQ(Take(out, n), appended);

  Bytes removed;
  PutWide(removed, 1, {1});
  PutWide(removed, 3, {3});
  n = KvTlvItemSet(list.data(), len, 2, nullptr, 0, &out);
  EXPECT_EQ(Take(out, n), removed);

  // Removing the only item: an empty buffer in the wide form, none in the narrow.
  Bytes one;
  PutWide(one, 5, {5});
  n = KvTlvItemSet(one.data(), static_cast<u32>(one.size()), 5, longer.data(), 0, &out);
  EXPECT_EQ(n, 0u);
  ASSERT_NE(out, nullptr);
  Take(out, 0);
  Bytes one8;
  PutNarrow(one8, 5, {5});
  n = KvTlvItemSet8(one8.data(), static_cast<u32>(one8.size()), 5, nullptr, 0, &out);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out, nullptr);

  // No list and no value: nothing; no list and a value: the item alone.
  out = reinterpret_cast<u8*>(0x1);
  EXPECT_EQ(KvTlvItemSet(nullptr, 0, 1, nullptr, 0, &out), 0u);
  EXPECT_EQ(out, nullptr);
  n = KvTlvItemSet8(nullptr, 0, 6, longer.data(), 3, &out);
  Bytes alone;
  PutNarrow(alone, 6, longer);
  EXPECT_EQ(Take(out, n), alone);
  EXPECT_EQ(list.size(), len);  // input untouched
}

// An item whose length claims more than the list holds is replaced whole:
// the suffix is empty, never a wrapped length read past the list.
TEST(KvTlvItem, SetOnATruncatedLastItem) {
  Bytes list;
  PutWide(list, 1, {1});
  PutWide(list, 2, {2, 2}, 0x100u);
  u8* out = nullptr;
  const Bytes v = {7};
  const u32 n = KvTlvItemSet(list.data(), static_cast<u32>(list.size()), 2, v.data(), 1, &out);
  Bytes expect;
  PutWide(expect, 1, {1});
  PutWide(expect, 2, v);
  EXPECT_EQ(Take(out, n), expect);
}

TEST(KvTlvItem, StrFindChar) {
  const char* text = "a(b)c";
  EXPECT_EQ(KvStrFindChar(text, '('), text + 1);
  EXPECT_EQ(KvStrFindChar(text, 'z'), nullptr);
  EXPECT_EQ(KvStrFindChar(text, '\0'), nullptr);
  EXPECT_EQ(KvStrFindChar(nullptr, 'a'), nullptr);
}

TEST(KvTlvItem, MacroGetName) {
  struct Case {
    const char* text;
    u32 nameSize;
    u32 result;
    const char* name;  // what the buffer holds afterwards
  };
  const Case cases[] = {
      {"$(PIN)x", 3, 0, "PIN#####"}, {"$(PIN)", 8, 0, "PIN#####"}, {"$(PIN)x", 2, 0xE0600007u, "########"},
      {"$()", 8, 0, "########"},     {"$(a$b)", 8, 0xE0600007u, "########"},
      {"$(ab", 8, 0xE0600007u, "########"}, {"$(a(b)", 8, 0xE0600007u, "########"},
      {"(ab)", 8, 0xE0600007u, "########"},  {"$", 8, 0xE0600007u, "########"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    char name[8];
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(KvMacroGetName(k.text, name, k.nameSize), k.result);
    EXPECT_EQ(std::string(name, 8), k.name);
  }
  char name[4];
  EXPECT_EQ(KvMacroGetName(nullptr, name, 4), 0xE0600007u);
}

}  // namespace
