// The key-pair, signature and 80 33 tag builders against the virtual
// token's key store, over the real device slot (HID framing, secure session
// for the channel road): keys the token makes sign what OpenSSL verifies
// with the public keys the builders read back, ciphers OpenSSL makes come
// back opened, and key pairs OpenSSL makes, imported plain and enveloped,
// sign what OpenSSL verifies with the original public key.
#include <cstring>
#include <string>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "KvAlgSymm.h"
#include "KvDevSlotTestUtil.h"
#include "KvHash.h"
#include "VtKeyTestUtil.h"

using namespace kvslottest;
using vtcos::Bytes;
using vtcos::Key;

namespace {

constexpr u32 kSlotId = 1;
// Eight characters: SetUp copies exactly 8 bytes of it into the application record, and VerifyUser
// derives the PIN key from the same text, so a new PIN must keep that length.
constexpr const char* kUserPin = "12345678";

// Fixture that leaves each test with an open application and a verified user PIN on a virtual
// token. A test then makes its own containers and sends key commands through the builders. The
// results are judged by OpenSSL, which shares no key state with the token beyond what the test
// passes across, so an error in byte order or in a field's place cannot cancel itself out.
class CosKeysOnTokenTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    // An ASSERT inside a helper leaves only the helper. The wrapper makes a failure there end
    // SetUp as well, before commands are sent to a token that did not start.
    ASSERT_NO_FATAL_FAILURE(StartWithCardToken(&device_));
    BlkCosAppCreateTag record{};
    std::strncpy(record.szAppName, "KEYS", sizeof record.szAppName);
    std::memcpy(record.au1SoPin, "87654321", 8);
    record.u4SoPinRetry = 10;
    std::memcpy(record.au1UserPin, kUserPin, 8);
    record.u4UserPinRetry = 5;
    record.u4Rights = 0x11;
    ASSERT_EQ(CosApduCreateApp(kSlotId, &record), 0u);
    BlkCosOpenAppTag open{};
    ASSERT_EQ(CosApduOpenApp(kSlotId, "KEYS", 4, &open), 0u);
    // The id comes from the answer to the open command; the key and container commands name the
    // application by it.
    app_ = open.u2AppId;
    ASSERT_EQ(VerifyUser(), 0u);
  }
  void TearDown() override {
    DevSlotSetAttr(kSlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
    SlotTest::TearDown();
  }

  // Proves knowledge of the PIN without sending it: the token's challenge is put into a block and
  // encrypted with SM4 under a key derived from the PIN. The cryptogram belongs to that challenge,
  // so a new one has to be fetched for each verification.
  u32 VerifyUser() {
    Bytes challenge(8);
    EXPECT_EQ(CosApduGenRandom(kSlotId, challenge.data(), 8), 0u);
    // Two bytes, the 8 challenge bytes and 80 make 11; five zeros fill the block up to the 16
    // bytes that SM4 works on.
    Bytes block = vtcos::Cat(vtcos::Cat({0x08, 0x00}, challenge), {0x80});
    block.resize(16, 0);
    const Bytes cryptogram = vtcos::Sm4Ecb(vtcos::PinKey(kUserPin), block);
    return CosApduVerifyPin(kSlotId, app_, 1, cryptogram.data(), 16);
  }
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // id stays 0 and the test goes on, so look at the first reported failure.
  u32 Container(const std::string& name) {
    u32 id = 0;
    EXPECT_EQ(CosApduCreateContainer(kSlotId, app_, name.data(), static_cast<u32>(name.size()), &id), 0u);
    return id;
  }
  // The OpenSSL key of a record the builders filled.
  static Key KeyOf(const BlkAsymKeyTag& record) {
    // Both coordinates are full 32-byte fields and are joined as they are. A record of another
    // algorithm is read as RSA below, with the modulus and exponent lengths taken from the record.
    if (record.u4AlgId == KV_ASYM_SM2)
      return vtcos::Sm2KeyFrom(vtcos::Cat(Bytes(record.key.sm2.x, record.key.sm2.x + 32),
                                          Bytes(record.key.sm2.y, record.key.sm2.y + 32)));
    return vtcos::RsaKeyFrom(Bytes(record.key.rsa.n, record.key.rsa.n + record.u4KeyLen),
                             Bytes(record.key.rsa.e, record.key.rsa.e + record.key.rsa.u4ExpLen));
  }
  // Writes in the byte order of the host, as the import buffers want it, and not in the big-endian
  // order of the key numbers next to it. The caller must leave room for 4 bytes at the position.
  static void PutHost32(Bytes& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

  uint32_t device_ = 0;
  u32 app_ = 0;
};

}  // namespace

TEST_F(CosKeysOnTokenTest, GeneratedKeysSignWhatOpensslVerifies) {
  const u32 cnt = Container("GEN");
  const Bytes message = vtcos::Text("signed through the builders");

  // RSA-2048 by 80 54, read back by 80 88, signing by 80 58 (key spec 1: P1 02).
  BlkAsymKeyTag generated{}, exported{};
  ASSERT_EQ(CosApduGenRsaKeyPair(kSlotId, app_, cnt, 2048, &generated), 0u);
  ASSERT_EQ(CosApduExportPublicKey(kSlotId, app_, cnt, 2, &exported), 0u);
  EXPECT_EQ(exported.u4AlgId, KV_ASYM_RSA);
  EXPECT_EQ(exported.u4KeyLen, 256u);
  EXPECT_EQ(0, std::memcmp(exported.key.rsa.n, generated.key.rsa.n, 256));
  Key rsa = KeyOf(exported);
  ASSERT_TRUE(rsa);
  // Already padded to the modulus length, since the private-key commands work on a whole block of
  // 256 bytes.
  const Bytes block = vtcos::Sha256Block(message, 256);
  Bytes signature(256);
  // Goes in as the room in the buffer and comes back as the bytes written, which is why it is set
  // again before each further call.
  u32 length = 256;
  // Key spec 1 means the signature key in this builder, while the ED and EA builders count the
  // signature key as 2 and the exchange key as 1. Mixing the two numberings up addresses the other
  // key of the container.
  ASSERT_EQ(CosApduRsaSignData(kSlotId, app_, cnt, 1, KV_HASH_SHA256, block.data(), 256, signature.data(),
                               &length),
            0u);
  ASSERT_EQ(length, 256u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(rsa.get(), message, signature));
  // ED on the same key (key spec 2) gives the same signature.
  Bytes viaEd(256);
  length = 256;
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cnt, 2, block.data(), 256, viaEd.data(), &length), 0u);
  // The RSA private-key operation has no random part, so the same block under the same key must
  // give identical bytes.
  EXPECT_EQ(viaEd, signature);

  // SM2 by 80 70 in another container, signing by 80 74 and by ED.
  const u32 cnt2 = Container("GEN2");
  BlkAsymKeyTag sm2Record{};
  ASSERT_EQ(CosApduGenEccKeyPair(kSlotId, app_, cnt2, 256, &sm2Record), 0u);
  BlkAsymKeyTag sm2Exported{};
  ASSERT_EQ(CosApduExportPublicKey(kSlotId, app_, cnt2, 2, &sm2Exported), 0u);
  EXPECT_EQ(sm2Exported.u4AlgId, KV_ASYM_SM2);
  // Compares 64 bytes from x, which covers y as well and relies on the two fields being adjacent
  // in the record.
  EXPECT_EQ(0, std::memcmp(sm2Exported.key.sm2.x, sm2Record.key.sm2.x, 64));
  Key sm2 = KeyOf(sm2Exported);
  ASSERT_TRUE(sm2);
  // The hash that SM2 signs covers the signer's public key as well as the message, so it can be
  // computed only after the key has been read back.
  const Bytes e = vtcos::Sm2Hash(vtcos::PublicPoint(sm2.get()), message);
  Bytes rs(64);
  length = 64;
  ASSERT_EQ(CosApduEccSignData(kSlotId, app_, cnt2, 1, nullptr, 0, e.data(), 32, rs.data(), &length), 0u);
  ASSERT_EQ(length, 64u);
  EXPECT_TRUE(vtcos::Sm2Verifies(sm2.get(), message, rs));
  length = 64;
  ASSERT_EQ(CosApduExtSm2Sign(kSlotId, app_, cnt2, 2, 0, nullptr, 0, e.data(), 32, rs.data(), &length), 0u);
  // Verified again and not compared with the first signature: SM2 signs with a fresh random
  // number, so two valid signatures of one hash differ.
  EXPECT_TRUE(vtcos::Sm2Verifies(sm2.get(), message, rs));

  // RSA-4096 by EA, signing by ED in the extended frame.
  const u32 cnt3 = Container("GEN3");
  BlkAsymKeyTag big{};
  ASSERT_EQ(CosApduExtGenKeyPair(kSlotId, app_, cnt3, 2, 4096, &big), 0u);
  EXPECT_EQ(big.u4KeyLen, 512u);
  Key bigKey = KeyOf(big);
  ASSERT_TRUE(bigKey);
  const Bytes bigBlock = vtcos::Sha256Block(message, 512);
  Bytes bigSignature(512);
  length = 512;
  // 512 bytes of data are more than a one-byte APDU length can express, so this also exercises the
  // longer length form.
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cnt3, 2, bigBlock.data(), 512, bigSignature.data(),
                                       &length),
            0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(bigKey.get(), message, bigSignature));

  // Without the PIN the token answers 6982.
  ASSERT_EQ(CosApduClearSecureState(kSlotId, app_), 0u);
  length = 256;
  EXPECT_EQ(CosApduRsaSignData(kSlotId, app_, cnt, 1, KV_HASH_SHA256, block.data(), 256, signature.data(),
                               &length),
            COS_SW_BASE + 0x6982);
  length = 64;
  EXPECT_EQ(CosApduEccSignData(kSlotId, app_, cnt2, 1, nullptr, 0, e.data(), 32, rs.data(), &length),
            COS_SW_BASE + 0x6982);
}

TEST_F(CosKeysOnTokenTest, ExchangeKeysOpenOpensslCiphers) {
  const u32 cnt = Container("DEC");
  BlkAsymKeyTag rsaRecord{};
  ASSERT_EQ(CosApduExtGenKeyPair(kSlotId, app_, cnt, 1, 2048, &rsaRecord), 0u);
  Key rsa = KeyOf(rsaRecord);
  const Bytes secret = vtcos::Pattern(16, 0x3C);
  const Bytes cipher = vtcos::RsaEncrypt(rsa.get(), secret);
  Bytes block(256);
  u32 length = 256;
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cnt, 1, cipher.data(), 256, block.data(), &length), 0u);
  ASSERT_EQ(length, 256u);
  // The token returns the whole decrypted block with its padding, and taking that off is left to
  // the host. The second byte, 02, marks encryption padding, and the 16 secret bytes stand at the
  // end.
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(Bytes(block.end() - 16, block.end()), secret);

  const u32 cnt2 = Container("DEC2");
  BlkAsymKeyTag sm2Record{};
  ASSERT_EQ(CosApduExtGenKeyPair(kSlotId, app_, cnt2, 1, 256, &sm2Record), 0u);
  Key sm2 = KeyOf(sm2Record);
  const Bytes plain = vtcos::Text("SM2 through the builders");
  const Bytes raw = vtcos::Sm2EncryptRaw(sm2.get(), plain);
  Bytes out(64);
  length = 64;
  ASSERT_EQ(CosApduExtSm2Decrypt(kSlotId, app_, cnt2, 1, 32, raw.data(), static_cast<u32>(raw.size()),
                                 out.data(), &length),
            0u);
  // The buffer had 64 bytes of room; it is cut to the length returned before the comparison.
  out.resize(length);
  EXPECT_EQ(out, plain);
  Bytes broken = raw;
  // The raw cipher is 64 bytes of point, 32 of hash and then the encrypted text, so byte 70 lies
  // in the hash. The text would still decrypt, and it is the token's check of the hash that gives
  // 6A80.
  broken[70] ^= 1;
  length = 64;
  EXPECT_EQ(CosApduExtSm2Decrypt(kSlotId, app_, cnt2, 1, 32, broken.data(), static_cast<u32>(broken.size()),
                                 out.data(), &length),
            COS_SW_BASE + 0x6A80);
}

TEST_F(CosKeysOnTokenTest, OpensslPairsImportedPlainAndEnvelopedSign) {
  const Bytes message = vtcos::Text("imported through the builders");
  // Plain RSA pair into the exchange key: the 2820-byte host-order buffer.
  const u32 cnt = Container("IMP");
  Key rsa = vtcos::NewKey("RSA", 2048);
  // The parts are packed without gaps for the actual key size: 4 + 256 + 4 + 256 + 5 x 128 = 1160
  // bytes. The rest of the buffer stays zero, though the full 2820 bytes are passed.
  Bytes buffer(2820, 0);
  PutHost32(buffer, 0, 2048);
  Bytes parts = vtcos::Cat(vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_N, 256),
                           vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_E, 4));
  parts = vtcos::Cat(parts, vtcos::KeyNumber(rsa.get(), OSSL_PKEY_PARAM_RSA_D, 256));
  // The order is fixed by the buffer: both primes, both exponents, then the coefficient. Each has
  // half the length of the modulus and keeps its leading zeros, or the parts after it would shift.
  for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
    parts = vtcos::Cat(parts, vtcos::KeyNumber(rsa.get(), name, 128));
  std::copy(parts.begin(), parts.end(), buffer.begin() + 4);
  ASSERT_EQ(CosApduExtImportKeyPair(kSlotId, app_, cnt, COS_TAG_KEY_RSA_PAIR, buffer.data(), 2820), 0u);
  const Bytes block = vtcos::Sha256Block(message, 256);
  Bytes signature(256);
  u32 length = 256;
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cnt, 1, block.data(), 256, signature.data(), &length), 0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(rsa.get(), message, signature));

  // Plain SM2 private value.
  const u32 cntSm2 = Container("IMP2");
  Key sm2 = vtcos::NewKey("SM2");
  // Just 36 of the 108 bytes are filled, the bit length and the private value; no public key is
  // supplied with it.
  Bytes sm2Buffer(108, 0);
  PutHost32(sm2Buffer, 0, 256);
  const Bytes d = vtcos::KeyNumber(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  std::copy(d.begin(), d.end(), sm2Buffer.begin() + 4);
  ASSERT_EQ(CosApduExtImportKeyPair(kSlotId, app_, cntSm2, COS_TAG_KEY_SM2_PRIVATE, sm2Buffer.data(), 108), 0u);
  const Bytes e = vtcos::Sm2Hash(vtcos::PublicPoint(sm2.get()), message);
  Bytes rs(64);
  length = 64;
  ASSERT_EQ(CosApduExtSm2Sign(kSlotId, app_, cntSm2, 1, 0, nullptr, 0, e.data(), 32, rs.data(), &length), 0u);
  // Checked with the public key that OpenSSL holds, so it passes only if the token took the
  // private value in the right byte order.
  EXPECT_TRUE(vtcos::Sm2Verifies(sm2.get(), message, rs));

  // Enveloped RSA by 80 56 (unwrapped under the signature key) and by EF in
  // three pieces (4096 bits, selector 2: also under the signature key).
  const u32 cntEnv = Container("ENV");
  BlkAsymKeyTag signRecord{};
  ASSERT_EQ(CosApduGenRsaKeyPair(kSlotId, app_, cntEnv, 2048, &signRecord), 0u);
  Key signKey = KeyOf(signRecord);
  // One 16-byte SM4 key for the envelopes of this test; it is wrapped separately under the RSA and
  // the SM2 signature key.
  const Bytes session = vtcos::Pattern(16, 0x51);
  // Encrypted with the public half of the container's signature key, so that key pair has to exist
  // before an enveloped exchange key can be imported.
  const Bytes wrapped = vtcos::RsaEncrypt(signKey.get(), session);
  Key rsa2 = vtcos::NewKey("RSA", 2048);
  const Bytes enc2 = vtcos::Encipher(EVP_sm4_ecb(), session, vtcos::RsaPrivateDer(rsa2.get()), true);
  // The argument after the algorithm follows the cipher mode: 0 here with ECB, 1 further down with
  // CBC.
  ASSERT_EQ(CosApduImportRsaKeyPair(kSlotId, app_, cntEnv, KV_SYMM_SM4, 0, wrapped.data(),
                                    static_cast<u32>(wrapped.size()), 2048, enc2.data(),
                                    static_cast<u32>(enc2.size())),
            0u);
  length = 256;
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cntEnv, 1, block.data(), 256, signature.data(), &length),
            0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(rsa2.get(), message, signature));

  Key rsa4 = vtcos::NewKey("RSA", 4096);
  const Bytes enc4 = vtcos::Encipher(EVP_sm4_cbc(), session, vtcos::RsaPrivateDer(rsa4.get()), true);
  // Uses the same wrapped session key again and puts a 4096-bit pair where the 2048-bit exchange
  // key was.
  ASSERT_EQ(CosApduExtImportRsaEnvKeyPair(kSlotId, app_, cntEnv, 1, 2, KV_SYMM_SM4, 1, wrapped.data(),
                                          static_cast<u32>(wrapped.size()), 4096, enc4.data(),
                                          static_cast<u32>(enc4.size())),
            0u);
  // Has to stand before the next command, as it looks at the last one logged. The first two pieces
  // took 1280 bytes of the encrypted key; the third carries the remainder and 15 bytes more.
  EXPECT_EQ(bench_.CommandLog(device_).back().lc, 3u + 12 + (enc4.size() - 1280));  // the third piece
  const Bytes block4 = vtcos::Sha256Block(message, 512);
  Bytes signature4(512);
  length = 512;
  ASSERT_EQ(CosApduExtRsaPriKeyDecrypt(kSlotId, app_, cntEnv, 1, block4.data(), 512, signature4.data(), &length),
            0u);
  EXPECT_TRUE(vtcos::RsaVerifiesSha256(rsa4.get(), message, signature4));

  // Enveloped SM2: the GM/T 0016 envelope (host order, coordinates
  // right-aligned in 64-byte fields) under an SM2 signature key, by 80 72 in
  // both layouts and by EF.
  const u32 cntEcc = Container("ENVSM2");
  BlkAsymKeyTag eccSign{};
  ASSERT_EQ(CosApduGenEccKeyPair(kSlotId, app_, cntEcc, 256, &eccSign), 0u);
  Key eccSignKey = KeyOf(eccSign);
  // Makes a new SM2 pair on each call, hands it out through the pointer and returns the envelope
  // that carries its private value.
  const auto envelope = [&](Key* made) {
    *made = vtcos::NewKey("SM2");
    const Bytes encPrivate = vtcos::Encipher(EVP_sm4_ecb(), session,
                                             vtcos::KeyNumber(made->get(), OSSL_PKEY_PARAM_PRIV_KEY, 32), false);
    const Bytes xy = vtcos::PublicPoint(made->get());
    const Bytes raw = vtcos::Sm2EncryptRaw(eccSignKey.get(), session);
    // The raw cipher has 96 bytes of point and hash before the text, so a 16-byte session key
    // leaves 16 here.
    const u32 cipherLength = static_cast<u32>(raw.size() - 96);
    Bytes blob(COS_ENVELOPE_FIXED_SIZE + cipherLength, 0);
    PutHost32(blob, 0, 1);
    PutHost32(blob, 4, 0x00000401);
    PutHost32(blob, 8, 256);
    // The encrypted private value starts at the beginning of its 64-byte field.
    std::copy(encPrivate.begin(), encPrivate.end(), blob.begin() + 12);
    PutHost32(blob, 76, 256);
    // A 32-byte coordinate in a 64-byte field starts 32 bytes in: x at 112 and y at 176. The point
    // of the cipher below follows the same rule, while the 32-byte hash fills its field and needs
    // no shift.
    std::copy(xy.begin(), xy.begin() + 32, blob.begin() + 80 + 32);
    std::copy(xy.begin() + 32, xy.end(), blob.begin() + 144 + 32);
    std::copy(raw.begin(), raw.begin() + 32, blob.begin() + 208 + 32);
    std::copy(raw.begin() + 32, raw.begin() + 64, blob.begin() + 272 + 32);
    std::copy(raw.begin() + 64, raw.begin() + 96, blob.begin() + 336);
    PutHost32(blob, 368, cipherLength);
    std::copy(raw.begin() + 96, raw.end(), blob.begin() + 372);
    return blob;
  };
  // Signs with the exchange key now in the container and verifies with the given key, so it is
  // true only if that very pair was the last one imported. A refused command gives false without
  // looking at the output.
  const auto signsAsExchange = [&](EVP_PKEY* key) {
    const Bytes h = vtcos::Sm2Hash(vtcos::PublicPoint(key), message);
    Bytes out(64);
    u32 n = 64;
    return CosApduExtSm2Sign(kSlotId, app_, cntEcc, 1, 0, nullptr, 0, h.data(), 32, out.data(), &n) == 0 &&
           vtcos::Sm2Verifies(key, message, out);
  };
  for (const u8 version : {1, 2}) {
    // A new pair for each layout; with a shared one, a second import that did nothing would still
    // pass on the key left by the first.
    Key made;
    const Bytes blob = envelope(&made);
    ASSERT_EQ(CosApduImportEccKeyPair(kSlotId, app_, cntEcc, 0x00020100, blob.data(),
                                      static_cast<u32>(blob.size()), &version),
              0u)
        << int{version};
    EXPECT_TRUE(signsAsExchange(made.get())) << int{version};
  }
  Key made;
  const Bytes blob = envelope(&made);
  ASSERT_EQ(CosApduExtImportEccEnvKeyPair(kSlotId, app_, cntEcc, 1, 2, blob.data(), static_cast<u32>(blob.size())),
            0u);
  EXPECT_TRUE(signsAsExchange(made.get()));
}

TEST_F(CosKeysOnTokenTest, ObjectsRemovalPinStateAndMediaId) {
  const u32 cnt = Container("OBJ");
  ASSERT_EQ(CosApduExtCreateObject(kSlotId, app_, cnt, 6, 64, 0xFF, 0xFF, 0xFF), 0u);
  const Bytes data = vtcos::Pattern(40, 0x13);
  ASSERT_EQ(CosApduExtWriteObject(kSlotId, app_, cnt, 6, data.data(), 40), 0u);
  Bytes out(64);
  u32 length = 64;
  ASSERT_EQ(CosApduExtReadObject(kSlotId, app_, cnt, 6, 40, out.data(), &length), 0u);
  out.resize(length);
  EXPECT_EQ(out, data);
  u32 values[7] = {};
  ASSERT_EQ(CosApduExtGetKeyInfo(kSlotId, app_, cnt, &values[0], &values[1], &values[2], &values[3], &values[4],
                                 &values[5], &values[6]),
            0u);
  // The size the object was created with, not the 40 bytes written to it.
  EXPECT_EQ(values[0], 64u);  // the signature certificate's object
  ASSERT_EQ(CosApduExtDeleteObject(kSlotId, app_, cnt, 6, 0), 0u);
  EXPECT_EQ(CosApduExtDeleteObject(kSlotId, app_, cnt, 6, 0), 0u);  // 6A93 counts as success

  BlkAsymKeyTag key{};
  ASSERT_EQ(CosApduExtGenKeyPair(kSlotId, app_, cnt, 2, 1024, &key), 0u);
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x01};
  ASSERT_EQ(CosApduImportCert(kSlotId, app_, cnt, 2, cert.data(), 5), 0u);
  // The certificate is removed before the key pair, and both imports above are needed first so
  // that each removal has something to remove.
  ASSERT_EQ(CosApduExtDeleteCntItem(kSlotId, app_, cnt, 2, COS_TAG_ITEM_CERT), 0u);
  ASSERT_EQ(CosApduExtDeleteCntItem(kSlotId, app_, cnt, 2, COS_TAG_ITEM_KEY_PAIR), 0u);
  EXPECT_EQ(CosApduExportPublicKey(kSlotId, app_, cnt, 2, &key), COS_SW_BASE + 0x6A88);
  // Here 6A93 reaches the caller as an error, unlike in CosApduExtDeleteObject above, where
  // removing what is already gone succeeds.
  EXPECT_EQ(CosApduExtDeleteCntItem(kSlotId, app_, cnt, 2, COS_TAG_ITEM_CERT), COS_SW_BASE + 0x6A93);

  u32 limit = 0, tries = 0, initial = 0;
  ASSERT_EQ(CosApduExtGetPinInfo(kSlotId, 0, &limit, &tries, &initial), 0u);
  // The token-level PIN of a new token: six tries, still the initial one.
  EXPECT_EQ(limit, 6u);
  EXPECT_EQ(tries, 6u);
  EXPECT_EQ(initial, 1u);
  const Bytes id = vtcos::Text("MEDIA-7");
  ASSERT_EQ(CosApduExtChangeMediaId(kSlotId, id.data(), static_cast<u32>(id.size())), 0u);
  Bytes media(33);
  // One more byte of room than 32; the length returned, 7 here, gives the real size of the id.
  length = 33;
  ASSERT_EQ(CosApduExtReadMediaId(kSlotId, 33, media.data(), &length), 0u);
  media.resize(length);
  EXPECT_EQ(media, id);
  ASSERT_EQ(CosApduExtResetParam(kSlotId), 0u);
  const Bytes params = vtcos::Pattern(20, 2);
  EXPECT_EQ(CosApduExtWriteParam(kSlotId, params.data(), 20), 0u);
  // Starts at 0, so the check for a non-zero handle also shows that the call has written it.
  u32 handle = 0;
  // Takes the first 16 of the 20 parameter bytes as the SM4 key.
  ASSERT_EQ(CosApduExtImportSessionKey(kSlotId, app_, cnt, KV_SYMM_SM4, 0, params.data(), 16, &handle), 0u);
  EXPECT_NE(handle, 0u);
}

TEST_F(CosKeysOnTokenTest, PublicKeyCommandsOnTheToken) {
  // A record of an OpenSSL key verifies its OpenSSL signature.
  EVP_PKEY* rsa = kvtest::GenRsa(2048);
  ASSERT_NE(rsa, nullptr);
  const BlkAsymKeyTag rsaRecord = kvtest::RecordOf(rsa);
  const Bytes digest = vtcos::Digest(EVP_sha256(), vtcos::Text("verified on the token"));
  Bytes signature = kvtest::Evp(rsa, kvtest::EvpOp::Sign, RSA_PKCS1_PADDING, digest, "SHA256");
  // The verification names no application or container: the public key travels in the record, so
  // it can belong to a pair that the token has never held.
  EXPECT_EQ(CosApduRsaVerify(kSlotId, 1, KV_HASH_SHA256, &rsaRecord, digest.data(), 32, signature.data(),
                             static_cast<u32>(signature.size())),
            0u);
  // One changed bit is enough; the token then answers 6A80, and the builder passes it on added to
  // the base.
  signature[7] ^= 1;
  EXPECT_EQ(CosApduRsaVerify(kSlotId, 1, KV_HASH_SHA256, &rsaRecord, digest.data(), 32, signature.data(),
                             static_cast<u32>(signature.size())),
            COS_SW_BASE + 0x6A80);

  // SM2: a signature of the token's own key over a hash, and a cipher record
  // of the token that OpenSSL opens.
  const u32 cnt = Container("PUBCMD");
  BlkAsymKeyTag sm2Record{};
  ASSERT_EQ(CosApduGenEccKeyPair(kSlotId, app_, cnt, 256, &sm2Record), 0u);
  Key sm2 = KeyOf(sm2Record);
  const Bytes message = vtcos::Text("SM2 verified on the token");
  const Bytes e = vtcos::Sm2Hash(vtcos::PublicPoint(sm2.get()), message);
  Bytes rs(64);
  u32 length = 64;
  ASSERT_EQ(CosApduEccSignData(kSlotId, app_, cnt, 1, nullptr, 0, e.data(), 32, rs.data(), &length), 0u);
  // The same record that key generation filled is used as it is, without an export in between.
  EXPECT_EQ(CosApduEccVerify(kSlotId, &sm2Record, e.data(), 32, rs.data(), 64), 0u);
  rs[3] ^= 1;
  EXPECT_EQ(CosApduEccVerify(kSlotId, &sm2Record, e.data(), 32, rs.data(), 64), COS_SW_BASE + 0x6A80);

  Key own = vtcos::NewKey("SM2");
  BlkAsymKeyTag ownRecord{};
  ownRecord.u4AlgId = KV_ASYM_SM2;
  // The length for SM2 is in bytes here, 32, whereas key generation takes 256 bits.
  ownRecord.u4KeyLen = 32;
  const Bytes xy = vtcos::PublicPoint(own.get());
  // Copies 64 bytes, so the second half runs on into y; this depends on y following x directly.
  std::copy(xy.begin(), xy.end(), ownRecord.key.sm2.x);
  const Bytes plain = vtcos::Text("encrypted by the token");
  // The text adds its own length to the fixed part of the record, since SM2 does not pad: 22 bytes
  // of text give a record of 186.
  Bytes record(COS_ECC_CIPHER_RECORD_MIN + plain.size());
  length = static_cast<u32>(record.size());
  ASSERT_EQ(CosApduExtEccEncrypt(kSlotId, &ownRecord, plain.data(), static_cast<u32>(plain.size()), record.data(),
                                 &length),
            0u);
  ASSERT_EQ(length, 164 + plain.size());
  // The record keeps each coordinate in the last 32 bytes of a 64-byte field, so x is at 32 and y
  // at 96. The hash follows y directly, which lets one slice of 64 take both, and the text starts
  // at 164, behind the 4-byte length.
  const Bytes raw = vtcos::Cat(vtcos::Cat(vtcos::Slice(record, 32, 32), vtcos::Slice(record, 96, 64)),
                               vtcos::Slice(record, 164, plain.size()));
  // OpenSSL takes an SM2 cipher in DER form, so the raw parts are converted first.
  EXPECT_EQ(kvtest::EvpSm2Crypt(own.get(), false, kvtest::Sm2RawToDer(raw)), plain);
}
