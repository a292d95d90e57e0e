// The slot hooks' change-PIN bodies wipe the dialog's PIN answers and the
// PIN blocks made of them before the token is given back, on every path: on
// the real slot layer, a virtual token and the headless answerer (a second
// run: the dialog service itself).
//
// The answers and blocks live on the hook body's own stack, never in the
// heap, so a scan of freed buffers cannot see them, and the moment that
// matters, the token's release, shows in no log of the slot layer or of the
// virtual token. The hook watch seam (SlotHookWatchTestSeam.h) notes the
// answers when the dialog returns and the PIN and block of each block the
// driver makes, and reads them all when the token is released, while the
// body still runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HookTokenFixture.h"
#include "KvSlotHooks.h"
#include "SlotHookWatchTestSeam.h"

namespace {

using namespace hooktoken;

constexpr u32 kNoToken = 0xE0603000u;
const std::string kNew = "246810";

class SlotHooksWipe : public HookTokenTest {
 protected:
  void SetUp() override {
    HookTokenTest::SetUp();
    if (HasFatalFailure()) return;
    kvtest::StartPinWatch();
  }
  void TearDown() override {
    kvtest::StopPinWatch();
    HookTokenTest::TearDown();
  }
  // The dialog body of the change, watched until it returns (the buffers it
  // noted are gone then).
  u32 ChangeByDialog() {
    const u32 rv = SlotHookUiChangePinDialog(handle_, 1);
    kvtest::StopPinWatch();
    return rv;
  }
};

TEST_F(SlotHooksWipe, AnswersAndBlocksAreWipedBeforeTheTokenIsGivenBack) {
  Script("change " + kUser + " " + kNew + "\n");
  EXPECT_EQ(ChangeByDialog(), 0u);
  ExpectDialogs({5});
  const kvtest::PinWatch& w = kvtest::Pins();
  // The change reached the token with the blocks of both answers: the user
  // PIN is the new one, the SO PIN is untouched.
  EXPECT_EQ(Commands(kInsChangePin), 1u);
  EXPECT_EQ(w.blocks, 2u);
  EXPECT_EQ(Verify(1, kNew), 0u);
  EXPECT_EQ(Verify(2, kSo), 0u);
  // The two answers, the PIN each block was made of and the two blocks, all
  // zero when the token went back.
  EXPECT_EQ(w.buffers.size(), 6u);
  EXPECT_EQ(w.wipedAtRelease, std::vector<bool>{true});
}

TEST_F(SlotHooksWipe, InitialPinDialogOfTheTableWipesToo) {
  // The table's body, on a user PIN that is still the initial one: the
  // dialog that asks for the new PIN only, then the same change.
  ASSERT_EQ(IsInitial(1), 1u);
  Script("change " + kUser + " " + kNew + "\n");
  EXPECT_EQ(SlotHookUiChangePin(handle_, 1), 0u);
  kvtest::StopPinWatch();
  ExpectDialogs({6});
  const kvtest::PinWatch& w = kvtest::Pins();
  EXPECT_EQ(w.dialogs, 1u);
  EXPECT_EQ(w.blocks, 2u);
  EXPECT_EQ(w.buffers.size(), 6u);
  EXPECT_EQ(w.wipedAtRelease, std::vector<bool>{true});
  EXPECT_EQ(Verify(1, kNew), 0u);
  EXPECT_EQ(IsInitial(1), 0u);
}

TEST_F(SlotHooksWipe, CancelledDialogTakesNoToken) {
  Script("cancel\n");
  EXPECT_EQ(ChangeByDialog(), kCancelled);
  const kvtest::PinWatch& w = kvtest::Pins();
  EXPECT_EQ(w.dialogs, 1u);
  EXPECT_EQ(w.blocks, 0u);
  EXPECT_TRUE(w.wipedAtRelease.empty());
  EXPECT_TRUE(NoCommands());
}

TEST_F(SlotHooksWipe, RefusedBlockWipesToo) {
  // The driver makes a block of every PIN a dialog can answer: the seam
  // refuses the first one in its place. No change, all wiped.
  kvtest::Pins().refuseBlock = kBadArgument;
  Script("change " + kUser + " " + kNew + "\n");
  EXPECT_EQ(ChangeByDialog(), kBadArgument);
  const kvtest::PinWatch& w = kvtest::Pins();
  EXPECT_EQ(w.blocks, 1u);
  EXPECT_EQ(w.wipedAtRelease, std::vector<bool>{true});
  EXPECT_EQ(Commands(kInsChangePin), 0u);
  EXPECT_EQ(Verify(1, kUser), 0u);
}

TEST_F(SlotHooksWipe, RefusedOldPinWipesToo) {
  // The token refuses the change: both blocks were made and sent.
  Script("change 000000 " + kNew + "\n");
  const u32 rv = ChangeByDialog();
  EXPECT_TRUE(IsWrongPin(rv)) << std::hex << rv;
  const kvtest::PinWatch& w = kvtest::Pins();
  EXPECT_EQ(w.blocks, 2u);
  EXPECT_EQ(w.buffers.size(), 6u);
  EXPECT_EQ(w.wipedAtRelease, std::vector<bool>{true});
  EXPECT_EQ(Commands(kInsChangePin), 1u);
  EXPECT_EQ(Verify(1, kUser), 0u);
}

TEST_F(SlotHooksWipe, TokenGoneAfterTheDialogPassesTheFailureOn) {
  // The token is pulled while the dialog is open: the failure to take it
  // passes through once the dialog has answered, and no block is made.
  Script("change " + kUser + " " + kNew + "\n");
  kvtest::Pins().afterDialog = [this] {
    ASSERT_EQ(bench_.Unplug(device_), 0);
    u32 slots[32];
    u32 count = 32;
    EXPECT_EQ(SlotList(1, slots, &count), 0u);
    EXPECT_EQ(count, 0u);
  };
  EXPECT_EQ(ChangeByDialog(), kNoToken);
  const kvtest::PinWatch& w = kvtest::Pins();
  EXPECT_EQ(w.buffers.size(), 2u);
  EXPECT_EQ(w.blocks, 0u);
  EXPECT_TRUE(w.wipedAtRelease.empty());
  device_ = 0;  // nothing left to give back
}

}  // namespace
