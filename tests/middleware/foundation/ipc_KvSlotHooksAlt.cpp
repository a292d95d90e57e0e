// Alternative slot hook bodies that other builds' tables may hold, on the
// real slot layer, a virtual token and the headless answerer (a second run:
// the dialog service itself).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HookTokenFixture.h"
#include "KvProfile.h"
#include "KvSlotHooks.h"
#include "SlotServices.h"

namespace {

using namespace hooktoken;

class SlotHooksAlt : public HookTokenTest {
 protected:
  u32 App() const { return (handle_ >> 8) & 0xFF; }
  // Puts a cipher record of the length into the cache place of the PIN type
  // (1: user PIN, 6: fingerprint).
  void PutCachedRecord(u32 cipherLen, u32 type = 1, u8 fill = 0xC5) {
    BlkTokenObjTag* token = nullptr;
    ASSERT_EQ(SlotTokenGet(slot_, &token), 0u);
    u8 record[72] = {};
    std::memcpy(record, &cipherLen, 4);
    std::memset(record + 4, fill, cipherLen < 64 ? cipherLen : 64);
    const u32 rv = kvslot::CosCall<PFN_CosPinCacheSet>(
        token->stCosFunList, COS_FUN_INDEX_CosPinCacheSet, slot_, App(), type,
        static_cast<const u8*>(record));
    SlotTokenRelease(token);
    ASSERT_EQ(rv, 0u);
  }
  // Puts a 16-byte user PIN record that the cache key does not decipher
  // (blocks of any bytes decipher with good padding about once in 256).
  void PutUndecipherableRecord() {
    for (u32 fill = 0xC5; fill < 0x1C5; ++fill) {
      u8 cipher[16], plain[16];
      std::memset(cipher, static_cast<int>(fill & 0xFF), sizeof cipher);
      u32 length = sizeof plain;
      if (SlotPinCacheDecrypt(slot_, cipher, sizeof cipher, plain, &length) != 0) {
        PutCachedRecord(sizeof cipher, 1, static_cast<u8>(fill));
        return;
      }
    }
    FAIL() << "every record deciphered";
  }
};

TEST_F(SlotHooksAlt, PreCheckAndParameter2) {
  EXPECT_EQ(SlotHookPreCheckRemote(1u, 2u), 0u);  // never a remote session here
  u8 buffer[8];
  u32 len = sizeof buffer;
  // The slot layer's own parameter 2: no hash object carries that handle.
  EXPECT_EQ(SlotHookGetParam2(slot_, buffer, &len), 0xE0603005u);
  EXPECT_TRUE(NoDialogs());
}

TEST_F(SlotHooksAlt, VerifyPinVariants) {
  Script("pin " + kUser + "\npin " + kUser + "\n");
  // The dialog for any type, also the fingerprint types; the fingerprint
  // itself is checked by the token.
  Card().fingerResults = {0};
  EXPECT_EQ(SlotHookUiVerifyPinAnyType(handle_, 6, 2), 0u);
  ExpectDialogs({1}, 6, true);
  ExpectRequestField(kOffSecondForm, 1u);
  ExpectRequestField(kOffPinType, 6u);
  EXPECT_EQ(Card().fingerChecks, 1u);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  // The user PIN typed reaches the token.
  ForgetDialogs();
  EXPECT_EQ(SlotHookUiVerifyPinAnyType(handle_, 1, 0), 0u);
  EXPECT_EQ(Commands(kInsVerify), 1u);
  ASSERT_NE(CachedLength(1), 0u);

  // An empty PIN, not a missing one: a token that takes no PIN by itself
  // refuses it with no command, and the cached PIN stays (a missing PIN
  // would forget it).
  ClearTokenLog();
  EXPECT_EQ(SlotHookUiVerifyPinEmpty(handle_, 1, 0), kBadArgument);
  EXPECT_TRUE(NoCommands());
  EXPECT_NE(CachedLength(1), 0u);
  ExpectDialogs({1});
}

TEST_F(SlotHooksAlt, ChangePinVariants) {
  const std::string user2 = "246810", user3 = "135791";
  // Empty PINs: refused by a token that takes no PIN by itself.
  EXPECT_EQ(SlotHookUiChangePinEmpty(handle_, 1), kBadArgument);
  EXPECT_TRUE(NoCommands());

  // The user PIN only; the initial-PIN dialog when asked for and the PIN is
  // initial (the SO's unblock makes it so again).
  const struct {
    u32 typeArg;
    bool unblockFirst;
    std::string from, to;
    u32 rv;
    std::vector<u32> codes;
  } cases[] = {
      {2, false, "", "", kBadArgument, {}},
      {1, true, user3, user2, 0, {5}},
      {1 | 0x8000, true, user3, user2, 0, {6}},
      {1 | 0x8000, false, user2, user3, 0, {5}},
  };
  // The answerer takes the script's lines in order across the calls.
  std::string script = "change " + kUser + " " + user2 + "\n";
  for (const auto& c : cases) {
    if (!c.codes.empty()) script += "change " + c.from + " " + c.to + "\n";
  }
  Script(script);

  // The ordinary dialog, also for a PIN still initial.
  ASSERT_EQ(IsInitial(1), 1u);
  EXPECT_EQ(SlotHookUiChangePinDialog(handle_, 1), 0u);
  ExpectDialogs({5});
  EXPECT_EQ(Verify(1, user2), 0u);
  EXPECT_EQ(IsInitial(1), 0u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.typeArg);
    if (c.unblockFirst) {
      ASSERT_EQ(SlotUnblockPin(handle_, P(kSo), L(kSo), P(c.from), L(c.from)), 0u);
      ASSERT_EQ(IsInitial(1), 1u);
    }
    ForgetDialogs();
    ClearTokenLog();
    EXPECT_EQ(SlotHookUiChangePinUser(handle_, c.typeArg), c.rv);
    ExpectDialogs(c.codes);
    EXPECT_EQ(Commands(kInsChangePin), c.codes.size());
    if (c.rv == 0) {
      EXPECT_EQ(Verify(1, c.to), 0u);
    }
  }
}

TEST_F(SlotHooksAlt, SecureChangePin) {
  for (u32 algorithm : {0u, 3u, 8u, 2048u}) {
    EXPECT_EQ(SlotHookUiChangePinSecure(handle_, algorithm << 16 | 1), kBadArgument);
  }
  EXPECT_TRUE(NoDialogs());
  EXPECT_TRUE(NoCommands());
  // The new PIN travels enciphered under a fresh session key that the token
  // keeps at the device level: the key is installed (F7), the token runs the
  // encryption in its steps, the key is closed, and the user PIN becomes the
  // cipher (the old one no longer verifies).
  Script("change " + kUser + " 246810\ncancel\n");
  EXPECT_EQ(SlotHookUiChangePinSecure(handle_, 1024u << 16 | 1), 0u);
  ExpectDialogs({6});
  EXPECT_EQ(Commands(kInsChangePin), 1u);
  EXPECT_EQ(Commands(0xA4), 1u) << "the encryption started";
  EXPECT_EQ(Commands(0xAA), 1u) << "the encryption's last step";
  EXPECT_EQ(Commands(0xC4), 1u) << "the session key closed";
  EXPECT_NE(Verify(1, kUser), 0u);
  ClearTokenLog();
  EXPECT_EQ(SlotHookUiChangePinSecure(handle_, 1u << 16 | 2), kCancelled);
  EXPECT_EQ(Commands(kInsChangePin), 0u);
}

TEST_F(SlotHooksAlt, VerifyPinWithCache) {
  ASSERT_EQ(profile_->u4PinStateScope, 2u);
  const std::string other = "654321";
  auto verify = [&](u32 type, const std::string* pin) {
    return SlotHookVerifyPin(handle_, App(), type, pin ? P(*pin) : nullptr, pin ? L(*pin) : 0);
  };

  // Nothing cached: the token verifies and the PIN is cached.
  EXPECT_EQ(verify(1, &kUser), 0u);
  EXPECT_EQ(Commands(kInsVerify), 1u);
  EXPECT_NE(CachedLength(1), 0u);

  // The cached block equals the given PIN's: no token command.
  ClearTokenLog();
  EXPECT_EQ(verify(1, &kUser), 0u);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  // A different one: the token decides; a wrong PIN clears both caches.
  PutCachedRecord(16, 6);
  ASSERT_NE(CachedLength(6), 0u);
  EXPECT_EQ(verify(1, &other), 0xE06163C0u | (kUserTries - 1));
  EXPECT_EQ(Commands(kInsVerify), 1u);
  EXPECT_EQ(CachedLength(1), 0u);
  EXPECT_EQ(CachedLength(6), 0u);

  // A record that does not decipher: refused, and nothing sent.
  ClearTokenLog();
  PutUndecipherableRecord();
  EXPECT_EQ(verify(1, &kUser), 0xE060300Du);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  // A record over 64 bytes never leaves the shared state as a cached PIN:
  // the token decides, and the right PIN is cached anew.
  PutCachedRecord(65);
  EXPECT_EQ(verify(1, &kUser), 0u);
  EXPECT_EQ(Commands(kInsVerify), 1u);
  EXPECT_NE(CachedLength(1), 0u);
  EXPECT_LE(CachedLength(1), 64u);

  // Without a PIN the caches are cleared. A PIN of no bytes makes no PIN
  // key on a token without a PIN pad: nothing is sent, no try is lost.
  PutCachedRecord(16, 6);
  ASSERT_NE(CachedLength(1), 0u);
  ASSERT_NE(CachedLength(6), 0u);
  const u32 soTries = TriesLeft(2);
  ClearTokenLog();
  EXPECT_EQ(verify(2, nullptr), 0xE0600003u);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  EXPECT_EQ(TriesLeft(2), soTries);
  EXPECT_EQ(CachedLength(1), 0u);
  EXPECT_EQ(CachedLength(6), 0u);
  // The device PIN has its own command, the device authentication (80 10)
  // with the PIN's block, and the token's answer passes.
  ClearTokenLog();
  const u32 rv = verify(4, &kUser);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  ASSERT_EQ(Commands(kInsDevAuth), 1u);
  for (const auto& command : bench_.CommandLog(device_)) {
    if (command.ins != kInsDevAuth) continue;
    EXPECT_EQ(command.cla, 0x80u);
    EXPECT_EQ(command.lc, L(kUser));
    EXPECT_NE(command.sw, 0x9000u);
    EXPECT_EQ(rv, 0xE0610000u | command.sw);
  }
}

TEST_F(SlotHooksAlt, ConfirmPolicyFollowsTheCache) {
  profile_->astConfirmPolicy[3] = {2, 1, 0};
  u32 mode = 9, flag = 9;
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(handle_, 3, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 2u);
  ASSERT_EQ(Verify(1, kUser), 0u);
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(handle_, 3, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(SlotHookGetConfirmPolicyCached(handle_, 4, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, profile_->astConfirmPolicy[4].u4Mode);
  EXPECT_TRUE(NoDialogs());
}

}  // namespace
