// The slot operations of the PIN cache on a virtual token, with the card-OS
// operations they call (block derivation, the driver's cache records, PIN
// state, verification, token information, fingerprints) played by test
// entries that log every call: what is stored, in which order types are
// tried, what reaches the token's verification, and when nothing is used.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KvProfile.h"
#include "SlotClockTestSeam.h"
#include "SlotLayerFixture.h"
#include "SlotPinCacheInternal.h"

namespace {

constexpr u32 kApp = 3;
constexpr u32 kNotCached = 0xE060300Du;

struct Call {
  std::string name;
  u32 type;
  std::vector<u8> data;  // the block a verification got
  bool operator==(const Call& o) const {
    return name == o.name && type == o.type && data == o.data;
  }
};

// Holds both sides of the played card-OS: the answers a test sets beforehand and the records,
// calls and places the entries leave behind. Assigning a new CosScript resets all of it, including
// stored PINs.
struct CosScript {
  std::map<std::pair<u32, u32>, std::vector<u8>> records;  // (app, type) -> 72 bytes
  std::vector<Call> calls;
  // The place argument of each cache read, in order. It is kept apart from the records because the
  // played cache finds a record by application and type alone.
  std::vector<u32> places;
  u32 verifyResult = 0;
  u32 hmacResult = 0;
  u32 triesLeft = 3;
  // Reported as the token's device class. In the cases below 5 lets the slot layer ask for
  // fingerprints and 1 does not.
  u32 authMode = 0;
  u32 fingers = 0;
  u32 clearResult = 0;
};
// Global because the entries are plain functions installed in a table and have no fixture object
// to reach.
CosScript g_cos;

std::vector<u8> Bytes(const char* text) { return std::vector<u8>(text, text + strlen(text)); }

// The driver's block of a user PIN: "B:" and the PIN; a fingerprint's value
// and a derived block (type 17, which comes back as type 1) stay as given.
u32 PinToBlock(u32, u32* type, const u8* pin, u32 length, u8* block, u32* blockLength) {
  // Logged before the type is rewritten, so storing a derived block shows "PinToBlock 17" followed
  // by "CacheSet 1".
  g_cos.calls.push_back({"PinToBlock", *type, {}});
  std::vector<u8> out;
  if (*type == 1) out = {'B', ':'};
  if (*type == 17) *type = 1;
  out.insert(out.end(), pin, pin + length);
  if (out.size() > *blockLength) return 0xE0600005u;
  std::copy(out.begin(), out.end(), block);
  *blockLength = static_cast<u32>(out.size());
  return 0;
}
u32 CacheSet(u32, u32 app, u32 type, const u8* record) {
  g_cos.calls.push_back({"CacheSet", type, {}});
  // Copies the whole record, so a test can inspect or damage it after the slot layer's own buffer
  // is gone.
  g_cos.records[{app, type}] = std::vector<u8>(record, record + SLOT_PIN_CACHE_RECORD_SIZE);
  return 0;
}
u32 CacheGet(u32, u32 app, u32 type, u32 place, u8* record) {
  g_cos.calls.push_back({"CacheGet", type, {}});
  g_cos.places.push_back(place);
  const auto found = g_cos.records.find({app, type});
  if (found == g_cos.records.end()) return kNotCached;
  std::copy(found->second.begin(), found->second.end(), record);
  return 0;
}
u32 CacheClear(u32, u32 app, u32 type) {
  g_cos.calls.push_back({"CacheClear", type, {}});
  // The record goes even when the script answers an error, and a missing record is no error by
  // itself.
  g_cos.records.erase({app, type});
  return g_cos.clearResult;
}
u32 GetPinInfo(u32, u32 app, u32 type, u32* limit, u32* tries, u32* flag) {
  EXPECT_EQ(app, kApp);
  g_cos.calls.push_back({"GetPinInfo", type, {}});
  *limit = 6;
  *tries = g_cos.triesLeft;
  *flag = 0;
  return 0;
}
u32 VerifyPin(u32, u32 app, u32 type, const u8* pin, u32 length) {
  EXPECT_EQ(app, kApp);
  g_cos.calls.push_back({"VerifyPin", type, std::vector<u8>(pin, pin + length)});
  return g_cos.verifyResult;
}
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  g_cos.calls.push_back({"TokenInfo", 0, {}});
  // Size and version are inputs here: the caller has to fill them in before the call, and these
  // checks fail if the slot layer leaves them out.
  EXPECT_EQ(info->u4Size, SLOT_TOKEN_INFO_SIZE);
  EXPECT_EQ(info->u4Version, 2u);
  info->u4DeviceClass = g_cos.authMode;
  return 0;
}
u32 FpEnum(u32, u32 app, u32 type, u8* ids, u32* count) {
  EXPECT_EQ(app, kApp);
  g_cos.calls.push_back({"FpEnum", type, {}});
  // The count is the room in ids on entry and the number of fingerprints on return; too little
  // room is an error and nothing is written.
  if (*count < g_cos.fingers) return 0xE060300Cu;
  for (u32 i = 0; i < g_cos.fingers; ++i) ids[i] = static_cast<u8>(i);
  *count = g_cos.fingers;
  return 0;
}
u32 FpVerifyHmac(u32, u32 app, u32 type, const u8* key, u32 length) {
  EXPECT_EQ(app, kApp);
  g_cos.calls.push_back({"FpVerifyHmac", type, std::vector<u8>(key, key + length)});
  return g_cos.hmacResult;
}

// A stored user PIN of six digits gives the block "B:" and the PIN, exactly
// one cipher block, so its record holds that block and a block of padding.
// Keeping only the first makes a record that never deciphers whatever the
// user's secret: the block's last byte ('6') is no padding.
const u8 kSixDigits[] = {'1', '2', '3', '4', '5', '6'};
// Rewrites the cipher length, the first four bytes of the record, from 16 to 8 and leaves the
// cipher bytes in place. It needs a stored record, as at() throws without one.
void KeepFirstCipherBlock(u32 type) {
  const u32 length = 8;
  std::memcpy(g_cos.records.at({kApp, type}).data(), &length, 4);
}

// The scripted clock in milliseconds; the slot layer reads it once a test has installed
// ScriptedTick.
std::atomic<u64> g_tick{0};
u64 ScriptedTick() { return g_tick.load(); }

class SlotCachePinTest : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    g_cos = CosScript();
    // The entries go in before Start() and the plug, so calls of these operations from there on
    // reach the script and not the real driver.
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinToBlock>(&PinToBlock);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinCacheSet>(&CacheSet);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinCacheGet>(&CacheGet);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosPinCacheClear>(&CacheClear);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetPinInfo>(&GetPinInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosVerifyPin>(&VerifyPin);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetTokenInfo>(&TokenInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpEnum>(&FpEnum);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpVerifyHmac>(&FpVerifyHmac);
    ASSERT_EQ(LoadConfig(&profile_), 0u);
    // Tests change the lifetime, place and product number in the loaded profile itself. The copy
    // lets TearDown put it back, or the changes would leak into the next test of the process.
    saved_ = *profile_;
    Start();
    ASSERT_NE(bench_.Plug(slottest::Token(2)), 0u);
    slot_ = List().at(0);
    // Built by hand with the application part in bits 8 to 15, so slot 1 gives 0x301. No
    // application is opened for it; the entries just check that they are asked about kApp.
    handle_ = slot_ | (kApp << 8);
    // Drops what starting and listing may have logged, so each test's log begins with its own
    // calls.
    g_cos.calls.clear();
  }
  void TearDown() override {
    SlotSetTickSource(nullptr);
    *profile_ = saved_;
    SlotLayerTest::TearDown();
  }

  // Turns the calls into text such as "CacheGet 6", so one comparison checks which operations ran,
  // for which type and in what order. The data of a call is checked separately through Find.
  std::vector<std::string> Log() const {
    std::vector<std::string> names;
    for (const Call& c : g_cos.calls) names.push_back(c.name + " " + std::to_string(c.type));
    return names;
  }
  // Gives the first call of that name, or null if there was none. The pointer goes into
  // g_cos.calls, so it must not be used after another call is logged or the log is cleared.
  const Call* Find(const std::string& name) const {
    for (const Call& c : g_cos.calls)
      if (c.name == name) return &c;
    return nullptr;
  }
  u32 Length(u32 type) const {
    u32 length = 0;
    std::memcpy(&length, g_cos.records.at({kApp, type}).data(), 4);
    return length;
  }

  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
  u32 slot_ = 0;
  u32 handle_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(SlotCachePinTest, StoredPinVerifiesFromTheCacheWithItsBlock) {
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("123456"), 6), 0u);
  EXPECT_EQ(Log(), (Names{"PinToBlock 1", "CacheSet 1"}));
  // "B:123456" padded to 16 bytes; never in clear; no deadline (lifetime 0).
  const std::vector<u8>& record = g_cos.records.at({kApp, 1});
  EXPECT_EQ(Length(1), 16u);
  const std::vector<u8> pin = Bytes("123456");
  EXPECT_EQ(std::search(record.begin(), record.end(), pin.begin(), pin.end()), record.end());
  // The length takes 4 bytes and the cipher 16, so the other 52 of the 72 bytes must be zero; the
  // deadline lies among them.
  EXPECT_EQ(std::vector<u8>(record.begin() + 20, record.end()), std::vector<u8>(52, 0));

  g_cos.calls.clear();
  ASSERT_EQ(SlotCachePinVerify(handle_), 0u);
  // The remaining tries are asked before the PIN is sent, so that a cached PIN is not tried on a
  // token that has none left.
  EXPECT_EQ(Log(), (Names{"TokenInfo 0", "CacheGet 1", "GetPinInfo 1", "VerifyPin 1"}));
  EXPECT_EQ(Find("VerifyPin")->data, Bytes("B:123456"));
  EXPECT_EQ(g_cos.places, std::vector<u32>{2});  // the profile's place
}

TEST_F(SlotCachePinTest, OtherKindsAreStoredAsDerivedBlocks) {
  const std::vector<u8> block = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
  ASSERT_EQ(SlotCachePinSetEx(handle_, 2, block.data(), 8), 0u);
  EXPECT_EQ(Log(), (Names{"PinToBlock 17", "CacheSet 1"}));
  EXPECT_EQ(Length(1), 16u);  // eight bytes take a whole block of padding
  g_cos.calls.clear();
  ASSERT_EQ(SlotCachePinVerifyEx(handle_, 0), 0u);
  // The block reaches the token without the "B:" of a user PIN: type 17 marks it as already
  // derived, and deriving it again would spoil it.
  EXPECT_EQ(Find("VerifyPin")->data, block);
}

TEST_F(SlotCachePinTest, NothingUsableIsNotCached) {
  const u8 pin[] = {'1', '2', '3', '4'};
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Names calls;
  };
  // Apart from the first, the cases start from a usable record and spoil one thing. The expected
  // calls show how far the verification gets: a bad length ends it before the tries are asked, a
  // failed decipherment after that but before anything is sent. Having no tries left also clears
  // the record.
  const Case cases[] = {
      {"nothing stored", [] {}, {"TokenInfo 0", "CacheGet 1"}},
      {"no tries left", [] { g_cos.triesLeft = 0; },
       {"TokenInfo 0", "CacheGet 1", "GetPinInfo 1", "CacheClear 1"}},
      {"cipher length past the record's field",
       [] {
         // 72 is nine whole cipher blocks of 8 bytes, so it passes the whole-block rule and can be
         // refused only for its size.
         const u32 length = 72;
         std::memcpy(g_cos.records.at({kApp, 1}).data(), &length, 4);
       },
       {"TokenInfo 0", "CacheGet 1"}},
      {"cipher length not whole blocks",
       [] {
         // 12 is within the size limit but is one and a half blocks, so this reaches the
         // whole-block rule.
         const u32 length = 12;
         std::memcpy(g_cos.records.at({kApp, 1}).data(), &length, 4);
       },
       {"TokenInfo 0", "CacheGet 1"}},
      {"record that does not decipher",
       [this] {
         // Replaces the four-digit PIN stored by the loop. "B:1234" fills just one padded block,
         // so cutting its record to 8 bytes would change nothing.
         ASSERT_EQ(SlotCachePinSet(handle_, kSixDigits, sizeof kSixDigits), 0u);
         KeepFirstCipherBlock(1);
       },
       {"TokenInfo 0", "CacheGet 1", "GetPinInfo 1"}},
      {"token says nothing to verify", [] { g_cos.verifyResult = kNotCached; },
       {"TokenInfo 0", "CacheGet 1", "GetPinInfo 1", "VerifyPin 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cos = CosScript();
    if (std::string(c.name) != "nothing stored") {
      ASSERT_EQ(SlotCachePinSet(handle_, pin, sizeof pin), 0u);
    }
    c.prepare();
    // Cleared after prepare(), which may itself store a PIN, so that the log holds the
    // verification alone.
    g_cos.calls.clear();
    EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
    EXPECT_EQ(Log(), c.calls);
  }
}

TEST_F(SlotCachePinTest, WrongPinFromTheTokenIsAnswered) {
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("1111"), 4), 0u);
  g_cos.verifyResult = 0xE06163C2u;
  EXPECT_EQ(SlotCachePinVerify(handle_), 0xE06163C2u);
  // The refused PIN is no longer the user's (another user's process changed
  // it): it goes, and the next verification from the cache spends no try.
  EXPECT_EQ(g_cos.records.count({kApp, 1}), 0u);
  g_cos.calls.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(Find("VerifyPin"), nullptr);
  // A PIN the token reports blocked goes alike.
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("1111"), 4), 0u);
  g_cos.verifyResult = 0xE0616983u;
  EXPECT_EQ(SlotCachePinVerify(handle_), 0xE0616983u);
  EXPECT_EQ(g_cos.records.count({kApp, 1}), 0u);
}

TEST_F(SlotCachePinTest, DeadlineFollowsTheProfileLifetime) {
  SlotSetTickSource(&ScriptedTick);
  g_tick = 5000u * 1000 + 999;  // second 5000
  // The lifetime has to be set before the PIN is stored, because the deadline is computed and
  // written into the record then: 5000 + 30 = 5030.
  profile_->u4PinCacheLifetime = 30;
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("1111"), 4), 0u);
  u32 deadline = 0;
  std::memcpy(&deadline, g_cos.records.at({kApp, 1}).data() + SLOT_PIN_CACHE_DEADLINE_AT, 4);
  EXPECT_EQ(deadline, 5030u);
  // The clock is cut to whole seconds, so 5030999 ms is still second 5030 and the record is valid
  // through the whole of its last second; 5031000 ms is past it.
  g_tick = 5030u * 1000 + 999;  // the deadline's own second
  EXPECT_EQ(SlotCachePinVerify(handle_), 0u);
  g_tick = 5031u * 1000;  // one second later
  g_cos.calls.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(Log(), (Names{"TokenInfo 0", "CacheGet 1"}));
}

TEST_F(SlotCachePinTest, FingerprintGoesFirstOnlyWhenAllowedOnAFingerprintToken) {
  const std::vector<u8> hmacKey(24, 0x42);
  // The key, type and handle are the ones accepted below; the null token object is what is
  // refused.
  ASSERT_EQ(SlotPinCacheStore(nullptr, handle_, 6, hmacKey.data(), 24), 0xE0603004u);
  struct Case {
    const char* name;
    u32 authMode, fingers, flags, hmacResult;
    u32 rv;
    Names calls;
  };
  // The fingerprint is tried when the flag is 1, the token reports 5 and at least one finger is
  // enrolled. If its answer is "not cached" the user PIN follows, but a wrong fingerprint is
  // final: going on would hide the failure and might spend a PIN try.
  const Case cases[] = {
      {"fingerprint verifies", 5, 2, 1, 0, 0,
       {"TokenInfo 0", "FpEnum 6", "CacheGet 6", "GetPinInfo 6", "FpVerifyHmac 6"}},
      {"fingerprint not verifiable: the user PIN next", 5, 2, 1, kNotCached, 0,
       {"TokenInfo 0", "FpEnum 6", "CacheGet 6", "GetPinInfo 6", "FpVerifyHmac 6", "CacheGet 1",
        "GetPinInfo 1", "VerifyPin 1"}},
      {"wrong fingerprint answered", 5, 2, 1, 0xE06163C0u, 0xE06163C0u,
       {"TokenInfo 0", "FpEnum 6", "CacheGet 6", "GetPinInfo 6", "FpVerifyHmac 6"}},
      {"flags 0", 5, 2, 0, 0, 0, {"TokenInfo 0", "CacheGet 1", "GetPinInfo 1", "VerifyPin 1"}},
      {"no fingerprints registered", 5, 0, 1, 0, 0,
       {"TokenInfo 0", "FpEnum 6", "CacheGet 1", "GetPinInfo 1", "VerifyPin 1"}},
      {"no fingerprint token", 1, 2, 1, 0, 0,
       {"TokenInfo 0", "CacheGet 1", "GetPinInfo 1", "VerifyPin 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cos = CosScript();
    {
      BlkTokenObjTag* token = nullptr;
      ASSERT_EQ(SlotTokenGet(slot_, &token), 0u);
      // Each case has both a fingerprint value under type 6 and a user PIN under type 1, so the
      // log shows a choice between them and not the lack of one.
      EXPECT_EQ(SlotPinCacheStore(token, handle_, 6, hmacKey.data(), 24), 0u);
      SlotTokenRelease(token);
    }
    ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("2468"), 4), 0u);
    g_cos.authMode = c.authMode;
    g_cos.fingers = c.fingers;
    g_cos.hmacResult = c.hmacResult;
    g_cos.calls.clear();
    EXPECT_EQ(SlotCachePinVerifyEx(handle_, c.flags), c.rv);
    EXPECT_EQ(Log(), c.calls);
    if (const Call* hmac = Find("FpVerifyHmac")) {
      EXPECT_EQ(hmac->data, hmacKey);
    }
  }
}

TEST_F(SlotCachePinTest, ClearTakesBothTypesAndStopsAtTheFirstError) {
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("1111"), 4), 0u);
  g_cos.calls.clear();
  ASSERT_EQ(SlotCachePinClr(handle_), 0u);
  // Both types are cleared although only the PIN was stored, so the caller need not know which of
  // them exist.
  EXPECT_EQ(Log(), (Names{"CacheClear 1", "CacheClear 6"}));
  EXPECT_TRUE(g_cos.records.empty());
  g_cos.calls.clear();
  g_cos.clearResult = 0xE0600013u;
  EXPECT_EQ(SlotCachePinClr(handle_), 0xE0600013u);
  // The failed clearing of type 1 is answered at once and type 6 is not attempted, so a caller
  // that gets an error cannot assume that the fingerprint record is gone.
  EXPECT_EQ(Log(), (Names{"CacheClear 1"}));
}

TEST_F(SlotCachePinTest, PlaceOfTheProfileAndTheSharedCacheProduct) {
  ASSERT_EQ(SlotCachePinSet(handle_, reinterpret_cast<const u8*>("1357"), 4), 0u);
  // No place: nothing is asked of the token.
  profile_->u4PinStateScope = 0;
  g_cos.calls.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(Log(), Names{});
  // The shared-cache product reads the user PIN's shared record whatever the
  // place, and verifies at once.
  profile_->u4ProductId = 0x5A555054u;  // "ZUPT"
  g_cos.places.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), 0u);
  // Neither the token's information nor the remaining tries are asked on this path, unlike the
  // ordinary one. The place read is 2 although the profile's is now 0.
  EXPECT_EQ(Log(), (Names{"CacheGet 1", "VerifyPin 1"}));
  EXPECT_EQ(g_cos.places, std::vector<u32>{2});
  EXPECT_EQ(Find("VerifyPin")->data, Bytes("B:1357"));
  // A shared record that does not decipher is nothing cached.
  ASSERT_EQ(SlotCachePinSet(handle_, kSixDigits, sizeof kSixDigits), 0u);
  KeepFirstCipherBlock(1);
  g_cos.calls.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(Log(), (Names{"CacheGet 1"}));
  // With nothing shared it goes the profile's way (here: no place).
  g_cos.records.clear();
  g_cos.calls.clear();
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  // The single read is the shared one. The ordinary path then stops at place 0 without a read of
  // its own.
  EXPECT_EQ(Log(), (Names{"CacheGet 1"}));
}

TEST_F(SlotCachePinTest, BadArgumentsAndNoToken) {
  EXPECT_EQ(SlotCachePinSetEx(handle_, 1, nullptr, 4), 0xE0603004u);
  // Picks another slot number from 1 to 16, wrapping at the end: slot 3 gives 4 and slot 16 gives
  // 1. Just one token is plugged, so that slot is empty.
  EXPECT_EQ(SlotCachePinVerify(((slot_ % 16) + 1) | (kApp << 8)), 0xE0603000u);
  EXPECT_EQ(SlotCachePinClr(0), 0xE0603000u);
  BlkTokenObjTag* token = nullptr;
  ASSERT_EQ(SlotTokenGet(slot_, &token), 0u);
  // Kind 2 is accepted by SlotCachePinSetEx, which has it turned into type 1 first; the store
  // below it takes the final type and refuses 2.
  EXPECT_EQ(SlotPinCacheStore(token, handle_, 2, reinterpret_cast<const u8*>("1"), 1),
            0xE0603004u);
  SlotTokenRelease(token);
  // All these refusals come before the first card-OS operation, so bad input neither touches the
  // cache nor spends a try.
  EXPECT_TRUE(g_cos.calls.empty());
}

}  // namespace
