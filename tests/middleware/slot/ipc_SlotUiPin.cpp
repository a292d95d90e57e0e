// The slot layer's PIN operations and dialog-driven PIN entry on the virtual
// token, with the headless answerer in the dialog service's place: the
// wrong-PIN loop (the message of the second try names one try less, the
// right PIN then verifies), cancels, the confirmation policy (0: neither a
// dialog nor a command; 1: the PIN cache first, the dialog once the cached
// PIN has expired), a second process that verifies from the cache with no
// dialog and one VERIFY, and a wrong PIN, a change and an unblock that each
// leave nothing cached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SlotClockTestSeam.h"
#include "SlotCos.h"
#include "SlotServices.h"
#include "SlotUiTokenFixture.h"

namespace {

using namespace slotui;

constexpr u32 kDialogPin = 0x10000u + 1;
constexpr u32 kDialogPrompt = 0x10000u + 3;
constexpr u32 kDialogChange = 0x10000u + 5;
constexpr u32 kDialogUnblock = 0x10000u + 7;
constexpr size_t kBody = 312;
constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kNotCached = 0xE060300Du;
constexpr u32 kLifetime = 60;

u64 g_now = 0;
u64 Now() { return g_now; }

// A fingerprint token played over the virtual token: its summary names the
// fingerprint mode, one finger is registered, and the fingerprint checks
// (operations still pending in the driver) answer from the test's script.
struct Finger {
  bool on = false;
  u32 tries = 5;
  std::vector<u32> results;  // one per check; 0 gives the token's value
  size_t next = 0;
} g_finger;
const std::string kFingerValue = "finger-value-16b";

u32 FingerTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  const u32 rv = CosGetTokenInfo(slot, info);
  if (rv == 0 && g_finger.on) info->u4DeviceClass = 5;
  return rv;
}
u32 FingerEnum(u32, u32, u32, u8* fingers, u32* count) {
  if (!g_finger.on) return 0xE0600013u;
  fingers[0] = 1;
  *count = 1;
  return 0;
}
u32 FingerPinInfo(u32 slot, u32 app, u32 type, u32* limit, u32* tries, u32* flag) {
  if (type != 6) return CosGetPinInfo(slot, app, type, limit, tries, flag);
  *limit = 5;
  *tries = g_finger.tries;
  *flag = 0;
  return 0;
}
u32 FingerVerify(u32, u32, u32, u32, u8* out, u32* outLength) {
  const u32 rv = g_finger.next < g_finger.results.size() ? g_finger.results[g_finger.next++]
                                                         : 0xE0600013u;
  if (rv == 0) {
    std::memcpy(out, kFingerValue.data(), kFingerValue.size());
    *outLength = static_cast<u32>(kFingerValue.size());
  } else if ((rv & 0xFFFFFFF0u) == 0xE06163C0u) {
    g_finger.tries = rv & 0xF;
  }
  return rv;
}

// Every named object of the folder, as its file holds it now.
std::vector<std::vector<u8>> NamedObjects(const std::string& folder) {
  std::vector<std::vector<u8>> contents;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return contents;
}

// Every readable shared mapping of this process (the shared token state and
// the per-process blocks as mapped), read through /proc/self/mem so that a
// mapping past its file's end gives an error, not a fault.
std::vector<std::vector<u8>> SharedMappings() {
  std::vector<std::vector<u8>> contents;
  std::ifstream maps("/proc/self/maps");
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return contents;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 4 || perms[0] != 'r' || perms[3] != 's') continue;
    const unsigned long start = std::stoul(range, nullptr, 16);
    const unsigned long end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    std::vector<u8> bytes(end - start);
    const ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    contents.push_back(std::move(bytes));
  }
  close(mem);
  return contents;
}

bool Holds(const std::vector<std::vector<u8>>& places, const std::vector<u8>& needle) {
  return std::any_of(places.begin(), places.end(), [&](const std::vector<u8>& place) {
    return std::search(place.begin(), place.end(), needle.begin(), needle.end()) != place.end();
  });
}

class SlotUiPinTest : public slotui::SlotUiTokenTest {
 protected:
  void BeforeLibInit() override {
    g_finger = Finger{};
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetTokenInfo>(&FingerTokenInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpEnum>(&FingerEnum);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosGetPinInfo>(&FingerPinInfo);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpVerify>(&FingerVerify);
    g_now = 1000000;
    SlotSetTickSource(&Now);
  }
  void TearDown() override {
    slotui::SlotUiTokenTest::TearDown();
    SlotSetTickSource(nullptr);
  }

  // The cached record of a PIN type in the profile's place (72 bytes, all
  // zero when nothing is cached).
  std::vector<u8> CachedRecord(u32 type) {
    BlkTokenObjTag* token = nullptr;
    EXPECT_EQ(SlotTokenGet(handle_ & 0xFF, &token), 0u);
    std::vector<u8> record(72, 0);
    const u32 rv = kvslot::CosCall<PFN_CosPinCacheGet>(token->stCosFunList,
                                                       COS_FUN_INDEX_CosPinCacheGet,
                                                       handle_ & 0xFF, (handle_ >> 8) & 0xFF, type,
                                                       profile_->u4PinStateScope, record.data());
    SlotTokenRelease(token);
    if (rv != 0) std::fill(record.begin(), record.end(), 0);
    return record;
  }
  // Its cipher length (0: nothing cached).
  u32 CachedLength(u32 type) {
    u32 length = 0;
    std::memcpy(&length, CachedRecord(type).data(), sizeof length);
    return length;
  }
  // The messages the answerer showed: {code, type}.
  std::vector<std::pair<u32, u32>> Prompts() const {
    std::vector<std::pair<u32, u32>> prompts;
    for (const auto& block : Requests())
      if (kvui::ReadU32(block, 4) == kDialogPrompt)
        prompts.emplace_back(kvui::ReadU32(block, kBody), kvui::ReadU32(block, kBody + 4));
    return prompts;
  }
  // The dialogs the answerer received, in order (without the status polls
  // and ends of the asynchronous ones).
  std::vector<u32> Dialogs() const {
    std::vector<u32> codes;
    for (const auto& block : Requests())
      if (kvui::ReadU32(block, 4) > 0x10000u) codes.push_back(kvui::ReadU32(block, 4));
    return codes;
  }

};

TEST_F(SlotUiPinTest, WrongPinThenRetryShowsOneTryLessAndTheRightPinVerifies) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  SetPolicy(2);
  Script("pin 00000000\nbutton 1\npin " + kUser + "\n");
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin, kDialogPrompt, kDialogPin}));
  // The message between the two PIN dialogs names the wrong PIN with one try
  // less than the token allows.
  std::vector<std::vector<unsigned char>> prompts;
  for (const auto& block : Requests())
    if (kvui::ReadU32(block, 4) == kDialogPrompt) prompts.push_back(block);
  ASSERT_FALSE(prompts.empty());
  EXPECT_EQ(kvui::ReadU32(prompts[0], kBody), 0xE06163C5u);
  EXPECT_EQ(kvui::ReadU32(prompts[0], kBody + 4), 0u);
  EXPECT_EQ(Verifies(), 2u);
  EXPECT_EQ(TriesLeft(), 6u);  // the right PIN gave the try back
}

TEST_F(SlotUiPinTest, CancelOfTheDialogOrOfTheRetryAnswersCancelled) {
  SetPolicy(2);
  Script("cancel\npin 00000000\nbutton 2\npin 00000000\nbutton 3\n");
  EXPECT_EQ(UiVerify(), kCancelled);
  EXPECT_EQ(Verifies(), 0u);
  EXPECT_EQ(UiVerify(), kCancelled);  // the message's cancel button
  EXPECT_EQ(UiVerify(), kCancelled);
  EXPECT_EQ(TriesLeft(), 4u);
}

// Closing the wrong-PIN message without choosing to try again logs nobody
// in: the wrong PIN's result is the answer, for a PIN as for a fingerprint.
TEST_F(SlotUiPinTest, ClosingTheWrongPinMessageAnswersTheWrongPin) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  SetPolicy(2);
  // The answerer takes the script's lines in order across both calls.
  Script("pin 00000000\nok\nok\n");
  EXPECT_EQ(UiVerify(), 0xE06163C5u);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin, kDialogPrompt}));
  EXPECT_EQ(TriesLeft(), 5u);
  EXPECT_EQ(CachedLength(1), 0u);

  g_finger.on = true;
  profile_->u4PinPromptLimit = 1;  // the dialog hook checks a fingerprint once
  g_finger.results = {0xE06163C4u};
  EXPECT_EQ(UiVerify(6), 0xE06163C4u);
  EXPECT_EQ(g_finger.next, 1u);
  EXPECT_EQ(CachedLength(6), 0u);
}

TEST_F(SlotUiPinTest, PolicyZeroSendsNeitherADialogNorACommand) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  SetPolicy(0);
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_TRUE(Dialogs().empty());
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
}

TEST_F(SlotUiPinTest, PolicyOneUsesAValidCachedPinAndAsksOnceItExpired) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  SetPolicy(1);
  profile_->u4PinCacheLifetime = kLifetime;
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  ClearTokenLog();
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_TRUE(Dialogs().empty());
  EXPECT_EQ(Verifies(), 1u);
  // The deadline's own second still counts; one more and the dialog is shown.
  g_now += kLifetime * 1000ull;
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_TRUE(Dialogs().empty());
  g_now += 1000;
  Script("pin " + kUser + "\n");
  EXPECT_EQ(UiVerify(), 0u);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPin}));
}

TEST_F(SlotUiPinTest, SecondProcessVerifiesFromTheCacheWithoutADialog) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  ClearTokenLog();
  // The token state (and the PIN cached in it) is adopted only when another
  // process touched it shortly before; a slow start of the second process
  // would find it rebuilt. This process keeps taking and giving back the
  // token while the second one runs, as a client that holds it open does.
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    while (!done) {
      BlkTokenObjTag* token = nullptr;
      if (SlotTokenGet(handle_ & 0xFF, &token) == 0) SlotTokenRelease(token);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string out = kvtest::RunCapture(
      {KV_SLOT_PIN_PEER_PATH, std::to_string(uiId_), kApp, std::to_string(kOperation)});
  done = true;
  keeper.join();
  EXPECT_EQ(out, "00000000\n");
  EXPECT_TRUE(Log("req ").empty());
  EXPECT_TRUE(Log("dialog ").empty());
  EXPECT_EQ(Verifies(), 1u);
}

// A wrong PIN, an unblock and a change through the dialog each clear the
// cache; a change given the PINs puts the new PIN in the place of a cached
// one (the token takes it), and caches none where none was.
TEST_F(SlotUiPinTest, CacheAfterAWrongPinAChangeAndAnUnblock) {
  KV_ANSWERER_ONLY("reads the answerer's log; the service answers the default user PIN as the "
                   "unblocked one");
  const std::string other = "654321";
  // A wrong PIN.
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  ASSERT_EQ(SlotCachePinVerify(handle_), 0u);
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(other), L(other)), 0xE06163C5u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  // A change given the PINs, with nothing cached and with the old PIN cached.
  EXPECT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(other), L(other)), 0u);
  EXPECT_EQ(CachedLength(1), 0u);
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(other), L(other)), 0u);
  EXPECT_EQ(SlotChangePin(handle_, 1, P(other), L(other), P(kUser), L(kUser)), 0u);
  EXPECT_NE(CachedLength(1), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), 0u) << "the token takes the cached new PIN";
  EXPECT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(other), L(other)), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), 0u);
  // A change through the dialog.
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(other), L(other)), 0u);
  Script("change " + other + " " + kUser + "\n");
  EXPECT_EQ(SlotUiChangePin(handle_, 1), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  // An unblock, given the PINs and through the dialog.
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  EXPECT_EQ(SlotUnblockPin(handle_, P(kSo), L(kSo), P(other), L(other)), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(other), L(other)), 0u);
  Script("change " + other + " " + kUser + "\nunblock " + kSo + " " + kUser + "\n");
  EXPECT_EQ(SlotUiUnblockPin(handle_), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogChange, kDialogUnblock}));
}

// A change of the user PIN caches the new PIN only in the place of a cached
// one that still holds: a record past its deadline is nothing cached, and
// gets neither the new PIN nor a fresh deadline.
TEST_F(SlotUiPinTest, ChangeAfterTheCachedPinExpiredCachesNone) {
  const std::string other = "654321";
  profile_->u4PinCacheLifetime = kLifetime;
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  ASSERT_NE(CachedLength(1), 0u);
  g_now += (kLifetime + 1) * 1000ull;
  EXPECT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(other), L(other)), 0u);
  EXPECT_EQ(CachedLength(1), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(SlotChangePin(handle_, 1, P(other), L(other), P(kUser), L(kUser)), 0u);
}

// A PIN cached after its verification is found neither in clear nor as its
// padded block (PKCS#7 to 8 bytes) in any named object of the test's folder
// or any shared mapping of this process, in either place of the cache. The
// shared place's enciphered record is found there, so the scan sees the
// cache (the per-process place is this process's own memory).
TEST_F(SlotUiPinTest, SharedStateHoldsNoPinBlockInClear) {
  const std::string distinct = "Zq8#Lm3!Xv";  // 10 bytes: padded with 6 x 06
  std::vector<u8> padded(distinct.begin(), distinct.end());
  padded.resize(16, 0x06);
  ASSERT_EQ(SlotChangePin(handle_, 1, P(kUser), L(kUser), P(distinct), L(distinct)), 0u);
  for (const u32 place : {2u, 1u}) {
    SCOPED_TRACE(place);
    profile_->u4PinStateScope = place;
    ASSERT_EQ(SlotVerifyPin(handle_, 1, P(distinct), L(distinct)), 0u);
    const std::vector<u8> record = CachedRecord(1);
    u32 length = 0;
    std::memcpy(&length, record.data(), sizeof length);
    ASSERT_EQ(length, 16u);
    const std::vector<u8> cipher(record.begin() + 4, record.begin() + 4 + length);

    const std::vector<std::vector<u8>> files = NamedObjects(runtime_.ObjectDir());
    const std::vector<std::vector<u8>> mapped = SharedMappings();
    ASSERT_FALSE(files.empty());
    ASSERT_FALSE(mapped.empty());
    if (place == 2) {
      EXPECT_TRUE(Holds(files, cipher));
      EXPECT_TRUE(Holds(mapped, cipher));
    }
    for (const std::vector<u8>& secret :
         {std::vector<u8>(distinct.begin(), distinct.end()), padded}) {
      EXPECT_FALSE(Holds(files, secret));
      EXPECT_FALSE(Holds(mapped, secret));
    }
    EXPECT_EQ(SlotCachePinVerify(handle_), 0u);  // the record is a sound one
    ASSERT_EQ(SlotVerifyPin(handle_, 1, nullptr, 0), 0u);
  }
}

TEST_F(SlotUiPinTest, SoPinIsNotCachedAndForgettingNeedsNoCommand) {
  ASSERT_EQ(SlotVerifyPin(handle_, 1, P(kUser), L(kUser)), 0u);
  ClearTokenLog();
  // A null PIN of length 0 forgets the cached PIN without a command.
  EXPECT_EQ(SlotVerifyPin(handle_, 1, nullptr, 0), 0u);
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  EXPECT_EQ(SlotVerifyPin(handle_, 2, P(kSo), L(kSo)), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);
  // Arguments refused before any command.
  ClearTokenLog();
  EXPECT_EQ(SlotVerifyPin(handle_, 1, nullptr, 4), 0xE0603004u);
  EXPECT_EQ(SlotVerifyPin(handle_, 1, P(kUser), 0), 0xE0603004u);
  EXPECT_EQ(SlotVerifyPin(handle_, 9, P(kUser), L(kUser)), 0xE0603004u);
  EXPECT_EQ(SlotGetPinInfo(handle_, 3, nullptr, nullptr, nullptr), 0xE0603004u);
  EXPECT_EQ(SlotUnblockPin(handle_, nullptr, 0, P(kUser), L(kUser)), 0xE0603004u);
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
}

// PIN values given as the driver's blocks: a user block verified is cached,
// an SO block is not; a wrong old SO PIN clears the cached user PIN, and so
// does every try on a blocked PIN.
TEST_F(SlotUiPinTest, CacheFollowsBlocksWrongSoPinsAndBlockedPins) {
  auto toBlock = [&](u32 type, const std::string& pin) {
    BlkTokenObjTag* token = nullptr;
    EXPECT_EQ(SlotTokenGet(handle_ & 0xFF, &token), 0u);
    std::vector<u8> block(64);
    u32 length = 64;
    EXPECT_EQ(kvslot::CosCall<PFN_CosPinToBlock>(token->stCosFunList, COS_FUN_INDEX_CosPinToBlock,
                                                 handle_ & 0xFF, &type, P(pin), L(pin),
                                                 block.data(), &length),
              0u);
    SlotTokenRelease(token);
    block.resize(length);
    return block;
  };
  const auto userBlock = toBlock(1, kUser), soBlock = toBlock(2, kSo);
  ASSERT_EQ(SlotVerifyPin(handle_, 18, soBlock.data(), static_cast<u32>(soBlock.size())), 0u);
  EXPECT_EQ(CachedLength(1), 0u);
  ASSERT_EQ(SlotVerifyPin(handle_, 17, userBlock.data(), static_cast<u32>(userBlock.size())), 0u);
  EXPECT_NE(CachedLength(1), 0u);
  EXPECT_EQ(SlotCachePinVerify(handle_), 0u);

  const std::string wrong = "11111111";
  EXPECT_EQ(SlotChangePin(handle_, 2, P(wrong), L(wrong), P(kSo), L(kSo)), 0xE06163C9u);
  EXPECT_EQ(SlotCachePinVerify(handle_), kNotCached);

  // Block the user PIN, then put a PIN into the cache by hand: a try on the
  // blocked PIN leaves nothing cached.
  u32 rv = 0;
  for (int i = 0; i < 6; ++i) rv = SlotVerifyPin(handle_, 1, P(wrong), L(wrong));
  EXPECT_TRUE(rv == 0xE06163C0u || rv == 0xE0616983u) << std::hex << rv;
  ASSERT_EQ(SlotCachePinSet(handle_, P(kUser), L(kUser)), 0u);
  EXPECT_NE(CachedLength(1), 0u);
  rv = SlotVerifyPin(handle_, 1, P(kUser), L(kUser));
  EXPECT_TRUE(rv == 0xE06163C0u || rv == 0xE0616983u) << std::hex << rv;
  EXPECT_EQ(CachedLength(1), 0u);
}

TEST_F(SlotUiPinTest, TypedPinFollowsTheOutputBufferRule) {
  Script("pin " + kUser + "\npin " + kUser + "\ncancel\n");
  u8 buffer[6];
  u32 length = 5;
  EXPECT_EQ(SlotUiGetPin(handle_, 1, 0, buffer, &length), 0xE060300Cu);
  EXPECT_EQ(length, 6u);
  length = sizeof buffer;
  ASSERT_EQ(SlotUiGetPin(handle_, 1, 0, buffer, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), kUser);  // no NUL needed
  EXPECT_EQ(SlotUiGetPin(handle_, 1, 0, buffer, &length), kCancelled);
  EXPECT_EQ(SlotUiGetPin(handle_, 3, 0, buffer, &length), 0xE0603004u);
  EXPECT_EQ(SlotUiGetPin(handle_, 1, 0, nullptr, &length), 0xE0603004u);
  EXPECT_TRUE(bench_.CommandLog(device_).empty() || Verifies() == 0u);
}

TEST_F(SlotUiPinTest, FingerprintVerificationIsCachedAndAWrongOneClearsIt) {
  g_finger.results = {0, 0xE06163C3u};
  EXPECT_EQ(SlotVerifyPin(handle_, 6, nullptr, 0), 0u);
  EXPECT_EQ(CachedLength(6), 24u);  // 16 bytes and their padding, enciphered
  EXPECT_EQ(SlotVerifyPin(handle_, 6, nullptr, 0), 0xE06163C3u);
  EXPECT_EQ(CachedLength(6), 0u);
  // The administrator's fingerprint is never cached.
  g_finger.results = {0};
  g_finger.next = 0;
  EXPECT_EQ(SlotVerifyPin(handle_, 7, nullptr, 0), 0u);
  EXPECT_EQ(CachedLength(7), 0u);
}

TEST_F(SlotUiPinTest, WrongFingerprintNamesTheTriesUsedAndRetriesOrFallsBackToThePin) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  g_finger.on = true;
  SetPolicy(2);
  // The dialog hook checks a fingerprint only with a retry cap.
  profile_->u4PinPromptLimit = 3;
  // The answerer takes the script's lines in order across the three calls.
  Script("button 1\nbutton 1\nbutton 2\nbutton 2\npin " + kUser + "\n");
  // Retry: the second check passes.
  g_finger.results = {0xE06163C4u, 0};
  EXPECT_EQ(UiVerify(6), 0u);
  EXPECT_EQ(Prompts(), (std::vector<std::pair<u32, u32>>{{0xE06163C4u, 0xB0001u}}));
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt}));  // no PIN dialog

  // The PIN instead: only when the policy allows the fall-back.
  g_finger.results = {0xE06163C3u, 0xE06163C2u};
  g_finger.next = 0;
  EXPECT_EQ(UiVerify(6), kCancelled);
  profile_->astConfirmPolicy[kOperation].u4Extra = 2;
  g_finger.results = {0xE06163C1u};
  g_finger.next = 0;
  EXPECT_EQ(UiVerify(6), 0u);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{kDialogPrompt, kDialogPrompt, kDialogPrompt,
                                         kDialogPrompt, kDialogPin}));
  EXPECT_EQ(Verifies(), 1u);
}

TEST_F(SlotUiPinTest, FingerprintRequestOnATokenWithoutFingersShowsThePinDialog) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  SetPolicy(2);
  Script("pin " + kUser + "\n");
  EXPECT_EQ(UiVerify(6), 0u);
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(kvui::ReadU32(requests[0], 4), kDialogPin);
  EXPECT_EQ(kvui::ReadU32(requests[0], 361), 1u);  // the user PIN's dialog
}

TEST_F(SlotUiPinTest, MessagesCarryTheirDataUpTo1024BytesAndMapTheirButtons) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("button 1\nbutton 3\ncancel\nok\n");
  std::vector<u8> data(1025, 'd');
  EXPECT_EQ(SlotUiPrompt(0x11, 2, data.data(), 1024), 0x60600002u);
  EXPECT_EQ(SlotUiPrompt(0x11, 2, data.data(), 1025), 0x60600004u);
  // A message record of kind 1 names the slot whose label the dialog shows.
  u8 record[40] = {};
  const u32 words[] = {40, 1, handle_ & 0xFF, 0x22, 5};
  std::memcpy(record, words, sizeof words);
  const u8* pointer = data.data();
  std::memcpy(record + 24, &pointer, sizeof pointer);
  const u32 length = 3;
  std::memcpy(record + 32, &length, sizeof length);
  EXPECT_EQ(SlotUiPrompt(0xE0603010u, 0, record, 40), 0x60600003u);  // cancelled
  EXPECT_EQ(SlotUiPrompt(0xE0603010u, 0, nullptr, 40), 0xE0603004u);
  // A record shorter than its layout is refused, not read past its end.
  u8 shortRecord[8] = {40, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(SlotUiPrompt(0xE0603010u, 0, shortRecord, sizeof shortRecord), 0xE0603004u);
  std::vector<std::vector<unsigned char>> prompts;
  for (const auto& block : Requests())
    if (kvui::ReadU32(block, 4) == kDialogPrompt) prompts.push_back(block);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(kvui::ReadU32(prompts[0], kBody), 0x11u);
  EXPECT_EQ(kvui::ReadU32(prompts[0], kBody + 4), 2u);
  EXPECT_EQ(kvui::ReadU32(prompts[0], kBody + 1032), 1024u);
  EXPECT_EQ(prompts[0][kBody + 8 + 1023], 'd');
  EXPECT_EQ(kvui::ReadU32(prompts[1], kBody + 1032), 0u);  // too long: no data
  EXPECT_EQ(prompts[1][kBody + 8], 0u);
  EXPECT_EQ(kvui::ReadU32(prompts[0], 8), 0u);  // synchronous, no slot
  EXPECT_EQ(kvui::ReadU32(prompts[2], kBody), 0x22u);
  EXPECT_EQ(kvui::ReadU32(prompts[2], kBody + 4), 5u);
  EXPECT_EQ(kvui::ReadU32(prompts[2], kBody + 1032), 3u);
  EXPECT_EQ(kvui::ReadU32(prompts[2], 8), 1u);  // the record's kind: asynchronous
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
}

TEST_F(SlotUiPinTest, LabelOfADeviceTypeTwoTokenIsChangedWithoutAPin) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  Script("label NEWLABEL\n");
  ASSERT_EQ(SlotUiChangeLabel(handle_ & 0xFF), 0u);
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(kvui::ReadU32(requests[0], 4), 0x10000u + 8);
  EXPECT_EQ(kvui::ReadU32(requests[0], kBody), 0u);  // no PIN range: no PIN asked
  EXPECT_EQ(Verifies(), 0u);
  BlkTokenInfoTag info{};
  info.u4Size = SLOT_TOKEN_INFO_SIZE;
  info.u4Version = SLOT_TOKEN_INFO_VERSION;
  ASSERT_EQ(SlotGetTokenInfo(handle_ & 0xFF, &info), 0u);
  EXPECT_EQ(std::string(info.achLabel, info.u4LabelLen), "NEWLABEL");
}

TEST_F(SlotUiPinTest, ArgumentsAreRefusedBeforeAnyCommand) {
  KV_ANSWERER_ONLY("reads the answerer's log");
  const std::string pin36(36, '1'), pin37(37, '1');
  const u32 slot = handle_ & 0xFF;
  EXPECT_EQ(SlotChangePin(slot, 4, nullptr, 0, P(pin37), L(pin37)), 0xE0603004u);
  EXPECT_EQ(SlotChangePin(slot, 4, P(kUser), L(kUser), P(pin36), L(pin36)), 0xE0603004u);
  EXPECT_EQ(SlotChangePin(handle_, 3, P(kUser), L(kUser), P(kUser), L(kUser)), 0xE0603004u);
  EXPECT_EQ(SlotChangePin(handle_, 1, nullptr, 0, P(kUser), L(kUser)), 0xE0603004u);
  u8 request[48] = {};
  const u32 kind = 1;
  std::memcpy(request, &kind, sizeof kind);  // no authorisation data
  EXPECT_EQ(SlotUnblockPinRemote(handle_, reinterpret_cast<const BlkRemoteUnblockTag*>(request),
                                 1, P(kUser), L(kUser)),
            0xE0603004u);
  const u32 kind2 = 2;
  std::memcpy(request, &kind2, sizeof kind2);
  EXPECT_EQ(SlotUnblockPinRemote(handle_, reinterpret_cast<const BlkRemoteUnblockTag*>(request),
                                 1, P(kUser), L(kUser)),
            0xE0603004u);
  EXPECT_EQ(SlotUnblockPinRemote(handle_, nullptr, 1, P(kUser), L(kUser)), 0xE0603004u);
  EXPECT_EQ(SlotUiSelToken(nullptr), 0xE0603004u);
  u32 length = 4;
  u8 data[8];
  EXPECT_EQ(SlotUiGetRemoteUnblockPin(handle_, nullptr, &length, data, &length), 0xE0603004u);
  EXPECT_TRUE(bench_.CommandLog(device_).empty());
  EXPECT_TRUE(Dialogs().empty());
}

}  // namespace
