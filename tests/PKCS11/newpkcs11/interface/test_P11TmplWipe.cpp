// Nodes and DER buffers that may hold key material are wiped before they go
// back to the heap: this program routes the library's free through a check
// (linked with --wrap=free) that looks at a watched block as it is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "P11Der.h"
#include "P11TmplTestUtil.h"

namespace {

const void* g_watched = nullptr;
size_t g_watchedLen = 0;
int g_seen = 0;
bool g_wiped = false;

void Watch(const void* p, size_t len) {
  g_watched = p;
  g_watchedLen = len;
  g_seen = 0;
  g_wiped = false;
}

}  // namespace

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
  if (p != nullptr && p == g_watched) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    g_wiped = true;
    for (size_t i = 0; i < g_watchedLen; ++i) g_wiped = g_wiped && bytes[i] == 0;
    ++g_seen;
    g_watched = nullptr;
  }
  __real_free(p);
}

namespace {

using p11test::Array;
using p11test::TmplOf;

P11Attribute* NodeOf(const P11Template* t, CK_ATTRIBUTE_TYPE type) {
  P11Attribute* a = nullptr;
  P11TmplFind(t, type, &a);
  return a;
}

void WatchNode(const P11Template* t, CK_ATTRIBUTE_TYPE type) {
  P11Attribute* a = NodeOf(t, type);
  ASSERT_NE(a, nullptr);
  Watch(a, sizeof(P11Attribute) + a->ulValueLen);
}

TEST(P11TmplWipe, ReplacedRemovedAndFreedNodes) {
  Array a;
  a.Bytes(CKA_VALUE, std::vector<CK_BYTE>(16, 0xA7)).Bytes(CKA_PRIME_1, {0x99, 0x98});
  auto t = TmplOf(a);

  WatchNode(t.get(), CKA_VALUE);
  Array replacement;
  replacement.Bytes(CKA_VALUE, {1});
  ASSERT_EQ(P11TmplAddArray(t.get(), replacement.data(), replacement.count()), CKR_OK);
  EXPECT_EQ(g_seen, 1);
  EXPECT_TRUE(g_wiped) << "replaced node";

  WatchNode(t.get(), CKA_PRIME_1);
  ASSERT_EQ(P11TmplRemoveType(t.get(), CKA_PRIME_1), CKR_OK);
  EXPECT_EQ(g_seen, 1);
  EXPECT_TRUE(g_wiped) << "removed node";

  WatchNode(t.get(), CKA_VALUE);
  t.reset();
  EXPECT_EQ(g_seen, 1);
  EXPECT_TRUE(g_wiped) << "freed template";
}

TEST(P11TmplWipe, StrippedBytesAndDerBuffers) {
  const CK_BYTE value[] = {0, 0, 0x55, 0x66};
  P11Attribute* a = P11AttrNew(CKA_PRIVATE_EXPONENT, value, sizeof value);
  ASSERT_NE(a, nullptr);
  P11StripLeadingZeros(a);
  ASSERT_EQ(a->ulValueLen, 2u);
  const auto* inline_ = reinterpret_cast<const CK_BYTE*>(a + 1);
  EXPECT_EQ(inline_[2], 0);  // the old tail
  EXPECT_EQ(inline_[3], 0);
  P11AttrFree(a);

  const CK_BYTE key[] = {0x30, 0x03, 0x02, 0x01, 0x7F};
  CK_BYTE* der = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(BerEncodeSequence(CK_FALSE, &der, &len, key, sizeof key), CKR_OK);
  Watch(der, len);
  P11DerFree(der, len);
  EXPECT_EQ(g_seen, 1);
  EXPECT_TRUE(g_wiped) << "DER buffer";
}

}  // namespace
