// PKCS#11 hooks of this build against the slot function list bound to
// scripted entries: the dialog-trigger PIN of the build profile, the key-use
// confirmations, signing, protection modes, the C_InitToken record, the
// forwarders and the alternative bodies. The slot layer's key-use check that
// the confirmations run is the real one, on a virtual token; the login hooks
// run wholly on the real slot layer (ipc_KvPinHooks).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "HookSlotScript.h"
#include "HookTokenBench.h"
#include "KvCore.h"
#include "KvP11Hooks.h"
#include "KvP11HooksInternal.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"
#include "KvTestSupport.h"
#include "P11Services.h"
#include "SlotHookWatchTestSeam.h"

namespace {

using hooktest::Bytes;
using hooktest::Slot;
using hooktoken::kSo;
using hooktoken::kUser;
using hooktoken::L;
using hooktoken::P;

constexpr u32 kSlotId = 3;
constexpr u32 kAppHandle = 0x0103;
constexpr u32 kCntHandle = 0x00050103;

Bytes TriggerPin() {
  const BlkProfileTag& profile = hooktest::Profile();
  return Bytes(profile.au1DialogPin, profile.au1DialogPin + profile.u4DialogPinLen);
}

using KeyUseCall = std::array<u32, 3>;

class P11Hooks : public hooktest::BoundSlot {
 protected:
  void SetUp() override {
    hooktest::BoundSlot::SetUp();
    kvtest::ClearKeyUseCalls();
  }
};

// The confirmations reach the slot layer's own key-use check, which answers
// from the token: a virtual token with one application, the slot layer
// started beside the bound list, and every confirmation policy of the build
// profile asking whether the user PIN is still the initial one (and for no
// dialog). The user PIN has been changed: the check passes until a test
// makes it initial again (the SO's unblock). The check's calls are seen
// through the hook watch seam.
class P11KeyUse : public P11Hooks, protected hooktoken::TokenBench {
 protected:
  static constexpr u32 kStillInitial = 0x60606001u;
  static constexpr u32 kNoDialog = 2;

  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    P11Hooks::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartBench());
    for (BlkConfirmPolicyTag& policy : profile_->astConfirmPolicy) {
      policy.u4Mode = kNoDialog;
      policy.u4Flag = 1;
    }
    // The token's own card-OS operations, not scripted ones.
    kvtest::ClearCosEntries();
    ASSERT_EQ(SlotLibInit(), 0u);
    started_ = true;
    ASSERT_NO_FATAL_FAILURE(PlugToken());
    const std::string changed = "246810";
    ASSERT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(changed), L(changed)), 0u);
    kvtest::ClearKeyUseCalls();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SlotLibFinal(), 0u);
    }
    RestoreProfile();
    EXPECT_TRUE(bench_.Stop());
    P11Hooks::TearDown();
  }
  // The SO sets the user PIN again: it is the initial one once more.
  void MakeUserPinInitial() {
    ASSERT_EQ(SlotUnblockPin(handle_, P(kSo), L(kSo), P(kUser), L(kUser)), 0u);
  }

  // The slot layer's named objects (the PIN cache's key among them) in a
  // folder of the test's own, not the user's.
  kvtest::PrivateRuntime runtime_{"kvkeyuse"};
};

TEST_F(P11Hooks, DialogTriggerPinComparesTheWholeValue) {
  Bytes trigger = TriggerPin();
  EXPECT_EQ(P11IsDialogTriggerPin(trigger.data(), static_cast<u32>(trigger.size())), 1u);
  EXPECT_EQ(P11IsDialogTriggerPin(trigger.data(), static_cast<u32>(trigger.size() - 1)), 0u);
  EXPECT_EQ(P11IsDialogTriggerPin(nullptr, static_cast<u32>(trigger.size())), 0u);
  trigger.back() ^= 1;
  EXPECT_EQ(P11IsDialogTriggerPin(trigger.data(), static_cast<u32>(trigger.size())), 0u);
  trigger.back() ^= 1;
  trigger.push_back(trigger.back());
  EXPECT_EQ(P11IsDialogTriggerPin(trigger.data(), static_cast<u32>(trigger.size())), 0u);
}

TEST_F(P11KeyUse, ConfirmationsAskForTheirOperationCodes) {
  EXPECT_EQ(P11HookConfirmDecrypt(slot_, handle_, kCntHandle, 1), 0u);
  EXPECT_EQ(P11HookConfirmUse(slot_, handle_, 1, kCntHandle), 0u);
  Slot().dataType = 1;
  EXPECT_EQ(P11HookConfirmSign(slot_, handle_, kCntHandle, 1, 0, 7, nullptr, nullptr), 0u);
  Slot().dataType = 2;
  EXPECT_EQ(P11HookConfirmSign(slot_, handle_, kCntHandle, 1, 0, 7, nullptr, nullptr), 0u);
  EXPECT_EQ(kvtest::KeyUseCalls(),
            (std::vector<KeyUseCall>{{slot_, handle_, 2}, {slot_, handle_, 8},
                                     {slot_, handle_, 3}, {slot_, handle_, 4}}));
  // A refusal is answered as it comes (the user PIN is the initial one
  // again); a hash object that cannot tell stops before the check.
  ASSERT_NO_FATAL_FAILURE(MakeUserPinInitial());
  EXPECT_EQ(P11HookConfirmDecrypt(slot_, handle_, kCntHandle, 1), kStillInitial);
  EXPECT_EQ(P11HookConfirmUse(slot_, handle_, 1, kCntHandle), kStillInitial);
  Slot().dataTypeResult = 0xE0603005;
  kvtest::ClearKeyUseCalls();
  EXPECT_EQ(P11HookConfirmSign(slot_, handle_, kCntHandle, 1, 0, 7, nullptr, nullptr),
            0xE0603005u);
  EXPECT_TRUE(kvtest::KeyUseCalls().empty());
}

TEST_F(P11KeyUse, SignHashConfirmsThroughTheTableExceptForSizeQueries) {
  ASSERT_EQ(g_stProfileHooks.stP11.pfnP11HookConfirmSign, &P11HookConfirmSign);
  u32 length = 0;
  EXPECT_EQ(P11HookSignHash(slot_, handle_, kCntHandle, 1, 0, 7, nullptr, &length), 0u);
  EXPECT_EQ(length, 64u);
  EXPECT_TRUE(kvtest::KeyUseCalls().empty());

  u8 signature[64] = {};
  length = sizeof signature;
  EXPECT_EQ(P11HookSignHash(slot_, handle_, kCntHandle, 1, 0, 7, signature, &length), 0u);
  EXPECT_EQ(kvtest::KeyUseCalls().size(), 1u);
  EXPECT_EQ(signature[63], 0x5A);
  EXPECT_EQ(Slot().signWithBuffer, (std::vector<bool>{false, true}));

  // A refused confirmation signs nothing; a failed signature keeps the length.
  ASSERT_NO_FATAL_FAILURE(MakeUserPinInitial());
  EXPECT_EQ(P11HookSignHash(slot_, handle_, kCntHandle, 1, 0, 7, signature, &length),
            kStillInitial);
  EXPECT_EQ(Slot().signWithBuffer.size(), 2u);
  // With no policy asking for the check, the key-use check passes again.
  for (BlkConfirmPolicyTag& policy : profile_->astConfirmPolicy) policy.u4Flag = 0;
  Slot().signResult = 0xE0600005;
  length = 10;
  EXPECT_EQ(P11HookSignHash(slot_, handle_, kCntHandle, 1, 0, 7, signature, &length),
            0xE0600005u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(Slot().signWithBuffer.size(), 3u);
  EXPECT_EQ(P11HookSignHash(slot_, handle_, kCntHandle, 1, 0, 7, signature, nullptr),
            KV_ERR_BAD_ARGUMENT);
}

struct ModeCase {
  const char* name;
  u32 rule;
  const char* container;
  u32 keyUsage;
  u32 p11Mode;
  u32 skfMode;
};

TEST_F(P11KeyUse, ProtectionModesByContainerNameInBothHooks) {
  const ModeCase cases[] = {
      {"Prefix1", 1, "@1keys", 1, 5, 5},       {"Prefix1Usage2", 1, "@1keys", 2, 5, 5},
      {"Prefix2", 1, "@2keys", 1, 6, 6},       {"Prefix3", 1, "@3keys", 2, 7, 7},
      {"OtherNameUsage1", 1, "keys", 1, 7, 7}, {"OtherNameUsage2", 1, "@4keys", 2, 6, 5},
      {"ShortName", 1, "@", 2, 6, 5},          {"RuleOffUsage1", 0, "@1keys", 1, 7, 7},
      {"RuleOffUsage2", 0, "@1keys", 2, 6, 5}, {"RuleOtherValue", 2, "@1keys", 2, 6, 5},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slot().nameRule = c.rule;
    Slot().containerName = c.container;
    u32 mode = 0;
    EXPECT_EQ(P11HookKeyProtectMode(slot_, handle_, kCntHandle, 0, c.keyUsage, 2048, &mode), 0u);
    EXPECT_EQ(mode, c.p11Mode);
    mode = 0;
    EXPECT_EQ(SkfHookKeyProtectMode(kSlotId, kAppHandle, kCntHandle, 1, c.keyUsage, 256, &mode), 0u);
    EXPECT_EQ(mode, c.skfMode);
  }
  // The container read goes to the container handle.
  EXPECT_EQ(Slot().cntInfoHandles.front(), kCntHandle);
}

// The same over containers the driver made on the token: the container
// information entry is the slot layer's own, whose record the driver filled.
TEST_F(P11KeyUse, ProtectionModeByTheNameTheDriverFilled) {
  // The binding takes the entries when it starts.
  ASSERT_EQ(XSlotLibFinal(), 0u);
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntGetInfo>(&SlotCntGetInfo);
  ASSERT_EQ(XSlotLibInit(), 0u);
  const std::string changed = "246810";
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(changed), L(changed)), 0u);
  Slot().nameRule = 1;
  const struct {
    const char* name;
    u32 p11Usage1, p11Usage2, skfUsage2;
  } cases[] = {{"@1keys", 5, 5, 5}, {"@2keys", 6, 6, 6}, {"@3keys", 7, 7, 7}, {"plain", 7, 6, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u32 container = 0;
    ASSERT_EQ(SlotCntCreate(handle_, c.name, &container), 0u);
    u32 mode = 0;
    ASSERT_EQ(P11HookKeyProtectMode(slot_, handle_, container, 0, 1, 0, &mode), 0u);
    EXPECT_EQ(mode, c.p11Usage1);
    ASSERT_EQ(P11HookKeyProtectMode(slot_, handle_, container, 0, 2, 0, &mode), 0u);
    EXPECT_EQ(mode, c.p11Usage2);
    ASSERT_EQ(SkfHookKeyProtectMode(slot_, handle_, container, 0, 2, 0, &mode), 0u);
    EXPECT_EQ(mode, c.skfUsage2);
  }
  EXPECT_EQ(kvtest::KeyUseCalls().size(), 8u);
}

TEST_F(P11KeyUse, ProtectionModeFailures) {
  u32 mode = 0;
  // A token parameter that cannot be read counts as the rule switched off.
  Slot().paramResult = 0xE0603001;
  EXPECT_EQ(P11HookKeyProtectMode(slot_, handle_, kCntHandle, 0, 2, 2048, &mode), 0u);
  EXPECT_EQ(mode, 6u);
  EXPECT_TRUE(Slot().cntInfoHandles.empty());
  Slot().paramResult = 0;
  Slot().nameRule = 1;
  Slot().cntInfoResult = 0xE0603104;
  EXPECT_EQ(P11HookKeyProtectMode(slot_, handle_, kCntHandle, 0, 2, 2048, &mode), 0xE0603104u);
  EXPECT_EQ(SkfHookKeyProtectMode(slot_, handle_, kCntHandle, 1, 2, 256, &mode), 0xE0603104u);
  // The PKCS#11 hook asks the key-use check first: a refusal stops it
  // before the container is read.
  ASSERT_NO_FATAL_FAILURE(MakeUserPinInitial());
  Slot().cntInfoHandles.clear();
  EXPECT_EQ(P11HookKeyProtectMode(slot_, handle_, kCntHandle, 0, 2, 2048, &mode), kStillInitial);
  EXPECT_EQ(kvtest::KeyUseCalls().back(), (KeyUseCall{slot_, handle_, 1}));
  EXPECT_TRUE(Slot().cntInfoHandles.empty());
}

BlkP11InitTokenInputTag InitInput(const u8* pin, u64 pinLen, const std::string& label) {
  BlkP11InitTokenInputTag input;
  std::memset(&input, 0, sizeof input);
  input.pPin = pin;
  input.u8PinLen = pinLen;
  std::memset(input.achLabel, ' ', sizeof input.achLabel);
  std::memcpy(input.achLabel, label.data(), label.size());
  return input;
}

TEST_F(P11Hooks, InitTokenRecord) {
  Slot().tokenInfo.u4UserPinRetryLimit = 0x0000010A;
  const u8 soPin[] = {'s', 'o', '-', 'p', 'i', 'n', '!', '7'};
  // The input as the interface lays it out: pointer, u64 length, u16, label.
  const BlkP11InitTokenInputTag input = InitInput(soPin, sizeof soPin, "My token  x");
  const u8* raw = reinterpret_cast<const u8*>(&input);
  u64 lengthAt8 = 0;
  std::memcpy(&lengthAt8, raw + 8, 8);
  ASSERT_EQ(lengthAt8, 8u);
  ASSERT_EQ(raw[18], 'M');

  BlkInitTokenParamTag param;
  std::memset(&param, 0xCC, sizeof param);
  ASSERT_EQ(P11HookInitToken(kSlotId, &input, &param), 0u);
  const u8* out = reinterpret_cast<const u8*>(&param);
  auto word = [out](size_t at) {
    u32 v;
    std::memcpy(&v, out + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), 0u);                                     // kind 0
  EXPECT_EQ(Bytes(out + 4, out + 12), Bytes(soPin, soPin + 8));  // SO PIN
  EXPECT_EQ(word(68), 8u);
  EXPECT_EQ(word(136), 0xFFFFFFFFu);                          // no user PIN
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 148), 11), "My token  x");
  EXPECT_EQ(word(212), 11u);
  EXPECT_EQ(out[216], 0x0A);                                   // byte 92 of the token information
  EXPECT_EQ(KvMemCmpValue(out + 217, 0, 392 - 217), 0);
}

TEST_F(P11Hooks, InitTokenEdgeCases) {
  BlkInitTokenParamTag param;
  // A label of 32 blanks is empty.
  const u8 pin[65] = {'1'};
  BlkP11InitTokenInputTag input = InitInput(pin, 6, "");
  ASSERT_EQ(P11HookInitToken(kSlotId, &input, &param), 0u);
  EXPECT_EQ(param.u4LabelLen, 0u);
  EXPECT_EQ(param.achLabel[0], '\0');
  // A 64-byte SO PIN fills its field; 65 bytes are refused before any read.
  input = InitInput(pin, 64, "t");
  ASSERT_EQ(P11HookInitToken(kSlotId, &input, &param), 0u);
  EXPECT_EQ(param.u4SoPinLen, 64u);
  Slot().tokenInfoResult = 0xE0603005;
  input = InitInput(pin, 65, "t");
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, &param), 0xE0600004u);
  input = InitInput(pin, 0x100000040ull, "t");
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, &param), 0xE0600004u);
  input = InitInput(nullptr, 6, "t");
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, &param), KV_ERR_BAD_ARGUMENT);
  // An empty SO PIN: the record has no way to carry it (a length of 0 is a
  // PIN not given, which would keep the default SO PIN).
  input = InitInput(pin, 0, "t");
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, &param), 0xE0600004u);
  // The token information's failure is answered.
  input = InitInput(pin, 6, "t");
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, &param), 0xE0603005u);
  // Without a PIN (protected authentication path) the SO PIN is not given.
  Slot().tokenInfoResult = 0;
  input = InitInput(nullptr, 0, "t");
  ASSERT_EQ(P11HookInitToken(kSlotId, &input, &param), 0u);
  EXPECT_EQ(param.u4SoPinLen, 0xFFFFFFFFu);
  EXPECT_EQ(P11HookInitToken(kSlotId, nullptr, &param), KV_ERR_BAD_ARGUMENT);
  EXPECT_EQ(P11HookInitToken(kSlotId, &input, nullptr), KV_ERR_BAD_ARGUMENT);
}

// The forwarders reach the interface's object callbacks: the key-identifier
// text, the CKA_ID suffix checked before any container is looked up, and the
// key-pair template check.
TEST_F(P11Hooks, ForwardersReachTheObjectCallbacks) {
  char text[8];
  u32 len = sizeof text, cnt = 0, spec = 0;
  ASSERT_EQ(P11HookMakeKeyId(nullptr, "cnt", 2, text, &len), 0u);
  EXPECT_EQ(std::string(text, len), "cnt#1");
  len = sizeof text;
  EXPECT_EQ(P11HookMakeKeyId(nullptr, "cnt", 3, text, &len), 0x82u);
  // {CKA_LABEL "cnt"} {CKA_ID "cnt#3"}: a foreign suffix, refused as a value
  // of the template (CKR_ATTRIBUTE_VALUE_INVALID), no slot call.
  const u8 foreign[] = {3, 0, 0, 0, 3, 0, 0, 0, 'c', 'n', 't',
                        2, 1, 0, 0, 5, 0, 0, 0, 'c', 'n', 't', '#', '3'};
  EXPECT_EQ(P11HookFindKeyContainer(1, 2, foreign, sizeof foreign, &cnt, &spec), 0x13u);
  EXPECT_EQ(P11HookSelectContainer(1, 2, 3, foreign, sizeof foreign, &cnt, &spec), 0x13u);
  EXPECT_TRUE(Slot().cntInfoHandles.empty());
  EXPECT_TRUE(kvtest::KeyUseCalls().empty());
  const u8 pair[] = {3, 0, 0, 0, 3, 0, 0, 0, 'c', 'n', 't',
                     2, 1, 0, 0, 5, 0, 0, 0, 'c', 'n', 't', '#', '1'};
  EXPECT_EQ(P11HookMatchAttributes(pair, sizeof pair, pair, sizeof pair), 0u);
  EXPECT_EQ(P11HookMatchAttributes(pair, sizeof pair, foreign, sizeof foreign), 0xD1u);
  EXPECT_EQ(P11HookMatchAttributes(pair, sizeof pair, pair, 11), 0xD0u);
}

u32 g_policyFlag = 1;
std::vector<u32> g_policyCodes;
u32 Policy(u32, u32 opCode, u32* pMode, u32* pFlag, u32*) {
  EXPECT_EQ(*pMode, 2u);
  EXPECT_EQ(*pFlag, 1u);
  g_policyCodes.push_back(opCode);
  *pFlag = g_policyFlag;
  return 0;
}

TEST_F(P11Hooks, DefaultPinConfirmation) {
  g_policyCodes.clear();
  g_policyFlag = 1;
  Slot().dataType = 1;
  Slot().tokenInfo.u4Flags = 0x80000;
  EXPECT_EQ(P11ConfirmSignDefaultPinWith(&Policy, kSlotId, 7), 0x60606001u);
  Slot().dataType = 2;
  Slot().tokenInfo.u4Flags = 0x100;
  EXPECT_EQ(P11ConfirmSignDefaultPinWith(&Policy, kSlotId, 7), 0u);
  EXPECT_EQ(g_policyCodes, (std::vector<u32>{3, 4}));
  // Flag 0 asks for no check; the token is not read.
  g_policyFlag = 0;
  Slot().tokenInfo.u4Flags = 0x80000;
  Slot().tokenInfoResult = 0xE0603005;
  EXPECT_EQ(P11ConfirmSignDefaultPinWith(&Policy, kSlotId, 7), 0u);
  g_policyFlag = 1;
  EXPECT_EQ(P11ConfirmSignDefaultPinWith(&Policy, kSlotId, 7), 0xE0603005u);
  EXPECT_EQ(P11ConfirmSignDefaultPinWith(nullptr, kSlotId, 7), 0xE0600003u);
  // No key-use check of the slot layer runs.
  EXPECT_TRUE(kvtest::KeyUseCalls().empty());
}

TEST_F(P11Hooks, DeleteOthersKeepsTheGivenContainer) {
  Slot().containers = {0x10103, kCntHandle, 0x20103};
  EXPECT_EQ(P11CntDeleteOthers(kAppHandle, kCntHandle), 0u);
  EXPECT_EQ(Slot().deleted, (std::vector<u32>{0x10103, 0x20103}));
  Slot().deleted.clear();
  Slot().containers = {0x10103};
  EXPECT_EQ(P11CntDeleteOthers(kAppHandle, kCntHandle), 0u);
  EXPECT_TRUE(Slot().deleted.empty());
  Slot().listResult = 0xE0603005;
  EXPECT_EQ(P11CntDeleteOthers(kAppHandle, kCntHandle), 0xE0603005u);
}

}  // namespace
