// This build's slot hooks on the real slot layer, a virtual token and the
// headless answerer (a second run: the dialog service itself): the
// confirmation policy, the dialog-driven PIN entry and change, the signature
// length, the pre-check and the dialog switch. The wiping of PIN answers
// before the token is given back has its own suite (test_KvSlotHooksWipe).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HookTokenFixture.h"
#include "KvProfileHooks.h"
#include "KvSlotHooks.h"
#include "KvSlotHooksInternal.h"

namespace {

using namespace hooktoken;

constexpr u32 kWrongFinger = 0xE06163CFu;

class SlotHooks : public HookTokenTest {};

struct Policy {
  u32 mode, flag, extra;
  bool operator==(const Policy& o) const {
    return mode == o.mode && flag == o.flag && extra == o.extra;
  }
};

Policy Ask(u32 slot, u32 op) {
  Policy p{77, 88, 99};
  EXPECT_EQ(SlotHookGetConfirmPolicy(slot, op, &p.mode, &p.flag, &p.extra), 0u);
  return p;
}

TEST_F(SlotHooks, ConfirmPolicyTable) {
  for (u32 i = 0; i < KV_PROFILE_CONFIRM_POLICIES; ++i) {
    profile_->astConfirmPolicy[i] = {100 + i, 200 + i, 300 + i};
  }
  Card().tokenState = 2u;
  const Policy expected[] = {
      {103, 203, 1},   {101, 201, 301}, {102, 202, 302}, {103, 203, 303},
      {104, 204, 304}, {105, 205, 305}, {100, 200, 300}, {1, 0, 0},
      {106, 206, 306}, {77, 88, 0},     {77, 88, 0},
  };
  for (u32 op = 0; op < 11; ++op) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(Ask(handle_, op) == expected[op]);
  }
  // Without a place for the third value the others are still written.
  u32 mode = 0, flag = 0;
  EXPECT_EQ(SlotHookGetConfirmPolicy(handle_, 4, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 104u);
  EXPECT_EQ(flag, 204u);
  // The policy asks nobody and sends no PIN.
  EXPECT_TRUE(NoDialogs());
  EXPECT_EQ(Commands(kInsVerify), 0u);
}

TEST_F(SlotHooks, ConfirmPolicyPromotesOnTokenState2) {
  for (u32 i = 0; i < KV_PROFILE_CONFIRM_POLICIES; ++i) profile_->astConfirmPolicy[i] = {0, 1, 0};
  for (u32 state : {0u, 1u, 2u, 3u}) {
    Card().tokenState = state;
    for (u32 op = 0; op <= 8; ++op) {
      SCOPED_TRACE(testing::Message() << "state " << state << " op " << op);
      const bool promoted = state == 2 && (op == 1 || op == 5 || op == 6);
      const u32 mode = op == 7 ? 1 : (promoted ? 1 : 0);
      EXPECT_EQ(Ask(handle_, op).mode, mode);
    }
  }
  // A mode that is not 0 stays as it is.
  profile_->astConfirmPolicy[1].u4Mode = 2;
  Card().tokenState = 2u;
  EXPECT_EQ(Ask(handle_, 1).mode, 2u);
}

TEST_F(SlotHooks, ConfirmPolicyReadsTokenBySlotId) {
  // A container handle: the slot id is its low byte.
  EXPECT_EQ(Ask(0x00070000u | handle_, 2).mode, profile_->astConfirmPolicy[2].u4Mode);
  EXPECT_EQ(TokenInfoSlotList(), std::vector<u32>{slot_});
}

u32 FailingLoader(BlkProfileTag** pp) {
  *pp = nullptr;
  return 0xE0600017u;
}

TEST_F(SlotHooks, ConfirmPolicyWithoutProfileOrTokenInfoAppliesNone) {
  const Policy preset{77, 88, 99};
  for (u32 op : {0u, 1u, 7u, 9u}) {
    SCOPED_TRACE(op);
    for (PfnLoadConfig loader : {static_cast<PfnLoadConfig>(nullptr), FailingLoader}) {
      Policy p = preset;
      EXPECT_EQ(SlotHookGetConfirmPolicyWith(loader, handle_, op, &p.mode, &p.flag, &p.extra),
                0u);
      EXPECT_TRUE(p == preset);
    }
    // A slot without a token has no token information.
    EXPECT_TRUE(Ask(EmptySlotHandle(), op) == preset);
  }
}

TEST_F(SlotHooks, ConfirmPolicy2) {
  u32 value = 9;
  EXPECT_EQ(SlotHookConfirmPolicy2(handle_, 1, &value), 0u);
  EXPECT_EQ(value, profile_->u4PinStateScope);
  EXPECT_EQ(SlotHookConfirmPolicy2(handle_, 3, &value), 0u);
  EXPECT_EQ(value, 0u);
}

TEST_F(SlotHooks, FingerprintTypesWithoutPromptLimitAskTheTokenOnce) {
  ASSERT_EQ(profile_->u4PinPromptLimit, 0u);  // this build
  auto& s = Card();
  for (u32 type : {6u, 7u}) {
    SCOPED_TRACE(type);
    // A wrong finger is the answer, never a success nobody asked for.
    s.fingerChecks = 0;
    s.fingerResults = {kWrongFinger, 0};
    EXPECT_EQ(SlotHookUiVerifyPin(handle_, type, 2), kWrongFinger);
    EXPECT_EQ(s.fingerChecks, 1u);

    s.fingerChecks = 0;
    s.fingerResults = {0};
    EXPECT_EQ(SlotHookUiVerifyPin(handle_, type, 2), 0u);
    EXPECT_EQ(s.fingerChecks, 1u);
  }
  // The token checks the finger by itself: no dialog, no PIN sent.
  EXPECT_TRUE(NoDialogs());
  EXPECT_EQ(Commands(kInsVerify), 0u);
}

TEST_F(SlotHooks, FingerprintTypesRetryWhileTriesLeft) {
  profile_->u4PinPromptLimit = 3;
  auto& s = Card();
  s.fingerResults = {kWrongFinger, kWrongFinger, 0};
  EXPECT_EQ(SlotHookUiVerifyPin(handle_, 6, 0), 0u);
  EXPECT_EQ(s.fingerChecks, 3u);

  s.fingerChecks = 0;
  s.fingerResults = {kWrongFinger};
  EXPECT_EQ(SlotHookUiVerifyPin(handle_, 7, 0), kWrongFinger);
  EXPECT_EQ(s.fingerChecks, 3u);  // the limit

  s.fingerChecks = 0;
  s.fingerTries = 0;
  EXPECT_EQ(SlotHookUiVerifyPin(handle_, 7, 0), kWrongFinger);
  EXPECT_EQ(s.fingerChecks, 1u);

  // Without the token nothing is verified: the slot layer's failure passes.
  BlkTokenObjTag* none = nullptr;
  const u32 noToken = SlotTokenGet(EmptySlotHandle() & 0xFF, &none);
  ASSERT_NE(noToken, 0u);
  s.fingerChecks = 0;
  EXPECT_EQ(SlotHookUiVerifyPin(EmptySlotHandle(), 6, 0), noToken);
  EXPECT_EQ(s.fingerChecks, 0u);
  EXPECT_TRUE(NoDialogs());
}

TEST_F(SlotHooks, PinDialogThenVerification) {
  // The answerer takes the script's lines in order across the calls.
  Script("pin 00000000\npin " + kSo + "\npin " + kSo + "\npin " + kSo + "\n");
  // A wrong PIN typed: the token's answer, one try less.
  EXPECT_EQ(SlotHookUiVerifyPin(handle_, 1, 2), 0xE06163C0u | (kUserTries - 1));
  ExpectDialogs({1}, 1, true);
  ExpectRequestField(kOffSecondForm, 1u);  // mode 2
  ExpectRequestField(kOffPinType, 1u);
  EXPECT_EQ(Commands(kInsVerify), 1u);
  EXPECT_EQ(TriesLeft(), kUserTries - 1);

  // The SO PIN in the first form for every other mode; the right PIN passes.
  for (u32 mode : {0u, 1u, 3u}) {
    SCOPED_TRACE(mode);
    ForgetDialogs();
    EXPECT_EQ(SlotHookUiVerifyPin(handle_, 2, mode), 0u);
    ExpectDialogs({1}, 2);
    ExpectRequestField(kOffSecondForm, 0u);
    ExpectRequestField(kOffPinType, 2u);
  }
  EXPECT_EQ(Commands(kInsVerify), 4u);
}

TEST_F(SlotHooks, PinDialogCancelAndFailures) {
  Script("cancel\n");
  EXPECT_EQ(SlotHookUiVerifyPin(handle_, 1, 0), kCancelled);
  ExpectDialogs({1});
  EXPECT_EQ(Commands(kInsVerify), 0u);
  EXPECT_EQ(TriesLeft(), kUserTries);
  // Without the token's dialog information no dialog is shown: the slot
  // layer's failure passes.
  BlkUiReqInfoTag info{};
  const u32 noInfo = SlotTokenGetUiInfo(EmptySlotHandle() & 0xFF, 1, 1, &info);
  ASSERT_NE(noInfo, 0u);
  ForgetDialogs();
  EXPECT_EQ(SlotHookUiVerifyPin(EmptySlotHandle(), 1, 0), noInfo);
  EXPECT_TRUE(NoDialogs());
}

TEST_F(SlotHooks, ChangePinDialogByInitialState) {
  const std::string user2 = "246810", user3 = "135791", so2 = "11223344";
  // The user PIN is still the one the application was made with: the
  // initial-PIN dialog.
  ASSERT_EQ(IsInitial(1), 1u);
  Script("change " + kUser + " " + user2 + "\nchange " + user2 + " " + user3 + "\nchange " +
         kSo + " " + so2 + "\n");
  EXPECT_EQ(SlotHookUiChangePin(handle_, 1), 0u);
  ExpectDialogs({6});
  ExpectRequestField(kOffBody, 1u);
  EXPECT_EQ(Commands(kInsChangePin), 1u);
  EXPECT_EQ(IsInitial(1), 0u);
  // Changed once, the ordinary dialog.
  ForgetDialogs();
  EXPECT_EQ(SlotHookUiChangePin(handle_, 1), 0u);
  ExpectDialogs({5});
  EXPECT_EQ(Verify(1, user3), 0u);
  // The SO PIN, initial too, always has the ordinary dialog.
  ASSERT_EQ(IsInitial(2), 1u);
  ForgetDialogs();
  EXPECT_EQ(SlotHookUiChangePin(handle_, 2), 0u);
  ExpectDialogs({5}, 2);
  ExpectRequestField(kOffBody, 2u);
  EXPECT_EQ(Verify(2, so2), 0u);
  EXPECT_EQ(Commands(kInsChangePin), 3u);
}

TEST_F(SlotHooks, ChangePinFailuresPassThrough) {
  Script("cancel\nchange 00000000 246810\n");
  // A cancelled dialog changes nothing.
  EXPECT_EQ(SlotHookUiChangePin(handle_, 1), kCancelled);
  EXPECT_EQ(Commands(kInsChangePin), 0u);
  // Without the PIN's information no dialog is shown.
  ForgetDialogs();
  EXPECT_EQ(SlotHookUiChangePin(handle_, 3), kBadArgument);
  EXPECT_TRUE(NoDialogs());
  // A wrong old PIN: the token's answer, the PIN as it was.
  EXPECT_EQ(SlotHookUiChangePin(handle_, 1), 0xE06163C0u | (kUserTries - 1));
  ExpectDialogs({6});
  EXPECT_EQ(Commands(kInsChangePin), 1u);
  EXPECT_EQ(Verify(1, kUser), 0u);
  EXPECT_EQ(IsInitial(1), 1u);
}

TEST_F(SlotHooks, SignLengthPreCheckAndInitFlags) {
  const struct {
    u32 type, bits, length;
  } cases[] = {{2, 256, 64}, {1, 2048, 256}, {1, 1024, 128}, {3, 256, 32}};
  for (const auto& c : cases) {
    u32 length = 0;
    EXPECT_EQ(SlotHookSignLength(handle_, c.type, c.bits, 0, &length), 0u);
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(SlotHookPreCheck(), 0u);
  EXPECT_EQ(SlotHookPreCheck(1u, 2u, 3u, "x"), 0u);
  u32 noUi = 1;
  EXPECT_EQ(SlotHookInitFlags(&noUi), 0u);
  EXPECT_EQ(noUi, 0u);
  EXPECT_TRUE(NoCommands());
  EXPECT_TRUE(NoDialogs());
}

}  // namespace
