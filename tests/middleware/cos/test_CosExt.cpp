// The driver extension of this build over the scripted token: the roads of
// transmit and random numbers, the serial number, the default application,
// token initialisation (with the application operations as test stand-ins),
// the fingerprint configuration values and the dialog refresh's filter.
#include <cstring>
#include <string>

#include "CosContextFixture.h"
#include "CosPacked.h"
#include "CosScriptedToken.h"
#include "CosServices.h"
#include "CosStandIns.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"
#include "SlotServices.h"
#include "UiBridge.h"

using namespace costest;

namespace {

struct InitCalls {
  u32 deleteResult = 0;
  std::string deleted;
  std::string created;
  Bytes soPin, userPin;
  u32 soRetry = 0, userRetry = 0, rights = 0;
  int creates = 0;
};
InitCalls g_calls;

u32 FakeDelete(u32, const char* name) {
  g_calls.deleted = name;
  return g_calls.deleteResult;
}
// The label that went to the token (80 02 00 00 00 00 length label), or "".
std::string SentLabel(const std::vector<Exchange>& sent) {
  for (const Exchange& e : sent) {
    if (e.command.size() >= 7 && e.command[0] == 0x80 && e.command[1] == 0x02 &&
        e.command.size() == 7u + e.command[6])
      return std::string(e.command.begin() + 7, e.command.end());
  }
  return "";
}
u32 FakeCreate(u32, const char* name, const u8* so, u32 soLen, u32 soRetry, const u8* user,
               u32 userLen, u32 userRetry, u32 rights, u32* index) {
  ++g_calls.creates;
  g_calls.created = name;
  g_calls.soPin.assign(so, so + soLen);
  g_calls.userPin.assign(user, user + userLen);
  g_calls.soRetry = soRetry;
  g_calls.userRetry = userRetry;
  g_calls.rights = rights;
  *index = 1;
  return 0;
}

const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

// The label goes to the token through the driver, which needs a context.
class ExtTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    g_calls = InitCalls();
    kvtest::SetCosStandIn<COS_FUN_INDEX_CosAppDelete>(FakeDelete);
    kvtest::SetCosStandIn<COS_FUN_INDEX_CosAppCreate>(FakeCreate);
  }
  void TearDown() override {
    kvtest::ClearCosStandIns();
    ContextTest::TearDown();
  }
};

TEST_F(ExtTest, InitialisationCreatesTheDefaultApplicationWhenNoneExists) {
  g_calls.deleteResult = 0xE0616A8Bu;  // no such application
  Queue(Sw(0x6A80));                   // and a label the token refuses
  BlkInitTokenParamTag param{};
  param.u4Kind = 2;  // no PINs of the caller
  ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
  const BlkProfileTag& profile = Profile();
  EXPECT_EQ(g_calls.deleted, profile.szDefaultAppName);
  EXPECT_EQ(SentLabel(Sent()), std::string(profile.szDefLabel));
  ASSERT_EQ(g_calls.creates, 1);
  EXPECT_EQ(g_calls.created, profile.szDefaultAppName);
  EXPECT_EQ(g_calls.soPin, Bytes(profile.au1DefSoPin, profile.au1DefSoPin + profile.u4DefSoPinLen));
  EXPECT_EQ(g_calls.userPin,
            Bytes(profile.au1DefUserPin, profile.au1DefUserPin + profile.u4DefUserPinLen));
  // The retry counts of the extension's device information entry.
  EXPECT_EQ(g_calls.soRetry, 15u);
  EXPECT_EQ(g_calls.userRetry, 5u);
  EXPECT_EQ(g_calls.rights, 17u);
}

TEST_F(ExtTest, InitialisationStopsAtAnotherDeleteFailure) {
  g_calls.deleteResult = 0xE0616982u;
  EXPECT_EQ(CosExtInitToken(kSlot, nullptr), 0xE0616982u);
  EXPECT_EQ(g_calls.creates, 0);
}

TEST_F(ExtTest, InitialisationOfKindThreeTakesTheOverrides) {
  struct {
    BlkInitTokenParamTag param;
  } record{};
  record.param.u4Kind = 3;
  const char* label = "New label";
  const char* name = "OtherApp";
  const u8 so[] = {'s', 'o', 's', 'o', 's', 'o', 's', 'o'};
  struct Override {
    const char* label;
    const char* appName;
    const u8* soPin;
    u32 soLen;
    u32 soRetry;
    const u8* userPin;
    u32 userLen;
    u32 userRetry;
  } block{label, name, so, 8, 9, nullptr, 77, 77};
  std::memcpy(reinterpret_cast<u8*>(&record.param) + 8, &block, sizeof block);
  Queue(Ok());  // the label
  ASSERT_EQ(CosExtInitToken(kSlot, &record.param), 0u);
  EXPECT_EQ(SentLabel(Sent()), label);
  EXPECT_EQ(g_calls.deleted, name);
  EXPECT_EQ(g_calls.created, name);
  EXPECT_EQ(g_calls.soPin, Bytes(so, so + 8));
  EXPECT_EQ(g_calls.soRetry, 9u);
  // No user PIN given: the default PIN with its length and retry count.
  const BlkProfileTag& profile = Profile();
  EXPECT_EQ(g_calls.userPin,
            Bytes(profile.au1DefUserPin, profile.au1DefUserPin + profile.u4DefUserPinLen));
  EXPECT_EQ(g_calls.userRetry, 5u);
}

// Kinds 0 and 1: the caller's PINs, label and retry count reach the new
// application; a PIN that is not given keeps the profile's default.
TEST_F(ExtTest, InitialisationOfKindsZeroAndOneTakesTheCallersPins) {
  const BlkProfileTag& profile = Profile();
  const Bytes defaultSo(profile.au1DefSoPin, profile.au1DefSoPin + profile.u4DefSoPinLen);
  const Bytes defaultUser(profile.au1DefUserPin, profile.au1DefUserPin + profile.u4DefUserPinLen);
  const Bytes so = {'S', 'o', 'P', 'i', 'n', '0', '0', '1'};
  const Bytes user = {'U', 's', 'e', 'r', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B'};
  struct Case {
    u32 kind;
    u32 soLen;    // all ones: not given
    u32 userLen;
    Bytes wantSo, wantUser;
  } cases[] = {
      {0, 8, 0xFFFFFFFFu, so, defaultUser},
      {0, 0xFFFFFFFFu, 16, defaultSo, user},
      {0, 8, 16, so, user},
      {1, 0, 16, defaultSo, user},  // kind 1 may leave the SO PIN out
      {1, 8, 16, so, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " SO " << c.soLen << " user " << c.userLen);
    g_calls = InitCalls();
    Token().sent.clear();
    Queue(Ok());
    BlkInitTokenParamTag param{};
    param.u4Kind = c.kind;
    std::memcpy(param.au1SoPin, so.data(), so.size());
    param.u4SoPinLen = c.soLen;
    std::memcpy(param.au1UserPin, user.data(), user.size());
    param.u4UserPinLen = c.userLen;
    std::memcpy(param.achLabel, "Given label", 11);
    param.u4LabelLen = 11;
    param.u1UserPinRetry = 3;
    ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
    EXPECT_EQ(g_calls.soPin, c.wantSo);
    EXPECT_EQ(g_calls.userPin, c.wantUser);
    EXPECT_EQ(g_calls.userRetry, 3u);
    EXPECT_EQ(SentLabel(Sent()), "Given label");
  }
  // A label as long as the token keeps goes out whole.
  g_calls = InitCalls();
  Token().sent.clear();
  Queue(Ok());
  BlkInitTokenParamTag param{};
  param.u4SoPinLen = param.u4UserPinLen = 0xFFFFFFFFu;
  std::memset(param.achLabel, 'M', sizeof param.achLabel);
  param.u4LabelLen = 32;
  ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
  EXPECT_EQ(SentLabel(Sent()), std::string(32, 'M'));
}

// A PIN the creation record cannot carry whole is refused before the token
// changes: nothing deleted, no label, no application.
TEST_F(ExtTest, InitialisationRefusesPinsTheTokenCouldNotHold) {
  struct Case {
    u32 kind, soLen, userLen;
  } cases[] = {{0, 17, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu, 17}, {0, 0, 0xFFFFFFFFu},
               {1, 0, 0},            {1, 8, 17},            {1, 65, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " SO " << c.soLen << " user " << c.userLen);
    g_calls = InitCalls();
    BlkInitTokenParamTag param{};
    param.u4Kind = c.kind;
    std::memset(param.au1SoPin, 'S', sizeof param.au1SoPin);
    std::memset(param.au1UserPin, 'U', sizeof param.au1UserPin);
    param.u4SoPinLen = c.soLen;
    param.u4UserPinLen = c.userLen;
    EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
    EXPECT_EQ(g_calls.deleted, "");
    EXPECT_EQ(g_calls.creates, 0);
    EXPECT_TRUE(Sent().empty());
  }
  // A label longer than the token keeps is refused as well, not replaced by
  // the default label.
  for (const u32 labelLen : {33u, 64u, 65u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "label " << labelLen);
    g_calls = InitCalls();
    BlkInitTokenParamTag param{};
    std::memcpy(param.au1SoPin, "SoPin001", 8);
    param.u4SoPinLen = 8;
    param.u4UserPinLen = 0xFFFFFFFFu;
    std::memset(param.achLabel, 'L', sizeof param.achLabel);
    param.u4LabelLen = labelLen;
    EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
    EXPECT_EQ(g_calls.deleted, "");
    EXPECT_EQ(g_calls.creates, 0);
    EXPECT_TRUE(Sent().empty());
  }
  // A NUL inside a PIN: the NUL-padded record would carry a shorter PIN.
  g_calls = InitCalls();
  BlkInitTokenParamTag param{};
  std::memcpy(param.au1SoPin, "ab\0cdefg", 8);
  param.u4SoPinLen = 8;
  param.u4UserPinLen = 0xFFFFFFFFu;
  EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
  EXPECT_EQ(g_calls.creates, 0);
}

TEST_F(ExtTest, DefaultDeviceInformationComesFromTheProfile) {
  BlkCosDefaultAppParamTag info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(CosDefaultDeviceInfo(kSlot, &info), 0u);
  const BlkProfileTag& profile = Profile();
  EXPECT_STREQ(info.szAppName, profile.szDefaultAppName);
  EXPECT_EQ(V(info.u4UserPinRetry), 6u);
  EXPECT_EQ(V(info.u4SoPinRetry), 14u);
  EXPECT_EQ(V(info.u4UserPinMinLen), 6u);
  EXPECT_EQ(V(info.u4UserPinMaxLen), 16u);
  EXPECT_EQ(V(info.u4SoPinMinLen), 8u);
  EXPECT_EQ(V(info.u4Rights), 17u);
  EXPECT_EQ(V(info.u4SoPinLen), profile.u4DefSoPinLen);
  EXPECT_EQ(info.au1Reserved[58], 0u);
  EXPECT_EQ(CosDefaultDeviceInfo(kSlot, nullptr), 0xE0603004u);
}

TEST_F(ExtTest, ConfigurationValuesAndCreationWords) {
  const BlkProfileTag& profile = Profile();
  u32 first = 1, second = 1;
  ASSERT_EQ(CosExtGetConfigValue(kSlot, 15, &first, &second), 0u);
  EXPECT_EQ(first, profile.au4ConfigValue15[0]);
  EXPECT_EQ(second, profile.au4ConfigValue15[1]);
  ASSERT_EQ(CosExtGetConfigValue(kSlot, 16, &first, &second), 0u);
  EXPECT_EQ(first, profile.au4ConfigValue16[0]);
  ASSERT_EQ(CosExtGetConfigValue(kSlot, 17, &first, &second), 0u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  ASSERT_EQ(CosExtGetAppCreateParams(kSlot, 0, &first, &second), 0u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0x10103u);
}

TEST_F(ExtTest, TransmitAndRandomNumbersTakeTheirRoads) {
  SeedDeviceInfo(1024);
  Queue(Ok(Hex("01 02")));
  u8 answer[16];
  u32 length = sizeof answer;
  const Bytes command = Hex("80 CA 00 00 00 00 00");
  ASSERT_EQ(CosExtTransmit(kSlot, command.data(), 7, answer, &length), 0u);
  EXPECT_EQ(length, 2u);
  Queue(Ok(Bytes(4, 0x5A)));
  Queue(Ok(Bytes(4, 0xA5)));
  u8 random[4];
  ASSERT_EQ(CosExtGenRand(kSlot, 0, random, 4), 0u);
  ASSERT_EQ(CosExtGenRand(kSlot, 1, random, 4), 0u);
  EXPECT_EQ(random[0], 0xA5);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].mode, kChannel);
  EXPECT_EQ(Sent()[1].mode, kPlain);
  EXPECT_EQ(Sent()[1].command, Hex("80 50 00 00 00 00 04"));
  EXPECT_EQ(Sent()[2].mode, kChannel);
}

TEST_F(ExtTest, SerialNumberStopsAtItsTerminator) {
  BlkCosDeviceInfoTag info{};
  std::strcpy(info.szSerialNumber, "ABC");
  ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, &info, sizeof info), 0u);
  u32 length = 0;
  ASSERT_EQ(CosExtGetSerialNumber(kSlot, nullptr, &length), 0u);
  EXPECT_EQ(length, 3u);
  u8 serial[8];
  length = sizeof serial;
  ASSERT_EQ(CosExtGetSerialNumber(kSlot, serial, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), length), "ABC");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ExtTest, DialogRefreshFiltersItsRequests) {
  EXPECT_EQ(CosExtUiRequest(kSlot, 1, nullptr), 0xE0603004u);
  u8 block[UI_PARAM_SIZE] = {};
  const u32 otherCommand = UI_CMD_DIALOG_BASE + UI_CODE_VERIFY_PIN;
  std::memcpy(block + UI_OFF_COMMAND, &otherCommand, 4);
  EXPECT_EQ(CosExtUiRequest(kSlot, 1, block), 0u);
  // A running fingerprint dialog is refreshed on a copy: the caller's block
  // stays as it was, and no bridge failure comes back.
  const u32 running = UI_CMD_UPDATE, kind = 15, timeout = 30;
  std::memcpy(block + UI_OFF_COMMAND, &running, 4);
  std::memcpy(block + UI_OFF_BODY, &kind, 4);
  std::memcpy(block + UI_OFF_BODY + 3100, &timeout, 4);
  u8 before[UI_PARAM_SIZE];
  std::memcpy(before, block, sizeof block);
  EXPECT_EQ(CosExtUiRequest(kSlot, 7, block), 0u);
  EXPECT_EQ(std::memcmp(before, block, sizeof block), 0);
}

}  // namespace
