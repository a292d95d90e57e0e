// The manager tool's owner's actions on a virtual token through the staged
// token library, whose dialogs go to a dialog service that the test starts
// on the library's own channel before binding: the headless answerer, or,
// with KVTEST_UI_SERVICE=real (label gui), the built QELKeyExtUI on the
// test's own X server with the player typing each script line into its
// windows. The suites run under shm-run (USER_FOLDER), so the library and
// the service meet in a /dev/shm of the test's own.
#ifndef MGR_DIALOG_FIXTURE_H
#define MGR_DIALOG_FIXTURE_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DialogServiceFixture.h"
#include "MgrOneToken.h"
#include "KvMgrInterfaces.h"
#include "SlotApi.h"
#include "UiBridgeFixture.h"

namespace mgrtest {

using korvane::CRef;
using korvane::ICryptDevice;
using korvane::IManagerFactory;

// The profile item that names the library's dialog channel.
constexpr u32 kProductIdItem = 0x4000e;
// Dialog request codes and the body offset of the answerer's log.
constexpr u32 kDialogPin = 0x10001, kDialogPrompt = 0x10003, kDialogChange = 0x10006,
              kDialogUnblock = 0x10007, kDialogLabel = 0x10008;
constexpr size_t kBody = 312;
constexpr u8 kInsVerify = 0x18;

// The library's dialog channel: its product number in upper-case
// hexadecimal and the login name.
inline std::string DialogChannelName() {
  korvane::IConfig* config = IManagerFactory::GetInstance()->CreateConfig(1);
  const u32 productId = config->GetU4(kProductIdItem, 0u);
  config->Release();
  char id[16];
  std::snprintf(id, sizeof id, "%X", productId);
  const passwd* pw = getpwuid(getuid());
  return std::string(id) + (pw ? pw->pw_name : std::to_string(getuid()));
}

// The deciphered requests that the answerer logged into log, in order.
inline std::vector<std::vector<unsigned char>> AnswererRequests(const std::string& log) {
  std::ifstream in(log);
  std::vector<std::vector<unsigned char>> blocks;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("req ", 0) == 0) blocks.push_back(kvui::FromHex(kvui::Field(line, "block")));
  return blocks;
}

// The dialogs of the logged requests, in order: request codes.
inline std::vector<u32> AnswererDialogs(const std::string& log) {
  std::vector<u32> codes;
  for (const auto& block : AnswererRequests(log))
    if (kvui::ReadU32(block, 4) > 0x10000u) codes.push_back(kvui::ReadU32(block, 4));
  return codes;
}

// The messages of the logged requests: {code, type}.
inline std::vector<std::pair<u32, u32>> AnswererPrompts(const std::string& log) {
  std::vector<std::pair<u32, u32>> prompts;
  for (const auto& block : AnswererRequests(log))
    if (kvui::ReadU32(block, 4) == kDialogPrompt)
      prompts.emplace_back(kvui::ReadU32(block, kBody), kvui::ReadU32(block, kBody + 4));
  return prompts;
}

class MgrDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(setenv("KVUIANSWER_DIR", dir_.path().c_str(), 1), 0);
    // The test's own channel probe runs on the common runtime.
    ASSERT_EQ(KvCommonLibInit(), 0u);
    commonInit_ = true;
    if (kvui::RealService()) {
      ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
      player_ = std::make_unique<kvui::DialogPlayer>(dir_.Path("script"), dir_.Path("played"));
    }
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(token_.Bind(bench_, &device_));
    slot_ = token_.slot;
    ASSERT_NO_FATAL_FAILURE(token_.MakeApplication());
    app_ = token_.app;
    appName_ = token_.appName;
    device = IManagerFactory::GetInstance()->CreateDevice(slot_, nullptr);
    ASSERT_NE(device, nullptr);
    bench_.CommandLog(device_, true);
  }

  void TearDown() override {
    if (device) {
      EXPECT_EQ(device->ClearData(), 0u);
      EXPECT_EQ(device->Release(), 0);
    }
    token_.app = app_;
    token_.End();
    player_.reset();
    realService_.reset();
    answerer_.reset();
    if (commonInit_) (void)KvCommonLibRelease();
    EXPECT_TRUE(bench_.Stop());
  }

  void StartService() {
    const std::string channel = DialogChannelName();
    if (kvui::RealService()) {
      realService_ = std::make_unique<dlgtest::Service>(channel);
      ASSERT_TRUE(realService_->WaitReady()) << "the dialog service does not serve " << channel;
    } else {
      answerer_ = std::make_unique<kvtest::Peer>(std::vector<std::string>{channel, "--ready"},
                                                 KV_MGR_UI_ANSWERER);
      const std::string ready = answerer_->ReadLine();
      ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    }
  }

  void Script(const std::string& text) { dir_.Write("script", text); }

  std::vector<std::vector<unsigned char>> Requests() const { return AnswererRequests(dir_.Path("log")); }
  std::vector<u32> Dialogs() const { return AnswererDialogs(dir_.Path("log")); }
  std::vector<std::pair<u32, u32>> Prompts() const { return AnswererPrompts(dir_.Path("log")); }
  // The windows the player answered with the real service: "TITLE\tLINE".
  std::vector<std::string> Played() const {
    std::ifstream in(dir_.Path("played"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  u32 TriesLeft(u32 pinType) {
    u32 left = 99;
    EXPECT_EQ(SlotGetPinInfo(slot_, pinType, nullptr, &left, nullptr), 0u);
    return left;
  }
  u32 Commands(u8 ins) { return bench_.CommandCount(device_, ins); }
  // Wrong PINs until the PIN has no tries left.
  void BlockPin(u32 pinType, u32 tries) {
    const std::string wrong = "00000000";
    if (pinType == 1)
      for (u32 i = 0; i < tries; ++i) (void)SlotVerifyPin(slot_, pinType, P(wrong), 6);
    else
      for (u32 i = 0; i < tries; ++i) (void)SlotVerifyPin(slot_, pinType, P(wrong), 8);
    ASSERT_EQ(TriesLeft(pinType), 0u);
  }

  ICryptDevice* device = nullptr;
  vt::Bench bench_;
  kvtest::TempDir dir_{"kvmgrui"};
  std::unique_ptr<kvui::DialogPlayer> player_;
  std::unique_ptr<dlgtest::Service> realService_;
  std::unique_ptr<kvtest::Peer> answerer_;
  uint32_t device_ = 0;
  u32 slot_ = 0;
  u32 app_ = 0;
  OneToken token_;
  bool commonInit_ = false;
  std::string appName_;
};

}  // namespace mgrtest

#endif
