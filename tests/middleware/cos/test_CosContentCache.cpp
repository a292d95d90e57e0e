// The content cache on a segment in process memory, checked byte for byte
// against the stored layout: u32 data length, then items of {u32 tag, u32
// value length, value} in host order, applications (0x80000000 + id) holding
// certificates (0x10000000 | key spec << 16 | container id) and object data
// (0x20000000 | kind << 20 | key spec << 16 | object id).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CosContentCache.h"
#include "CosContext.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kOffset = 344960;  // of the cache in the segment
constexpr u32 kMax = 0x1FFFC;    // data bytes behind the length word
constexpr u32 kApp = 0x11;
constexpr u32 kCnt = 3;
constexpr u32 kSign = 2;
constexpr u32 kExch = 1;

void Word(Bytes* out, u32 v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  out->insert(out->end(), p, p + 4);
}
void Item(Bytes* out, u32 tag, const Bytes& value) {
  Word(out, tag);
  Word(out, static_cast<u32>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}
Bytes Pattern(u32 n, u8 seed) {
  Bytes b(n);
  for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7);
  return b;
}
// An application item around children already encoded.
Bytes App(u32 appId, const Bytes& children) {
  Bytes out;
  Item(&out, 0x80000000u + appId, children);
  return out;
}
Bytes Cert(u32 cntId, u32 keySpec, const Bytes& value) {
  Bytes out;
  Item(&out, 0x10000000u | keySpec << 16 | cntId, value);
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A context over a segment of exactly `mapped` bytes, the cache placed by the
// state's own publication (flag bit 0, offset word 64).
class ContentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Map(0x78000); }
  void Map(u32 mapped) {
    segment_.assign(mapped, 0);
    ctx_.reset(new BlkCosDeviceContextTag());
    ctx_->pState = reinterpret_cast<BlkCosSharedStateTag*>(segment_.data());
    ctx_->u4MappedSize = mapped;
    std::unique_ptr<BlkCosSharedStateTag> image(new BlkCosSharedStateTag());
    image->u4StateFlags = 1;
    image->u4ContentCacheOffset = kOffset;
    CosSharedStatePublish(ctx_.get(), image.get());
    ASSERT_EQ(ctx_->pContentCache, segment_.data() + kOffset);
  }
  u32 Length() const {
    u32 n = 0;
    std::memcpy(&n, segment_.data() + kOffset, 4);
    return n;
  }
  Bytes Data() const {
    const u8* d = segment_.data() + kOffset + 4;
    return Bytes(d, d + Length());
  }
  // The stored bytes as another process would write them.
  void Store(const Bytes& data, u32 length) {
    std::memcpy(segment_.data() + kOffset, &length, 4);
    if (!data.empty()) std::memcpy(segment_.data() + kOffset + 4, data.data(), data.size());
  }
  void Store(const Bytes& data) { Store(data, static_cast<u32>(data.size())); }
  bool DataZeroFrom(u32 from, u32 to) const {
    for (u32 i = from; i < to; ++i)
      if (segment_[kOffset + 4 + i]) return false;
    return true;
  }
  Bytes ReadCert(u32 cnt, u32 spec, u32* rv) {
    u32 n = 0;
    *rv = CosCacheReadCert(ctx_.get(), kApp, cnt, spec, nullptr, &n);
    if (*rv != 0) return {};
    Bytes out(n);
    *rv = CosCacheReadCert(ctx_.get(), kApp, cnt, spec, out.data(), &n);
    out.resize(n);
    return out;
  }

  Bytes segment_;
  std::unique_ptr<BlkCosDeviceContextTag> ctx_;
};

TEST_F(ContentCacheTest, ThousandByteCertificateTakesSixteenBytesOfHeadersAndReplacesInPlace) {
  const Bytes first = Pattern(1000, 1);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, first.data(), 1000), 0u);
  EXPECT_EQ(Length(), 1016u);
  EXPECT_EQ(Data(), App(kApp, Cert(kCnt, kSign, first)));

  const Bytes second = Pattern(1000, 9);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, second.data(), 1000), 0u);
  EXPECT_EQ(Length(), 1016u);
  EXPECT_EQ(Data(), App(kApp, Cert(kCnt, kSign, second)));
  u32 rv = 1;
  EXPECT_EQ(ReadCert(kCnt, kSign, &rv), second);
  EXPECT_EQ(rv, 0u);
}

TEST_F(ContentCacheTest, BothCertificatesOfAContainerAreChildrenOfOneApplicationItem) {
  const Bytes sign = Pattern(100, 1), exch = Pattern(200, 2);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, sign.data(), 100), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kExch, exch.data(), 200), 0u);
  EXPECT_EQ(Length(), 8u + 108u + 208u);
  EXPECT_EQ(Data(), App(kApp, Cat(Cert(kCnt, kSign, sign), Cert(kCnt, kExch, exch))));

  // A second application gets an item of its own behind the first.
  const Bytes other = Pattern(10, 3);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), 0x22, 7, kSign, other.data(), 10), 0u);
  EXPECT_EQ(Data(), Cat(App(kApp, Cat(Cert(kCnt, kSign, sign), Cert(kCnt, kExch, exch))),
                        App(0x22, Cert(7, kSign, other))));
}

TEST_F(ContentCacheTest, DroppingTheLastChildRemovesTheApplicationAndTheLastItemZeroesTheData) {
  const Bytes sign = Pattern(100, 1), exch = Pattern(200, 2), other = Pattern(30, 3);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, sign.data(), 100), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kExch, exch.data(), 200), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), 0x22, 7, kSign, other.data(), 30), 0u);
  const u32 full = Length();

  ASSERT_EQ(CosCacheDropCert(ctx_.get(), kApp, kCnt, kSign), 0u);
  EXPECT_EQ(Data(), Cat(App(kApp, Cert(kCnt, kExch, exch)), App(0x22, Cert(7, kSign, other))));
  EXPECT_TRUE(DataZeroFrom(Length(), full));
  // Absent items are no error and change nothing.
  ASSERT_EQ(CosCacheDropCert(ctx_.get(), kApp, kCnt, kSign), 0u);
  ASSERT_EQ(CosCacheDropCert(ctx_.get(), 0x99, kCnt, kSign), 0u);
  EXPECT_EQ(Data(), Cat(App(kApp, Cert(kCnt, kExch, exch)), App(0x22, Cert(7, kSign, other))));

  ASSERT_EQ(CosCacheDropCert(ctx_.get(), kApp, kCnt, kExch), 0u);
  EXPECT_EQ(Data(), App(0x22, Cert(7, kSign, other)));
  u32 rv = 0;
  ReadCert(kCnt, kExch, &rv);
  EXPECT_EQ(rv, 0xE0603107u);

  ASSERT_EQ(CosCacheDropCert(ctx_.get(), 0x22, 7, kSign), 0u);
  EXPECT_EQ(Length(), 0u);
  EXPECT_TRUE(DataZeroFrom(0, full));
}

TEST_F(ContentCacheTest, PutReachingTheLimitLeavesTheCacheUnchanged) {
  // Into an empty cache a value of v bytes makes 16 + v bytes of data.
  const Bytes fits = Pattern(kMax - 16, 4);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, fits.data(), kMax - 16), 0u);
  EXPECT_EQ(Length(), kMax);

  // Any second child would make 0x1FFFD bytes or more.
  const Bytes before = Data();
  const u8 one = 1;
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kExch, &one, 1), 0u);
  EXPECT_EQ(Data(), before);
  // So would replacing the value with one byte more: the old value goes.
  const Bytes over = Pattern(kMax - 15, 5);
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, over.data(), kMax - 15), 0u);
  EXPECT_EQ(Length(), 0u);
  EXPECT_TRUE(DataZeroFrom(0, kMax));

  // Nor into an empty cache.
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, over.data(), kMax - 15), 0u);
  EXPECT_EQ(Length(), 0u);
  // A value larger than the whole area is refused before any copy.
  const Bytes huge(kMax + 1, 0x5A);
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, huge.data(), kMax + 1), 0u);
  EXPECT_EQ(Length(), 0u);
}

// A replacement that cannot be stored must not leave the value it replaces:
// readers would be served the old certificate instead of asking the token.
TEST_F(ContentCacheTest, ReplacementTooLargeToStoreDropsTheOldValue) {
  const Bytes old = Pattern(100, 1), other = Pattern(kMax - 16 - 8 - 108 - 50, 2);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, old.data(), 100), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), 0x22, 7, kSign, other.data(),
                            static_cast<u32>(other.size())),
            0u);
  const Bytes otherItem = App(0x22, Cert(7, kSign, other));
  ASSERT_EQ(Data(), Cat(App(kApp, Cert(kCnt, kSign, old)), otherItem));
  const u32 full = Length();

  // 51 bytes more than the old value: one byte past the area.
  const Bytes bigger = Pattern(151, 3);
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, bigger.data(), 151), 0u);
  u32 rv = 0;
  EXPECT_EQ(ReadCert(kCnt, kSign, &rv), Bytes());
  EXPECT_EQ(rv, 0xE0603107u);
  EXPECT_EQ(Data(), otherItem);
  EXPECT_TRUE(DataZeroFrom(Length(), full));

  // The same for a value larger than the whole area, refused before any copy.
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kExch, old.data(), 100), 0u);
  const Bytes huge(kMax + 1, 0x5A);
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kExch, huge.data(), kMax + 1), 0u);
  ReadCert(kCnt, kExch, &rv);
  EXPECT_EQ(rv, 0xE0603107u);
  EXPECT_EQ(Data(), otherItem);
}

TEST_F(ContentCacheTest, ReadsFollowTheOutputRule) {
  const Bytes cert = Pattern(40, 6);
  u32 n = 0;
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, nullptr, &n), 0xE0603107u);  // empty
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, cert.data(), 40), 0u);

  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, nullptr, &n), 0u);
  EXPECT_EQ(n, 40u);
  Bytes out(64, 0xEE);
  n = 39;
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out.data(), &n), 0xE0600005u);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(out[0], 0xEE);
  n = 64;
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out.data(), &n), 0u);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), cert);

  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out.data(), nullptr), 0xE0603004u);
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), 0x12, kCnt, kSign, out.data(), &n), 0xE0603107u);
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt + 1, kSign, out.data(), &n), 0xE0603107u);
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kExch, out.data(), &n), 0xE0603107u);
  // The certificate is no object, though the ids agree.
  EXPECT_EQ(CosCacheReadObject(ctx_.get(), kApp, kCnt, kSign, 1, out.data(), &n), 0xE0603107u);
}

TEST_F(ContentCacheTest, ObjectDataUsesItsOwnTagsBesideCertificates) {
  const Bytes cert = Pattern(20, 1), pub = Pattern(12, 2), obj = Pattern(8, 3);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, cert.data(), 20), 0u);
  ASSERT_EQ(CosCachePutObject(ctx_.get(), kApp, kCnt, kSign, COS_CACHE_OBJECT_PUBLIC_KEY,
                              pub.data(), 12), 0u);
  ASSERT_EQ(CosCachePutObject(ctx_.get(), kApp, 0x1234, 0xF, 0xE, obj.data(), 8), 0u);
  Bytes children = Cert(kCnt, kSign, cert);
  Item(&children, 0x20220003u, pub);
  Item(&children, 0x20EF1234u, obj);
  EXPECT_EQ(Data(), App(kApp, children));

  Bytes out(16);
  u32 n = 16;
  ASSERT_EQ(CosCacheReadObject(ctx_.get(), kApp, 0x1234, 0xF, 0xE, out.data(), &n), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), obj);
  ASSERT_EQ(CosCacheDropObject(ctx_.get(), kApp, kCnt, kSign, COS_CACHE_OBJECT_PUBLIC_KEY), 0u);
  ASSERT_EQ(CosCacheDropObject(ctx_.get(), kApp, 0x1234, 0xF, 0xE), 0u);
  EXPECT_EQ(Data(), App(kApp, Cert(kCnt, kSign, cert)));
}

TEST_F(ContentCacheTest, DropAppRemovesOneApplicationWithAllItsChildren) {
  const Bytes a = Pattern(5, 1), b = Pattern(6, 2), c = Pattern(7, 3);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, 1, kSign, a.data(), 5), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), 0x22, 1, kSign, b.data(), 6), 0u);
  ASSERT_EQ(CosCachePutObject(ctx_.get(), kApp, 2, kExch, 3, c.data(), 7), 0u);
  ASSERT_EQ(CosCacheDropApp(ctx_.get(), kApp), 0u);
  EXPECT_EQ(Data(), App(0x22, Cert(1, kSign, b)));
  ASSERT_EQ(CosCacheDropApp(ctx_.get(), kApp), 0u);
  ASSERT_EQ(CosCacheDropApp(ctx_.get(), 0x22), 0u);
  EXPECT_EQ(Length(), 0u);
}

TEST_F(ContentCacheTest, NothingHappensWithoutACacheOrWithoutAValue) {
  const u8 v = 1;
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, nullptr, 5), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, &v, 0), 0u);
  EXPECT_EQ(Length(), 0u);

  ctx_->pContentCache = nullptr;
  u32 n = 8;
  u8 out[8];
  EXPECT_EQ(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out, &n), 0xE0603107u);
  EXPECT_EQ(CosCacheReadObject(ctx_.get(), kApp, kCnt, kSign, 1, out, &n), 0xE0603107u);
  EXPECT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, &v, 1), 0u);
  EXPECT_EQ(CosCachePutObject(ctx_.get(), kApp, kCnt, kSign, 1, &v, 1), 0u);
  EXPECT_EQ(CosCacheDropCert(ctx_.get(), kApp, kCnt, kSign), 0u);
  EXPECT_EQ(CosCacheDropObject(ctx_.get(), kApp, kCnt, kSign, 1), 0u);
  EXPECT_EQ(CosCacheDropApp(ctx_.get(), kApp), 0u);
  EXPECT_EQ(CosCacheClear(ctx_.get()), 0u);
  EXPECT_EQ(Length(), 0u);
  EXPECT_EQ(CosCacheReadCert(nullptr, kApp, kCnt, kSign, out, &n), 0xE0603107u);
  EXPECT_EQ(CosCachePutCert(nullptr, kApp, kCnt, kSign, &v, 1), 0u);
}

// Stored data that does not parse: every operation fails and leaves the
// bytes as they are, until the cache is cleared.
TEST_F(ContentCacheTest, CorruptDataFailsEveryOperationUntilCleared) {
  const Bytes good = App(kApp, Cert(kCnt, kSign, Pattern(20, 1)));
  struct Case {
    const char* what;
    Bytes data;
    u32 length;
  };
  Bytes childPast = good;
  const u32 huge = 0xFFFFFFF0u;
  std::memcpy(childPast.data() + 12, &huge, 4);  // the certificate's value length
  Bytes appPast = good;
  const u32 longer = static_cast<u32>(good.size());
  std::memcpy(appPast.data() + 4, &longer, 4);
  Bytes shortTail = good;
  shortTail.insert(shortTail.end(), {1, 2, 3, 4, 5});
  Bytes deep;  // constructed items nested deeper than any parse goes
  for (u32 i = 0; i < 80; ++i) {
    Bytes outer;
    Item(&outer, 0x80000000u + i, deep);
    deep.swap(outer);
  }
  const Case cases[] = {
      {"child value past the data", childPast, static_cast<u32>(good.size())},
      {"application value past the data", appPast, static_cast<u32>(good.size())},
      {"fewer than 8 bytes for a header", shortTail, static_cast<u32>(shortTail.size())},
      {"length beyond the area", good, kMax + 1},
      {"length word all ones", good, 0xFFFFFFFFu},
      {"nested too deep", deep, static_cast<u32>(deep.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CosCacheClear(ctx_.get()), 0u);
    Store(c.data, c.length);
    const Bytes before(segment_.begin() + kOffset, segment_.begin() + kOffset + 4 + kMax);
    const u8 v[3] = {7, 8, 9};
    u8 out[64];
    u32 n = sizeof out;
    EXPECT_NE(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out, &n), 0u);
    EXPECT_NE(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, nullptr, &n), 0u);
    EXPECT_NE(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, out, &n), 0xE0603107u);
    EXPECT_NE(CosCacheReadObject(ctx_.get(), kApp, kCnt, kSign, 1, out, &n), 0u);
    EXPECT_NE(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, v, 3), 0u);
    EXPECT_NE(CosCachePutObject(ctx_.get(), 0x22, 1, 1, 1, v, 3), 0u);
    EXPECT_NE(CosCacheDropCert(ctx_.get(), kApp, kCnt, kSign), 0u);
    EXPECT_NE(CosCacheDropObject(ctx_.get(), kApp, kCnt, kSign, 1), 0u);
    EXPECT_NE(CosCacheDropApp(ctx_.get(), kApp), 0u);
    EXPECT_TRUE(Bytes(segment_.begin() + kOffset, segment_.begin() + kOffset + 4 + kMax) ==
                before);

    ASSERT_EQ(CosCacheClear(ctx_.get()), 0u);
    EXPECT_EQ(Length(), 0u);
    EXPECT_TRUE(DataZeroFrom(0, kMax));
    ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, v, 3), 0u);
    EXPECT_EQ(Data(), App(kApp, Cert(kCnt, kSign, Bytes(v, v + 3))));
  }
}

// A segment mapped shorter than the full area: the cache uses only the
// mapped bytes (the segment vector is exactly that long, so ASan sees any
// access past it).
TEST_F(ContentCacheTest, ShortMappingBoundsTheArea) {
  Map(kOffset + 4 + 100);
  const Bytes fits = Pattern(84, 1), over = Pattern(85, 2);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, over.data(), 85), 0u);
  EXPECT_EQ(Length(), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, fits.data(), 84), 0u);
  EXPECT_EQ(Length(), 100u);
  // A length word claiming more than the mapping holds is corrupt.
  Store({}, 101);
  u32 n = 0;
  EXPECT_NE(CosCacheReadCert(ctx_.get(), kApp, kCnt, kSign, nullptr, &n), 0u);
  ASSERT_EQ(CosCacheClear(ctx_.get()), 0u);
  EXPECT_EQ(Length(), 0u);
}

TEST_F(ContentCacheTest, TokenResetEmptiesTheCacheAndReleasingAnApplicationDropsItsItems) {
  const Bytes a = Pattern(50, 1), b = Pattern(60, 2);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), kApp, kCnt, kSign, a.data(), 50), 0u);
  ASSERT_EQ(CosCachePutCert(ctx_.get(), 0x22, kCnt, kSign, b.data(), 60), 0u);
  const u32 full = Length();

  BlkCosSharedAppTag& shared = ctx_->pState->astApp[0];
  shared.u4AppId = kApp;
  std::strcpy(shared.szName, "APP");
  CosFreeSharedApp(ctx_.get(), &shared);
  EXPECT_EQ(Data(), App(0x22, Cert(kCnt, kSign, b)));

  CosResetSharedContainers(ctx_.get());
  EXPECT_EQ(Length(), 0u);
  EXPECT_TRUE(DataZeroFrom(0, full));
}

}  // namespace
