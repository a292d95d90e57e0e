// Fixture of the slot hook suites on the real slot layer: a virtual token
// with one application (user and SO PIN set, both still initial), the slot
// layer started as a client starts it, and the headless answerer in the
// dialog service's place (in the suites' second run, label gui, the dialog
// service itself). What a hook body did shows in the token's command log, the
// PIN state on the token and the dialogs shown: the answerer's log, or the
// windows the player answered. The fingerprint checks answer from the
// test's handlers (each check's result and the tries left chosen by the
// case, on a token that passes for a fingerprint token); the token
// information passes through a handler that can stand for another token
// state or container capacity.
#ifndef KV_HOOK_TOKEN_FIXTURE_H
#define KV_HOOK_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "HookTokenBench.h"
#include "KvForkSafeLog.h"
#include "KvProfile.h"
#include "SlotCos.h"
#include "SlotLayerFixture.h"
#include "UiBridgeFixture.h"
#include "XSlot.h"

namespace hooktoken {

constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kNotSupported = 0xE0600013u;  // an operation still pending
constexpr u8 kInsVerify = 0x18;
constexpr u8 kInsChangePin = 0x16;
constexpr u8 kInsDevAuth = 0x10;
// Dialog request codes as the answerer logs them, and their fields.
constexpr u32 kDialogBase = 0x10000u;
constexpr size_t kOffBody = 312;        // change dialogs: the PIN type
constexpr size_t kOffSecondForm = 357;  // PIN dialog
constexpr size_t kOffPinType = 361;     // PIN dialog
// The service's window titles (text table items): the PIN dialog for the
// user PIN and for PIN type 2, its second form, the change dialogs.
constexpr u32 kTitlePin = 0x0021007A, kTitlePinType2 = 0x00210106, kTitleSecondForm = 0x002100D9,
              kTitleChange = 0x0021007C, kTitleChangeType2 = 0x0021007D;

// What the card-OS handlers answer in place of the driver.
struct TokenScript {
  // Token information: the driver's, with the fields that are set put over
  // it (the device class also decides whether the token takes fingerprints).
  std::optional<u32> tokenState, maxContainers, deviceClass, flags;
  // Fingerprint checks: one result per check (the last repeats; none: not
  // supported); tries left of the fingerprint PIN types.
  std::vector<u32> fingerResults;
  u32 fingerChecks = 0;
  u32 fingerTries = 5;
};

inline TokenScript& Card() {
  static TokenScript script;
  return script;
}

// The slots whose token information was asked for. Signing threads reach
// the handler while another thread forks (C_SignInit reads the key print), so
// the record is one a child can inherit at any moment.
inline kvtest::ForkSafeLog<1>& TokenInfoSlots() {
  static auto* slots = new kvtest::ForkSafeLog<1>;  // never destroyed: threads may outlive statics
  return *slots;
}

inline std::vector<u32> TokenInfoSlotList() {
  std::vector<u32> list;
  for (const auto& entry : TokenInfoSlots().Entries()) list.push_back(entry[0]);
  return list;
}

inline u32 TokenInfo(u32 slot, BlkTokenInfoTag* info) {
  TokenInfoSlots().Add({slot});
  const u32 rv = CosGetTokenInfo(slot, info);
  if (rv != 0) return rv;
  const TokenScript& s = Card();
  if (s.tokenState) info->u4TokenState = *s.tokenState;
  if (s.maxContainers) info->u4MaxContainers = *s.maxContainers;
  if (s.deviceClass) info->u4DeviceClass = *s.deviceClass;
  if (s.flags) info->u4Flags = *s.flags;
  return 0;
}

// One finger registered on a fingerprint token (device class 5).
inline u32 FingerEnum(u32, u32, u32, u8* fingers, u32* count) {
  if (Card().deviceClass != 5u) return kNotSupported;
  fingers[0] = 1;
  *count = 1;
  return 0;
}

inline u32 FingerPinInfo(u32 slot, u32 app, u32 type, u32* limit, u32* tries, u32* flag) {
  if (type != 6 && type != 7) return CosGetPinInfo(slot, app, type, limit, tries, flag);
  *limit = 5;
  *tries = Card().fingerTries;
  *flag = 0;
  return 0;
}

inline u32 FingerVerify(u32, u32, u32, u32, u8* out, u32* outLength) {
  auto& s = Card();
  if (s.fingerResults.empty()) return kNotSupported;
  const size_t at = s.fingerChecks < s.fingerResults.size() ? s.fingerChecks
                                                            : s.fingerResults.size() - 1;
  ++s.fingerChecks;
  const u32 rv = s.fingerResults[at];
  if (rv == 0) {
    static const char kValue[] = "finger-value-16b";
    std::memcpy(out, kValue, 16);
    *outLength = 16;
  }
  return rv;
}

class HookTokenTest : public kvui::UiBridgeTest, protected TokenBench {
 protected:
  void SetUp() override {
    kvui::UiBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartBench());
    Card() = TokenScript();
    // Handlers first: token objects made afterwards take them.
    kvtest::ClearCosEntries();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetTokenInfo>(&TokenInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetPinInfo>(&FingerPinInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpVerify>(&FingerVerify);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpEnum>(&FingerEnum);
    InstallCosHandlers();
    // The dialog channel is named by the product number: the test's own.
    profile_->u4ProductId = uiId_;
    // Started through the binding, as the PKCS#11 and SKF layers reach it.
    ASSERT_EQ(XSlotLibInit(), 0u);
    started_ = true;
    ASSERT_NO_FATAL_FAILURE(PlugToken());
    ClearTokenLog();
    TokenInfoSlots().Clear();
  }
  void TearDown() override {
    if (device_ != 0) {
      // Every token a hook body took was given back: this take is the only
      // one.
      BlkTokenObjTag* token = nullptr;
      if (SlotTokenGet(slot_, &token) == 0) {
        EXPECT_EQ(token->u4RefCount, 1u) << "a token was not given back";
        SlotTokenRelease(token);
      } else {
        ADD_FAILURE() << "the token cannot be taken";
      }
    }
    if (started_) {
      EXPECT_EQ(XSlotLibFinal(), 0u);
    }
    RestoreProfile();
    kvtest::ClearCosEntries();
    kvui::UiBridgeTest::TearDown();
    EXPECT_TRUE(bench_.Stop());
  }
  // Further card-OS handlers of a suite, installed before the token is seen.
  virtual void InstallCosHandlers() {}

  void ClearTokenLog() { bench_.CommandLog(device_, true); }
  u32 Commands(u8 ins) { return bench_.CommandCount(device_, ins); }
  bool NoCommands() { return bench_.CommandLog(device_).empty(); }
  u32 TriesLeft(u32 type = 1) {
    u32 left = 99;
    EXPECT_EQ(SlotGetPinInfo(handle_, type, nullptr, &left, nullptr), 0u);
    return left;
  }
  u32 IsInitial(u32 type) {
    u32 initial = 99;
    EXPECT_EQ(SlotGetPinInfo(handle_, type, nullptr, nullptr, &initial), 0u);
    return initial;
  }
  // The token's answer to the PIN: 0 when it is the PIN of the type now.
  u32 Verify(u32 type, const std::string& pin) {
    return SlotVerifyPin(handle_, type, P(pin), L(pin));
  }
  // The cipher length of the cached record of a PIN type in the profile's
  // place (0: nothing cached).
  u32 CachedLength(u32 type) {
    BlkTokenObjTag* token = nullptr;
    EXPECT_EQ(SlotTokenGet(slot_, &token), 0u);
    u8 record[72] = {};
    const u32 rv = kvslot::CosCall<PFN_CosPinCacheGet>(
        token->stCosFunList, COS_FUN_INDEX_CosPinCacheGet, slot_, (handle_ >> 8) & 0xFF, type,
        profile_->u4PinStateScope, record);
    SlotTokenRelease(token);
    u32 length = 0;
    if (rv == 0) std::memcpy(&length, record, sizeof length);
    return length;
  }
  // The dialog requests the answerer received, in order: their blocks.
  std::vector<std::vector<unsigned char>> DialogBlocks() const {
    std::vector<std::vector<unsigned char>> blocks;
    for (const auto& block : Requests())
      if (kvui::ReadU32(block, 4) > kDialogBase) blocks.push_back(block);
    return blocks;
  }
  // Their codes, without the bridge's offset.
  std::vector<u32> Dialogs() const {
    std::vector<u32> codes;
    for (const auto& block : DialogBlocks()) codes.push_back(kvui::ReadU32(block, 4) - kDialogBase);
    return codes;
  }
  // Checks the dialogs shown since the last ForgetDialogs(): their request
  // codes as the answerer logged them, or with the dialog service itself the
  // titles of the windows the player answered, which tell the PIN dialog
  // (with the PIN type it asks for, or its second form) from the change
  // dialogs (the ordinary one and the initial-PIN one look alike).
  void ExpectDialogs(const std::vector<u32>& codes, u32 pinType = 1,
                     bool secondForm = false) const {
    if (!kvui::RealService()) {
      EXPECT_EQ(Dialogs(), codes);
      return;
    }
    std::vector<std::string> expected, shown;
    for (u32 code : codes) {
      u32 title = pinType == 2 ? kTitlePinType2 : kTitlePin;
      if (code == 5 || code == 6) title = pinType == 2 ? kTitleChangeType2 : kTitleChange;
      if (code == 1 && secondForm) title = kTitleSecondForm;
      expected.push_back(dlgtest::TableText(title));
    }
    for (const std::string& line : Played()) shown.push_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(shown, expected);
  }
  // A field of the last dialog request, read from the answerer's log: with
  // the dialog service itself the request is not seen (the PIN type and the
  // form show in the title ExpectDialogs checks).
  void ExpectRequestField(size_t offset, u32 value) const {
    if (kvui::RealService()) return;
    const auto blocks = DialogBlocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(kvui::ReadU32(blocks.back(), offset), value);
  }
  bool NoDialogs() const { return Dialogs().empty() && Played().empty(); }
  // Starts the next count of dialogs (the answerer's log, the windows played).
  void ForgetDialogs() {
    dir_.Write("log", "");
    dir_.Write("played", "");
  }
  // A slot handle whose slot holds no token.
  static u32 EmptySlotHandle() { return 0x0107; }
};

}  // namespace hooktoken

#endif
