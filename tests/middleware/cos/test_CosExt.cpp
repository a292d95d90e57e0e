// The driver extension of this build over the scripted token: the roads of
// transmit and random numbers, the serial number, the default application,
// token initialisation (the deletion, label, creation and opening the token
// receives), the fingerprint configuration values and the dialog refresh's
// filter.
#include <cstring>
#include <string>

#include "CosAppCreation.h"
#include "CosContextFixture.h"
#include "CosPacked.h"
#include "CosScriptedToken.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"
#include "SlotServices.h"
#include "UiBridge.h"

using namespace costest;

namespace {

const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

std::string Text(const u8* bytes, u32 length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// 80 24 00 00 00 00 length name: the deletion of an application.
Bytes DeleteCommand(const std::string& name) {
  return Concat({Hex("80 24 00 00 00 00"), Bytes{static_cast<u8>(name.size())},
                 Bytes(name.begin(), name.end())});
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

// The creation record that went to the token in either form; not valid when
// none did.
SentCreation SentCreationOf(const std::vector<Exchange>& sent) {
  for (const Exchange& e : sent) {
    const SentCreation created = ReadCreation(e.command);
    if (created.valid) return created;
  }
  return SentCreation{};
}

// Initialisation deletes and re-creates the application on the driver
// context, so the commands are the token's own.
class ExtTest : public ContextTest {
 protected:
  // The token information at hand, with no application values of its own.
  void TokenInfoAtHand() {
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    state_->stInfo.u4AppParamA = 0xFFFFFFFFu;
    state_->stInfo.u4AppParamB = 0xFFFFFFFFu;
    state_->stInfo.u4AppParamC = 0xFFFFFFFFu;
  }
  // The answers of a whole initialisation: deleted, the label taken, the
  // token information read again (the deletion made it stale), created and
  // opened.
  void QueueInitialisation(u16 appId) {
    Queue(Ok());
    Queue(Ok());
    Queue(Ok(Bytes(COS_DEVICE_INFO_SIZE, 0)));
    Queue(Ok());
    Queue(Ok(OpenAnswer(appId)));
  }
};

TEST_F(ExtTest, InitialisationCreatesTheDefaultApplicationWhenNoneExists) {
  TokenInfoAtHand();
  const BlkProfileTag& profile = Profile();
  const std::string name = profile.szDefaultAppName;
  Queue(Sw(0x6A8B));         // no such application to delete
  Queue(Sw(0x6A80));         // and a label the token refuses
  Queue(Ok());               // created
  Queue(Ok(OpenAnswer(7)));  // and opened
  BlkInitTokenParamTag param{};
  param.u4Kind = 2;  // no PINs of the caller
  ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[0].command, DeleteCommand(name));
  EXPECT_EQ(Sent()[1].command[1], 0x02);
  EXPECT_EQ(SentLabel(Sent()), std::string(profile.szDefLabel));
  // The default application by its exact name: the tagged form, with the
  // extension's two words.
  const SentCreation created = ReadCreation(Sent()[2].command);
  ASSERT_TRUE(created.valid);
  EXPECT_EQ(Sent()[2].mode, kChannel);
  EXPECT_TRUE(created.tagged);
  EXPECT_EQ(created.first, 0u);
  EXPECT_EQ(created.second, 0x10103u);
  EXPECT_EQ(created.name, name);
  EXPECT_EQ(created.soPin, Text(profile.au1DefSoPin, profile.u4DefSoPinLen));
  EXPECT_EQ(created.userPin, Text(profile.au1DefUserPin, profile.u4DefUserPinLen));
  // The retry counts of the extension's device information entry.
  EXPECT_EQ(created.soRetry, 15u);
  EXPECT_EQ(created.userRetry, 5u);
  EXPECT_EQ(created.rights, 17u);
  // Values the token information does not give go as 0.
  EXPECT_EQ(created.a, 0u);
  EXPECT_EQ(created.c, 0u);
  EXPECT_EQ(Sent()[3].command[1], 0x26);
}

TEST_F(ExtTest, InitialisationStopsAtAnotherDeleteFailure) {
  TokenInfoAtHand();
  Queue(Sw(0x6982));
  EXPECT_EQ(CosExtInitToken(kSlot, nullptr), 0xE0616982u);
  ASSERT_EQ(Sent().size(), 1u) << "no label, no creation";
  EXPECT_EQ(Sent()[0].command[1], 0x24);
}

TEST_F(ExtTest, InitialisationOfKindThreeTakesTheOverrides) {
  TokenInfoAtHand();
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
  QueueInitialisation(3);
  ASSERT_EQ(CosExtInitToken(kSlot, &record.param), 0u);
  EXPECT_TRUE(Token().replies.empty()) << "every answer used";
  ASSERT_EQ(Sent().size(), 5u);
  EXPECT_EQ(Sent()[0].command, DeleteCommand(name));
  EXPECT_EQ(SentLabel(Sent()), label);
  EXPECT_EQ(Sent()[2].command[1], 0x04);
  const SentCreation created = ReadCreation(Sent()[3].command);
  ASSERT_TRUE(created.valid);
  EXPECT_FALSE(created.tagged);  // not the default application: the plain form
  EXPECT_EQ(created.name, name);
  EXPECT_EQ(created.soPin, "sosososo");
  EXPECT_EQ(created.soRetry, 9u);
  // No user PIN given: the default PIN with its length and retry count.
  const BlkProfileTag& profile = Profile();
  EXPECT_EQ(created.userPin, Text(profile.au1DefUserPin, profile.u4DefUserPinLen));
  EXPECT_EQ(created.userRetry, 5u);
  EXPECT_EQ(Sent()[4].command[1], 0x26);
}

// Kinds 0 and 1: the caller's PINs, label and retry count reach the new
// application; a PIN that is not given (length all ones, or 0: no PIN is
// empty) keeps the profile's default.
TEST_F(ExtTest, InitialisationOfKindsZeroAndOneTakesTheCallersPins) {
  const BlkProfileTag& profile = Profile();
  const std::string defaultSo = Text(profile.au1DefSoPin, profile.u4DefSoPinLen);
  const std::string defaultUser = Text(profile.au1DefUserPin, profile.u4DefUserPinLen);
  const std::string so = "SoPin001";
  const std::string user = "User0123456789AB";
  struct Case {
    u32 kind;
    u32 soLen;    // all ones or 0: not given
    u32 userLen;
    std::string wantSo, wantUser;
  } cases[] = {
      {0, 8, 0xFFFFFFFFu, so, defaultUser},
      {0, 0xFFFFFFFFu, 16, defaultSo, user},
      {0, 8, 16, so, user},
      {0, 0, 0, defaultSo, defaultUser},
      {0, 0, 0xFFFFFFFFu, defaultSo, defaultUser},
      {0, 0, 16, defaultSo, user},
      {0, 8, 0, so, defaultUser},
      {1, 0, 16, defaultSo, user},  // kind 1 may leave the SO PIN out
      {1, 8, 16, so, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " SO " << c.soLen << " user " << c.userLen);
    Token().sent.clear();
    QueueInitialisation(5);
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
    EXPECT_TRUE(Token().replies.empty()) << "every answer used";
    const SentCreation created = SentCreationOf(Sent());
    ASSERT_TRUE(created.valid);
    EXPECT_EQ(created.name, profile.szDefaultAppName);
    EXPECT_EQ(created.soPin, c.wantSo);
    EXPECT_EQ(created.userPin, c.wantUser);
    EXPECT_EQ(created.userRetry, 3u);
    EXPECT_EQ(SentLabel(Sent()), "Given label");
  }
  // A label as long as the token keeps goes out whole.
  Token().sent.clear();
  QueueInitialisation(5);
  BlkInitTokenParamTag param{};
  param.u4SoPinLen = param.u4UserPinLen = 0xFFFFFFFFu;
  std::memset(param.achLabel, 'M', sizeof param.achLabel);
  param.u4LabelLen = 32;
  ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
  EXPECT_EQ(SentLabel(Sent()), std::string(32, 'M'));
  // The all-zero record: the defaults throughout, the label too.
  Token().sent.clear();
  QueueInitialisation(5);
  const BlkInitTokenParamTag zero{};
  ASSERT_EQ(CosExtInitToken(kSlot, &zero), 0u);
  const SentCreation created = SentCreationOf(Sent());
  ASSERT_TRUE(created.valid);
  EXPECT_EQ(created.soPin, defaultSo);
  EXPECT_EQ(created.userPin, defaultUser);
  EXPECT_EQ(created.userRetry, 5u);
  EXPECT_EQ(SentLabel(Sent()), std::string(profile.szDefLabel));
}

// A PIN the creation record cannot carry whole is refused before the token
// changes: nothing deleted, no label, no application.
TEST_F(ExtTest, InitialisationRefusesPinsTheTokenCouldNotHold) {
  struct Case {
    u32 kind, soLen, userLen;
  } cases[] = {{0, 17, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu, 17}, {0, 65, 0},
               {1, 0, 0},            {1, 8, 17},            {1, 65, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " SO " << c.soLen << " user " << c.userLen);
    BlkInitTokenParamTag param{};
    param.u4Kind = c.kind;
    std::memset(param.au1SoPin, 'S', sizeof param.au1SoPin);
    std::memset(param.au1UserPin, 'U', sizeof param.au1UserPin);
    param.u4SoPinLen = c.soLen;
    param.u4UserPinLen = c.userLen;
    EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
    EXPECT_TRUE(Sent().empty());
  }
  // A label longer than the token keeps is refused as well, not replaced by
  // the default label.
  for (const u32 labelLen : {33u, 64u, 65u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "label " << labelLen);
    BlkInitTokenParamTag param{};
    std::memcpy(param.au1SoPin, "SoPin001", 8);
    param.u4SoPinLen = 8;
    param.u4UserPinLen = 0xFFFFFFFFu;
    std::memset(param.achLabel, 'L', sizeof param.achLabel);
    param.u4LabelLen = labelLen;
    EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
    EXPECT_TRUE(Sent().empty());
  }
  // A NUL inside a PIN: the NUL-padded record would carry a shorter PIN.
  BlkInitTokenParamTag param{};
  std::memcpy(param.au1SoPin, "ab\0cdefg", 8);
  param.u4SoPinLen = 8;
  param.u4UserPinLen = 0xFFFFFFFFu;
  EXPECT_EQ(CosExtInitToken(kSlot, &param), 0xE0603004u);
  EXPECT_TRUE(Sent().empty());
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
