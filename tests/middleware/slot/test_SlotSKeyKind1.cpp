// Session-key import on a token of device kind 1, which takes plain keys
// only (SlotKind1Fixture.h). The driver's container decryption, public-key
// read and key import are played here: the decryption is OpenSSL's raw RSA
// with the container's private key, so the slot layer removes the PKCS#1
// padding of a key that OpenSSL wrapped; the import records what reached
// the token. A wrapped key arrives plain under a record of mode 1, a failed
// decryption imports nothing, a mode-3 record passes unchanged; the nested
// decryption takes and gives back the token within the import's own hold.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <cstring>
#include <thread>
#include <vector>

#include "SlotKind1Fixture.h"
#include "SlotSKeyInternal.h"
#include "VtKeyTestUtil.h"

namespace {

using vtcos::Bytes;

constexpr u32 kSm4 = 1024;
constexpr u32 kBad = 0xE0603004u;
constexpr u32 kNotSatisfied = 0xE0616982u;
constexpr u32 kKeyId = 7;

struct Seen {
  u32 refCount = 0;
  u32 app = 0;
  u32 cnt = 0;
  u32 spec = 0;                // decryption only
  std::vector<u32> record;     // import only: the record's first six words
  Bytes data;                  // the decryption's input, the import's key
};

struct Driver {
  EVP_PKEY* key = nullptr;     // the container's key pair
  BlkTokenObjTag* token = nullptr;
  u32 decResult = 0;
  std::vector<Seen> decs, imports;
};
Driver g_drv;

u32 ReadPubKey(u32, u32, u32, u32, void* out) {
  BlkAsymKeyTag record = kvtest::RecordOf(g_drv.key);
  std::memset(record.key.rsa.d, 0, sizeof record.key.rsa.d);
  std::memset(record.key.rsa.p, 0, sizeof record.key.rsa.p);
  std::memset(record.key.rsa.q, 0, sizeof record.key.rsa.q);
  std::memcpy(out, &record, sizeof record);
  return 0;
}

u32 CntDec(u32, u32 app, u32 cnt, u32 spec, u32, const u8* data, u32 length, u8* out, u32* outLength) {
  g_drv.decs.push_back({g_drv.token->u4RefCount, app, cnt, spec, {}, Bytes(data, data + length)});
  if (g_drv.decResult != 0) return g_drv.decResult;
  const Bytes block = kvtest::Evp(g_drv.key, kvtest::EvpOp::Decrypt, RSA_NO_PADDING, Bytes(data, data + length));
  if (block.empty()) return 0xE0616A80u;
  if (*outLength < block.size()) return KV_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, block.data(), block.size());
  *outLength = static_cast<u32>(block.size());
  return 0;
}

u32 SKeyImport(u32, u32 app, u32 cnt, const void* request, const u8* key, u32 keyLength, u32* keyId) {
  const u32* words = static_cast<const u32*>(request);
  g_drv.imports.push_back({g_drv.token->u4RefCount, app, cnt, 0, std::vector<u32>(words, words + 6),
                           Bytes(key, key + keyLength)});
  *keyId = kKeyId;
  return 0;
}

class SKeyKind1Test : public slottest::Kind1TokenTest {
 protected:
  void InstallEntries() override {
    g_drv = Driver();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntReadPubKey>(&ReadPubKey);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntDec>(&CntDec);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosSKeyImport>(&SKeyImport);
  }
  void SetUp() override {
    rsa_ = vtcos::NewKey("RSA", 2048);
    Kind1TokenTest::SetUp();
    if (HasFatalFailure()) return;
    g_drv.key = rsa_.get();
    g_drv.token = token_;
    cnt_ = 3u << 16 | 0u << 8 | slot_;
  }
  void TearDown() override {
    Kind1TokenTest::TearDown();
    g_drv = Driver();
  }
  // No hold is left: the references are given back and another thread takes
  // the slot (a lock left held would keep it out past the generous wait).
  void ExpectSlotFree() {
    EXPECT_EQ(token_->u4RefCount, 0u);
    u32 rv = 1;
    std::thread other([&] {
      BlkTokenObjTag* token = nullptr;
      rv = SlotTokenAcquire(slot_, 0, &token, 20000);
      if (rv == 0) SlotTokenRelease(token);
    });
    other.join();
    EXPECT_EQ(rv, 0u);
  }

  vtcos::Key rsa_;
  u32 cnt_ = 0;
};

TEST_F(SKeyKind1Test, AWrappedKeyReachesTheTokenPlainUnderAPlainRecord) {
  const Bytes plain = vtcos::Pattern(16, 0x5A);
  const Bytes wrapped = vtcos::RsaEncrypt(rsa_.get(), plain);
  ASSERT_EQ(wrapped.size(), 256u);
  const u32 record[6] = {0x11, 24, 2, 1, kSm4, 0x22};
  u64 skey = 0;
  ASSERT_EQ(SlotSKeyImport(cnt_, record, wrapped.data(), 256, &skey), 0u);
  EXPECT_EQ(skey, u64{kKeyId} << 32 | cnt_);

  ASSERT_EQ(g_drv.decs.size(), 1u);
  const Seen& dec = g_drv.decs[0];
  EXPECT_EQ(dec.spec, 1u) << "the record's key spec";
  EXPECT_EQ(dec.app, 0u);
  EXPECT_EQ(dec.cnt, 3u);
  EXPECT_EQ(dec.data, wrapped);
  EXPECT_EQ(dec.refCount, 2u) << "the decryption takes the token inside the import's hold";
  ASSERT_EQ(g_drv.imports.size(), 1u);
  const Seen& import = g_drv.imports[0];
  EXPECT_EQ(import.data, plain);
  EXPECT_EQ(import.record, (std::vector<u32>{0x11, 24, 1, 1, kSm4, 0x22}));
  EXPECT_EQ(import.app, 0u);
  EXPECT_EQ(import.cnt, 3u);
  EXPECT_EQ(import.refCount, 1u) << "the decryption gave its hold back";
  EXPECT_EQ(record[2], 2u) << "the caller's record is left alone";
  ExpectSlotFree();
}

TEST_F(SKeyKind1Test, AFailedDecryptionImportsNothing) {
  const Bytes plain = vtcos::Pattern(16, 0x5A);
  const Bytes wrapped = vtcos::RsaEncrypt(rsa_.get(), plain);
  // A block that opens with the container's key but carries the signature
  // padding (type 1) where the wrapping one (type 2) belongs.
  Bytes typeOne(256, 0xFF);
  typeOne[0] = 0x00;
  typeOne[1] = 0x01;
  typeOne[256 - plain.size() - 1] = 0x00;
  std::copy(plain.begin(), plain.end(), typeOne.end() - static_cast<long>(plain.size()));
  const Bytes notTypeTwo =
      kvtest::Evp(rsa_.get(), kvtest::EvpOp::Encrypt, RSA_NO_PADDING, typeOne);
  ASSERT_EQ(notTypeTwo.size(), 256u);
  struct Case {
    const char* what;
    u32 spec;
    u32 decResult;
    const Bytes* data;
    u32 expected;
    size_t decs;
  } const cases[] = {
      {"the token refuses", 1, kNotSatisfied, &wrapped, kNotSatisfied, 1},
      {"no type-2 padding", 1, 0, &notTypeTwo, KV_ERR_FAILED, 1},
      {"no such key spec", 3, 0, &wrapped, kBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_drv.decs.clear();
    g_drv.decResult = c.decResult;
    const u32 record[6] = {0, 24, 2, c.spec, kSm4, 0};
    u64 skey = 0x55;
    EXPECT_EQ(SlotSKeyImport(cnt_, record, c.data->data(), static_cast<u32>(c.data->size()), &skey),
              c.expected);
    EXPECT_EQ(skey, 0x55u);
    EXPECT_EQ(g_drv.decs.size(), c.decs);
    EXPECT_TRUE(g_drv.imports.empty());
    ExpectSlotFree();
  }
}

TEST_F(SKeyKind1Test, ModeThreePassesUnchangedAndModeOneIsCopied) {
  const Bytes blob = vtcos::Pattern(40, 0x31);
  const u32 asIs[6] = {0x11, 24, 3, 1, kSm4, 0x22};
  u64 skey = 0;
  ASSERT_EQ(SlotSKeyImport(cnt_, asIs, blob.data(), 40, &skey), 0u);
  EXPECT_EQ(skey, u64{kKeyId} << 32 | cnt_);
  ASSERT_EQ(g_drv.imports.size(), 1u);
  EXPECT_EQ(g_drv.imports[0].record, (std::vector<u32>{0x11, 24, 3, 1, kSm4, 0x22}));
  EXPECT_EQ(g_drv.imports[0].data, blob);

  // A plain key at the device level: the key as given, the record copied.
  const Bytes plain = vtcos::Pattern(16, 0x77);
  const u32 device[6] = {0x11, 24, 1, 0, kSm4, 0x22};
  ASSERT_EQ(SlotSKeyImport(slot_, device, plain.data(), 16, &skey), 0u);
  EXPECT_EQ(skey, u64{kKeyId} << 32 | 0xFFFFu << 16 | 0xFFu << 8 | slot_);
  ASSERT_EQ(g_drv.imports.size(), 2u);
  EXPECT_EQ(g_drv.imports[1].record, (std::vector<u32>{0x11, 24, 1, 0, kSm4, 0x22}));
  EXPECT_EQ(g_drv.imports[1].data, plain);
  EXPECT_EQ(g_drv.imports[1].app, 0xFFu);
  EXPECT_EQ(g_drv.imports[1].cnt, 0xFFFFu);
  EXPECT_TRUE(g_drv.decs.empty()) << "neither is decrypted";
  ExpectSlotFree();
}

TEST_F(SKeyKind1Test, AnUnknownModeIsNeitherDecryptedNorImported) {
  const Bytes blob = vtcos::Pattern(40, 0x31);
  for (u32 mode : {0u, 4u, 0xFFFFFFFFu}) {
    const u32 record[6] = {0x11, 24, mode, 1, kSm4, 0x22};
    u64 skey = 7;
    EXPECT_EQ(SlotSKeyImport(cnt_, record, blob.data(), 40, &skey), 0xE0600013u) << mode;
    EXPECT_EQ(skey, 7u);
  }
  EXPECT_TRUE(g_drv.decs.empty());
  EXPECT_TRUE(g_drv.imports.empty());
  ExpectSlotFree();
}

}  // namespace
