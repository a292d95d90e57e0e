// The progress dialog around a key generation on the virtual token, with the
// headless answerer in the dialog service's place: with the profile's
// progress bit set, the dialog is open (counter 1) when the
// driver generates and is ended afterwards, a failed generation included;
// without the bit no dialog is asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvProfile.h"
#include "SlotLayerFixture.h"
#include "UiBridgeFixture.h"

namespace {

constexpr u32 kDialogProgress = 0x10000u + UI_CODE_PROGRESS;
constexpr u32 kEnd = 2;  // the end of an asynchronous dialog
constexpr size_t kBody = 312;
const std::string kSo = "87654321", kUser = "123456", kApp = "GENAPP";

const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// What the answerer had received when the driver generated, and the
// driver's answer in place of the real one when set.
struct Seen {
  const kvui::UiBridgeTest* test = nullptr;
  std::vector<std::vector<unsigned char>> atGeneration;
  u32 fail = 0;
  u32 generations = 0;
} g_seen;

u32 GenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits);

class SlotCntProgressTest : public kvui::UiBridgeTest {
 public:
  std::vector<std::vector<unsigned char>> Received() const { return Requests(); }

 protected:
  void SetUp() override {
    kvui::UiBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    kvtest::ClearCosEntries();
    g_seen = Seen{};
    g_seen.test = this;
    kvtest::SetCosEntry<COS_FUN_INDEX_CosCntGenKey>(&GenKey);
    BlkProfileTag* profile = nullptr;
    ASSERT_EQ(LoadConfig(&profile), 0u);
    profile_ = profile;
    saved_ = *profile;
    // The channel is named by the product number: the test's own.
    profile->u4ProductId = uiId_;
    ASSERT_EQ(SlotLibInit(), 0u);
    started_ = true;
    device_ = bench_.Plug(slottest::Token(2));
    ASSERT_NE(device_, 0u);
    u32 slots[32];
    u32 count = 0;
    ASSERT_EQ(SlotList(1, slots, &count), 0u);
    ASSERT_EQ(count, 1u);
    u32 app = 0;
    ASSERT_EQ(SlotAppCreate(slots[0], kApp.c_str(), P(kSo), L(kSo), 10, P(kUser), L(kUser), 6,
                            0xFF, &app),
              0u);
    ASSERT_EQ(SlotVerifyPin(app, 1, P(kUser), L(kUser)), 0u);
    ASSERT_EQ(SlotCntCreate(app, "GEN", &cnt_), 0u);
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(SlotLibFinal(), 0u);
    }
    if (profile_) *profile_ = saved_;
    kvtest::ClearCosEntries();
    kvui::UiBridgeTest::TearDown();
    EXPECT_TRUE(bench_.Stop());
  }
  static std::vector<u32> Codes(const std::vector<std::vector<unsigned char>>& blocks) {
    std::vector<u32> codes;
    for (const auto& block : blocks) codes.push_back(kvui::ReadU32(block, 4));
    return codes;
  }

  vt::Bench bench_;
  bool started_ = false;
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
  uint32_t device_ = 0;
  u32 cnt_ = 0;
};

u32 GenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits) {
  ++g_seen.generations;
  g_seen.atGeneration = static_cast<const SlotCntProgressTest*>(g_seen.test)->Received();
  if (g_seen.fail) return g_seen.fail;
  return CosCntGenKey(slot, app, cnt, keySpec, algorithm, bits);
}

TEST_F(SlotCntProgressTest, TheDialogIsOpenWhileTheDriverGeneratesAndEndsAfterwards) {
  profile_->u4GenKeyFlags = 1;
  ASSERT_EQ(SlotCntGenKey(cnt_, 2, 2, 256, 0), 0u);
  ASSERT_EQ(g_seen.generations, 1u);
  // Opened with the counter 1.
  const std::vector<u32> before = Codes(g_seen.atGeneration);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0], kDialogProgress);
  EXPECT_EQ(kvui::ReadU32(g_seen.atGeneration[0], kBody), 1u);
  // Ended once the driver had answered.
  EXPECT_EQ(Codes(Requests()), (std::vector<u32>{kDialogProgress, kEnd}));
  BlkAsymKeyTag key{};
  EXPECT_EQ(SlotCntReadPubKey2(cnt_, 2, &key), 0u);
  EXPECT_EQ(key.u4AlgId, KV_ASYM_SM2);

  // A failed generation ends the dialog as well.
  const size_t sent = Requests().size();
  g_seen.fail = 0xE0616A80u;
  EXPECT_EQ(SlotCntGenKey(cnt_, 2, 2, 256, 0), 0xE0616A80u);
  EXPECT_EQ(Codes(g_seen.atGeneration).at(sent), kDialogProgress);
  EXPECT_EQ(Codes(Requests()),
            (std::vector<u32>{kDialogProgress, kEnd, kDialogProgress, kEnd}));
}

TEST_F(SlotCntProgressTest, WithoutTheProfilesBitNoDialogIsAskedFor) {
  profile_->u4GenKeyFlags = 0;
  ASSERT_EQ(SlotCntGenKey(cnt_, 1, 2, 256, 0), 0u);
  EXPECT_EQ(g_seen.generations, 1u);
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
