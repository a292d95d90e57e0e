// Compression context: round trips decompressed with LZ4's own safe decoder,
// the output bound, and the argument and context checks.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

#include "KvCompress.h"
#include "KvCore.h"

namespace {

using Bytes = std::vector<u8>;

// Every test gets a context of its own, created in SetUp and freed in TearDown, so a test may
// damage it without affecting the others.
class KvCompressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KvCompressCreate(&ctx_), KV_OK); }
  void TearDown() override { KvMemFree(&ctx_); }

  Bytes Compress(const Bytes& src, s32 acceleration = 1) {
    u32 len = 0;
    EXPECT_EQ(KvCompressData(ctx_, acceleration, src.data(), static_cast<u32>(src.size()), nullptr, &len), KV_OK);
    // The size query reports LZ4's worst case for this input length, not the real size. The second
    // call takes that as capacity and replaces it with the compressed length.
    EXPECT_EQ(len, static_cast<u32>(LZ4_compressBound(static_cast<int>(src.size()))));
    Bytes out(len);
    EXPECT_EQ(KvCompressData(ctx_, acceleration, src.data(), static_cast<u32>(src.size()), out.data(), &len),
              KV_OK);
    out.resize(len);
    return out;
  }
  static Bytes Decompress(const Bytes& block, size_t originalLen) {
    Bytes out(originalLen);
    // The decoder returns the number of bytes written or a negative value on damaged data, so
    // comparing with the original length catches both truncation and corruption.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(out.size()));
    EXPECT_EQ(n, static_cast<int>(originalLen));
    return out;
  }

  void* ctx_ = nullptr;
};

TEST_F(KvCompressTest, RoundTrips) {
  std::mt19937 rng(99);
  Bytes random(70000);
  for (u8& b : random) b = static_cast<u8>(rng());
  Bytes text;
  while (text.size() < 100000) {
    const char* line = "the token library compresses this line again and again; ";
    // The 57 bytes are the 56 characters of the line and its terminating NUL. The loop stops after
    // 1755 copies, at 100035 bytes.
    text.insert(text.end(), line, line + 57);
  }
  const Bytes single = {0x42};
  for (const Bytes* src : std::vector<const Bytes*>{&random, &text, &single}) {
    // The acceleration trades ratio for speed and must not affect decoding; 0 has to be accepted
    // as well.
    for (s32 acceleration : {1, 0, 9}) {
      const Bytes block = Compress(*src, acceleration);
      EXPECT_EQ(Decompress(block, src->size()), *src);
    }
  }
  EXPECT_LT(Compress(text).size(), text.size() / 10);
  // The same context serves one compression after another.
  EXPECT_EQ(Decompress(Compress(random), random.size()), random);
}

TEST_F(KvCompressTest, BoundSufficesAndOneByteLessIsRefused) {
  std::mt19937 rng(7);
  Bytes random(4096);
  for (u8& b : random) b = static_cast<u8>(rng());
  // The bound for 4096 bytes is 4096 + 16 + 16 = 4128, as the division by 255 rounds down.
  const u32 bound = 4096 + 4096 / 255 + 16;
  Bytes out(bound);
  u32 len = bound - 1;
  // Capacity is checked against the bound, not against what the data would really need, and the
  // required size is reported back.
  EXPECT_EQ(KvCompressData(ctx_, 1, random.data(), 4096, out.data(), &len), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, bound);
  len = bound;
  ASSERT_EQ(KvCompressData(ctx_, 1, random.data(), 4096, out.data(), &len), KV_OK);
  out.resize(len);
  EXPECT_EQ(Decompress(out, random.size()), random);
}

TEST_F(KvCompressTest, ArgumentAndContextChecks) {
  Bytes src(100, 1), dst(200);
  u32 len = static_cast<u32>(dst.size());
  EXPECT_EQ(KvCompressData(ctx_, 1, src.data(), 0, dst.data(), &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCompressData(ctx_, 1, nullptr, 100, dst.data(), &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCompressData(ctx_, 1, src.data(), 100, dst.data(), nullptr), KV_ERR_BAD_ARGUMENT);
  // Compressing in place is refused: source and destination may not be the same buffer.
  EXPECT_EQ(KvCompressData(ctx_, 1, src.data(), 100, src.data(), &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCompressData(nullptr, 1, src.data(), 100, dst.data(), &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCompressData(ctx_, 1, src.data(), KV_COMPRESS_MAX_INPUT + 1, nullptr, &len), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(KvCompressCreate(nullptr), KV_ERR_BAD_ARGUMENT);

  auto* context = static_cast<BlkCompressCtxTag*>(ctx_);
  EXPECT_EQ(context->stateSize, static_cast<u32>(LZ4_sizeofState()));
  // This comes last because the context is unusable for compression once its magic is changed.
  context->magic = 0x12345678;
  EXPECT_EQ(KvCompressData(ctx_, 1, src.data(), 100, dst.data(), &len), KV_ERR_BAD_ARGUMENT);
}

}  // namespace
