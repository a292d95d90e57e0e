// The content cache shared by two real processes on one virtual token: a
// certificate one process puts the other reads byte for byte, and a header
// the second process damages makes every operation of the first fail, with
// the stored bytes left alone, until the cache is cleared.
#include <vector>

#include "CosContentCache.h"
#include "CosPeerFixture.h"
#include "HashTestUtil.h"

using namespace costoken;

using kvtest::FromHex;
using kvtest::Hex;
using kvtest::Pattern;

namespace {

constexpr u32 kApp = 0x11;
constexpr u32 kCnt = 3;

u32 Word(const u8* p) {
  u32 v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

class CacheTwoProcessTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (HasFatalFailure()) return;
    ctx_ = Open();
    ASSERT_NE(ctx_, nullptr);
    ASSERT_NE(ctx_->pContentCache, nullptr);
    // Within 800 ms of this process's last use: the peer adopts the state.
    ASSERT_EQ(Ask("clock " + std::to_string(kStart + 799)), "0");
    ASSERT_EQ(Ask("open"), "0");
  }
  // The certificate the peer reads, or its result when that is not 0.
  std::vector<u8> PeerRead(const std::string& ids, std::string* result) {
    const std::string line = Ask("cacheread " + ids);
    const size_t space = line.find(' ');
    *result = line.substr(0, space);
    return space == std::string::npos ? std::vector<u8>() : FromHex(line.substr(space + 1));
  }
  std::vector<u8> Stored() const {
    const u8* cache = ctx_->pContentCache;
    return std::vector<u8>(cache, cache + 4 + COS_CONTENT_CACHE_MAX);
  }

  BlkCosDeviceContextTag* ctx_ = nullptr;
};

TEST_F(CacheTwoProcessTest, CertificatePutByOneProcessIsReadByTheOther) {
  const std::vector<u8> sign = Pattern(700, 1);
  ASSERT_EQ(CosCachePutCert(ctx_, kApp, kCnt, 2, sign.data(), 700), 0u);
  std::string result;
  EXPECT_EQ(PeerRead("17 3 2", &result), sign);
  EXPECT_EQ(result, "0");
  PeerRead("17 3 1", &result);
  EXPECT_EQ(result, std::to_string(0xE0603107u));  // not cached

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
  std::string result;
  PeerRead("17 3 2", &result);
  EXPECT_NE(result, "0");

  // A length word beyond the area fails the same way.
  ASSERT_EQ(Ask("cacheword 0 131069"), "0");  // 0x1FFFD
  EXPECT_NE(CosCachePutCert(ctx_, kApp, kCnt, 1, v, 4), 0u);
  EXPECT_NE(CosCacheReadCert(ctx_, kApp, kCnt, 2, nullptr, &n), 0u);

  ASSERT_EQ(Ask("cacheclear"), "0");
  EXPECT_EQ(Word(ctx_->pContentCache), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_, kApp, kCnt, 1, v, 4), 0u);
  EXPECT_EQ(PeerRead("17 3 1", &result), std::vector<u8>(v, v + 4));
  EXPECT_EQ(result, "0");
}

}  // namespace
