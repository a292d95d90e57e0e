// Runtime core: heap buffers, byte helpers, the output-buffer rule, atomics,
// random helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KvCore.h"

namespace {

TEST(KvCore, Version) {
  EXPECT_EQ(KvCommonVersionNumber(), 0x06040005u);
  EXPECT_STREQ(KvCommonVersion(), "6.4.0.5");
}

TEST(KvCore, MemCpyCases) {
  EXPECT_EQ(KvMemCpy(nullptr, 0, nullptr, 0), 0u);
  u8 dst[4] = {9, 9, 9, 9};
  const u8 src[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(KvMemCpy(dst, 4, src, 5), KV_ERR_BAD_LENGTH);
  // A refused copy does not leave the destination as it was: the nines are wiped over the whole
  // capacity. They are filled in again below so that the null source case shows its own wipe.
  EXPECT_EQ(KvMemCmpValue(dst, 0, 4), 0);
  std::fill(dst, dst + 4, 9);
  EXPECT_EQ(KvMemCpy(dst, 4, nullptr, 2), KV_ERR_FAILED);
  EXPECT_EQ(KvMemCmpValue(dst, 0, 4), 0);
  EXPECT_EQ(KvMemCpy(nullptr, 4, src, 2), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvMemCpy(dst, 4, src, 4), 0u);
  EXPECT_EQ(0, std::memcmp(dst, src, 4));
  // Overlapping copy moves.
  u8 overlap[6] = {1, 2, 3, 4, 5, 6};
  // A plain forward byte copy would smear the first byte and give 1, 1, 1, 1, 1, 1.
  EXPECT_EQ(KvMemCpy(overlap + 1, 5, overlap, 5), 0u);
  EXPECT_EQ(std::vector<u8>(overlap, overlap + 6), (std::vector<u8>{1, 1, 2, 3, 4, 5}));
}

TEST(KvCore, AllocFreeRealloc) {
  void* p = nullptr;
  EXPECT_EQ(KvMemAlloc(nullptr, nullptr, 4), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(KvMemAlloc(&p, "abcd", 4), 0u);
  EXPECT_EQ(0, std::memcmp(p, "abcd", 4));
  u32 capacity = 4;
  EXPECT_EQ(KvMemRealloc(&p, &capacity, 3), 0u);  // never shrinks
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(0, std::memcmp(p, "abcd", 4));
  EXPECT_EQ(KvMemRealloc(&p, &capacity, 64), 0u);
  EXPECT_EQ(capacity, 64u);
  // Growing does not carry the old content over: "abcd" is gone and all 64 bytes are zero. A
  // caller that still needs the data must save it first.
  EXPECT_EQ(KvMemCmpValue(p, 0, 64), 0);
  EXPECT_EQ(KvMemRealloc(&p, &capacity, 0), KV_ERR_BAD_ARGUMENT);
  KvMemFree(&p);
  EXPECT_EQ(p, nullptr);
  KvMemFree(&p);  // a second free is harmless
  ASSERT_EQ(KvMemAlloc(&p, nullptr, 16), 0u);
  EXPECT_EQ(KvMemCmpValue(p, 0, 16), 0);
  KvMemFree(&p);
  void* grown = nullptr;
  u32 growCap = 0;
  // A null pointer with capacity 0 is a valid start, so growing also serves as the first
  // allocation.
  EXPECT_EQ(KvMemRealloc(&grown, &growCap, 8), 0u);
  EXPECT_EQ(growCap, 8u);
  KvMemFree(&grown);
}

// wantLength is 6 in each case because the length reported for "hello" includes the NUL, whether
// or not the text was copied.
struct ReturnCase {
  const char* name;
  bool nullOut;
  u32 capacity;
  u32 wantResult;
  u32 wantLength;
};

TEST(KvCore, ReturnStringRule) {
  const ReturnCase cases[] = {
      {"short buffer", false, 5, KV_ERR_BUFFER_TOO_SMALL, 6},
      {"exact buffer", false, 6, 0, 6},
      {"length query", true, 0, 0, 6},
  };
  for (const auto& c : cases) {
    char out[8] = "zzzzzzz";
    // The length goes in as capacity and comes back as the size needed, so it is set anew for each
    // case.
    u32 len = c.capacity;
    EXPECT_EQ(KvGetReturnString("hello", 5, c.nullOut ? nullptr : out, &len), c.wantResult)
        << c.name;
    EXPECT_EQ(len, c.wantLength) << c.name;
    if (c.wantResult == 0 && !c.nullOut) {
      EXPECT_STREQ(out, "hello");
    }
    if (c.wantResult != 0) {
      EXPECT_STREQ(out, "zzzzzzz") << "nothing copied: " << c.name;
    }
  }
  EXPECT_EQ(KvGetReturnString("x", 1, nullptr, nullptr), KV_ERR_BAD_ARGUMENT);
}

TEST(KvCore, ReturnCountCountsElements) {
  const u64 src[3] = {1, 2, 3};
  u64 out[3] = {};
  u32 count = 2;
  // Capacity and result are in elements, with the element size as the last argument. Room for 2 of
  // 3 elements is refused and count becomes 3, which is why the next call succeeds without setting
  // it again.
  EXPECT_EQ(KvGetReturnCount(src, 3, out, &count, 8), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(KvGetReturnCount(src, 3, out, &count, 8), 0u);
  EXPECT_EQ(out[2], 3u);
  u8 bytes[2];
  u32 len = 2;
  EXPECT_EQ(KvGetReturnData("ab", 2, bytes, &len), 0u);
  EXPECT_EQ(KvGetReturnData("ab", 2, bytes, nullptr), KV_ERR_BAD_ARGUMENT);
}

TEST(KvCore, EndianConvert) {
  u8 odd[5] = {1, 2, 3, 4, 5};
  // Five bytes are not a whole number of 2-byte words, so nothing is swapped and the result is
  // null. Success returns the position after the converted bytes, while width 1 has nothing to
  // swap and returns the start.
  EXPECT_EQ(KvEndianConvert(odd, 2, 5), nullptr);
  EXPECT_EQ(std::vector<u8>(odd, odd + 5), (std::vector<u8>{1, 2, 3, 4, 5}));
  u8 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(KvEndianConvert(words, 4, 8), words + 8);
  EXPECT_EQ(std::vector<u8>(words, words + 8), (std::vector<u8>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(KvEndianConvert(words, 1, 8), words);
  EXPECT_EQ(KvEndianConvert(nullptr, 2, 8), nullptr);
  EXPECT_EQ(KvEndianConvert(words, 0, 8), nullptr);
}

TEST(KvCore, ByteHelpers) {
  u8 a[4] = {1, 2, 3, 4};
  KvMemRev(a, 4);
  EXPECT_EQ(std::vector<u8>(a, a + 4), (std::vector<u8>{4, 3, 2, 1}));
  u8 b[4];
  KvMemRevCpy(a, b, 4);
  EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{1, 2, 3, 4}));
  // The result goes into the second buffer: 4^1, 3^2, 2^3 and 1^4 give 5, 1, 1, 5. Inverting the
  // first byte then turns 0x05 into 0xFA.
  KvMemXor(a, b, 4);
  EXPECT_EQ(std::vector<u8>(b, b + 4), (std::vector<u8>{5, 1, 1, 5}));
  KvMemNeg(b, 1);
  EXPECT_EQ(b[0], 0xFA);
  EXPECT_EQ(KvMemCmpValue(nullptr, 0, 4), -1);
  // An empty range matches any value, although a holds no 7.
  EXPECT_EQ(KvMemCmpValue(a, 7, 0), 0);
  KvMemSafeClear(a, 4);
  EXPECT_EQ(KvMemCmpValue(a, 0, 4), 0);
  char dst[16];
  KvStringReplaceChar("a/b\\c", dst);
  EXPECT_STREQ(dst, "aAbAc");
  KvStringReplaceChar("", dst);
  EXPECT_STREQ(dst, "");
}

TEST(KvCore, Atomics) {
  u32 word = 2;
  // CAS32 answers whether it swapped, while CASVal32 returns the value found, so there success
  // means the result equals the expected value.
  EXPECT_EQ(KvAtomicCAS32(&word, 1, 5), 0u);
  EXPECT_EQ(word, 2u);
  EXPECT_EQ(KvAtomicCASVal32(&word, 2, 5), 2u);
  EXPECT_EQ(word, 5u);
  EXPECT_EQ(KvAtomicCASVal32(&word, 2, 7), 5u);
  // Add and subtract return the value before the change: 5 + 3 returns 5, then 8 - 8 returns 8 and
  // leaves 0.
  EXPECT_EQ(KvAtomicAdd32(&word, 3), 5u);
  EXPECT_EQ(KvAtomicSub32(&word, 8), 8u);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(KvAtomicAdd32(nullptr, 1), 0u);
  u32 lock = 0;
  EXPECT_EQ(KvAtomicGetLock(&lock), 1u);
  EXPECT_EQ(KvAtomicReleaseLock(&lock), 1u);
  EXPECT_EQ(KvAtomicReleaseLock(&lock), 0u);
}

TEST(KvCore, RandCountIsAPermutation) {
  // The values are 1 to count stored in bytes, so 255 is the largest count that fits. The extra
  // 0xEE byte at the end shows a write past count.
  for (u32 count : {1u, 2u, 7u, 255u}) {
    std::vector<u8> buf(count + 1, 0xEE);
    KvGetRandCount(buf.data(), count);
    std::vector<u8> sorted(buf.begin(), buf.begin() + count);
    std::sort(sorted.begin(), sorted.end());
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(sorted[i], i + 1) << "count " << count;
    EXPECT_EQ(buf[count], 0xEE) << "no write past count";
  }
  u8 untouched = 0xEE;
  KvGetRandCount(&untouched, 0);
  EXPECT_EQ(untouched, 0xEE);
}

TEST(KvCore, RandNoZeroHasNoZeroByte) {
  // Plain random bytes would hold about 16 zeros in 4096, so a missing exclusion of zero would
  // almost surely show.
  std::vector<u8> buf(4096);
  KvGetRandNoZero(buf.data(), static_cast<u32>(buf.size()));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 0);
}

}  // namespace
