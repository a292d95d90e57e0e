// The content cache shared by two real processes on one virtual token: a
// certificate one process puts the other reads byte for byte, and a header
// the second process damages makes every operation of the first fail, with
// the stored bytes left alone, until the cache is cleared.
#include <cstdio>
#include <vector>

#include "CosContentCache.h"
#include "CosTokenFixture.h"

using namespace costoken;

namespace {

constexpr u32 kApp = 0x11;
constexpr u32 kCnt = 3;

std::vector<u8> Pattern(u32 n, u8 seed) {
  std::vector<u8> b(n);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 13);
  return b;
}

std::string Hex(const std::vector<u8>& bytes) {
  std::string out;
  char digits[3];
  for (u8 b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    out += digits;
  }
  return out;
}

u32 Word(const u8* p) {
  u32 v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

class CacheTwoProcessTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    peer_.reset(new kvtest::Peer({}, KV_COS_PEER_PATH));
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Ask(std::string("start ") + product), "0 1");
    ctx_ = Open();
    ASSERT_NE(ctx_, nullptr);
    ASSERT_NE(ctx_->pContentCache, nullptr);
    // Within 800 ms of this process's last use: the peer adopts the state.
    ASSERT_EQ(Ask("clock " + std::to_string(kStart + 799)), "0");
    ASSERT_EQ(Ask("open"), "0");
  }
  void TearDown() override {
    if (peer_) {
      peer_->WriteLine("quit");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    TokenTest::TearDown();
  }
  std::string Ask(const std::string& line) {
    peer_->WriteLine(line);
    return peer_->ReadLine();
  }
  std::vector<u8> Stored() const {
    const u8* cache = ctx_->pContentCache;
    return std::vector<u8>(cache, cache + 4 + COS_CONTENT_CACHE_MAX);
  }

  std::unique_ptr<kvtest::Peer> peer_;
  BlkCosDeviceContextTag* ctx_ = nullptr;
};

TEST_F(CacheTwoProcessTest, CertificatePutByOneProcessIsReadByTheOther) {
  const std::vector<u8> sign = Pattern(700, 1);
  ASSERT_EQ(CosCachePutCert(ctx_, kApp, kCnt, 2, sign.data(), 700), 0u);
  EXPECT_EQ(Ask("cacheread 17 3 2"), "0 " + Hex(sign));
  EXPECT_EQ(Ask("cacheread 17 3 1"), "3764400391 -");  // 0xE0603107: not cached

  const std::vector<u8> exch = Pattern(300, 2);
  ASSERT_EQ(Ask("cacheput 17 3 1 " + Hex(exch)), "0");
  // One application item holding both certificates, in the order put.
  const u8* cache = ctx_->pContentCache;
  EXPECT_EQ(Word(cache), 8u + 708u + 308u);
  EXPECT_EQ(Word(cache + 4), 0x80000011u);
  EXPECT_EQ(Word(cache + 8), 708u + 308u);
  EXPECT_EQ(Word(cache + 12 + 708), 0x10010003u);
  std::vector<u8> out(400);
  u32 n = static_cast<u32>(out.size());
  ASSERT_EQ(CosCacheReadCert(ctx_, kApp, kCnt, 1, out.data(), &n), 0u);
  out.resize(n);
  EXPECT_EQ(out, exch);
}

TEST_F(CacheTwoProcessTest, HeaderDamagedByTheOtherProcessFailsEveryOperationUntilCleared) {
  const std::vector<u8> sign = Pattern(100, 3);
  ASSERT_EQ(CosCachePutCert(ctx_, kApp, kCnt, 2, sign.data(), 100), 0u);
  // The certificate's value length (after the length word, the application
  // header and the certificate's tag) now runs far past the data.
  ASSERT_EQ(Ask("cacheword 16 4294967040"), "0");
  const std::vector<u8> damaged = Stored();
  ASSERT_EQ(Word(damaged.data() + 16), 0xFFFFFF00u);

  const u8 v[4] = {1, 2, 3, 4};
  u8 out[128];
  u32 n = sizeof out;
  EXPECT_NE(CosCacheReadCert(ctx_, kApp, kCnt, 2, out, &n), 0u);
  EXPECT_NE(CosCacheReadCert(ctx_, kApp, kCnt, 2, out, &n), 0xE0603107u);
  EXPECT_NE(CosCacheReadObject(ctx_, kApp, kCnt, 2, 1, out, &n), 0u);
  EXPECT_NE(CosCachePutCert(ctx_, kApp, kCnt, 1, v, 4), 0u);
  EXPECT_NE(CosCachePutObject(ctx_, kApp, kCnt, 1, 2, v, 4), 0u);
  EXPECT_NE(CosCacheDropCert(ctx_, kApp, kCnt, 2), 0u);
  EXPECT_NE(CosCacheDropObject(ctx_, kApp, kCnt, 1, 2), 0u);
  EXPECT_NE(CosCacheDropApp(ctx_, kApp), 0u);
  EXPECT_TRUE(Stored() == damaged);
  EXPECT_NE(Ask("cacheread 17 3 2").substr(0, 2), "0 ");

  // A length word beyond the area fails the same way.
  ASSERT_EQ(Ask("cacheword 0 131069"), "0");  // 0x1FFFD
  EXPECT_NE(CosCachePutCert(ctx_, kApp, kCnt, 1, v, 4), 0u);
  EXPECT_NE(CosCacheReadCert(ctx_, kApp, kCnt, 2, nullptr, &n), 0u);

  ASSERT_EQ(Ask("cacheclear"), "0");
  EXPECT_EQ(Word(ctx_->pContentCache), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_, kApp, kCnt, 1, v, 4), 0u);
  EXPECT_EQ(Ask("cacheread 17 3 1"), "0 01020304");
}

}  // namespace
