// The PKCS#11 and SKF hooks that log in or verify a PIN, on the real slot
// layer reached through the slot function list's binding, a virtual token and
// the headless answerer (a second run: the dialog service itself): the login
// table (with the dialog-trigger PIN of the build profile), the login by PIN
// dialog, and the SKF signature's default and cached PIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HookTokenFixture.h"
#include "KvP11Hooks.h"
#include "KvP11HooksInternal.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"

namespace {

using namespace hooktoken;

constexpr u32 kPinInvalid = 0xA1;
constexpr u32 kNotCached = 0xE060300Du;
// The confirmation policies of the dialog's operation codes (0: login
// without a PIN, 2: the dialog-trigger PIN).
constexpr u32 kPolicyOfOperation0 = 3;
constexpr u32 kPolicyOfOperation2 = 2;
constexpr u32 kAskAlways = 2;

class PinHooks : public HookTokenTest {
 protected:
  void SetUp() override {
    HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    // The dialogs of both operation codes are shown whenever asked for.
    profile_->astConfirmPolicy[kPolicyOfOperation0].u4Mode = kAskAlways;
    profile_->astConfirmPolicy[kPolicyOfOperation2].u4Mode = kAskAlways;
  }
  std::string Trigger() const {
    return std::string(reinterpret_cast<const char*>(profile_->au1DialogPin),
                       profile_->u4DialogPinLen);
  }
  std::string DefaultUserPin() const {
    return std::string(reinterpret_cast<const char*>(profile_->au1DefUserPin),
                       profile_->u4DefUserPinLen);
  }
  u32 Login(u32 slot, u32 isUser, const std::string& pin) {
    return P11HookLogin(slot, handle_, isUser, pin.empty() ? nullptr : P(pin),
                        static_cast<u8>(pin.size()));
  }
  void SetToken(u32 deviceClass, u32 tokenState, u32 flags) {
    Card().deviceClass = deviceClass;
    Card().tokenState = tokenState;
    Card().flags = flags;
  }
  void Restart() {
    ForgetDialogs();
    ClearTokenLog();
    Card().fingerChecks = 0;
  }
};

enum class PinKind { Trigger, TriggerShort, Right, None };
enum class Expect { Verify, PinDialog, Fingerprint, PinInvalid };

struct LoginCase {
  const char* name;
  u32 deviceClass;
  u32 tokenState;
  u32 flags;
  u32 isUser;
  PinKind pin;
  Expect expect;
};

const LoginCase kLoginCases[] = {
    {"Class5TriggerChecksTheFingerprint", 5, 1, 0, 1, PinKind::Trigger, Expect::Fingerprint},
    {"Class5TriggerShortIsVerified", 5, 1, 0, 1, PinKind::TriggerShort, Expect::Verify},
    {"Class5RightPinIsVerified", 5, 1, 0, 1, PinKind::Right, Expect::Verify},
    {"Class5NoPinOpensDialog", 5, 1, 0, 1, PinKind::None, Expect::PinDialog},
    {"Class5NoPinState2", 5, 2, 0, 1, PinKind::None, Expect::PinInvalid},
    {"Class5NoPinState2ProtectedPath", 5, 2, 0x100, 1, PinKind::None, Expect::PinDialog},
    {"Class5SoLogin", 5, 1, 0, 0, PinKind::Right, Expect::Verify},
    {"Class5SoTriggerIsVerifiedAsSo", 5, 1, 0, 0, PinKind::Trigger, Expect::Verify},
    {"OtherTriggerOpensDialog", 1, 1, 0, 1, PinKind::Trigger, Expect::PinDialog},
    {"OtherTriggerShortIsVerified", 1, 1, 0, 1, PinKind::TriggerShort, Expect::Verify},
    {"OtherRightPinIsVerified", 1, 1, 0, 1, PinKind::Right, Expect::Verify},
    {"OtherNoPinOpensDialog", 1, 1, 0, 1, PinKind::None, Expect::PinDialog},
    {"OtherNoPinState2", 1, 2, 0, 1, PinKind::None, Expect::PinInvalid},
    {"OtherSoLogin", 1, 1, 0, 0, PinKind::Right, Expect::Verify},
};

TEST_F(PinHooks, LoginTable) {
  const std::string trigger = Trigger();
  ASSERT_GE(trigger.size(), 2u) << "the build has a dialog-trigger PIN";
  ASSERT_NE(trigger, kUser);
  ASSERT_NE(trigger, kSo);
  // Each PIN dialog is answered with the user PIN; each fingerprint check
  // passes.
  std::string script;
  for (const LoginCase& c : kLoginCases)
    if (c.expect == Expect::PinDialog) script += "pin " + kUser + "\n";
  Script(script);
  Card().fingerResults = {0};
  for (const LoginCase& c : kLoginCases) {
    SCOPED_TRACE(c.name);
    Restart();
    SetToken(c.deviceClass, c.tokenState, c.flags);
    const u32 type = c.isUser ? 1 : 2;
    std::string pin;
    if (c.pin == PinKind::Trigger) pin = trigger;
    if (c.pin == PinKind::TriggerShort) pin = trigger.substr(0, trigger.size() - 1);
    if (c.pin == PinKind::Right) pin = c.isUser ? kUser : kSo;
    const u32 triesBefore = TriesLeft(type);
    const u32 rv = Login(slot_, c.isUser, pin);
    switch (c.expect) {
      case Expect::PinInvalid:
        EXPECT_EQ(rv, kPinInvalid);
        EXPECT_TRUE(NoDialogs());
        EXPECT_TRUE(NoCommands());
        break;
      case Expect::Verify:
        // The PIN as given, of the login's type: the right one logs in, any
        // other costs that PIN one try.
        EXPECT_TRUE(NoDialogs());
        EXPECT_EQ(Commands(kInsVerify), 1u);
        if (c.pin == PinKind::Right) {
          EXPECT_EQ(rv, 0u);
        } else {
          EXPECT_TRUE(IsWrongPin(rv)) << std::hex << rv;
          EXPECT_EQ(TriesLeft(type), triesBefore - 1);
        }
        break;
      case Expect::PinDialog:
        // The trigger PIN itself is never sent: the typed PIN is.
        EXPECT_EQ(rv, 0u);
        ExpectDialogs({1});
        ExpectRequestField(kOffPinType, 1u);
        ExpectRequestField(kOffSecondForm, 0u);
        EXPECT_EQ(Commands(kInsVerify), 1u);
        EXPECT_EQ(Card().fingerChecks, 0u);
        break;
      case Expect::Fingerprint:
        EXPECT_EQ(rv, 0u);
        EXPECT_TRUE(NoDialogs());
        EXPECT_EQ(Commands(kInsVerify), 0u);
        EXPECT_EQ(Card().fingerChecks, 1u);
        break;
    }
  }
}

// The dialogs carry their operation codes: the trigger PIN's (2) and the
// login without a PIN's (0), each under its own confirmation policy.
TEST_F(PinHooks, DialogsCarryTheirOperationCodes) {
  SetToken(1, 1, 0);
  profile_->astConfirmPolicy[kPolicyOfOperation2].u4Mode = 0;
  Script("pin " + kUser + "\n");
  EXPECT_EQ(Login(slot_, 1, Trigger()), 0u);
  EXPECT_TRUE(NoDialogs());
  EXPECT_EQ(Commands(kInsVerify), 0u);
  EXPECT_EQ(Login(slot_, 1, ""), 0u);
  ExpectDialogs({1});

  Restart();
  profile_->astConfirmPolicy[kPolicyOfOperation2].u4Mode = kAskAlways;
  profile_->astConfirmPolicy[kPolicyOfOperation0].u4Mode = 0;
  EXPECT_EQ(Login(slot_, 1, ""), 0u);
  EXPECT_TRUE(NoDialogs());
  EXPECT_EQ(Commands(kInsVerify), 0u);
}

TEST_F(PinHooks, LoginAnswersTheSlotLayer) {
  // No token information: its failure, nothing sent.
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  const u32 noToken = SlotGetTokenInfo(EmptySlotHandle() & 0xFF, &info);
  ASSERT_NE(noToken, 0u);
  EXPECT_EQ(Login(EmptySlotHandle() & 0xFF, 1, kUser), noToken);
  EXPECT_TRUE(NoCommands());
  // The token's answer to a wrong PIN; the dialog's cancel.
  SetToken(1, 1, 0);
  EXPECT_EQ(Login(slot_, 1, "11223344"), 0xE06163C0u | (kUserTries - 1));
  Script("cancel\n");
  EXPECT_EQ(Login(slot_, 1, ""), kCancelled);
}

TEST_F(PinHooks, StandardLoginHasNoDeviceClassRule) {
  SetToken(5, 1, 0);
  Card().fingerResults = {0};
  Script("pin " + kUser + "\n");
  EXPECT_EQ(P11LoginStandard(slot_, handle_, 1, P(Trigger()), static_cast<u8>(Trigger().size())),
            0u);
  ExpectDialogs({1});
  ExpectRequestField(kOffPinType, 1u);
  EXPECT_EQ(Card().fingerChecks, 0u);
  EXPECT_EQ(Commands(kInsVerify), 1u);
}

// The login without a PIN decides by the token's state word and flags alone;
// device class 5 changes nothing here.
TEST_F(PinHooks, PinDialogLoginByTokenState) {
  struct Case {
    u32 deviceClass, tokenState, flags;
    bool dialog;
  };
  const Case cases[] = {{1, 1, 0, true},       {1, 2, 0, false},     {1, 2, 0x100, true},
                        {1, 2, 0x80000, false}, {5, 2, 0, false},     {5, 3, 0, true},
                        {1, 0, 0x100, true}};
  std::string script;
  for (const Case& c : cases)
    if (c.dialog) script += "pin " + kUser + "\n";
  Script(script + "cancel\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.deviceClass << "/" << c.tokenState << "/" << c.flags);
    Restart();
    SetToken(c.deviceClass, c.tokenState, c.flags);
    EXPECT_EQ(P11LoginPinDialog(slot_, handle_), c.dialog ? 0u : kPinInvalid);
    ExpectDialogs(c.dialog ? std::vector<u32>{1} : std::vector<u32>{});
    EXPECT_EQ(Commands(kInsVerify), c.dialog ? 1u : 0u);
  }
  // Its own read of the token information: a failure is answered, no dialog.
  Restart();
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  const u32 noToken = SlotGetTokenInfo(EmptySlotHandle() & 0xFF, &info);
  ASSERT_NE(noToken, 0u);
  EXPECT_EQ(P11LoginPinDialog(EmptySlotHandle() & 0xFF, handle_), noToken);
  EXPECT_TRUE(NoDialogs());
  SetToken(1, 1, 0);
  EXPECT_EQ(P11LoginPinDialog(slot_, handle_), kCancelled);
}

TEST_F(PinHooks, BothSkfSigningEntriesVerifyTheInitialPin) {
  const std::string pin = DefaultUserPin();
  ASSERT_FALSE(pin.empty());
  // The SO's unblock sets the default PIN, initial again.
  ASSERT_EQ(SlotUnblockPin(handle_, P(kSo), L(kSo), P(pin), L(pin)), 0u);
  ASSERT_EQ(IsInitial(1), 1u);
  ClearTokenLog();
  for (PfnSkfSignPin entry : {g_stProfileHooks.stSkf.pfnSkfHookSignDataPin,
                              g_stProfileHooks.stSkf.pfnSkfHookSignHashPin}) {
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(slot_, handle_, 0x00040000u | handle_, 2, 0x80000006, 9), 0u);
  }
  EXPECT_EQ(Commands(kInsVerify), 2u);
  EXPECT_EQ(TriesLeft(), kUserTries);
  // A wrong default PIN stops the signature with the token's answer.
  ASSERT_EQ(SlotUnblockPin(handle_, P(kSo), L(kSo), P(kUser), L(kUser)), 0u);
  ASSERT_NE(pin, kUser);
  EXPECT_EQ(SkfHookAutoVerifyPin(slot_, handle_, 0x00040000u | handle_, 2, 0, 9),
            0xE06163C0u | (kUserTries - 1));
  EXPECT_TRUE(NoDialogs());
}

TEST_F(PinHooks, ChangedSkfPinIsNeverSent) {
  const std::string other = "654321";
  ASSERT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(other), L(other)), 0u);
  ASSERT_EQ(IsInitial(1), 0u);
  ClearTokenLog();
  EXPECT_EQ(SkfHookAutoVerifyPin(slot_, handle_, 0x00040000u | handle_, 2, 0, 9), 0u);
  EXPECT_EQ(Commands(kInsVerify), 0u);
  EXPECT_EQ(TriesLeft(), kUserTries);
  // PIN information that cannot be read stops the signature with its
  // failure; nothing is sent.
  const u32 noInfo = SlotGetPinInfo(EmptySlotHandle(), 1, nullptr, nullptr, nullptr);
  ASSERT_NE(noInfo, 0u);
  ClearTokenLog();
  EXPECT_EQ(SkfHookAutoVerifyPin(EmptySlotHandle() & 0xFF, EmptySlotHandle(), 0, 2, 0, 9),
            noInfo);
  EXPECT_TRUE(NoCommands());
}

TEST_F(PinHooks, SkfCachedPinIsTheUserPinOfTheHandle) {
  EXPECT_EQ(SkfHookCachePinVerify(slot_, handle_, 8), kNotCached);
  ASSERT_EQ(Verify(1, kUser), 0u);
  EXPECT_EQ(SkfHookCachePinVerify(slot_, handle_, 8), 0u);
  // A wrong PIN leaves nothing cached.
  EXPECT_TRUE(IsWrongPin(Verify(1, "11223344")));
  EXPECT_EQ(SkfHookCachePinVerify(slot_, handle_, 8), kNotCached);
  EXPECT_TRUE(NoDialogs());
}

}  // namespace
