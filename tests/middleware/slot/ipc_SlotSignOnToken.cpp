// Signing, verification, encryption and decryption through the slot layer on
// the virtual token, checked with OpenSSL: RSA-1024/2048 and SM2 signatures
// over hash objects verify in OpenSSL (SM2 with Z of the default signer id),
// the RSA-4096 key signs through the extended private-key operation; data
// OpenSSL enciphered (RSA PKCS#1 v1.5, SM2) is deciphered on the token, and
// the slot layer's own encryption opens on the token and in OpenSSL. Every
// malformed PKCS#1 block answers the same code; caller buffers are written
// only within their stated length; the key-use check leaves an initial PIN
// unverified.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CosFunList.h"
#include "KvHash.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "RsaTestUtil.h"
#include "SlotCntInternal.h"
#include "SlotCntFixture.h"
#include "VtKeyTestUtil.h"

namespace {

using vtcos::Bytes;
using vtcos::Key;
using vt::VtCommandRecord;

constexpr u32 kNoKeyPair = 0xE0603006u;
constexpr u32 kNoHashObject = 0xE0603005u;
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kMalformedBlock = 0xE0600003u;
constexpr u32 kStillInitial = 0x60606001u;
// Sent filters the command log by these instruction bytes, so a test can tell which way the slot
// layer took: a PIN verification, a plain RSA or ECC signature, or the tagged command of the
// extended private-key operation.
constexpr u8 kInsVerify = 0x18;
constexpr u8 kInsRsaSign = 0x58;
constexpr u8 kInsEccSign = 0x74;
constexpr u8 kInsTagged = 0x33;
// Buffers are filled with this byte before a call; a write past the stated length changes it and
// shows up in the comparison.
constexpr u8 kGuard = 0xA5;
u32 Len(const Bytes& b) { return static_cast<u32>(b.size()); }

// Reads the RSA member, so the record must hold an RSA key. The length counts bytes: 128 for a
// 1024-bit key.
Bytes Modulus(const BlkAsymKeyTag& key) { return Bytes(key.key.rsa.n, key.key.rsa.n + key.u4KeyLen); }
Bytes Xy(const BlkAsymKeyTag& key) {
  // Takes x and y in one read of 64 bytes, which relies on the two 32-byte coordinates standing
  // side by side at the front of the SM2 member.
  return Bytes(reinterpret_cast<const u8*>(&key.key.sm2),
               reinterpret_cast<const u8*>(&key.key.sm2) + 64);
}

Bytes Exponent(const BlkAsymKeyTag& key) {
  return Bytes(key.key.rsa.e, key.key.rsa.e + key.key.rsa.u4ExpLen);
}
// Every algorithm id other than RSA is read as an SM2 point, so only records of these two kinds
// may come in.
Key OpenSslKey(const BlkAsymKeyTag& key) {
  return key.u4AlgId == KV_ASYM_RSA ? vtcos::RsaKeyFrom(Modulus(key), Exponent(key))
                                    : vtcos::Sm2KeyFrom(Xy(key));
}

// The key pair of an OpenSSL SM2 key as a key record.
BlkAsymKeyTag Sm2Pair(EVP_PKEY* key) {
  // Starts from an all-zero record, so the fields not set below are zero.
  BlkAsymKeyTag record{};
  record.u4AlgId = KV_ASYM_SM2;
  record.u4KeyLen = 32;
  const Bytes xy = vtcos::PublicPoint(key);
  // The private number is asked for with a width of 32, the size of one coordinate; the copy below
  // takes as many bytes as the result has.
  const Bytes d = vtcos::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  std::copy(xy.begin(), xy.begin() + 32, record.key.sm2.x);
  std::copy(xy.begin() + 32, xy.end(), record.key.sm2.y);
  std::copy(d.begin(), d.end(), record.key.sm2.d);
  return record;
}

// x1 y1 C3 C2 -> x1 y1 C2 C3
Bytes C1C2C3(const Bytes& raw) {
  // The input needs at least 96 bytes: 64 of the point and 32 of C3. For a 70-byte message the 166
  // bytes are cut at 64 and 96; C2 moves to offset 64 and C3 to offset 134.
  Bytes out(raw.begin(), raw.begin() + 64);
  out.insert(out.end(), raw.begin() + 96, raw.end());
  out.insert(out.end(), raw.begin() + 64, raw.begin() + 96);
  return out;
}

// Steps shared by the tests on top of the container fixture. The hash objects are not released
// here: a test that takes one from HashOf must release it.
class SlotSignOnToken : public slottest::SlotCntAppTest {
 protected:
  // The last argument 1 of SlotHashData finishes the object in the same call, which signing
  // requires; an object left open with 0 is refused.
  u32 HashOf(u32 hashId, const Bytes& message) {
    u32 hash = 0;
    EXPECT_EQ(SlotHashInit(slot_, hashId, &hash), 0u);
    EXPECT_EQ(SlotHashData(hash, message.data(), Len(message), 1), 0u);
    return hash;
  }
  // The signature of a hash object, asked for its length first.
  Bytes Sign(u32 cnt, u32 keySpec, u32 hash) {
    // The first call has no buffer and only reports the length; the second takes that length as
    // the buffer's capacity and sets it to the bytes written. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value. The hash object is left alive, so it can
    // be signed again.
    u32 length = 0;
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, nullptr, &length), 0u);
    Bytes signature(length);
    EXPECT_EQ(SlotCntSignHash(cnt, keySpec, hash, signature.data(), &length), 0u);
    signature.resize(length);
    return signature;
  }
  // The code goes out through rv without being checked here, since several callers expect a
  // refusal. A failure gives an empty result, so rv has to be read to tell it from an empty
  // message. The 1024 bytes leave room for the largest result in these tests, a raw block of 256.
  Bytes Decrypt(u32 cnt, u32 keySpec, u32 mode, const Bytes& cipher, u32* rv) {
    Bytes plain(1024);
    u32 length = Len(plain);
    *rv = SlotCntDec(cnt, keySpec, mode, cipher.data(), Len(cipher), plain.data(), &length);
    plain.resize(*rv == 0 ? length : 0);
    return plain;
  }
  // Gives the matching commands in the log's order. Tests clear the log just before the step they
  // examine, so that the counts cover that step alone.
  std::vector<VtCommandRecord> Sent(u8 ins) {
    std::vector<VtCommandRecord> out;
    for (const VtCommandRecord& r : bench_.CommandLog(device_))
      if (r.ins == ins) out.push_back(r);
    return out;
  }
};

TEST_F(SlotSignOnToken, RsaSignaturesOfTheThreeSizesVerifyInOpenSsl) {
  const Bytes message = vtcos::Pattern(300, 0x5C);
  struct Case {
    u32 bits;
    // Whether this size is expected to sign with the plain RSA command; otherwise exactly one
    // tagged command must appear instead.
    bool plainCommand;
  } cases[] = {{1024, true}, {2048, true}, {4096, false}};
  for (const Case& c : cases) {
    const u32 cnt = Container("RSA" + std::to_string(c.bits));
    // The arguments after the container are the key spec, the algorithm and the bits. Spec 2 is
    // the pair these tests sign with and spec 1 the one they decrypt with; algorithm 1 makes an
    // RSA pair and 2 an SM2 pair.
    ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, c.bits, 0), 0u) << c.bits;
    Key key = OpenSslKey(PublicKey(cnt, 2));
    ASSERT_NE(key, nullptr);
    const u32 hash = HashOf(KV_HASH_SHA256, message);
    // Cleared after the key generation and the hashing, so that only the commands of the signature
    // are counted.
    ClearLog();
    const Bytes signature = Sign(cnt, 2, hash);
    EXPECT_EQ(signature.size(), c.bits / 8);
    EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), message, signature)) << c.bits;
    // Sign calls the slot layer twice, yet one command is expected, because the question for the
    // length sends nothing to the token.
    const std::vector<VtCommandRecord> plain = Sent(kInsRsaSign);
    if (c.plainCommand) {
      // 80 58 with P1 02 and the hash code of SHA-256.
      ASSERT_EQ(plain.size(), 1u) << c.bits;
      EXPECT_EQ(plain[0].p1, 0x02);
      EXPECT_EQ(plain[0].p2, 0x03);
    } else {
      EXPECT_TRUE(plain.empty());
      EXPECT_EQ(Sent(kInsTagged).size(), 1u) << "the extended private-key operation";
    }
    // The object keeps its descriptor: a second signature verifies too.
    EXPECT_TRUE(vtcos::RsaVerifiesSha256(key.get(), message, Sign(cnt, 2, hash)));
    EXPECT_EQ(SlotHashRelease(hash), 0u);
  }
}

TEST_F(SlotSignOnToken, Md5AndRawBlocksTakeTheExtendedOperation) {
  const u32 cnt = Container("RSAMD5");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
  Key key = OpenSslKey(PublicKey(cnt, 2));
  const Bytes message = vtcos::Pattern(77, 0x19);
  const u32 hash = HashOf(KV_HASH_MD5, message);
  ClearLog();
  const Bytes signature = Sign(cnt, 2, hash);
  // The key has 1024 bits, a size that signs SHA-256 with the plain command, so here it is the
  // hash algorithm that leads to the extended operation.
  EXPECT_TRUE(Sent(kInsRsaSign).empty());
  EXPECT_EQ(Sent(kInsTagged).size(), 1u);
  kvtest::MdCtxPtr ctx(EVP_MD_CTX_new());
  // OpenSSL hashes the message itself, so this checks the digest and its PKCS#1 wrapping as well
  // as the private-key operation.
  EXPECT_TRUE(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_md5(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                               message.size()) == 1);
  EXPECT_EQ(SlotHashRelease(hash), 0u);

  // Raw data of 20 bytes: a block of 108 zero bytes and the data, signed as
  // it stands.
  const Bytes data = vtcos::Pattern(20, 0x2D);
  Bytes raw(128);
  u32 length = Len(raw);
  // Calls the driver directly, which takes bare numbers instead of handles: the application's from
  // bits 8 to 15 of app_ and the container's from the upper half of cnt, so a container handle of
  // 0x00030000 would give 3.
  ASSERT_EQ(CosCntSignHash(slot_, (app_ >> 8) & 0xFF, cnt >> 16, 2, KV_HASH_RAW_DATA, data.data(),
                           Len(data), 0, raw.data(), &length),
            0u);
  // The 1024-bit key has a block of 128 bytes, and 128 - 20 leaves 108 zero bytes in front of the
  // data.
  Bytes expected(108, 0x00);
  expected.insert(expected.end(), data.begin(), data.end());
  // Recovering without padding returns the whole block that was signed, so the zero bytes in front
  // are compared too.
  EXPECT_EQ(kvtest::Evp(key.get(), kvtest::EvpOp::VerifyRecover, RSA_NO_PADDING, raw), expected);
  // The length is both input and output, so the full capacity is stated again before the next
  // call. The data of 129 bytes is one more than the block holds.
  length = Len(raw);
  EXPECT_EQ(CosCntSignHash(slot_, (app_ >> 8) & 0xFF, cnt >> 16, 2, KV_HASH_RAW_DATA,
                           Bytes(129, 1).data(), 129, 0, raw.data(), &length),
            kBadArgument);
  // A digest longer than the block is refused before it is read, also when
  // the length with its DigestInfo prefix no longer fits in 32 bits.
  const Bytes longDigest(129, 0x3C);
  // The buffer really has 129 bytes. The second stated length goes far beyond it, so the refusal
  // has to come before any byte is read.
  for (const u32 stated : {129u, 0xFFFFFFF0u}) {
    length = Len(raw);
    EXPECT_EQ(CosCntSignHash(slot_, (app_ >> 8) & 0xFF, cnt >> 16, 2, KV_HASH_SHA1,
                             longDigest.data(), stated, 0, raw.data(), &length),
              KV_ERR_BAD_ARGUMENT)
        << stated;
  }
}

TEST_F(SlotSignOnToken, Sm2SignatureCarriesZOfTheDefaultSignerId) {
  const u32 cnt = Container("SM2SIGN");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 2, 256, 0), 0u);
  Key key = OpenSslKey(PublicKey(cnt, 2));
  ASSERT_NE(key, nullptr);
  // An empty message too: its digest still covers Z.
  for (size_t size : {0u, 1u, 20u, 64u, 1000u}) {
    // Z puts 32 bytes in front of the message, so 20 bytes hash as 52 and still fit one 64-byte
    // SM3 block with the padding, while 64 bytes hash as 96 and need two.
    const Bytes message = vtcos::Pattern(size, 0x11);
    const u32 hash = HashOf(KV_HASH_SM3, message);
    ClearLog();
    const Bytes signature = Sign(cnt, 2, hash);
    // The signature is the bare r and s, 32 bytes each, without a DER wrapping.
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(Sent(kInsEccSign).size(), 1u);
    EXPECT_TRUE(vtcos::Sm2Verifies(key.get(), message, signature)) << size;
    EXPECT_EQ(SlotHashRelease(hash), 0u);
  }
}

TEST_F(SlotSignOnToken, SignatureBufferIsWrittenOnlyWithinItsLength) {
  const u32 rsa = Container("LEN1024");
  ASSERT_EQ(SlotCntGenKey(rsa, 2, 1, 1024, 0), 0u);
  const u32 sm2 = Container("LENSM2");
  ASSERT_EQ(SlotCntGenKey(sm2, 2, 2, 256, 0), 0u);
  const Bytes message = vtcos::Pattern(40, 0x33);
  for (const auto& [cnt, hashId, expected] :
       {std::tuple<u32, u32, u32>{rsa, KV_HASH_SHA256, 128u}, {sm2, KV_HASH_SM3, 64u}}) {
    const u32 hash = HashOf(hashId, message);
    u32 length = 0;
    ClearLog();
    ASSERT_EQ(SlotCntSignHash(cnt, 2, hash, nullptr, &length), 0u);
    EXPECT_EQ(length, expected);
    EXPECT_TRUE(bench_.CommandLog(device_).empty()) << "a length asked signs nothing";
    // Sixteen guard bytes follow the room that the signature needs.
    Bytes buffer(expected + 16, kGuard);
    // One byte too few: 127 for RSA and 63 for SM2. The refusal must still report the length
    // needed and leave the whole buffer as it was.
    length = expected - 1;
    EXPECT_EQ(SlotCntSignHash(cnt, 2, hash, buffer.data(), &length), kBadArgument);
    EXPECT_EQ(length, expected);
    EXPECT_EQ(buffer, Bytes(expected + 16, kGuard));
    // An exact fit must succeed with the same hash object, which the refused call has not used up.
    length = expected;
    ASSERT_EQ(SlotCntSignHash(cnt, 2, hash, buffer.data(), &length), 0u);
    EXPECT_EQ(length, expected);
    EXPECT_EQ(Bytes(buffer.begin() + expected, buffer.end()), Bytes(16, kGuard));
    EXPECT_EQ(SlotCntSignHash(cnt, 2, hash, buffer.data(), nullptr), kBadArgument);
    EXPECT_EQ(SlotHashRelease(hash), 0u);
  }
}

TEST_F(SlotSignOnToken, MissingPairsAndHashObjectsAreRefused) {
  const u32 cnt = Container("ONLYSIGN");
  ASSERT_EQ(SlotCntGenKey(cnt, 2, 1, 1024, 0), 0u);
  const u32 hash = HashOf(KV_HASH_SHA256, vtcos::Pattern(10, 1));
  u32 length = 0;
  // A valid key spec whose pair the container lacks and a spec that does not exist get different
  // codes. The length alone is asked for, so these refusals come before any signing.
  EXPECT_EQ(SlotCntSignHash(cnt, 1, hash, nullptr, &length), kNoKeyPair);
  EXPECT_EQ(SlotCntSignHash(cnt, 3, hash, nullptr, &length), kBadArgument);
  // A handle of another slot, and a released one.
  EXPECT_EQ(SlotCntSignHash(cnt, 2, (hash & 0x00FFFFFFu) | ((slot_ + 1) << 24), nullptr, &length),
            kNoHashObject);
  // The handle carries its slot in the top byte: for slot 1 the call above names slot 2. After the
  // release the unchanged handle gets the same code as that foreign one.
  ASSERT_EQ(SlotHashRelease(hash), 0u);
  EXPECT_EQ(SlotCntSignHash(cnt, 2, hash, nullptr, &length), kNoHashObject);
  // An unfinished object is not signed.
  u32 open = 0;
  ASSERT_EQ(SlotHashInit(slot_, KV_HASH_SHA256, &open), 0u);
  // The last argument 0 says that more data may follow, so the object has no final digest yet.
  ASSERT_EQ(SlotHashData(open, P(kUser), L(kUser), 0), 0u);
  EXPECT_EQ(SlotCntSignHash(cnt, 2, open, nullptr, &length), 0xE060300Eu);
  EXPECT_EQ(SlotHashRelease(open), 0u);
}

TEST_F(SlotSignOnToken, SignaturesVerifyAgainstHashObjectsAndAFlippedBitDoesNot) {
  const u32 rsa = Container("VRSA");
  ASSERT_EQ(SlotCntGenKey(rsa, 2, 1, 2048, 0), 0u);
  const u32 sm2 = Container("VSM2");
  ASSERT_EQ(SlotCntGenKey(sm2, 2, 2, 256, 0), 0u);
  const Bytes message = vtcos::Pattern(150, 0x77);
  for (const auto& [cnt, hashId] :
       {std::pair<u32, u32>{rsa, KV_HASH_SHA256}, {sm2, KV_HASH_SM3}}) {
    const BlkAsymKeyTag key = PublicKey(cnt, 2);
    const u32 signing = HashOf(hashId, message);
    Bytes signature = Sign(cnt, 2, signing);
    // A second object over the same message, so that the check does not lean on the one that was
    // signed.
    const u32 checking = HashOf(hashId, message);
    EXPECT_EQ(SlotVerifySignHash2(slot_, &key, checking, signature.data(), Len(signature)), 0u);
    // Flips one bit in the middle: byte 128 of the 256 RSA bytes, or byte 32 of the 64 SM2 bytes,
    // which is the first byte of s. The same hash object has just passed, so the refusal comes
    // from the signature.
    signature[signature.size() / 2] ^= 0x08;
    EXPECT_EQ(SlotVerifySignHash2(slot_, &key, checking, signature.data(), Len(signature)),
              KV_ERR_VERIFY);
    // An absent signature is a bad argument, not a failed verification.
    EXPECT_EQ(SlotVerifySignHash2(slot_, &key, checking, nullptr, 0), kBadArgument);
    EXPECT_EQ(SlotHashRelease(signing), 0u);
    EXPECT_EQ(SlotHashRelease(checking), 0u);
  }
  // The compact record of the older entry.
  const BlkAsymKeyTag key = PublicKey(rsa, 2);
  BlkAsymKey2048Tag compact{};
  // The older entry takes only the compact record, so the key is converted first; the signature
  // and hash objects are made as before.
  ASSERT_EQ(SlotKeyToCompact(&key, &compact), 0u);
  const u32 signing = HashOf(KV_HASH_SHA256, message);
  const Bytes signature = Sign(rsa, 2, signing);
  const u32 checking = HashOf(KV_HASH_SHA256, message);
  EXPECT_EQ(SlotVerifySignHash(slot_, &compact, checking, signature.data(), Len(signature)), 0u);
  EXPECT_EQ(SlotHashRelease(signing), 0u);
  EXPECT_EQ(SlotHashRelease(checking), 0u);
}

TEST_F(SlotSignOnToken, RsaCiphersOfOpenSslAreDecryptedAndMalformedBlocksAnswerAlike) {
  const u32 cnt = Container("DECRSA");
  ASSERT_EQ(SlotCntGenKey(cnt, 1, 1, 2048, 0), 0u);
  Key key = OpenSslKey(PublicKey(cnt, 1));
  const Bytes message = vtcos::Pattern(45, 0x21);
  const Bytes cipher = vtcos::RsaEncrypt(key.get(), message);
  ASSERT_EQ(cipher.size(), 256u);
  // Starts at a failure value, so the check for 0 passes only if the call has stored its code.
  u32 rv = 1;
  EXPECT_EQ(Decrypt(cnt, 1, 0, cipher, &rv), message);
  EXPECT_EQ(rv, 0u);

  // The output-buffer rule, and nothing beyond the stated length.
  u32 length = 0;
  // The length reported is that of the message, 45, and not the 256 bytes of the block.
  ASSERT_EQ(SlotCntDec(cnt, 1, 0, cipher.data(), Len(cipher), nullptr, &length), 0u);
  EXPECT_EQ(length, message.size());
  Bytes small(60, kGuard);
  // The buffer has 60 bytes but only 44 are stated, one short of the message: the stated length
  // decides, and no byte may change.
  length = 44;
  EXPECT_EQ(SlotCntDec(cnt, 1, 0, cipher.data(), Len(cipher), small.data(), &length),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 45u);
  EXPECT_EQ(small, Bytes(60, kGuard));

  // Raw: the block with its padding.
  const Bytes block = Decrypt(cnt, 1, 0x80000000u, cipher, &rv);
  ASSERT_EQ(rv, 0u);
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(Bytes(block.end() - 45, block.end()), message);
  EXPECT_EQ(SlotCntDec(cnt, 1, 0x100, cipher.data(), Len(cipher), small.data(), &length),
            kBadArgument);

  // Blocks that are not PKCS#1 v1.5 type 2, enciphered raw by OpenSSL.
  const auto valid = [&] {
    // Builds a well-formed block that each case then breaks in one way: 00 02, filler up to index
    // 209, the separator at 210 and the 45 message bytes from 211 to 255.
    Bytes b = {0x00, 0x02};
    b.resize(256 - 46, 0x4B);
    b.push_back(0x00);
    b.insert(b.end(), message.begin(), message.end());
    return b;
  };
  std::vector<std::pair<std::string, Bytes>> malformed;
  Bytes b = valid();
  b[1] = 0x01;
  malformed.push_back({"block type 1", b});
  b = valid();
  // The block as a number stays below the 2048-bit modulus, whose first byte is at least 0x80, so
  // raw encryption still accepts it.
  b[0] = 0x01;
  malformed.push_back({"leading byte", b});
  b = valid();
  // Overwrites the separator at index 210, then replaces any zero in the rest, since a zero byte
  // in the message would otherwise be taken as the separator.
  b[256 - 46] = 0x4B;
  std::replace(b.begin() + 2, b.end(), u8{0x00}, u8{0x4C});
  malformed.push_back({"no separator", b});
  b = valid();
  // The zero at index 7 ends the filler after the five bytes at 2 to 6; PKCS#1 v1.5 asks for at
  // least eight.
  b[7] = 0x00;
  malformed.push_back({"filler of five", b});
  b = valid();
  // Filler runs up to index 254 and the separator is the last byte, which leaves a message of no
  // bytes. It has to answer like the other malformed blocks.
  std::fill(b.begin() + 2, b.end() - 1, u8{0x4B});
  b.back() = 0x00;
  malformed.push_back({"separator last", b});
  for (const auto& [name, bad] : malformed) {
    // Encrypted without padding, so that OpenSSL passes the broken block on as it stands.
    const Bytes enciphered = kvtest::Evp(key.get(), kvtest::EvpOp::Encrypt, RSA_NO_PADDING, bad);
    ASSERT_EQ(enciphered.size(), 256u) << name;
    Decrypt(cnt, 1, 0, enciphered, &rv);
    EXPECT_EQ(rv, kMalformedBlock) << name;
  }

  // An RSA cipher the token refuses is not tried again.
  ClearLog();
  // 100 bytes cannot be a cipher of the 256-byte modulus. Mode 1 is passed on purpose: it allows
  // SM2 a second try, but for RSA there must be one command and no PIN verification.
  const Bytes shortCipher(100, 0x01);
  Decrypt(cnt, 1, 1, shortCipher, &rv);
  EXPECT_NE(rv, 0u);
  EXPECT_EQ(Sent(kInsTagged).size(), 1u);
  EXPECT_EQ(Sent(kInsVerify).size(), 0u);
}

TEST_F(SlotSignOnToken, Sm2CiphersOfOpenSslAreDecryptedInEitherOrder) {
  const u32 cnt = Container("DECSM2");
  ASSERT_EQ(SlotCntGenKey(cnt, 1, 2, 256, 0), 0u);
  Key key = OpenSslKey(PublicKey(cnt, 1));
  const Bytes message = vtcos::Pattern(70, 0x42);
  const Bytes raw = vtcos::Sm2EncryptRaw(key.get(), message);
  // The cipher is longer than the message by 64 bytes of point and 32 of C3.
  ASSERT_EQ(raw.size(), 70u + 96u);
  u32 rv = 1;
  ClearLog();
  EXPECT_EQ(Decrypt(cnt, 1, 0, raw, &rv), message);
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(Sent(kInsTagged).size(), 1u);

  // C1 C2 C3 with mode 1: tried once more in the other order, after the
  // cached PIN was verified.
  ClearLog();
  // The first command fails on the swapped order, the PIN is verified, and the reordered cipher is
  // sent: two tagged commands and one verification.
  EXPECT_EQ(Decrypt(cnt, 1, 1, C1C2C3(raw), &rv), message);
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(Sent(kInsTagged).size(), 2u);
  EXPECT_EQ(Sent(kInsVerify).size(), 1u);
  // Without mode 1 there is no second try.
  ClearLog();
  Decrypt(cnt, 1, 0, C1C2C3(raw), &rv);
  EXPECT_NE(rv, 0u);
  EXPECT_EQ(Sent(kInsTagged).size(), 1u);
}

TEST_F(SlotSignOnToken, EncryptionWithImportedKeysOpensOnTheTokenAndInOpenSsl) {
  const Bytes message = vtcos::Pattern(16, 0x6E);
  // RSA-2048 of OpenSSL, private key kept by the test.
  Key rsa = vtcos::NewKey("RSA", 2048);
  const u32 cntRsa = Container("ENCRSA");
  // The record carries the private half too, so the token can open what is encrypted with the
  // imported pair.
  const BlkAsymKeyTag rsaRecord = kvtest::RecordOf(rsa.get());
  ASSERT_EQ(SlotCntWriteAsymKey(cntRsa, 1, 0, &rsaRecord), 0u);
  u32 length = 0;
  ASSERT_EQ(SlotCntEnc(cntRsa, 1, 0, message.data(), Len(message), nullptr, &length), 0u);
  EXPECT_EQ(length, 256u);
  // Eight guard bytes beyond the 256 reported; they are cut off before the cipher is opened.
  Bytes cipher(length + 8, kGuard);
  ASSERT_EQ(SlotCntEnc(cntRsa, 1, 0, message.data(), Len(message), cipher.data(), &length), 0u);
  EXPECT_EQ(Bytes(cipher.end() - 8, cipher.end()), Bytes(8, kGuard));
  cipher.resize(length);
  EXPECT_EQ(kvtest::Evp(rsa.get(), kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, cipher), message);
  u32 rv = 1;
  EXPECT_EQ(Decrypt(cntRsa, 1, 0, cipher, &rv), message);
  // Raw: a block of the modulus length, opened unchanged.
  Bytes block(256, 0x00);
  // The message takes indexes 240 to 255. The zero bytes in front keep the block, read as a
  // number, below the modulus.
  std::copy(message.begin(), message.end(), block.end() - 16);
  length = 256;
  Bytes rawCipher(256);
  ASSERT_EQ(SlotCntEnc(cntRsa, 1, 0x80000000u, block.data(), Len(block), rawCipher.data(), &length),
            0u);
  EXPECT_EQ(kvtest::Evp(rsa.get(), kvtest::EvpOp::Decrypt, RSA_NO_PADDING, rawCipher), block);
  // Raw mode adds no padding, so 16 bytes that do not fill the block are refused.
  EXPECT_EQ(SlotCntEnc(cntRsa, 1, 0x80000000u, message.data(), Len(message), rawCipher.data(),
                       &length),
            kBadArgument);
  // One byte less than the modulus: the call must report 256 and write nothing.
  Bytes shortOut(255, kGuard);
  length = 255;
  EXPECT_EQ(SlotCntEnc(cntRsa, 1, 0, message.data(), Len(message), shortOut.data(), &length),
            KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(shortOut, Bytes(255, kGuard));

  // SM2 of OpenSSL: one final step, x1 y1 C3 C2.
  Key sm2 = vtcos::NewKey("SM2");
  const u32 cntSm2 = Container("ENCSM2");
  const BlkAsymKeyTag sm2Record = Sm2Pair(sm2.get());
  ASSERT_EQ(SlotCntWriteAsymKey(cntSm2, 1, 0, &sm2Record), 0u);
  ASSERT_EQ(SlotCntEnc(cntSm2, 1, 1, message.data(), Len(message), nullptr, &length), 0u);
  // 16 message bytes and the 96 bytes of point and C3.
  EXPECT_EQ(length, 112u);
  Bytes sm2Cipher(length);
  ASSERT_EQ(SlotCntEnc(cntSm2, 1, 1, message.data(), Len(message), sm2Cipher.data(), &length), 0u);
  ASSERT_EQ(length, 112u);
  // OpenSSL takes SM2 ciphers in DER form, so the bare bytes are wrapped first; false selects
  // decryption.
  EXPECT_EQ(kvtest::EvpSm2Crypt(sm2.get(), false, kvtest::Sm2RawToDer(sm2Cipher)), message);
  EXPECT_EQ(Decrypt(cntSm2, 1, 0, sm2Cipher, &rv), message);
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(SlotCntEnc(cntSm2, 1, 0x200, message.data(), Len(message), sm2Cipher.data(), &length),
            kBadArgument);
}

TEST_F(SlotSignOnToken, KeyUseOfAnInitialPinAnswersSoWithoutVerifying) {
  // Signing (operation 3) checks the initial PIN and verifies the cached one.
  BlkProfileTag* profile = nullptr;
  // The pointer leads to the profile that the checks consult, so a change to it takes effect at
  // once and has to be put back.
  ASSERT_EQ(g_stProfileHooks.stCosDriver.pfnLoadConfig(&profile), 0u);
  const BlkConfirmPolicyTag saved = profile->astConfirmPolicy[3];
  // The policy is indexed by the operation number that both checks are given. Its second field
  // turns the initial-PIN check on, as the later policy with 0 there shows.
  profile->astConfirmPolicy[3] = {1, 1, 0};
  ClearLog();
  EXPECT_EQ(SlotCheckDefaultPin(slot_, app_, 3), kStillInitial);
  EXPECT_EQ(SlotCheckKeyUse(slot_, app_, 3), kStillInitial);
  // The answer must come before the cached PIN is used: no verification may reach the token.
  EXPECT_EQ(Sent(kInsVerify).size(), 0u);
  const char* changed = "654321";
  // Once the user PIN has been changed, the same policy lets both checks pass.
  ASSERT_EQ(SlotChangePin(app_, 1, P(kUser), L(kUser), P(changed), L(changed)), 0u);
  EXPECT_EQ(SlotCheckDefaultPin(slot_, app_, 3), 0u);
  EXPECT_EQ(SlotCheckKeyUse(slot_, app_, 3), 0u);
  profile->astConfirmPolicy[3] = saved;
  // A policy without the initial-PIN check answers 0 at once.
  profile->astConfirmPolicy[3] = {1, 0, 0};
  // Puts the first PIN text back while the initial-PIN check is off, so the 0 that follows comes
  // from a policy that does not ask.
  ASSERT_EQ(SlotChangePin(app_, 1, P(changed), L(changed), P(kUser), L(kUser)), 0u);
  EXPECT_EQ(SlotCheckDefaultPin(slot_, app_, 3), 0u);
  profile->astConfirmPolicy[3] = saved;
}

}  // namespace
