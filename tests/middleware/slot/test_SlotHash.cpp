// Hash objects of the slot layer on the virtual token: digests against
// OpenSSL for data fed in random pieces, mid-states out and back in (checked
// with OpenSSL's own SHA-256 context), the road that leaves the end of the
// data to the token, the preparation for a signature with Za computed from
// the published formula on OpenSSL's curve, the sign descriptor through the
// build's sign-data parser, and handles of released objects, of other slots
// and of a token that came back, also while another thread releases; the
// sizes by hash id against the published ones.
// The mid-state checks load OpenSSL's low-level SHA-256 context, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CosContext.h"
#include "HashTestUtil.h"
#include "KvAsymKey.h"
#include "KvHash.h"
#include "KvList.h"
#include "KvTestSupport.h"
#include "SlotHashInternal.h"
#include "SlotLayerFixture.h"

// The handle list's nodes come from the nothrow new: a test arms this
// thread to see the next node of the list's size refused.
namespace {
thread_local bool t_refuseListNode = false;
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_refuseListNode && size == sizeof(KvListNode)) {
    t_refuseListNode = false;
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using kvtest::Bytes;
using kvtest::EvpDigest;
using kvtest::Hex;
using kvtest::Pattern;
using slottest::SlotLayerTest;

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNoObject = 0xE0603005u;
constexpr u32 kFinished = 0xE060300Bu;
constexpr u32 kShort = 0xE060300Cu;
constexpr u32 kNotReady = 0xE060300Eu;
constexpr u32 kNoHook = 0xE0600003u;
constexpr u32 kNotOffered = 0xE0603001u;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u32 kUsageShow = 2;

const char kDefaultId[] = "1234567812345678";

// ---- OpenSSL references ----

// Za = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0003, with
// the curve's numbers as OpenSSL has them.
Bytes ZaByHand(const std::string& id, const u8* x, const u8* y) {
  Bytes input;
  const unsigned bits = static_cast<unsigned>(id.size() * 8);
  input.push_back(static_cast<u8>(bits >> 8));
  input.push_back(static_cast<u8>(bits));
  input.insert(input.end(), id.begin(), id.end());
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* gx = BN_new();
  BIGNUM* gy = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr);
  for (const BIGNUM* n : {a, b, gx, gy}) {
    u8 field[32];
    BN_bn2binpad(n, field, sizeof field);
    input.insert(input.end(), field, field + sizeof field);
  }
  input.insert(input.end(), x, x + 32);
  input.insert(input.end(), y, y + 32);
  for (BIGNUM* n : {p, a, b, gx, gy}) BN_free(n);
  EC_GROUP_free(group);
  return EvpDigest("SM3", input);
}

// An SM2 key pair made by OpenSSL; the record carries its public point.
BlkAsymKeyTag Sm2PublicKey() {
  BlkAsymKeyTag key{};
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  u8 point[65] = {};
  size_t length = 0;
  if (pkey) {
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    EVP_PKEY_free(pkey);
  }
  EXPECT_EQ(length, 65u);
  key.u4AlgId = KV_ASYM_SM2;
  key.u4KeyLen = 32;
  std::memcpy(key.key.sm2.x, point + 1, 32);
  std::memcpy(key.key.sm2.y, point + 33, 32);
  return key;
}

// OpenSSL's SHA-256 chaining value after the whole blocks of data, as
// big-endian bytes.
Bytes OpenSslSha256Chain(const Bytes& data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  Bytes out;
  for (const auto word : ctx.h) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(word >> shift));
  }
  return out;
}

// OpenSSL's SHA-256 continued from a chaining value that covers `covered`
// bytes (whole blocks), over the rest of the data.
Bytes OpenSslSha256From(const Bytes& chain, size_t covered, const Bytes& rest) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (size_t i = 0; i < 8; ++i) {
    ctx.h[i] = static_cast<unsigned>(chain[4 * i]) << 24 |
               static_cast<unsigned>(chain[4 * i + 1]) << 16 |
               static_cast<unsigned>(chain[4 * i + 2]) << 8 | chain[4 * i + 3];
  }
  const u64 bits = static_cast<u64>(covered) * 8;
  ctx.Nl = static_cast<unsigned>(bits);
  ctx.Nh = static_cast<unsigned>(bits >> 32);
  SHA256_Update(&ctx, rest.data(), rest.size());
  Bytes out(32);
  SHA256_Final(out.data(), &ctx);
  return out;
}

// ---- slot-layer helpers ----

Bytes Value(u32 handle) {
  u32 length = 0;
  EXPECT_EQ(SlotHashGetValue(handle, nullptr, &length), 0u);
  Bytes out(length);
  EXPECT_EQ(SlotHashGetValue(handle, out.data(), &length), 0u);
  out.resize(length);
  return out;
}

Bytes Feed(const Bytes& data, size_t from, size_t to) {
  return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
}

// The object of a handle with its token held for the scope.
class Held {
 public:
  explicit Held(u32 handle) : rv_(SlotHashFind(handle, &token_, &object_)) {}
  ~Held() { SlotTokenRelease(token_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  u32 Result() const { return rv_; }
  BlkSlotHashObjTag* operator->() const { return object_; }
  BlkSlotHashObjTag* Object() const { return object_; }
  const u8* DataCopy() const { return KvArrayGetData(object_->pData); }

 private:
  BlkTokenObjTag* token_ = nullptr;
  BlkSlotHashObjTag* object_ = nullptr;
  u32 rv_;
};

// A sign-data parser that answers a descriptor of the test's own over the
// whole data.
struct ScriptedParse {
  u32 kind = 1;
  u32 hostPart = 0;
  u32 za = 1;
};
ScriptedParse g_parse;
u32 ParseScripted(u32, u32 hashAlgId, const u8* data, u32 len, BlkSignDisplayTag* d) {
  std::memset(d, 0, sizeof *d);
  d->u4HashAlgId = hashAlgId;
  d->pu1Data = data;
  d->u4DataLen = len;
  d->u4DisplayKind = g_parse.kind;
  d->s4Encoding = -1;
  d->u4RawDisplayLen = g_parse.hostPart;
  d->u4One = g_parse.za;
  d->u4SignerIdLen = 16;
  std::memcpy(d->au1SignerId, kDefaultId, 16);
  std::strcpy(d->szDisplay, "scripted");
  return 0;
}
// A parser that points its data outside what it was given.
u32 ParseOutside(u32 slot, u32 hashAlgId, const u8* data, u32 len, BlkSignDisplayTag* d) {
  ParseScripted(slot, hashAlgId, data, len, d);
  d->u4DataLen = len + 1;
  return 0;
}

// ---- the token's hash, scripted behind the driver's table ----

std::vector<Bytes> g_tokenUpdates;
std::vector<u32> g_tokenInits;
u32 g_tokenUpdateFailure = 0;
u32 g_tokenFinalFailure = 0;
u32 TokenHashInit(u32, u32 hashId, u32* handle) {
  g_tokenInits.push_back(hashId);
  *handle = 7;
  return 0;
}
u32 TokenHashUpdate(u32, const u8* data, u32 length) {
  if (g_tokenUpdateFailure) return std::exchange(g_tokenUpdateFailure, 0u);
  g_tokenUpdates.emplace_back(data, data + length);
  return 0;
}
u32 TokenHashFinal(u32, u8* out, u32* length) {
  if (g_tokenFinalFailure) return std::exchange(g_tokenFinalFailure, 0u);
  Bytes all;
  for (const Bytes& piece : g_tokenUpdates) all.insert(all.end(), piece.begin(), piece.end());
  const Bytes digest = EvpDigest("SHA256", all);
  if (*length < digest.size()) return 0xE0600005u;
  std::memcpy(out, digest.data(), digest.size());
  *length = static_cast<u32>(digest.size());
  return 0;
}

class SlotHashTest : public SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    g_tokenUpdates.clear();
    g_tokenInits.clear();
    g_tokenUpdateFailure = 0;
    g_tokenFinalFailure = 0;
    g_parse = ScriptedParse{};
  }

  // The slot of a token plugged now.
  u32 PlugAndList(uint8_t port = 2) {
    const std::vector<u32> before = List();
    device_ = bench_.Plug(slottest::Token(port));
    EXPECT_NE(device_, 0u);
    for (const u32 slot : List())
      if (std::find(before.begin(), before.end(), slot) == before.end()) return slot;
    return 0;
  }

  // The slot layer started and a token plugged: its slot.
  u32 StartWithToken() {
    Start();
    return PlugAndList();
  }

  // The same behind a driver whose table hashes (the scripted token).
  u32 StartWithHashingToken() {
    kvtest::SetCosEntry<COS_FUN_INDEX_CosHashInit>(&TokenHashInit);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosHashUpdate>(&TokenHashUpdate);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosHashFinal>(&TokenHashFinal);
    return StartWithToken();
  }

  u32 NewObject(u32 slot, u32 hashId) {
    u32 handle = 0;
    EXPECT_EQ(SlotHashInit(slot, hashId, &handle), 0u);
    return handle;
  }

  // An object fed the data and finished.
  u32 Finished(u32 slot, u32 hashId, const Bytes& data) {
    const u32 handle = NewObject(slot, hashId);
    EXPECT_EQ(SlotHashData(handle, data.data(), static_cast<u32>(data.size()), 1), 0u);
    return handle;
  }

  uint32_t device_ = 0;
};

TEST_F(SlotHashTest, DigestsEqualOpenSslForDataInRandomPieces) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  struct Case {
    u32 id;
    const char* evp;
  };
  const Case cases[] = {{KV_HASH_SHA1, "SHA1"}, {KV_HASH_SHA256, "SHA256"}, {KV_HASH_SM3, "SM3"}};
  std::mt19937 random(20261214);
  for (const Case& c : cases) {
    for (const size_t size : {0u, 1u, 63u, 64u, 65u, 1000u, 4099u}) {
      SCOPED_TRACE(std::string(c.evp) + " " + std::to_string(size));
      const Bytes data = Pattern(size, static_cast<u32>(size) + c.id);
      const u32 handle = NewObject(slot, c.id);
      EXPECT_EQ(handle >> 24, slot);
      for (size_t at = 0; at < size;) {
        const size_t piece = std::min<size_t>(size - at, random() % 150);
        ASSERT_EQ(SlotHashData(handle, data.data() + at, static_cast<u32>(piece), 0), 0u);
        at += piece;
      }
      ASSERT_EQ(SlotHashData(handle, nullptr, 0, 1), 0u);
      EXPECT_EQ(Hex(Value(handle)), Hex(EvpDigest(c.evp, data)));
      EXPECT_EQ(SlotHashRelease(handle), 0u);
    }
  }
}

TEST_F(SlotHashTest, ValueBufferIsWrittenOnlyWithinItsLength) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const Bytes data = Pattern(100, 3);
  const u32 handle = Finished(slot, KV_HASH_SHA256, data);
  u32 length = 0;
  EXPECT_EQ(SlotHashGetValue(handle, nullptr, &length), 0u);
  EXPECT_EQ(length, 32u);
  Bytes out(40, 0xA5);
  length = 31;
  EXPECT_EQ(SlotHashGetValue(handle, out.data(), &length), kShort);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(out, Bytes(40, 0xA5));
  length = 40;
  EXPECT_EQ(SlotHashGetValue(handle, out.data(), &length), 0u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Hex(out.data(), 32), Hex(EvpDigest("SHA256", data)));
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xA5));
  EXPECT_EQ(SlotHashGetValue(handle, out.data(), nullptr), kBadArgument);
  EXPECT_EQ(SlotHashGetDataType(handle, nullptr), kBadArgument);
  EXPECT_EQ(SlotHashInit(slot, KV_HASH_SHA256, nullptr), kBadArgument);
  EXPECT_EQ(SlotHashSetValue(handle, nullptr), kBadArgument);
  // The data collected, under the same rule.
  length = 0;
  EXPECT_EQ(SlotGetParamEx(slot, 2, nullptr, &length, handle), 0u);
  EXPECT_EQ(length, 100u);
  Bytes copy(100);
  length = 99;
  EXPECT_EQ(SlotGetParamEx(slot, 2, copy.data(), &length, handle), 0xE0600005u);
  length = 100;
  EXPECT_EQ(SlotGetParamEx(slot, 2, copy.data(), &length, handle), 0u);
  EXPECT_EQ(copy, data);
}

TEST_F(SlotHashTest, MidStateOutAndBackInGivesTheSameDigest) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const Bytes data = Pattern(500, 9);
  const size_t first = 3 * 64 + 10;  // three whole blocks and ten bytes waiting
  const u32 running = NewObject(slot, KV_HASH_SHA256);
  ASSERT_EQ(SlotHashData(running, data.data(), static_cast<u32>(first), 0), 0u);
  const Bytes mid = Value(running);
  EXPECT_EQ(Hex(mid), Hex(OpenSslSha256Chain(Feed(data, 0, first))));

  // Loaded into an object of raw mid-states, it reads back unchanged.
  const u32 loaded = NewObject(slot, KV_HASH_RAW_DATA);
  std::vector<u32> record(1 + mid.size() / 4);
  record[0] = static_cast<u32>(mid.size());
  std::memcpy(&record[1], mid.data(), mid.size());
  ASSERT_EQ(SlotHashSetValue(loaded, record.data()), 0u);
  const Bytes back = Value(loaded);
  EXPECT_EQ(Hex(back), Hex(mid));
  // Continued from it (the three blocks it covers), the rest of the data
  // ends in the digest of the whole, as the running object does.
  EXPECT_EQ(Hex(OpenSslSha256From(back, 3 * 64, Feed(data, 3 * 64, data.size()))),
            Hex(EvpDigest("SHA256", data)));
  ASSERT_EQ(SlotHashData(running, data.data() + first, static_cast<u32>(data.size() - first), 1),
            0u);
  EXPECT_EQ(Hex(Value(running)), Hex(EvpDigest("SHA256", data)));

  // A raw value longer than the value field is refused and changes nothing.
  std::vector<u32> tooLong(1 + 520 / 4);
  tooLong[0] = 520;
  EXPECT_NE(SlotHashSetValue(loaded, tooLong.data()), 0u);
  EXPECT_EQ(Hex(Value(loaded)), Hex(mid));
}

TEST_F(SlotHashTest, FinishedObjectTakesNoMoreData) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const Bytes data = Pattern(70, 1);
  const u32 handle = NewObject(slot, KV_HASH_SM3);
  ASSERT_EQ(SlotHashData(handle, data.data(), 70, 0), 0u);
  EXPECT_EQ(SlotHashData(handle, nullptr, 0, 0), 0u);
  ASSERT_EQ(SlotHashData(handle, nullptr, 0, 1), 0u);
  EXPECT_EQ(SlotHashData(handle, nullptr, 0, 1), kFinished);
  EXPECT_EQ(SlotHashData(handle, data.data(), 1, 0), kFinished);
  EXPECT_EQ(Hex(Value(handle)), Hex(EvpDigest("SM3", data)));

  // A digest set from outside finishes an object and drops its data copy.
  const u32 set = NewObject(slot, KV_HASH_SHA256);
  ASSERT_EQ(SlotHashData(set, data.data(), 70, 0), 0u);
  const Bytes digest = EvpDigest("SHA256", Pattern(10, 2));
  std::vector<u32> value(8);
  std::memcpy(value.data(), digest.data(), 32);
  ASSERT_EQ(SlotHashSetValue(set, value.data()), 0u);
  EXPECT_EQ(Hex(Value(set)), Hex(digest));
  EXPECT_EQ(SlotHashData(set, data.data(), 1, 1), kFinished);
  u32 length = 0;
  EXPECT_EQ(SlotGetParamEx(slot, 2, nullptr, &length, set), 0u);
  EXPECT_EQ(length, 0u);
}

// The map copies the record and then makes its node: a node it cannot make
// frees the copy, and the object's context and data copy with it exactly once.
TEST_F(SlotHashTest, MapWithoutMemoryLeavesNothingFreedTwice) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  u32 handle = 0;
  t_refuseListNode = true;
  EXPECT_EQ(SlotHashInit(slot, KV_HASH_SHA256, &handle), KV_ERR_NO_MEMORY);
  EXPECT_FALSE(t_refuseListNode);
  EXPECT_EQ(handle, 0u);
  // The map is whole: the next object works.
  const Bytes data = Pattern(70, 13);
  handle = Finished(slot, KV_HASH_SHA256, data);
  EXPECT_EQ(Hex(Value(handle)), Hex(EvpDigest("SHA256", data)));
  EXPECT_EQ(SlotHashRelease(handle), 0u);
}

TEST_F(SlotHashTest, TokenHashingAnswersNotOfferedWithThisDriver) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  u32 handle = 0;
  EXPECT_EQ(SlotHashInit(slot, 3, &handle), kNotOffered);
  EXPECT_EQ(handle, 0u);
  // An id the hash library does not know is its refusal.
  EXPECT_NE(SlotHashInit(slot, 0x12345678u, &handle), 0u);
  EXPECT_EQ(handle, 0u);
}

// A driver that hashes: whole blocks go to the token as they come, the rest
// with the final, and a refused update leaves the remainder as it was.
TEST_F(SlotHashTest, TokenRoadSendsWholeBlocksAndTheRemainderLast) {
  const u32 slot = StartWithHashingToken();
  ASSERT_NE(slot, 0u);
  const Bytes data = Pattern(140, 5);
  const u32 handle = NewObject(slot, 3);
  EXPECT_EQ(g_tokenInits, std::vector<u32>{3});
  ASSERT_EQ(SlotHashData(handle, data.data(), 10, 0), 0u);
  EXPECT_TRUE(g_tokenUpdates.empty());
  ASSERT_EQ(SlotHashData(handle, data.data() + 10, 100, 0), 0u);
  g_tokenUpdateFailure = 0xE0616A80u;
  EXPECT_EQ(SlotHashData(handle, data.data() + 110, 30, 0), 0xE0616A80u);
  ASSERT_EQ(SlotHashData(handle, data.data() + 110, 30, 0), 0u);
  ASSERT_EQ(SlotHashData(handle, nullptr, 0, 1), 0u);
  std::vector<size_t> sizes;
  Bytes all;
  for (const Bytes& piece : g_tokenUpdates) {
    sizes.push_back(piece.size());
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 12}));
  EXPECT_EQ(all, data);
  EXPECT_EQ(Hex(Value(handle)), Hex(EvpDigest("SHA256", data)));
  EXPECT_EQ(SlotHashData(handle, nullptr, 0, 1), kFinished);
}

// The last bytes reach the token before its final: a final that fails and is
// tried again does not hand them over a second time.
TEST_F(SlotHashTest, TokenFinalTriedAgainSendsTheLastBytesOnce) {
  const u32 slot = StartWithHashingToken();
  ASSERT_NE(slot, 0u);
  const Bytes data = Pattern(100, 12);
  const u32 handle = NewObject(slot, 3);
  ASSERT_EQ(SlotHashData(handle, data.data(), 100, 0), 0u);
  g_tokenFinalFailure = 0xE0616F00u;
  EXPECT_EQ(SlotHashData(handle, nullptr, 0, 1), 0xE0616F00u);
  ASSERT_EQ(SlotHashData(handle, nullptr, 0, 1), 0u);
  Bytes all;
  for (const Bytes& piece : g_tokenUpdates) all.insert(all.end(), piece.begin(), piece.end());
  EXPECT_EQ(all, data);
  EXPECT_EQ(Hex(Value(handle)), Hex(EvpDigest("SHA256", data)));
}

TEST_F(SlotHashTest, ReleasedOtherSlotsAndReturnedTokensHandlesAreUnknown) {
  Start();
  const u32 slot = PlugAndList(2);
  ASSERT_NE(slot, 0u);
  const uint32_t firstDevice = device_;
  const u32 other = PlugAndList(3);
  ASSERT_NE(other, 0u);
  ASSERT_NE(other, slot);
  const Bytes data = Pattern(64, 4);
  const u32 handle = Finished(slot, KV_HASH_SHA256, data);
  const u32 elsewhere = (other << 24) | (handle & 0xFFFFFFu);
  Bytes out(32);
  u32 length = 32;
  EXPECT_EQ(SlotHashGetValue(elsewhere, out.data(), &length), kNoObject);
  EXPECT_EQ(SlotHashRelease(elsewhere), kNoObject);
  length = 64;
  EXPECT_EQ(SlotGetParamEx(other, 2, out.data(), &length, handle), kNoObject);
  {
    Held held(handle);
    ASSERT_EQ(held.Result(), 0u);
    EXPECT_EQ(SlotHashPrepareSign(other, held.Object(), nullptr, 0, 0), kNoObject);
  }
  EXPECT_EQ(SlotHashData(0x00000001u, data.data(), 1, 0), kNoObject);

  EXPECT_EQ(SlotHashRelease(handle), 0u);
  EXPECT_EQ(SlotHashRelease(handle), kNoObject);
  EXPECT_EQ(SlotHashData(handle, data.data(), 1, 0), kNoObject);
  EXPECT_EQ(SlotHashGetValue(handle, out.data(), &length), kNoObject);
  u32 type = 0;
  EXPECT_EQ(SlotHashGetDataType(handle, &type), kNoObject);

  // A token that left and came back has a new, empty map.
  const u32 kept = NewObject(slot, KV_HASH_SHA1);
  ASSERT_EQ(bench_.Unplug(firstDevice), 0);
  List();
  ASSERT_EQ(bench_.Replug(firstDevice), 0);
  List();
  EXPECT_EQ(SlotHashData(kept, data.data(), 1, 0), kNoObject);
}

// One thread hashes while another releases the object: each call either
// ran on the whole object or found none, and nothing touches it after the
// release (the sanitizer watches the freed record).
TEST_F(SlotHashTest, ReleaseInAnotherThreadEndsUseCleanly) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const Bytes piece = Pattern(100, 6);
  const u32 handle = NewObject(slot, KV_HASH_SHA256);
  std::atomic<int> uses{0};
  std::atomic<u32> unexpected{0};
  std::thread user([&] {
    for (;;) {
      u32 rv = SlotHashData(handle, piece.data(), static_cast<u32>(piece.size()), 0);
      u8 value[32];
      u32 length = sizeof value;
      if (rv == 0) rv = SlotHashGetValue(handle, value, &length);
      if (rv == kNoObject) return;
      if (rv != 0) {
        unexpected = rv;
        return;
      }
      ++uses;
    }
  });
  // Meanwhile objects of the same slot come and go, then the used one goes.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return uses >= 20 || unexpected != 0; }));
  for (int i = 0; i < 30; ++i) {
    const u32 passing = NewObject(slot, KV_HASH_SM3);
    EXPECT_EQ(SlotHashData(passing, piece.data(), 10, 1), 0u);
    EXPECT_EQ(SlotHashRelease(passing), 0u);
  }
  EXPECT_EQ(SlotHashRelease(handle), 0u);
  user.join();
  EXPECT_EQ(unexpected, 0u);
  EXPECT_GE(uses, 20);
  u32 length = 32;
  u8 value[32];
  EXPECT_EQ(SlotHashGetValue(handle, value, &length), kNoObject);
}

TEST_F(SlotHashTest, SignDisplayThroughTheBuildsParser) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D><M><k>Payee:</k><v>Alice</v></M>"
      "<M><k>Amount:</k><v>10.00</v></M></D></T>";
  const Bytes data(xml.begin(), xml.end());
  const u32 handle = Finished(slot, KV_HASH_SHA256, data);
  {
    Held held(handle);
    ASSERT_EQ(held.Result(), 0u);
    ASSERT_EQ(SlotBuildSignDisplay(slot, held.Object()), 0u);
    const BlkSlotSignDescTag& d = held->stDesc;
    EXPECT_EQ(d.u4DataType, 2u);
    EXPECT_EQ(d.u4HashId, KV_HASH_SHA256);
    EXPECT_EQ(d.u4Charset, 0u);
    EXPECT_EQ(d.u4Za, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.au1SignerId), d.u4SignerIdLen),
              kDefaultId);
    EXPECT_EQ(d.pu1Data, held.DataCopy());
    EXPECT_EQ(d.u4DataLen, data.size());
    EXPECT_EQ(d.u4HostPart, 0u);
    EXPECT_EQ(d.u4DigestLen, 0u);
    EXPECT_EQ(d.u4Processed, kAllOnes);
    EXPECT_STREQ(d.szText, "Payee:Alice<BR>Amount:10.00<BR>");
    // Built once: an empty parser is not asked again.
    EXPECT_EQ(SlotBuildSignDisplayWith(nullptr, slot, held.Object()), 0u);
    EXPECT_EQ(held->stDesc.u4DataType, 2u);
  }
  // Without data: plain, whatever the parser. A message of no bytes still
  // wants Z of the default signer id; a value set from outside does not.
  const u32 empty = NewObject(slot, KV_HASH_SM3);
  const u32 valueSet = NewObject(slot, KV_HASH_SM3);
  const std::vector<u32> digest(8, 0x5A5A5A5Au);
  ASSERT_EQ(SlotHashSetValue(valueSet, digest.data()), 0u);
  for (const u32 handle : {empty, valueSet}) {
    const bool fed = handle == empty;
    SCOPED_TRACE(fed ? "fed no data" : "value set");
    Held held(handle);
    ASSERT_EQ(SlotBuildSignDisplayWith(nullptr, slot, held.Object()), 0u);
    const BlkSlotSignDescTag& d = held->stDesc;
    EXPECT_EQ(d.u4DataType, 1u);
    EXPECT_EQ(d.u4HashId, KV_HASH_SM3);
    EXPECT_EQ(d.u4Charset, kAllOnes);
    EXPECT_EQ(d.u4Za, fed ? 1u : 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.au1SignerId), d.u4SignerIdLen),
              fed ? kDefaultId : "");
    EXPECT_EQ(d.pu1Data, nullptr);
    EXPECT_EQ(d.u4HostPart, 0u);
    EXPECT_EQ(d.u4Processed, kAllOnes);
    EXPECT_STREQ(d.szText, "");
  }
  // With data and an empty parser; a parser that points outside the data.
  const u32 other = Finished(slot, KV_HASH_SHA256, data);
  {
    Held held(other);
    EXPECT_EQ(SlotBuildSignDisplayWith(nullptr, slot, held.Object()), kNoHook);
    EXPECT_EQ(SlotBuildSignDisplayWith(&ParseOutside, slot, held.Object()), kBadArgument);
    EXPECT_EQ(held->stDesc.u4DataType, 0u);
  }
}

TEST_F(SlotHashTest, DataTypeIsPlainWhileTheSettingsForceIt) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const std::string xml = "<T><D><M><k>To:</k><v>Bob</v></M></D></T>";
  const u32 handle = Finished(slot, KV_HASH_SHA256, Bytes(xml.begin(), xml.end()));
  u32 type = 0;
  ASSERT_EQ(SlotHashGetDataType(handle, &type), 0u);
  EXPECT_EQ(type, 1u);
  // With the driver's word cleared, the descriptor's own type shows.
  {
    BlkTokenObjTag* token = nullptr;
    ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
    BlkDevSettingsTag* settings = nullptr;
    ASSERT_EQ(SlotGetDevSettings(slot, &settings), 0u);
    EXPECT_EQ(settings->au4Word[SLOT_SETTINGS_PLAIN_SIGN_WORD], 1u);
    settings->au4Word[SLOT_SETTINGS_PLAIN_SIGN_WORD] = 0;
    SlotTokenRelease(token);
  }
  ASSERT_EQ(SlotHashGetDataType(handle, &type), 0u);
  EXPECT_EQ(type, 2u);
}

// The example of a split: Za (32 bytes) and 96 data bytes make two whole
// blocks on the host, 104 bytes are left to the token.
TEST_F(SlotHashTest, PreparationHashesWholeBlocksWithZaAndLeavesTheRest) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const BlkAsymKeyTag key = Sm2PublicKey();
  const Bytes data = Pattern(200, 8);
  const u32 handle = Finished(slot, KV_HASH_SM3, data);
  Held held(handle);
  ASSERT_EQ(held.Result(), 0u);
  g_parse.kind = 2;
  g_parse.hostPart = 150;
  ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, held.Object()), 0u);
  ASSERT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), 0u);
  const BlkSlotSignDescTag& d = held->stDesc;
  EXPECT_EQ(d.u4Processed, 128u);
  EXPECT_EQ(d.u4DataLen, 104u);
  EXPECT_EQ(d.pu1Data, held.DataCopy() + 96);
  EXPECT_EQ(d.u4HostPart, 54u);
  EXPECT_EQ(d.u4DigestLen, 32u);
  EXPECT_EQ(d.u4DataType, 2u);
  EXPECT_STREQ(d.szText, "scripted");
  // The mid-state continued over the 104 bytes ends in SM3(Za || data).
  Bytes za = ZaByHand(kDefaultId, key.key.sm2.x, key.key.sm2.y);
  Bytes signedData = za;
  signedData.insert(signedData.end(), data.begin(), data.end());
  void* h = nullptr;
  ASSERT_EQ(KvHashInit(&h, nullptr, KV_HASH_SM3), 0u);
  ASSERT_EQ(KvHashSetMidValue(h, d.au1Digest, 128), 0u);
  ASSERT_EQ(KvHashUpdate(h, d.pu1Data, d.u4DataLen), 0u);
  Bytes digest(32);
  ASSERT_EQ(KvHashFinal(h, digest.data()), 0u);
  KvHashRelease(h);
  EXPECT_EQ(Hex(digest), Hex(EvpDigest("SM3", signedData)));
  // Prepared once: a second call keeps the descriptor.
  EXPECT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), 0u);
  EXPECT_EQ(held->stDesc.u4Processed, 128u);
}

TEST_F(SlotHashTest, PreparationOfAWholeDigest) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const BlkAsymKeyTag key = Sm2PublicKey();
  const Bytes data = Pattern(300, 10);
  const Bytes za = ZaByHand(kDefaultId, key.key.sm2.x, key.key.sm2.y);
  Bytes signedData = za;
  signedData.insert(signedData.end(), data.begin(), data.end());

  struct Case {
    const char* name;
    u32 kind, hostPart, za, usage;
    const BlkAsymKeyTag* key;
    std::string expected;  // the digest field
  };
  BlkAsymKeyTag rsa{};
  rsa.u4AlgId = KV_ASYM_RSA;
  const std::string withZa = Hex(EvpDigest("SM3", signedData));
  const std::string plain = Hex(EvpDigest("SM3", data));
  const Case cases[] = {
      {"host may hash it all, SM2 with Za", 1, 300, 1, kUsageShow, &key, withZa},
      {"usage without display: plain, Za kept", 2, 0, 1, 0, &key, withZa},
      {"no Za flag", 1, 300, 0, kUsageShow, &key, plain},
      {"RSA key", 1, 300, 1, kUsageShow, &rsa, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 handle = Finished(slot, KV_HASH_SM3, data);
    Held held(handle);
    g_parse = ScriptedParse{c.kind, c.hostPart, c.za};
    ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, held.Object()), 0u);
    ASSERT_EQ(SlotHashPrepareSign(slot, held.Object(), c.key, c.usage, 0), 0u);
    const BlkSlotSignDescTag& d = held->stDesc;
    EXPECT_EQ(Hex(d.au1Digest, d.u4DigestLen), c.expected);
    EXPECT_EQ(d.u4DataType, 1u);
    EXPECT_EQ(d.u4Processed, kAllOnes);
    EXPECT_EQ(d.u4Za, 0u);
    EXPECT_EQ(d.u4DataLen, 0u);
    EXPECT_EQ(d.u4Charset, kAllOnes);
    EXPECT_STREQ(d.szText, "");
  }
}

TEST_F(SlotHashTest, PreparationRefusals) {
  const u32 slot = StartWithToken();
  ASSERT_NE(slot, 0u);
  const BlkAsymKeyTag key = Sm2PublicKey();
  const Bytes data = Pattern(80, 11);
  {
    const u32 running = NewObject(slot, KV_HASH_SM3);
    Held held(running);
    EXPECT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), kNotReady);
    EXPECT_EQ(SlotHashPrepareSign(slot, nullptr, &key, kUsageShow, 0), kBadArgument);
  }
  {
    // Data only the token may read, where the usage lets it be shown.
    const u32 handle = Finished(slot, KV_HASH_SM3, data);
    Held held(handle);
    g_parse.kind = 3;
    ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, held.Object()), 0u);
    EXPECT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), kNotReady);
    EXPECT_EQ(held->u4Prepared, 0u);
    EXPECT_EQ(held->stDesc.u4DataType, 3u);
  }
  {
    // One DER SEQUENCE is signed plainly unless the token parses it.
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
    g_parse = ScriptedParse{3, 0, 0};
    const u32 handle = Finished(slot, KV_HASH_SM3, der);
    Held held(handle);
    ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, held.Object()), 0u);
    ASSERT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), 0u);
    EXPECT_EQ(held->stDesc.u4DataType, 1u);
    EXPECT_EQ(Hex(held->stDesc.au1Digest, held->stDesc.u4DigestLen), Hex(EvpDigest("SM3", der)));
    const u32 parsed = Finished(slot, KV_HASH_SM3, der);
    Held second(parsed);
    ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, second.Object()), 0u);
    EXPECT_EQ(SlotHashPrepareSign(slot, second.Object(), &key, kUsageShow, 1), kNotReady);
  }
  {
    // Za on a hash that is not SM3.
    g_parse = ScriptedParse{1, 80, 1};
    const u32 handle = Finished(slot, KV_HASH_SHA256, data);
    Held held(handle);
    ASSERT_EQ(SlotBuildSignDisplayWith(&ParseScripted, slot, held.Object()), 0u);
    EXPECT_EQ(SlotHashPrepareSign(slot, held.Object(), &key, kUsageShow, 0), kBadArgument);
    EXPECT_EQ(held->u4Prepared, 0u);
  }
}

// The sizes known without a context, as published for each hash (RFC 1321,
// FIPS 180-4, GB/T 32905; the pair: MD5's block and both chaining values),
// beside what OpenSSL and the library's hash contexts report.
TEST(SlotHashSizes, PublishedSizesByIdAndNoneForOtherIds) {
  struct Row {
    u32 id;
    const char* evp;  // null: OpenSSL has no such digest
    u32 block;
    u32 state;
    u32 digest;
  };
  const Row rows[] = {
      {KV_HASH_MD5, "MD5", 64, 16, 16},          {KV_HASH_SHA1, "SHA1", 64, 20, 20},
      {KV_HASH_SHA256, "SHA256", 64, 32, 32},    {KV_HASH_SHA384, "SHA384", 128, 64, 48},
      {KV_HASH_SHA512, "SHA512", 128, 64, 64},   {KV_HASH_SM3, "SM3", 64, 32, 32},
      {KV_HASH_MD5_SHA1, nullptr, 64, 36, 36},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.id & 0xFF));
    u32 block = 0, state = 0, digest = 0;
    ASSERT_EQ(SlotHashSizes(row.id, &block, &state, &digest), 0u);
    EXPECT_EQ(block, row.block);
    EXPECT_EQ(state, row.state);
    EXPECT_EQ(digest, row.digest);
    if (row.evp) {
      EVP_MD* md = EVP_MD_fetch(nullptr, row.evp, nullptr);
      ASSERT_NE(md, nullptr);
      EXPECT_EQ(EVP_MD_get_block_size(md), static_cast<int>(block));
      EXPECT_EQ(EVP_MD_get_size(md), static_cast<int>(digest));
      EVP_MD_free(md);
    }
    u32 contextBlock = 0, contextState = 0, contextDigest = 0;
    ASSERT_EQ(KvHashGetParam(row.id, &contextBlock, &contextState, &contextDigest), 0u);
    EXPECT_EQ(contextBlock, block);
    EXPECT_EQ(contextState, state);
    EXPECT_EQ(contextDigest, digest);
  }
  // Each output may be left out.
  u32 digest = 0;
  EXPECT_EQ(SlotHashSizes(KV_HASH_SHA384, nullptr, nullptr, &digest), 0u);
  EXPECT_EQ(digest, 48u);
  EXPECT_EQ(SlotHashSizes(KV_HASH_SHA384, nullptr, nullptr, nullptr), 0u);
  // The token's small ids, hashes outside the table and the raw mid-state
  // have no sizes here, and nothing is written.
  for (const u32 id : {0u, 2u, 3u, 0x80000000u, KV_HASH_RIPEMD160, KV_HASH_SHA3_256,
                       KV_HASH_RAW_DATA, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    u32 block = 0xA5A5A5A5u, state = 0xA5A5A5A5u, size = 0xA5A5A5A5u;
    EXPECT_EQ(SlotHashSizes(id, &block, &state, &size), 0xFFFFFFFEu);
    EXPECT_EQ(block, 0xA5A5A5A5u);
    EXPECT_EQ(state, 0xA5A5A5A5u);
    EXPECT_EQ(size, 0xA5A5A5A5u);
  }
}

}  // namespace
