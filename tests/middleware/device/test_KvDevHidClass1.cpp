// HID class-1 frames: the report-size table, the exchange with its status
// frames and the transport session, against the virtual token and against
// scripted reports.
#include <openssl/evp.h>

#include "KvDevDriverTestUtil.h"

namespace kvdevtest {
namespace {

constexpr u32 kHid = KV_DEV_KIND_HID;

TEST(HidReportSize, FrameSizesAndReportIds) {
  struct Case {
    u32 payload;
    u32 size;
    u8 id;
    u8 pad;
  };
  const Case cases[] = {
      {0, 8, 1, 5},          {5, 8, 1, 0},          {6, 16, 2, 7},
      {269, 272, 34, 0},     {270, 336, 35, 63},    {525, 528, 38, 0},
      {526, 656, 39, 127},   {1037, 1040, 42, 0},   {1038, 1296, 43, 255},
      {3341, 3344, 51, 0},   {4109, 4112, 54, 0},
  };
  for (const Case& c : cases) {
    u8 frame[4112];
    std::memset(frame, 0xEE, sizeof frame);
    ASSERT_EQ(HidReportSize(frame, c.payload), c.size) << c.payload;
    EXPECT_EQ(frame[0], c.id) << c.payload;
    EXPECT_EQ(frame[1], c.pad) << c.payload;
    for (u32 i = c.payload + 3; i < c.size; ++i) EXPECT_EQ(frame[i], 0) << c.payload;
    EXPECT_EQ(HidFrameSizeOfId(c.id), c.size);
  }
  u8 frame[4112];
  EXPECT_EQ(HidReportSize(frame, 4110), 0u);
  EXPECT_EQ(HidFrameSizeOfId(0), 0u);
  EXPECT_EQ(HidFrameSizeOfId(55), 0u);
}

class Class1Test : public DriverTest {
 protected:
  BlkDevHidHandleTag* Open(const char* model) {
    vt::DeviceSpec spec = vt::HidToken(1, {1}, 0x4B56, 0x1001);  // device class 1
    spec.model = model;
    return static_cast<BlkDevHidHandleTag*>(PlugAndOpen(spec, kHid, 1));
  }
};

TEST_F(Class1Test, PlainAndSessionExchanges) {
  BlkDevHidHandleTag* handle = Open("class1");
  ASSERT_NE(handle, nullptr);
  Bytes plain;
  ASSERT_EQ(Transmit(kHid, handle, kDeviceInfo, &plain), 0u);
  ASSERT_EQ(plain.size(), kDeviceInfoLength);
  EXPECT_EQ(handle->sessionId, 0u);

  Bytes secure;
  ASSERT_EQ(Transmit(kHid, handle, kDeviceInfo, &secure, 1), 0u);
  EXPECT_NE(handle->sessionId, 0u);
  EXPECT_EQ(handle->sessionRefused, 0u);
  EXPECT_EQ(secure, plain);
  const u32 session = handle->sessionId;
  for (const u32 length : {1u, 7u, 8u, 1000u}) {
    Bytes challenge;
    ASSERT_EQ(Transmit(kHid, handle, GetChallenge(length), &challenge, 1), 0u);
    EXPECT_EQ(challenge.size(), length);
  }
  EXPECT_EQ(handle->sessionId, session);  // one set-up per handle
  Bytes atr;
  ASSERT_EQ(Transmit(kHid, handle, {}, &atr), 0u);  // receive-only: type 8
  EXPECT_EQ(atr[0], 0x3B);
}

TEST_F(Class1Test, RefusedSessionLeavesTheHandlePlain) {
  BlkDevHidHandleTag* handle = Open("class1-plain");
  ASSERT_NE(handle, nullptr);
  Bytes answer;
  ASSERT_EQ(Transmit(kHid, handle, kDeviceInfo, &answer, 1), 0u);
  EXPECT_EQ(answer.size(), kDeviceInfoLength);
  EXPECT_EQ(handle->sessionRefused, 1u);
  EXPECT_EQ(handle->sessionId, 0u);
  const u32 before = bench_.Counters(device_).controls;
  ASSERT_EQ(Transmit(kHid, handle, kDeviceInfo, &answer, 1), 0u);
  EXPECT_EQ(bench_.Counters(device_).controls - before, 2u);  // one frame out, one in: no set-up
}

TEST_F(Class1Test, StatusFramesOfTheToken) {
  struct Case {
    vt::Fault fault;
    u8 target;
    u32 count;
    u32 protocol;
    u32 result;
  };
  const Case cases[] = {
      {vt::Fault::kBusy, 0, 3, 0, 0},            // busy, then ready: GET RESPONSE
      {vt::Fault::kBusy, 0, 2, 1, 0},            // the same inside the session
      {vt::Fault::kErrorStatus, 0x05, 1, 0, 0xE0619005u},
      {vt::Fault::kOversizedLength, 0, 1, 0, 0xE0619FFBu},  // report id beyond what is read
  };
  BlkDevHidHandleTag* handle = Open("class1");
  ASSERT_NE(handle, nullptr);
  Bytes reference;
  ASSERT_EQ(Transmit(kHid, handle, kDeviceInfo, &reference), 0u);
  for (const Case& c : cases) {
    ASSERT_EQ(bench_.InjectFault(device_, c.fault, c.target, c.count), 0);
    Bytes answer;
    EXPECT_EQ(Transmit(kHid, handle, kDeviceInfo, &answer, c.protocol), c.result);
    if (c.result == 0) {
      EXPECT_EQ(answer, reference);
    }
  }
}

class Class1ScriptTest : public ScriptTest {
 protected:
  static Bytes StatusFrame(u8 unit, u8 count, u8 state) { return {1, 0, 0, 0, 0, unit, count, state}; }
  static Bytes ApduFrame(const Bytes& content) {
    Bytes frame(4112, 0);
    frame[2] = 0x04;
    std::copy(content.begin(), content.end(), frame.begin() + 3);
    frame.resize(HidReportSize(frame.data(), static_cast<u32>(content.size())));
    return frame;
  }
  u32 Run(const Bytes& command, Bytes* answer) {
    BlkDevHidHandleTag handle{};
    handle.deviceClass = 1;
    handle.writeReport = ScriptWrite;
    handle.readReport = ScriptRead;
    answer->assign(4096, 0);
    u32 length = 4096;
    const u32 rv = HidTransmitClass1(&handle, 0, command.data(), static_cast<u32>(command.size()),
                                     answer->data(), &length);
    answer->resize(rv == 0 ? length : 0);
    return rv;
  }
};

TEST_F(Class1ScriptTest, ReadyStatusFetchesTheAnswerWithGetResponse) {
  script_.answers = {StatusFrame(3, 1, 0x60), StatusFrame(0, 0, 0xC0), ApduFrame({0xAB, 0x90, 0x00})};
  Bytes answer;
  ASSERT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0u);
  EXPECT_EQ(answer, (Bytes{0xAB}));
  ASSERT_EQ(script_.written.size(), 2u);
  EXPECT_EQ(script_.written[0], (Bytes{1, 0, 0x04, 0x80, 0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(script_.written[1], (Bytes{1, 0, 0x04, 0x00, 0xC0, 0x00, 0x00, 0x00}));
}

// A command frame whose write failed is not written again: the token may
// have taken it and run the command. Nor is the GET RESPONSE of a ready
// answer: the token may have handed the answer out to it, and would take a
// second one for a new command, whose answer would pass for the command's.
// Either failure is a cut.
TEST_F(Class1ScriptTest, ACommandFrameIsWrittenOnce) {
  script_.failing = {0};
  Bytes answer;
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), KV_DEV_ERR_WRITE);
  EXPECT_EQ(script_.written.size(), 1u);

  script_ = Script{};
  script_.failing = {1};
  script_.answers = {StatusFrame(0, 0, 0xC0), ApduFrame({0xAB, 0x90, 0x00})};
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), KV_DEV_ERR_WRITE);
  EXPECT_TRUE(KV_DEV_EXCHANGE_CUT(KV_DEV_ERR_WRITE));
  EXPECT_EQ(script_.written.size(), 2u) << "the GET RESPONSE written again";
}

// A token pulled before the command: the frame is not sent again, and
// nothing pauses for it.
TEST_F(Class1ScriptTest, APulledTokenEndsTheCommandAtOnce) {
  script_.gone = true;
  PauseWatch pauses;
  Bytes answer;
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), KV_DEV_ERR_NO_DEVICE);
  EXPECT_EQ(script_.written.size(), 1u);
  EXPECT_EQ(pauses.count(), 0u);
}

// Two-key 3DES in ECB without padding, deciphered by OpenSSL.
Bytes DecipherDes3(const u8 key[16], const Bytes& cipher) {
  Bytes plain(cipher.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(),
                                    static_cast<int>(cipher.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return plain;
}

// After a ready status the token is asked for its answer in the type of the
// command frame: as the payload of a plain command or receive-only request,
// at byte 8 enciphered under the transport session for every other type
// (the session set-up and the enciphered command, the wait command carried
// in an enciphered frame included).
TEST_F(Class1ScriptTest, ReadyStatusAsksForTheAnswerInTheCommandFramesType) {
  const u8 key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                      0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  const u8 sessionId[4] = {0x11, 0x22, 0x33, 0x44};
  struct Case {
    u8 type;
    Bytes payload;  // of the command frame; empty for the receive-only request
    bool waitCommand;
    bool wrapped;
  };
  const Case cases[] = {
      {0x04, {0x80, 0x04, 0x00, 0x00, 0x00}, false, false},
      {0x08, {}, false, false},
      {0x20, Bytes(129, 0x5A), false, true},
      {0x24, {0x80, 0x04, 0x00, 0x00, 0x00}, false, true},
      {0x24, WaitCommand(1000), true, true},
  };
  for (const Case& c : cases) {
    script_ = Script();
    script_.answers = {StatusFrame(0, 0, 0xC0), ApduFrame({0x90, 0x00})};
    BlkDevHidHandleTag handle{};
    handle.deviceClass = 1;
    handle.writeReport = ScriptWrite;
    handle.readReport = ScriptRead;
    std::memcpy(&handle.sessionId, sessionId, 4);
    std::memcpy(handle.sessionKey, key, 16);
    Bytes frame(4112, 0);
    frame[2] = c.type;
    u32 size = 0;
    if (c.type == 0x24 && !c.waitCommand) {
      std::copy(c.payload.begin(), c.payload.end(), frame.begin() + 8);
      size = HidReportSize(frame.data(), HidSecureWrap(&handle, frame.data(), 5));
    } else {
      std::copy(c.payload.begin(), c.payload.end(), frame.begin() + 3);
      size = HidReportSize(frame.data(), static_cast<u32>(c.payload.size()));
    }
    ASSERT_NE(size, 0u);
    Bytes reply(4112, 0);
    ASSERT_EQ(HidExchange(&handle, reply.data(), frame.data(), size), 0u) << int{c.type};
    // The wait command itself is never written.
    ASSERT_EQ(script_.written.size(), c.waitCommand ? 1u : 2u) << int{c.type};
    const Bytes& asked = script_.written.back();
    if (!c.wrapped) {
      EXPECT_EQ(asked, (Bytes{1, 0, c.type, 0x00, 0xC0, 0x00, 0x00, 0x00})) << int{c.type};
      continue;
    }
    // 5 bytes padded to 8 behind inner pad count and session id: a 16-byte
    // frame of report id 2 without outer padding.
    EXPECT_EQ(asked.size(), 16u) << int{c.type};
    if (asked.size() != 16u) continue;
    EXPECT_EQ(Bytes(asked.begin(), asked.begin() + 8),
              (Bytes{2, 0, c.type, 3, 0x11, 0x22, 0x33, 0x44}))
        << int{c.type};
    EXPECT_EQ(DecipherDes3(key, Bytes(asked.begin() + 8, asked.end())),
              (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}))
        << int{c.type};
  }
}

// The wait command's limit bounds the polling of a busy token only: an
// answer that is ready is fetched even when the limit has run out.
TEST_F(Class1ScriptTest, ReadyAnswerIsFetchedPastTheWaitCommandsLimit) {
  script_.answers = {StatusFrame(0, 0, 0xC0), ApduFrame({0xAB, 0x90, 0x00})};
  Bytes answer;
  ASSERT_EQ(Run(WaitCommand(0), &answer), 0u);
  EXPECT_EQ(answer, (Bytes{0xAB}));
  ASSERT_EQ(script_.written.size(), 1u);  // only the GET RESPONSE
  EXPECT_EQ(script_.written[0], (Bytes{1, 0, 0x04, 0x00, 0xC0, 0x00, 0x00, 0x00}));
}

// A token that keeps announcing a ready answer meets the overall bound.
TEST_F(Class1ScriptTest, EndlessReadyAnswersMeetTheOverallBound) {
  DevSetWaitLimit(0);
  script_.answers = {StatusFrame(0, 0, 0xC0), StatusFrame(0, 0, 0xC0), ApduFrame({0x90, 0x00})};
  Bytes answer;
  EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), 0xE06190F0u);
  EXPECT_EQ(script_.written.size(), 1u);
}

// A set-up answer to an ordinary command carries no data: success reports
// an empty answer, never the caller's capacity.
TEST_F(Class1ScriptTest, SetupAnswerToACommandReportsNoData) {
  Bytes setup(4112, 0);
  setup[2] = 0x20;
  setup.resize(HidReportSize(setup.data(), 129));
  script_.answers = {setup};
  BlkDevHidHandleTag handle{};
  handle.deviceClass = 1;
  handle.writeReport = ScriptWrite;
  handle.readReport = ScriptRead;
  const u8 command[5] = {0x80, 0x04, 0x00, 0x00, 0x00};
  u8 answer[64];
  u32 length = sizeof answer;
  ASSERT_EQ(HidTransmitClass1(&handle, 0, command, sizeof command, answer, &length), 0u);
  EXPECT_EQ(length, 0u);
}

TEST_F(Class1ScriptTest, MalformedFramesAreRefused) {
  struct Case {
    Bytes frame;
    u32 result;
  };
  Bytes badPad = ApduFrame({0x90, 0x00});
  badPad[1] = 8;  // pad counts below 8 for the small ids
  Bytes unknown = ApduFrame({0x90, 0x00});
  unknown[2] = 0x30;
  const Case cases[] = {
      {badPad, 0xE0619FFBu},
      {ApduFrame({0x90}), 0xE0619FFBu},
      {StatusFrame(0, 0x2A, 0x00), 0xE061902Au},
      {unknown, 0xE0616FFBu},
  };
  for (const Case& c : cases) {
    script_ = Script();
    script_.answers = {c.frame};
    Bytes answer;
    EXPECT_EQ(Run({0x80, 0x04, 0x00, 0x00, 0x00}, &answer), c.result);
  }
}

}  // namespace
}  // namespace kvdevtest
