// In-library binding of the slot function list: the stubs' two error results
// and their forwarding, the counted binding, and the binding lock across
// threads and across fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "SlotFunListTestSeam.h"
#include "XSlot.h"
#include "XSlotBinding.h"

namespace {

constexpr u32 kNotBound = 0xE060001D;
constexpr u32 kNoEntry = 0xE0603FFF;

// Counters of the slot layer's start and stop as the test entries see them.
struct LayerCalls {
  int init = 0;
  int final = 0;
  u32 initResult = 0;
  u32 finalResult = 0;
};
LayerCalls g_layer;

u32 CountingLibInit() {
  ++g_layer.init;
  return g_layer.initResult;
}
u32 CountingLibFinal() {
  ++g_layer.final;
  return g_layer.finalResult;
}
u32 AnswerList(u32, u32*, u32*) { return 0x4242; }

class XSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::ClearSlotEntries();
    g_layer = LayerCalls();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&CountingLibInit);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&CountingLibFinal);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotList>(&AnswerList);
    ASSERT_EQ(gs_blkSlotFunList.u4Size, 0u) << "a previous test left the list bound";
  }
  void TearDown() override {
    g_layer.finalResult = 0;
    for (int i = 0; i < 8 && gs_u4LibRefCount != 0; ++i) XSlotLibFinal();
    gs_u4LibRefCount = 0;
    gs_blkSlotFunList.u4Size = 0;
    kvtest::ClearSlotEntries();
  }
  static bool Bound() { return XSlotList(0, nullptr, nullptr) == 0x4242; }
};

// Empties one entry of the bound list for the life of the object.
template <typename Fn>
class EmptiedEntry {
 public:
  explicit EmptiedEntry(Fn& entry) : entry_(entry), saved_(entry) { entry_ = nullptr; }
  ~EmptiedEntry() { entry_ = saved_; }
  EmptiedEntry(const EmptiedEntry&) = delete;
  EmptiedEntry& operator=(const EmptiedEntry&) = delete;

 private:
  Fn& entry_;
  Fn saved_;
};

template <typename R, typename... A>
R CallWithZeros(R (*stub)(A...)) {
  return stub(A{}...);
}

TEST_F(XSlotTest, EveryStubAnswersNotBoundBeforeBinding) {
  int stubs = 0;
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)                        \
  KV_SLOT_IF(KV_SLOT_HAS_STUB(stub))(                                           \
      EXPECT_EQ(CallWithZeros(&X##name), kNotBound) << "X" #name; ++stubs;)
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
  EXPECT_EQ(stubs, 132);  // every entry but the ten without a stub
  EXPECT_EQ(XSlotUiVerifyPinDefaultMode(1, 1, 3), kNotBound);

  // Not bound: the token-information record is not touched either.
  unsigned char record[16];
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(XSlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfoTag*>(record)), kNotBound);
  for (unsigned char b : record) EXPECT_EQ(b, 0xEE);
}

// Distinct argument values per entry and position; pointers are never
// dereferenced by the probes.
template <typename T>
T ArgumentValue(u32 entry, size_t position) {
  const std::uintptr_t v = 0x10000u * (entry + 1) + 0x100u * (position + 1) + 7;
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(v);
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(0xA5A5000000000000ull | v);
  } else {
    return static_cast<T>(v);
  }
}

template <u32 Index, typename Fn>
struct Probe;
template <u32 Index, typename... A>
struct Probe<Index, u32 (*)(A...)> {
  static inline std::tuple<A...> expected;
  static inline int calls = 0;
  static inline bool same = false;
  static u32 Handler(A... args) {
    ++calls;
    same = std::tuple<A...>(args...) == expected;
    return 0x5100 + Index;
  }
  template <size_t... I>
  static std::tuple<A...> Make(std::index_sequence<I...>) {
    return std::tuple<A...>(ArgumentValue<A>(Index, I)...);
  }
};

template <u32 Index>
void CheckForwarding(typename kvtest::SlotEntryType<Index>::Fn stub, const char* name) {
  using P = Probe<Index, typename kvtest::SlotEntryType<Index>::Fn>;
  kvtest::SetSlotEntry<Index>(&P::Handler);
  // The list is bound already: the handler takes the bound entry's place,
  // as a binding after it would have done.
  auto* const handler = &P::Handler;
  std::memcpy(reinterpret_cast<unsigned char*>(&gs_blkSlotFunList) + 8 + 8 * Index, &handler,
              sizeof handler);
  P::expected = P::Make(std::make_index_sequence<std::tuple_size_v<decltype(P::expected)>>{});
  P::calls = 0;
  EXPECT_EQ(std::apply(stub, P::expected), 0x5100u + Index) << name;
  EXPECT_EQ(P::calls, 1) << name;
  EXPECT_TRUE(P::same) << name << ": arguments changed on the way";
}

TEST_F(XSlotTest, BoundStubsForwardTheirArgumentsUnchangedToTheirOwnEntry) {
  ASSERT_EQ(XSlotLibInit(), 0u);
#define KV_SLOT_ENTRY(index, name, ret, stub, n, params) \
  KV_SLOT_IF(KV_SLOT_GENERATED_STUB(stub))(CheckForwarding<index>(&X##name, #name);)
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY
}

TEST_F(XSlotTest, EmptyEntryAnswersNoEntry) {
  ASSERT_EQ(XSlotLibInit(), 0u);
  {
    EmptiedEntry empty(gs_blkSlotFunList.SlotList);
    u32 slots[32];
    u32 count = 32;
    EXPECT_EQ(XSlotList(1, slots, &count), kNoEntry);
  }
  EXPECT_TRUE(Bound());
}

unsigned char g_tokenInfoSeen[8];
u32 RecordTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  if (!info) return 0xE0603004;
  std::memcpy(g_tokenInfoSeen, info, sizeof g_tokenInfoSeen);
  return slot == 7 ? 0 : 0xE0603000;
}

TEST_F(XSlotTest, TokenInfoStubPresetsSizeAndVersion) {
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&RecordTokenInfo);
  ASSERT_EQ(XSlotLibInit(), 0u);
  unsigned char buffer[600 + 1];
  std::memset(buffer, 0xEE, sizeof buffer);
  auto* record = reinterpret_cast<BlkTokenInfoTag*>(buffer + 1);  // unaligned on purpose
  EXPECT_EQ(XSlotGetTokenInfo(7, record), 0u);
  const unsigned char header[8] = {0x4C, 0x02, 0, 0, 2, 0, 0, 0};  // 588, 2
  EXPECT_EQ(std::memcmp(g_tokenInfoSeen, header, 8), 0);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(buffer[9], 0xEE);
  // A null record is forwarded as it is, and the entry's refusal comes back.
  EXPECT_EQ(XSlotGetTokenInfo(7, nullptr), 0xE0603004u);

  // An empty entry: the header is still written first.
  EmptiedEntry empty(gs_blkSlotFunList.SlotGetTokenInfo);
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(XSlotGetTokenInfo(7, record), kNoEntry);
  EXPECT_EQ(std::memcmp(buffer + 1, header, 8), 0);
}

BlkUiVerifyPinOptionTag g_optionsSeen;
u32 g_verifyHandle = 0;
u32 g_verifyType = 0;
u32 RecordUiVerifyPin(u32 handle, u32 pinType, const BlkUiVerifyPinOptionTag* options) {
  g_verifyHandle = handle;
  g_verifyType = pinType;
  g_optionsSeen = *options;
  return 0xE0603007;
}

TEST_F(XSlotTest, DefaultModeVerifyBuildsItsOptionRecord) {
  // The operation is in the product: the handler takes its place in the
  // list bound from then on.
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotUiVerifyPin>(&RecordUiVerifyPin);
  ASSERT_EQ(XSlotLibInit(), 0u);
  g_optionsSeen = {0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(XSlotUiVerifyPinDefaultMode(0x0105, 1, 3), 0xE0603007u);
  EXPECT_EQ(g_verifyHandle, 0x0105u);
  EXPECT_EQ(g_verifyType, 1u);
  EXPECT_EQ(g_optionsSeen.u4Mode, 0u);
  EXPECT_EQ(g_optionsSeen.u4Operation, 3u);
}

TEST_F(XSlotTest, BindingIsCounted) {
  EXPECT_EQ(XSlotLibInit(), 0u);
  EXPECT_EQ(XSlotLibInit(), 0u);
  EXPECT_EQ(g_layer.init, 1);
  EXPECT_EQ(gs_blkSlotFunList.u4Size, 1168u);
  EXPECT_EQ(gs_blkSlotFunList.u4Version, 0x00060300u);

  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(g_layer.final, 0);
  EXPECT_TRUE(Bound());

  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(g_layer.final, 1);
  EXPECT_EQ(XSlotList(0, nullptr, nullptr), kNotBound);

  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(g_layer.final, 1);

  // Bound again from scratch.
  EXPECT_EQ(XSlotLibInit(), 0u);
  EXPECT_EQ(g_layer.init, 2);
  EXPECT_TRUE(Bound());
}

TEST_F(XSlotTest, FailedStartLeavesTheListBoundAndUncounted) {
  g_layer.initResult = 0xE0601004;
  EXPECT_EQ(XSlotLibInit(), 0xE0601004u);
  EXPECT_EQ(gs_u4LibRefCount, 0u);
  EXPECT_TRUE(Bound());
  EXPECT_EQ(XSlotLibFinal(), 0u);  // nothing counted: nothing to stop
  EXPECT_EQ(g_layer.final, 0);

  g_layer.initResult = 0;
  EXPECT_EQ(XSlotLibInit(), 0u);
  EXPECT_EQ(g_layer.init, 2);
  EXPECT_EQ(gs_u4LibRefCount, 1u);
}

TEST_F(XSlotTest, FailedStopKeepsTheCountForALaterTry) {
  ASSERT_EQ(XSlotLibInit(), 0u);
  g_layer.finalResult = 0xE0603000;
  EXPECT_EQ(XSlotLibFinal(), 0xE0603000u);
  EXPECT_EQ(gs_u4LibRefCount, 1u);
  EXPECT_TRUE(Bound());

  g_layer.finalResult = 0;
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(g_layer.final, 2);
  EXPECT_EQ(gs_u4LibRefCount, 0u);
  EXPECT_FALSE(Bound());
}

TEST_F(XSlotTest, MissingStartEntryAnswersNoEntryAndKeepsTheListBound) {
  // A failing start binds the list and leaves the count at 0.
  g_layer.initResult = 0xE0600003;
  ASSERT_EQ(XSlotLibInit(), 0xE0600003u);
  EmptiedEntry empty(gs_blkSlotFunList.SlotLibInit);
  EXPECT_EQ(XSlotLibInit(), kNoEntry);
  EXPECT_EQ(gs_u4LibRefCount, 0u);
  EXPECT_EQ(g_layer.init, 1);
  EXPECT_TRUE(Bound());
}

TEST_F(XSlotTest, MissingStopEntryKeepsTheCount) {
  ASSERT_EQ(XSlotLibInit(), 0u);
  EmptiedEntry empty(gs_blkSlotFunList.SlotLibFinal);
  EXPECT_EQ(XSlotLibFinal(), kNoEntry);
  EXPECT_EQ(gs_u4LibRefCount, 1u);
  EXPECT_TRUE(Bound());
}

TEST(XSlotLock, HeldLockMakesAnotherThreadWait) {
  _SlotLibGetLock();
  EXPECT_EQ(gs_u4LibIsHandling, static_cast<u32>(getpid()));
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  std::thread other([&] {
    _SlotLibGetLock();
    sawRelease = released.load();
    _SlotLibReleaseLock();
  });
  released = true;
  _SlotLibReleaseLock();
  other.join();
  EXPECT_TRUE(sawRelease) << "the second thread took the lock while it was held";
  EXPECT_EQ(gs_u4LibIsHandling, 0u);
}

// Child results, as exit codes.
enum ChildResult {
  kChildOk = 0,
  kChildReleasedForeignLock = 10,
  kChildLockNotOwned,
  kChildLockNotReleased,
  kChildBindFailed,
  kChildUnbindFailed,
};

int RunForkedChild(u32 parentPid) {
  alarm(20);  // a child that waits for ever is killed and the test fails
  // Releasing a lock held by another process id does nothing.
  _SlotLibReleaseLock();
  if (gs_u4LibIsHandling != parentPid) return kChildReleasedForeignLock;
  _SlotLibGetLock();
  if (gs_u4LibIsHandling != static_cast<u32>(getpid())) return kChildLockNotOwned;
  _SlotLibReleaseLock();
  if (gs_u4LibIsHandling != 0) return kChildLockNotReleased;
  // The binding works in the child.
  if (XSlotLibInit() != 0 || XSlotList(0, nullptr, nullptr) != 0x4242) return kChildBindFailed;
  if (XSlotLibFinal() != 0 || XSlotList(0, nullptr, nullptr) != kNotBound)
    return kChildUnbindFailed;
  return kChildOk;
}

TEST_F(XSlotTest, ForkedChildTakesOverTheLockItsParentHeld) {
  _SlotLibGetLock();
  const u32 parentPid = static_cast<u32>(getpid());
  ASSERT_EQ(gs_u4LibIsHandling, parentPid);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunForkedChild(parentPid));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
  // The parent's own lock is untouched by what the child did.
  EXPECT_EQ(gs_u4LibIsHandling, parentPid);
  _SlotLibReleaseLock();
  EXPECT_EQ(gs_u4LibIsHandling, 0u);
}

}  // namespace
