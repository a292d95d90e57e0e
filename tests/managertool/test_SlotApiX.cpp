// The manager tool's binding on a fixture library loaded in place of the
// token library: answers of unbound stubs and empty entries, libraries that
// cannot be bound, counting, failing start and end of the slot layer,
// narrowed arguments and the callback of the public binding.
#include <unistd.h>

#include <string>

#include "MgrFixture.h"

namespace {

// The answer of a stub while no library is bound.
constexpr u32 kNotInitialized = 0xE060001Du;
// The answer when a library is bound but its function list has no function at that place.
constexpr u32 kEmptyEntry = 0xE0603FFFu;
constexpr u32 kNotFound = 0xE0600008u;

// Does nothing itself; the tests only compare its address with the callback the fixture has
// recorded.
u32 NoteEvent(u32, u32) { return 0; }

using namespace mgrtest;

class SlotApiX : public FixtureTest {};

TEST_F(SlotApiX, UnboundStubsAnswerNotInitializedAndTouchNothing) {
  u32 slots[4] = {};
  u32 count = 4;
  EXPECT_EQ(XSlotList(1, slots, &count), kNotInitialized);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(SlotList(1, slots, &count), kNotInitialized);
  u32 record[147] = {};
  // A marker that shows whether the unbound stub writes to the record. It must not, whereas with a
  // library bound the header is filled even if the entry is empty.
  record[0] = 0x11111111u;
  EXPECT_EQ(XSlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfoTag*>(record)), kNotInitialized);
  EXPECT_EQ(record[0], 0x11111111u);
  EXPECT_EQ(record[1], 0u);
  EXPECT_EQ(XSlotUiVerifyPinDefaultMode(1, 1, 4), kNotInitialized);
  EXPECT_EQ(SlotCachePinVerify(1), kNotInitialized);
  EXPECT_EQ(XSlotLibFinal(), 0u) << "nothing bound: nothing to end";
}

TEST_F(SlotApiX, LibrariesThatCannotBeBoundAnswerNotFound) {
  const std::string fixture = KV_MGR_FIXTURE;
  const std::string folder = fixture.substr(0, fixture.rfind('/'));
  const std::string name = fixture.substr(fixture.rfind('/') + 1);
  char previous[4096] = {};
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // From the fixture's own folder the relative and the bare name do lead to an existing file, so
  // their refusal cannot be put down to a missing one.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // Restores the working folder on every way out of the test, since it is shared by the whole
  // process.
  kvtest::AtScopeEnd back([&] { EXPECT_EQ(chdir(previous), 0); });
  struct Case {
    const char* what;
    std::string path;
  };
  // Relative paths would be found through the working folder or the
  // loader's search path: they are refused before anything is loaded.
  const Case cases[] = {{"no such file", folder + "/libkvmgrabsent.so"},
                        {"no SlotGetFunctionList", KV_MGR_FIXTURE_NO_LIST},
                        {"relative path", "./" + name},
                        {"bare name", name},
                        {"empty path", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(XSlotLibInit(c.path.c_str(), 4, NoteEvent), kNotFound);
    // Checked after each case, so that a failed attempt is seen to leave the stubs unbound.
    EXPECT_EQ(XSlotList(1, nullptr, nullptr), kNotInitialized);
  }
  // Tested apart from the table because a std::string cannot hold a null path.
  EXPECT_EQ(XSlotLibInit(nullptr, 4, NoteEvent), kNotFound);
  EXPECT_EQ(Record(kInitCalls), 0u) << "the fixture was never bound";
  EXPECT_EQ(Record(kRegisterCalls), 0u);
}

TEST_F(SlotApiX, AFailingListLeavesNothingBound) {
  // The library loads, but its list function fails. That code is passed on unchanged instead of
  // becoming kNotFound.
  Set(kListResult, 0xE0603004u);
  EXPECT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, NoteEvent), 0xE0603004u);
  EXPECT_EQ(XSlotList(1, nullptr, nullptr), kNotInitialized);
  EXPECT_EQ(Record(kInitCalls), 0u);
}

TEST_F(SlotApiX, EmptyEntriesAnswerEmptyAfterTheTokenInfoHeader) {
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, nullptr), 0u);
  u32 record[147] = {};
  EXPECT_EQ(XSlotGetTokenInfo(1, reinterpret_cast<BlkTokenInfoTag*>(record)), kEmptyEntry);
  // The header holds the record's size, 147 words of 4 bytes, which is 588.
  EXPECT_EQ(record[0], 588u);
  EXPECT_EQ(record[1], 2u);
  EXPECT_EQ(XSlotGetEvent(1, nullptr), kEmptyEntry);
  EXPECT_EQ(XSlotUiVerifyPinDefaultMode(1, 1, 4), kEmptyEntry);
  EXPECT_EQ(SlotCachePinVerify(1), kEmptyEntry);
  EXPECT_EQ(SlotCntWritePubKey(0x10001, 1, nullptr), kEmptyEntry);
  EXPECT_EQ(SlotGetCosFeatures(1, nullptr), kEmptyEntry);
  EXPECT_EQ(Record(kRegisterCalls), 0u) << "no callback, nothing registered";
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(Record(kFinalCalls), 1u);
}

TEST_F(SlotApiX, FileIdsAndFingerIndexesArePassedNarrowed) {
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, nullptr), 0u);
  // File ids are cut to their low 16 bits, so 0x12345 arrives as 0x2345.
  EXPECT_EQ(XSlotFileFind(1, 0x12345u, nullptr), 0u);
  EXPECT_EQ(Record(kLastFileId), 0x2345u);
  EXPECT_EQ(SlotFileFind(1, 0xABCDEF01u, nullptr), 0u);
  EXPECT_EQ(Record(kLastFileId), 0xEF01u);
  // The finger index is cut to its low 8 bits, so 0x1FF arrives as 0xFF.
  EXPECT_EQ(XSlotFpGetAlias(1, 6, 0x1FFu, nullptr, nullptr), 0u);
  EXPECT_EQ(Record(kLastFinger), 0xFFu);
  EXPECT_EQ(XSlotLibFinal(), 0u);
}

TEST_F(SlotApiX, LaterBindersOnlyCount) {
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, nullptr), 0u);
  // The count goes to 2 without a second start. The first end below takes it to 1 and leaves the
  // library running, the second takes it to 0 and ends the slot layer, and the third finds nothing
  // to do yet still answers 0.
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, NoteEvent), 0u);
  EXPECT_EQ(Record(kInitCalls), 1u);
  EXPECT_EQ(Record(kRegisterCalls), 0u) << "a later binder's callback is not registered";
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(Record(kFinalCalls), 0u);
  EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0u) << "still bound";
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(Record(kFinalCalls), 1u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(Record(kFinalCalls), 1u);
}

TEST_F(SlotApiX, AFailedStartKeepsTheListBoundWithoutBinders) {
  Set(kInitResult, 0xE0603002u);
  EXPECT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, NoteEvent), 0xE0603002u);
  // With one call recorded and its enable flag at 0, the callback was removed without ever having
  // been registered: the start comes before the registration.
  EXPECT_EQ(Record(kRegisterCalls), 1u);
  EXPECT_EQ(Record(kLastEnable), 0u) << "the failure removes the callback";
  EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0u) << "the stubs still forward";
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(Record(kFinalCalls), 0u) << "no binder to end";
  Set(kInitResult, 0);
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, nullptr), 0u);
  // The failed start did not count as a binder, so this one runs the start again instead of only
  // raising the count.
  EXPECT_EQ(Record(kInitCalls), 2u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
}

TEST_F(SlotApiX, ARefusedCallbackEndsTheSlotLayerAgain) {
  // Here the start succeeds and the registration after it fails, so the start has to be undone:
  // one init call and one final call.
  Set(kRegisterResult, 0xE0603004u);
  EXPECT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 9, NoteEvent), 0xE0603004u);
  EXPECT_EQ(Record(kInitCalls), 1u);
  EXPECT_EQ(Record(kFinalCalls), 1u);
  // The caller's index is passed through; 9 differs from the 4 used elsewhere, so a fixed index
  // would show.
  EXPECT_EQ(Record(kLastIndex), 9u);
  // Bound with no binder: the next binding starts the slot layer again.
  Set(kRegisterResult, 0);
  ASSERT_EQ(XSlotLibInit(KV_MGR_FIXTURE, 4, nullptr), 0u);
  EXPECT_EQ(Record(kInitCalls), 2u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
}

TEST_F(SlotApiX, AFailingEndKeepsTheBindingWithoutItsMonitor) {
  ASSERT_EQ(SlotLibInitA(KV_MGR_FIXTURE, NoteEvent), 0u);
  // SlotLibInitA takes no index and registers the callback at 4.
  EXPECT_EQ(Callback(4), NoteEvent);
  // The monitor thread lists the slots every 200 ms.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return Record(kListCalls) >= 2; }));
  Set(kFinalResult, 0xE0603001u);
  EXPECT_EQ(XSlotLibFinal(), 0xE0603001u);
  // Read after the failed end, so that the single call below must account for the whole
  // difference.
  const u32 listed = Record(kListCalls);
  EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0u) << "still bound";
  EXPECT_EQ(Record(kListCalls), listed + 1) << "only this call: the monitor has ended";
  Set(kFinalResult, 0);
  EXPECT_EQ(SlotLibFinal(), 0u) << "the binding came back with a count of 1";
  // The failed end and the successful one are both counted.
  EXPECT_EQ(Record(kFinalCalls), 2u);
  EXPECT_EQ(Callback(4), nullptr) << "SlotLibFinal removes the tool's callback first";
}

TEST_F(SlotApiX, WidePathsAreConvertedAndAnEmptyOneIsRefused) {
  // An empty wide path has its own code, unlike the empty narrow path, which answers kNotFound.
  EXPECT_EQ(SlotLibInitW(L"", NoteEvent), 0xE0600007u);
  EXPECT_EQ(Record(kInitCalls), 0u);
  const std::string narrow = KV_MGR_FIXTURE;
  // Widens byte by byte, which is right only while the fixture's path is plain ASCII.
  const std::wstring wide(narrow.begin(), narrow.end());
  ASSERT_EQ(SlotLibInitW(wide.c_str(), NoteEvent), 0u);
  EXPECT_EQ(Record(kInitCalls), 1u);
  EXPECT_EQ(Callback(4), NoteEvent);
  EXPECT_EQ(SlotLibFinal(), 0u);
}

}  // namespace
