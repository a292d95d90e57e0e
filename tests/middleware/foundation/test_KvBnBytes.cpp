// Byte-string big numbers: the documented edge cases and a random cross-check
// of every operation against OpenSSL's BIGNUM arithmetic.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <vector>

#include "KvBnBytes.h"

namespace {

using Bytes = std::vector<u8>;

// The deleters tie OpenSSL objects to unique_ptr, so a failed ASSERT, which returns from the test
// at once, still frees them.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as big-endian. A BIGNUM does not remember leading zeros, so the width has to be
// passed again when the value is turned back into bytes.
Bn Num(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// The value at a fixed width: leading zeros added, high bytes dropped.
Bytes AtWidth(const BIGNUM* value, size_t width) {
  // Masking changes a number in place, so it is done on a copy and the caller's value stays whole.
  Bn copy(BN_dup(value));
  // BN_mask_bits reports an error for a number already shorter than the mask, hence the test
  // first. At width 2, 0x1FFFE has 17 bits and is cut to 0xFFFE.
  if (BN_num_bits(copy.get()) > static_cast<int>(width * 8)) BN_mask_bits(copy.get(), static_cast<int>(width * 8));
  Bytes out(width);
  EXPECT_EQ(BN_bn2binpad(copy.get(), out.data(), static_cast<int>(width)), static_cast<int>(width));
  return out;
}

// The same seed replays the same operands with the same standard library, which makes a failing
// round repeatable.
class Random {
 public:
  explicit Random(u32 seed) : engine_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps to the largest u32 for 0.
  u32 Below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(engine_); }
  // Leading zero bytes now and then, to keep the widths apart from the values.
  Bytes Number(u32 maxLen) {
    // The length runs from 1 to maxLen and is never 0, since the arithmetic functions refuse empty
    // operands.
    Bytes out(1 + Below(maxLen));
    for (u8& b : out) b = static_cast<u8>(Below(256));
    if (Below(4) == 0) out[0] = 0;
    return out;
  }
  Bytes NonZero(u32 maxLen) {
    Bytes out = Number(maxLen);
    // Setting the lowest bit makes the number odd as well as nonzero, so every divisor and modulus
    // drawn this way is odd.
    out.back() |= 1;
    return out;
  }

 private:
  std::mt19937 engine_;
};

TEST(KvBnBytes, DocumentedCases) {
  const Bytes ffff = {0xFF, 0xFF}, one2 = {0x00, 0x01}, two2 = {0x00, 0x02};
  Bytes out(2);
  // 9 is neither flag value, so the first check also proves that the call wrote the flag.
  u8 flag = 9;
  ASSERT_EQ(KvBnBytesAdd(ffff.data(), 2, one2.data(), 2, &flag, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0x00, 0x00}));
  EXPECT_EQ(flag, 1);
  // The operands are aligned at their last byte: 0x01 + 0x00FF = 0x0100, which fits the wider
  // operand's two bytes, so there is no carry.
  const Bytes one = {0x01}, x00ff = {0x00, 0xFF};
  ASSERT_EQ(KvBnBytesAdd(one.data(), 1, x00ff.data(), 2, &flag, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0x01, 0x00}));
  EXPECT_EQ(flag, 0);

  // 1 - 2 wraps modulo 65536 to 0xFFFF, and the flag reports the borrow.
  ASSERT_EQ(KvBnBytesSub(one2.data(), 2, two2.data(), 2, &flag, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(flag, 1);
  const Bytes five = {5}, three = {3};
  Bytes small(1);
  ASSERT_EQ(KvBnBytesSub(five.data(), 1, three.data(), 1, &flag, small.data()), KV_OK);
  EXPECT_EQ(small, Bytes{2});
  EXPECT_EQ(flag, 0);

  // The word counts as four bytes, so even a one-byte operand needs a four-byte output.
  Bytes four(4);
  ASSERT_EQ(KvBnBytesAddU32(one.data(), 1, 1, &flag, four.data()), KV_OK);
  EXPECT_EQ(four, (Bytes{0, 0, 0, 2}));

  const Bytes ff = {0xFF};
  ASSERT_EQ(KvBnBytesMul(ff.data(), 1, ff.data(), 1, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0xFE, 0x01}));

  // An absent number ranks below a present zero, and two absent ones are equal. Between present
  // numbers only the value counts, so 00 01 equals 01.
  EXPECT_EQ(KvBnBytesCmp(nullptr, 0, Bytes{0}.data(), 1), -1);
  EXPECT_EQ(KvBnBytesCmp(Bytes{0}.data(), 1, nullptr, 0), 1);
  EXPECT_EQ(KvBnBytesCmp(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(KvBnBytesCmp(one2.data(), 2, one.data(), 1), 0);

  // 2 and 4 share the factor 2, so no inverse exists; the 0xAA fill shows that the output is left
  // alone on this failure.
  const Bytes two = {2}, fourB = {4};
  Bytes inv = {0xAA};
  EXPECT_EQ(KvBnBytesInvMod(two.data(), 1, fourB.data(), 1, inv.data()), KV_ERR_FAILED);
  EXPECT_EQ(inv, Bytes{0xAA});

  // The shorter operand lines up with the last byte: 0x03 ^ 0xFF = 0xFC, and the other bytes pass
  // through. Swapping the operands gives the same result.
  const Bytes abc = {0x01, 0x02, 0x03};
  Bytes xored(3);
  ASSERT_EQ(KvBytesXorRight(abc.data(), 3, ff.data(), 1, xored.data()), KV_OK);
  EXPECT_EQ(xored, (Bytes{0x01, 0x02, 0xFC}));
  ASSERT_EQ(KvBytesXorRight(ff.data(), 1, abc.data(), 3, xored.data()), KV_OK);
  EXPECT_EQ(xored, (Bytes{0x01, 0x02, 0xFC}));
}

TEST(KvBnBytes, DivisionByZeroWritesNothing) {
  // The divisor is zero by value, not by length. The two fills differ so that a write to either
  // output would show.
  const Bytes a = {0x12, 0x34}, zero = {0x00, 0x00};
  Bytes q = {0xAA, 0xAA}, r = {0xBB, 0xBB};
  EXPECT_EQ(KvBnBytesDiv(a.data(), 2, zero.data(), 2, q.data(), r.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvBnBytesDivU32(a.data(), 2, 0, q.data(), r.data()), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(q, (Bytes{0xAA, 0xAA}));
  EXPECT_EQ(r, (Bytes{0xBB, 0xBB}));
}

TEST(KvBnBytes, ArgumentErrors) {
  const Bytes a = {7}, m = {11}, zero = {0};
  Bytes out(8);
  u8 flag = 0;
  struct Case {
    const char* what;
    u32 rv;
    u32 expected;
  };
  // The calls run while the array is being initialised, before the loop checks any of them. They
  // can share one output buffer because only the return codes are compared.
  const Case cases[] = {
      {"add without carry", KvBnBytesAdd(a.data(), 1, a.data(), 1, nullptr, out.data()), KV_ERR_BAD_ARGUMENT},
      {"add without output", KvBnBytesAdd(a.data(), 1, a.data(), 1, &flag, nullptr), KV_ERR_BAD_ARGUMENT},
      {"add missing b", KvBnBytesAdd(a.data(), 1, nullptr, 0, &flag, out.data()), KV_ERR_BAD_ARGUMENT},
      {"sub missing a", KvBnBytesSub(a.data(), 0, a.data(), 1, &flag, out.data()), KV_ERR_BAD_ARGUMENT},
      {"mul empty a", KvBnBytesMul(a.data(), 0, a.data(), 1, out.data()), KV_ERR_BAD_ARGUMENT},
      {"mul null b", KvBnBytesMul(a.data(), 1, nullptr, 1, out.data()), KV_ERR_BAD_ARGUMENT},
      {"div null quotient", KvBnBytesDiv(a.data(), 1, m.data(), 1, nullptr, out.data()), KV_ERR_BAD_ARGUMENT},
      {"expmod zero base", KvBnBytesExpMod(zero.data(), 1, a.data(), 1, m.data(), 1, out.data()),
       KV_ERR_BAD_ARGUMENT},
      {"expmod no exponent", KvBnBytesExpMod(a.data(), 1, nullptr, 0, m.data(), 1, out.data()),
       KV_ERR_BAD_ARGUMENT},
      {"expmod zero modulus", KvBnBytesExpMod(a.data(), 1, a.data(), 1, zero.data(), 1, out.data()),
       KV_ERR_BAD_ARGUMENT},
      {"invmod zero a", KvBnBytesInvMod(zero.data(), 1, m.data(), 1, out.data()), KV_ERR_BAD_ARGUMENT},
      {"invmod null out", KvBnBytesInvMod(a.data(), 1, m.data(), 1, nullptr), KV_ERR_BAD_ARGUMENT},
      {"xor empty b", KvBytesXorRight(a.data(), 1, a.data(), 0, out.data()), KV_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
  // A null pointer or a zero length counts as zero, whatever the other argument says.
  EXPECT_EQ(KvBnBytesIsZero(nullptr, 3), 1u);
  EXPECT_EQ(KvBnBytesIsZero(zero.data(), 0), 1u);
  EXPECT_EQ(KvBnBytesIsZero(Bytes{0, 0, 0}.data(), 3), 1u);
  EXPECT_EQ(KvBnBytesIsZero(Bytes{0, 0, 1}.data(), 3), 0u);
}

TEST(KvBnBytes, ZeroExponentGivesOneModulo) {
  const Bytes base = {0x05}, exp = {0x00, 0x00}, mod = {0x00, 0x0D};
  Bytes out(2);
  // 5 to the power 0 modulo 13 is 1, written at the two-byte width of the modulus.
  ASSERT_EQ(KvBnBytesExpMod(base.data(), 1, exp.data(), 2, mod.data(), 2, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0x00, 0x01}));
}

// Every operation against BIGNUM on random operands, widths and zero prefixes.
TEST(KvBnBytes, RandomCrossCheckWithOpenSsl) {
  constexpr u32 kSeed = 20240611;
  Random rnd(kSeed);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << " round " << round);
    const Bytes a = rnd.Number(40), b = rnd.Number(40);
    const Bn x = Num(a), y = Num(b);
    // Sum, difference and XOR all take the width of the longer operand, leading zeros included.
    const size_t width = std::max(a.size(), b.size());
    Bn expect(BN_new());

    Bytes out(width);
    u8 flag = 9;
    ASSERT_EQ(KvBnBytesAdd(a.data(), static_cast<u32>(a.size()), b.data(), static_cast<u32>(b.size()), &flag,
                           out.data()),
              KV_OK);
    BN_add(expect.get(), x.get(), y.get());
    EXPECT_EQ(out, AtWidth(expect.get(), width));
    // A carry is due exactly when the true sum needs more bytes than the field: 0xFF + 0x01 =
    // 0x100 needs two where the width is one.
    EXPECT_EQ(flag, BN_num_bytes(expect.get()) > static_cast<int>(width) ? 1 : 0);

    ASSERT_EQ(KvBnBytesSub(a.data(), static_cast<u32>(a.size()), b.data(), static_cast<u32>(b.size()), &flag,
                           out.data()),
              KV_OK);
    const bool below = BN_cmp(x.get(), y.get()) < 0;
    BN_zero(expect.get());
    // AtWidth writes a magnitude without its sign, so a negative difference is first lifted by 256
    // to the power width. At width 1, 1 - 2 becomes 256 + 1 - 2 = 0xFF.
    if (below) BN_set_bit(expect.get(), static_cast<int>(width * 8));
    BN_add(expect.get(), expect.get(), x.get());
    BN_sub(expect.get(), expect.get(), y.get());
    EXPECT_EQ(out, AtWidth(expect.get(), width));
    EXPECT_EQ(flag, below ? 1 : 0);

    Bytes product(a.size() + b.size());
    ASSERT_EQ(KvBnBytesMul(a.data(), static_cast<u32>(a.size()), b.data(), static_cast<u32>(b.size()),
                           product.data()),
              KV_OK);
    BN_mul(expect.get(), x.get(), y.get(), ctx.get());
    EXPECT_EQ(product, AtWidth(expect.get(), product.size()));

    EXPECT_EQ(KvBnBytesCmp(a.data(), static_cast<u32>(a.size()), b.data(), static_cast<u32>(b.size())),
              BN_cmp(x.get(), y.get()));

    Bytes xored(width);
    ASSERT_EQ(KvBytesXorRight(a.data(), static_cast<u32>(a.size()), b.data(), static_cast<u32>(b.size()),
                              xored.data()),
              KV_OK);
    for (size_t i = 0; i < width; ++i) {
      // Adding before comparing avoids unsigned underflow. With one byte in a width of 3, only i =
      // 2 reaches the operand, at index 2 + 1 - 3 = 0; earlier positions count as zero.
      const u8 left = i + a.size() >= width ? a[i + a.size() - width] : 0;
      const u8 right = i + b.size() >= width ? b[i + b.size() - width] : 0;
      EXPECT_EQ(xored[i], left ^ right);
    }

    const Bytes divisor = rnd.NonZero(24);
    const Bn d = Num(divisor);
    // The quotient has the dividend's width and the remainder the divisor's. A divisor larger than
    // a is possible and gives quotient 0 and remainder a.
    Bytes q(a.size()), r(divisor.size());
    ASSERT_EQ(KvBnBytesDiv(a.data(), static_cast<u32>(a.size()), divisor.data(),
                           static_cast<u32>(divisor.size()), q.data(), r.data()),
              KV_OK);
    Bn rem(BN_new());
    BN_div(expect.get(), rem.get(), x.get(), d.get(), ctx.get());
    EXPECT_EQ(q, AtWidth(expect.get(), q.size()));
    EXPECT_EQ(r, AtWidth(rem.get(), r.size()));

    // The base must be nonzero because a zero base is refused, while the exponent may be zero. The
    // base may also exceed the modulus.
    const Bytes base = rnd.NonZero(32), exponent = rnd.Number(8), modulus = rnd.NonZero(32);
    const Bn bx = Num(base), be = Num(exponent), bm = Num(modulus);
    Bytes power(modulus.size());
    ASSERT_EQ(KvBnBytesExpMod(base.data(), static_cast<u32>(base.size()), exponent.data(),
                              static_cast<u32>(exponent.size()), modulus.data(),
                              static_cast<u32>(modulus.size()), power.data()),
              KV_OK);
    BN_mod_exp(expect.get(), bx.get(), be.get(), bm.get(), ctx.get());
    EXPECT_EQ(power, AtWidth(expect.get(), power.size()));

    Bytes inverse(modulus.size());
    const u32 rv = KvBnBytesInvMod(base.data(), static_cast<u32>(base.size()), modulus.data(),
                                   static_cast<u32>(modulus.size()), inverse.data());
    // OpenSSL decides whether an inverse exists: it returns null when base and modulus share a
    // factor, and the function under test must then fail too.
    if (BN_mod_inverse(expect.get(), bx.get(), bm.get(), ctx.get())) {
      ASSERT_EQ(rv, KV_OK);
      EXPECT_EQ(inverse, AtWidth(expect.get(), inverse.size()));
    } else {
      // The expected failure leaves an entry in OpenSSL's error queue, which is cleared so that it
      // does not linger into later calls.
      ERR_clear_error();
      EXPECT_EQ(rv, KV_ERR_FAILED);
    }

    // Half the words are small, 1 to 256; the rest are odd and reach 0x7FFFFFFE * 2 + 1 =
    // 0xFFFFFFFD without overflow. Neither branch gives 0, which the division would refuse.
    const u32 w = rnd.Below(2) ? rnd.Below(256) + 1 : static_cast<u32>(rnd.Below(0x7FFFFFFF)) * 2 + 1;
    const Bytes word = {static_cast<u8>(w >> 24), static_cast<u8>(w >> 16), static_cast<u8>(w >> 8),
                        static_cast<u8>(w)};
    const Bn bw = Num(word);
    // Sum and difference need at least the word's four bytes, even when a is shorter.
    const size_t wWidth = std::max<size_t>(a.size(), 4);
    Bytes wOut(wWidth);
    ASSERT_EQ(KvBnBytesAddU32(a.data(), static_cast<u32>(a.size()), w, &flag, wOut.data()), KV_OK);
    BN_add(expect.get(), x.get(), bw.get());
    EXPECT_EQ(wOut, AtWidth(expect.get(), wWidth));
    ASSERT_EQ(KvBnBytesSubU32(a.data(), static_cast<u32>(a.size()), w, &flag, wOut.data()), KV_OK);
    EXPECT_EQ(flag, BN_cmp(x.get(), bw.get()) < 0 ? 1 : 0);
    Bytes wProduct(a.size() + 4);
    ASSERT_EQ(KvBnBytesMulU32(a.data(), static_cast<u32>(a.size()), w, wProduct.data()), KV_OK);
    BN_mul(expect.get(), x.get(), bw.get(), ctx.get());
    EXPECT_EQ(wProduct, AtWidth(expect.get(), wProduct.size()));
    // The remainder is below the 32-bit divisor, so four bytes hold it whatever the length of a.
    Bytes wq(a.size()), wr(4);
    ASSERT_EQ(KvBnBytesDivU32(a.data(), static_cast<u32>(a.size()), w, wq.data(), wr.data()), KV_OK);
    BN_div(expect.get(), rem.get(), x.get(), bw.get(), ctx.get());
    EXPECT_EQ(wq, AtWidth(expect.get(), wq.size()));
    EXPECT_EQ(wr, AtWidth(rem.get(), 4));
  }
}

// A sum wider than its field keeps its low bytes and sets the carry.
TEST(KvBnBytes, OverlongSumKeepsLowBytes) {
  // 0xFFFFFF + 0xFFFFFF = 0x1FFFFFE: the low three bytes are FF FF FE and the leading 1 becomes
  // the carry.
  const Bytes a = {0xFF, 0xFF, 0xFF}, b = {0xFF, 0xFF, 0xFF};
  Bytes out(3);
  u8 carry = 0;
  ASSERT_EQ(KvBnBytesAdd(a.data(), 3, b.data(), 3, &carry, out.data()), KV_OK);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(carry, 1);
}

}  // namespace
