// The driver extension of this build over the scripted token: the roads of
// transmit and random numbers, the serial number, the default application,
// token initialisation (with the label operation as a test stand-in),
// the fingerprint configuration values and the dialog refresh's filter.
#include <cstring>
#include <string>

#include "CosAppCreation.h"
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

std::string g_label;
u32 g_labelResult = 0;

u32 FakeLabel(u32, const u8* label, u32 length) {
  g_label.assign(reinterpret_cast<const char*>(label), length);
  return g_labelResult;
}

const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

std::string Text(const u8* bytes, u32 length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

class ExtTest : public ScriptedTokenTest {};

// Initialisation deletes and re-creates the application on a driver context
// whose token information is at hand, so the commands are the token's own.
class ExtInitTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    g_label.clear();
    g_labelResult = 0;
    kvtest::SetCosStandIn<COS_FUN_INDEX_CosChangeLabel>(FakeLabel);
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    state_->stInfo.u4AppParamA = 0xFFFFFFFFu;
    state_->stInfo.u4AppParamB = 0xFFFFFFFFu;
    state_->stInfo.u4AppParamC = 0xFFFFFFFFu;
  }
  void TearDown() override {
    kvtest::ClearCosStandIns();
    ContextTest::TearDown();
  }
};

TEST_F(ExtInitTest, InitialisationCreatesTheDefaultApplicationWhenNoneExists) {
  const BlkProfileTag& profile = Profile();
  Queue(Sw(0x6A8B));        // no such application to delete
  g_labelResult = 0xE0616A80u;  // and a label the token refuses
  Queue(Ok());              // created
  Queue(Ok(OpenAnswer(7)));  // and opened
  BlkInitTokenParamTag param{};
  param.u4Kind = 1;
  ASSERT_EQ(CosExtInitToken(kSlot, &param), 0u);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].command,
            Concat({Hex("80 24 00 00 00 00"), Bytes{static_cast<u8>(strlen(profile.szDefaultAppName))},
                    Bytes(profile.szDefaultAppName,
                          profile.szDefaultAppName + strlen(profile.szDefaultAppName))}));
  EXPECT_EQ(g_label, std::string(profile.szDefLabel));
  // The default application by its exact name: the tagged form, with the
  // extension's two words.
  const SentCreation created = ReadCreation(Sent()[1].command);
  ASSERT_TRUE(created.valid);
  EXPECT_EQ(Sent()[1].mode, kChannel);
  EXPECT_TRUE(created.tagged);
  EXPECT_EQ(created.first, 0u);
  EXPECT_EQ(created.second, 0x10103u);
  EXPECT_EQ(created.name, profile.szDefaultAppName);
  EXPECT_EQ(created.soPin, Text(profile.au1DefSoPin, profile.u4DefSoPinLen));
  EXPECT_EQ(created.userPin, Text(profile.au1DefUserPin, profile.u4DefUserPinLen));
  // The retry counts of the extension's device information entry.
  EXPECT_EQ(created.soRetry, 15u);
  EXPECT_EQ(created.userRetry, 5u);
  EXPECT_EQ(created.rights, 17u);
  // Values the token information does not give go as 0.
  EXPECT_EQ(created.a, 0u);
  EXPECT_EQ(created.c, 0u);
  EXPECT_EQ(Sent()[2].command[1], 0x26);
}

TEST_F(ExtInitTest, InitialisationStopsAtAnotherDeleteFailure) {
  Queue(Sw(0x6982));
  EXPECT_EQ(CosExtInitToken(kSlot, nullptr), 0xE0616982u);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ExtInitTest, InitialisationOfKindThreeTakesTheOverrides) {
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
  Queue(Ok());
  // The deletion made the token information stale: it is read again.
  Queue(Ok(Bytes(COS_DEVICE_INFO_SIZE, 0)));
  Queue(Ok());
  Queue(Ok(OpenAnswer(3)));
  ASSERT_EQ(CosExtInitToken(kSlot, &record.param), 0u);
  EXPECT_EQ(g_label, label);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[0].command, Concat({Hex("80 24 00 00 00 00 08"), Bytes(name, name + 8)}));
  EXPECT_EQ(Sent()[1].command[1], 0x04);
  const SentCreation created = ReadCreation(Sent()[2].command);
  ASSERT_TRUE(created.valid);
  EXPECT_FALSE(created.tagged);  // not the default application: the plain form
  EXPECT_EQ(created.name, name);
  EXPECT_EQ(created.soPin, "sosososo");
  EXPECT_EQ(created.soRetry, 9u);
  // No user PIN given: the default PIN with its length and retry count.
  const BlkProfileTag& profile = Profile();
  EXPECT_EQ(created.userPin, Text(profile.au1DefUserPin, profile.u4DefUserPinLen));
  EXPECT_EQ(created.userRetry, 5u);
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
