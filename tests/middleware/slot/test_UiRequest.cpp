// Dialog requests without a dialog service: the no-dialog flag, argument
// checks, the callback loop, the request header and the body cipher (checked
// with OpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvSystem.h"
#include "SafeCommunication.h"
#include "UiBridge.h"
#include "UiClient.h"

namespace {

// Travels to the callback through the wait's u64 data argument as a pointer cast to an integer, so
// it must outlive the wait. askMore is the number of calls that ask for another round; the wait
// therefore makes askMore + 1 calls.
struct PollState {
  int calls = 0;
  int askMore = 0;
};

// Increments the value it is handed instead of storing a constant, so the test can tell one stored
// result from an accumulated one. It reads *pValue first, so the caller must have set it.
u32 CountingPoll(u32, void*, u64 data, u32* pValue, u32* pMore) {
  auto* state = reinterpret_cast<PollState*>(data);
  ++state->calls;
  ++*pValue;
  *pMore = state->calls <= state->askMore ? 1 : 0;
  return 0;
}

// Asks for more and fails in the same call. The error has to win over the request for another
// round, or the wait that uses this callback would never return.
u32 FailingPoll(u32, void*, u64, u32*, u32* pMore) {
  *pMore = 1;
  return 0xE0603123u;
}

class UiNoDialog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(UiInit(1, 0x1234, nullptr), 1u); }
  // The no-dialog flag set by UiInit outlives a test. It is put back to 0 here because the tests
  // below expect 0xE060300A from UiVerifyPin, while under the flag the same call answers
  // 0xE0FFFFFF.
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

  // Starts as a non-null value so that the null check after UiConfirmBegin proves the call wrote
  // it. The null handle is then accepted by refresh, poll and end; without the flag UiConfirmEnd
  // refuses it with 0xE0603005.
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
  // With askMore 3, calls 1 to 3 set *pMore to 1 and call 4 sets it to 0, which gives 4 calls.
  // Each adds one to its value, yet 10 becomes 11 and not 14: the increments do not add up from
  // round to round.
  EXPECT_EQ(UiConfirmWait(1, nullptr, CountingPoll, nullptr, reinterpret_cast<u64>(&state), &value),
            0u);
  EXPECT_EQ(state.calls, 4);
  EXPECT_EQ(value, 11u) << "the value of the last call is stored";
  EXPECT_EQ(UiConfirmWait(1, nullptr, FailingPoll, nullptr, 0, &value), 0xE0603123u);
  EXPECT_EQ(UiConfirmWait(1, nullptr, nullptr, nullptr, 0, &value), 0xE0603004u);
}

TEST(UiProxy, WithoutAProxyRequestsFailAndArgumentsAreChecked) {
  u8 block[UI_PARAM_SIZE] = {};
  // The UiProxy functions answer 1 for success and 0 for failure, the reverse of the Ui calls
  // further down, where 0 is success and anything else an error code.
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
  // An all-ones handle counts as no handle, like null, and gets the same error code.
  void* allOnes = reinterpret_cast<void*>(~std::uintptr_t{0});
  EXPECT_EQ(UiConfirmEnd(&allOnes), 0xE0603005u);
  EXPECT_EQ(UiConfirmUpdate(nullptr, nullptr), 0xE0603004u);
}

// Copies with memcpy because a byte block promises no alignment for a u32. The word is in host
// byte order, and offset + 4 must lie within the block.
u32 Word(const u8* block, u32 offset) {
  u32 value = 0;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

void PutWord(u8* block, u32 offset, u32 value) { std::memcpy(block + offset, &value, sizeof value); }

// Codes whose dialog takes a PIN or a label: only they raise the PIN-entry
// flag of a descriptor that has it.
TEST(UiBuildHeader, CommandAsyncFlagAndPinEntryFlagByCode) {
  // Indexed by code: 1, 2, 5, 6, 7, 8 and 12 take a PIN or a label. Entries 0 and 13 are never
  // read, as the loop leaves those codes before the lookup.
  const bool kTakesPin[14] = {false, true, true, false, false, true, true,
                              true,  true, false, false, false, true, false};
  const u32 session = static_cast<u32>(KvOsGetCurrentTid());
  for (u32 code = 0; code <= 13; ++code) {
    for (u32 descriptorFlag : {0u, 1u}) {
      // The flag may already be set in the block when the header is built; building must keep it,
      // whatever the code or the descriptor says.
      for (u32 preset : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "code " << code << " descriptor flag " << descriptorFlag
                                        << " preset " << preset);
        BlkUiReqInfoTag info{};
        info.u4DialogWord = code % 2;
        info.u4ParamFlag = descriptorFlag;
        std::vector<u8> block(UI_PARAM_SIZE, 0);
        PutWord(block.data(), UI_OFF_PIN_ENTRY, preset);
        const u32 rv = UiBuildHeader(code, &info, block.data());
        // The session words are expected even for the refused codes 0 and 13, whose command word
        // stays 0. A filled session word is thus no sign of a valid header.
        EXPECT_EQ(Word(block.data(), UI_OFF_SESSION), session);
        EXPECT_EQ(Word(block.data(), UI_OFF_SESSION2), session);
        if (code < 1 || code > 12) {
          EXPECT_EQ(rv, 0xE060300Au);
          EXPECT_EQ(Word(block.data(), UI_OFF_COMMAND), 0u);
          continue;
        }
        EXPECT_EQ(rv, 0u);
        EXPECT_EQ(Word(block.data(), UI_OFF_COMMAND), 0x10000u + code);
        EXPECT_EQ(Word(block.data(), UI_OFF_ASYNC), code % 2);
        // With descriptor flag 1 and preset 0, code 5 gives 1 and code 3 gives 0; with preset 1
        // both give 1.
        const u32 expected = preset == 1 || (descriptorFlag == 1 && kTakesPin[code]) ? 1u : 0u;
        EXPECT_EQ(Word(block.data(), UI_OFF_PIN_ENTRY), expected);
      }
    }
  }
  u8 block[UI_PARAM_SIZE] = {};
  const BlkUiReqInfoTag info{};
  EXPECT_EQ(UiBuildHeader(1, nullptr, block), 0xE0603004u);
  EXPECT_EQ(UiBuildHeader(1, &info, nullptr), 0xE0603004u);
}

struct WaitCalls {
  int polls = 0;
  std::vector<u32> cancelled;
};
// Global because the cancel callback receives a slot id and no user data. Each case must reset it,
// or the counts of the case before would carry over.
WaitCalls g_waitCalls;

u32 RecordingPoll(u32, void*, u64, u32*, u32* pMore) {
  ++g_waitCalls.polls;
  *pMore = 0;
  return 0;
}

void RecordingCancel(u32 slotId) { g_waitCalls.cancelled.push_back(slotId); }

// Without a proxy the status cannot be had: the dialog was not shown, and the
// cancel callback hears of it only when a poll callback paces the wait.
TEST(UiWaitRequest, StatusThatCannotBeHadEndsTheWait) {
  struct Case {
    UiPollCallback poll;
    UiCancelCallback cancel;
    size_t cancelled;
  };
  const Case cases[] = {{nullptr, nullptr, 0},
                        {RecordingPoll, nullptr, 0},
                        {nullptr, RecordingCancel, 0},
                        {RecordingPoll, RecordingCancel, 1}};
  for (const Case& c : cases) {
    g_waitCalls = {};
    u8 block[UI_PARAM_SIZE] = {};
    u32 value = 5;
    // The first member, 9, is the slot id the cancel callback must receive. The value starts at 5
    // and must still be 5 afterwards, since a failed wait stores no result.
    BlkUiWaitTag wait = {9, 0, &value, block, c.poll, c.cancel, 0};
    EXPECT_EQ(UiWaitRequest(&wait), 0xE060300Au);
    // The poll callback would end the wait after one round, so a count of 0 shows that the status
    // is asked for, and fails, before the first poll.
    EXPECT_EQ(g_waitCalls.polls, 0);
    ASSERT_EQ(g_waitCalls.cancelled.size(), c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(g_waitCalls.cancelled[0], 9u);
    }
    EXPECT_EQ(value, 5u);
  }
  BlkUiWaitTag noRequest = {9, 0, nullptr, nullptr, RecordingPoll, RecordingCancel, 0};
  EXPECT_EQ(UiWaitRequest(&noRequest), 0xE0603004u);
  EXPECT_EQ(UiWaitRequest(nullptr), 0xE0603004u);
}

TEST(UiSendRequest, NothingToSendToIsNotShownInBothModes) {
  for (u32 async : {0u, 1u}) {
    u8 block[UI_PARAM_SIZE] = {};
    BlkUiReqInfoTag info{};
    info.u4DialogWord = async;
    ASSERT_EQ(UiBuildHeader(UI_CODE_PROMPT, &info, block), 0u);
    EXPECT_EQ(UiSendRequest(info.u4SlotId, block), 0xE060300Au) << async;
  }
  EXPECT_EQ(UiSendRequest(0, nullptr), 0xE0603004u);
}

// Three-key 3DES in ECB mode without padding, by OpenSSL.
std::vector<u8> OpensslTripleDes(bool encrypt, const u8* key, const u8* data, size_t length) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may need up to one block more than its input, hence the 8 spare bytes,
  // trimmed at the end. With padding off, a length that is not a multiple of 8 fails in the final
  // step and yields an empty vector, which the callers' size checks catch.
  std::vector<u8> out(length + 8);
  int written = 0, last = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &written, data, static_cast<int>(length)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// A block whose every byte differs from its neighbours, with a set nonce.
std::vector<u8> PatternBlock(u8 seed) {
  std::vector<u8> block(UI_PARAM_SIZE);
  // i * 13 alone repeats after 256 bytes, and ECB enciphers equal blocks alike, so misplaced
  // blocks could go unnoticed. Adding i >> 8 shifts each page: with seed 0, byte 0 is 0 and byte
  // 256 is 1.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(seed + i * 13 + (i >> 8));
  PutWord(block.data(), UI_OFF_CIPHER, 0);
  return block;
}

// Derives the 24-byte key, three DES keys of 8 bytes, from the block's nonce with the project's
// own routine; OpenSSL then checks the cipher, not this derivation. The nonce lies outside the
// enciphered body, so either side can derive the key before deciphering.
std::vector<u8> BodyKey(const u8* block) {
  std::vector<u8> key(24);
  int length = static_cast<int>(key.size());
  EXPECT_EQ(SafeCommunication::TripleDes168GenKey(block + UI_OFF_NONCE, UI_NONCE_SIZE, key.data(), length), 1);
  EXPECT_EQ(length, 24);
  return key;
}

TEST(UiBodyCipher, EncryptParamEnciphersTheBodyAloneAsOpensslDoes) {
  for (u8 seed : {0x00, 0x5A, 0xC3}) {
    SCOPED_TRACE(static_cast<int>(seed));
    const std::vector<u8> plain = PatternBlock(seed);
    std::vector<u8> block = plain;
    ASSERT_EQ(uibridge::CUIManagementClient::EncryptParam(block.data()), 1u);
    const std::vector<u8> key = BodyKey(plain.data());
    const std::vector<u8> expected =
        OpensslTripleDes(true, key.data(), plain.data() + UI_OFF_BODY, UI_BODY_SIZE);
    ASSERT_EQ(expected.size(), UI_BODY_SIZE);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin() + UI_OFF_BODY));
    EXPECT_EQ(Word(block.data(), UI_OFF_CIPHER), 1u);
    // Header, nonce, token and display stay in plain.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + UI_OFF_CIPHER, block.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + UI_OFF_BODY + UI_BODY_SIZE, plain.end(),
                           block.begin() + UI_OFF_BODY + UI_BODY_SIZE));

    ASSERT_EQ(uibridge::CUIManagementClient::DecryptParam(block.data()), 1u);
    EXPECT_EQ(Word(block.data(), UI_OFF_CIPHER), 0u);
    // Comparing the whole block also covers the cipher word, which PatternBlock set to 0 and
    // DecryptParam must clear again.
    EXPECT_EQ(block, plain);
  }
}

// The service's answer, enciphered by OpenSSL under the key of the answer's
// nonce, is read back in plain.
TEST(UiBodyCipher, DecryptParamOpensAnAnswerEncipheredByOpenssl) {
  const std::vector<u8> plain = PatternBlock(0x21);
  std::vector<u8> answer = plain;
  const std::vector<u8> key = BodyKey(plain.data());
  const std::vector<u8> cipher = OpensslTripleDes(true, key.data(), plain.data() + UI_OFF_BODY, UI_BODY_SIZE);
  ASSERT_EQ(cipher.size(), UI_BODY_SIZE);
  std::copy(cipher.begin(), cipher.end(), answer.begin() + UI_OFF_BODY);
  // OpenSSL filled in the body alone, so the cipher word is set by hand to mark the answer as
  // enciphered, as EncryptParam would.
  PutWord(answer.data(), UI_OFF_CIPHER, 1);
  ASSERT_EQ(uibridge::CUIManagementClient::DecryptParam(answer.data()), 1u);
  EXPECT_EQ(answer, plain);
  EXPECT_EQ(uibridge::CUIManagementClient::EncryptParam(nullptr), 0u);
  EXPECT_EQ(uibridge::CUIManagementClient::DecryptParam(nullptr), 0u);
}

}  // namespace
