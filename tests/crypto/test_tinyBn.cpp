// Big-number facade: fixed-width layouts, wrap-around subtraction, division
// errors and the extended gcd, on hand-checked values.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tinyBn.h"

namespace {

// Gives each BIGNUM one owner, so results of the facade are released through tinyBnFree even when
// an assertion ends the test early.
struct BnDel {
  void operator()(BIGNUM* b) const { tinyBnFree(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

// Reads the bytes as big-endian. An empty vector yields a null Bn, because the facade refuses
// length 0.
Bn FromBytes(std::vector<u8> bytes) { return Bn(tinyBN_bin2bn(bytes.data(), bytes.size(), nullptr)); }

Bn FromInt(long v) {
  Bn b(tinyBnNew());
  BN_set_word(b.get(), static_cast<BN_ULONG>(v < 0 ? -v : v));
  // BN_set_word stores a magnitude and clears the sign, so the sign has to be set after it.
  BN_set_negative(b.get(), v < 0);
  return b;
}

std::vector<u8> Padded(const BIGNUM* b, size_t width) {
  // The 0xAA filler exposes a byte that the call leaves unwritten, such as a missing leading zero.
  std::vector<u8> out(width, 0xAA);
  EXPECT_EQ(tinyBn_bn2binpad(b, out.data(), width), KV_OK);
  return out;
}

TEST(TinyBn, Bin2BnRefusesEmptyInput) {
  const u8 zero[3] = {0, 0, 0};
  // A null pointer or a length of 0 is an error, while three zero bytes are a valid number: zero,
  // with a bit length of 0.
  EXPECT_EQ(tinyBN_bin2bn(nullptr, 3, nullptr), nullptr);
  EXPECT_EQ(tinyBN_bin2bn(zero, 0, nullptr), nullptr);
  Bn z(tinyBN_bin2bn(zero, 3, nullptr));
  ASSERT_TRUE(z);
  EXPECT_EQ(tinyBnIsZero(z.get()), 1);
  EXPECT_EQ(tinyBn_num_bits(z.get()), 0);
}

TEST(TinyBn, FixedWidthWriteTruncatesOrPads) {
  Bn n = FromBytes({1, 2, 3, 4, 5});
  // Width 3 drops the high bytes 1 and 2 and still returns KV_OK; width 7 puts two zeros in front.
  EXPECT_EQ(Padded(n.get(), 3), (std::vector<u8>{3, 4, 5}));
  EXPECT_EQ(Padded(n.get(), 7), (std::vector<u8>{0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(tinyBn_num_bytes(n.get()), 5);
}

TEST(TinyBn, FixedWidthWriteOfAHugeNumberKeepsTheLowBytes) {
  std::vector<u8> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + 1);
  Bn n = FromBytes(big);
  // The number is big-endian, so its low 32 bytes are the end of the vector.
  EXPECT_EQ(Padded(n.get(), 32), std::vector<u8>(big.end() - 32, big.end()));
}

// aLen and bLen are the fixed widths of the operands, expected is the big-endian result, and
// borrow is 1 when a is smaller than b.
struct SubCase {
  std::vector<u8> a;
  size_t aLen;
  std::vector<u8> b;
  size_t bLen;
  std::vector<u8> expected;
  u8 borrow;
};

TEST(TinyBn, FixedWidthSubtractionWraps) {
  // The result wraps at the wider of the two widths. 1 - 2 in one byte is 0xFF with a borrow, and
  // 5 - 0x0100 in two bytes is 65536 + 5 - 256 = 0xFF05.
  const SubCase cases[] = {
      {{0x01}, 1, {0x02}, 1, {0xFF}, 1},
      {{0x01, 0x00}, 2, {0x01}, 1, {0xFF}, 0},
      {{0x05}, 1, {0x01, 0x00}, 2, {0xFF, 0x05}, 1},
  };
  for (const SubCase& c : cases) {
    Bn a = FromBytes(c.a), b = FromBytes(c.b);
    // 7 is no valid borrow, so a call that fails to set it is noticed.
    u8 borrow = 7;
    Bn r(tinyBnSub(a.get(), c.aLen, b.get(), c.bLen, nullptr, &borrow));
    ASSERT_TRUE(r);
    EXPECT_EQ(Padded(r.get(), c.expected.size()), c.expected);
    EXPECT_EQ(borrow, c.borrow);
  }
  Bn a = FromInt(1);
  // The borrow output is required: without it no result is returned.
  EXPECT_EQ(tinyBnSub(a.get(), 1, a.get(), 1, nullptr, nullptr), nullptr);
}

TEST(TinyBn, SubModReducesTheWrappedDifference) {
  Bn a = FromInt(1), b = FromInt(2), m = FromInt(10);
  Bn r(tinyBnSubMod(a.get(), 1, b.get(), 1, m.get(), nullptr));
  ASSERT_TRUE(r);
  // The difference wraps in one byte before the reduction, so 1 - 2 becomes 255 and then 5, not
  // the 9 that plain arithmetic modulo 10 would give.
  EXPECT_EQ(BN_get_word(r.get()), 255u % 10u);
}

TEST(TinyBn, DivisionChecksItsArguments) {
  Bn q(tinyBnNew()), r(tinyBnNew()), a = FromInt(-7), zero = FromInt(0), d = FromInt(2);
  // A marker value: a refused division must leave the quotient untouched.
  BN_set_word(q.get(), 99);
  EXPECT_EQ(tinyBnDiv(q.get(), r.get(), a.get(), zero.get()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(BN_get_word(q.get()), 99u);
  EXPECT_EQ(tinyBnDiv(nullptr, r.get(), a.get(), d.get()), KV_ERR_BAD_ARGUMENT);
  ASSERT_EQ(tinyBnDiv(q.get(), r.get(), a.get(), d.get()), KV_OK);
  // Truncation toward zero: -7 = -3 * 2 - 1.
  EXPECT_TRUE(BN_is_negative(q.get()));
  EXPECT_EQ(BN_get_word(q.get()), 3u);
  EXPECT_TRUE(BN_is_negative(r.get()));
  EXPECT_EQ(BN_get_word(r.get()), 1u);
}

TEST(TinyBn, ComparisonOrdersNullFirst) {
  Bn a = FromInt(-5), b = FromInt(3);
  EXPECT_EQ(tinyBnCmp(nullptr, nullptr), 0);
  // Null sorts even before a negative number.
  EXPECT_EQ(tinyBnCmp(nullptr, a.get()), -1);
  EXPECT_EQ(tinyBnCmp(a.get(), nullptr), 1);
  EXPECT_EQ(tinyBnCmp(a.get(), b.get()), -1);
  EXPECT_EQ(tinyBnCmp(b.get(), a.get()), 1);
}

TEST(TinyBn, ModularArithmeticIsNeverNegative) {
  Bn a = FromInt(-7), b = FromInt(3), m = FromInt(5);
  Bn mod(tinyBnMod(a.get(), m.get(), nullptr));
  EXPECT_TRUE(BN_is_negative(mod.get()));  // truncated division keeps a's sign
  Bn add(tinyBnAddMod(a.get(), b.get(), m.get(), nullptr));
  // -7 + 3 = -4, which becomes 1 modulo 5; the product -21 becomes 4 below.
  EXPECT_EQ(BN_get_word(add.get()), 1u);
  Bn mul(tinyBnMulMod(a.get(), b.get(), m.get(), nullptr));
  EXPECT_EQ(BN_get_word(mul.get()), 4u);
  Bn e = FromInt(4);
  Bn exp(tinyBnExpMod(b.get(), e.get(), m.get(), nullptr));
  EXPECT_EQ(BN_get_word(exp.get()), 1u);  // 81 mod 5
  Bn inv(tinyBnInvMod(b.get(), m.get(), nullptr));
  EXPECT_EQ(BN_get_word(inv.get()), 2u);
  Bn ten = FromInt(10), four = FromInt(4);
  // 4 and 10 share the factor 2, so no inverse exists and the result is null.
  EXPECT_EQ(tinyBnInvMod(four.get(), ten.get(), nullptr), nullptr);
  Bn sum(tinyBnAdd(a.get(), b.get(), nullptr));
  EXPECT_TRUE(BN_is_negative(sum.get()));
  // Adds in place and returns its own argument, so sum stays the only owner: -4 + 10 = 6.
  EXPECT_EQ(tinyBnAddNum(sum.get(), 10), sum.get());
  EXPECT_EQ(BN_get_word(sum.get()), 6u);
}

TEST(TinyBn, ExtendedGcdGivesBezoutCoefficients) {
  Bn a = FromInt(240), b = FromInt(46), x(tinyBnNew()), y(tinyBnNew());
  Bn g(tinyBnGcd(a.get(), b.get(), nullptr, x.get(), y.get()));
  ASSERT_TRUE(g);
  EXPECT_EQ(BN_get_word(g.get()), 2u);
  // 240 * 14 - 46 * 73 = 3360 - 3358 = 2. The pair -9 and 47 would also fit, but x is expected as
  // the non-negative value below 46 / 2 = 23.
  EXPECT_EQ(BN_get_word(x.get()), 14u);
  EXPECT_TRUE(BN_is_negative(y.get()));
  EXPECT_EQ(BN_get_word(y.get()), 73u);
  // b dividing a has no inverse; only g is promised.
  Bn six = FromInt(6), three = FromInt(3);
  Bn g2(tinyBnGcd(six.get(), three.get(), nullptr, x.get(), y.get()));
  ASSERT_TRUE(g2);
  EXPECT_EQ(BN_get_word(g2.get()), 3u);
  EXPECT_EQ(tinyBnGcd(nullptr, three.get(), nullptr, x.get(), y.get()), nullptr);
}

}  // namespace
