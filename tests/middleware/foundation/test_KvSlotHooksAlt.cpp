// Alternative slot hook bodies that other builds' tables may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KvProfile.h"
#include "KvSlotHooks.h"
#include "StandInRecorder.h"
#include "StandInSlot.h"
#include "StandInToken.h"

namespace {

bool Called(const char* name) {
  const auto calls = standin::Calls();
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

void CachePin(standin::MemToken& token, u32 cipherLen) {
  std::memset(token.cacheRecord, 0, sizeof token.cacheRecord);
  std::memcpy(token.cacheRecord, &cipherLen, 4);
  std::memset(token.cacheRecord + 4, 0xC5, std::min<u32>(cipherLen, 64));
}

class SlotHooksAlt : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ResetSlot();
    token_ = &standin::UseMemToken();
  }
  void TearDown() override { EXPECT_EQ(standin::Slot().held, 0); }
  standin::MemToken* token_ = nullptr;
};

TEST_F(SlotHooksAlt, PreCheckAndParameter2) {
  EXPECT_EQ(SlotHookPreCheckRemote(1u, 2u), 0u);  // never a remote session here
  u8 buffer[8];
  u32 len = sizeof buffer;
  // The slot layer's own parameter 2: no hash object carries that handle.
  EXPECT_EQ(SlotHookGetParam2(3, buffer, &len), 0xE0603005u);
  EXPECT_EQ(standin::Calls(), (std::vector<std::string>{"SlotTokenGet", "SlotTokenRelease"}));
}

TEST_F(SlotHooksAlt, VerifyPinVariants) {
  auto& s = standin::Slot();
  // The dialog for any type, also the fingerprint types.
  EXPECT_EQ(SlotHookUiVerifyPinAnyType(0x0101, 6, 2), 0u);
  EXPECT_EQ(s.uiInfoCodes, std::vector<u32>{1});
  EXPECT_EQ(s.dialogSecondForm, std::vector<u32>{1});
  EXPECT_EQ(s.verifiedPins, std::vector<std::string>{s.dialogPin});
  // An empty PIN, not a missing one.
  s.verifiedPins.clear();
  s.verifiedWithoutPin.clear();
  EXPECT_EQ(SlotHookUiVerifyPinEmpty(0x0101, 1, 0), 0u);
  EXPECT_EQ(s.verifiedPins, std::vector<std::string>{""});
  EXPECT_EQ(s.verifiedWithoutPin, std::vector<bool>{false});
}

TEST_F(SlotHooksAlt, ChangePinVariants) {
  auto& s = standin::Slot();
  EXPECT_EQ(SlotHookUiChangePinEmpty(0x0101, 1), KV_STANDIN_RESULT);
  EXPECT_TRUE(Called("SlotChangePin"));

  s.isInitialPin = 1;
  s.checkWipeAtRelease = true;
  EXPECT_EQ(SlotHookUiChangePinDialog(0x0101, 1), 0u);
  EXPECT_EQ(s.wipedAtRelease, std::vector<bool>{true});
  EXPECT_EQ(s.uiInfoCodes, std::vector<u32>{5});
  EXPECT_EQ(token_->changedNew, "B:" + s.dialogPin);

  const struct {
    u32 typeArg, initial, rv;
    std::vector<u32> codes;
  } cases[] = {
      {2, 1, 0xE0603004u, {}},
      {1, 1, 0, {5}},
      {1 | 0x8000, 1, 0, {6}},
      {1 | 0x8000, 0, 0, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeArg);
    s.uiInfoCodes.clear();
    s.pinBuffers.clear();  // those of the last call are gone with its frame
    s.wipedAtRelease.clear();
    s.isInitialPin = c.initial;
    EXPECT_EQ(SlotHookUiChangePinUser(0x0101, c.typeArg), c.rv);
    EXPECT_EQ(s.uiInfoCodes, c.codes);
    // A change that reached its dialog took the token once.
    EXPECT_EQ(s.wipedAtRelease, std::vector<bool>(c.codes.size(), true));
  }
  EXPECT_EQ(token_->changeType, 1u);
}

TEST_F(SlotHooksAlt, SecureChangePin) {
  auto& s = standin::Slot();
  for (u32 algorithm : {0u, 3u, 8u, 2048u}) {
    EXPECT_EQ(SlotHookUiChangePinSecure(0x0101, algorithm << 16 | 1), 0xE0603004u);
  }
  EXPECT_TRUE(standin::Calls().empty());
  // The session key cannot be made (the memory token's driver offers no
  // random numbers to the slot layer's SlotGenRand): no change.
  EXPECT_EQ(SlotHookUiChangePinSecure(0x0101, 1024u << 16 | 1), 0xE0603001u);
  EXPECT_EQ(s.pinBuffers.size(), 2u);
  EXPECT_EQ(standin::Calls(),
            (std::vector<std::string>{"SlotGetPinInfo", "SlotTokenGetUiInfo", "UiChangePin",
                                      "SlotTokenGet", "SlotTokenRelease"}));
  s.dialogResult = 0xE0603007u;
  EXPECT_EQ(SlotHookUiChangePinSecure(0x0101, 1u << 16 | 2), 0xE0603007u);
}

TEST_F(SlotHooksAlt, VerifyPinWithCache) {
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  ASSERT_EQ(profile->u4PinStateScope, 2u);
  auto& s = standin::Slot();
  const u8 pin[] = "123456";
  auto verify = [&](u32 type, const u8* p, u32 len) {
    return SlotHookVerifyPin(0x0201, 2, type, p, len);
  };

  // Nothing cached: the token verifies and the PIN is cached.
  EXPECT_EQ(verify(1, pin, 6), 0u);
  ASSERT_EQ(token_->verified.size(), 1u);
  EXPECT_EQ(token_->verified[0].second, "B:123456");
  EXPECT_TRUE(Called("SlotPinCacheStore"));

  // A cached block equal to the given PIN's: no token command.
  CachePin(*token_, 16);
  s.decryptedBlock = "B:123456";
  token_->verified.clear();
  EXPECT_EQ(verify(1, pin, 6), 0u);
  EXPECT_TRUE(token_->verified.empty());
  // A different one: the token decides; a wrong PIN clears both caches.
  s.decryptedBlock = "B:654321";
  token_->verifyResult = 0xE06163C2u;
  EXPECT_EQ(verify(1, pin, 6), 0xE06163C2u);
  EXPECT_EQ(token_->verified.size(), 1u);
  EXPECT_EQ(token_->cacheCleared, (std::vector<u32>{1, 6}));

  // Undecryptable and oversized cache records.
  token_->verified.clear();
  CachePin(*token_, 16);
  s.decryptedBlock.clear();
  EXPECT_EQ(verify(1, pin, 6), 0xE060300Du);
  CachePin(*token_, 65);
  EXPECT_EQ(verify(1, pin, 6), 0xE060300Cu);
  EXPECT_TRUE(token_->verified.empty());

  // Without a PIN the caches are cleared; the device PIN has its own command.
  token_->cacheCleared.clear();
  token_->verifyResult = 0;
  EXPECT_EQ(verify(2, nullptr, 0), 0u);
  EXPECT_EQ(token_->cacheCleared, (std::vector<u32>{1, 6}));
  EXPECT_EQ(verify(4, pin, 6), 0xE0603001u);
}

TEST_F(SlotHooksAlt, ConfirmPolicyFollowsTheCache) {
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(LoadConfig(&profile), 0u);
  const BlkProfileTag saved = *profile;
  profile->astConfirmPolicy[3] = {2, 1, 0};
  u32 mode = 9, flag = 9;
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(0x0201, 3, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 2u);
  CachePin(*token_, 16);
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(0x0201, 3, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(0x0201, 4, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, profile->astConfirmPolicy[4].u4Mode);
  *profile = saved;
}

}  // namespace
