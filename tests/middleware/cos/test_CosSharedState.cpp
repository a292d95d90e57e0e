// The shared token state's pieces that need no second process: its name, the
// last-use stamp and the 800 ms rule (clock through the seam), the change
// counters, the cached token information with its capability masks, the
// device settings words, the resets and the public-key copies.
#include <cstring>

#include "CosPacked.h"
#include "CosContextFixture.h"
#include "CosContextTestSeam.h"
#include "CosFunList.h"
#include "CosServices.h"

using namespace costest;

namespace {

// Tests move this value straight through, while a Clock object has FakeNow installed as the tick
// source.
u64 g_now = 0;
// Packed fields are read by value: gtest's macros bind references.
u64 FakeNow() { return g_now; }

// Installs the fake clock for one test body. A failed ASSERT returns from the body early, and the
// destructor still takes the source away, so the frozen time cannot reach the next test.
class Clock {
 public:
  explicit Clock(u64 now) {
    // The time is set before the source is installed, so a first reading cannot see the value
    // another test left behind.
    g_now = now;
    CosSetTickSource(FakeNow);
  }
  ~Clock() { CosSetTickSource(nullptr); }
};

// The name is a prefix chosen by the first argument, the fixed middle part and two hex digits for
// each serial byte. Kind 2 gives GMTOKEN, kind 1 gives FATTOKEN and kind 3 is refused.
TEST(CosTokenShmName, NamesTheSegmentAfterTheSerialInUpperCaseHex) {
  char name[64];
  const u8 serial[] = {0x30, 0x31, 0x32};
  ASSERT_EQ(TokenShmName(2, serial, 3, name, sizeof name), 0u);
  EXPECT_STREQ(name, "GMTOKEN_471_303132");
  // 0xAB shows the upper case, and 0x0C shows that a small byte keeps its leading zero: "AB0C",
  // not "ABC".
  const u8 raw[] = {0xAB, 0x0C};
  ASSERT_EQ(TokenShmName(1, raw, 2, name, sizeof name), 0u);
  EXPECT_STREQ(name, "FATTOKEN_471_AB0C");
  // The buffer is filled first, so the empty string found after the refusal must have been written
  // by the failing call.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(TokenShmName(3, serial, 3, name, sizeof name), 0xE0600013u);
  EXPECT_EQ(name[0], '\0');
  // An empty serial has an error code of its own, apart from the one for an unknown kind.
  EXPECT_EQ(TokenShmName(2, serial, 0, name, sizeof name), 0xE0600007u);
  // A name longer than the output is cut, never written past it.
  char small[8];
  // Eight bytes hold seven characters and the terminator. The call still returns 0, so a caller
  // does not learn from the result that the name was cut.
  ASSERT_EQ(TokenShmName(2, serial, 3, small, sizeof small), 0u);
  EXPECT_STREQ(small, "GMTOKEN");
}

// All the results here agree with one signed difference, clock minus stamp, compared with 800: 800
// is live, 801 is not, and a stamp 5000 ahead gives -5000, which is live. An unsigned difference
// would make that last one huge and the state dead.
TEST(CosLastUse, StateIsLiveForEightHundredMilliseconds) {
  Clock clock(10000);
  EXPECT_TRUE(CosUsedRecently(10000 - 800));
  EXPECT_FALSE(CosUsedRecently(10000 - 801));
  EXPECT_TRUE(CosUsedRecently(10000 + 5000));  // a stamp ahead of this clock
  // Read as -1, the all-ones stamp is 10001 ms old at clock 10000. At 799 its age is exactly 800,
  // and at 800 it is 801, which is why the two readings below differ.
  EXPECT_FALSE(CosUsedRecently(~0ull));
  g_now = 799;
  EXPECT_TRUE(CosUsedRecently(~0ull));  // all ones is one millisecond before zero
  g_now = 800;
  EXPECT_FALSE(CosUsedRecently(~0ull));
}

TEST(CosLastUse, TouchNeverMovesTheStampBack) {
  Clock clock(5000);
  u64 stamp = 9000, pid = 0;
  // The clock stands at 5000, behind the stamp of 9000, so the stamp stays. The process id is
  // written all the same: the two outputs do not depend on each other.
  CosTouchTimer(&stamp, &pid);
  EXPECT_EQ(stamp, 9000u);
  EXPECT_EQ(pid, static_cast<u64>(getpid()));
  // As a plain unsigned number this stamp would be the latest possible and could never be
  // replaced. Taken as one millisecond before zero it is older than 5000, so the touch overwrites
  // it.
  stamp = ~0ull;
  CosTouchTimer(&stamp, &pid);
  EXPECT_EQ(stamp, 5000u);
  stamp = 100;
  CosTouchTimer(&stamp, &pid);
  EXPECT_EQ(stamp, 5000u);
  u64 word = 0;
  // The call answers 0 for a word that was still zero and leaves 1 in it, so the result tells the
  // state before the call, not after it.
  EXPECT_EQ(CosCheckResetFlag(&word), 0u);
  EXPECT_EQ(word, 1u);
}

class SharedStateTest : public ContextTest {
 protected:
  u32 Counter(u32 i) const { return state_->au4Counter[i]; }
  bool DeviceInfoCached() const {
    void* address = nullptr;
    u32 length = 0;
    // Both tests are needed: an attribute that is there but has length zero counts as not cached.
    return DevSlotGetAttr(kSlot, COS_ATTR_DEVICE_INFO, &address, &length) == 0 && length;
  }
  // Device information as the token's 80 04 gives it, in host order.
  void SeedInfo(const BlkCosDeviceInfoTag& info) {
    // CosGetTokenInfoCache takes its source from this slot attribute, so a seeded record stands in
    // for a token exchange. An ASSERT in a helper leaves the helper alone; the calling test goes
    // on.
    ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, &info, sizeof info), 0u);
  }
  static BlkCosDeviceInfoTag SampleInfo() {
    BlkCosDeviceInfoTag info{};
    std::strcpy(info.szManufacturer, "Maker");
    std::strcpy(info.szIssuer, "Issuer of tokens");
    // No terminator fits in this field, so the converted length has to stop at the field's end, at
    // 32, and not at a zero byte.
    std::memset(info.szLabel, 'L', sizeof info.szLabel);  // a label of the whole field
    std::strcpy(info.szSerialNumber, "ABC");
    info.au1HwVersion[0] = 2;
    info.au1HwVersion[1] = 1;
    info.au1FwVersion[0] = 3;
    info.au1FwVersion[1] = 4;
    info.u4SymmAlgCaps = 0x80000000u | 0x2 | 0x10 | 0x400;
    info.u4AsymAlgCaps = 0x10000 | 0x20000 | 0x100 | 0x800;
    info.u4HashAlgCaps = 0x1 | 0x4 | 0x20;
    info.u4DevAuthAlgId = 0x00000401;
    info.u4TotalSpace = 0x100000;
    info.u4FreeSpace = 0x8000;
    info.u2MaxPiece = 1024;
    info.u2Param226 = 3;
    info.u2Param228 = 7;
    // Bytes 230 and word 232 are zero on purpose, next to a 231 of 9: the conversion turns a zero
    // into all ones and passes other values through.
    info.u1Param230 = 0;
    info.u1Param231 = 9;
    info.u2Param232 = 0;
    return info;
  }
};

TEST_F(SharedStateTest, NotifyRaisesTheCountersOfItsBits) {
  // The flag is set first so that its clearing by the notification can be seen. A cleared flag
  // makes the next reader convert the token information anew.
  state_->u4InfoFlags = COS_INFO_FLAG_VALID;
  // 0x30 holds the two bits 0x10 and 0x20, so two counters go up by one and the total by two.
  CosSharedNotify(ctx_, 0x30);
  EXPECT_EQ(Counter(COS_COUNTER_10), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_20), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_TOTAL), 2u);
  EXPECT_EQ(state_->u4InfoFlags & COS_INFO_FLAG_VALID, 0u);
  // Six bits are passed but the total rises from 2 to 5: bits 0x08, 0x200 and 0x400 have counters
  // that count towards it, while 0x1, 0x4 and 0x800 add nothing.
  CosSharedNotify(ctx_, 0x08 | 0x200 | 0x400 | 0x1 | 0x4 | 0x800);
  EXPECT_EQ(Counter(COS_COUNTER_08), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_200), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_400), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_TOTAL), 5u);
}

TEST_F(SharedStateTest, PinChangeCountsTheTwentyCounterTwice) {
  SeedDeviceInfo(1024);
  OpenApp(1, "APP", 0x0102);
  // Both flags are set to tell them apart afterwards: the change drops what was read of the PIN
  // but must not lose a pending reload.
  state_->astApp[0].u4Flags = COS_APP_FLAG_PIN_INFO | COS_APP_FLAG_RELOAD;
  state_->u4InfoFlags = COS_INFO_FLAG_VALID;
  ASSERT_EQ(CosPinStateChanged(ctx_, &state_->astApp[0]), 0u);
  EXPECT_EQ(Counter(COS_COUNTER_10), 1u);
  EXPECT_EQ(Counter(COS_COUNTER_20), 2u);
  // The single counters add up to 3 and the total is 2, so one of the two raises of the 0x20
  // counter bypasses the total. Code that derives one from the other would be wrong.
  EXPECT_EQ(Counter(COS_COUNTER_TOTAL), 2u);
  EXPECT_EQ(V(state_->astApp[0].u4Flags), COS_APP_FLAG_RELOAD);
  EXPECT_EQ(state_->u4InfoFlags, 0u);
  // The slot's device record goes together with the valid flag. If it stayed, the next conversion
  // would be made from the old record.
  EXPECT_FALSE(DeviceInfoCached());
}

TEST_F(SharedStateTest, TokenInformationIsConvertedFromTheDeviceRecord) {
  SeedInfo(SampleInfo());
  BlkCosTokenInfoCacheTag* info = nullptr;
  ASSERT_EQ(CosGetTokenInfoCache(kSlot, state_.get(), &info), 0u);
  // The caller gets a pointer into the shared state itself, not a copy, so other processes can
  // change what it points to.
  ASSERT_EQ(info, &state_->stInfo);
  EXPECT_EQ(state_->u4InfoFlags, COS_INFO_FLAG_VALID);
  EXPECT_EQ(info->u4FirmwareMajor, 3u);
  EXPECT_EQ(info->u4FirmwareMinor, 4u);
  EXPECT_EQ(info->u4HardwareMajor, 2u);
  EXPECT_EQ(info->u4HardwareMinor, 1u);
  EXPECT_EQ(std::string(info->szManufacturer), "Maker");
  EXPECT_EQ(info->u4ManufacturerLen, 5u);
  // "Issuer of tokens" has 16 characters; the lengths leave out the terminator.
  EXPECT_EQ(info->u4IssuerLen, 16u);
  EXPECT_EQ(info->u4LabelLen, 32u);
  EXPECT_EQ(info->u4SerialLen, 3u);
  // The capability words are translated, not copied: the masks use other bit positions than the
  // device record, so the two must never be compared directly.
  EXPECT_EQ(info->u4SymmMask, 0x1u | 0x4 | 0x100 | 0x200 | 0x400 | 0x40000);
  EXPECT_EQ(info->u4AsymMask, 0x1u | 0x2 | 0x8);
  EXPECT_EQ(info->u4HashMask, 0x20u | 0x4 | 0x10);
  EXPECT_EQ(info->u4DevAuthMask, 0x40000u);
  EXPECT_EQ(info->u4TotalSpace, 0x100000u);
  EXPECT_EQ(info->u4FreeSpace, 0x8000u);
  EXPECT_EQ(info->u4MaxBuffer, 1024u);
  // The mapping is not a plain plus one: word 3 gives 4 here, while word 1 gives 1 in the device
  // authentication test.
  EXPECT_EQ(info->u4PinType, 4u);  // device word 3
  EXPECT_EQ(info->u4AuthMode, 7u);
  EXPECT_EQ(info->u4AppParamA, 0xFFFFFFFFu);
  EXPECT_EQ(info->u4AppParamB, 9u);
  EXPECT_EQ(info->u4AppParamC, 0xFFFFFFFFu);
  // The record has no media id of its own here; the three bytes are those of the serial number
  // "ABC".
  EXPECT_EQ(info->u4MediaIdLen, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->au1MediaId), 3), "ABC");
  // The whole conversion ran from the slot's record without one command to the token.
  EXPECT_TRUE(Sent().empty());

  // The settings are built from the converted information and kept as a slot attribute. Its 312
  // bytes are 78 words of four bytes, so index 76 used below is still inside.
  ASSERT_EQ(CosMakeDevSettings(ctx_, info), 0u);
  BlkDevSettingsTag* settings = nullptr;
  u32 length = 0;
  ASSERT_EQ(DevSlotGetAttr(kSlot, COS_ATTR_DEV_SETTINGS, &settings, &length), 0u);
  ASSERT_EQ(length, 312u);
  EXPECT_EQ(settings->au4Word[68], 1u);
  EXPECT_EQ(settings->au4Word[74], 5u);
  EXPECT_EQ(settings->au4Word[75], 5u);
  EXPECT_EQ(settings->au4Word[76], 5u);
  // The settings belong to the slot and not to the shared state, so the test takes them away with
  // a null value of length zero.
  DevSlotSetAttr(kSlot, COS_ATTR_DEV_SETTINGS, nullptr, 0);
}

// Most sources give a single mask bit, but 0x402 gives 0x40001, which is 0x40000 together with the
// 0x1 that 0x2 alone gives. 0x401 gives 0x40000 alone, and a source without a match gives 0.
TEST_F(SharedStateTest, DeviceAuthenticationMaskTakesTheFirstMatch) {
  const struct {
    u32 source;
    u32 mask;
  } cases[] = {{0x101, 0x20000}, {0x401, 0x40000}, {0x2, 0x1}, {0x402, 0x40001},
               {0x8, 0x8},       {0x4, 0x2},       {0x0, 0x0}, {0x10, 0x0}};
  for (const auto& c : cases) {
    BlkCosDeviceInfoTag device = SampleInfo();
    device.u4DevAuthAlgId = c.source;
    device.u2Param226 = 1;
    SeedInfo(device);
    // With the valid flag still set, the record converted in the round before would be handed out
    // again, and the new source would never be looked at.
    state_->u4InfoFlags = 0;
    BlkCosTokenInfoCacheTag* info = nullptr;
    ASSERT_EQ(CosGetTokenInfoCache(kSlot, state_.get(), &info), 0u);
    EXPECT_EQ(info->u4DevAuthMask, c.mask) << std::hex << c.source;
    EXPECT_EQ(info->u4PinType, 1u);
  }
}

TEST_F(SharedStateTest, FullSerialFieldIsTakenWhole) {
  BlkCosDeviceInfoTag device = SampleInfo();
  // All 32 bytes are used and none is left for a terminator, so the length must come from the
  // field's size.
  std::memset(device.szSerialNumber, '7', sizeof device.szSerialNumber);
  SeedInfo(device);
  u8 serial[40];
  u32 length = sizeof serial;
  ASSERT_EQ(CosExtGetSerialNumber(kSlot, serial, &length), 0u);
  EXPECT_EQ(length, 32u);
  // One byte too few is an error, and the length then carries the size needed, 32, so the caller
  // can retry with it.
  length = 31;
  EXPECT_EQ(CosExtGetSerialNumber(kSlot, serial, &length), 0xE0600005u);
  EXPECT_EQ(length, 32u);
}

TEST_F(SharedStateTest, CachedInformationWithLengthsPastItsFieldsIsReadAgain) {
  SeedInfo(SampleInfo());
  BlkCosTokenInfoCacheTag* info = nullptr;
  ASSERT_EQ(CosGetTokenInfoCache(kSlot, state_.get(), &info), 0u);
  // Another process wrote the record: a length past its field is refused.
  for (u32* field : {&state_->stInfo.u4SerialLen, &state_->stInfo.u4LabelLen,
                     &state_->stInfo.u4MediaIdLen, &state_->stInfo.u4ManufacturerLen}) {
    *field = 0xFFFFFFF0u;
    // The valid flag is still set from the first call and one length is spoilt in each round, so
    // the range check on that length is what forces the new conversion. It repairs the whole
    // record, which is why the four lengths are compared every time.
    ASSERT_EQ(CosGetTokenInfoCache(kSlot, state_.get(), &info), 0u);
    EXPECT_EQ(info->u4SerialLen, 3u);
    EXPECT_EQ(info->u4LabelLen, 32u);
    EXPECT_EQ(info->u4MediaIdLen, 3u);
    EXPECT_EQ(info->u4ManufacturerLen, 5u);
  }
}

// What was read of the PINs goes; the cached PINs stay (a reset changes no
// PIN, and a lost login is proved again from them).
TEST_F(SharedStateTest, ResetsClearPinStateAndMarkApplicationsForReload) {
  // Entry 1 of the context is tied to entry 3 of the shared state. The two indexes differ, so code
  // that mixes them up would touch the wrong entry.
  OpenApp(1, "APP", 0x0102, 3);
  BlkCosSharedAppTag& app = state_->astApp[3];
  app.u4Flags = COS_APP_FLAG_PIN_INFO | COS_APP_FLAG_FP_INFO;
  app.u4PinTriesLeft = 5;
  app.u4FpTriesLeft = 4;
  std::memset(app.au1PinCache1, 0xAA, sizeof app.au1PinCache1);
  std::memset(app.au1PinCache6, 0xBB, sizeof app.au1PinCache6);
  app.au1OpenInfoEx[0] = 1;
  // The device's own entry is left out of the reset. It gets a name as well as flags, so an
  // unnamed entry cannot be the reason its flags survive.
  state_->astApp[COS_APP_DEVICE_INDEX].u4Flags = 0x55;
  std::strcpy(state_->astApp[COS_APP_DEVICE_INDEX].szName, "DEV");
  CosResetSharedApps(ctx_);
  // The flags are replaced, not added to: the two flags for information already read are gone and
  // the reload mark stands alone.
  EXPECT_EQ(V(app.u4Flags), COS_APP_FLAG_RELOAD);
  EXPECT_EQ(V(app.u4PinTriesLeft), 0u);
  EXPECT_EQ(V(app.u4FpTriesLeft), 0u);
  EXPECT_EQ(app.au1PinCache1[71], 0xAAu);
  EXPECT_EQ(app.au1PinCache6[0], 0xBBu);
  EXPECT_EQ(app.au1OpenInfoEx[0], 1u);  // the token's answer stays
  // A reset does not change how many opens are counted; clearing the count here would lose track
  // of the processes that hold the application.
  EXPECT_EQ(V(app.u4OpenCount), 1u);
  EXPECT_EQ(V(state_->astApp[COS_APP_DEVICE_INDEX].u4Flags), 0x55u);

  std::memset(ctx_->astApp[1].au1PinCache1, 0xCC, COS_PIN_CACHE_SIZE);
  std::memset(ctx_->astApp[1].au1PinCache6, 0xCC, COS_PIN_CACHE_SIZE);
  std::memset(app.au1PinCache6, 0xDD, COS_PIN_CACHE_SIZE);
  // The first number picks cache 1 or cache 6, the second the place: 1 is the copy in the context,
  // 2 the one in the shared state. The untouched caches are checked too, since clearing too much
  // would cost a kept login.
  CosClearPinCaches(ctx_, 1, 1);
  EXPECT_EQ(ctx_->astApp[1].au1PinCache1[0], 0u);
  EXPECT_EQ(ctx_->astApp[1].au1PinCache6[0], 0xCCu);
  CosClearPinCaches(ctx_, 6, 2);
  EXPECT_EQ(app.au1PinCache6[0], 0u);
  EXPECT_EQ(ctx_->astApp[1].au1PinCache6[0], 0xCCu);

  std::strcpy(state_->astCnt[4].szName, "C");
  CosResetSharedContainers(ctx_);
  EXPECT_EQ(state_->astCnt[4].szName[0], '\0');
}

TEST_F(SharedStateTest, PublishPlacesTheContentCacheOnlyInsideTheMapping) {
  auto image = std::make_unique<BlkCosSharedStateTag>();
  image->u4StateFlags = COS_STATE_FLAG_CONTENT_CACHE;
  image->u4ContentCacheOffset = COS_CONTENT_CACHE_OFFSET;
  ctx_->u4MappedSize = COS_SHM_SIZE;  // as a mapped segment has it
  image->au4Counter[COS_COUNTER_TOTAL] = 7;
  CosSharedStatePublish(ctx_, image.get());
  EXPECT_EQ(ctx_->pContentCache, reinterpret_cast<u8*>(state_.get()) + COS_CONTENT_CACHE_OFFSET);
  EXPECT_EQ(Counter(COS_COUNTER_TOTAL), 7u);
  // Offset 0 would lie on the state itself, COS_SHM_SIZE - 3 leaves three bytes, and COS_SHM_SIZE
  // is just past the end. 0xFFFFFFFF catches a 32-bit sum that wraps: adding 4 to it gives 3,
  // which looks small enough.
  for (const u32 offset : {0u, COS_SHM_SIZE - 3, COS_SHM_SIZE, 0xFFFFFFFFu}) {
    image->u4ContentCacheOffset = offset;
    CosSharedStatePublish(ctx_, image.get());
    // The pointer from the good offset must be replaced by null; leaving the earlier one would let
    // the context use a place the new image does not name.
    EXPECT_EQ(ctx_->pContentCache, nullptr) << offset;
  }
  ctx_->u4MappedSize = sizeof(BlkCosSharedStateTag);
}

TEST(CosKeyRecord, CopiesFollowTheAlgorithm) {
  auto key = std::make_unique<BlkAsymKeyTag>();
  auto pub = std::make_unique<BlkCosPubKeyTag>();
  key->u4AlgId = 3;
  key->u4KeyLen = 256;
  for (u32 i = 0; i < 512; ++i) key->key.raw[i] = static_cast<u8>(i * 3 + 1);
  ASSERT_EQ(CosCopyKeyRecord(key.get(), pub.get()), 0u);
  EXPECT_EQ(std::memcmp(pub->key.other.au1First, key->key.raw, 256), 0);
  EXPECT_EQ(std::memcmp(pub->key.other.au1Second, key->key.raw + 256, 256), 0);

  // The key length is still 256, so the 32-byte coordinates must follow from the algorithm. Source
  // byte 64 is 193, so the zero checked below shows that nothing behind the two coordinates is
  // carried over.
  key->u4AlgId = 2;
  ASSERT_EQ(CosCopyKeyRecord(key.get(), pub.get()), 0u);
  EXPECT_EQ(std::memcmp(pub->key.ec.au1Y, key->key.raw + 32, 32), 0);
  EXPECT_EQ(pub->key.raw[64], 0u);

  key->u4AlgId = 1;
  // The exponent length shares the union with the raw pattern, so it has to be set to a real value
  // before the copy.
  key->key.rsa.u4ExpLen = 4;
  ASSERT_EQ(CosCopyKeyRecord(key.get(), pub.get()), 0u);
  auto back = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(CosCopyPubKeyToKey(pub.get(), back.get()), 0u);
  EXPECT_EQ(back->key.rsa.u4ExpLen, 4u);
  EXPECT_EQ(std::memcmp(back->key.rsa.n, key->key.rsa.n, 512), 0);
  // An exponent length written past its field by another process.
  pub->key.rsa.u4ExponentLen = 513;
  // The length comes from memory that other processes can write, so it is checked before it is
  // used as a size for copying.
  EXPECT_EQ(CosCopyPubKeyToKey(pub.get(), back.get()), 0xE0600004u);
}

TEST_F(SharedStateTest, ContextListsStartAgainEmpty) {
  ASSERT_EQ(KvListCreate(&ctx_->pPubKeyRefs, nullptr, nullptr, nullptr), 0u);
  // One entry goes in first, so the count of zero after the reset shows a real clearing.
  BlkCosPubKeyRefTag ref{1, 0x8001, 2, {}};
  ASSERT_EQ(KvListPushBack(ctx_->pPubKeyRefs, &ref), 0u);
  ASSERT_EQ(CosResetContextLists(ctx_), 0u);
  ASSERT_NE(ctx_->pPubKeyRefs, nullptr);
  EXPECT_EQ(ctx_->pPubKeyRefs->count, 0u);
  EXPECT_EQ(ctx_->pSessionKeys, nullptr);
  // The reset leaves a live list that the test has to free. Clearing the pointer keeps later code
  // from using or freeing it twice.
  KvListDestroy(ctx_->pPubKeyRefs);
  ctx_->pPubKeyRefs = nullptr;
}

}  // namespace

namespace {

// A card reset marks the applications for re-opening and reaches each
// process's event poll once, as bit 4, the reset-only poll included.
TEST_F(ContextTest, CardResetIsReportedOnceAsBitFourAndMarksTheApplications) {
  OpenApp(1, "APP", 7);
  state_->astApp[0].u4OpenCount = 2;
  CosSharedNoteReset(ctx_);
  EXPECT_EQ(V(state_->astApp[0].u4Flags), COS_APP_FLAG_RELOAD);
  EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 2u) << "the processes that hold it still do";
  u32 events = 0;
  const u32 resetOnly = 1;
  // The reset-only poll uses up the event: the full poll that follows returns 0. Whichever kind of
  // poll comes first gets bit 4.
  EXPECT_EQ(CosGetEvent(kSlot, &resetOnly, &events), 0u);
  EXPECT_EQ(events, 0x4u);
  EXPECT_EQ(CosGetEvent(kSlot, nullptr, &events), 0u);
  EXPECT_EQ(events, 0u);
  // Another process, which has not seen the reset yet.
  ctx_->u8ResetSeen = 0;
  EXPECT_EQ(CosGetEvent(kSlot, nullptr, &events), 0u);
  EXPECT_EQ(events, 0x4u);
}

// The close after the token left marks the applications that other
// processes still count, so that whoever opens the token again opens them
// on it; an ordinary close leaves them as they are.
TEST_F(ContextTest, CloseAfterTheTokenLeftMarksTheApplicationsForReopening) {
  // Both kinds of close start from the same flags and the same count of 2. They end with a count
  // of 1 and differ in the reload mark alone.
  for (const u32 gone : {0u, 1u}) {
    OpenApp(1, "APP", 7);
    state_->astApp[0].u4Flags = 0;
    state_->astApp[0].u4OpenCount = 2;  // this process and another
    ctx_->pState = state_.get();
    ASSERT_EQ(CosContextClose(ctx_, gone), 0u) << gone;
    EXPECT_EQ(V(state_->astApp[0].u4Flags), gone ? COS_APP_FLAG_RELOAD : 0u) << gone;
    EXPECT_EQ(V(state_->astApp[0].u4OpenCount), 1u) << gone;
    // After the close the context is fetched anew and its slot id set by hand, so the next round
    // and the fixture do not work on the closed one.
    ASSERT_EQ(CosGetDeviceContext(kSlot, &ctx_), 0u);
    ctx_->u4SlotId = kSlot;
  }
}

}  // namespace
