// Dialog-request protection against SHA-1 and DES-EDE3 ECB computed with
// OpenSSL's EVP interface and the build's built-in values (SafeCommReference.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <algorithm>
#include <vector>

#include "SafeCommReference.h"
#include "SafeCommunication.h"
#include "SafeCommunicationKeys.h"

namespace {

using safecommref::Bytes;
using safecommref::Des3Ecb;
using safecommref::ExpectedBodyKey;
using safecommref::ExpectedTokenKey;
using safecommref::Sha1;
using safecommref::TokenMadeAt;

// Byte i is start + 7 * i cut to 8 bits, so Nonce(3) is 1, 8, 15, and with start 200 byte 8 wraps
// to 0. The bytes are the same in every run, so keys and tokens built from them can be compared
// with the reference.
Bytes Nonce(size_t n, u8 start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(start + 7 * i);
  return b;
}

// A time without a local form fails the test here but does not stop it, since EXPECT lets the
// caller go on.
std::tm LocalTime(std::time_t t) {
  std::tm local{};
  EXPECT_NE(localtime_r(&t, &local), nullptr) << t;
  return local;
}

// A token made at calendar time t (in local time).
Bytes IndependentToken(const Bytes& nonce, std::time_t t, bool reversedK8 = true) {
  return TokenMadeAt(nonce, LocalTime(t), reversedK8);
}

// Verified from an exact-size copy, so that an over-read is caught.
int VerifyAt(const Bytes& token, std::time_t now, size_t length) {
  // Length 0 still gets one byte, so the verifier sees a real pointer and must refuse by the
  // length.
  std::unique_ptr<u8[]> copy(new u8[length ? length : 1]);
  std::memcpy(copy.get(), token.data(), std::min(length, token.size()));
  return safecomm::VerifyAuthenticationParamAt(copy.get(), static_cast<int>(length), now);
}
int VerifyAt(const Bytes& token, std::time_t now) { return VerifyAt(token, now, token.size()); }

const std::time_t kT0 = 1700000000;

TEST(SafeCommunication, BodyKeyMatchesOpenSsl) {
  for (u8 start : {0, 1, 200}) {
    for (size_t len : {16u, 17u, 64u}) {
      const Bytes seed = Nonce(len, start);
      // The buffer is larger than the key: keyLen goes in as the room, 30, and must come back as
      // the 24 bytes of the key.
      u8 key[30] = {};
      int keyLen = 30;
      ASSERT_EQ(SafeCommunication::TripleDes168GenKey(seed.data(), int(len), key, keyLen), 1);
      EXPECT_EQ(keyLen, 24);
      EXPECT_EQ(Bytes(key, key + 24), ExpectedBodyKey(seed));
      int freeLen = 24;
      u8 key2[24];
      ASSERT_EQ(KvTripleDesDeriveKey(seed.data(), int(len), key2, freeLen), 1);
      EXPECT_EQ(Bytes(key2, key2 + 24), ExpectedBodyKey(seed));
    }
  }
  // Only the first 16 bytes count.
  Bytes a = Nonce(32), b = Nonce(32);
  b[20] ^= 0xFF;
  u8 ka[24], kb[24];
  int la = 24, lb = 24;
  ASSERT_EQ(SafeCommunication::TripleDes168GenKey(a.data(), 32, ka, la), 1);
  ASSERT_EQ(SafeCommunication::TripleDes168GenKey(b.data(), 32, kb, lb), 1);
  EXPECT_EQ(Bytes(ka, ka + 24), Bytes(kb, kb + 24));
}

TEST(SafeCommunication, BodyKeyRefusals) {
  const Bytes seed = Nonce(16);
  u8 key[24];
  // The pattern shows a stray write: after all four refusals the buffer must still hold 0x5A
  // throughout.
  std::memset(key, 0x5A, sizeof key);
  int len = 24;
  EXPECT_EQ(SafeCommunication::TripleDes168GenKey(seed.data(), 15, key, len), 0);
  EXPECT_EQ(SafeCommunication::TripleDes168GenKey(nullptr, 16, key, len), 0);
  EXPECT_EQ(SafeCommunication::TripleDes168GenKey(seed.data(), 16, nullptr, len), 0);
  // One byte short of the key. The refusal must also leave len at 23 rather than report the size
  // needed.
  len = 23;
  EXPECT_EQ(SafeCommunication::TripleDes168GenKey(seed.data(), 16, key, len), 0);
  EXPECT_EQ(len, 23);
  EXPECT_EQ(Bytes(key, key + 24), Bytes(24, 0x5A));
}

TEST(SafeCommunication, TokenLayoutAndCipherMatchOpenSsl) {
  const Bytes nonce = Nonce(16);
  int len = 0;
  // A null output asks for the size: the call succeeds whatever room len names, here 0, and sets
  // len. A 16-byte nonce gives 80, of which the last 48 are ciphertext; a 32-byte nonce gives 96.
  ASSERT_EQ(safecomm::SetAuthenticationParamAt(nonce.data(), 16, nullptr, len, kT0), 1);
  EXPECT_EQ(len, 80);
  Bytes token(80);
  ASSERT_EQ(safecomm::SetAuthenticationParamAt(nonce.data(), 16, token.data(), len, kT0), 1);
  EXPECT_EQ(len, 80);
  // The whole token can be compared because nonce and clock fix every byte of it.
  EXPECT_EQ(token, IndependentToken(nonce, kT0));
  // And the plaintext, deciphered here.
  const Bytes plain =
      Des3Ecb(ExpectedTokenKey(nonce), Bytes(token.begin() + 32, token.end()), false);
  // The plaintext is 48 bytes, six DES blocks, and ends with "End" and its terminating zero at 44
  // to 47.
  EXPECT_EQ(std::memcmp(plain.data() + 44, "End", 4), 0);

  const Bytes longNonce = Nonce(32);
  ASSERT_EQ(safecomm::SetAuthenticationParamAt(longNonce.data(), 32, nullptr, len, kT0), 1);
  EXPECT_EQ(len, 96);
  Bytes longToken(96);
  // These two calls take no time argument, so the token is checked by a round trip instead of
  // against the reference.
  ASSERT_EQ(SafeCommunication::SetAuthenticationParam(longNonce.data(), 32, longToken.data(), len), 1);
  EXPECT_EQ(SafeCommunication::VerifyAuthenticationParam(longToken.data(), 96), 1);
}

TEST(SafeCommunication, TokenRefusals) {
  const Bytes nonce = Nonce(16);
  Bytes token(80, 0);
  int len = 79;
  EXPECT_EQ(SafeCommunication::SetAuthenticationParam(nonce.data(), 16, token.data(), len), 0);
  EXPECT_EQ(token, Bytes(80, 0));
  // Enough room again, so that the short and the null nonce are what the next two calls refuse.
  len = 80;
  EXPECT_EQ(SafeCommunication::SetAuthenticationParam(nonce.data(), 15, token.data(), len), 0);
  EXPECT_EQ(SafeCommunication::SetAuthenticationParam(nullptr, 16, token.data(), len), 0);
  // A negative room must be refused, not taken as a huge unsigned size.
  len = -1;
  EXPECT_EQ(SafeCommunication::SetAuthenticationParam(nonce.data(), 16, token.data(), len), 0);
}

// The window includes both ends: a token is good from the second it was made to 120 seconds later.
TEST(SafeCommunication, FreshnessThroughTheClock) {
  const Bytes token = IndependentToken(Nonce(16), kT0);
  EXPECT_EQ(VerifyAt(token, kT0), 1);
  EXPECT_EQ(VerifyAt(token, kT0 + 120), 1);
  EXPECT_EQ(VerifyAt(token, kT0 + 121), 0);
  EXPECT_EQ(VerifyAt(token, kT0 - 1), 0);  // from the future
  EXPECT_EQ(VerifyAt(IndependentToken(Nonce(16), kT0, false), kT0), 0);  // K8, not reversed
}

// January 1st of a year (years since 1900), and every word at one value.
std::tm NewYear(int year) {
  std::tm t{};
  // Days of the month count from 1. Day 0 would mean December 31st of the year before, which for
  // the lowest year tm_year cannot hold.
  t.tm_mday = 1;
  t.tm_year = year;
  return t;
}
std::tm EveryWord(int value) {
  std::tm t{};
  for (int* word : {&t.tm_sec, &t.tm_min, &t.tm_hour, &t.tm_mday, &t.tm_mon, &t.tm_year,
                    &t.tm_wday, &t.tm_yday, &t.tm_isdst})
    *word = value;
  return t;
}

TEST(SafeCommunication, ExtremeClocksKeepTheWindowWithoutOverflow) {
  using Clock = std::numeric_limits<std::time_t>;
  const std::time_t kMin = Clock::min(), kMax = Clock::max();
  const Bytes nonce = Nonce(16);
  // The first and last years the token's words can carry, and a token made
  // just before the epoch.
  const std::tm first = NewYear(std::numeric_limits<s32>::min());
  const std::tm last = NewYear(std::numeric_limits<s32>::max());
  // mktime returns -1 for failure as well as for the second before the epoch; -2 is clear of that.
  // The cases below follow from it: -2 + 120 = 118 is accepted, 119 is not.
  const std::tm beforeEpoch = LocalTime(-2);
  // mktime rewrites the structure it is given, so it works on a copy and the tokens keep the words
  // as built.
  std::tm copy = first;
  const std::time_t tFirst = std::mktime(&copy);
  copy = last;
  const std::time_t tLast = std::mktime(&copy);
  ASSERT_NE(tFirst, -1);
  ASSERT_NE(tLast, -1);
  // Several rows put clock and token so far apart that their plain difference does not fit time_t:
  // kMax - (-2) is 2 past its end. Wrapped, such a difference could come out small or negative, so
  // each must be refused without computing it that way.
  const struct {
    const char* what;
    std::tm made;
    std::time_t now;
    int accepted;
  } cases[] = {
      {"first year, clock at its end", first, kMax, 0},
      {"first year, clock half-way to its end", first, kMax / 2, 0},
      {"first year, clock at its start", first, kMin, 0},
      {"first year, when made", first, tFirst, 1},
      {"first year, 120 s after", first, tFirst + 120, 1},
      {"first year, 121 s after", first, tFirst + 121, 0},
      {"first year, 1 s before", first, tFirst - 1, 0},
      {"before the epoch, clock at its end", beforeEpoch, kMax, 0},
      {"before the epoch, 120 s after", beforeEpoch, 118, 1},
      {"before the epoch, 121 s after", beforeEpoch, 119, 0},
      {"last year, clock at its start", last, kMin, 0},
      {"last year, clock at its end", last, kMax, 0},
      {"last year, 120 s after", last, tLast + 120, 1},
      {"last year, 1 s before", last, tLast - 1, 0},
      {"every word lowest, clock at its end", EveryWord(std::numeric_limits<s32>::min()), kMax, 0},
      {"every word highest, clock at its start", EveryWord(std::numeric_limits<s32>::max()), kMin,
       0},
      {"every word highest, clock at its end", EveryWord(std::numeric_limits<s32>::max()), kMax, 0},
      {"a token of now, clock at its start", LocalTime(kT0), kMin, 0},
      {"a token of now, clock at its end", LocalTime(kT0), kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The token is built from the calendar words directly, since some rows, such as every word
    // lowest, are no time that LocalTime could return.
    EXPECT_EQ(VerifyAt(TokenMadeAt(nonce, c.made), c.now), c.accepted);
  }
  // A clock that has no local time makes no token.
  for (const std::time_t now : {kMin, kMax}) {
    Bytes token(80, 0);
    int length = 80;
    EXPECT_EQ(safecomm::SetAuthenticationParamAt(nonce.data(), 16, token.data(), length, now), 0);
    EXPECT_EQ(token, Bytes(80, 0));
  }
}

TEST(SafeCommunication, MalformedTokensAreRefused) {
  const Bytes good = IndependentToken(Nonce(16), kT0);
  // Each proper prefix, from 0 to 79 bytes, is refused, and the exact-size copy exposes a read
  // past the cut.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(VerifyAt(good, kT0, n), 0);
  }
  EXPECT_EQ(safecomm::VerifyAuthenticationParamAt(nullptr, 80, kT0), 0);
  EXPECT_EQ(safecomm::VerifyAuthenticationParamAt(good.data(), -80, kT0), 0);
  auto withU32 = [&](size_t at, u32 v) {
    Bytes t = good;
    std::memcpy(t.data() + at, &v, 4);
    return t;
  };
  // Besides near misses of 16, these are values that break length sums: 0xFFFFFFF0 plus the 64
  // bytes a token has beside its nonce wraps in 32 bits to 48, which would seem to fit in 80.
  for (u32 n : {0u, 15u, 17u, 65u, 0x7FFFFFFFu, 0xFFFFFFB0u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(VerifyAt(withU32(4, n), kT0), 0);
  }
  EXPECT_EQ(VerifyAt(withU32(28, 47), kT0), 0);
  EXPECT_EQ(VerifyAt(withU32(28, 49), kT0), 0);
  // Writing the right value, 48, keeps the token good, so the two refusals above come from the
  // value and not from the patching.
  EXPECT_EQ(VerifyAt(withU32(28, 48), kT0), 1);
  Bytes flipped = good;
  // Byte 40 opens the second cipher block; in ECB the flipped bit garbles that block's whole
  // plaintext and no other.
  flipped[40] ^= 1;
  EXPECT_EQ(VerifyAt(flipped, kT0), 0);
  // A longer buffer than the token needs is accepted.
  Bytes longer = good;
  longer.resize(100, 0xEE);
  EXPECT_EQ(VerifyAt(longer, kT0), 1);
}

TEST(SafeCommunication, SimpleHash) {
  const u8 a[] = {0x41};
  const u8 b[] = {0x01, 0x00};
  EXPECT_EQ(SafeCommunication::SimpleHash(a, 1), 0x41u);
  // Each step rotates the sum right by 13 and adds the next byte: 1 rotated is 1 << 19, or
  // 0x00080000, and the second byte adds 0.
  EXPECT_EQ(SafeCommunication::SimpleHash(b, 2), 0x00080000u);
  EXPECT_EQ(KvSimpleHash(b, 0), 0u);
  const u8 c[] = {0xFF, 0xFF, 0xFF};
  // 0xFF; ror13 -> 0x07F80000 + 0xFF; ror13 again, + 0xFF
  u32 h = 0xFF;
  h = ((h >> 13) | (h << 19)) + 0xFF;
  // 0x07F800FF rotated is 0x07F83FC0, and adding 0xFF gives 0x07F840BF.
  h = ((h >> 13) | (h << 19)) + 0xFF;
  EXPECT_EQ(KvSimpleHash(c, 3), h);
}

TEST(SafeCommunication, GenRandBytes) {
  EXPECT_EQ(SafeCommunication::GenRand(nullptr, 4), 0);
  u8 untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(SafeCommunication::GenRand(untouched, 0), 1);
  EXPECT_EQ(Bytes(untouched, untouched + 4), Bytes({1, 2, 3, 4}));
  // Large enough that each of 255 values is expected about 784 times, so one that is missing
  // points to the generator and not to chance.
  Bytes many(200000);
  ASSERT_EQ(SafeCommunication::GenRand(many.data(), static_cast<int>(many.size())), 1);
  size_t counts[256] = {};
  for (u8 v : many) ++counts[v];
  // The byte 255 must not occur: the output runs from 0 to 254.
  EXPECT_EQ(counts[255], 0u);
  for (int v = 0; v < 255; ++v) EXPECT_GT(counts[v], 0u) << v;
}

TEST(SafeCommunication, GenRandDiffersBetweenProcesses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    u8 draw[16];
    const int ok = SafeCommunication::GenRand(draw, 16);
    // _exit skips the exit handlers and buffered output copied from the test process. Status 0
    // needs both the draw and a complete write.
    _exit(ok == 1 && write(fds[1], draw, 16) == 16 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies without writing gives the read below an
  // end of file instead of blocking it for ever.
  close(fds[1]);
  u8 child[16] = {};
  EXPECT_EQ(read(fds[0], child, 16), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  u8 parent[16];
  ASSERT_EQ(SafeCommunication::GenRand(parent, 16), 1);
  // A generator state copied by the fork and used unchanged would give both processes the same 16
  // bytes.
  EXPECT_NE(Bytes(parent, parent + 16), Bytes(child, child + 16));
}

}  // namespace
