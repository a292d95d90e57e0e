// The steps the dialog builders share, against the headless answerer in its
// own process: the send of a built block with the final status mapped in
// both modes, and the polling wait with its poll and cancel callbacks.
#include <cstring>
#include <vector>

#include "UiBridgeFixture.h"

namespace {

using kvui::Field;

constexpr u32 kSlotId = 6;

class UiRequestSteps : public kvui::UiBridgeTest {
 protected:
  // A message dialog's block, begun and sent to the answerer as an
  // asynchronous request.
  void SendAsync(u8* block) {
    BlkUiReqInfoTag info{};
    info.u4SlotId = kSlotId;
    info.u4DialogWord = 1;
    ASSERT_EQ(UiBuildHeader(UI_CODE_PROMPT, &info, block), 0u);
    ASSERT_EQ(UiProxyBegin(block), 1u);
    ASSERT_EQ(UiProxyRequest(block), 1u);
  }
};

TEST_F(UiRequestSteps, SendMapsTheFinalStatusInBothModes) {
  KV_ANSWERER_ONLY("uses status= and polls=");
  struct Case {
    u32 status;
    u32 expected;
  };
  const Case cases[] = {{2, 0}, {5, 0xE0603007u}, {8, 0xE0603014u}, {9, 0xE060300Au}};
  std::string script;
  for (u32 async : {0u, 1u})
    for (const Case& c : cases)
      script += "ok status=" + std::to_string(c.status) + (async ? " polls=2\n" : "\n");
  Script(script);
  ASSERT_EQ(Init(), 1u);
  size_t terminated = 0;
  for (u32 async : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "async " << async << " status " << c.status);
      std::vector<u8> block(UI_PARAM_SIZE, 0);
      BlkUiReqInfoTag info{};
      info.u4SlotId = kSlotId;
      info.u4DialogWord = async;
      ASSERT_EQ(UiBuildHeader(UI_CODE_PROMPT, &info, block.data()), 0u);
      EXPECT_EQ(UiSendRequest(kSlotId, block.data()), c.expected);
      u32 status = 0;
      std::memcpy(&status, block.data() + UI_OFF_STATUS, sizeof status);
      EXPECT_EQ(status, c.status) << "the block keeps the last answer";
      // An asynchronous dialog is ended inside the send, whatever its end.
      if (async) ++terminated;
      EXPECT_EQ(Log("terminate").size(), terminated);
    }
  }
}

struct Callbacks {
  u32 askMore = 0;  // calls that ask to be called again
  u32 result = 0;   // answered by every call
  u32 polls = 0;
  std::vector<u32> cancelled;
};
Callbacks* g_callbacks = nullptr;

u32 Poll(u32 slotId, void* request, u64 data, u32* pValue, u32* pMore) {
  EXPECT_EQ(slotId, kSlotId);
  EXPECT_NE(request, nullptr);
  EXPECT_EQ(data, 0x1122334455667788u);
  Callbacks& calls = *g_callbacks;
  ++calls.polls;
  *pValue += 10;
  *pMore = calls.polls <= calls.askMore ? 1 : 0;
  return calls.result;
}

void Cancel(u32 slotId) { g_callbacks->cancelled.push_back(slotId); }

TEST_F(UiRequestSteps, WaitAsksThePollCallbackWhileTheDialogRuns) {
  KV_ANSWERER_ONLY("uses polls=, hold and status=");
  struct Case {
    const char* name;
    const char* scriptLine;
    Callbacks calls;
    u32 expected;
    u32 polls;
    u32 value;  // after the wait, from 1
    size_t cancelled;
  };
  // The callback paces the wait: a call that asks for more is followed by the
  // next status poll, and only a call that does not ask stores its value.
  const Case cases[] = {
      {"FinishesWhileAskingForMore", "ok polls=3", {100, 0, 0, {}}, 0, 2, 1, 0},
      {"StopsAsking", "ok hold", {0, 0, 0, {}}, 0, 1, 11, 0},
      {"AsksTwiceThenStops", "ok hold", {2, 0, 0, {}}, 0, 3, 11, 0},
      {"CallbackFailure", "ok hold", {0, 0xE0603123u, 0, {}}, 0xE0603123u, 1, 1, 0},
      {"CancelledByTheUser", "cancel polls=2", {100, 0, 0, {}}, 0xE0603007u, 1, 1, 1},
      {"FinalStatusEight", "ok status=8 polls=1", {100, 0, 0, {}}, 0, 0, 1, 0},
  };
  std::string script;
  for (const Case& c : cases) script += std::string(c.scriptLine) + "\n";
  Script(script);
  ASSERT_EQ(Init(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Callbacks calls = c.calls;
    g_callbacks = &calls;
    std::vector<u8> block(UI_PARAM_SIZE, 0);
    SendAsync(block.data());
    u32 value = 1;
    BlkUiWaitTag wait = {kSlotId, 0x1122334455667788u, &value, block.data(), Poll, Cancel, 0};
    EXPECT_EQ(UiWaitRequest(&wait), c.expected);
    EXPECT_EQ(calls.polls, c.polls);
    EXPECT_EQ(value, c.value);
    ASSERT_EQ(calls.cancelled.size(), c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(calls.cancelled[0], kSlotId);
    }
    EXPECT_EQ(UiProxyTerminate(block.data()), 1u);
    g_callbacks = nullptr;
  }
  // Every status poll reached the answerer as command 3 on the thread's
  // session.
  for (const std::string& line : Log("req cmd=3")) EXPECT_EQ(Field(line, "async"), "1");
}

}  // namespace
