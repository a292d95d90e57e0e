// Byte-string big numbers: each operation converts its operands, runs one
// big-number operation and writes the result at the operation's width.
#include "KvBnBytes.h"

#include <algorithm>
#include <memory>

#include "tinyBn.h"

namespace {

// Lets unique_ptr release numbers through the library, so the early returns further down need no
// cleanup of their own.
struct BnFree {
  void operator()(BIGNUM* b) const { tinyBnFree(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// No number for a null pointer or an empty string.
Bn FromBytes(const u8* bytes, u32 len) { return Bn(tinyBN_bin2bn(bytes, len, nullptr)); }

// Callers that test this first can read a null number afterwards as a failed conversion and report
// KV_ERR_NO_MEMORY instead of a bad argument.
bool Missing(const u8* p, u32 len) { return !p || len == 0; }

// Shifts make the order independent of the host: 0x01020304 becomes 01 02 03 04, most significant
// byte first, like the other operands.
void BigEndianWord(u32 w, u8 out[4]) {
  out[0] = static_cast<u8>(w >> 24);
  out[1] = static_cast<u8>(w >> 16);
  out[2] = static_cast<u8>(w >> 8);
  out[3] = static_cast<u8>(w);
}

}  // namespace

extern "C" {

s32 KvBnBytesCmp(const u8* a, u32 aLen, const u8* b, u32 bLen) {
  const Bn x = FromBytes(a, aLen);
  const Bn y = FromBytes(b, bLen);
  return tinyBnCmp(x.get(), y.get());
}

// A missing string counts as zero, so the division and modular functions refuse null, empty and
// all-zero operands with one test.
u32 KvBnBytesIsZero(const u8* p, u32 len) {
  if (Missing(p, len)) return 1;
  return std::all_of(p, p + len, [](u8 byte) { return byte == 0; }) ? 1 : 0;
}

// The strings may differ in length; the result takes the longer width, so out must hold max(aLen,
// bLen) bytes. The carry is told from the byte count of the sum: FF + 01 is 0x100, two bytes
// against a width of one, so carry is 1, while 7F + 01 is 80 and carry is 0.
u32 KvBnBytesAdd(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* carry, u8* out) {
  if (!carry || !out) return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(a, aLen);
  const Bn y = FromBytes(b, bLen);
  if (!x || !y) return KV_ERR_BAD_ARGUMENT;
  const Bn sum(tinyBnAdd(x.get(), y.get(), nullptr));
  if (!sum) return KV_ERR_FAILED;
  const u32 width = std::max(aLen, bLen);
  *carry = static_cast<u32>(tinyBn_num_bytes(sum.get())) > width ? 1 : 0;
  return tinyBn_bn2binpad(sum.get(), out, width);
}

u32 KvBnBytesSub(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* borrow, u8* out) {
  if (!borrow || !out) return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(a, aLen);
  const Bn y = FromBytes(b, bLen);
  if (!x || !y) return KV_ERR_BAD_ARGUMENT;
  // Both string lengths go along because a number alone no longer tells how wide its string was.
  // The borrow flag is filled in by this call, not derived here.
  const Bn difference(tinyBnSub(x.get(), aLen, y.get(), bLen, nullptr, borrow));
  if (!difference) return KV_ERR_FAILED;
  return tinyBn_bn2binpad(difference.get(), out, std::max(aLen, bLen));
}

u32 KvBnBytesMul(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out) {
  if (Missing(a, aLen) || Missing(b, bLen) || !out) return KV_ERR_BAD_ARGUMENT;
  // aLen + bLen bytes hold every product; a sum past 32 bits is no buffer.
  const u64 width = static_cast<u64>(aLen) + bLen;
  if (width > 0xFFFFFFFFu) return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(a, aLen);
  const Bn y = FromBytes(b, bLen);
  // Missing operands were refused above, so a null number here can no longer mean a bad argument.
  if (!x || !y) return KV_ERR_NO_MEMORY;
  const Bn product(tinyBnMul(x.get(), y.get(), nullptr));
  if (!product) return KV_ERR_FAILED;
  return tinyBn_bn2binpad(product.get(), out, static_cast<size_t>(width));
}

// Needs aLen bytes for the quotient and bLen for the remainder. With a = 01 00 and b = 07, 256 / 7
// gives quotient 00 24 and remainder 04.
u32 KvBnBytesDiv(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* quotient, u8* remainder) {
  if (Missing(a, aLen) || KvBnBytesIsZero(b, bLen) || !quotient || !remainder)
    return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(a, aLen);
  const Bn y = FromBytes(b, bLen);
  const Bn q(tinyBnNew());
  const Bn r(tinyBnNew());
  if (!x || !y || !q || !r) return KV_ERR_NO_MEMORY;
  const u32 rv = tinyBnDiv(q.get(), r.get(), x.get(), y.get());
  // Returns before either output is written.
  if (rv != KV_OK) return rv;
  // The quotient never exceeds a and the remainder stays below b, so both
  // fit their widths and the writes cannot fail half-way.
  tinyBn_bn2binpad(q.get(), quotient, aLen);
  return tinyBn_bn2binpad(r.get(), remainder, bLen);
}

u32 KvBnBytesExpMod(const u8* base, u32 baseLen, const u8* exp, u32 expLen, const u8* mod,
                    u32 modLen, u8* out) {
  // An all-zero exponent is accepted (x^0 = 1 mod m); a zero base is not.
  if (KvBnBytesIsZero(base, baseLen) || Missing(exp, expLen) || KvBnBytesIsZero(mod, modLen) ||
      !out)
    return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(base, baseLen);
  const Bn e = FromBytes(exp, expLen);
  const Bn m = FromBytes(mod, modLen);
  if (!x || !e || !m) return KV_ERR_NO_MEMORY;
  const Bn result(tinyBnExpMod(x.get(), e.get(), m.get(), nullptr));
  if (!result) return KV_ERR_FAILED;
  // The result is below the modulus, so modLen bytes hold it, whatever the lengths of base and
  // exponent.
  return tinyBn_bn2binpad(result.get(), out, modLen);
}

u32 KvBnBytesInvMod(const u8* a, u32 aLen, const u8* mod, u32 modLen, u8* out) {
  if (KvBnBytesIsZero(a, aLen) || KvBnBytesIsZero(mod, modLen) || !out)
    return KV_ERR_BAD_ARGUMENT;
  const Bn x = FromBytes(a, aLen);
  const Bn m = FromBytes(mod, modLen);
  if (!x || !m) return KV_ERR_NO_MEMORY;
  // The inverse of 3 modulo 7 is 5, since 3 * 5 = 15 = 2 * 7 + 1; like any residue it fits the
  // width of the modulus.
  const Bn inverse(tinyBnInvMod(x.get(), m.get(), nullptr));
  if (!inverse) return KV_ERR_FAILED;
  return tinyBn_bn2binpad(inverse.get(), out, modLen);
}

// The word is passed as four bytes whatever its value, so the output is max(aLen, 4) bytes wide: a
// one-byte operand still needs four bytes of room.
u32 KvBnBytesAddU32(const u8* a, u32 aLen, u32 w, u8* carry, u8* out) {
  u8 word[4];
  BigEndianWord(w, word);
  return KvBnBytesAdd(a, aLen, word, sizeof word, carry, out);
}

u32 KvBnBytesSubU32(const u8* a, u32 aLen, u32 w, u8* borrow, u8* out) {
  u8 word[4];
  BigEndianWord(w, word);
  return KvBnBytesSub(a, aLen, word, sizeof word, borrow, out);
}

// Writes aLen + 4 bytes, even when the word is small.
u32 KvBnBytesMulU32(const u8* a, u32 aLen, u32 w, u8* out) {
  u8 word[4];
  BigEndianWord(w, word);
  return KvBnBytesMul(a, aLen, word, sizeof word, out);
}

// The remainder takes four bytes; a zero word is refused by the zero test on the divisor.
u32 KvBnBytesDivU32(const u8* a, u32 aLen, u32 w, u8* quotient, u8* remainder) {
  u8 word[4];
  BigEndianWord(w, word);
  return KvBnBytesDiv(a, aLen, word, sizeof word, quotient, remainder);
}

// Aligns the strings at their last byte, and the longer one's leading bytes pass through
// unchanged. With 11 22 33 and 0F the offset is 2 and the result 11 22 3C.
u32 KvBytesXorRight(const u8* a, u32 aLen, const u8* b, u32 bLen, u8* out) {
  if (Missing(a, aLen) || Missing(b, bLen) || !out) return KV_ERR_BAD_ARGUMENT;
  const u8* longer = aLen >= bLen ? a : b;
  const u8* shorter = aLen >= bLen ? b : a;
  const u32 width = std::max(aLen, bLen);
  const u32 offset = width - std::min(aLen, bLen);
  std::copy(longer, longer + offset, out);
  for (u32 i = offset; i < width; ++i) out[i] = longer[i] ^ shorter[i - offset];
  return KV_OK;
}

}  // extern "C"
