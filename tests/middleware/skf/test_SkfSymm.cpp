// Session keys, symmetric encryption and MAC, SM2 key agreement and
// private-key decryption of the SKF interface inside one process, on the
// virtual token: keys, ciphertexts and MACs are checked against OpenSSL's
// SM2, RSA and SM4; the token's command log shows what reached it.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "KvListTestSeam.h"
#include "SkfFixture.h"
#include "SkfSymmTestUtil.h"
#include "SlotFunListTestSeam.h"
#include "XSlot.h"

namespace {

using Bytes = std::vector<u8>;
using kvtest::PkeyPtr;
using skftest::Arg;
using skftest::DerOf;
using skftest::Handle;
using skftest::Known;
using skftest::Pattern;
using skftest::RsaPub;
using skftest::SkfTest;
using skftest::Sm2Wrap;
using skftest::Sm4;

// SetUp verifies the user PIN on the new application, so each SkfSymm test starts logged in. The 8
// and 5 passed beside the PINs are their retry counts.
constexpr char kSoPin[] = "so-pin-1234";
constexpr char kUserPin[] = "user-pin-1234";
constexpr u32 kSm4Ecb = 0x00000401;
constexpr u32 kSm4Cbc = 0x00000402;
constexpr u32 kSm4Mac = 0x00000410;
// A key generated with this id lives in the host record alone (no token key, 16 host bytes), which
// is why the export-by-handle test uses it.
constexpr u32 kSm1Cbc = 0x00000102;
constexpr u32 kAlgRsa = 1;
constexpr u32 kAlgSm2 = 2;
constexpr u8 kInsClose = 0xC4;
constexpr u8 kInsTag = 0x33;  // a plain key goes to this token as a tagged command

// Reads a 32-bit field in host byte order through memcpy, so the offset needs no alignment. There
// is no bounds check: the caller must make sure that at + 4 lies within the buffer.
u32 Word(const Bytes& b, size_t at) {
  u32 v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Overwrites one field of a blob that is otherwise valid. A refusal can then be traced to that
// field alone, as the tests with a bad CipherLen or bit length need.
void SetWord(Bytes& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

// Copies a handle's record out of the list for its kind, so the values stay usable after the
// handle is closed. Rec must be the record type stored for that kind. A missing handle fails the
// expectation and gives a zeroed record; without that expectation, checks such as "u4HostKeyLen is
// 0" would pass on a handle that does not exist.
template <typename Rec>
Rec RecordOf(u32 kind, SkfHandle h) {
  void* found = nullptr;
  const u64 key = h;
  // The list is searched by a pointer to a 64-bit key, hence the widened copy of the handle.
  EXPECT_EQ(KvListFind(SkfMapOf(kind), &key, &found), 0u);
  Rec rec = {};
  if (found) std::memcpy(&rec, found, sizeof rec);
  return rec;
}

Bytes EccPubBlob(EVP_PKEY* key) { return skftest::Exact(skftest::EccPublicBlob(key)); }
// This conversion and the RSA one below pass a bare pointer without a length, so the blob must
// have the full size of its kind.
PkeyPtr EccKeyOfBlob(const Bytes& blob) { return skftest::EccPublicKeyOf(blob.data()); }
PkeyPtr RsaKeyOfBlob(const Bytes& blob) { return skftest::RsaPublicKeyOf(blob.data()); }

// The IV must fit au1IV; the tests pass none or 16 bytes. An invalid length is made by changing
// u4IVLen afterwards, which keeps this copy within bounds.
SkfBlockCipherParam Param(u32 padding, const Bytes& iv = {}) {
  SkfBlockCipherParam p = {};
  p.u4PaddingType = padding;
  p.u4IVLen = static_cast<u32>(iv.size());
  if (!iv.empty()) std::memcpy(p.au1IV, iv.data(), iv.size());
  return p;
}

// The data of a buffer, never null (empty data is a valid buffer of 0 bytes).
const u8* Data(const Bytes& b) {
  // Static, so the pointer stays valid after the return. An empty vector may return null from
  // data(), which would turn a test of empty input into a test of a null argument.
  static const u8 kNone = 0;
  return b.empty() ? &kNone : b.data();
}

// One-shot encryption and decryption through the SKF functions.
Bytes Encrypt(SkfHandle key, const SkfBlockCipherParam& p, const Bytes& in) {
  // The sequence is Init, a length query with a null output, then the real call. There is no
  // second Init, so this also checks that a length query leaves the started operation intact.
  EXPECT_EQ(KvSKF_EncryptInit(Arg(key), p), SAR_OK);
  u32 len = 0;
  EXPECT_EQ(KvSKF_Encrypt(Arg(key), Data(in), static_cast<u32>(in.size()), nullptr, &len), SAR_OK);
  // One spare byte keeps out.data() non-null when the result is empty, as with no input and no
  // padding. A null output would make the second call another length query.
  Bytes out(len + 1);
  EXPECT_EQ(KvSKF_Encrypt(Arg(key), Data(in), static_cast<u32>(in.size()), out.data(), &len),
            SAR_OK);
  out.resize(len);
  return out;
}
// Input must not be empty, since its pointer is passed on directly. The query gives an upper bound
// and the real call sets the true length: 20 bytes padded to 32 are first reported as 32, then
// come back as 20, and the resize cuts the rest.
Bytes Decrypt(SkfHandle key, const SkfBlockCipherParam& p, const Bytes& in) {
  EXPECT_EQ(KvSKF_DecryptInit(Arg(key), p), SAR_OK);
  u32 len = 0;
  EXPECT_EQ(KvSKF_Decrypt(Arg(key), in.data(), static_cast<u32>(in.size()), nullptr, &len),
            SAR_OK);
  EXPECT_EQ(len, in.size()) << "a length query reports the input length";
  Bytes out(len);
  EXPECT_EQ(KvSKF_Decrypt(Arg(key), in.data(), static_cast<u32>(in.size()), out.data(), &len),
            SAR_OK);
  out.resize(len);
  return out;
}

// Fixture with one plugged token, a connected device handle and an application with the user
// logged in. Containers hang off app_, while keys from SetKey belong to dev_; that difference
// decides what closing a container takes with it.
class SkfSymm : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    slot_ = PlugToken(1, &device_);
    dev_ = Connect(slot_);
    SkfHandleArg app = nullptr;
    ASSERT_EQ(KvSKF_CreateApplication(Arg(dev_), "APP", kSoPin, 8, kUserPin, 5, 0xFF, &app),
              SAR_OK);
    app_ = Handle(app);
    u32 tries = 0;
    ASSERT_EQ(KvSKF_VerifyPIN(app, 1, kUserPin, &tries), SAR_OK);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended the test early, so a replaced random source or slot
    // entry cannot carry over into the next test.
    KvListSetRandSource(nullptr);
    kvtest::ClearSlotEntries();
    SkfTest::TearDown();
  }
  SkfHandle Container(const char* name) {
    SkfHandleArg cnt = nullptr;
    EXPECT_EQ(KvSKF_CreateContainer(Arg(app_), name, &cnt), SAR_OK);
    return Handle(cnt);
  }
  u32 SlotCnt(SkfHandle cnt) { return RecordOf<SkfCntRec>(SKF_KIND_CONTAINER, cnt).u4SlotCnt; }
  // A key pair made on the token; its public key as a GM/T 0016 blob.
  Bytes GenKey(SkfHandle cnt, u32 spec, u32 alg, u32 bits) {
    // Makes the key below the SKF interface, using the slot's own container number taken from the
    // record. Spec 1 is the exchange key and 2 the signature key. The public half is read back and
    // converted to a blob, whose size and algorithm id both depend on alg.
    EXPECT_EQ(XSlotCntGenKey(SlotCnt(cnt), spec, alg, bits, 0), 0u);
    BlkAsymKeyTag key = {};
    EXPECT_EQ(XSlotCntReadPubKey2(SlotCnt(cnt), spec, &key), 0u);
    Bytes blob(alg == kAlgRsa ? SKF_RSA_PUB_BLOB_SIZE : SKF_ECC_PUB_BLOB_SIZE);
    EXPECT_EQ(SkfKeyToBlob(&key, alg == kAlgRsa ? SKF_ALG_RSA : SKF_ALG_SM2_1, 0, blob.data()),
              0u);
    return blob;
  }
  // The key bytes go in without a length, so value must hold a whole key; the tests pass 16 bytes.
  // The handle belongs to the device, not to a container, and therefore survives
  // KvSKF_CloseContainer.
  SkfHandle SetKey(const Bytes& value, u32 alg) {
    SkfHandleArg key = nullptr;
    EXPECT_EQ(KvSKF_SetSymmKey(Arg(dev_), value.data(), alg, &key), SAR_OK);
    return Handle(key);
  }
  // A running total for the device. Tests in this fixture take a reading first and compare the
  // difference, because SetUp and earlier steps have already sent commands.
  u32 Count(u8 ins) { return bench_.CommandCount(device_, ins); }
  // The session keys the token holds.
  u32 TokenKeys() { return bench_.SessionKeyCount(device_); }

  u32 slot_ = 0;
  uint32_t device_ = 0;
  SkfHandle dev_ = 0;
  SkfHandle app_ = 0;
};

// The token makes the session key itself, so the test learns its value by opening the exported
// blob with the SM2 private key that OpenSSL holds. Ciphertext from the token is then compared
// with OpenSSL's SM4 under that value.
TEST_F(SkfSymm, EccExportedKeyEncryptsAndDecryptsAsOpensslSm4) {
  const SkfHandle cnt = Container("C1");
  PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const Bytes pub = EccPubBlob(sm2.get());
  const Bytes iv = Pattern(16, 0x40);
  for (const u32 alg : {kSm4Ecb, kSm4Cbc}) {
    const bool cbc = alg == kSm4Cbc;
    // SM2 ciphertext is as long as its plaintext, so a 16-byte session key needs the fixed header
    // plus 16 bytes.
    Bytes blob(SKF_ECC_CIPHER_HEADER + 16, 0);
    SkfHandleArg h = nullptr;
    ASSERT_EQ(KvSKF_ECCExportSessionKey(Arg(cnt), alg, pub.data(), blob.data(), &h), SAR_OK);
    // CipherLen stands at offset 160, after two 64-byte coordinates and a 32-byte hash.
    EXPECT_EQ(Word(blob, 160), 16u);
    const Bytes k = kvtest::EvpSm2Crypt(sm2.get(), false, DerOf(blob));
    ASSERT_EQ(k.size(), 16u) << "OpenSSL opens the exported key";
    const SkfHandle key = Handle(h);
    const SkfSessionKeyRec rec = RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, key);
    EXPECT_EQ(rec.u4HostKeyLen, 0u) << "no host copy is kept";
    EXPECT_NE(rec.u8SlotKey, 0u);
    for (const u32 padding : {0u, 1u}) {
      for (const size_t n : {size_t{0}, size_t{16}, size_t{20}, size_t{48}}) {
        // Without padding only whole blocks are valid, so 20 is skipped there. With padding the
        // sizes 0, 16, 20 and 48 become 16, 32, 32 and 64, since a full block is added when the
        // input is already aligned.
        if (padding == 0 && n % 16 != 0) continue;
        const Bytes data = Pattern(n, static_cast<u8>(n));
        const Bytes expected = Sm4(cbc, true, padding, k, iv, data);
        const Bytes got = Encrypt(key, Param(padding, cbc ? iv : Bytes{}), data);
        EXPECT_EQ(got, expected) << alg << " padding " << padding << " n " << n;
        // Expected is empty just for 0 bytes without padding, and Decrypt needs input it can point
        // to.
        if (!expected.empty()) {
          EXPECT_EQ(Decrypt(key, Param(padding, cbc ? iv : Bytes{}), expected), data);
        }
      }
    }
    // Update and Final in pieces of 5, 20 and 15 bytes.
    const Bytes data = Pattern(40, 3);
    ASSERT_EQ(KvSKF_EncryptInit(Arg(key), Param(1, cbc ? iv : Bytes{})), SAR_OK);
    Bytes out;
    // Each pair is an offset and a length. The running totals 5, 25 and 40 all miss a block
    // boundary, so partial blocks must be carried from call to call. How many bytes each Update
    // returns is left open; the joined output is what counts.
    for (const auto& piece : {std::make_pair(0, 5), std::make_pair(5, 20), std::make_pair(25, 15)}) {
      Bytes part(64);
      // The length is in and out: it gives the room in the buffer and comes back as the bytes
      // written, so it is set anew for each piece.
      u32 len = static_cast<u32>(part.size());
      ASSERT_EQ(KvSKF_EncryptUpdate(Arg(key), data.data() + piece.first,
                                    static_cast<u32>(piece.second), part.data(), &len),
                SAR_OK);
      out.insert(out.end(), part.begin(), part.begin() + len);
    }
    Bytes last(32);
    u32 lastLen = static_cast<u32>(last.size());
    ASSERT_EQ(KvSKF_EncryptFinal(Arg(key), last.data(), &lastLen), SAR_OK);
    out.insert(out.end(), last.begin(), last.begin() + lastLen);
    EXPECT_EQ(out, Sm4(cbc, true, true, k, iv, data));
    // Export by handle needs a host copy.
    Bytes rsaOut(128);
    EVP_PKEY* rsa = kvtest::GenRsa(1024);
    const Bytes rsaPub = RsaPub(rsa);
    u32 rsaLen = 128;
    EXPECT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(h, rsaPub.data(), rsaOut.data(), &rsaLen),
              SAR_NOTSUPPORTYETERR);
    Bytes again(SKF_ECC_CIPHER_HEADER + 16, 0);
    EXPECT_EQ(KvSKF_Ex_ECCExportSessionKeyByHandle(h, pub.data(), again.data()),
              SAR_NOTSUPPORTYETERR);
  }
  // An unknown algorithm id is refused before the null pointers are looked at.
  EXPECT_EQ(KvSKF_ECCExportSessionKey(Arg(cnt), 0x00000105, nullptr, nullptr, nullptr),
            SAR_NOTSUPPORTYETERR);
}

TEST_F(SkfSymm, RsaExportedKeyOpensWithOpenssl) {
  const SkfHandle cnt = Container("C1");
  EVP_PKEY* rsa = kvtest::GenRsa(1024);
  const Bytes pub = RsaPub(rsa);
  Bytes wrapped(128);
  // One byte less than the 128 a 1024-bit key needs. This export answers with a parameter error,
  // whereas the export by handle answers SAR_BUFFER_TOO_SMALL.
  u32 len = 127;
  SkfHandleArg h = nullptr;
  EXPECT_EQ(KvSKF_RSAExportSessionKey(Arg(cnt), kSm4Ecb, pub.data(), wrapped.data(), &len, &h),
            SAR_INVALIDPARAMERR);
  // Set again, since the failed call was free to change the length.
  len = 128;
  ASSERT_EQ(KvSKF_RSAExportSessionKey(Arg(cnt), kSm4Ecb, pub.data(), wrapped.data(), &len, &h),
            SAR_OK);
  ASSERT_EQ(len, 128u);
  const Bytes k = kvtest::Evp(rsa, kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, wrapped);
  ASSERT_EQ(k.size(), 16u);
  const Bytes data = Pattern(32, 9);
  EXPECT_EQ(Encrypt(Handle(h), Param(0), data), Sm4(false, true, false, k, {}, data));
}

// The reverse of the export tests: OpenSSL wraps a known key under the exchange key the token
// made, and the import has to unwrap it. Decrypting a 45-byte text that OpenSSL padded to 48 shows
// that the right key arrived.
TEST_F(SkfSymm, ImportedKeysOfSm2AndRsaExchangeKeysDecryptOpensslCiphertext) {
  const Bytes k = Pattern(16, 0x11);
  const Bytes iv = Pattern(16, 0x77);
  const Bytes plain = Pattern(45, 1);
  const Bytes cipher = Sm4(true, true, true, k, iv, plain);
  const SkfHandle sm2Cnt = Container("SM2");
  const SkfHandle rsaCnt = Container("RSA");
  PkeyPtr sm2 = EccKeyOfBlob(GenKey(sm2Cnt, 1, kAlgSm2, 256));
  PkeyPtr rsa = RsaKeyOfBlob(GenKey(rsaCnt, 1, kAlgRsa, 1024));
  const Bytes sm2Wrapped = Sm2Wrap(sm2.get(), k);
  const Bytes rsaWrapped = kvtest::Evp(rsa.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, k);
  ASSERT_EQ(rsaWrapped.size(), 128u);
  // Pairs each container with the wrapped key only it can open, so one body covers both
  // algorithms.
  for (const auto& c : {std::make_pair(sm2Cnt, sm2Wrapped), std::make_pair(rsaCnt, rsaWrapped)}) {
    SkfHandleArg h = nullptr;
    ASSERT_EQ(KvSKF_ImportSessionKey(Arg(c.first), kSm4Cbc, c.second.data(),
                                     static_cast<u32>(c.second.size()), &h),
              SAR_OK);
    EXPECT_EQ(Decrypt(Handle(h), Param(1, iv), cipher), plain);
    // The token keeps the key; this token kind leaves no host copy.
    EXPECT_EQ(RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, Handle(h)).u4HostKeyLen, 0u);
    // The recipient key is new and valid and the buffer has the right size. What remains as the
    // reason for the refusal is the missing host copy.
    EVP_PKEY* other = kvtest::GenRsa(1024);
    const Bytes otherPub = RsaPub(other);
    Bytes out(128);
    u32 outLen = 128;
    EXPECT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(h, otherPub.data(), out.data(), &outLen),
              SAR_NOTSUPPORTYETERR);
    PkeyPtr sm2Other(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    const Bytes eccPub = EccPubBlob(sm2Other.get());
    Bytes blob(SKF_ECC_CIPHER_HEADER + 16, 0);
    EXPECT_EQ(KvSKF_Ex_ECCExportSessionKeyByHandle(h, eccPub.data(), blob.data()),
              SAR_NOTSUPPORTYETERR);
  }
  // Length faults: none, and a CipherLen above the cap (or beyond the
  // caller's length), which is refused before anything is allocated.
  SkfHandleArg h = nullptr;
  EXPECT_EQ(KvSKF_ImportSessionKey(Arg(sm2Cnt), kSm4Cbc, sm2Wrapped.data(), 0, &h),
            SAR_INVALIDPARAMERR);
  Bytes huge = sm2Wrapped;
  // The claimed length is at its maximum too, so comparing the two values does not expose the
  // fault. Added in 32 bits to a 164-byte header, 0xFFFFFFF0 would wrap to 148 and look small,
  // which is why the cap has to be applied to CipherLen itself.
  SetWord(huge, 160, 0xFFFFFFF0u);
  EXPECT_EQ(KvSKF_ImportSessionKey(Arg(sm2Cnt), kSm4Cbc, huge.data(), 0xFFFFFFFFu, &h),
            SAR_INDATALENERR);
  // One more than the 16 wrapped bytes present: below the cap, but beyond the caller's length.
  SetWord(huge, 160, 17);
  EXPECT_EQ(KvSKF_ImportSessionKey(Arg(sm2Cnt), kSm4Cbc, huge.data(),
                                   static_cast<u32>(huge.size()), &h),
            SAR_INDATALENERR);
}

TEST_F(SkfSymm, PlainKeysAgreeWithOpensslAndStayOnTheTokenPath) {
  const Bytes k = Pattern(16, 0x5A);
  const Bytes iv = Pattern(16, 0x01);
  const Bytes data = Pattern(64, 0x33);
  // Read before the two SetKey calls; each must add one tagged command, hence the + 2 below.
  const u32 tagged = Count(kInsTag);
  const SkfHandle ecb = SetKey(k, kSm4Ecb);
  const SkfHandle cbc = SetKey(k, kSm4Cbc);
  const SkfSessionKeyRec rec = RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, ecb);
  // A key supplied in plain is kept on the host as well as on the token, unlike an exported or
  // imported one, whose host length is 0.
  EXPECT_EQ(rec.u4HostKeyLen, 16u);
  EXPECT_EQ(Bytes(rec.au1HostKey, rec.au1HostKey + 16), k);
  EXPECT_EQ(rec.u4HostEcb, 0u) << "this token is not of device kind 1";
  // No application owns the key, because it was set on the device handle.
  EXPECT_EQ(rec.u8AppHandle, 0u);
  EXPECT_EQ(Count(kInsTag), tagged + 2) << "the key is placed on the token too";
  EXPECT_EQ(Encrypt(ecb, Param(1), data), Sm4(false, true, true, k, {}, data));
  EXPECT_EQ(Encrypt(cbc, Param(0, iv), data), Sm4(true, true, false, k, iv, data));
  EXPECT_EQ(Decrypt(cbc, Param(0, iv), Sm4(true, true, false, k, iv, data)), data);
  // Parameter faults of the initialisation.
  EXPECT_EQ(KvSKF_EncryptInit(Arg(ecb), Param(2)), SAR_INVALIDPARAMERR);
  SkfBlockCipherParam longIv = Param(0, iv);
  // Changes the stated length alone; GM/T 0016 allows an IV of at most 32 bytes. All three Init
  // functions must refuse it before using the IV.
  longIv.u4IVLen = 33;
  EXPECT_EQ(KvSKF_EncryptInit(Arg(cbc), longIv), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_DecryptInit(Arg(cbc), longIv), SAR_INVALIDPARAMERR);
  SkfHandleArg mac = nullptr;
  EXPECT_EQ(KvSKF_MacInit(Arg(cbc), &longIv, &mac), SAR_INVALIDPARAMERR);
  // A CFB key is refused by this token's driver when it is placed.
  SkfHandleArg cfb = nullptr;
  EXPECT_EQ(KvSKF_SetSymmKey(Arg(dev_), k.data(), 0x00000404, &cfb), SAR_INVALIDPARAMERR);
  // A short output keeps the caller's length.
  ASSERT_EQ(KvSKF_EncryptInit(Arg(ecb), Param(1)), SAR_OK);
  Bytes out(32);
  // 16 bytes with padding need 32, so 31 is one short. On this path the length stays as the caller
  // set it, while the host-ECB path writes back the length it needs.
  u32 len = 31;
  EXPECT_EQ(KvSKF_Encrypt(Arg(ecb), data.data(), 16, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 31u);
}

// With u8SlotKey 0 and 16 host bytes the key exists in the host record alone. That makes it the
// case where export by handle succeeds, and the record copy gives the value each unwrapped result
// is compared with.
TEST_F(SkfSymm, HostOnlyKeysExportByHandleInBothForms) {
  const SkfHandle cnt = Container("C1");
  SkfHandleArg h = nullptr;
  ASSERT_EQ(KvSKF_Ex_GenerateKey(Arg(cnt), kSm1Cbc, &h), SAR_OK);
  const SkfSessionKeyRec rec = RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, Handle(h));
  EXPECT_EQ(rec.u4HostKeyLen, 16u);
  EXPECT_EQ(rec.u4ChainMode, 1u);
  EXPECT_EQ(rec.u8SlotKey, 0u);
  for (const int bits : {1024, 2048}) {
    EVP_PKEY* rsa = kvtest::GenRsa(bits);
    const Bytes pub = RsaPub(rsa);
    u32 len = 0;
    // The length query does not look at the handle.
    EXPECT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(Arg(0xDEAD), pub.data(), nullptr, &len),
              SAR_OK);
    EXPECT_EQ(len, static_cast<u32>(bits / 8));
    Bytes out(len);
    // One byte short with a real output pointer, so this is a failure and not a length query; the
    // needed length must still come back.
    len -= 1;
    EXPECT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(h, pub.data(), out.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, static_cast<u32>(bits / 8)) << "a short buffer learns the length it needs";
    len = static_cast<u32>(out.size());
    ASSERT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(h, pub.data(), out.data(), &len), SAR_OK);
    EXPECT_EQ(kvtest::Evp(rsa, kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, out),
              Bytes(rec.au1HostKey, rec.au1HostKey + 16));
  }
  // The ECC form: OpenSSL opens the same 16 bytes.
  PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const Bytes sm2Pub = EccPubBlob(sm2.get());
  Bytes blob(SKF_ECC_CIPHER_HEADER + 16, 0);
  ASSERT_EQ(KvSKF_Ex_ECCExportSessionKeyByHandle(h, sm2Pub.data(), blob.data()), SAR_OK);
  EXPECT_EQ(kvtest::EvpSm2Crypt(sm2.get(), false, DerOf(blob)),
            Bytes(rec.au1HostKey, rec.au1HostKey + 16));
  Bytes badEcc = sm2Pub;
  // The first word of the ECC blob is the bit length. The coordinates stay valid, so 512 in place
  // of 256 is the sole reason for the refusal.
  SetWord(badEcc, 0, 512);
  EXPECT_EQ(KvSKF_Ex_ECCExportSessionKeyByHandle(h, badEcc.data(), blob.data()),
            SAR_INVALIDPARAMERR);
  Bytes bad = RsaPub(kvtest::GenRsa(1024));
  // The bit length follows the algorithm id in the RSA blob. 1536 is neither of the sizes accepted
  // above, and the null output shows that even a length query checks the public key, although it
  // ignores the handle.
  SetWord(bad, 4, 1536);
  u32 len = 0;
  EXPECT_EQ(KvSKF_Ex_RSAExportSessionKeyByHandle(h, bad.data(), nullptr, &len),
            SAR_INVALIDPARAMERR);
  // Its close sends nothing to the token.
  const u32 closes = Count(kInsClose);
  EXPECT_EQ(KvSKF_CloseHandle(h), SAR_OK);
  EXPECT_EQ(Count(kInsClose), closes);
  EXPECT_FALSE(Known(Handle(h)));
}

// With no padding, 48 bytes are three blocks, so the MAC must equal bytes 32 to 47 of OpenSSL's
// CBC ciphertext under the same key and IV. One-shot and piecewise use must agree on it.
TEST_F(SkfSymm, MacIsTheLastCbcBlockOfOpenssl) {
  const Bytes k = Pattern(16, 0x21);
  const Bytes iv = Pattern(16, 0x90);
  const Bytes data = Pattern(48, 0x05);
  const SkfHandle key = SetKey(k, kSm4Mac);
  const SkfBlockCipherParam p = Param(0, iv);
  SkfHandleArg mac = nullptr;
  ASSERT_EQ(KvSKF_MacInit(Arg(key), &p, &mac), SAR_OK);
  EXPECT_EQ(SKF_HANDLE_KIND(Handle(mac)), SKF_KIND_MAC);
  u32 len = 0;
  // The query leaves the MAC usable for the real call, and the 16 it stores in len then serves as
  // the size of the output.
  EXPECT_EQ(KvSKF_Mac(mac, data.data(), 48, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u) << "the block size";
  Bytes out(16);
  const Bytes cbc = Sm4(true, true, false, k, iv, data);
  ASSERT_EQ(KvSKF_Mac(mac, data.data(), 48, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, Bytes(cbc.end() - 16, cbc.end()));
  // Update in two pieces, then Final.
  ASSERT_EQ(KvSKF_MacInit(Arg(key), &p, &mac), SAR_OK);
  EXPECT_EQ(KvSKF_MacUpdate(mac, data.data(), 16), SAR_OK);
  EXPECT_EQ(KvSKF_MacUpdate(mac, data.data() + 16, 32), SAR_OK);
  len = 16;
  ASSERT_EQ(KvSKF_MacFinal(mac, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, Bytes(cbc.end() - 16, cbc.end()));
  // An ECB key on this token kind makes no MAC.
  EXPECT_EQ(KvSKF_MacInit(Arg(SetKey(k, kSm4Ecb)), &p, &mac), SAR_NOTSUPPORTYETERR);
  // Closing the key closes its MAC handles and the token key.
  ASSERT_EQ(KvSKF_MacInit(Arg(key), &p, &mac), SAR_OK);
  // The ECB key set for the refused MacInit is still open, so the token holds at least two.
  // Closing one must lower the count by exactly one and leave the other alone.
  const u32 keys = TokenKeys();
  ASSERT_GE(keys, 2u) << "both keys are on the token";
  EXPECT_EQ(KvSKF_CloseHandle(Arg(key)), SAR_OK);
  EXPECT_EQ(TokenKeys(), keys - 1) << "the token removed the key from its table";
  EXPECT_FALSE(Known(Handle(mac)));
  // Data, output and length are all usable, so the error comes from the handle that closing the
  // key has removed.
  EXPECT_EQ(KvSKF_Mac(mac, data.data(), 16, out.data(), &len), SAR_INVALIDHANDLEERR);
}

// Covers the SM2 and RSA private-key entry points: the right key, the wrong kind of key, a missing
// key, and bad lengths. Ciphertexts come from OpenSSL under public keys read from the token.
TEST_F(SkfSymm, PrivateKeyDecryptionWithTheExchangeKeys) {
  const SkfHandle sm2Cnt = Container("SM2");
  const SkfHandle rsaCnt = Container("RSA");
  PkeyPtr sm2 = EccKeyOfBlob(GenKey(sm2Cnt, 1, kAlgSm2, 256));
  PkeyPtr rsa = RsaKeyOfBlob(GenKey(rsaCnt, 1, kAlgRsa, 2048));
  const Bytes plain = Pattern(16, 0x42);
  const Bytes sm2Cipher = Sm2Wrap(sm2.get(), plain);
  // Both functions have the same signature and must behave alike. Their second argument counts
  // from 0: 0 picks the exchange key that GenKey made as spec 1.
  for (const auto fn : {&KvSKF_ECCDecrypt, &SKF_Ex_PrvKeyDecrypt}) {
    u32 len = 0;
    ASSERT_EQ(fn(Arg(sm2Cnt), 0, sm2Cipher.data(), nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 16u) << "CipherLen, without asking the token";
    Bytes out(len);
    ASSERT_EQ(fn(Arg(sm2Cnt), 0, sm2Cipher.data(), out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  }
  // A CipherLen over the cap: refused before any allocation.
  Bytes huge = sm2Cipher;
  SetWord(huge, 160, 0xFFFFFF00u);
  Bytes out(256);
  u32 len = 256;
  EXPECT_EQ(KvSKF_ECCDecrypt(Arg(sm2Cnt), 0, huge.data(), out.data(), &len), SAR_INDATALENERR);
  // The wrong key type, and a key spec without a key.
  EXPECT_EQ(KvSKF_ECCDecrypt(Arg(rsaCnt), 0, sm2Cipher.data(), out.data(), &len),
            SAR_KEYINFOTYPEERR);
  // 1 asks for the signature key, and this container was given an exchange key only.
  EXPECT_EQ(KvSKF_ECCDecrypt(Arg(sm2Cnt), 1, sm2Cipher.data(), out.data(), &len),
            SAR_KEYNOTFOUNTERR);

  const Bytes rsaCipher = kvtest::Evp(rsa.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, plain);
  ASSERT_EQ(rsaCipher.size(), 256u);
  len = 256;
  ASSERT_EQ(KvSKF_RSADecrypt(Arg(rsaCnt), 0, rsaCipher.data(), 256, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  // The plaintext is 16 bytes, so 8 is too small. The call returns the real length, which a caller
  // can use to try again.
  len = 8;
  EXPECT_EQ(KvSKF_RSADecrypt(Arg(rsaCnt), 0, rsaCipher.data(), 256, out.data(), &len),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 256;
  EXPECT_EQ(KvSKF_RSADecrypt(Arg(rsaCnt), 0, rsaCipher.data(), 128, out.data(), &len),
            SAR_KEYINFOTYPEERR) << "128 bytes on a 2048-bit key";
  EXPECT_EQ(KvSKF_RSADecrypt(Arg(sm2Cnt), 0, rsaCipher.data(), 256, out.data(), &len),
            SAR_KEYINFOTYPEERR);
  EXPECT_EQ(KvSKF_RSADecrypt(Arg(rsaCnt), 1, rsaCipher.data(), 256, out.data(), &len),
            SAR_KEYNOTFOUNTERR);
  len = 256;
  ASSERT_EQ(KvSKF_Ex_RSAPrvKeyDecrypt(Arg(rsaCnt), rsaCipher.data(), 256, out.data(), &len),
            SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);

  // The unexported entry by mode: 1 the exchange key, 2 the signature key.
  len = 256;
  EXPECT_EQ(SkfRsaDecryptByMode(Arg(rsaCnt), 1, rsaCipher.data(), 256, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  EXPECT_EQ(SkfRsaDecryptByMode(Arg(rsaCnt), 2, rsaCipher.data(), 256, out.data(), &len),
            SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(SkfRsaDecryptByMode(Arg(rsaCnt), 3, rsaCipher.data(), 256, out.data(), &len),
            SAR_INVALIDPARAMERR);
  // Until now mode 2 found no key. The new signature key has 1024 bits against the exchange key's
  // 2048, so its ciphertext is 128 bytes instead of 256, and using the wrong key could not give
  // the right plaintext.
  PkeyPtr sign = RsaKeyOfBlob(GenKey(rsaCnt, 2, kAlgRsa, 1024));
  const Bytes signCipher = kvtest::Evp(sign.get(), kvtest::EvpOp::Encrypt, RSA_PKCS1_PADDING, plain);
  len = 256;
  EXPECT_EQ(SkfRsaDecryptByMode(Arg(rsaCnt), 2, signCipher.data(), 128, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
}

// A opens the agreement and publishes tempA; B answers with tempB and already has its key; A then
// finishes from tempB. The order is fixed, since each step needs the temporary key of the one
// before. The two keys are compared by using them.
TEST_F(SkfSymm, AgreementBetweenTwoContainersGivesOneKey) {
  const SkfHandle a = Container("INIT");
  const SkfHandle b = Container("RESP");
  const Bytes pubA = GenKey(a, 1, kAlgSm2, 256);
  const Bytes pubB = GenKey(b, 1, kAlgSm2, 256);
  const Bytes idA = {'A', 'l', 'i', 'c', 'e'};
  const Bytes idB = {'B', 'o', 'b'};
  Bytes tempA(SKF_ECC_PUB_BLOB_SIZE), tempB(SKF_ECC_PUB_BLOB_SIZE);
  SkfHandleArg agreement = nullptr;
  const Bytes longId(33, 'x');
  // Both the handle and the 33-byte identity are bad, so the returned code tells which one is
  // looked at first.
  EXPECT_EQ(KvSKF_GenerateAgreementDataWithECC(Arg(0xBAD), kSm4Ecb, tempA.data(), longId.data(),
                                               33, &agreement),
            SAR_INVALIDPARAMERR) << "the identity is checked before the handle";
  ASSERT_EQ(KvSKF_GenerateAgreementDataWithECC(Arg(a), kSm4Ecb, tempA.data(), idA.data(),
                                               static_cast<u32>(idA.size()), &agreement),
            SAR_OK);
  EXPECT_EQ(SKF_HANDLE_KIND(Handle(agreement)), SKF_KIND_AGREEMENT);
  // The temporary key is a point on the curve.
  PkeyPtr temp = EccKeyOfBlob(tempA);
  ASSERT_TRUE(temp);
  kvtest::PctxPtr check(EVP_PKEY_CTX_new(temp.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_public_check(check.get()), 1);

  Bytes badTemp = tempA;
  SetWord(badTemp, 0, 512);
  SkfHandleArg keyB = nullptr;
  EXPECT_EQ(KvSKF_GenerateAgreementDataAndKeyWithECC(
                Arg(b), kSm4Ecb, pubA.data(), badTemp.data(), tempB.data(), idB.data(),
                static_cast<u32>(idB.size()), idA.data(), static_cast<u32>(idA.size()), &keyB),
            SAR_INVALIDPARAMERR);
  // Runs on B's container: A's permanent and temporary public keys go in, tempB and B's key come
  // out. B's own identity comes before A's in the arguments.
  ASSERT_EQ(KvSKF_GenerateAgreementDataAndKeyWithECC(
                Arg(b), kSm4Ecb, pubA.data(), tempA.data(), tempB.data(), idB.data(),
                static_cast<u32>(idB.size()), idA.data(), static_cast<u32>(idA.size()), &keyB),
            SAR_OK);
  SkfHandleArg keyA = nullptr;
  // A passes just the peer's values. Its container, algorithm, identity and temporary key were
  // given or made when the agreement was opened, so that handle must still be open.
  ASSERT_EQ(KvSKF_GenerateKeyWithECC(agreement, pubB.data(), tempB.data(), idB.data(),
                                     static_cast<u32>(idB.size()), &keyA),
            SAR_OK);
  const Bytes data = Pattern(32, 0x66);
  const Bytes fromA = Encrypt(Handle(keyA), Param(0), data);
  EXPECT_EQ(Decrypt(Handle(keyB), Param(0), fromA), data);
  const Bytes fromB = Encrypt(Handle(keyB), Param(0), data);
  EXPECT_EQ(Decrypt(Handle(keyA), Param(0), fromB), data);
  // ECB without an IV is deterministic, so equal keys give equal ciphertext for the same data.
  EXPECT_EQ(fromA, fromB);

  // Closing the initiator's container closes its key, MACs and agreement;
  // a key of the device stays.
  const SkfHandle deviceKey = SetKey(Pattern(16, 1), kSm4Ecb);
  // The open agreement does not count as a session key, so the total is three.
  EXPECT_EQ(TokenKeys(), 3u) << "both agreed keys and the device's key";
  EXPECT_EQ(KvSKF_CloseContainer(Arg(a)), SAR_OK);
  EXPECT_FALSE(Known(Handle(keyA)));
  EXPECT_FALSE(Known(Handle(agreement)));
  EXPECT_TRUE(Known(Handle(keyB)));
  EXPECT_TRUE(Known(deviceKey));
  // The device's key is still the token's: its own close takes it off.
  const u32 keys = TokenKeys();
  EXPECT_EQ(KvSKF_CloseHandle(Arg(deviceKey)), SAR_OK);
  EXPECT_EQ(TokenKeys(), keys - 1);
}

// The responder's agreement as the token makes it; while g_breakTemporaryKey
// is set, with a temporary key that no blob can carry.
bool g_breakTemporaryKey = false;
// Stands in for the slot function and forwards all arguments to the real one. The initiator's
// identity comes first here, the reverse of the SKF call, where the responder's own identity
// leads.
u32 ResponderAgreement(u32 cnt, u32 ignored, u32 algorithm, u32 mode, const u8* initiatorId,
                         u32 initiatorIdLength, const u8* ownId, u32 ownIdLength,
                         const BlkAsymKeyTag* initiatorKey, const BlkAsymKeyTag* initiatorTempKey,
                         BlkAsymKeyTag* tempKey, u64* sessionKey) {
  const u32 rv = SlotSm2KeyAgreeGenDataAndKey(cnt, ignored, algorithm, mode, initiatorId,
                                              initiatorIdLength, ownId, ownIdLength, initiatorKey,
                                              initiatorTempKey, tempKey, sessionKey);
  // Done after the real call has succeeded, so the token already holds the session key when
  // converting the temporary key fails. That is the state whose cleanup the test checks.
  if (rv == 0 && g_breakTemporaryKey) tempKey->u4KeyLen = 0;
  return rv;
}

// The slot function list is bound when the layer loads: the test entry goes
// in first.
class SkfSymmResponder : public SkfSymm {
 protected:
  void SetUp() override {
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSm2KeyAgreeGenDataAndKey>(&ResponderAgreement);
    SkfSymm::SetUp();
  }
  void TearDown() override {
    // Clears the flag even if a test stopped before doing so; the replaced slot entry itself is
    // removed by SkfSymm::TearDown.
    g_breakTemporaryKey = false;
    SkfSymm::TearDown();
  }
};

// KvListForEach hands the caller's pointer through as the second argument, which is how the count
// gets back.
u32 CountItem(void*, void* count) {
  ++*static_cast<u32*>(count);
  return 0;
}
// Counts records on the host, where TokenKeys counts keys on the token. A cleanup test needs both,
// as either side could keep a key the other has dropped.
u32 SessionKeyRecords() {
  u32 count = 0;
  EXPECT_EQ(KvListForEach(SkfMapOf(SKF_KIND_SESSION_KEY), CountItem, &count), 0u);
  return count;
}

TEST_F(SkfSymmResponder, AKeyWithoutItsTemporaryKeyIsClosed) {
  const SkfHandle a = Container("INIT");
  const SkfHandle b = Container("RESP");
  const Bytes pubA = GenKey(a, 1, kAlgSm2, 256);
  // B needs an exchange key for the call, but its public half goes unused because A never finishes
  // the agreement.
  GenKey(b, 1, kAlgSm2, 256);
  const Bytes idA = {'A'};
  const Bytes idB = {'B'};
  Bytes tempA(SKF_ECC_PUB_BLOB_SIZE), tempB(SKF_ECC_PUB_BLOB_SIZE);
  SkfHandleArg agreement = nullptr;
  ASSERT_EQ(KvSKF_GenerateAgreementDataWithECC(Arg(a), kSm4Ecb, tempA.data(), idA.data(), 1,
                                               &agreement),
            SAR_OK);
  // Both baselines are taken after the agreement is open, so the responder's call is the only
  // thing that can change them.
  const u32 keys = TokenKeys();
  const u32 records = SessionKeyRecords();
  g_breakTemporaryKey = true;
  SkfHandleArg keyB = nullptr;
  EXPECT_NE(KvSKF_GenerateAgreementDataAndKeyWithECC(Arg(b), kSm4Ecb, pubA.data(), tempA.data(),
                                                     tempB.data(), idB.data(), 1, idA.data(), 1,
                                                     &keyB),
            SAR_OK);
  g_breakTemporaryKey = false;
  EXPECT_EQ(keyB, nullptr);
  EXPECT_EQ(SessionKeyRecords(), records) << "no handle is left behind";
  EXPECT_EQ(TokenKeys(), keys) << "the agreed key left the token";
}

// Replaces the list's random source. With each draw failing, no handle can be created, although
// the token commands before that step still work.
u32 FailingDraw(u8*, u32) { return KV_ERR_FAILED; }

TEST_F(SkfSymm, AKeyWithoutAHandleIsDestroyedOnTheToken) {
  const Bytes k = Pattern(16, 0x10);
  const u32 imports = Count(kInsTag);
  const u32 keys = TokenKeys();
  // Installed for the one call and removed directly after it. Later steps such as Container need
  // new handles and would fail under it.
  KvListSetRandSource(FailingDraw);
  SkfHandleArg h = nullptr;
  EXPECT_NE(KvSKF_SetSymmKey(Arg(dev_), k.data(), kSm4Ecb, &h), SAR_OK);
  KvListSetRandSource(nullptr);
  // The extra import shows that the call failed after the token had the key. An unchanged key
  // count alone would also fit a call that never got that far.
  EXPECT_EQ(Count(kInsTag), imports + 1) << "the key reached the token";
  EXPECT_EQ(TokenKeys(), keys) << "and left it again";
  EXPECT_EQ(h, nullptr);

  // A key the token creates and wraps for the caller goes the same way.
  const SkfHandle cnt = Container("C1");
  PkeyPtr sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  const Bytes pub = EccPubBlob(sm2.get());
  Bytes blob(SKF_ECC_CIPHER_HEADER + 16, 0);
  KvListSetRandSource(FailingDraw);
  EXPECT_NE(KvSKF_ECCExportSessionKey(Arg(cnt), kSm4Ecb, pub.data(), blob.data(), &h), SAR_OK);
  KvListSetRandSource(nullptr);
  // The baseline from the start still holds, since the first key was removed as well.
  EXPECT_EQ(TokenKeys(), keys);
}

// ---- the host path: a token of device kind 1 (its token information says
// so) with the build's software-ECB setting ----
u32 KindOneTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  const u32 rv = SlotGetTokenInfo(slot, info);
  // Changes this one field, and only after a successful read; the rest of the token's information
  // stays real.
  if (rv == 0) info->u4TokenState = 1;
  return rv;
}

// Fixture for ECB encryption done on the host. It needs no application or PIN, because its one key
// is set on the device handle. The token information entry is replaced before the token is plugged
// and connected, so the device is seen as kind 1 from the start.
class SkfHostEcb : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&KindOneTokenInfo);
    slot_ = PlugToken(1, &device_);
    dev_ = Connect(slot_);
    // The host path depends on these build settings as well as on the token kind. Asserting them,
    // and then u4HostEcb on the key, makes a changed build stop here instead of failing later in a
    // misleading way.
    const SkfSettingsTag* s = SkfSettings();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->u4SymmAlg, kSm4Ecb);
    ASSERT_EQ(s->u4HostEcb, 1u);
    SkfHandleArg h = nullptr;
    ASSERT_EQ(KvSKF_SetSymmKey(Arg(dev_), k_.data(), kSm4Ecb, &h), SAR_OK);
    key_ = Handle(h);
    ASSERT_EQ(RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, key_).u4HostEcb, 1u);
  }
  void TearDown() override {
    kvtest::ClearSlotEntries();
    SkfTest::TearDown();
  }
  // Looks the record up anew on each call, so it shows the count after the latest operation.
  u32 Pending() { return RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, key_).u4PendingLen; }
  // Encryption commands that reached the token (80 A4 start, 80 A8 step).
  u32 TokenCipherCommands() {
    return bench_.CommandCount(device_, 0xA4) + bench_.CommandCount(device_, 0xA8);
  }
  u32 slot_ = 0;
  uint32_t device_ = 0;
  SkfHandle dev_ = 0;
  SkfHandle key_ = 0;
  const Bytes k_ = Pattern(16, 0xC3);
};

TEST_F(SkfHostEcb, OneShotWithAndWithoutPadding) {
  struct Case {
    u32 padding;
    size_t n;
    u32 expected;  // 0xFFFFFFFF: refused
  };
  // Padding always adds 1 to 16 bytes: 16 becomes 32, 0 becomes 16, 20 becomes 32 and 5 becomes
  // 16. Without padding, whole blocks keep their length and 20 is refused.
  const Case cases[] = {{1, 16, 32}, {1, 0, 16}, {1, 20, 32}, {1, 5, 16},
                        {0, 32, 32}, {0, 0, 0},  {0, 20, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    const Bytes data = Pattern(c.n, 0x20);
    ASSERT_EQ(KvSKF_EncryptInit(Arg(key_), Param(c.padding)), SAR_OK);
    u32 len = 0;
    ASSERT_EQ(KvSKF_Encrypt(Arg(key_), Data(data), static_cast<u32>(c.n), nullptr, &len), SAR_OK);
    Bytes out(64, 0xEE);
    // The query for 20 unpadded bytes still succeeds and reports 32, the next whole block; the
    // refusal comes with the real call.
    EXPECT_EQ(len, c.expected == 0xFFFFFFFFu ? 32u : c.expected) << c.padding << "/" << c.n;
    const u32 rv = KvSKF_Encrypt(Arg(key_), Data(data), static_cast<u32>(c.n), out.data(), &len);
    if (c.expected == 0xFFFFFFFFu) {
      EXPECT_EQ(rv, SAR_INVALIDPARAMERR);
      continue;
    }
    ASSERT_EQ(rv, SAR_OK);
    ASSERT_EQ(len, c.expected);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Sm4(false, true, c.padding, k_, {}, data))
        << c.padding << "/" << c.n;
  }
  EXPECT_EQ(TokenCipherCommands(), 0u) << "all on the host";
}

TEST_F(SkfHostEcb, UpdatesKeepThePartialBlock) {
  // No padding: 20 then 12 bytes give 16 and 16, the Final nothing.
  const Bytes data = Pattern(32, 0x44);
  ASSERT_EQ(KvSKF_EncryptInit(Arg(key_), Param(0)), SAR_OK);
  Bytes out(64);
  u32 len = 64;
  ASSERT_EQ(KvSKF_EncryptUpdate(Arg(key_), data.data(), 20, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Pending(), 4u);
  // The room left after the first 16 of 64 bytes. The 4 pending bytes and these 12 make exactly
  // one block, so nothing remains for the Final.
  u32 len2 = 48;
  ASSERT_EQ(KvSKF_EncryptUpdate(Arg(key_), data.data() + 20, 12, out.data() + 16, &len2), SAR_OK);
  EXPECT_EQ(len2, 16u);
  u32 len3 = 16;
  ASSERT_EQ(KvSKF_EncryptFinal(Arg(key_), out.data() + 32, &len3), SAR_OK);
  EXPECT_EQ(len3, 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Sm4(false, true, false, k_, {}, data));

  // With padding: 10 bytes give nothing and stay pending; the Final a block.
  ASSERT_EQ(KvSKF_EncryptInit(Arg(key_), Param(1)), SAR_OK);
  len = 64;
  ASSERT_EQ(KvSKF_EncryptUpdate(Arg(key_), data.data(), 10, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Pending(), 10u);
  // A failing call leaves the pending count as it was.
  len = 0;
  EXPECT_EQ(KvSKF_EncryptUpdate(Arg(key_), data.data(), 30, out.data(), &len),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Pending(), 10u);
  // A null length pointer is refused with a length error, and the pending bytes survive that too.
  EXPECT_EQ(KvSKF_EncryptFinal(Arg(key_), out.data(), nullptr), SAR_INDATALENERR);
  EXPECT_EQ(Pending(), 10u);
  len = 8;
  EXPECT_EQ(KvSKF_EncryptFinal(Arg(key_), out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Pending(), 10u);
  len = 16;
  // Encrypts just the first 10 bytes, padded to one block. The match proves that the refused calls
  // neither used up those bytes nor added any of their 30.
  ASSERT_EQ(KvSKF_EncryptFinal(Arg(key_), out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
            Sm4(false, true, true, k_, {}, Bytes(data.begin(), data.begin() + 10)));

  // No padding with bytes pending: the Final refuses them.
  ASSERT_EQ(KvSKF_EncryptInit(Arg(key_), Param(0)), SAR_OK);
  len = 64;
  ASSERT_EQ(KvSKF_EncryptUpdate(Arg(key_), data.data(), 7, out.data(), &len), SAR_OK);
  len = 16;
  // 16 bytes of room are enough for a block, so the refusal is about the 7 bytes that cannot form
  // one without padding.
  EXPECT_EQ(KvSKF_EncryptFinal(Arg(key_), out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(Pending(), 7u);
  EXPECT_EQ(TokenCipherCommands(), 0u);
}

TEST_F(SkfHostEcb, DecryptionAndOtherModesStayOnTheToken) {
  const Bytes data = Pattern(32, 0x12);
  const Bytes cipher = Sm4(false, true, false, k_, {}, data);
  // The same key encrypts on the host and decrypts on the token, so both copies must hold the same
  // value for this to pass.
  EXPECT_EQ(Decrypt(key_, Param(0), cipher), data);
  EXPECT_GT(bench_.CommandCount(device_, 0xAC), 0u) << "decryption runs on the token";
  // A CBC key of this token is no host-ECB key.
  SkfHandleArg h = nullptr;
  ASSERT_EQ(KvSKF_SetSymmKey(Arg(dev_), k_.data(), kSm4Cbc, &h), SAR_OK);
  EXPECT_EQ(RecordOf<SkfSessionKeyRec>(SKF_KIND_SESSION_KEY, Handle(h)).u4HostEcb, 0u);
  // Tokens of kind 1 make a MAC with any key.
  const SkfBlockCipherParam p = Param(0, Pattern(16, 0));
  SkfHandleArg mac = nullptr;
  // Here a CBC key gets a MAC, and in the other fixture an ECB key was refused one: the rule
  // depends on the kind of token.
  EXPECT_EQ(KvSKF_MacInit(h, &p, &mac), SAR_OK);
}

}  // namespace
