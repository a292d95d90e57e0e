// The tinyRand and kvcrypto random fronts over the process's default pool,
// and the error recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <thread>
#include <vector>

#include "kvErr.h"
#include "kvRand.h"
#include "tinyRand.h"

namespace {

using Fill = u32 (*)(u8*, u32);

// Each refusal has to come before the first write; the 0xEE fill would reveal a changed first
// byte. tinyRandSeed refuses a null pointer or a zero length with the same code, and returns 0 for
// 8 readable bytes.
TEST(TinyRand, BadArgumentsTouchNothing) {
  const struct {
    const char* name;
    Fill fn;
  } fills[] = {{"tinyRandBytes", tinyRandBytes}, {"tinyRandBytesEx", tinyRandBytesEx}};
  for (const auto& f : fills) {
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(f.fn(out, 0), KV_ERR_BAD_ARGUMENT) << f.name;
    EXPECT_EQ(f.fn(nullptr, 8), KV_ERR_BAD_ARGUMENT) << f.name;
    EXPECT_EQ(out[0], 0xEE) << f.name;
  }
  const u8 seed[8] = {};
  EXPECT_EQ(tinyRandSeed(nullptr, 8), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tinyRandSeed(seed, 0), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tinyRandSeed(seed, sizeof seed), 0u);
}

// Success is 0 for the tinyRand calls but 1 for the kvcrypto ones. Zero length differs too:
// kvcrypto_RAND_bytes reports success for it, while tinyRandBytes refuses it.
TEST(TinyRand, DrawsSucceedAndDiffer) {
  for (Fill fill : {tinyRandBytes, tinyRandBytesEx}) {
    std::vector<u8> a(33), b(33);
    EXPECT_EQ(fill(a.data(), static_cast<u32>(a.size())), 0u);
    EXPECT_EQ(fill(b.data(), static_cast<u32>(b.size())), 0u);
    // Two independent 33-byte draws agree with probability 2^-264, so equality means repeated
    // output.
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(kvcrypto_RAND_status(), 1);
  u8 out[5];
  EXPECT_EQ(kvcrypto_RAND_bytes(out, sizeof out), 1);
  EXPECT_EQ(kvcrypto_RAND_priv_bytes(out, sizeof out), 1);
  EXPECT_EQ(kvcrypto_RAND_pseudo_bytes(out, sizeof out), 1);
  EXPECT_EQ(kvcrypto_RAND_bytes(out, 0), 1);
  kvcrypto_RAND_seed(out, sizeof out);
  kvcrypto_RAND_add(out, sizeof out, 0);
}

// A coarse sanity check of the output: the frequency test of NIST SP 800-22
// (section 2.1) on 2^20 bits, with a bound that a sound generator exceeds
// with probability about 1e-6.
TEST(TinyRand, MonobitFrequency) {
  std::vector<u8> bytes(1u << 17);
  ASSERT_EQ(tinyRandBytes(bytes.data(), static_cast<u32>(bytes.size())), 0u);
  long long ones = 0;
  for (u8 b : bytes) ones += std::bitset<8>(b).count();
  const double n = static_cast<double>(bytes.size()) * 8;
  // With n = 2^20 the root is 1024, so the bound 4.9 allows |2 * ones - n| up to 5017, a count of
  // ones within 2508 of 524288.
  const double s = std::fabs(2.0 * static_cast<double>(ones) - n) / std::sqrt(n);
  EXPECT_LT(s, 4.9);
  // 131072 bytes over 256 values give about 512 of each, so a missing value cannot reasonably be
  // chance.
  std::vector<int> seen(256, 0);
  for (u8 b : bytes) ++seen[b];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "every byte value occurs";
}

TEST(TinyRand, ConcurrentDrawsShareThePool) {
  std::vector<std::vector<u8>> results(4, std::vector<u8>(256));
  std::vector<std::thread> threads;
  // Each thread writes only its own vector, and results has its final size before the first thread
  // starts, so the captured references stay valid until the joins.
  for (auto& r : results)
    threads.emplace_back([&r] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(tinyRandBytesEx(r.data(), static_cast<u32>(r.size())), 0u);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < results.size(); ++i) EXPECT_NE(results[0], results[i]);
}

struct ErrCase {
  int lib, func, reason;
  unsigned long want;
};

// The expected code is lib << 24, then the low 12 bits of func << 12, then the low 12 bits of
// reason. 0x1234 and 0x5678 thus shrink to 0x234 and 0x678.
TEST(KvErr, PackedCodeInErrnoTable) {
  const ErrCase cases[] = {
      {4, 0x1234, 0x5678, 0x04234678ul},
      {3, 0x0AB, 0x06C, 0x030AB06Cul},
      {0xFF, 0xFFF, 0xFFF, 0xFFFFFFFFul},
      {0x102, 0, 1, 0x02000001ul},  // truncated to 32 bits
  };
  for (const auto& c : cases) {
    kvcrypto_ERR_put_error(c.lib, c.func, c.reason, __FILE__, __LINE__);
    EXPECT_EQ(kvcrypto_ERR_peek_last_error(), c.want) << std::hex << c.want;
  }
  kvcrypto_ERR_put_error(4, 0x1234, 0x5678, nullptr, 0);
  kvcrypto_err_clear_last_constant_time(0);
  EXPECT_EQ(kvcrypto_ERR_peek_last_error(), 0x04234678ul);
  kvcrypto_err_clear_last_constant_time(1);
  EXPECT_EQ(kvcrypto_ERR_peek_last_error(), 0ul);
  kvcrypto_ERR_put_error(4, 1, 2, nullptr, 0);
  kvcrypto_ERR_clear_error();
  EXPECT_EQ(errno, 0);
}

TEST(KvErr, EachThreadSeesItsOwnError) {
  kvcrypto_ERR_put_error(4, 1, 1, nullptr, 0);
  // Starts non-zero, so the later comparison with 0 also shows that the thread stored its reading.
  unsigned long other = 1;
  std::thread t([&other] {
    other = kvcrypto_ERR_peek_last_error();
    kvcrypto_ERR_put_error(5, 2, 2, nullptr, 0);
  });
  t.join();
  EXPECT_EQ(other, 0ul);
  EXPECT_EQ(kvcrypto_ERR_peek_last_error(), 0x04001001ul);
}

}  // namespace
