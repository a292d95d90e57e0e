// An HMAC context's hash states carry the keyed pads: releasing it wipes
// them before they go back to the heap. This program routes the library's
// free through a check (linked with --wrap=free) that looks at every hash
// context freed while it is armed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>

#include "HashTestUtil.h"
#include "KvHmac.h"
#include "tinyHash.h"

namespace {

bool g_armed = false;
int g_states = 0;
int g_dirty = 0;

}  // namespace

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
  // A hash context is the only block of the library as large as its record;
  // the HMAC context itself holds two pointers.
  if (p != nullptr && g_armed && malloc_usable_size(p) >= sizeof(BlkHashCtxTag)) {
    ++g_states;
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < sizeof(BlkHashCtxTag); ++i) {
      if (bytes[i] != 0) {
        ++g_dirty;
        break;
      }
    }
  }
  __real_free(p);
}

namespace {

TEST(KvHmacWipe, ReleaseWipesBothKeyedStates) {
  for (u32 id : {KV_HASH_MD5, KV_HASH_SHA1, KV_HASH_SHA256, KV_HASH_SM3}) {
    const kvtest::Bytes key = kvtest::Pattern(20, id);
    const kvtest::Bytes data = kvtest::Pattern(37, 3);
    void* h = nullptr;
    ASSERT_EQ(KV_OK, KvHmacInit(id, nullptr, key.data(), static_cast<u32>(key.size()), &h));
    ASSERT_EQ(KV_OK, KvHmacUpdate(h, data.data(), static_cast<u32>(data.size())));
    g_states = g_dirty = 0;
    g_armed = true;
    EXPECT_EQ(KV_OK, KvHmacRelease(h));
    g_armed = false;
    EXPECT_EQ(g_states, 2) << std::hex << id;
    EXPECT_EQ(g_dirty, 0) << std::hex << id;
  }
}

}  // namespace
