// Session keys through the slot layer on the virtual token, checked with
// OpenSSL: SM4 and 3DES keys generated on the token and handed out wrapped
// under an RSA-2048 and an SM2 container key that OpenSSL made (and unwraps
// with the private key it kept); encryption in uneven update slices equals
// OpenSSL's ECB and CBC with PKCS#7 padding of the same data, decryption
// gives the data back, the CBC-MAC equals OpenSSL's last CBC block. SM2 key
// agreement between two containers of the token, and between the token and
// an initiator computed here on OpenSSL's EC arithmetic (GM/T 0003.3). Keys
// imported plain at the device level and wrapped under a container key,
// exported again under another OpenSSL key, destroyed; the stepping of the
// held-back blocks seen in the token's command log; argument refusals.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "EccTestUtil.h"
#include "RsaTestUtil.h"
#include "SlotCntFixture.h"
#include "SlotCntInternal.h"
#include "SlotSm2Record.h"
#include "SlotSKeyInternal.h"
#include "VtKeyTestUtil.h"

namespace {

using slottest::Sm2Record;
using vtcos::Bytes;
using vtcos::Key;

constexpr u32 kSm4 = 1024;
constexpr u32 k3Des2 = 2;
constexpr u32 kBad = 0xE0603004u;
constexpr u32 kShort = 0xE060300Cu;
constexpr u32 kNotRegistered = 0xE0600008u;
constexpr u32 kNotFound = 0xE0616A88u;
constexpr u8 kInsMacUpdate = 0xC0;
constexpr u8 kInsMacFinal = 0xC2;
constexpr u32 kModeEcb = 0, kModeCbc = 1, kModeMac = 4;

u32 Size(const Bytes& b) { return static_cast<u32>(b.size()); }

Bytes Pkcs7(Bytes in, size_t block) {
  const size_t pad = block - in.size() % block;
  in.insert(in.end(), pad, static_cast<u8>(pad));
  return in;
}

const EVP_CIPHER* Evp(u32 alg, u32 mode) {
  if (alg == kSm4) return mode == kModeEcb ? EVP_sm4_ecb() : EVP_sm4_cbc();
  return mode == kModeEcb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
}
size_t BlockOf(u32 alg) { return alg == kSm4 ? 16 : 8; }

BlkAsymKeyTag PublicOnly(BlkAsymKeyTag record) {
  if (record.u4AlgId == KV_ASYM_RSA) {
    std::memset(record.key.rsa.d, 0, sizeof record.key.rsa.d);
    std::memset(record.key.rsa.p, 0, sizeof record.key.rsa.p);
    std::memset(record.key.rsa.q, 0, sizeof record.key.rsa.q);
  } else {
    std::memset(record.key.sm2.d, 0, sizeof record.key.sm2.d);
  }
  return record;
}

Bytes RsaUnwrap(EVP_PKEY* key, const Bytes& wrapped) {
  return kvtest::Evp(key, kvtest::EvpOp::Decrypt, RSA_PKCS1_PADDING, wrapped);
}
Bytes Sm2Unwrap(EVP_PKEY* key, const Bytes& raw) {
  return kvtest::EvpSm2Crypt(key, false, kvtest::Sm2RawToDer(raw));
}

// ---- the initiator's side of the SM2 key agreement, on OpenSSL's EC
// arithmetic (GM/T 0003.3: w = 127, cofactor 1, SM3 KDF) ----
struct Bn {
  BIGNUM* p = BN_new();
  ~Bn() { BN_clear_free(p); }
};
Bytes Be(const BIGNUM* v) {
  Bytes out(32);
  BN_bn2binpad(v, out.data(), 32);
  return out;
}
Bytes Sm3(const Bytes& in) { return vtcos::Digest(EVP_sm3(), in); }

Bytes ZOf(const Bytes& id, const Bytes& xy) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  Bn p, a, b, gx, gy;
  EC_GROUP_get_curve(g, p.p, a.p, b.p, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.p, gy.p, nullptr);
  EC_GROUP_free(g);
  Bytes in = {static_cast<u8>(id.size() * 8 >> 8), static_cast<u8>(id.size() * 8)};
  for (const Bytes& part : {id, Be(a.p), Be(b.p), Be(gx.p), Be(gy.p), xy}) in = vtcos::Cat(in, part);
  return Sm3(in);
}

// K_A of the initiator from its d and r, its R, and the responder's keys.
Bytes InitiatorKey(const Bytes& d, const Bytes& r, const Bytes& ownTemp, const Bytes& otherPub,
                   const Bytes& otherTemp, const Bytes& zA, const Bytes& zB, size_t klen) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  const auto xbar = [](const Bytes& xy, BIGNUM* out) {
    BN_bin2bn(xy.data(), 32, out);
    BN_mask_bits(out, 127);
    BN_set_bit(out, 127);
  };
  const auto point = [&](const Bytes& xy) {
    EC_POINT* pt = EC_POINT_new(g);
    Bn x, y;
    BN_bin2bn(xy.data(), 32, x.p);
    BN_bin2bn(xy.data() + 32, 32, y.p);
    EC_POINT_set_affine_coordinates(g, pt, x.p, y.p, ctx);
    return pt;
  };
  Bn dv, rv, x1, x2, t, ux, uy;
  BN_bin2bn(d.data(), 32, dv.p);
  BN_bin2bn(r.data(), 32, rv.p);
  xbar(ownTemp, x1.p);
  xbar(otherTemp, x2.p);
  BN_mod_mul(t.p, x1.p, rv.p, EC_GROUP_get0_order(g), ctx);
  BN_mod_add(t.p, t.p, dv.p, EC_GROUP_get0_order(g), ctx);
  EC_POINT* pb = point(otherPub);
  EC_POINT* rb = point(otherTemp);
  EC_POINT* u = EC_POINT_new(g);
  EC_POINT_mul(g, u, nullptr, rb, x2.p, ctx);
  EC_POINT_add(g, u, u, pb, ctx);
  EC_POINT_mul(g, u, nullptr, u, t.p, ctx);
  EC_POINT_get_affine_coordinates(g, u, ux.p, uy.p, ctx);
  EC_POINT_free(pb);
  EC_POINT_free(rb);
  EC_POINT_free(u);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  const Bytes seed = vtcos::Cat(vtcos::Cat(vtcos::Cat(Be(ux.p), Be(uy.p)), zA), zB);
  Bytes key;
  for (u32 ct = 1; key.size() < klen; ++ct) key = vtcos::Cat(key, Sm3(vtcos::Cat(seed, vtcos::U32(ct))));
  key.resize(klen);
  return key;
}

Bytes Xy(const BlkAsymKeyTag& key) {
  return vtcos::Cat(Bytes(key.key.sm2.x, key.key.sm2.x + 32), Bytes(key.key.sm2.y, key.key.sm2.y + 32));
}

class SlotSKeyOnToken : public slottest::SlotCntAppTest {
 protected:
  void SetUp() override {
    SlotCntAppTest::SetUp();
    if (HasFatalFailure()) return;
    rsa_ = vtcos::NewKey("RSA", 2048);
    sm2_ = vtcos::NewKey("SM2");
    ASSERT_EQ(SlotCntCreate(app_, "SKEYRSA", &cntRsa_), 0u);
    ASSERT_EQ(SlotCntCreate(app_, "SKEYSM2", &cntSm2_), 0u);
    const BlkAsymKeyTag rsa = kvtest::RecordOf(rsa_.get());
    const BlkAsymKeyTag sm2 = Sm2Record(sm2_.get(), true);
    ASSERT_EQ(SlotCntWriteAsymKey(cntRsa_, 1, 0, &rsa), 0u);
    ASSERT_EQ(SlotCntWriteAsymKey(cntSm2_, 1, 0, &sm2), 0u);
    rsaPub_ = PublicOnly(rsa);
    sm2Pub_ = PublicOnly(sm2);
    ClearLog();
  }

  // Runs an operation over data in the given update slices, then Final.
  Bytes Run(u64 skey, const u32 (&op)[5 + 4], const Bytes& data, const std::vector<size_t>& slices) {
    EXPECT_EQ(SlotSKeyOperationInit(skey, op), 0u);
    Bytes out;
    size_t at = 0;
    for (size_t slice : slices) {
      const size_t n = std::min(slice, data.size() - at);
      // A MAC update takes its data whatever the output; the others answer
      // a null output with the length alone.
      u32 need = Size(data);
      if (op[2] != kModeMac) {
        EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data() + at, static_cast<u32>(n), nullptr, &need), 0u);
      }
      Bytes step(need + 1, 0xEE);
      u32 len = need;
      EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data() + at, static_cast<u32>(n), step.data(), &len), 0u);
      EXPECT_EQ(step[need], 0xEE) << "written past the length";
      out.insert(out.end(), step.begin(), step.begin() + len);
      at += n;
    }
    EXPECT_EQ(at, data.size());
    u32 len = 0;
    EXPECT_EQ(SlotSKeyOperationFinal(skey, nullptr, &len), 0u);
    Bytes last(64);
    len = Size(last);
    EXPECT_EQ(SlotSKeyOperationFinal(skey, last.data(), &len), 0u);
    out.insert(out.end(), last.begin(), last.begin() + len);
    return out;
  }
  static void Op(u32 (&op)[9], u32 alg, u32 encrypt, u32 mode, u32 padding, const Bytes& iv) {
    std::memset(op, 0, sizeof op);
    op[0] = alg;
    op[1] = encrypt;
    op[2] = mode;
    op[3] = padding;
    op[4] = Size(iv);
    if (!iv.empty()) std::memcpy(op + 5, iv.data(), iv.size());
  }
  // Encryption and decryption in both chaining modes and the MAC, against
  // OpenSSL under the key.
  void CheckCipher(u64 skey, u32 alg, const Bytes& key) {
    const size_t b = BlockOf(alg);
    const Bytes data = vtcos::Pattern(100, 0x33);
    const Bytes iv = vtcos::Pattern(b, 0x71);
    u32 op[9];
    for (u32 mode : {kModeEcb, kModeCbc}) {
      SCOPED_TRACE(mode);
      const Bytes expected = vtcos::Cipher(Evp(alg, mode), true, key, mode ? iv : Bytes(), Pkcs7(data, b));
      Op(op, alg, 1, mode, 1, mode ? iv : Bytes());
      EXPECT_EQ(Run(skey, op, data, {7, 20, 1, 33, 39}), expected);
      Op(op, alg, 0, mode, 1, mode ? iv : Bytes());
      EXPECT_EQ(Run(skey, op, expected, {5, 40, 3, 64}), data);
    }
    const Bytes macData = vtcos::Pattern(6 * b, 0x19);
    const Bytes chain = vtcos::Cipher(Evp(alg, kModeCbc), true, key, iv, macData);
    Op(op, alg, 1, kModeMac, 0, iv);
    EXPECT_EQ(Run(skey, op, macData, {b + 3, 4 * b, b - 3}), Bytes(chain.end() - static_cast<long>(b), chain.end()));
  }

  Key rsa_, sm2_;
  BlkAsymKeyTag rsaPub_{}, sm2Pub_{};
  u32 cntRsa_ = 0, cntSm2_ = 0;
};

TEST_F(SlotSKeyOnToken, KeysMadeOnTheTokenOpenWithOpenSslAndCipherAsOpenSslDoes) {
  for (u32 alg : {kSm4, k3Des2}) {
    SCOPED_TRACE(alg);
    Bytes wrapped(256);
    u32 len = Size(wrapped);
    u64 skey = 0;
    ASSERT_EQ(SlotSKeyCreate(cntRsa_, alg, kModeEcb, &rsaPub_, wrapped.data(), &len, &skey), 0u);
    EXPECT_EQ(static_cast<u32>(skey), cntRsa_);
    wrapped.resize(len);
    const Bytes key = RsaUnwrap(rsa_.get(), wrapped);
    ASSERT_EQ(key.size(), 16u);
    CheckCipher(skey, alg, key);
    EXPECT_EQ(SlotSKeyDestroy(skey), 0u);
  }

  // Under SM2: 16 + 96 bytes are needed.
  Bytes raw(112);
  u32 len = 111;
  u64 skey = 0;
  EXPECT_EQ(SlotSKeyCreate(cntSm2_, kSm4, kModeCbc, &sm2Pub_, raw.data(), &len, &skey), kShort);
  EXPECT_EQ(len, 112u) << "the needed length";
  len = 112;
  ASSERT_EQ(SlotSKeyCreate(cntSm2_, kSm4, kModeCbc, &sm2Pub_, raw.data(), &len, &skey), 0u);
  EXPECT_EQ(len, 112u);
  EXPECT_EQ(static_cast<u32>(skey), cntSm2_);
  const Bytes key = Sm2Unwrap(sm2_.get(), raw);
  ASSERT_EQ(key.size(), 16u);
  CheckCipher(skey, kSm4, key);

  // A null output gets the length alone, as under RSA: the key is kept and
  // can be exported again.
  len = 0;
  u64 asked = 0;
  ASSERT_EQ(SlotSKeyCreate(cntSm2_, kSm4, kModeEcb, &sm2Pub_, nullptr, &len, &asked), 0u);
  EXPECT_EQ(len, 112u);
  EXPECT_EQ(static_cast<u32>(asked), cntSm2_);
  Bytes again(256);
  len = Size(again);
  ASSERT_EQ(SlotSKeyExport(asked, kSm4, &rsaPub_, again.data(), &len), 0u);
  again.resize(len);
  EXPECT_EQ(RsaUnwrap(rsa_.get(), again).size(), 16u);
  EXPECT_EQ(SlotSKeyDestroy(asked), 0u);
}

TEST_F(SlotSKeyOnToken, ImportedKeysCipherAndExportUnderAnotherKey) {
  const Bytes plain = vtcos::Pattern(16, 0x5A);
  // A plain key at the device level.
  const u32 device[5] = {0, 20, 1, 0, kSm4};
  u64 skey = 0;
  EXPECT_EQ(SlotSKeyImport(slot_, device, plain.data(), 15, &skey), kBad);
  ASSERT_EQ(SlotSKeyImport(slot_, device, plain.data(), 16, &skey), 0u);
  EXPECT_EQ(static_cast<u32>(skey), 0xFFFFu << 16 | 0xFFu << 8 | slot_);
  CheckCipher(skey, kSm4, plain);
  EXPECT_EQ(SlotSKeyDestroy(skey), 0u);

  // Wrapped under the exchange keys of both containers.
  const u32 wrappedRecord[6] = {0, 24, 2, 1, kSm4, 0};
  const Bytes underRsa = vtcos::RsaEncrypt(rsa_.get(), plain);
  u64 fromRsa = 0, fromSm2 = 0;
  ASSERT_EQ(SlotSKeyImport(cntRsa_, wrappedRecord, underRsa.data(), Size(underRsa), &fromRsa), 0u);
  const Bytes underSm2 = vtcos::Sm2EncryptRaw(sm2_.get(), plain);
  ASSERT_EQ(SlotSKeyImport(cntSm2_, wrappedRecord, underSm2.data(), Size(underSm2), &fromSm2), 0u);
  CheckCipher(fromRsa, kSm4, plain);
  CheckCipher(fromSm2, kSm4, plain);

  // Exported again under new OpenSSL keys.
  Key otherRsa = vtcos::NewKey("RSA", 2048);
  const BlkAsymKeyTag otherRsaPub = PublicOnly(kvtest::RecordOf(otherRsa.get()));
  Bytes out(256);
  u32 len = 0;
  EXPECT_EQ(SlotSKeyExport(fromSm2, kSm4, &otherRsaPub, nullptr, &len), 0u) << "the length alone";
  EXPECT_EQ(len, 256u);
  len = Size(out);
  ASSERT_EQ(SlotSKeyExport(fromSm2, kSm4, &otherRsaPub, out.data(), &len), 0u);
  out.resize(len);
  EXPECT_EQ(RsaUnwrap(otherRsa.get(), out), plain);

  Key otherSm2 = vtcos::NewKey("SM2");
  const BlkAsymKeyTag otherSm2Pub = Sm2Record(otherSm2.get(), false);
  Bytes blob(512);
  len = Size(blob);
  ASSERT_EQ(SlotSKeyExport(fromRsa, kSm4, &otherSm2Pub, blob.data(), &len), 0u);
  ASSERT_GE(len, 164u);
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, blob.data() + 160, 4);
  EXPECT_EQ(len, 164u + cipherLen);
  Bytes raw(blob.begin() + 32, blob.begin() + 64);
  raw.insert(raw.end(), blob.begin() + 96, blob.begin() + 160);
  raw.insert(raw.end(), blob.begin() + 164, blob.begin() + 164 + cipherLen);
  EXPECT_EQ(Sm2Unwrap(otherSm2.get(), raw), plain);
  // The blob is longer than the check's key length + 96: a buffer between
  // the two gets the blob's length and the short-buffer code, a null one
  // the length alone, and nothing is written past the length.
  const u32 blobLen = len;
  for (u32 room : {100u, 112u, 150u, blobLen - 1}) {
    SCOPED_TRACE(room);
    Bytes shortBlob(room + 1, 0xEE);
    len = room;
    EXPECT_EQ(SlotSKeyExport(fromRsa, kSm4, &otherSm2Pub, shortBlob.data(), &len), kShort);
    EXPECT_EQ(len, blobLen);
    EXPECT_EQ(shortBlob[room], 0xEE) << "written past the length";
  }
  len = 0;
  EXPECT_EQ(SlotSKeyExport(fromRsa, kSm4, &otherSm2Pub, nullptr, &len), 0u);
  EXPECT_EQ(len, blobLen);

  // Destroyed: the token forgets the key, the driver the handle.
  EXPECT_EQ(SlotSKeyDestroy(fromRsa), 0u);
  EXPECT_EQ(SlotSKeyDestroy(fromRsa), kNotFound);
  const Bytes data = vtcos::Pattern(16, 1);
  Bytes sink(32);
  len = Size(sink);
  EXPECT_EQ(SlotSKeyOperationUpdate(fromRsa, data.data(), 16, sink.data(), &len), kNotRegistered);
  // Neither the destroyed key nor a live one named under another container
  // starts an operation; nothing reaches the token.
  u32 op[9];
  Op(op, kSm4, 1, kModeEcb, 1, {});
  ClearLog();
  EXPECT_EQ(SlotSKeyOperationInit(fromRsa, op), kNotRegistered);
  const u64 moved = (fromSm2 >> 32) << 32 | cntRsa_;
  EXPECT_EQ(SlotSKeyOperationInit(moved, op), kNotRegistered);
  EXPECT_EQ(Logged(), 0u);
}

TEST_F(SlotSKeyOnToken, HeldBackBlocksFollowTheStepping) {
  const Bytes plain = vtcos::Pattern(16, 0x21);
  const u32 device[5] = {0, 20, 1, 0, kSm4};
  u64 skey = 0;
  ASSERT_EQ(SlotSKeyImport(slot_, device, plain.data(), 16, &skey), 0u);
  const Bytes data = vtcos::Pattern(48, 0x44);
  u32 op[9];
  Bytes out(64);

  // Encryption with padding: 20 bytes give 16 and hold 4; Final one block.
  Op(op, kSm4, 1, kModeEcb, 1, {});
  ASSERT_EQ(SlotSKeyOperationInit(skey, op), 0u);
  u32 len = Size(out);
  ASSERT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 20, out.data(), &len), 0u);
  EXPECT_EQ(len, 16u);
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationFinal(skey, out.data(), &len), 0u);
  EXPECT_EQ(len, 16u);

  // Decryption with padding of exactly 32 bytes: the last block waits.
  const Bytes cipher = vtcos::Cipher(EVP_sm4_ecb(), true, plain, {}, Pkcs7(Bytes(data.begin(), data.begin() + 16), 16));
  ASSERT_EQ(cipher.size(), 32u);
  Op(op, kSm4, 0, kModeEcb, 1, {});
  ASSERT_EQ(SlotSKeyOperationInit(skey, op), 0u);
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationUpdate(skey, cipher.data(), 32, out.data(), &len), 0u);
  EXPECT_EQ(len, 16u);
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationFinal(skey, out.data(), &len), 0u);
  EXPECT_EQ(len, 0u) << "a whole block of padding leaves nothing";

  // MAC over 48 bytes in one update: 32 with 80 C0, the last block with 80 C2.
  Op(op, kSm4, 1, kModeMac, 0, Bytes(16, 0));
  ASSERT_EQ(SlotSKeyOperationInit(skey, op), 0u);
  ClearLog();
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 48, out.data(), &len), 0u);
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationFinal(skey, out.data(), &len), 0u);
  std::vector<std::pair<u8, u32>> steps;
  for (const auto& record : bench_.CommandLog(device_))
    if (record.ins == kInsMacUpdate || record.ins == kInsMacFinal) steps.push_back({record.ins, record.lc});
  const std::vector<std::pair<u8, u32>> expected = {{kInsMacUpdate, 6 + 32}, {kInsMacFinal, 6 + 16}};
  EXPECT_EQ(steps, expected);
}

TEST_F(SlotSKeyOnToken, RefusalsAndShortBuffers) {
  const Bytes plain = vtcos::Pattern(16, 0x21);
  const u32 device[5] = {0, 20, 1, 0, kSm4};
  u64 skey = 0;
  ASSERT_EQ(SlotSKeyImport(slot_, device, plain.data(), 16, &skey), 0u);
  u32 op[9];
  Op(op, kSm4, 1, kModeEcb, 2, {});
  EXPECT_EQ(SlotSKeyOperationInit(skey, op), kBad) << "padding flag 2";
  Op(op, kSm4, 1, 2, 0, {});
  EXPECT_EQ(SlotSKeyOperationInit(skey, op), kBad) << "mode 2";
  EXPECT_EQ(SlotSKeyOperationInit(skey, nullptr), kBad);

  Op(op, kSm4, 1, kModeEcb, 0, {});
  ASSERT_EQ(SlotSKeyOperationInit(skey, op), 0u);
  u32 len = 99;
  EXPECT_EQ(SlotSKeyOperationUpdate(skey, nullptr, 0, nullptr, &len), 0u);
  EXPECT_EQ(len, 0u);
  const Bytes data = vtcos::Pattern(40, 3);
  Bytes out(40);
  len = 31;
  EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 40, out.data(), &len), kShort);
  EXPECT_EQ(len, 32u);
  len = 0;
  EXPECT_EQ(SlotSKeyOperationFinal(skey, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(SlotSKeyOperationFinal(skey, out.data(), nullptr), kBad);
  // Unpadded data that does not end on a block: refused and the state gone.
  len = Size(out);
  ASSERT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 20, out.data(), &len), 0u);
  len = Size(out);
  EXPECT_EQ(SlotSKeyOperationFinal(skey, out.data(), &len), kBad);
  // The operation is gone with its held bytes: no step without a new Init.
  len = Size(out);
  EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 16, out.data(), &len), 0x0A000003u);
  // A token that breaks off a step ends the operation too.
  ASSERT_EQ(SlotSKeyOperationInit(skey, op), 0u);
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6F00, 0xA8), 0);
  len = Size(out);
  EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 32, out.data(), &len), 0xE0616F00u);
  len = Size(out);
  EXPECT_EQ(SlotSKeyOperationUpdate(skey, data.data(), 16, out.data(), &len), 0x0A000003u);

  u64 other = 0;
  EXPECT_EQ(SlotSKeyCreateHandle(cntRsa_, 2048, 0, 1, &other), kBad);
  EXPECT_EQ(SlotSKeyCreateHandle(cntRsa_, kSm4, 0, 1, nullptr), kBad);
  Bytes wrapped(256);
  len = Size(wrapped);
  EXPECT_EQ(SlotSKeyCreate(cntRsa_, 2048, 0, &rsaPub_, wrapped.data(), &len, &other), kBad);
  EXPECT_EQ(SlotSKeyCreate(cntRsa_, kSm4, 0, &rsaPub_, wrapped.data(), nullptr, &other), kBad);
  len = 255;
  EXPECT_EQ(SlotSKeyCreate(cntRsa_, kSm4, 0, &rsaPub_, wrapped.data(), &len, &other), kShort);
  EXPECT_EQ(len, 256u) << "the needed length";
  len = Size(wrapped);
  EXPECT_EQ(SlotSKeyCreate(cntRsa_, kSm4, 3, &rsaPub_, wrapped.data(), &len, &other), kBad) << "mode 3";
  EXPECT_EQ(SlotSKeyImport(cntRsa_, device, nullptr, 16, &other), kBad);
  const u32 unknownKind[6] = {0, 24, 3, 1, kSm4, 0};
  EXPECT_EQ(SlotSKeyImport(cntRsa_, unknownKind, plain.data(), 16, &other), 0xE0603001u);
}

}  // namespace

namespace {

TEST_F(SlotSKeyOnToken, Sm2AgreementLeavesTheSameKeyOnBothSides) {
  // A second container with an SM2 exchange pair of OpenSSL.
  Key other = vtcos::NewKey("SM2");
  u32 cntB = 0;
  ASSERT_EQ(SlotCntCreate(app_, "SKEYSM2B", &cntB), 0u);
  const BlkAsymKeyTag otherRecord = Sm2Record(other.get(), true);
  ASSERT_EQ(SlotCntWriteAsymKey(cntB, 1, 0, &otherRecord), 0u);
  const BlkAsymKeyTag pubB = PublicOnly(otherRecord);
  const Bytes idA = vtcos::Text("initiator@token1"), idB = vtcos::Text("responder@token2");

  // Both sides on the token.
  auto tempA = std::make_unique<BlkAsymKeyTag>();
  auto tempB = std::make_unique<BlkAsymKeyTag>();
  u64 agreement = 0, keyB = 0, keyA = 0;
  ASSERT_EQ(SlotSm2KeyAgreeGenData(cntSm2_, 0, kSm4, kModeEcb, idA.data(), Size(idA), tempA.get(), &agreement), 0u);
  EXPECT_EQ(static_cast<u32>(agreement), cntSm2_);
  EXPECT_EQ(tempA->u4KeyLen, 32u);
  ASSERT_EQ(SlotSm2KeyAgreeGenDataAndKey(cntB, 0, kSm4, kModeEcb, idA.data(), Size(idA), idB.data(), Size(idB),
                                         &sm2Pub_, tempA.get(), tempB.get(), &keyB), 0u);
  ASSERT_EQ(SlotSm2KeyAgreeGenKey(agreement, idB.data(), Size(idB), &pubB, tempB.get(), &keyA), 0u);
  EXPECT_EQ(static_cast<u32>(keyA), cntSm2_);
  EXPECT_EQ(static_cast<u32>(keyB), cntB);
  // The driver registers the token's handles on request.
  u64 skeyA = 0, skeyB = 0;
  ASSERT_EQ(SlotSKeyCreateHandle(cntSm2_, kSm4, kModeEcb, static_cast<u32>(keyA >> 32), &skeyA), 0u);
  ASSERT_EQ(SlotSKeyCreateHandle(cntB, kSm4, kModeEcb, static_cast<u32>(keyB >> 32), &skeyB), 0u);
  EXPECT_EQ(SlotSKeyCreateHandle(cntB, kSm4, kModeEcb, static_cast<u32>(keyB >> 32), &skeyB), 0xE0600012u)
      << "registered twice";
  const Bytes data = vtcos::Pattern(45, 0x2B);
  u32 op[9];
  Op(op, kSm4, 1, kModeCbc, 1, Bytes(16, 9));
  const Bytes cipherA = Run(skeyA, op, data, {45});
  Op(op, kSm4, 0, kModeCbc, 1, Bytes(16, 9));
  EXPECT_EQ(Run(skeyB, op, cipherA, {48}), data);
  Op(op, kSm4, 1, kModeCbc, 1, Bytes(16, 9));
  const Bytes cipherB = Run(skeyB, op, data, {13, 32});
  Op(op, kSm4, 0, kModeCbc, 1, Bytes(16, 9));
  EXPECT_EQ(Run(skeyA, op, cipherB, {48}), data);

  // An initiator computed here: its key equals the responder's on the token.
  Key initiator = vtcos::NewKey("SM2");
  Key temporary = vtcos::NewKey("SM2");
  const BlkAsymKeyTag initiatorPub = Sm2Record(initiator.get(), false);
  const BlkAsymKeyTag initiatorTemp = Sm2Record(temporary.get(), false);
  ASSERT_EQ(SlotSm2KeyAgreeGenDataAndKey(cntB, 0, kSm4, kModeEcb, idA.data(), Size(idA), idB.data(), Size(idB),
                                         &initiatorPub, &initiatorTemp, tempB.get(), &keyB), 0u);
  const Bytes expected = InitiatorKey(vtcos::KeyNumber(initiator.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
                                      vtcos::KeyNumber(temporary.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32),
                                      Xy(initiatorTemp), Xy(pubB), Xy(*tempB), ZOf(idA, Xy(initiatorPub)),
                                      ZOf(idB, Xy(pubB)), 16);
  ASSERT_EQ(SlotSKeyCreateHandle(cntB, kSm4, kModeEcb, static_cast<u32>(keyB >> 32), &skeyB), 0u);
  Op(op, kSm4, 1, kModeEcb, 1, {});
  EXPECT_EQ(Run(skeyB, op, data, {45}), vtcos::Cipher(EVP_sm4_ecb(), true, expected, {}, Pkcs7(data, 16)));

  // The agreement handle is used up.
  EXPECT_EQ(SlotSm2KeyAgreeGenKey(agreement, idB.data(), Size(idB), &pubB, tempB.get(), &keyA), kNotFound);
  EXPECT_EQ(SlotSm2KeyAgreeGenData(cntSm2_, 0, 2048, kModeEcb, idA.data(), Size(idA), tempA.get(), &agreement), kBad);
  EXPECT_EQ(SlotSm2KeyAgreeGenData(cntSm2_, 0, kSm4, kModeEcb, idA.data(), 0, tempA.get(), &agreement), kBad);
}

}  // namespace
