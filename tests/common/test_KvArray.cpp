// Growable array: the growth rule's exact capacities, terminators, counts and
// removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvArray.h"

namespace {

// Checks a growable byte array through its append, remove, clear and release functions, comparing
// exact capacities, return codes and contents. The fixture gives each of its tests a newly
// initialised array and releases it afterwards; its helpers copy the content out and check the two
// zero bytes behind it. Size is in bytes while count follows the appends, so the two are checked
// separately. Comparing the buffer's address before and after an append shows whether it was
// reallocated.
class KvArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KvArrayInit(&array_), 0u); }
  // Takes the pointer's address because the release also sets it to null. GoogleTest runs this
  // even after a failed ASSERT in the test body, so an early exit still frees the array.
  void TearDown() override { KvArrayReleaseEx(&array_); }

  std::string Content() const {
    // The explicit length keeps zero bytes inside the content and leaves the terminators out.
    return std::string(reinterpret_cast<const char*>(KvArrayGetData(array_)),
                       KvArrayGetSize(array_));
  }
  // Reads the bytes at size and size + 1, so it needs an array that already has a buffer, as after
  // an append.
  bool Terminated() const {
    const u8* d = KvArrayGetData(array_);
    return d[array_->size] == 0 && d[array_->size + 1] == 0;
  }

  KvArray* array_ = nullptr;
};

TEST_F(KvArrayTest, SmallAppendGrowsTenfold) {
  ASSERT_EQ(KvArrayAppend(array_, "abc", 3), 0u);
  // Ten times the 3 appended bytes; this 30 also becomes the step for later growth.
  EXPECT_EQ(array_->capacity, 30u);
  EXPECT_EQ(KvArrayGetSize(array_), 3u);
  EXPECT_EQ(KvArrayGetCount(array_), 1u);
  EXPECT_TRUE(Terminated());
  // 3 + 25 + 2 fits in 30: no reallocation; 3 + 26 + 2 does not.
  const u8* before = KvArrayGetData(array_);
  std::string fill(25, 'x');
  ASSERT_EQ(KvArrayAppend(array_, fill.data(), 25), 0u);
  EXPECT_EQ(KvArrayGetData(array_), before);
  ASSERT_EQ(KvArrayAppend(array_, "y", 1), 0u);
  // 28 bytes, 1 more and 2 terminators need 31, so one step is added: 30 + 30.
  EXPECT_EQ(array_->capacity, 60u);  // the step stays 30
  EXPECT_EQ(Content(), "abc" + fill + "y");
  EXPECT_TRUE(Terminated());
}

TEST_F(KvArrayTest, LargeAppendsGrowByStepOrLength) {
  std::string big(5000, 'b');
  ASSERT_EQ(KvArrayAppend(array_, big.data(), 5000), 0u);
  // Ten times 5000 would pass the step's limit of 4096, but the append is longer than that, so the
  // capacity follows its length.
  EXPECT_EQ(array_->capacity, 5000u);
  ASSERT_EQ(KvArrayAppend(array_, "c", 1), 0u);
  EXPECT_EQ(array_->capacity, 5000u + 4096u);
  EXPECT_EQ(Content(), big + "c");
  EXPECT_TRUE(Terminated());
  KvArray* other = nullptr;
  ASSERT_EQ(KvArrayInit(&other), 0u);
  std::string mid(500, 'm');  // ten times 500 reaches 4096
  ASSERT_EQ(KvArrayAppend(other, mid.data(), 500), 0u);
  EXPECT_EQ(other->capacity, 4096u);
  KvArrayReleaseEx(&other);
  EXPECT_EQ(other, nullptr);
}

TEST_F(KvArrayTest, NullDataAppends) {
  ASSERT_EQ(KvArrayAppend(array_, "ab", 2), 0u);
  EXPECT_EQ(KvArrayAppend(array_, nullptr, 0), 0u);
  // The empty append added no bytes but still counted as an element.
  EXPECT_EQ(KvArrayGetCount(array_), 2u);
  EXPECT_EQ(Content(), "ab");
  EXPECT_EQ(KvArrayAppend(array_, nullptr, 1), 0xE0600007u);
  EXPECT_EQ(KvArrayAppend(nullptr, "a", 1), 0xE0600007u);
  KvArray* fresh = nullptr;
  ASSERT_EQ(KvArrayInit(&fresh), 0u);
  EXPECT_EQ(KvArrayAppend(fresh, nullptr, 0), 0u);  // a new array still terminates
  ASSERT_NE(KvArrayGetData(fresh), nullptr);
  EXPECT_EQ(KvArrayGetData(fresh)[0], 0);
  KvArrayReleaseEx(&fresh);
}

// Bytes taken from the array itself stay readable while it grows (under
// AddressSanitizer a read from the freed buffer would stop the test).
TEST_F(KvArrayTest, AppendOfItsOwnContent) {
  ASSERT_EQ(KvArrayAppend(array_, "abc", 3), 0u);
  std::string expected = "abc";
  for (int round = 0; round < 6; ++round) {
    // The source is the array's own buffer, which growth may replace, so the bytes must be copied
    // before the old buffer goes. The size doubles each round, from 3 to 192 after six.
    ASSERT_EQ(KvArrayAppend(array_, KvArrayGetData(array_), KvArrayGetSize(array_)), 0u);
    expected += expected;
  }
  EXPECT_EQ(Content(), expected);
  // The first append plus six rounds.
  EXPECT_EQ(KvArrayGetCount(array_), 7u);
  EXPECT_TRUE(Terminated());
  // And within the buffer, without growth: an element re-appended at the tail.
  const u32 capacity = array_->capacity;
  // Makes sure that 2 more bytes and the 2 terminators fit, so that the next append takes the path
  // without growth.
  ASSERT_LT(KvArrayGetSize(array_) + 2 + 2, capacity);
  ASSERT_EQ(KvArrayAppend(array_, KvArrayGetData(array_) + 1, 2), 0u);
  EXPECT_EQ(array_->capacity, capacity);
  EXPECT_EQ(Content(), expected + "bc");
}

TEST_F(KvArrayTest, RemoveData) {
  ASSERT_EQ(KvArrayAppend(array_, "abcdef", 6), 0u);
  // An offset equal to the size is refused even when nothing is to be removed; the next call
  // starts inside but would end at 7 of 6 bytes.
  EXPECT_EQ(KvArrayRemoveData(array_, 6, 0), 0xE0600007u);
  EXPECT_EQ(KvArrayRemoveData(array_, 5, 2), 0xE0600007u);
  ASSERT_EQ(KvArrayRemoveData(array_, 2, 2), 0u);
  EXPECT_EQ(Content(), "abef");
  EXPECT_EQ(KvArrayGetSize(array_), 4u);
  // Four bytes remain but the count is 0, so after a removal by byte range the count no longer
  // tells whether there is content.
  EXPECT_EQ(KvArrayGetCount(array_), 0u);
  EXPECT_TRUE(Terminated());
  EXPECT_EQ(KvArrayGetData(array_)[4 + 2 + 1], 0);  // the freed tail is zeroed
}

TEST_F(KvArrayTest, QueueOfElements) {
  const u32 elements[4] = {11, 22, 33, 44};
  for (u32 e : elements) ASSERT_EQ(KvArrayAppend(array_, &e, sizeof e), 0u);
  u32 head = 0;
  ASSERT_EQ(KvArrayRemoveHead(array_, &head, sizeof head), 0u);
  EXPECT_EQ(head, 11u);
  EXPECT_EQ(KvArrayGetCount(array_), 3u);
  EXPECT_EQ(KvArrayGetSize(array_), 12u);
  // With 11 gone, 22 sits at offset 0 and 33 at offset 4. The element is named by its address in
  // the buffer, not by its value.
  const u8* second = KvArrayGetData(array_) + 4;  // 33
  ASSERT_EQ(KvArrayRemoveElement(array_, second, 4), 0u);
  u32 rest[2];
  std::memcpy(rest, KvArrayGetData(array_), sizeof rest);
  EXPECT_EQ(rest[0], 22u);
  EXPECT_EQ(rest[1], 44u);
  EXPECT_EQ(KvArrayGetCount(array_), 2u);
  EXPECT_TRUE(Terminated());
  // Elements outside the content or reaching past it are refused.
  const u8* data = KvArrayGetData(array_);
  // Eight bytes remain: data + 8 is already the end, data + 6 would reach 10, and data - 1 lies
  // before the start.
  EXPECT_EQ(KvArrayRemoveElement(array_, data + 8, 4), 0xE0600007u);
  EXPECT_EQ(KvArrayRemoveElement(array_, data + 6, 4), 0xE0600007u);
  EXPECT_EQ(KvArrayRemoveElement(array_, data - 1, 1), 0xE0600007u);
  // Nine bytes are more than the 8 stored, and head holds only 4, so the refusal has to come
  // before any copy.
  EXPECT_EQ(KvArrayRemoveHead(array_, &head, 9), 0xE0600007u);
  EXPECT_EQ(KvArrayRemoveHead(nullptr, &head, 4), 0xE060001Cu);
  EXPECT_EQ(KvArrayRemoveElement(nullptr, data, 4), 0xE060001Cu);
}

TEST_F(KvArrayTest, EmptyQueue) {
  u32 head = 0;
  EXPECT_EQ(KvArrayRemoveHead(array_, &head, 4), 0xE0600008u);
  // The address is not in the array either, yet the answer is the code for an empty array, not the
  // one for a bad element.
  EXPECT_EQ(KvArrayRemoveElement(array_, &head, 4), 0xE0600008u);
}

TEST_F(KvArrayTest, ClearKeepsTheBuffer) {
  ASSERT_EQ(KvArrayAppend(array_, "abcdef", 6), 0u);
  const u8* before = KvArrayGetData(array_);
  ASSERT_EQ(KvArrayClear(array_), 0u);
  EXPECT_EQ(KvArrayGetSize(array_), 0u);
  EXPECT_EQ(KvArrayGetCount(array_), 0u);
  EXPECT_EQ(array_->capacity, 60u);
  ASSERT_EQ(KvArrayAppend(array_, "xy", 2), 0u);
  EXPECT_EQ(KvArrayGetData(array_), before);
  EXPECT_EQ(Content(), "xy");
  EXPECT_TRUE(Terminated());
  // This byte held 'e'. The new content and its terminators end at offset 3, so a zero here is not
  // one of theirs.
  EXPECT_EQ(KvArrayGetData(array_)[4], 0);  // old content wiped
}

TEST(KvArray, NullArguments) {
  EXPECT_EQ(KvArrayInit(nullptr), 0xE0600007u);
  EXPECT_EQ(KvArrayAssureInit(nullptr), 0xE0600007u);
  EXPECT_EQ(KvArrayClear(nullptr), 0xE0600007u);
  EXPECT_EQ(KvArrayGetData(nullptr), nullptr);
  EXPECT_EQ(KvArrayGetSize(nullptr), 0u);
  EXPECT_EQ(KvArrayGetCount(nullptr), 0u);
  EXPECT_EQ(KvArrayRelease(nullptr), 0u);
  EXPECT_EQ(KvArrayReleaseEx(nullptr), 0u);
  KvArray* array = nullptr;
  ASSERT_EQ(KvArrayAssureInit(&array), 0u);
  KvArray* same = array;
  // A second call on an initialised array succeeds and keeps it; replacing it would leak the first
  // one.
  ASSERT_EQ(KvArrayAssureInit(&array), 0u);
  EXPECT_EQ(array, same);
  KvArrayReleaseEx(&array);
}

}  // namespace
