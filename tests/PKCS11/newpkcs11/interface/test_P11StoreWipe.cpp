// Blobs holding private parts, their DER and padded copies and the session
// keys of an envelope are wiped before they go back to the heap: this
// program routes the library's frees through a check (linked with
// --wrap=free, and the global operator delete sent to free) that searches
// every freed block for a marker only the key material carries.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "P11Blob.h"
#include "P11Cnt.h"
#include "P11FreeRouting.h"
#include "P11Scheme1Script.h"
#include "P11Store.h"
#include "P11Types.h"

namespace {

const u8 kMarker[] = {0x5E, 0xC2, 0xE7, 0x11, 0xA9, 0x3D, 0x77, 0xB4};
bool g_scan = false;
int g_marked = 0;

}  // namespace

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
  if (p != nullptr && g_scan) {
    const size_t n = malloc_usable_size(p);
    if (memmem(p, n, kMarker, sizeof kMarker) != nullptr) ++g_marked;
  }
  __real_free(p);
}

namespace {

using kvtest::Bytes;
using p11test::Add;
using p11test::S;

// A value of width bytes carrying the marker in its middle.
Bytes Marked(size_t width) {
  Bytes value(width, 0x33);
  value[0] = 0xC1;
  std::memcpy(value.data() + width / 2 - sizeof kMarker / 2, kMarker, sizeof kMarker);
  return value;
}

// An RSA-1024 private key blob whose private parts carry the marker (the
// import neither checks the key nor needs it to be real).
Bytes MarkedPrivateKeyBlob() {
  Bytes blob = p11test::RsaPrivateKeyHead();
  Bytes modulus(128, 0xB5);
  modulus[0] = 0xC3;
  Add(&blob, CKA_MODULUS, modulus);
  Add(&blob, CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
  Add(&blob, CKA_PRIVATE_EXPONENT, Marked(128));
  for (u32 type : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
    Add(&blob, type, Marked(64));
  return blob;
}

// Runs a body with the check on and answers how many freed blocks still
// held the marker.
template <typename Body>
int MarkedFrees(Body body) {
  g_marked = 0;
  g_scan = true;
  body();
  g_scan = false;
  return g_marked;
}

class P11StoreWipe : public p11test::P11Scheme1 {};

TEST_F(P11StoreWipe, ImportUnderATemporaryPairLeavesNoKeyMaterialBehind) {
  const Bytes blob = MarkedPrivateKeyBlob();
  u32 rv = 1;
  EXPECT_EQ(MarkedFrees([&] {
              rv = P11ImportPrivateKey(p11test::kSlot, p11test::kApp, p11test::kCnt, 2,
                                       blob.data(), static_cast<u32>(blob.size()), 0);
            }),
            0);
  ASSERT_EQ(rv, 0u);
  ASSERT_EQ(S().calls.size(), 3u) << "the import ran to its end";
}

TEST_F(P11StoreWipe, BlobsTemplatesAndStrippedCopies) {
  const Bytes blob = MarkedPrivateKeyBlob();
  EXPECT_EQ(MarkedFrees([&] {
              P11Template* tmpl = nullptr;
              ASSERT_EQ(P11TemplateFromBlob(blob.data(), static_cast<u32>(blob.size()), &tmpl),
                        0u);
              {
                P11Bytes again;
                ASSERT_EQ(P11BlobFromTemplate(tmpl, &again), 0u);
                // Grown past its first storage, as a blob is while written.
                again.Append(blob.data(), static_cast<u32>(blob.size()));
                P11Bytes stripped;
                ASSERT_EQ(P11BlobStripKey(again.data(), again.size(), 3, &stripped), 0u);
              }
              P11TmplFree(tmpl);
            }),
            0);
}

// The check itself sees a freed block that still holds the marker.
TEST_F(P11StoreWipe, TheCheckSeesAnUnwipedBlock) {
  EXPECT_EQ(MarkedFrees([] {
              void* p = std::malloc(64);
              std::memcpy(p, kMarker, sizeof kMarker);
              free(p);
            }),
            1);
}

}  // namespace
