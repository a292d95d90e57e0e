// The key suites' token: the slot layer started on one virtual token with an
// application whose user PIN is verified and cached, the driver clocks held
// still (a second process adopts the shared token state however long the
// test's steps take); containers, public keys read back, and the key
// records of OpenSSL keys.
#ifndef SLOT_KEY_FIXTURE_H
#define SLOT_KEY_FIXTURE_H

#include <algorithm>
#include <string>

#include "CosContextTestSeam.h"
#include "SlotLayerFixture.h"
#include "VtKeyTestUtil.h"

namespace slottest {

inline constexpr u64 kKeyClock = 5000000;
inline u64 KeyClock() { return kKeyClock; }
inline const std::string kKeySo = "87654321", kKeyUser = "123456";

inline const u8* Bytes8(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
inline u32 Length(const std::string& s) { return static_cast<u32>(s.size()); }

inline vtcos::Bytes PublicModulus(const BlkAsymKeyTag& key) {
  return vtcos::Bytes(key.key.rsa.n, key.key.rsa.n + key.u4KeyLen);
}
inline vtcos::Bytes PublicXy(const BlkAsymKeyTag& key) {
  return vtcos::Bytes(reinterpret_cast<const u8*>(&key.key.sm2),
                      reinterpret_cast<const u8*>(&key.key.sm2) + 64);
}

// The key record of an OpenSSL SM2 key: the public point and, when asked,
// the private value.
inline BlkAsymKeyTag Sm2Record(EVP_PKEY* key, bool withPrivate) {
  BlkAsymKeyTag record{};
  record.u4AlgId = KV_ASYM_SM2;
  record.u4KeyLen = 32;
  const vtcos::Bytes xy = vtcos::PublicPoint(key);
  std::copy(xy.begin(), xy.begin() + 32, record.key.sm2.x);
  std::copy(xy.begin() + 32, xy.end(), record.key.sm2.y);
  if (withPrivate) {
    const vtcos::Bytes d = vtcos::KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    std::copy(d.begin(), d.end(), record.key.sm2.d);
  }
  return record;
}

class KeyOnTokenTest : public SlotLayerTest {
 protected:
  explicit KeyOnTokenTest(std::string appName) : appName_(std::move(appName)) {}
  void SetUp() override {
    SlotLayerTest::SetUp();
    if (HasFatalFailure()) return;
    CosSetTickSource(&KeyClock);
    Start();
    device_ = bench_.Plug(Token(2));
    ASSERT_NE(device_, 0u);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    ASSERT_EQ(SlotAppCreate(slot_, appName_.c_str(), Bytes8(kKeySo), Length(kKeySo), 10,
                            Bytes8(kKeyUser), Length(kKeyUser), 6, 0xFF, &app_),
              0u);
    ASSERT_EQ(SlotVerifyPin(app_, 1, Bytes8(kKeyUser), Length(kKeyUser)), 0u);
    ASSERT_EQ(SlotCachePinSet(app_, Bytes8(kKeyUser), Length(kKeyUser)), 0u);
  }
  void TearDown() override {
    SlotLayerTest::TearDown();
    CosSetTickSource(nullptr);
  }
  u32 Container(const std::string& name) {
    u32 handle = 0;
    EXPECT_EQ(SlotCntCreate(app_, name.c_str(), &handle), 0u);
    return handle;
  }
  BlkAsymKeyTag PublicKey(u32 cnt, u32 keySpec) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(SlotCntReadPubKey2(cnt, keySpec, &key), 0u);
    return key;
  }
  void ClearLog() { bench_.CommandLog(device_, true); }

  const std::string appName_;
  uint32_t device_ = 0;
  u32 slot_ = 0;
  u32 app_ = 0;
};

}  // namespace slottest

#endif
