// The driver's PIN operations on the virtual token: the user PIN's tries
// mirrored in the shared state (asked of the token only when nobody knows
// them, as its command log shows), restored by a right PIN, blocked after
// the last wrong one and given back by the SO's unblock; the SO PIN and the
// change of both PINs; device authentication with a cryptogram made here
// with OpenSSL; the security state that the reset takes away; and the
// remote unblock with an authorisation signed here with OpenSSL under the
// token's remote authority key, which also gives a fingerprint blocked by
// wrong fingers its tries back.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <string>

#include "CosFunList.h"
#include "CosPacked.h"
#include "CosPinReference.h"
#include "CosTokenFixture.h"
#include "KvHash.h"
#include "UiBridge.h"
#include "VtDeviceKeys.h"
#include "VtWire.h"

using namespace costoken;

using costest::RemoteRequest;
using costest::V;

namespace {

constexpr u8 kInsPinInfo = 0x14;
constexpr u8 kInsVerify = 0x18;
const std::string kSo = "87654321", kUser = "12345678";

class PinOpsOnTokenTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(CreateApp("PINAPP", kSo, kUser, 4));
    ctx_ = Open();
    ASSERT_NE(ctx_, nullptr);
    BlkCosAppRecordTag* app = OpenAppRecord(ctx_, "PINAPP", &shared_);
    ASSERT_NE(app, nullptr);
    index_ = app->u4Index;
    ClearLog();
  }
  static const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
  static u32 L(const std::string& s) { return static_cast<u32>(s.size()); }
  u32 Verify(u32 type, const std::string& pin) {
    return CosVerifyPin(kSlotId, index_, type, P(pin), L(pin));
  }
  u32 Change(u32 type, const std::string& oldPin, const std::string& newPin) {
    return CosChangePin(kSlotId, index_, type, P(oldPin), L(oldPin), P(newPin), L(newPin));
  }
  // {retry limit, tries left, flag}
  std::vector<u32> Info(u32 type = 1) {
    u32 limit = 99, tries = 99, flag = 99;
    EXPECT_EQ(CosGetPinInfo(kSlotId, index_, type, &limit, &tries, &flag), 0u);
    return {limit, tries, flag};
  }
  void ClearLog() { bench_.CommandLog(device_, true); }
  u32 Count(u8 ins) { return bench_.CommandCount(device_, ins); }

  BlkCosDeviceContextTag* ctx_ = nullptr;
  BlkCosSharedAppTag* shared_ = nullptr;
  u32 index_ = 0;
};

TEST_F(PinOpsOnTokenTest, TriesAreMirroredRestoredBlockedAndGivenBackByTheSo) {
  EXPECT_EQ(Verify(1, "00000000"), 0xE06163C3u);
  EXPECT_EQ(Count(kInsPinInfo), 1u);  // the mirror was empty
  ClearLog();
  EXPECT_EQ(Info(), (std::vector<u32>{4, 3, 1}));
  EXPECT_TRUE(bench_.CommandLog(device_).empty());  // no command at all

  EXPECT_EQ(Verify(1, kUser), 0u);
  EXPECT_EQ(Info(), (std::vector<u32>{4, 4, 1}));
  EXPECT_EQ(Count(kInsPinInfo), 0u);

  EXPECT_EQ(Verify(1, "00000000"), 0xE06163C3u);
  for (const u32 left : {2u, 1u, 0u}) EXPECT_EQ(Verify(1, "00000000"), 0xE06163C0u | left);
  EXPECT_EQ(Verify(1, kUser), 0xE0616983u);  // blocked
  EXPECT_EQ(Info(), (std::vector<u32>{4, 0, 1}));
  EXPECT_EQ(Count(kInsPinInfo), 0u);

  // A wrong SO PIN leaves the user PIN blocked; the right one unblocks it
  // and the state is read again from the token.
  const std::string fresh = "11223344";
  EXPECT_EQ(CosUnblockPin(kSlotId, index_, P("87654320"), 8, P(fresh), L(fresh)) & 0xFFFFFFF0u,
            0xE06163C0u);
  EXPECT_EQ(Verify(1, kUser), 0xE0616983u);
  ClearLog();
  ASSERT_EQ(CosUnblockPin(kSlotId, index_, P(kSo), L(kSo), P(fresh), L(fresh)), 0u);
  EXPECT_EQ(Count(kInsPinInfo), 1u);
  EXPECT_EQ(V(shared_->u4PinTriesLeft), 4u);
  EXPECT_EQ(Info(), (std::vector<u32>{4, 4, 1}));
  EXPECT_EQ(Verify(1, kUser), 0xE06163C3u);
  EXPECT_EQ(Verify(1, fresh), 0u);
  // Every PIN command went through the secure session.
  for (const vt::VtCommandRecord& record : bench_.CommandLog(device_))
    if (record.ins == kInsVerify || record.ins == 0x1A) {
      EXPECT_TRUE(record.secured);
    }
}

TEST_F(PinOpsOnTokenTest, SoPinIsVerifiedAndBothPinsAreChanged) {
  EXPECT_EQ(Verify(2, "00000000"), 0xE06163C9u);  // ten tries, one used
  EXPECT_EQ(Verify(2, kSo), 0u);
  EXPECT_EQ(Info(2), (std::vector<u32>{10, 10, 1}));
  EXPECT_EQ(Info(1), (std::vector<u32>{4, 4, 1}));  // the user PIN's mirror untouched

  EXPECT_EQ(Change(2, kSo, "SO-PIN-2"), 0u);
  EXPECT_EQ(Verify(2, "SO-PIN-2"), 0u);
  EXPECT_EQ(Info(2), (std::vector<u32>{10, 10, 0}));  // no longer the initial PIN

  EXPECT_EQ(Change(1, "wrong", "22223333"), 0xE06163C3u);
  EXPECT_EQ(V(shared_->u4PinTriesLeft), 3u);
  EXPECT_EQ(Change(1, kUser, "22223333"), 0u);
  // The change dropped the mirror: the next question reads the token.
  ClearLog();
  EXPECT_EQ(Info(1), (std::vector<u32>{4, 4, 0}));
  EXPECT_EQ(Count(kInsPinInfo), 1u);
  EXPECT_EQ(Verify(1, kUser), 0xE06163C3u);
  EXPECT_EQ(Verify(1, "22223333"), 0u);
  for (u32 type : {3u, 4u, 18u}) EXPECT_EQ(Change(type, kUser, "x"), COS_ERR_BAD_ARGUMENT);
}

TEST_F(PinOpsOnTokenTest, TokenLevelPinIsVerifiedChangedAndBlocked) {
  const std::string first = "12345678", second = "token-pin-2";  // the token's first PIN
  EXPECT_EQ(Verify(5, first), 0u);
  EXPECT_EQ(Verify(5, second), 0xE06163C5u);
  EXPECT_EQ(Change(5, second, "x"), 0xE06163C4u);
  EXPECT_EQ(Change(5, first, second), 0u);
  EXPECT_EQ(Verify(5, first), 0xE06163C5u);
  EXPECT_EQ(Verify(5, second), 0u);
  for (const u32 left : {5u, 4u, 3u, 2u, 1u, 0u})
    EXPECT_EQ(Verify(5, first), 0xE06163C0u | left);
  EXPECT_EQ(Verify(5, second), 0xE0616983u);
  // None of it touched the application's user PIN.
  EXPECT_EQ(Count(kInsPinInfo), 0u);
  EXPECT_EQ(Info(), (std::vector<u32>{4, 4, 1}));
  for (const vt::VtCommandRecord& record : bench_.CommandLog(device_))
    if (record.ins == 0x33) {
      EXPECT_TRUE(record.secured);
      EXPECT_EQ(record.cla, 0x80);
    }
}

TEST_F(PinOpsOnTokenTest, TokenLevelPinStateIsTheTokensOwn) {
  // A new token's PIN: six tries, still the initial one.
  EXPECT_EQ(Info(5), (std::vector<u32>{6, 6, 1}));
  EXPECT_EQ(Verify(5, "not-the-pin"), 0xE06163C5u);
  EXPECT_EQ(Info(5), (std::vector<u32>{6, 5, 1}));
  EXPECT_EQ(Verify(5, "12345678"), 0u);
  EXPECT_EQ(Info(5), (std::vector<u32>{6, 6, 1}));
  // Each query asked the token; the application's user PIN was not asked.
  EXPECT_EQ(Count(0x33), 5u);
  EXPECT_EQ(Count(kInsPinInfo), 0u);
}

TEST_F(PinOpsOnTokenTest, ClearSecureStateTakesTheVerifiedPinAway) {
  // Creating a container needs the user PIN verified.
  const u32 appId = V(shared_->u4AppId);
  u32 cntId = 0;
  ASSERT_EQ(Verify(1, kUser), 0u);
  ASSERT_EQ(CosApduCreateContainer(kSlotId, appId, "FIRST", 5, &cntId), 0u);
  const std::string record(72, '\x08');
  ASSERT_EQ(CosPinCacheSet(kSlotId, index_, 1, P(record)), 0u);
  ClearLog();
  ASSERT_EQ(CosClearSecureState(kSlotId, index_), 0u);
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ins, 0x1C);
  EXPECT_EQ(CosApduCreateContainer(kSlotId, appId, "SECOND", 6, &cntId), 0xE0616982u);
  u8 cached[72];
  ASSERT_EQ(CosPinCacheGet(kSlotId, index_, 1, 2, cached), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached), 72), std::string(72, '\0'));
  ASSERT_EQ(Verify(1, kUser), 0u);
  EXPECT_EQ(CosApduCreateContainer(kSlotId, appId, "SECOND", 6, &cntId), 0u);
}

TEST_F(PinOpsOnTokenTest, DeviceIsAuthenticatedWithTheCipherOfItsSummary) {
  // The token's device key and SM4 in ECB mode over the challenge and eight
  // zero bytes, computed with OpenSSL.
  const costest::PinBytes key = costest::PinOf("1234567812345678");
  for (const bool right : {false, true}) {
    SCOPED_TRACE(right);
    costest::PinBytes challenge(8);
    ASSERT_EQ(CosApduGenRandom(kSlotId, challenge.data(), 8), 0u);
    challenge.resize(16, 0);
    costest::PinBytes cryptogram = costest::RefSm4Ecb(key, challenge);
    if (!right) cryptogram[0] ^= 1;
    const u32 rv = CosDevVerifyPin(kSlotId, cryptogram.data(), 16);
    if (right) {
      EXPECT_EQ(rv, 0u);
    } else {
      EXPECT_EQ(rv & 0xFFFFFFF0u, 0xE06163C0u);
    }
  }
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().ins, 0x10);
  EXPECT_EQ(log.back().p2, 0x00);  // SM4 on hardware version 2
  EXPECT_TRUE(log.back().secured);
}

class RemoteUnblockOnTokenTest : public PinOpsOnTokenTest {
 protected:
  // The authority's SM2 signature r || s (SM3 with Z of the default id)
  // over the challenge and the application id, made with OpenSSL alone.
  static Bytes Authorise(const Bytes& challenge, u32 appId) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(vt::kRemoteAuthoritySm2Pem, -1),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return {};
    Bytes message = challenge;
    message.push_back(static_cast<u8>(appId >> 8));
    message.push_back(static_cast<u8>(appId));
    static const char kId[] = "1234567812345678";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    Bytes der(80);
    size_t derLength = der.size();
    if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16) != 1) return {};
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), der.data(), &derLength, message.data(), message.size()) != 1)
      return {};
    const u8* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)), ECDSA_SIG_free);
    Bytes rs(64);
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32)
      return {};
    return rs;
  }
  // The token's challenge from the remote-authentication parameters.
  Bytes Challenge() {
    u8 buffer[64] = {'r', 'e', 'q'};
    u32 length = sizeof buffer;
    EXPECT_EQ(CosGetRemoteAuthParam(kSlotId, index_, 1, buffer, 3, &length), 0u);
    EXPECT_EQ(length, 48u);
    return Bytes(buffer, buffer + 16);
  }
  u32 Unblock(const Bytes& authorisation, const std::string& pin) {
    const RemoteRequest request{1, 0, KV_HASH_SM3, 0, authorisation.data(),
                                static_cast<u32>(authorisation.size()), 0};
    return CosUnblockPinRemote(kSlotId, index_, &request, P(pin), L(pin));
  }
  // Wrong PINs until the token answers 6983 (four tries).
  void BlockUserPin() {
    for (int i = 0; i < 5 && Verify(1, "00000000") != 0xE0616983u; ++i) {
    }
    ASSERT_EQ(Verify(1, kUser), 0xE0616983u);
  }
};

TEST_F(RemoteUnblockOnTokenTest, SoundAuthorisationSetsTheNewPinAndRestoresItsTries) {
  ASSERT_NO_FATAL_FAILURE(BlockUserPin());
  const std::string fresh = "R3mote!9";
  const Bytes authorisation = Authorise(Challenge(), V(shared_->u4AppId));
  ASSERT_EQ(authorisation.size(), 64u);
  ClearLog();
  ASSERT_EQ(Unblock(authorisation, fresh), 0u);
  EXPECT_EQ(Count(kInsPinInfo), 1u);  // the state read again from the token
  EXPECT_EQ(Info(), (std::vector<u32>{4, 4, 1}));
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().ins, 0x3B);
  EXPECT_EQ(log.front().p2, 0x01);  // SM3
  EXPECT_TRUE(log.front().secured);
  EXPECT_EQ(Verify(1, kUser), 0xE06163C3u);
  EXPECT_EQ(Verify(1, fresh), 0u);
}

TEST_F(RemoteUnblockOnTokenTest, UnsoundAuthorisationIsRefusedAndThePinStaysBlocked) {
  ASSERT_NO_FATAL_FAILURE(BlockUserPin());
  const std::string fresh = "R3mote!9";
  const u32 appId = V(shared_->u4AppId);

  Bytes tampered = Authorise(Challenge(), appId);
  ASSERT_EQ(tampered.size(), 64u);
  tampered[40] ^= 0x01;
  EXPECT_EQ(Unblock(tampered, fresh), 0xE0616982u);

  // Signed for another application, or for a challenge the token no longer
  // holds (one authorisation serves one attempt).
  EXPECT_EQ(Unblock(Authorise(Challenge(), appId ^ 1u), fresh), 0xE0616982u);
  const Bytes used = Authorise(Challenge(), appId);
  (void)Challenge();  // a fresh challenge replaces the one signed
  EXPECT_EQ(Unblock(used, fresh), 0xE0616982u);
  // Without the parameters fetched first nothing is sent.
  ClearLog();
  EXPECT_EQ(Unblock(used, fresh), 0xE0603107u);
  EXPECT_EQ(Count(0x3B), 0u);

  EXPECT_EQ(Verify(1, fresh), 0xE0616983u);
  EXPECT_EQ(Verify(1, kUser), 0xE0616983u);
  EXPECT_EQ(Info(), (std::vector<u32>{4, 0, 1}));
}

// The user PIN stands behind the user's fingerprint: its remote unblock
// gives a fingerprint that wrong fingers blocked its tries back, in the
// driver's mirror and on the token, which takes the enrolled finger again.
TEST_F(RemoteUnblockOnTokenTest, TheUnblockGivesABlockedFingerprintItsTriesBack) {
  ASSERT_EQ(UiInit(1, 0, nullptr), 1u);  // no dialog shown
  const auto sensor = [&](vt::VtSensorEvent event, u32 times) {
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFingerSensor, static_cast<uint8_t>(event),
                                 times),
              0);
  };
  ASSERT_NO_FATAL_FAILURE(sensor(vt::VtSensorEvent::kEnrolledFinger, 1));
  ASSERT_EQ(CosFpRegister(kSlotId, index_, 6, 0, 0, "A"), 0u);
  ASSERT_NO_FATAL_FAILURE(sensor(vt::VtSensorEvent::kWrongFinger, 5));
  ASSERT_EQ(CosFpVerify(kSlotId, index_, 6, 5, nullptr, nullptr), 0xE06163C0u);
  ASSERT_EQ(CosFpVerify(kSlotId, index_, 6, 1, nullptr, nullptr), 0xE0616983u);
  EXPECT_EQ(Info(6)[1], 0u);

  ASSERT_EQ(Unblock(Authorise(Challenge(), V(shared_->u4AppId)), "R3mote!9"), 0u);
  EXPECT_EQ(Info(6), (std::vector<u32>{5, 5, 0}));
  ASSERT_NO_FATAL_FAILURE(sensor(vt::VtSensorEvent::kEnrolledFinger, 1));
  EXPECT_EQ(CosFpVerify(kSlotId, index_, 6, 1, nullptr, nullptr), 0u);
}

}  // namespace
