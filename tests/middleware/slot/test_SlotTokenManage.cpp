// The slot layer's token management on the virtual token: initialisation of
// kinds 0 and 1 proved by PIN verifications on the token (also through the
// PKCS#11 initialisation hook), labels at the profile's limits, the token
// object's instance id, the chip serial number's output rule, the numbered
// parameters (with their effect on the PIN cache), font type and free-form
// commands.
#include <cstring>
#include <string>
#include <utility>

#include "CosContext.h"
#include "CosServices.h"
#include "KvP11Hooks.h"
#include "KvProfile.h"
#include "KvWiped.h"
#include "P11Services.h"
#include "SlotLayerFixture.h"
#include "SlotPinCacheInternal.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

using slottest::SlotLayerTest;

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u8 kInsSetLabel = 0x02;
constexpr u8 kInsVerify = 0x18;
constexpr u32 kNotCached = 0xE060300Du;

std::vector<u32> g_pinStateResets;
u32 RecordPinStateReset(u32, u32 pinType, u32) {
  g_pinStateResets.push_back(pinType);
  return 0;
}

// The records the PIN cache handed the driver to keep: application, PIN
// type and the record as it came. They reach the driver's own store.
struct KeptRecord {
  u32 app, type;
  std::vector<u8> record;
};
std::vector<KeptRecord> g_kept;
u32 KeepCacheRecord(u32 slot, u32 app, u32 type, const u8* record) {
  g_kept.push_back({app, type, std::vector<u8>(record, record + SLOT_PIN_CACHE_RECORD_SIZE)});
  return CosPinCacheSet(slot, app, type, record);
}

// What the driver was handed, one line per call.
std::vector<std::string> g_calls;
std::string Hex(const u8* data, u32 length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (u32 i = 0; data && i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
void Note(const std::string& line) { g_calls.push_back(line); }
std::string Args(std::initializer_list<u32> values) {
  std::string out;
  for (const u32 v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

u32 RecordParamEx4(u32 slot, u32 value) {
  Note("ex4 " + Args({slot, value}));
  return 0;
}
u32 RecordParamEx5(u32 slot) {
  Note("ex5 " + Args({slot}));
  return 0;
}
u32 RecordParamEx6(u32 slot, const u8* block, u32 length) {
  Note("ex6 " + Args({slot}) + " " + Hex(block, length));
  return 0;
}
u32 RecordParamExData(u32 slot, u32 id, const u8* data, u32 length) {
  Note("data " + Args({slot, id}) + " " + Hex(data, length));
  return 0;
}
u32 g_logoutResult = 0;
u32 RecordLogout(u32 slot, u32 app, u32 pinType) {
  Note("logout " + Args({slot, app, pinType}));
  return g_logoutResult;
}
u32 g_fpResult = 0;
u32 RecordFpVerify(u32 slot, u32 app, u32 pinType, u32 parameter, u8* out, u32* length) {
  Note("fp " + Args({slot, app, pinType, parameter, *length}));
  if (g_fpResult == 0 && *length >= 3) {
    out[0] = 0xF1, out[1] = 0xF2, out[2] = 0xF3;
    *length = 3;
  }
  return g_fpResult;
}
u32 RecordRemoteAuth(u32 slot, u32 app, u32 operation, u8*, u32 dataLength, u32*) {
  Note("remote " + Args({slot, app, operation, dataLength}));
  return 0;
}
u32 RecordClearSecureState(u32 slot, u32 app) {
  Note("secure " + Args({slot, app}));
  return 0;
}

class SlotTokenManageTest : public SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinStateReset>(&RecordPinStateReset);
    g_pinStateResets.clear();
    g_calls.clear();
    g_kept.clear();
  }

  u32 PlugAndList(uint8_t port = 2) {
    device_ = bench_.Plug(slottest::Token(port));
    EXPECT_NE(device_, 0u);
    const std::vector<u32> slots = List();
    EXPECT_EQ(slots.size(), 1u);
    return slots.empty() ? 0 : slots[0];
  }

  BlkProfileTag& Profile() {
    BlkProfileTag* profile = nullptr;
    EXPECT_EQ(LoadConfig(&profile), 0u);
    return *profile;
  }

  // VERIFY of the default application's PIN of a type (1 user, 2 SO) on the
  // token, through the secure session: the token's answer.
  u32 VerifyOnToken(u32 slot, u32 pinType, const std::string& pin) {
    BlkTokenObjTag* token = nullptr;
    u32 rv = SlotTokenGet(slot, &token);
    BlkCosDeviceContextTag* ctx = nullptr;
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    if (rv == 0) rv = CosGetDeviceContext(slot, &ctx);
    if (rv == 0) rv = CosAppOpenRecord(ctx, Profile().szDefaultAppName, &app, &shared);
    u8 apdu[64];
    u32 length = sizeof apdu;
    if (rv == 0)
      rv = CosExtVerifyPinCmd(slot, app->u4Index, pinType, reinterpret_cast<const u8*>(pin.data()),
                              static_cast<u32>(pin.size()), apdu, &length);
    if (rv == 0)
      rv = CosTransmitChannel(slot, static_cast<u16>(shared->u4AppId), 0xFFFF, apdu, length,
                              nullptr, nullptr);
    if (app) (void)CosAppCloseRecord(ctx, app->u4Index, 0, 0);
    SlotTokenRelease(token);
    return rv;
  }

  std::string ProfilePin(const u8* pin, u32 length) {
    return std::string(reinterpret_cast<const char*>(pin), length);
  }

  // A verification from the PIN cache of a handle: its result and the status
  // words of the VERIFY commands it sent the token (a right user PIN is
  // 9000, a wrong one 63Cx).
  using CacheVerification = std::pair<u32, std::vector<u16>>;
  CacheVerification VerifyFromCache(u32 handle) {
    (void)bench_.CommandLog(device_, true);
    CacheVerification out{SlotCachePinVerify(handle), {}};
    for (const vt::VtCommandRecord& record : bench_.CommandLog(device_))
      if (record.ins == kInsVerify) out.second.push_back(record.sw);
    return out;
  }

  // A cache record deciphered under the slot's key; "" for an empty one.
  static std::string Deciphered(u32 slot, const u8* record) {
    u32 cipherLength = 0;
    std::memcpy(&cipherLength, record, 4);
    if (cipherLength == 0) return "";
    u8 plain[SLOT_PIN_CACHE_CIPHER_MAX] = {};
    u32 length = sizeof plain;
    const u32 rv = SlotPinCacheDecrypt(slot, record + 4, cipherLength, plain, &length);
    if (rv != 0) return "(undecipherable " + std::to_string(rv) + ")";
    return std::string(reinterpret_cast<const char*>(plain), length);
  }

  // What the cache of an application holds for a PIN type, deciphered; ""
  // when it holds nothing.
  std::string Cached(u32 slot, u32 appIndex, u32 pinType) {
    BlkTokenObjTag* token = nullptr;
    if (SlotTokenGet(slot, &token) != 0) return "(no token)";
    u8 record[SLOT_PIN_CACHE_RECORD_SIZE] = {};
    const u32 rv = CosPinCacheGet(slot, appIndex, pinType, Profile().u4PinStateScope, record);
    SlotTokenRelease(token);
    if (rv == kNotCached) return "";
    if (rv != 0) return "(error " + std::to_string(rv) + ")";
    return Deciphered(slot, record);
  }

  static BlkInitTokenParamTag Record(u32 kind, const std::string& so, u32 soLen,
                                     const std::string& user, u32 userLen) {
    BlkInitTokenParamTag param{};
    param.u4Kind = kind;
    std::memcpy(param.au1SoPin, so.data(), so.size());
    param.u4SoPinLen = soLen;
    std::memcpy(param.au1UserPin, user.data(), user.size());
    param.u4UserPinLen = userLen;
    return param;
  }

  uint32_t device_ = 0;
};

// Kinds 0 and 1: the token holds exactly the PINs the caller gave, and no
// longer the ones it had.
TEST_F(SlotTokenManageTest, InitialisationLeavesTheCallersPinsOnTheToken) {
  kvtest::SetCosEntry<COS_FUN_INDEX_CosPinCacheSet>(&KeepCacheRecord);
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  const BlkProfileTag& profile = Profile();
  const std::string defaultSo = ProfilePin(profile.au1DefSoPin, profile.u4DefSoPinLen);
  const std::string defaultUser = ProfilePin(profile.au1DefUserPin, profile.u4DefUserPinLen);
  ASSERT_EQ(VerifyOnToken(slot, 1, defaultUser), 0u) << "the token starts with the default PIN";

  const std::string so = "NewSoPin1", user = "NewUser22";
  BlkInitTokenParamTag kind0 = Record(0, so, 9, user, 9);
  ASSERT_EQ(SlotInitToken(slot, &kind0), 0u);
  EXPECT_EQ(g_pinStateResets, (std::vector<u32>{1, 6}));
  EXPECT_EQ(VerifyOnToken(slot, 1, user), 0u);
  EXPECT_EQ(VerifyOnToken(slot, 2, so), 0u);
  EXPECT_EQ(VerifyOnToken(slot, 1, defaultUser) & 0xFFFFFFF0u, 0xE06163C0u);

  EXPECT_TRUE(g_kept.empty()) << "kind 0 caches nothing";

  // Kind 1 asked to cache the user PIN caches the PIN the token now holds,
  // for the slot's handle (application index 0): one user-PIN record that
  // deciphers to it.
  const std::string user1 = "KindOneUser";
  BlkInitTokenParamTag kind1 = Record(1, "", 0, user1, 11);
  kind1.u4CacheUserPin = 1;
  ASSERT_EQ(SlotInitToken(slot, &kind1), 0u);
  ASSERT_EQ(g_kept.size(), 1u);
  EXPECT_EQ(g_kept[0].app, 0u);
  EXPECT_EQ(g_kept[0].type, 1u);
  EXPECT_EQ(Deciphered(slot, g_kept[0].record.data()), user1);
  EXPECT_EQ(VerifyOnToken(slot, 1, user1), 0u);
  EXPECT_EQ(VerifyOnToken(slot, 2, defaultSo), 0u) << "kind 1 without an SO PIN keeps the default";
  EXPECT_EQ(VerifyOnToken(slot, 1, user) & 0xFFFFFFF0u, 0xE06163C0u);

  // PINs the token could not hold are refused before anything changes.
  const u32 setLabels = bench_.CommandCount(device_, kInsSetLabel);
  g_kept.clear();
  BlkInitTokenParamTag tooLong = Record(1, "", 0, std::string(20, 'x'), 20);
  tooLong.u4CacheUserPin = 1;
  EXPECT_EQ(SlotInitToken(slot, &tooLong), kBadArgument);
  EXPECT_TRUE(g_kept.empty()) << "a refused PIN is never cached";
  BlkInitTokenParamTag outOfRange = Record(0, "", 65, "", kAllOnes);
  EXPECT_EQ(SlotInitToken(slot, &outOfRange), kBadArgument);
  BlkInitTokenParamTag kind4 = Record(4, "", 0, "", 0);
  EXPECT_EQ(SlotInitToken(slot, &kind4), kBadArgument);
  EXPECT_EQ(SlotInitToken(slot, nullptr), kBadArgument);
  EXPECT_EQ(bench_.CommandCount(device_, kInsSetLabel), setLabels);
  EXPECT_EQ(VerifyOnToken(slot, 1, user1), 0u);
}

// The all-zero record (kind 0, both PIN lengths 0), as the manager tool
// sends it: no PIN is empty, so neither is given and the token comes back
// with the default application, PINs and label, whatever it held before.
TEST_F(SlotTokenManageTest, AnAllZeroRecordInitialisesWithTheDefaults) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  const BlkProfileTag& profile = Profile();
  const std::string defaultSo = ProfilePin(profile.au1DefSoPin, profile.u4DefSoPinLen);
  const std::string defaultUser = ProfilePin(profile.au1DefUserPin, profile.u4DefUserPinLen);
  BlkInitTokenParamTag before = Record(0, "EarlierSo", 9, "EarlierUs", 9);
  std::memcpy(before.achLabel, "Earlier label", 13);
  before.u4LabelLen = 13;
  ASSERT_EQ(SlotInitToken(slot, &before), 0u);
  ASSERT_EQ(VerifyOnToken(slot, 1, "EarlierUs"), 0u);

  static_assert(sizeof(BlkInitTokenParamTag) == 392, "the record the manager tool zeroes");
  const BlkInitTokenParamTag zero{};
  g_pinStateResets.clear();
  ASSERT_EQ(SlotInitToken(slot, &zero), 0u);
  EXPECT_EQ(g_pinStateResets, (std::vector<u32>{1, 6})) << "lengths of 0 reset the PIN state";
  EXPECT_EQ(VerifyOnToken(slot, 1, defaultUser), 0u) << "the default application, default PIN";
  EXPECT_EQ(VerifyOnToken(slot, 2, defaultSo), 0u);
  EXPECT_EQ(VerifyOnToken(slot, 1, "EarlierUs") & 0xFFFFFFF0u, 0xE06163C0u);
  BlkTokenInfoTag info{};
  ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen),
            std::string(profile.szDefLabel, strnlen(profile.szDefLabel, sizeof profile.szDefLabel)));
}

// C_InitToken's record from the PKCS#11 hook, into the real slot operation:
// the SO PIN given reaches the token, the user PIN (all ones: not given)
// stays the default; with no PIN at all the PIN state is left alone.
TEST_F(SlotTokenManageTest, InitialisationThroughThePkcs11Hook) {
  ASSERT_EQ(XSlotLibInit(), 0u);
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  const BlkProfileTag& profile = Profile();
  const std::string defaultUser = ProfilePin(profile.au1DefUserPin, profile.u4DefUserPinLen);

  const std::string so = "P11SoPin";
  BlkP11InitTokenInputTag input{};
  input.pPin = reinterpret_cast<const u8*>(so.data());
  input.u8PinLen = so.size();
  std::memset(input.achLabel, ' ', sizeof input.achLabel);
  std::memcpy(input.achLabel, "From P11", 8);
  kv::Wiped<BlkInitTokenParamTag> param;
  ASSERT_EQ(P11HookInitToken(slot, &input, &param.value), 0u);
  EXPECT_EQ(param.value.u4UserPinLen, kAllOnes);
  ASSERT_EQ(SlotInitToken(slot, &param.value), 0u);
  EXPECT_EQ(g_pinStateResets, (std::vector<u32>{1, 6}));
  EXPECT_EQ(VerifyOnToken(slot, 2, so), 0u);
  EXPECT_EQ(VerifyOnToken(slot, 1, defaultUser), 0u);
  BlkTokenInfoTag info{};
  ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), "From P11");

  g_pinStateResets.clear();
  input.pPin = nullptr;
  input.u8PinLen = 0;
  ASSERT_EQ(P11HookInitToken(slot, &input, &param.value), 0u);
  EXPECT_EQ(param.value.u4SoPinLen, kAllOnes);
  ASSERT_EQ(SlotInitToken(slot, &param.value), 0u);
  EXPECT_TRUE(g_pinStateResets.empty());
  EXPECT_EQ(VerifyOnToken(slot, 1, defaultUser), 0u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
}

TEST_F(SlotTokenManageTest, LabelsAtTheProfilesLimits) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  const BlkProfileTag& profile = Profile();
  const u32 min = profile.u4LabelMinLen, max = profile.u4LabelMaxLen;
  ASSERT_LE(max, 32u);
  for (const u32 length : {min, max}) {
    if (length == 0) continue;
    const std::string label(length, 'A' + static_cast<char>(length % 26));
    const u32 before = bench_.CommandCount(device_, kInsSetLabel);
    ASSERT_EQ(SlotChangeLabel(slot, label.c_str()), 0u) << length;
    EXPECT_EQ(bench_.CommandCount(device_, kInsSetLabel), before + 1);
    BlkTokenInfoTag info{};
    ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), label);
  }
  const u32 before = bench_.CommandCount(device_, kInsSetLabel);
  EXPECT_EQ(SlotChangeLabel(slot, std::string(max + 1, 'Z').c_str()), kBadArgument);
  if (min > 0) {
    EXPECT_EQ(SlotChangeLabel(slot, std::string(min - 1, 'Z').c_str()), kBadArgument);
  }
  EXPECT_EQ(SlotChangeLabel(slot, nullptr), kBadArgument);
  EXPECT_EQ(bench_.CommandCount(device_, kInsSetLabel), before);
}

TEST_F(SlotTokenManageTest, InstanceIdLastsAsLongAsTheTokenObject) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  u8 first[8] = {}, again[8] = {};
  u32 length = sizeof first;
  ASSERT_EQ(SlotGetParamEx(slot, 12, first, &length, 0), 0u);
  EXPECT_EQ(length, 8u);
  length = sizeof again;
  ASSERT_EQ(SlotGetParamEx(slot, 12, again, &length, 0), 0u);
  EXPECT_EQ(0, std::memcmp(first, again, 8));
  length = 0;
  EXPECT_EQ(SlotGetParamEx(slot, 12, nullptr, &length, 0), 0u);
  EXPECT_EQ(length, 8u);
  length = 7;
  EXPECT_EQ(SlotGetParamEx(slot, 12, again, &length, 0), 0xE0600005u);
  length = 8;
  EXPECT_EQ(SlotGetParamEx(slot, 12, again, &length, 1), kBadArgument);
  EXPECT_EQ(SlotGetParamEx(slot, 12, again, nullptr, 0), kBadArgument);
  EXPECT_EQ(SlotGetParamEx(slot, 13, again, &length, 0), kBadArgument);
  u8 block[512];
  length = 511;
  EXPECT_EQ(SlotGetParamEx(slot, 0, block, &length, 0), 0xE060300Cu);
  length = 512;
  EXPECT_EQ(SlotGetParamEx(slot, 0, block, &length, 0), 0xE0603001u);

  ASSERT_EQ(bench_.Unplug(device_), 0);
  EXPECT_EQ(List(), std::vector<u32>{});
  ASSERT_EQ(bench_.Replug(device_), 0);
  const std::vector<u32> slots = List();
  ASSERT_EQ(slots.size(), 1u);
  u8 after[8] = {};
  length = sizeof after;
  ASSERT_EQ(SlotGetParamEx(slots[0], 12, after, &length, 0), 0u);
  EXPECT_NE(0, std::memcmp(first, after, 8));
}

// The chip serial number the driver's open kept in the token object (this
// build's driver keeps none), under the common output rule; a length word
// that does not fit its field is no serial number.
TEST_F(SlotTokenManageTest, ChipSerialFollowsTheOutputRule) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  u8 serial[40];
  u32 length = sizeof serial;
  ASSERT_EQ(SlotGetChipSn(slot, serial, &length), 0u);
  EXPECT_EQ(length, 0u);

  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  const u8 kept[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const u32 keptLength = sizeof kept;
  std::memcpy(token->au1DriverOpen + 4, kept, sizeof kept);
  std::memcpy(token->au1DriverOpen + 36, &keptLength, 4);
  SlotTokenRelease(token);
  length = 0;
  ASSERT_EQ(SlotGetChipSn(slot, nullptr, &length), 0u);
  EXPECT_EQ(length, 12u);
  std::memset(serial, 0xEE, sizeof serial);
  length = 11;
  EXPECT_EQ(SlotGetChipSn(slot, serial, &length), 0xE0600005u);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(serial[0], 0xEE);
  length = sizeof serial;
  ASSERT_EQ(SlotGetChipSn(slot, serial, &length), 0u);
  EXPECT_EQ(0, std::memcmp(serial, kept, 12));
  EXPECT_EQ(serial[12], 0xEE);

  ASSERT_EQ(SlotTokenGet(slot, &token), 0u);
  const u32 tooLong = 33;
  std::memcpy(token->au1DriverOpen + 36, &tooLong, 4);
  SlotTokenRelease(token);
  length = sizeof serial;
  EXPECT_EQ(SlotGetChipSn(slot, serial, &length), 0xE0602001u);
  // No identity stored: the operation is not offered.
  length = sizeof serial;
  EXPECT_EQ(SlotGetCfcaId(slot, serial, &length), 0xE0603001u);
}

TEST_F(SlotTokenManageTest, FreeFormCommandsAndTheCallersAnswerBuffer) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  // Echo of 8 bytes: the data and its SHA-256, 40 bytes.
  const u8 echo[] = {0x80, 0xEC, 0x00, 0x00, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  u32 length = 0;
  ASSERT_EQ(SlotSendApdu(slot, echo, sizeof echo, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u) << "without an answer buffer the answer is dropped";
  u8 answer[48];
  std::memset(answer, 0xEE, sizeof answer);
  length = 39;
  EXPECT_EQ(SlotSendApdu(slot, echo, sizeof echo, answer, &length), 0xE0600005u);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(answer[0], 0xEE);
  length = sizeof answer;
  ASSERT_EQ(SlotSendApdu(slot, echo, sizeof echo, answer, &length), 0u);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(0, std::memcmp(answer, echo + 7, 8));
  EXPECT_EQ(answer[40], 0xEE);
  EXPECT_EQ(SlotSendApdu(slot, nullptr, 4, answer, &length), kBadArgument);
  EXPECT_EQ(SlotSendApdu(slot, echo, sizeof echo, answer, nullptr), kBadArgument);
  std::vector<u8> tooLong(4097, 0);
  tooLong[0] = 0x80;
  tooLong[1] = 0xEC;
  length = sizeof answer;
  EXPECT_EQ(SlotSendApdu(slot, tooLong.data(), 4097, answer, &length), 0xE0602000u);
  // A command that begins as the device layer's wait command never goes out,
  // on either road; the token answers the next command as ever.
  const u8 asWait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00};
  (void)bench_.CommandLog(device_, true);
  for (const u32 secure : {0u, 1u}) {
    std::memset(answer, 0xEE, sizeof answer);
    length = sizeof answer;
    EXPECT_EQ(SlotSendApduPlus(slot, asWait, sizeof asWait, answer, &length, secure), 0xE0602000u)
        << secure;
    EXPECT_EQ(answer[0], 0xEE);
  }
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
  length = sizeof answer;
  ASSERT_EQ(SlotSendApdu(slot, echo, sizeof echo, answer, &length), 0u);
  EXPECT_EQ(length, 40u);

  const u32 before = bench_.CommandCount(device_, 0x36);
  EXPECT_EQ(SlotSetFontType(slot, 20), kBadArgument);
  EXPECT_EQ(bench_.CommandCount(device_, 0x36), before);
  EXPECT_EQ(SlotGetFontType(slot, nullptr), kBadArgument);
}

TEST_F(SlotTokenManageTest, OperationsTheDriverDoesNotOffer) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  u32 values[4] = {};
  u32 count = 4;
  EXPECT_EQ(SlotGetCharSetList(slot, values, &count), 0xE0603001u);
  EXPECT_EQ(SlotGetLangIdList(slot, values, nullptr), kBadArgument);
  EXPECT_EQ(SlotSetLangId(slot, 1), 0xE0603001u);
  EXPECT_EQ(SlotGetCharSet(slot, nullptr), kBadArgument);
  EXPECT_EQ(SlotSet2GSignTimeOut(slot, 5), 0xE0603001u);
  u8 dummy[4] = {};
  EXPECT_EQ(SlotSetParam(slot, dummy), 0xE0603001u);
  EXPECT_EQ(SlotGetProtectKeyInfo(slot, nullptr), kBadArgument);
  BlkInitRemoteAuthTag authorisation{0, nullptr, 0};
  BlkInitTokenParamTag param{};
  EXPECT_EQ(SlotInitTokenRemote(slot, &authorisation, &param, nullptr, nullptr), kBadArgument);
  const u8 data[4] = {1, 2, 3, 4};
  authorisation = {0, data, sizeof data};
  param.u4SoPinLen = param.u4UserPinLen = kAllOnes;
  // The driver of this build takes no remote authorisation.
  EXPECT_EQ(SlotInitTokenRemote(slot, &authorisation, &param, nullptr, nullptr), 0xE0603001u);
  EXPECT_TRUE(g_pinStateResets.empty());
}

TEST_F(SlotTokenManageTest, WarningTextMediaIdAndFeatures) {
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(SlotSetWarningMsg(slot, ""), kBadArgument);
  EXPECT_EQ(SlotSetWarningMsg(slot, nullptr), kBadArgument);
  ASSERT_EQ(SlotSetWarningMsg(slot, "Mind the key"), 0u);
  char text[32];
  u32 length = sizeof text;
  ASSERT_EQ(CosGetWarningMsg(slot, text, &length), 0u);
  EXPECT_STREQ(text, "Mind the key");

  BlkTokenInfoTag info{};
  ASSERT_EQ(SlotGetTokenInfo(slot, &info), 0u);
  u8 mediaId[64];
  length = sizeof mediaId;
  ASSERT_EQ(SlotGetMediaId(slot, mediaId, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mediaId), length),
            std::string(info.achSerial, info.u4SerialLen));
  EXPECT_EQ(SlotGetMediaId(slot, mediaId, nullptr), kBadArgument);

  // The driver's words of the device settings: word 68 is 1, words 74-76
  // follow the token's PIN type; the first 32 words are 0 in this build.
  BlkCosFeaturesTag features;
  std::memset(&features, 0xEE, sizeof features);
  features.u4Version = 1;
  ASSERT_EQ(SlotGetCosFeatures(slot, &features), 0u);
  for (u32 i = 0; i < 67; ++i) EXPECT_EQ(features.au4Word[i], 0u) << i;
  EXPECT_EQ(features.u1Byte272, 0u);
  EXPECT_EQ(SlotGetCosFeatures(slot, nullptr), kBadArgument);
}

// The numbered parameters, the remote-authentication parameters and the
// secure-state reset reach the driver (or the PIN cache) with the slot, the
// application and the container of the handle, as each id lays them out.
TEST_F(SlotTokenManageTest, NumberedParametersReachTheDriverWithTheirArguments) {
  kvtest::SetCosEntry<COS_FUN_INDEX_CosSetParamEx4>(&RecordParamEx4);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosSetParamEx5>(&RecordParamEx5);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosSetParamEx6>(&RecordParamEx6);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosSetParamExData>(&RecordParamExData);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosAppLogout>(&RecordLogout);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosFpVerify>(&RecordFpVerify);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosGetRemoteAuthParam>(&RecordRemoteAuth);
  kvtest::SetCosEntry<COS_FUN_INDEX_CosClearSecureState>(&RecordClearSecureState);
  g_logoutResult = g_fpResult = 0;
  Start();
  const u32 slot = PlugAndList();
  ASSERT_NE(slot, 0u);
  const u32 handle = slot | 3u << 8 | 0x0102u << 16;
  const u8 data[] = {0x78, 0x56, 0x34, 0x12, 0xAB};
  const auto calls = [](u32 result) {
    std::vector<std::string> out;
    out.swap(g_calls);
    out.push_back("=" + std::to_string(result));
    return out;
  };
  using Lines = std::vector<std::string>;
  const std::string ok = "=0", bad = "=" + std::to_string(kBadArgument);

  EXPECT_EQ(calls(SlotSetParamEx(handle, 4, data, 4, 0)), (Lines{"ex4 " + Args({slot, 0x12345678u}), ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 4, data, 3, 0)), (Lines{bad}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 5, nullptr, 0, 0)), (Lines{"ex5 " + Args({slot}), ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 6, data, 5, 0)), (Lines{"ex6 " + Args({slot}) + " 78563412ab", ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 6, data, 0, 0)), (Lines{bad}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 7, nullptr, 0, 0)),
            (Lines{"logout " + Args({slot, 3, 1}), "logout " + Args({slot, 3, 6}), ok}));
  g_logoutResult = 0xE0603107u;
  EXPECT_EQ(calls(SlotSetParamEx(handle, 7, nullptr, 0, 0)),
            (Lines{"logout " + Args({slot, 3, 1}), "=" + std::to_string(0xE0603107u)}));
  // Fingerprints (the output of a type-6 success and the PIN cache below); a
  // wrong fingerprint of type 6 resets that PIN state.
  EXPECT_EQ(calls(SlotSetParamEx(handle, 8, nullptr, 0, 0x06000005u)),
            (Lines{"fp " + Args({slot, 3, 6, 5, 64}), ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 8, nullptr, 0, 0x07000001u)),
            (Lines{"fp " + Args({slot, 3, 7, 1, 64}), ok}));
  g_fpResult = 0xE06163C2u;
  EXPECT_EQ(calls(SlotSetParamEx(handle, 8, nullptr, 0, 0x06000000u)),
            (Lines{"fp " + Args({slot, 3, 6, 0, 64}), "=" + std::to_string(0xE06163C2u)}));
  EXPECT_EQ(g_pinStateResets, std::vector<u32>{6});
  EXPECT_EQ(calls(SlotSetParamEx(handle, 8, nullptr, 0, 0x05000000u)), (Lines{bad}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 9, data, 5, 0)),
            (Lines{"data " + Args({slot, 9}) + " 78563412ab", ok}));
  // Id 10: {application index, container id, data}, little-endian words.
  EXPECT_EQ(calls(SlotSetParamEx(handle, 10, data, 5, 0)),
            (Lines{"data " + Args({slot, 10}) + " 03000000" "02010000" "78563412ab", ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 11, nullptr, 0, 0)), (Lines{ok}));
  EXPECT_EQ(calls(SlotSetParamEx(handle, 12, data, 5, 0)), (Lines{bad}));

  // Remote-authentication parameters: the remote unblock on this token
  // (device kind 2) for the handle's application; other operations at the
  // device level, from a bare slot only.
  u8 buffer[16] = {};
  u32 length = sizeof buffer;
  EXPECT_EQ(calls(SlotGetRemoteAuthParamEx(slot | 3u << 8, 1, buffer, 5, &length)),
            (Lines{"remote " + Args({slot, 3, 1, 5}), ok}));
  EXPECT_EQ(calls(SlotGetRemoteAuthParamEx(slot | 3u << 8, 2, buffer, 5, &length)), (Lines{bad}));
  EXPECT_EQ(calls(SlotGetRemoteAuthParam(slot, 2, buffer, &length)),
            (Lines{"remote " + Args({slot, 255, 2, 0}), ok}));
  EXPECT_EQ(calls(SlotGetRemoteAuthParamEx(slot, 1, nullptr, 5, &length)), (Lines{bad}));
  EXPECT_EQ(calls(SlotClearSecureState(slot | 4u << 8)), (Lines{"secure " + Args({slot, 4}), ok}));

  // The PIN cache of the open default application: id 8's type-6 output
  // lands in the type-6 cache and leaves the user PIN's alone, a type-7
  // output is not kept, and id 3 clears both (a verification from the cache
  // then sends the token nothing).
  u32 appHandle = 0;
  ASSERT_EQ(SlotAppOpen(slot, Profile().szDefaultAppName, &appHandle), 0u);
  const u32 app = appHandle >> 8 & 0xFFu;
  const BlkProfileTag& profile = Profile();
  const std::string userPin = ProfilePin(profile.au1DefUserPin, profile.u4DefUserPinLen);
  ASSERT_EQ(SlotCachePinSet(appHandle, profile.au1DefUserPin, profile.u4DefUserPinLen), 0u);
  g_fpResult = 0;
  EXPECT_EQ(calls(SlotSetParamEx(appHandle, 8, nullptr, 0, 0x06000002u)),
            (Lines{"fp " + Args({slot, app, 6, 2, 64}), ok}));
  EXPECT_EQ(Cached(slot, app, 6), "\xF1\xF2\xF3");
  EXPECT_EQ(Cached(slot, app, 1), userPin);
  EXPECT_EQ(VerifyFromCache(appHandle), (CacheVerification{0, {0x9000}}));
  EXPECT_EQ(calls(SlotSetParamEx(appHandle | 0x0102u << 16, 3, nullptr, 0, 0)), (Lines{ok}));
  EXPECT_EQ(Cached(slot, app, 6), "");
  EXPECT_EQ(Cached(slot, app, 1), "");
  EXPECT_EQ(VerifyFromCache(appHandle), (CacheVerification{kNotCached, {}}));
  EXPECT_EQ(calls(SlotSetParamEx(appHandle, 8, nullptr, 0, 0x07000001u)),
            (Lines{"fp " + Args({slot, app, 7, 1, 64}), ok}));
  EXPECT_EQ(Cached(slot, app, 6), "");
  EXPECT_EQ(Cached(slot, app, 1), "");
  EXPECT_EQ(SlotAppClose(appHandle), 0u);
}

}  // namespace
