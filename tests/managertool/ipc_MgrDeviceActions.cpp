// The device's owner's actions on a virtual token through the staged token
// library and its dialog service (MgrDialogFixture.h): PIN verification with
// the PIN dialog and the messages that follow, a blocked PIN alerted without
// a PIN dialog, change, unblock, label change and initialisation as the
// token then shows them, and the deletions of certificates and containers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MgrCertMaker.h"
#include "KvMgrMainToolManager.h"
#include "MgrDialogFixture.h"
#include "SlotServices.h"

namespace {

using mgrtest::kDialogChange;
using mgrtest::kDialogLabel;
using mgrtest::kDialogPin;
using mgrtest::kDialogPrompt;
using mgrtest::kDialogUnblock;
using mgrtest::kSo;
using mgrtest::kUser;
using mgrtest::L;
using mgrtest::P;

constexpr u32 kBlocked = 0xE060300Fu;
constexpr u32 kWrongPinNoTries = 0xE06163C0u;
constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kAnswerDefault = 0x60600001u;
constexpr u32 kAnswerRetry = 0x60600002u;
constexpr u32 kMsgVerify = 4, kMsgChangePin = 1, kMsgLabel = 2, kMsgInitialise = 3,
              kMsgUnblock = 6, kMsgGeneral = 0;
constexpr u32 kSign = 2, kExchange = 1;
// The configuration item of the label a token gets by default.
constexpr u32 kDefaultLabelItem = 0x1001B;

using Prompt = std::pair<u32, u32>;

class MgrDeviceActions : public mgrtest::MgrDialogTest {
 protected:
  // With the real service a message's default button may be its first
  // choice (Yes), which answers as the retry button.
  static bool DefaultOrFirst(u32 answer) {
    return answer == kAnswerDefault || (kvui::RealService() && answer == kAnswerRetry);
  }
};

TEST_F(MgrDeviceActions, VerifyWithoutPinShowsTheDialogAndTheSuccessMessage) {
  Script("pin " + kUser + "\nbutton 0\n");
  const u32 answer = device->VerifyPin(1, nullptr);
  EXPECT_TRUE(DefaultOrFirst(answer)) << std::hex << answer;
  EXPECT_EQ(Commands(mgrtest::kInsVerify), 1u);
  EXPECT_EQ(TriesLeft(1), mgrtest::kUserTries);
  if (kvui::RealService()) {
    EXPECT_EQ(Played().size(), 2u);
    return;
  }
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgVerify}}));
}

TEST_F(MgrDeviceActions, VerifyWithPinShowsNothing) {
  EXPECT_EQ(device->VerifyPin(1, kUser.c_str()), 0u);
  EXPECT_EQ(device->VerifyPin(1, "000000"), 0xE06163C5u);
  EXPECT_EQ(TriesLeft(1), mgrtest::kUserTries - 1);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Played().empty());
}

TEST_F(MgrDeviceActions, WrongPinShowsOneTryLessAndTheDialogAgain) {
  Script("pin 000000\nbutton 1\npin " + kUser + "\nbutton 0\n");
  const u32 answer = device->VerifyPin(1, nullptr);
  EXPECT_TRUE(DefaultOrFirst(answer)) << std::hex << answer;
  EXPECT_EQ(Commands(mgrtest::kInsVerify), 2u);
  EXPECT_EQ(TriesLeft(1), mgrtest::kUserTries) << "the right PIN gave the try back";
  if (kvui::RealService()) {
    EXPECT_EQ(Played().size(), 4u);
    return;
  }
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin, kDialogPrompt, kDialogPin, kDialogPrompt}));
  EXPECT_EQ(Prompts(),
            (std::vector<Prompt>{{0xE06163C0u | (mgrtest::kUserTries - 1), 0}, {0, kMsgVerify}}));
}

// A PIN without tries: the wrong-PIN message once, no PIN dialog, no command
// to the token, and an answer that says the PIN is blocked; for every action
// that asks for that PIN in a dialog.
TEST_F(MgrDeviceActions, BlockedPinIsAlertedOnceWithoutAPinDialog) {
  ASSERT_NO_FATAL_FAILURE(BlockPin(1, mgrtest::kUserTries));
  struct Case {
    const char* name;
    std::function<u32()> action;
  };
  const std::vector<Case> cases = {
      {"VerifyPin", [&] { return device->VerifyPin(1, nullptr); }},
      {"ChangePin", [&] { return device->ChangePin(1, nullptr, nullptr); }},
      {"DeleteCnt", [&] { return device->DeleteCnt(slot_, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("log", "");
    dir_.Write("played", "");
    Script("button 0\n");
    bench_.CommandLog(device_, true);
    EXPECT_EQ(c.action(), kBlocked);
    EXPECT_EQ(Commands(mgrtest::kInsVerify), 0u);
    if (kvui::RealService()) {
      EXPECT_EQ(Played().size(), 1u);
      continue;
    }
    EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt}));
    EXPECT_EQ(Prompts(), (std::vector<Prompt>{{kWrongPinNoTries, kMsgGeneral}}));
  }
}

TEST_F(MgrDeviceActions, ChangeThroughTheDialogChangesThePinOnTheToken) {
  const std::string changed = "a1b2c3";
  Script("change " + kUser + " " + changed + "\nbutton 0\n");
  EXPECT_EQ(device->ChangePin(1, nullptr, nullptr), 0u);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(kUser), L(kUser)), 0xE06163C5u);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(changed), L(changed)), 0u);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogChange, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgChangePin}}));
}

// The user PIN of a new application is still its initial one: a notice,
// then the change dialog; once changed, nothing is asked any more.
TEST_F(MgrDeviceActions, TheInitialPinIsReplacedAfterTheNoticeAndOnlyOnce) {
  const std::string changed = "z9y8x7";
  Script("button 1\nchange " + kUser + " " + changed + "\nbutton 0\n");
  EXPECT_EQ(device->ChangeOrginalPin(1), 0u);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(changed), L(changed)), 0u);
  EXPECT_EQ(device->ChangeOrginalPin(1), 0u);
  if (kvui::RealService()) {
    EXPECT_EQ(Played().size(), 3u);
    return;
  }
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt, kDialogChange, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0x60606001u, kMsgGeneral}, {0, kMsgChangePin}}));
}

TEST_F(MgrDeviceActions, AFingerprintRecordBelowItsSizeIsRefusedUntouched) {
  std::vector<u8> record(240, 0xAB);
  const u32 announced = 232;
  std::memcpy(record.data() + 4, &announced, 4);
  const std::vector<u8> before = record;
  EXPECT_EQ(device->EnumFingerPrintInfo(slot_, 6, reinterpret_cast<BlkFpEnumInfoTag*>(record.data())),
            0xE0600005u);
  EXPECT_EQ(record, before);
}

TEST_F(MgrDeviceActions, ChangeWithBothPinsShowsNothing) {
  EXPECT_EQ(device->ChangePin(1, kUser.c_str(), "q1w2e3"), 0u);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(std::string("q1w2e3")), 6), 0u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(MgrDeviceActions, UnblockThroughTheDialogGivesTheUserPinItsTriesBack) {
  ASSERT_NO_FATAL_FAILURE(BlockPin(1, mgrtest::kUserTries));
  // The service's unblock dialog asks for the SO PIN and answers the
  // build's default user PIN as the new one; the answerer is told the same.
  const std::string newUser = dlgtest::DefaultUserPinSetting(KV_CONFIG_SETTINGS_FILE);
  ASSERT_FALSE(newUser.empty());
  Script("unblock " + kSo + " " + newUser + "\nbutton 0\n");
  const u32 answer = device->UnblockUserPin(nullptr, nullptr);
  EXPECT_TRUE(DefaultOrFirst(answer)) << std::hex << answer;
  EXPECT_EQ(TriesLeft(1), mgrtest::kUserTries);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(newUser), L(newUser)), 0u);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogUnblock, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgUnblock}}));
}

TEST_F(MgrDeviceActions, BlockedSoPinStopsTheUnblockBeforeItsDialog) {
  ASSERT_NO_FATAL_FAILURE(BlockPin(2, mgrtest::kSoTries));
  Script("button 0\n");
  EXPECT_EQ(device->UnblockUserPin(nullptr, nullptr), kBlocked);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt}));
}

TEST_F(MgrDeviceActions, LabelThroughTheDialogIsTheTokensNewLabel) {
  Script("label ManagerLabel " + kUser + "\nbutton 0\n");
  const u32 answer = device->ChangeLabel(nullptr);
  EXPECT_TRUE(DefaultOrFirst(answer)) << std::hex << answer;
  char label[65] = {};
  ASSERT_EQ(device->GetLabel(label, sizeof label), 0u);
  EXPECT_STREQ(label, "ManagerLabel");
  wchar_t wide[65] = {};
  ASSERT_EQ(device->GetLabel(wide, 65), 0u);
  EXPECT_EQ(std::wstring(wide), L"ManagerLabel");
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogLabel, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgLabel}}));
}

TEST_F(MgrDeviceActions, CancelledDialogsShowNoMessage) {
  Script("cancel\ncancel\ncancel\n");
  EXPECT_EQ(device->VerifyPin(1, nullptr), kCancelled);
  EXPECT_EQ(device->ChangeLabel(nullptr), 0u);
  EXPECT_EQ(device->PromptMsg(kCancelled, kMsgVerify), 0u);
  if (kvui::RealService()) return;
  EXPECT_TRUE(Prompts().empty());
}

TEST_F(MgrDeviceActions, InitialiseAfterTheWarningResetsTheToken) {
  // The default PINs, a label of its own.
  BlkInitTokenParamTag param{};
  param.u4SoPinLen = SLOT_INIT_PIN_NOT_GIVEN;
  param.u4UserPinLen = SLOT_INIT_PIN_NOT_GIVEN;
  const std::string label = "Fresh Token";
  std::memcpy(param.achLabel, label.data(), label.size());
  param.u4LabelLen = L(label);
  // The warning's first choice goes on; the SO PIN is asked (the token
  // holds several applications); the result message follows.
  Script("button 1\npin " + kSo + "\nbutton 0\n");
  EXPECT_EQ(device->Format(&param, KV_TRUE), 0u);
  char text[65] = {};
  ASSERT_EQ(device->GetLabel(text, sizeof text), 0u);
  EXPECT_EQ(std::string(text), label);
  // The default application is back with the build's default user PIN.
  (void)SlotAppClose(app_);
  app_ = 0;
  ASSERT_EQ(SlotAppOpen(slot_, appName_.c_str(), &app_), 0u);
  const std::string defaultUser = dlgtest::DefaultUserPinSetting(KV_CONFIG_SETTINGS_FILE);
  EXPECT_EQ(SlotVerifyPin(app_, 1, P(defaultUser), L(defaultUser)), 0u);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt, kDialogPin, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0x60606002u, kMsgGeneral}, {0, kMsgInitialise}}));
}

// The device's own record is all zero (kind 0, no PIN given): the token
// comes back with the default application, both default PINs and the
// default label.
TEST_F(MgrDeviceActions, InitialiseWithTheBuiltInRecordTakesTheDefaults) {
  ASSERT_EQ(SlotChangeLabel(slot_, "Before Init"), 0u);
  Script("button 1\npin " + kSo + "\nbutton 0\n");
  EXPECT_EQ(device->Format(KV_TRUE), 0u);
  korvane::IConfig* config = mgrtest::IManagerFactory::GetInstance()->CreateConfig(1);
  char defaultLabel[65] = {};
  const u32 found = config->GetString(kDefaultLabelItem, defaultLabel, sizeof defaultLabel);
  config->Release();
  ASSERT_EQ(found, 0u);
  char text[65] = {};
  ASSERT_EQ(device->GetLabel(text, sizeof text), 0u);
  EXPECT_STREQ(text, defaultLabel);
  (void)SlotAppClose(app_);
  app_ = 0;
  ASSERT_EQ(SlotAppOpen(slot_, appName_.c_str(), &app_), 0u);
  const std::string defaultUser = dlgtest::DefaultUserPinSetting(KV_CONFIG_SETTINGS_FILE);
  const std::string defaultSo = dlgtest::BuildSetting(KV_CONFIG_SETTINGS_FILE, "KV_DEFAULT_SO_PIN");
  EXPECT_EQ(SlotVerifyPin(app_, 1, P(defaultUser), L(defaultUser)), 0u);
  EXPECT_EQ(SlotVerifyPin(app_, 2, P(defaultSo), L(defaultSo)), 0u);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt, kDialogPin, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0x60606002u, kMsgGeneral}, {0, kMsgInitialise}}));
}

TEST_F(MgrDeviceActions, InitialiseRefusedAtTheWarningLeavesTheToken) {
  Script("button 2\n");
  EXPECT_EQ(device->Format(KV_TRUE), 0x60600003u);
  EXPECT_EQ(SlotVerifyPin(slot_, 1, P(kUser), L(kUser)), 0u) << "the application is still there";
}

// DeleteCert deletes the whole container when the other key spec has no key
// pair, and only the given key pair when both are there.
TEST_F(MgrDeviceActions, DeleteCertTakesTheContainerOnlyWhenNoOtherKeyPairIsLeft) {
  mgrtest::CertMaker maker;
  const mgrtest::MadeCert made = maker.Make("RSA", "/CN=Delete Test", 86400);
  ASSERT_TRUE(maker.ok());
  const auto container = [&](const char* name, std::vector<u32> keySpecs) {
    u32 cnt = 0;
    EXPECT_EQ(SlotCntCreate(app_, name, &cnt), 0u);
    for (u32 keySpec : keySpecs) {
      EXPECT_EQ(SlotCntGenKey(cnt, keySpec, 1, 1024, 0), 0u);
      EXPECT_EQ(SlotCntWriteCert(cnt, keySpec, made.der.data(), static_cast<u32>(made.der.size())),
                0u);
    }
    return cnt;
  };
  ASSERT_EQ(SlotVerifyPin(app_, 1, P(kUser), L(kUser)), 0u);
  const u32 alone = container("alone", {kSign});
  const u32 both = container("both", {kSign, kExchange});
  const auto flags = [&](u32 cnt, u32 offset, u32* value) {
    u8 info[132] = {};
    const u32 rv = SlotCntGetInfo(cnt, info);
    std::memcpy(value, info + offset, 4);
    return rv;
  };
  // The PIN check before each deletion is the library's: the PIN verified
  // above stands (no dialog is scripted).
  EXPECT_EQ(device->DeleteCert(alone, kSign, 1), 0u);
  EXPECT_EQ(device->DeleteCert(both, kSign, 1), 0u);
  u32 sign = 0, exchange = 0;
  EXPECT_NE(flags(alone, 76, &sign), 0u) << "the container went whole";
  ASSERT_EQ(flags(both, 76, &sign), 0u) << "the container stays";
  ASSERT_EQ(flags(both, 104, &exchange), 0u);
  EXPECT_EQ(sign, 0u) << "the signature key pair went";
  EXPECT_EQ(exchange & 6u, 6u) << "the exchange key pair and its certificate stay";
  EXPECT_EQ(device->DeleteCnt(both, 0), 0u);
  EXPECT_NE(flags(both, 76, &sign), 0u);
}

}  // namespace

namespace {

// The windows' manager with the selection a window would give it.
class SelectingManager : public korvane::CMainToolManager {
 public:
  SelectingManager() : CMainToolManager(nullptr) {}
  korvane::ICryptDevice* GetSelectedDevice() override {
    if (device) device->AddRef();
    return device;
  }
  korvane::ICert* GetSelectedCert() override {
    if (cert) cert->AddRef();
    return cert;
  }
  korvane::ICryptDevice* device = nullptr;
  korvane::ICert* cert = nullptr;
};

TEST_F(MgrDeviceActions, TheManagersPinActionsRunOnTheSelectedApplication) {
  ASSERT_EQ(device->RefreshData(), 0u);
  auto* manager = new SelectingManager();
  manager->AddRef();
  manager->device = device;
  {
    const korvane::CRef<korvane::IApplication> app(manager->GetSelectedApp());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->GetAppHandle() & 0xFF00u, 0u) << "the default application";
  }
  Script("pin " + kUser + "\nbutton 0\npin " + kSo + "\nbutton 0\n");
  EXPECT_TRUE(DefaultOrFirst(manager->VerifyUserPin()));
  EXPECT_TRUE(DefaultOrFirst(manager->VerifySoPin()));
  EXPECT_EQ(Commands(mgrtest::kInsVerify), 2u);
  EXPECT_EQ(manager->Release(), 0);
  if (kvui::RealService()) return;
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin, kDialogPrompt, kDialogPin, kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgVerify}, {0, kMsgVerify}}));
}

TEST_F(MgrDeviceActions, TheManagersDeleteCertReportsThroughTheDevice) {
  mgrtest::CertMaker maker;
  const mgrtest::MadeCert made = maker.Make("SM2", "/CN=Selected", 86400);
  ASSERT_TRUE(maker.ok());
  ASSERT_EQ(SlotVerifyPin(app_, 1, P(kUser), L(kUser)), 0u);
  u32 cnt = 0;
  ASSERT_EQ(SlotCntCreate(app_, "selected", &cnt), 0u);
  ASSERT_EQ(SlotCntGenKey(cnt, kSign, 2, 256, 0), 0u);
  ASSERT_EQ(SlotCntWriteCert(cnt, kSign, made.der.data(), static_cast<u32>(made.der.size())), 0u);
  ASSERT_EQ(device->RefreshData(), 0u);
  auto* manager = new SelectingManager();
  manager->AddRef();
  manager->device = device;
  manager->cert = device->GetCert(cnt, kSign);
  ASSERT_NE(manager->cert, nullptr);
  EXPECT_EQ(manager->ViewCertContent(), 0u);
  // Success: the tool's own message (no window here), nothing from the library.
  EXPECT_EQ(manager->DeleteCert(), 0u);
  u8 info[132] = {};
  EXPECT_NE(SlotCntGetInfo(cnt, info), 0u) << "the container went whole";
  // A second deletion fails on the token: its code is shown as a message.
  Script("button 0\n");
  const u32 again = manager->DeleteCert();
  EXPECT_NE(again, 0u);
  manager->cert->Release();
  manager->cert = nullptr;
  EXPECT_EQ(manager->Release(), 0);
  if (kvui::RealService()) return;
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{again, kMsgGeneral}}));
}

}  // namespace
