// The slot hooks' change-PIN bodies wipe the dialog's PIN answers and the
// PIN blocks made of them before the token is given back, on every path.
//
// The one suite of the hook bodies that keeps scripted versions of the slot
// layer's token frame and of the change-PIN dialogs: the answers and blocks
// live on the hook body's own stack, never in the heap, so a scan of freed
// buffers cannot see them, and the moment that matters, the token's release,
// shows in no log of the real slot layer or of the virtual token. The
// scripted SlotTokenRelease reads the buffers the scripted dialog and the
// memory token's block maker filled, while the body still runs. Everything
// else the hook bodies do runs on the real slot layer (ipc_KvSlotHooks*).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvSlotHooks.h"
#include "StandInRecorder.h"
#include "StandInSlot.h"
#include "StandInToken.h"

namespace {

constexpr u32 kCancelled = 0xE0603007u;

class SlotHooksWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ResetSlot();
    token_ = &standin::UseMemToken();
    standin::Slot().checkWipeAtRelease = true;
  }
  void TearDown() override {
    EXPECT_EQ(standin::Slot().held, 0) << "a token was not given back";
  }
  standin::MemToken* token_ = nullptr;
};

TEST_F(SlotHooksWipe, AnswersAndBlocksAreWipedBeforeTheTokenIsGivenBack) {
  auto& s = standin::Slot();
  EXPECT_EQ(SlotHookUiChangePinDialog(0x0402, 1), 0u);
  EXPECT_EQ(s.uiInfoCodes, std::vector<u32>{5});
  // The change reached the token with the blocks of both answers.
  EXPECT_EQ(token_->changedOld, "B:" + s.dialogOldPin);
  EXPECT_EQ(token_->changedNew, "B:" + s.dialogPin);
  EXPECT_EQ(token_->changeType, 1u);
  // The two answers (each seen by the dialog and by the block maker) and the
  // two blocks, all zero when the token went back.
  EXPECT_EQ(s.pinBuffers.size(), 6u);
  EXPECT_EQ(s.wipedAtRelease, std::vector<bool>{true});
}

TEST_F(SlotHooksWipe, FailuresWipeToo) {
  auto& s = standin::Slot();
  // A cancelled dialog: nothing reaches the token.
  s.dialogResult = kCancelled;
  EXPECT_EQ(SlotHookUiChangePinDialog(0x0402, 1), kCancelled);
  EXPECT_TRUE(token_->blockInputs.empty());
  EXPECT_TRUE(s.wipedAtRelease.empty());

  // The driver makes no block of the first answer: no change, all wiped.
  s.dialogResult = 0;
  token_->pinToBlockResult = 0xE0603004u;
  EXPECT_EQ(SlotHookUiChangePinDialog(0x0402, 1), 0xE0603004u);
  EXPECT_EQ(s.wipedAtRelease, std::vector<bool>{true});
  EXPECT_TRUE(token_->changedNew.empty());

  // No token: the failure passes through once the dialog has answered.
  token_->pinToBlockResult = 0;
  s.token = nullptr;
  s.pinBuffers.clear();
  EXPECT_EQ(SlotHookUiChangePinDialog(0x0402, 1), KV_STANDIN_RESULT);
  EXPECT_EQ(s.pinBuffers.size(), 2u);
}

}  // namespace
