// Dialog requests without a dialog service: the no-dialog flag, argument
// checks and the callback loop.
#include <gtest/gtest.h>

#include "KvCore.h"
#include "UiBridge.h"

namespace {

struct PollState {
  int calls = 0;
  int askMore = 0;
};

u32 CountingPoll(u32, void*, u64 data, u32* pValue, u32* pMore) {
  auto* state = reinterpret_cast<PollState*>(data);
  ++state->calls;
  ++*pValue;
  *pMore = state->calls <= state->askMore ? 1 : 0;
  return 0;
}

u32 FailingPoll(u32, void*, u64, u32*, u32* pMore) {
  *pMore = 1;
  return 0xE0603123u;
}

class UiNoDialog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(UiInit(1, 0x1234, nullptr), 1u); }
  void TearDown() override {
    UiRelease();
    UiInit(0, 0, nullptr);
    UiProxyRelease();
  }
};

TEST_F(UiNoDialog, BuildersAnswerWithoutADialog) {
  const BlkUiReqInfoTag info{};
  BlkUiPinAnswerTag pin{}, other{};
  EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0xE0FFFFFFu);
  EXPECT_EQ(UiChangePin(&info, 1, &pin, &other), 0xE0FFFFFFu);
  EXPECT_EQ(UiChangePinEx(&info, 1, &pin, &other), 0xE0FFFFFFu);
  u8 record[UI_SELECT_RECORD_SIZE] = {};
  EXPECT_EQ(UiSelectToken(record), 0xE0FFFFFFu);
  EXPECT_EQ(UiSetLanguage(1), 0u);

  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(UiConfirmBegin(&info, nullptr, &handle), 0u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(UiConfirmRefresh(nullptr), 0u);
  EXPECT_EQ(UiConfirmPoll(nullptr), 0u);
  EXPECT_EQ(UiConfirmEnd(&handle), 0u);
}

TEST_F(UiNoDialog, WaitRunsThePollCallbackUntilItStopsAskingForMore) {
  PollState state;
  state.askMore = 3;
  u32 value = 10;
  EXPECT_EQ(UiConfirmWait(1, nullptr, CountingPoll, nullptr, reinterpret_cast<u64>(&state), &value),
            0u);
  EXPECT_EQ(state.calls, 4);
  EXPECT_EQ(value, 11u) << "the value of the last call is stored";
  EXPECT_EQ(UiConfirmWait(1, nullptr, FailingPoll, nullptr, 0, &value), 0xE0603123u);
  EXPECT_EQ(UiConfirmWait(1, nullptr, nullptr, nullptr, 0, &value), 0xE0603004u);
}

TEST(UiProxy, WithoutAProxyRequestsFailAndArgumentsAreChecked) {
  u8 block[UI_PARAM_SIZE] = {};
  EXPECT_EQ(UiProxyRequest(block), 0u);
  EXPECT_EQ(UiProxyGetStatus(block, 0), 0u);
  EXPECT_EQ(UiProxyUpdate(block), 0u);
  EXPECT_EQ(UiProxyTerminate(block), 0u);
  EXPECT_EQ(UiProxyBegin(block), 1u);
  EXPECT_EQ(UiProxyBegin(nullptr), 0u);
  u32 result = 0;
  EXPECT_EQ(UiProxyRunCallback(nullptr, nullptr, nullptr, &result), 0xE0603004u);
  const BlkUiReqInfoTag info{};
  BlkUiPinAnswerTag pin{};
  // Nothing to send to: the dialog is not shown.
  EXPECT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0xE060300Au);
  EXPECT_EQ(UiVerifyPin(nullptr, 1, 0, &pin), 0xE0603004u);
  EXPECT_EQ(UiVerifyPin(&info, 1, 0, nullptr), 0xE0603004u);
  void* handle = nullptr;
  EXPECT_EQ(UiConfirmEnd(&handle), 0xE0603005u);
  void* allOnes = reinterpret_cast<void*>(~std::uintptr_t{0});
  EXPECT_EQ(UiConfirmEnd(&allOnes), 0xE0603005u);
  EXPECT_EQ(UiConfirmUpdate(nullptr, nullptr), 0xE0603004u);
}

}  // namespace
