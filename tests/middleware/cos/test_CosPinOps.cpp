// The driver's PIN operations over the scripted token: PIN blocks by type,
// the places of the PIN caches and the records read back from them, the
// user PIN's mirror and the change counters around CHANGE PIN, the reset of
// an application's security state, and the device key's length rules.
#include <string>

#include "CosContextFixture.h"
#include "CosFunList.h"
#include "CosPacked.h"
#include "CosPinReference.h"
#include "EccTestUtil.h"
#include "KvHash.h"
#include "KvProfile.h"

using namespace costest;

using costest::V;

namespace {

constexpr u32 kAppIndex = 1;
constexpr u32 kAppId = 0x0102;
// What CosPinCacheGet returns for a place other than 1 or 2, and for a record whose length cannot
// be right.
constexpr u32 kNothingCached = 0xE060300Du;
const Bytes kChallenge = Hex("11 22 33 44 55 66 77 88");

// The process's profile with its PIN-cache place changed for one test.
class CachePlace {
 public:
  // LoadConfig hands out a pointer to the profile the driver itself uses, so the write takes
  // effect at once for the code under test. The old value has to be saved before it is
  // overwritten. EXPECT is used because GoogleTest's ASSERT macros cannot return from a
  // constructor.
  explicit CachePlace(u32 place) {
    EXPECT_EQ(LoadConfig(&profile_), 0u);
    saved_ = profile_->u4PinStateScope;
    profile_->u4PinStateScope = place;
  }
  // Restores the place at the end of the enclosing block, so later blocks and tests see the
  // build's own setting again.
  ~CachePlace() { profile_->u4PinStateScope = saved_; }
  // A copy would restore the saved place a second time, possibly over a newer change.
  CachePlace(const CachePlace&) = delete;
  CachePlace& operator=(const CachePlace&) = delete;

 private:
  BlkProfileTag* profile_ = nullptr;
  u32 saved_ = 0;
};

// Builds a 72-byte cache record: a four-byte length in host order, a 64-byte cipher area, and the
// deadline from offset 68. Record(16, 0xA1) fills bytes 4 to 19 and leaves the rest of the area
// zero.
Bytes Record(u32 cipherLen, u8 fill) {
  Bytes record(COS_PIN_CACHE_SIZE, 0);
  std::memcpy(record.data(), &cipherLen, 4);
  // The cap at 64 lets tests ask for absurd lengths such as 0xFFFFFFF8 without writing into the
  // deadline or past the record.
  for (u32 i = 0; i < cipherLen && i < 64; ++i) record[4 + i] = fill;
  record[68] = 0x5A;  // deadline
  return record;
}

// Adds a valid device summary to the open application, so that operations which choose a cipher
// find one. The helpers read caches through the driver, plant the user PIN's mirror and look
// straight into shared memory.
class PinOpsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    SeedDeviceInfo(1024);
    OpenApp(kAppIndex, "APP", kAppId);
    // A valid summary: SM4 device authentication on hardware version 2.
    state_->stInfo.u4HardwareMajor = 2;
    state_->stInfo.u4DevAuthMask = 0x40000;
    // Marks the summary as filled in. A successful change of the user PIN drops this flag again,
    // which is checked below.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
  }
  Bytes Get(u32 pinType, u32 place, u32 expected = 0) {
    // Filled with 0xEE so that zeros in the result prove that CosPinCacheGet wrote them, on its
    // failure path as well.
    Bytes out(COS_PIN_CACHE_SIZE, 0xEE);
    EXPECT_EQ(CosPinCacheGet(kSlot, kAppIndex, pinType, place, out.data()), expected);
    return out;
  }
  // The user PIN's mirror as a process that never asked the token has it.
  void MirrorUserPin(u32 limit, u32 tries) {
    BlkCosSharedAppTag& shared = state_->astApp[0];
    shared.u4PinRetryLimit = limit;
    shared.u4PinTriesLeft = tries;
    // This flag tells the driver that limit and tries are known; without it the next operation
    // asks the token first. It is OR-ed in to keep the record's other flags.
    shared.u4Flags |= COS_APP_FLAG_PIN_INFO;
  }
  // The application opened at index 1 has shared record 0: the two numberings are separate, and
  // what is cached by index turns up here.
  const BlkCosSharedAppTag& Shared() const { return state_->astApp[0]; }
};

TEST_F(PinOpsTest, PinBlockIsThePinWithAliasTypesTurnedPlain) {
  // Alias types 17 and 18 come back as 1 and 2, other types as they were. 64 bytes is the longest
  // PIN and an empty one is accepted. A refused call leaves the type alone, so 17 with 65 bytes
  // stays 17.
  const struct {
    u32 typeIn;
    u32 pinLength;
    u32 result;
    u32 typeOut;
  } cases[] = {
      {1, 6, 0, 1},   {2, 8, 0, 2},   {17, 6, 0, 1},  {18, 16, 0, 2},
      {4, 16, 0, 4},  {5, 8, 0, 5},   {6, 32, 0, 6},  {1, 64, 0, 1},
      {17, 64, 0, 1}, {1, 0, 0, 1},   {1, 65, COS_ERR_BAD_ARGUMENT, 1},
      {17, 65, COS_ERR_BAD_ARGUMENT, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.typeIn << " length " << c.pinLength);
    Bytes pin(c.pinLength);
    for (u32 i = 0; i < c.pinLength; ++i) pin[i] = static_cast<u8>('0' + i % 10);
    // The type is read and written through the pointer, so each case needs its own copy.
    u32 type = c.typeIn;
    u8 block[80] = {};
    u32 blockLen = sizeof block;
    ASSERT_EQ(CosPinToBlock(kSlot, &type, pin.data(), c.pinLength, block, &blockLen), c.result);
    EXPECT_EQ(type, c.typeOut);
    // After a refusal the block's contents are not specified here, so there is nothing to compare.
    if (c.result != 0) continue;
    EXPECT_EQ(Bytes(block, block + blockLen), pin);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PinOpsTest, PinBlockFollowsTheOutputBufferRule) {
  const Bytes pin = PinOf("12345678");
  u32 type = 17;
  u32 length = 0;
  // A null buffer asks for the size: the call succeeds and sets the length to 8.
  ASSERT_EQ(CosPinToBlock(kSlot, &type, pin.data(), 8, nullptr, &length), 0u);
  EXPECT_EQ(length, 8u);
  u8 block[8];
  // One byte short: the call fails but replaces 7 with the needed 8, so a caller can allocate and
  // try again.
  length = 7;
  EXPECT_EQ(CosPinToBlock(kSlot, &type, pin.data(), 8, block, &length), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(CosPinToBlock(kSlot, nullptr, pin.data(), 8, block, &length), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosPinToBlock(kSlot, &type, nullptr, 8, block, &length), COS_ERR_BAD_ARGUMENT);
}

TEST_F(PinOpsTest, CacheGoesWhereTheProfileSays) {
  // The two records differ in length and fill, so a mix-up between type 1 and type 6 would show.
  const Bytes user = Record(16, 0xA1), finger = Record(24, 0xB6);
  {
    // Place 2 (this build): the shared record only.
    ASSERT_EQ(CosPinCacheSet(kSlot, kAppIndex, 1, user.data()), 0u);
    ASSERT_EQ(CosPinCacheSet(kSlot, kAppIndex, 6, finger.data()), 0u);
    // The process's own place was not written, yet reading it succeeds: an all-zero record has
    // length 0, which counts as valid and empty.
    EXPECT_EQ(Get(1, 1), Bytes(COS_PIN_CACHE_SIZE, 0));
    EXPECT_EQ(Get(1, 2), user);
    EXPECT_EQ(Get(6, 2), finger);
    // Looks past CosPinCacheGet into shared memory, to show that the record is stored there byte
    // for byte.
    EXPECT_EQ(Bytes(Shared().au1PinCache1, Shared().au1PinCache1 + 72), user);
    ASSERT_EQ(CosPinCacheClear(kSlot, kAppIndex, 1), 0u);
    EXPECT_EQ(Get(1, 2), Bytes(COS_PIN_CACHE_SIZE, 0));
    // Clearing type 1 must not touch the fingerprint's record beside it.
    EXPECT_EQ(Get(6, 2), finger);
  }
  {
    CachePlace place(1);
    ASSERT_EQ(CosPinCacheSet(kSlot, kAppIndex, 1, user.data()), 0u);
    EXPECT_EQ(Get(1, 1), user);
    // The block above cleared the shared record, so anything but zeros here would mean that Set
    // wrote to both places.
    EXPECT_EQ(Get(1, 2), Bytes(COS_PIN_CACHE_SIZE, 0));
    ASSERT_EQ(CosPinCacheClear(kSlot, kAppIndex, 1), 0u);
    EXPECT_EQ(Get(1, 1), Bytes(COS_PIN_CACHE_SIZE, 0));
  }
  {
    // Any other place keeps nothing, and says so with success.
    CachePlace place(3);
    EXPECT_EQ(CosPinCacheSet(kSlot, kAppIndex, 1, user.data()), 0u);
    EXPECT_EQ(Get(1, 1), Bytes(COS_PIN_CACHE_SIZE, 0));
    EXPECT_EQ(Get(1, 2), Bytes(COS_PIN_CACHE_SIZE, 0));
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PinOpsTest, CacheRefusesOtherTypesPlacesAndApplications) {
  // The record itself is valid, so each refusal comes from the type, the pointer, the place or the
  // index.
  const Bytes user = Record(8, 1);
  EXPECT_EQ(CosPinCacheSet(kSlot, kAppIndex, 2, user.data()), COS_ERR_BAD_ARGUMENT);
  // Alias types are not translated here as they are in CosPinToBlock: 17 is refused although 1 is
  // accepted.
  EXPECT_EQ(CosPinCacheSet(kSlot, kAppIndex, 17, user.data()), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosPinCacheSet(kSlot, kAppIndex, 1, nullptr), COS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(CosPinCacheClear(kSlot, kAppIndex, 5), COS_ERR_BAD_ARGUMENT);
  Get(2, 2, COS_ERR_BAD_ARGUMENT);
  // A wrong type is a bad argument, but an unknown place just holds nothing. Here 0 is not
  // shorthand for the profile's place, as it is in CosPinStateReset.
  Get(1, 0, kNothingCached);
  Get(1, 3, kNothingCached);
  EXPECT_EQ(CosPinCacheSet(kSlot, 7, 1, user.data()), COS_ERR_NOT_OPEN);
  u8 out[COS_PIN_CACHE_SIZE];
  EXPECT_EQ(CosPinCacheGet(kSlot, 7, 1, 2, out), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosPinCacheSet(kSlot, 256, 1, user.data()), COS_ERR_BAD_INDEX);
}

TEST_F(PinOpsTest, RecordOfAnImpossibleLengthIsNothingCached) {
  // A usable length is a multiple of 8 no greater than 64. 12 and 63 fail the first rule and 72
  // the second. The two huge values are multiples of 8 that turn negative if taken as signed, so
  // they would slip past a signed comparison with 64.
  const struct {
    u32 cipherLen;
    bool used;
  } cases[] = {{0, true},   {8, true},    {56, true},  {64, true},        {65, false},
               {72, false}, {12, false},  {63, false}, {0x80000040, false}, {0xFFFFFFF8u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipherLen);
    const Bytes record = Record(c.cipherLen, 0x3C);
    // Written straight into shared memory, where another process could leave such a record.
    std::memcpy(state_->astApp[0].au1PinCache1, record.data(), record.size());
    if (c.used) {
      EXPECT_EQ(Get(1, 2), record);
    } else {
      // A refused record also yields zeros, so a caller that overlooks the error does not receive
      // the bad length.
      EXPECT_EQ(Get(1, 2, kNothingCached), Bytes(COS_PIN_CACHE_SIZE, 0));
    }
  }
}

TEST_F(PinOpsTest, PinStateResetClearsOneTypeInEveryApplicationOfThePlace) {
  const Bytes record = Record(8, 0x77);
  // First, middle and last of the 256 application records, to catch a loop that stops short or
  // handles just the open application.
  for (u32 i : {0u, 5u, 255u}) {
    std::memcpy(state_->astApp[i].au1PinCache1, record.data(), 72);
    std::memcpy(state_->astApp[i].au1PinCache6, record.data(), 72);
    // The process's own records get the same content, so the checks can tell which of the two
    // places a reset reached.
    std::memcpy(ctx_->astApp[i].au1PinCache1, record.data(), 72);
  }
  const Bytes zero(72, 0);
  auto bytes = [](const u8* cache) { return Bytes(cache, cache + 72); };
  auto shared1 = [&](u32 i) { return bytes(state_->astApp[i].au1PinCache1); };
  auto shared6 = [&](u32 i) { return bytes(state_->astApp[i].au1PinCache6); };
  auto own1 = [&](u32 i) { return bytes(ctx_->astApp[i].au1PinCache1); };

  // The second argument is the PIN type, the third the mode: 1 means this process's records, 0 the
  // place named by the profile. An unknown mode or a type without a cache returns success and
  // changes nothing.
  EXPECT_EQ(CosPinStateReset(kSlot, 1, 2), 0u);  // no such mode: nothing
  EXPECT_EQ(CosPinStateReset(kSlot, 2, 0), 0u);  // no cache of type 2: nothing
  EXPECT_EQ(shared1(5), record);
  EXPECT_EQ(CosPinStateReset(kSlot, 1, 1), 0u);  // this process's records
  for (u32 i : {0u, 5u, 255u}) {
    EXPECT_EQ(own1(i), zero);
    EXPECT_EQ(shared1(i), record);
  }
  EXPECT_EQ(CosPinStateReset(kSlot, 1, 0), 0u);  // the profile's place: shared
  for (u32 i : {0u, 5u, 255u}) {
    EXPECT_EQ(shared1(i), zero);
    // The type 6 records lie in the same structures and must survive a reset of type 1.
    EXPECT_EQ(shared6(i), record);
  }
}

TEST_F(PinOpsTest, WrongUserPinSetsTheMirrorAndARightOneRestoresIt) {
  // The first VERIFY reads the PIN information into the mirror.
  Queue(Ok(Hex("06 06 01")));
  // The three replies answer, in order, the PIN information query, GET CHALLENGE and VERIFY.
  Queue(Ok(kChallenge));
  Queue(Sw(0x63C3));
  const Bytes pin = PinOf("123456");
  EXPECT_EQ(CosVerifyPin(kSlot, kAppIndex, 1, pin.data(), 6), 0xE06163C3u);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].command, Hex("80 14 00 01 00 00 02 01 02"));
  EXPECT_EQ(Sent()[2].mode, kChannel);
  // The low digit of 63C3 is the number of tries left, so the mirror goes from 6 to 3 without
  // another query.
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 3u);

  // The flag starts at 9, a value the call does not produce, so the 1 below must have been written
  // by it.
  u32 limit = 0, tries = 0, flag = 9;
  ASSERT_EQ(CosGetPinInfo(kSlot, kAppIndex, 1, &limit, &tries, &flag), 0u);
  EXPECT_EQ(limit, 6u);
  EXPECT_EQ(tries, 3u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(Sent().size(), 3u);  // from the mirror
  // Each output pointer may be null when the caller has no use for that value.
  EXPECT_EQ(CosGetPinInfo(kSlot, kAppIndex, 1, nullptr, nullptr, nullptr), 0u);

  Queue(Ok(kChallenge));
  Queue(Ok());
  EXPECT_EQ(CosVerifyPin(kSlot, kAppIndex, 1, pin.data(), 6), 0u);
  // Two exchanges more, not three: the mirror is already filled, so the PIN information is not
  // read again.
  EXPECT_EQ(Sent().size(), 5u);
  // Success puts the tries back to the limit held in the mirror.
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);

  // The SO PIN leaves the user PIN's mirror alone.
  Queue(Ok(kChallenge));
  Queue(Sw(0x63C1));
  // 63C1 would set the user's tries to 1 if the mirror were updated without regard to the PIN
  // type.
  EXPECT_EQ(CosVerifyPin(kSlot, kAppIndex, 2, pin.data(), 6), 0xE06163C1u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);
  // Other statuses leave it too.
  Queue(Ok(kChallenge));
  Queue(Sw(0x6983));
  // 6983 carries no count, so the mirror keeps 6 although the token has refused the PIN.
  EXPECT_EQ(CosVerifyPin(kSlot, kAppIndex, 1, pin.data(), 6), 0xE0616983u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);
}

TEST_F(PinOpsTest, FingerprintPinInfoComesFromTheSensorStateAndType6IsKept) {
  // First counter 5 (the limit), second 3 (tries left), flagged.
  const Bytes state = Hex("00 05 00 03 01");
  // Asked twice because type 7 is not kept: each round uses up a reply of its own.
  for (u32 round = 0; round < 2; ++round) {
    Queue(Ok(state));
    u32 limit = 0, tries = 0, flag = 0;
    ASSERT_EQ(CosGetPinInfo(kSlot, kAppIndex, 7, &limit, &tries, &flag), 0u);
    EXPECT_EQ(Sent().back().command, Hex("80 57 01 00 04 01 02 00 00"));
    EXPECT_EQ((std::vector<u32>{limit, tries, flag}), (std::vector<u32>{5, 3, 1}));
  }
  Queue(Ok(Hex("00 05 00 02 00")));
  u32 limit = 0, tries = 0, flag = 9;
  ASSERT_EQ(CosGetPinInfo(kSlot, kAppIndex, 6, &limit, &tries, &flag), 0u);
  EXPECT_EQ(Sent().back().command, Hex("80 57 01 00 04 01 02 01 00"));
  EXPECT_EQ((std::vector<u32>{limit, tries, flag}), (std::vector<u32>{5, 2, 0}));
  // Type 6 stores its tries in the shared record, which is why the next call finds 2 there and
  // sends nothing.
  EXPECT_EQ(V(Shared().u4FpTriesLeft), 2u);
  ASSERT_EQ(CosGetPinInfo(kSlot, kAppIndex, 6, &limit, &tries, &flag), 0u);
  EXPECT_EQ(Sent().size(), 3u);  // kept
  EXPECT_EQ(tries, 2u);
  // Type 7 still goes to the token after type 6 has been kept, and its refusal reaches the caller.
  Queue(Sw(0x6A88));
  EXPECT_EQ(CosGetPinInfo(kSlot, kAppIndex, 7, &limit, &tries, &flag), 0xE0616A88u);
}

TEST_F(PinOpsTest, TokenLevelPinInfoIsAskedOfTheTokenForNoApplication) {
  // Limit 10, 4 tries left, the initial-PIN state (any value above 0).
  for (const u32 index : {kAppIndex, 9u}) {
    // After E3 and the length 3 come the limit 0x0A, the tries 4 and the state 2, which is
    // reported as flag 1.
    Queue(Ok(Hex("E3 03 0A 04 02")));
    u32 limit = 0, tries = 0, flag = 0;
    ASSERT_EQ(CosGetPinInfo(kSlot, index, 5, &limit, &tries, &flag), 0u);
    EXPECT_EQ(Spaced(Sent().back().command), "80 33 00 00 00 00 06 E3 04 00 00 00 00");
    EXPECT_EQ((std::vector<u32>{limit, tries, flag}), (std::vector<u32>{10, 4, 1}));
  }
  Queue(Ok(Hex("E3 03 06 06 00")));
  u32 tries = 0, flag = 9;
  ASSERT_EQ(CosGetPinInfo(kSlot, kAppIndex, 5, nullptr, &tries, &flag), 0u);
  EXPECT_EQ(tries, 6u);
  EXPECT_EQ(flag, 0u);
  // Nothing is kept: every query asks again, and a refusal is returned.
  Queue(Sw(0x6A88));
  EXPECT_EQ(CosGetPinInfo(kSlot, kAppIndex, 5, nullptr, &tries, &flag), 0xE0616A88u);
  // Two from the loop, then one for the successful query and one for the refused one.
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(PinOpsTest, UserPinChangeRestoresTheTriesAndRaisesBothCounters) {
  // With the mirror filled, CHANGE PIN needs no PIN information query, so two replies per call are
  // enough.
  MirrorUserPin(6, 2);
  state_->astApp[0].u4FpRetryLimit = 5;
  // Fingerprint tries below their limit, so that the restoration to 5 can be seen.
  state_->astApp[0].u4FpTriesLeft = 1;
  const Bytes oldPin = PinOf("123456"), newPin = PinOf("654321");
  Queue(Ok(kChallenge));
  Queue(Sw(0x63C1));
  // A wrong old PIN counts like a failed VERIFY: 63C1 sets the tries to 1. Nothing was changed on
  // the token, so the counters stay at 0.
  EXPECT_EQ(CosChangePin(kSlot, kAppIndex, 1, oldPin.data(), 6, newPin.data(), 6), 0xE06163C1u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 1u);
  EXPECT_EQ(V(state_->au4Counter[COS_COUNTER_10]), 0u);
  EXPECT_EQ(V(state_->au4Counter[COS_COUNTER_20]), 0u);

  Queue(Ok(kChallenge));
  Queue(Ok());
  ASSERT_EQ(CosChangePin(kSlot, kAppIndex, 1, oldPin.data(), 6, newPin.data(), 6), 0u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);
  // A successful change restores the fingerprint's tries along with the PIN's.
  EXPECT_EQ(V(Shared().u4FpTriesLeft), 5u);
  EXPECT_GT(V(state_->au4Counter[COS_COUNTER_10]), 0u);
  EXPECT_GT(V(state_->au4Counter[COS_COUNTER_20]), 0u);
  // The next question goes to the token.
  EXPECT_EQ(V(Shared().u4Flags) & COS_APP_FLAG_PIN_INFO, 0u);
  // The device summary is dropped together with the PIN information, so both have to be read
  // again.
  EXPECT_EQ(V(state_->u4InfoFlags) & COS_INFO_FLAG_VALID, 0u);
  const size_t sent = Sent().size();
  EXPECT_EQ(Sent()[sent - 1].command[1], 0x16);
  EXPECT_EQ(Sent()[sent - 1].mode, kChannel);
}

TEST_F(PinOpsTest, OtherPinChangesLeaveTheMirrorAndCountersAlone) {
  // Tries below the limit, so that a wrong restoration to 6 after the SO PIN's change would show.
  MirrorUserPin(6, 2);
  const Bytes oldPin = PinOf("12345678"), newPin = PinOf("87654321");
  Queue(Ok(kChallenge));
  Queue(Ok());
  EXPECT_EQ(CosChangePin(kSlot, kAppIndex, 2, oldPin.data(), 8, newPin.data(), 8), 0u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 2u);
  EXPECT_EQ(V(state_->au4Counter[COS_COUNTER_TOTAL]), 0u);
  // The alias 17 is refused here too, although CosPinToBlock accepts it. All five are rejected
  // before a challenge is fetched, so the total stays at two exchanges.
  for (u32 type : {0u, 3u, 4u, 6u, 17u}) {
    EXPECT_EQ(CosChangePin(kSlot, kAppIndex, type, oldPin.data(), 8, newPin.data(), 8),
              COS_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(PinOpsTest, UnblockReadsTheUserPinStateAgain) {
  // No tries left: the state in which a user PIN needs unblocking.
  MirrorUserPin(6, 0);
  state_->astApp[0].u4FpRetryLimit = 3;
  const Bytes so = PinOf("87654321"), fresh = PinOf("11223344");
  Queue(Ok(kChallenge));
  Queue(Ok());
  // Answers the query that follows a successful unblock; its second byte is where the 6 tries
  // below come from.
  Queue(Ok(Hex("06 06 01")));
  ASSERT_EQ(CosUnblockPin(kSlot, kAppIndex, so.data(), 8, fresh.data(), 8), 0u);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[1].command[1], 0x1A);
  EXPECT_EQ(Sent()[2].command, Hex("80 14 00 01 00 00 02 01 02"));
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);
  EXPECT_EQ(V(Shared().u4PinState), 1u);
  // The fingerprint's tries are set from the limit planted above, since the PIN information reply
  // says nothing about them.
  EXPECT_EQ(V(Shared().u4FpTriesLeft), 3u);
  // After CHANGE PIN this flag is cleared; here it is set, because the state has just been read
  // back.
  EXPECT_NE(V(Shared().u4Flags) & COS_APP_FLAG_PIN_INFO, 0u);
  EXPECT_GT(V(state_->au4Counter[COS_COUNTER_20]), 0u);

  // A refused unblock changes nothing. (The change dropped the slot's
  // device information, which GET CHALLENGE reads.)
  SeedDeviceInfo(1024);
  MirrorUserPin(6, 0);
  // The successful unblock has already raised the counters, so the refused one is compared with
  // this snapshot and not with 0.
  const u32 counters = V(state_->au4Counter[COS_COUNTER_TOTAL]);
  Queue(Ok(kChallenge));
  Queue(Sw(0x6986));
  EXPECT_EQ(CosUnblockPin(kSlot, kAppIndex, so.data(), 8, fresh.data(), 8), 0xE0603015u);
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 0u);
  EXPECT_EQ(V(state_->au4Counter[COS_COUNTER_TOTAL]), counters);
}

// Plays the token's side of a remote unblock: it owns an SM2 key pair, gives the driver the public
// half as the fetched key, and can decipher what the driver sends with the private half.
class RemoteUnblockTest : public PinOpsTest {
 protected:
  void SetUp() override {
    PinOpsTest::SetUp();
    // The curve groups live in the common runtime.
    ASSERT_EQ(KvCommonLibInit(), 0u);
    // Set after the runtime has started, so that TearDown releases it only if it was really
    // acquired, even when a later assertion ends SetUp early.
    runtime_ = true;
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_NE(key_, nullptr);
    u8 point[65];
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point, &length),
              1);
    ASSERT_EQ(length, 65u);
    // OpenSSL returns the uncompressed point with a leading format byte; the context holds just
    // the 64 bytes of the two coordinates.
    publicKey_.assign(point + 1, point + 65);
  }
  void TearDown() override {
    if (runtime_) KvCommonLibRelease();
    PinOpsTest::TearDown();
  }
  // As CosGetRemoteAuthParam leaves the context.
  void FetchKey() {
    ctx_->u4RemoteKeyState = COS_REMOTE_KEY_HELD;
    std::memcpy(ctx_->au1RemoteKey, publicKey_.data(), COS_REMOTE_KEY_SIZE);
  }
  // Used up means wiped: both the state and all 64 key bytes must be zero, not the state alone.
  void ExpectKeyGone() {
    EXPECT_EQ(ctx_->u4RemoteKeyState, 0u);
    EXPECT_EQ(Bytes(ctx_->au1RemoteKey, ctx_->au1RemoteKey + 64), Bytes(64, 0));
  }

  bool runtime_ = false;
  kvtest::PkeyPtr key_;
  Bytes publicKey_;
  // Must be declared before request_, whose initialiser takes auth_.data(): members are
  // initialised in the order of their declaration.
  const Bytes auth_ = Hex("A1 A2 A3 A4 A5");
  RemoteRequest request_{1, 0, KV_HASH_SM3, 0, auth_.data(), 5, 0};
};

TEST_F(RemoteUnblockTest, NewPinGoesEncipheredUnderTheFetchedKeyAndTheStateIsReadAgain) {
  MirrorUserPin(6, 0);
  state_->astApp[0].u4FpRetryLimit = 3;
  FetchKey();
  const Bytes pin = PinOf("fresh-PIN");
  // No challenge is queued: the first reply answers the unblock itself, the second the PIN
  // information query after it.
  Queue(Ok());
  Queue(Ok(Hex("06 06 01")));
  ASSERT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, &request_, pin.data(), 9), 0u);
  ExpectKeyGone();
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].mode, kChannel);
  const Bytes& command = Sent()[0].command;
  // 80 3B 03, P2 the token's code of SM3, extended Lc, then the items.
  const Bytes head = Hex("80 3B 03 01 00");
  // Guards the reads at fixed offsets below, which would run past a shorter command.
  ASSERT_GT(command.size(), 28u);
  EXPECT_EQ(Bytes(command.begin(), command.begin() + 5), head);
  // The extended length leaves out the seven header bytes: 130 bytes in all here, so it must be
  // 123.
  EXPECT_EQ(static_cast<size_t>(command[5] << 8 | command[6]), command.size() - 7);
  // Each item is a tag, a two-byte length and its data: C0 holds the application id and two zero
  // bytes, C1 the five bytes of auth_.
  EXPECT_EQ(Bytes(command.begin() + 7, command.begin() + 22),
            Hex("C0 00 04 01 02 00 00 C1 00 05 A1 A2 A3 A4 A5"));
  EXPECT_EQ(command[22], 0xC2);
  const size_t cipherLen = static_cast<size_t>(command[23] << 8 | command[24]);
  // SM2 adds 96 bytes to the plain text, a 64-byte point and a 32-byte SM3 digest, and the PIN has
  // nine.
  ASSERT_EQ(cipherLen, 96u + 9u);
  ASSERT_EQ(command.size(), 25u + cipherLen);
  const Bytes cipher(command.begin() + 25, command.end());
  // SM2 encryption is randomised, so the cipher cannot be compared with expected bytes;
  // deciphering it with the private key and comparing the PIN does the job.
  EXPECT_EQ(kvtest::EvpSm2Crypt(key_.get(), false, kvtest::Sm2RawToDer(cipher)), pin);
  EXPECT_EQ(Sent()[1].command, Hex("80 14 00 01 00 00 02 01 02"));
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 6u);
  EXPECT_EQ(V(Shared().u4FpTriesLeft), 3u);
  EXPECT_GT(V(state_->au4Counter[COS_COUNTER_20]), 0u);

  // One fetched key, one attempt.
  EXPECT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, &request_, pin.data(), 9), 0xE0603107u);
  EXPECT_EQ(Sent().size(), 2u);
}

// The key is fetched anew before each case, since the case before must have wiped it, whether it
// failed at the token or before anything was sent.
TEST_F(RemoteUnblockTest, EveryOutcomeUsesTheKeyUp) {
  const Bytes pin = PinOf("fresh-PIN");
  MirrorUserPin(6, 0);
  // The token's refusal: returned, the mirror left as it was.
  FetchKey();
  Queue(Sw(0x6982));
  EXPECT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, &request_, pin.data(), 9), 0xE0616982u);
  ExpectKeyGone();
  EXPECT_EQ(V(Shared().u4PinTriesLeft), 0u);
  EXPECT_EQ(V(state_->au4Counter[COS_COUNTER_TOTAL]), 0u);
  // Only kind 1 is served.
  FetchKey();
  // The copy still points at the bytes of auth_, so it differs from the valid request in the one
  // field changed next.
  RemoteRequest other = request_;
  other.kind = 0;
  EXPECT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, &other, pin.data(), 9), COS_ERR_NOT_SUPPORTED);
  ExpectKeyGone();
  // A hash the token has no code for sends nothing.
  FetchKey();
  other = request_;
  other.hashId = 0x80000001u;
  EXPECT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, &other, pin.data(), 9), COS_ERR_BAD_PARAM);
  ExpectKeyGone();
  // An application not open.
  FetchKey();
  EXPECT_EQ(CosUnblockPinRemote(kSlot, 9, &request_, pin.data(), 9), COS_ERR_NOT_OPEN);
  ExpectKeyGone();
  FetchKey();
  // Even a null request, refused as a bad argument, costs the fetched key.
  EXPECT_EQ(CosUnblockPinRemote(kSlot, kAppIndex, nullptr, pin.data(), 9), COS_ERR_BAD_ARGUMENT);
  ExpectKeyGone();
  // Just the first case reached the token; the other four were refused on the host.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(PinOpsTest, ClearSecureStateSendsTheApplicationIdAndClearsTheCaches) {
  const Bytes record = Record(16, 0x42);
  // Empties the exchange log and plants both caches again, because a successful clear in the step
  // before wipes at least one of them.
  auto fill = [&] {
    Token().sent.clear();
    std::memcpy(state_->astApp[0].au1PinCache1, record.data(), 72);
    std::memcpy(state_->astApp[0].au1PinCache6, record.data(), 72);
  };
  const Bytes clear = Hex("80 1C 00 00 00 00 02 01 02");
  const Bytes listFingers = Hex("80 57 00 81 03 01 02 01");
  const Bytes extendedState = Hex("80 57 01 00 04 01 02 01 03");
  // An ordinary token: the user PIN's cache goes, the fingerprint's stays.
  fill();
  // Mode 6 stands for a token without the fingerprint steps, mode 5 below for one with them.
  state_->stInfo.u4AuthMode = 6;
  Queue(Ok());
  ASSERT_EQ(CosClearSecureState(kSlot, kAppIndex), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].command, clear);
  EXPECT_EQ(Get(1, 2), Bytes(72, 0));
  EXPECT_EQ(Get(6, 2), record);

  // A fingerprint token with one finger of PIN type 6: the sensor's state is
  // queried in its extended form and the fingerprint's cache goes too.
  state_->stInfo.u4AuthMode = 5;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fill();
    Queue(Ok());
    // 0x12 counts the 18 bytes that follow it: two single bytes and a 16-byte alias, padded with
    // zeros by the resize.
    Bytes finger = Hex("12 01 03");
    finger.resize(3 + 16, 0);
    std::memcpy(finger.data() + 3, "thumb", 5);
    if (round == 0) Queue(Ok(finger));  // later from the shared list
    Queue(Ok(Hex("00 05 00 05 00")));
    ASSERT_EQ(CosClearSecureState(kSlot, kAppIndex), 0u);
    std::vector<Bytes> commands;
    for (const Exchange& e : Sent()) commands.push_back(e.command);
    // The first round reads the finger list and keeps it in shared memory; the second finds it
    // there and goes straight to the state query.
    EXPECT_EQ(commands, round == 0 ? (std::vector<Bytes>{clear, listFingers, extendedState})
                                   : (std::vector<Bytes>{clear, extendedState}));
    EXPECT_EQ(Get(1, 2), Bytes(72, 0));
    EXPECT_EQ(Get(6, 2), Bytes(72, 0));
  }
  // The kept record is found by application name, so the name must be stored with the list.
  EXPECT_EQ(std::string(state_->astFp[0].szAppName), "APP");
  EXPECT_EQ(state_->astFp[0].u1Count, 1u);
  EXPECT_EQ(std::string(state_->astFp[0].astEntry[0].szAlias), "thumb");

  // No finger registered: no state query, the fingerprint's cache stays.
  std::memset(state_->astFp, 0, sizeof state_->astFp);
  fill();
  Queue(Ok());
  // 6A83 in answer to the list query means no finger is registered. It is not passed on as an
  // error, and the clear still succeeds.
  Queue(Sw(0x6A83));
  ASSERT_EQ(CosClearSecureState(kSlot, kAppIndex), 0u);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Get(1, 2), Bytes(72, 0));
  EXPECT_EQ(Get(6, 2), record);

  // The token's refusal keeps the caches.
  fill();
  Queue(Sw(0x6A88));
  EXPECT_EQ(CosClearSecureState(kSlot, kAppIndex), 0xE0616A88u);
  EXPECT_EQ(Get(1, 2), record);
  // So does a failed state query.
  std::memset(state_->astFp, 0, sizeof state_->astFp);
  Bytes finger = Hex("12 01 03");
  finger.resize(19, 0);
  Queue(Ok());
  Queue(Ok(finger));
  Queue(Sw(0x6F00));
  // The token had already accepted the clear, yet both records remain: the caches are wiped last,
  // after every exchange has succeeded.
  EXPECT_EQ(CosClearSecureState(kSlot, kAppIndex), 0xE0616F00u);
  EXPECT_EQ(Get(1, 2), record);
  EXPECT_EQ(Get(6, 2), record);
}

TEST_F(PinOpsTest, KeptFingerprintListThatCannotBeIsReadAgain) {
  // Another process left the kept list of this application broken: more
  // fingers than a list holds, or an alias without its end.
  Bytes finger = Hex("12 01 03");
  // A well-formed one-finger answer of 19 bytes, which must replace the broken record.
  finger.resize(19, 0);
  std::memcpy(finger.data() + 3, "index", 5);
  for (const bool tooMany : {true, false}) {
    SCOPED_TRACE(tooMany);
    Token().sent.clear();
    std::memset(state_->astFp, 0, sizeof state_->astFp);
    // Planted in the third slot with the first left free: a driver that took the record for a
    // stranger's would add a new one there, and the last check would see it.
    BlkCosSharedFpTag& planted = state_->astFp[2];
    // Four bytes, so that the terminating zero goes with the name; the record has to match this
    // application to be considered at all.
    std::memcpy(planted.szAppName, "APP", 4);
    planted.u4AppId = kAppId;
    planted.u1Type6 = 1;
    planted.u1Count = tooMany ? 200 : 1;
    // No zero anywhere in the alias, so reading it as a string would run on past the field. With a
    // count of 1, this alone must make the record unusable.
    std::memset(planted.astEntry[0].szAlias, 'A', sizeof planted.astEntry[0].szAlias);
    Queue(Ok(finger));
    BlkCosSharedFpTag list;
    ASSERT_EQ(CosGetFpList(ctx_, &state_->astApp[0], 1, &list), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].command, Hex("80 57 00 81 03 01 02 01"));
    EXPECT_EQ(list.u1Count, 1u);
    EXPECT_EQ(std::string(list.astEntry[0].szAlias), "index");
    // The broken record is the one read again; no second record appears.
    EXPECT_EQ(planted.u1Count, 1u);
    EXPECT_EQ(std::string(planted.astEntry[0].szAlias), "index");
    EXPECT_EQ(state_->astFp[0].szAppName[0], '\0');
  }
}

TEST_F(PinOpsTest, DeviceAuthenticationTakesTheCipherAndVersionFromTheSummary) {
  const Bytes cryptogram = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  // P2 depends on cipher and hardware version together: 0x40000 gives 00 on version 2 and 02 on
  // version 1, and 0x20000 the other way round. 0x10000 gives 01, tried on version 2.
  const struct {
    u32 mask;
    u32 hardware;
    const char* p2;
  } cases[] = {{0x40000, 2, "00"}, {0x40000, 1, "02"}, {0x20000, 2, "02"},
               {0x20000, 1, "00"}, {0x10000, 2, "01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask << " v" << c.hardware);
    Token().sent.clear();
    state_->stInfo.u4DevAuthMask = c.mask;
    state_->stInfo.u4HardwareMajor = c.hardware;
    Queue(Ok());
    ASSERT_EQ(CosDevVerifyPin(kSlot, cryptogram.data(), 16), 0u);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].mode, kChannel);
    // The 16 bytes are sent as the caller passed them, after an extended Lc of 00 00 10.
    EXPECT_EQ(Sent()[0].command,
              Concat({Hex(std::string("80 10 00 ") + c.p2 + " 00 00 10"), cryptogram}));
  }
  // A summary without a known cipher sends nothing.
  Token().sent.clear();
  state_->stInfo.u4DevAuthMask = 0x8;
  EXPECT_EQ(CosDevVerifyPin(kSlot, cryptogram.data(), 16), COS_ERR_BAD_PARAM);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PinOpsTest, DeviceKeyMaterialOfSeventeenBytesOrMoreIsWholeBlocksAndAMac) {
  // From 17 bytes on, the last four are the MAC and the rest must be whole blocks: 36 - 4 = 32 and
  // 20 - 4 = 16 pass, 37 - 4 = 33 and 17 - 4 = 13 do not. Exactly 16 bytes are a plain key, sent
  // with class 80 and P2 FF instead of class 84 and the cipher's code.
  const struct {
    u32 mask;
    u32 length;
    u32 result;
    const char* head;  // nullptr: nothing sent
  } cases[] = {
      {0x40000, 16, 0, "80 12 00 FF"},          // a plain key
      {0x40000, 36, 0, "84 12 00 00"},          // two blocks and the MAC
      {0x40000, 20, 0, "84 12 00 00"},          // one block and the MAC
      {0x40000, 37, COS_ERR_BAD_ARGUMENT, nullptr},
      {0x40000, 17, COS_ERR_BAD_ARGUMENT, nullptr},
      {0x20000, 36, 0, "84 12 00 02"},
      {0x8, 36, COS_ERR_BAD_ARGUMENT, nullptr},  // no cipher: no block size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask << std::dec << " " << c.length);
    Token().sent.clear();
    state_->stInfo.u4DevAuthMask = c.mask;
    const Bytes material(c.length, 0x5C);
    // A reply is queued just for the cases that send, so none is left over for the next case.
    if (c.head) Queue(Ok());
    ASSERT_EQ(CosDevChangePin(kSlot, material.data(), c.length), c.result);
    if (!c.head) {
      EXPECT_TRUE(Sent().empty());
      continue;
    }
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Bytes(Sent()[0].command.begin(), Sent()[0].command.begin() + 4), Hex(c.head));
    // The material ends the command unchanged: the driver checks its length but neither enciphers
    // it nor computes the MAC.
    EXPECT_EQ(Bytes(Sent()[0].command.end() - c.length, Sent()[0].command.end()), material);
  }
}

TEST_F(PinOpsTest, PinOperationsWithoutAnOpenApplicationSendNothing) {
  const Bytes pin = PinOf("123456");
  // Index 9 is valid but not open, 300 is out of range. Both are found before the first exchange,
  // so a mistaken index cannot cost a PIN try.
  EXPECT_EQ(CosVerifyPin(kSlot, 9, 1, pin.data(), 6), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosChangePin(kSlot, 9, 1, pin.data(), 6, pin.data(), 6), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosUnblockPin(kSlot, 9, pin.data(), 6, pin.data(), 6), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosGetPinInfo(kSlot, 9, 1, nullptr, nullptr, nullptr), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosClearSecureState(kSlot, 9), COS_ERR_NOT_OPEN);
  EXPECT_EQ(CosVerifyPin(kSlot, 300, 1, pin.data(), 6), COS_ERR_BAD_INDEX);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
