// Nodes and DER buffers that may hold key material are wiped before they go
// back to the heap: this program routes the library's free through a check
// (linked with --wrap=free) that looks at a watched block as it is freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "P11Der.h"
#include "P11TmplTestUtil.h"

namespace {

const void* g_watched = nullptr;
size_t g_watchedLen = 0;
int g_seen = 0;
bool g_wiped = false;

// While scanning, every block the library frees is searched for a marker
// that only key material carries.
const CK_BYTE kMarker[] = {0x5E, 0xC2, 0xE7, 0x11, 0xA9, 0x3D, 0x77, 0xB4};
bool g_scan = false;
int g_marked = 0;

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
  if (p != nullptr && g_scan) {
    const size_t n = malloc_usable_size(p);
    if (memmem(p, n, kMarker, sizeof kMarker) != nullptr) ++g_marked;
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

// Key material carries the marker; every buffer the encoder, the decoder
// and the key-value functions build and free on the way holds none of it
// when it goes back to the heap.
TEST(P11TmplWipe, NoFreedBlockHoldsKeyMaterial) {
  std::vector<CK_BYTE> secret(kMarker, kMarker + sizeof kMarker);
  secret.insert(secret.begin(), 0x41);
  Array rsa;
  rsa.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
  const CK_ATTRIBUTE_TYPE parts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                     CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                     CKA_EXPONENT_2, CKA_COEFFICIENT};
  for (CK_ATTRIBUTE_TYPE type : parts) rsa.Bytes(type, secret);
  auto key = TmplOf(rsa);
  Array aes;
  aes.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bytes(CKA_VALUE, secret);
  auto secretKey = TmplOf(aes);

  g_scan = true;
  g_marked = 0;
  CK_BYTE* der = nullptr;
  CK_ULONG derLen = 0;
  ASSERT_EQ(P11KeyValueExport(key.get(), &der, &derLen), CKR_OK);
  auto imported = p11test::NewTmpl();
  EXPECT_EQ(P11KeyValueImport(imported.get(), CKO_PRIVATE_KEY, CKK_RSA, der, derLen, CK_FALSE),
            CKR_OK);
  P11DerFree(der, derLen);
  imported.reset();
  CK_BYTE* value = nullptr;
  CK_ULONG valueLen = 0;
  ASSERT_EQ(P11KeyValueExport(secretKey.get(), &value, &valueLen), CKR_OK);
  auto unwrapped = p11test::NewTmpl();
  EXPECT_EQ(P11KeyValueImport(unwrapped.get(), CKO_SECRET_KEY, CKK_GENERIC_SECRET, value, valueLen,
                              CK_FALSE),
            CKR_OK);
  P11DerFree(value, valueLen);
  unwrapped.reset();
  key.reset();
  secretKey.reset();
  g_scan = false;
  EXPECT_EQ(g_marked, 0);
}

}  // namespace
