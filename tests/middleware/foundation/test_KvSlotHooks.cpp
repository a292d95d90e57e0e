// This build's slot hooks: the confirmation policy, the dialog-driven PIN
// entry and change, the signature length, the pre-check and the dialog
// switch, against scripted stand-ins of the slot layer and the dialogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KvProfileHooks.h"
#include "KvSlotHooks.h"
#include "KvSlotHooksInternal.h"
#include "StandInRecorder.h"
#include "StandInSlot.h"
#include "StandInToken.h"

namespace {

constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kWrongFinger = 0xE06163CFu;

// The pointer leads to the record that the hooks read themselves, which is why a test can change a
// policy through it and see the hook follow.
BlkProfileTag* TheProfile() {
  BlkProfileTag* p = nullptr;
  EXPECT_EQ(LoadConfig(&p), 0u);
  return p;
}

class SlotHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ResetSlot();
    profile_ = TheProfile();
    saved_ = *profile_;
  }
  void TearDown() override {
    *profile_ = saved_;
    EXPECT_EQ(standin::Slot().held, 0) << "a token was not given back";
  }
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_;
};

struct Policy {
  u32 mode, flag, extra;
  bool operator==(const Policy& o) const {
    return mode == o.mode && flag == o.flag && extra == o.extra;
  }
};

// The odd presets 77, 88 and 99 make a value that the hook leaves alone distinguishable from one
// that it writes.
Policy Ask(u32 slot, u32 op) {
  Policy p{77, 88, 99};
  EXPECT_EQ(SlotHookGetConfirmPolicy(slot, op, &p.mode, &p.flag, &p.extra), 0u);
  return p;
}

TEST_F(SlotHooks, ConfirmPolicyTable) {
  standin::Slot().token = standin::ScriptedToken();
  for (u32 i = 0; i < KV_PROFILE_CONFIRM_POLICIES; ++i) {
    // Each field carries its row number, so a result names its row: 204 is the flag of row 4.
    profile_->astConfirmPolicy[i] = {100 + i, 200 + i, 300 + i};
  }
  standin::Slot().tokenInfo.u4TokenState = 2;
  // Operations 1 to 5 use the row of the same number, 6 uses row 0 and 8 uses row 6. Operation 0
  // takes mode and flag from row 3 but a fixed third value of 1, and 7 is fixed at 1, 0, 0 without
  // a row. For 9 and 10 just the third value is written, as 0. Token state 2 changes nothing here
  // because no mode in the table is 0.
  const Policy expected[] = {
      {103, 203, 1},   {101, 201, 301}, {102, 202, 302}, {103, 203, 303},
      {104, 204, 304}, {105, 205, 305}, {100, 200, 300}, {1, 0, 0},
      {106, 206, 306}, {77, 88, 0},     {77, 88, 0},
  };
  for (u32 op = 0; op < 11; ++op) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(Ask(1, op) == expected[op]);
  }
  // Without a place for the third value the others are still written.
  u32 mode = 0, flag = 0;
  EXPECT_EQ(SlotHookGetConfirmPolicy(1, 4, &mode, &flag, nullptr), 0u);
  EXPECT_EQ(mode, 104u);
  EXPECT_EQ(flag, 204u);
}

TEST_F(SlotHooks, ConfirmPolicyPromotesOnTokenState2) {
  standin::Slot().token = standin::ScriptedToken();
  for (u32 i = 0; i < KV_PROFILE_CONFIRM_POLICIES; ++i) profile_->astConfirmPolicy[i] = {0, 1, 0};
  for (u32 state : {0u, 1u, 2u, 3u}) {
    standin::Slot().tokenInfo.u4TokenState = state;
    for (u32 op = 0; op <= 8; ++op) {
      SCOPED_TRACE(testing::Message() << "state " << state << " op " << op);
      // In token state 2 a mode of 0 becomes 1 for operations 1, 5 and 6. Operation 7 gives 1 in
      // every state, so it is kept apart from the promotion.
      const bool promoted = state == 2 && (op == 1 || op == 5 || op == 6);
      const u32 mode = op == 7 ? 1 : (promoted ? 1 : 0);
      EXPECT_EQ(Ask(1, op).mode, mode);
    }
  }
  // A mode that is not 0 stays as it is.
  profile_->astConfirmPolicy[1].u4Mode = 2;
  standin::Slot().tokenInfo.u4TokenState = 2;
  EXPECT_EQ(Ask(1, 1).mode, 2u);
}

TEST_F(SlotHooks, ConfirmPolicyReadsTokenBySlotId) {
  standin::Slot().token = standin::ScriptedToken();
  EXPECT_EQ(Ask(0x00070305u, 2).mode, profile_->astConfirmPolicy[2].u4Mode);
  // The token is asked once, under 5, the low byte of 0x00070305, and not under the whole value.
  EXPECT_EQ(standin::Slot().tokenInfoSlots, std::vector<u32>{5});
}

u32 FailingLoader(BlkProfileTag** pp) {
  *pp = nullptr;
  return 0xE0600017u;
}

TEST_F(SlotHooks, ConfirmPolicyWithoutProfileOrTokenInfoAppliesNone) {
  const Policy preset{77, 88, 99};
  // Operations 7 and 9 matter here: they normally write constants without using a profile row, yet
  // on these failures even those are left out. The hook still returns 0, so the caller keeps its
  // own presets.
  for (u32 op : {0u, 1u, 7u, 9u}) {
    SCOPED_TRACE(op);
    // The cast gives both list elements the same pointer type, which the loop needs to deduce one.
    for (PfnLoadConfig loader : {static_cast<PfnLoadConfig>(nullptr), FailingLoader}) {
      Policy p = preset;
      EXPECT_EQ(SlotHookGetConfirmPolicyWith(loader, 1, op, &p.mode, &p.flag, &p.extra), 0u);
      EXPECT_TRUE(p == preset);
    }
    standin::Slot().tokenInfoResult = 0xE0603000u;
    EXPECT_TRUE(Ask(1, op) == preset);
    standin::Slot().tokenInfoResult = 0;
  }
}

// The second argument 1 yields the profile's u4PinStateScope and 3 yields 0; the preset 9 shows
// that the 0 is really written.
TEST_F(SlotHooks, ConfirmPolicy2) {
  u32 value = 9;
  EXPECT_EQ(SlotHookConfirmPolicy2(1, 1, &value), 0u);
  EXPECT_EQ(value, profile_->u4PinStateScope);
  EXPECT_EQ(SlotHookConfirmPolicy2(1, 3, &value), 0u);
  EXPECT_EQ(value, 0u);
}

TEST_F(SlotHooks, FingerprintTypesWithoutPromptLimitAskTheTokenOnce) {
  standin::UseMemToken();
  ASSERT_EQ(profile_->u4PinPromptLimit, 0u);  // this build
  auto& s = standin::Slot();
  for (u32 type : {6u, 7u}) {
    SCOPED_TRACE(type);
    // A wrong finger is the answer, never a success nobody asked for.
    s.verifiedWithoutPin.clear();
    // The success queued behind the wrong finger is bait: a second attempt would return 0 instead
    // of kWrongFinger.
    s.verifyResults = {kWrongFinger, 0};
    EXPECT_EQ(SlotHookUiVerifyPin(0x0201, type, 2), kWrongFinger);
    EXPECT_EQ(s.verifiedWithoutPin, (std::vector<bool>{true}));

    standin::Reset();
    s.verifiedWithoutPin.clear();
    EXPECT_EQ(SlotHookUiVerifyPin(0x0201, type, 2), 0u);
    // The order matters: the token is taken before the verification and released after it, with no
    // dialog call between.
    EXPECT_EQ(standin::Calls(), (std::vector<std::string>{"SlotTokenGet", "SlotVerifyPin",
                                                          "SlotTokenRelease"}));
    EXPECT_EQ(s.verifiedWithoutPin, (std::vector<bool>{true}));
  }
}

TEST_F(SlotHooks, FingerprintTypesRetryWhileTriesLeft) {
  standin::UseMemToken();
  profile_->u4PinPromptLimit = 3;
  auto& s = standin::Slot();
  s.verifyResults = {kWrongFinger, kWrongFinger, 0};
  EXPECT_EQ(SlotHookUiVerifyPin(0x0201, 6, 0), 0u);
  EXPECT_EQ(s.verifiedWithoutPin, (std::vector<bool>{true, true, true}));

  s.verifiedWithoutPin.clear();
  // The one scripted result answers all three attempts, so it is the limit that ends the loop.
  s.verifyResults = {kWrongFinger};
  EXPECT_EQ(SlotHookUiVerifyPin(0x0201, 7, 0), kWrongFinger);
  EXPECT_EQ(s.verifiedWithoutPin.size(), 3u);  // the limit

  s.verifiedWithoutPin.clear();
  // With no tries left the loop stops after the first failure, although the limit would allow
  // three.
  s.triesLeft = 0;
  EXPECT_EQ(SlotHookUiVerifyPin(0x0201, 7, 0), kWrongFinger);
  EXPECT_EQ(s.verifiedWithoutPin.size(), 1u);

  // Without the token nothing is verified.
  standin::Slot().token = nullptr;
  s.verifiedWithoutPin.clear();
  EXPECT_EQ(SlotHookUiVerifyPin(0x0201, 6, 0), KV_STANDIN_RESULT);
  EXPECT_TRUE(s.verifiedWithoutPin.empty());
}

// Here a refused PIN is returned after one verification, even though the dialog could be asked
// again. Type 1 with mode 2 requests the dialog's second form; type 2 with modes 0, 1 and 3 does
// not.
TEST_F(SlotHooks, PinDialogThenVerification) {
  auto& s = standin::Slot();
  s.verifyResults = {0xE06163C4u};
  EXPECT_EQ(SlotHookUiVerifyPin(0x0301, 1, 2), 0xE06163C4u);
  EXPECT_EQ(s.uiInfoCodes, std::vector<u32>{1});
  EXPECT_EQ(s.dialogSecondForm, std::vector<u32>{1});
  EXPECT_EQ(s.verifiedPins, std::vector<std::string>{s.dialogPin});

  s.verifyResults.clear();
  for (u32 mode : {0u, 1u, 3u}) {
    s.dialogSecondForm.clear();
    EXPECT_EQ(SlotHookUiVerifyPin(0x0301, 2, mode), 0u);
    EXPECT_EQ(s.dialogSecondForm, std::vector<u32>{0});
  }
}

// The steps run as UI information, dialog, verification, and a failure ends the chain: a cancel
// leaves no PIN verified, and failed UI information opens no dialog.
TEST_F(SlotHooks, PinDialogCancelAndFailures) {
  auto& s = standin::Slot();
  s.dialogResult = kCancelled;
  EXPECT_EQ(SlotHookUiVerifyPin(0x0301, 1, 0), kCancelled);
  EXPECT_TRUE(s.verifiedPins.empty());
  s.dialogResult = 0;
  s.dialogSecondForm.clear();
  s.uiInfoResult = 0xE0603000u;
  EXPECT_EQ(SlotHookUiVerifyPin(0x0301, 1, 0), 0xE0603000u);
  EXPECT_TRUE(s.dialogSecondForm.empty());
}

// Code 6 and the Ex dialog need both type 1 and a PIN still in its initial state. Type 2 gets code
// 5 and the plain dialog even with an initial PIN.
TEST_F(SlotHooks, ChangePinDialogByInitialState) {
  const struct {
    u32 type, initial, code;
    const char* dialog;
  } cases[] = {
      {1, 1, 6, "UiChangePinEx"},
      {1, 0, 5, "UiChangePin"},
      {2, 1, 5, "UiChangePin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    // Reset comes first in each round, since the token and flags set below belong to the state
    // that it clears.
    standin::ResetSlot();
    standin::MemToken& token = standin::UseMemToken();
    auto& s = standin::Slot();
    s.isInitialPin = c.initial;
    s.checkWipeAtRelease = true;
    EXPECT_EQ(SlotHookUiChangePin(0x0402, c.type), 0u);
    EXPECT_EQ(s.uiInfoCodes, std::vector<u32>{c.code});
    const auto calls = standin::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.dialog), calls.end());
    EXPECT_EQ(token.changedOld, "B:" + s.dialogOldPin);
    EXPECT_EQ(token.changedNew, "B:" + s.dialogPin);
    EXPECT_EQ(token.changeType, c.type);
    // The answers were wiped before the change, the blocks before the token
    // was given back.
    EXPECT_EQ(s.wipedAtRelease, std::vector<bool>{true});
  }
}

// The failures are provoked at different steps: the dialog, the PIN information, the block and the
// token. Each one must come back unchanged.
TEST_F(SlotHooks, ChangePinFailuresPassThroughAndWipe) {
  standin::MemToken& token = standin::UseMemToken();
  auto& s = standin::Slot();
  s.checkWipeAtRelease = true;
  s.dialogResult = kCancelled;
  EXPECT_EQ(SlotHookUiChangePin(0x0402, 1), kCancelled);
  EXPECT_TRUE(token.blockInputs.empty());

  s.dialogResult = 0;
  s.uiInfoCodes.clear();
  s.pinInfoResult = 0xE0603000u;
  EXPECT_EQ(SlotHookUiChangePin(0x0402, 1), 0xE0603000u);
  // The PIN information is read first because it decides which UI code to ask for, so its failure
  // leaves the code list empty.
  EXPECT_TRUE(s.uiInfoCodes.empty());

  s.pinInfoResult = 0;
  token.pinToBlockResult = 0xE0603004u;
  EXPECT_EQ(SlotHookUiChangePin(0x0402, 1), 0xE0603004u);
  // One entry after three calls shows that the two earlier failures ended before a token was
  // released, while this one wiped its data first.
  EXPECT_EQ(s.wipedAtRelease, std::vector<bool>{true});
  EXPECT_TRUE(token.changedNew.empty());

  // No token: the failure passes through once the dialog has answered.
  token.pinToBlockResult = 0;
  s.token = nullptr;
  s.pinBuffers.clear();
  EXPECT_EQ(SlotHookUiChangePin(0x0402, 1), KV_STANDIN_RESULT);
  // Both dialog buffers, for the old and the new PIN, were filled before the missing token was
  // noticed.
  EXPECT_EQ(s.pinBuffers.size(), 2u);
}

TEST_F(SlotHooks, SignLengthPreCheckAndInitFlags) {
  const struct {
    u32 type, bits, length;
  } cases[] = {{2, 256, 64}, {1, 2048, 256}, {1, 1024, 128}, {3, 256, 32}};
  // Types 1 and 3 give bits / 8, so 2048 bits make 256 bytes; type 2 gives twice that, 2 * 256 / 8
  // = 64.
  for (const auto& c : cases) {
    u32 length = 0;
    EXPECT_EQ(SlotHookSignLength(0x0101, c.type, c.bits, 0, &length), 0u);
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(SlotHookPreCheck(), 0u);
  // The pre-check takes any arguments and returns 0 with or without them.
  EXPECT_EQ(SlotHookPreCheck(1u, 2u, 3u, "x"), 0u);
  u32 noUi = 1;
  EXPECT_EQ(SlotHookInitFlags(&noUi), 0u);
  EXPECT_EQ(noUi, 0u);
  // None of these hooks may reach the slot layer or a dialog, so the call record stays empty.
  EXPECT_TRUE(standin::Calls().empty());
}

}  // namespace
