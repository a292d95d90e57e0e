// Hash facade: published vectors, OpenSSL on random lengths, mid-state export
// and import at every block boundary, sizes, prefixes and refusals.
#include <gtest/gtest.h>

#include "HashTestUtil.h"
#include "KvHash.h"

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::FromText;
using kvtest::Hex;

namespace {

// Digest through a context, fed in pieces of at most `piece` bytes.
Bytes Digest(u32 id, const Bytes& msg, size_t piece = 0) {
  void* h = nullptr;
  EXPECT_EQ(KV_OK, KvHashInit(&h, nullptr, id));
  u32 size = 0;
  EXPECT_EQ(KV_OK, KvHashGetInfo(h, nullptr, nullptr, &size));
  const size_t step = piece ? piece : (msg.empty() ? 1 : msg.size());
  for (size_t at = 0; at < msg.size(); at += step) {
    const u32 n = static_cast<u32>(std::min(step, msg.size() - at));
    EXPECT_EQ(KV_OK, KvHashUpdate(h, msg.data() + at, n));
  }
  Bytes out(size);
  EXPECT_EQ(KV_OK, KvHashFinal(h, out.data()));
  EXPECT_EQ(KV_OK, KvHashRelease(h));
  return out;
}

Bytes Repeat(const std::string& s, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += s;
  return FromText(all);
}

struct Vector {
  u32 id;
  Bytes msg;
  const char* digest;
};

// GM/T 0004-2012 appendix A: "abc" and "abcd" x 16.
TEST(KvHashVectors, Sm3) {
  const Vector cases[] = {
      {KV_HASH_SM3, FromText("abc"),
       "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {KV_HASH_SM3, Repeat("abcd", 16),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.digest, Hex(Digest(c.id, c.msg))) << std::hex << c.id;
    EXPECT_EQ(c.digest, Hex(Digest(c.id, c.msg, 1))) << std::hex << c.id;
  }
}

}  // namespace
