// Device table: filing of tokens in slots, the filter and the device
// classes, attributes and the per-process buffers, reset and state.
#include <cstdio>

#include "KvDevSlotTestUtil.h"
#include "KvIpc.h"

using namespace kvslottest;

namespace {

BlkDevInitParamTag ListsBlock(const std::vector<u32>& allow, const std::vector<u32>& deny) {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = FreshProduct();
  for (size_t i = 0; i < allow.size(); ++i) block.stAllowHid.au4Id[i] = allow[i];
  block.stAllowHid.u4Count = static_cast<u32>(allow.size());
  for (size_t i = 0; i < deny.size(); ++i) block.stRefuseHid.au4Id[i] = deny[i];
  block.stRefuseHid.u4Count = static_cast<u32>(deny.size());
  return block;
}

}  // namespace

TEST(DevSlotFilterId, AllowAndDenyLists) {
  struct Case {
    std::vector<u32> allow, deny;
    u32 identity, kind, result;
  };
  const Case cases[] = {
      {{}, {}, 0x4B56C101u, 1, 0xE0601005u},                         // empty allow list
      {{0x4B56FFFFu}, {}, 0x4B561234u, 1, 0},                        // any product of the vendor
      {{0x4B56FFFFu}, {}, 0x12341234u, 1, 0xE0601005u},              // other vendor
      {{0xFFFFFFFFu}, {}, 0x12345678u, 1, 0},                        // any identity
      {{0xFFFFFFFFu}, {0xFFFF5678u}, 0x99995678u, 1, 0xE0601005u},   // deny by product
      {{0xFFFFFFFFu}, {0xFFFF5678u}, 0x99995679u, 1, 0},
      {{0x4B56C101u}, {}, 0x4B56C101u, 1, 0},
      {{0x4B56C101u}, {}, 0x4B56C101u, 2, 0xE0601005u},              // CCID lists are empty
      {{}, {}, 0x1234ABCDu, 128, 0},
      {{}, {}, 0x1234ABCEu, 128, 0xE0601005u},
      {{}, {}, 0x00000000u, 256, 0},
      {{0xFFFFFFFFu}, {}, 0x4B56C101u, 8, 0xE0601005u},              // unknown kind
  };
  for (const Case& c : cases) {
    const BlkDevInitParamTag block = ListsBlock(c.allow, c.deny);
    ASSERT_EQ(DevSlotInit(&block), 0u);
    EXPECT_EQ(DevSlotFilterId("any", c.identity, c.kind), c.result) << std::hex << c.identity;
    ASSERT_EQ(DevSlotFinal(), 0u);
  }
}

TEST(DevClassifyId, ClassesInTheirOrder) {
  const std::pair<u32, u32> cases[] = {
      {0x1234ABCDu, 4}, {0, 6},           {0x4B56B00Au, 5}, {0x4B56B00Bu, 5}, {0x12340001u, 1},
      {0x4B56C101u, 2}, {0x4B5621FFu, 2}, {0x4B563100u, 2}, {0x4B565101u, 2}, {0x4B566101u, 2},
      {0x4B567101u, 2}, {0x4B56FD00u, 2}, {0x4B56B006u, 2}, {0x4B56B007u, 1}, {0x4B56C201u, 1},
  };
  for (const auto& [identity, deviceClass] : cases)
    EXPECT_EQ(DevClassifyId(identity), deviceClass) << std::hex << identity;
}

TEST(DevClassifyId, ThisBuildsConfiguredIdentityIsClassTwo) {
  const BlkDevInitParamTag block = ProfileBlock(1);
  ASSERT_EQ(block.stAllowHid.u4Count, 1u);
  EXPECT_EQ(block.stAllowHid.au4Id[0], 0x4B56C101u);
  EXPECT_EQ(DevClassifyId(block.stAllowHid.au4Id[0]), 2u);
}

TEST(DevSlotTable, NotStartedAndBadSlots) {
  u32 slots[32], count = 32, state = 0;
  EXPECT_EQ(DevSlotList(0, slots, &count), 0xE0601000u);
  EXPECT_EQ(DevSlotGetState(1, &state), 0xE0601000u);
  const Refresh r = RefreshSlots();
  EXPECT_EQ(r.rv, 0xE0601000u);
  for (const u32 slot : {0u, 33u}) {
    EXPECT_EQ(DevSlotLock(slot, 0), 0xE0601002u);
    EXPECT_EQ(DevSlotSetAttr(slot, 256, nullptr, 1), 0xE0601002u);
  }
}

TEST_F(SlotTest, TokenIsFiledInSlotOneWithItsAttributes) {
  const uint32_t device = bench_.Plug(vt::HidToken(1, {4}));
  ASSERT_NE(device, 0u);
  Start();
  Refresh r = RefreshSlots();
  ASSERT_EQ(r.rv, 0u);
  EXPECT_TRUE(r.removed.empty());
  ASSERT_EQ(r.added, std::vector<u32>{1});

  u32 slots[32], count = 0;
  ASSERT_EQ(DevSlotList(1, slots, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(slots[0], 1u);
  ASSERT_EQ(DevSlotList(0, slots, &count), 0u);
  EXPECT_EQ(count, 32u);

  char path[4096] = {};
  u32 length = sizeof path;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_PATH, path, &length), 0u);
  EXPECT_NE(std::string(path).find("Vid_4B56&Pid_C101"), std::string::npos) << path;
  char small[8];
  length = sizeof small;
  EXPECT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_PATH, small, &length), 0xE0600005u);
  u32 value = 0;
  length = 4;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_CLASS, &value, &length), 0u);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_IDENTITY, &value, &length), 0u);
  EXPECT_EQ(value, 0x4B56C101u);
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &value, &length), 0u);
  EXPECT_EQ(value, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);
  EXPECT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_CLASS, &value, 4), 0xE0601004u);
  const u32 zero = 0, one = 1;
  ASSERT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_ENVELOPE, &zero, 4), 0u);
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &value, &length), 0u);
  EXPECT_EQ(value & KV_DEV_SLOT_ENVELOPE, 0u);
  ASSERT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_ENVELOPE, &one, 4), 0u);
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &value, &length), 0u);
  EXPECT_EQ(value & KV_DEV_SLOT_ENVELOPE, KV_DEV_SLOT_ENVELOPE);
  const u8 shortValue = 1;  // shorter than the u32 the attribute holds
  EXPECT_EQ(DevSlotSetAttr(1, KV_DEV_ATTR_ENVELOPE, &shortValue, 1), 0xE0601004u);

  u32 state = 0;
  ASSERT_EQ(DevSlotGetState(1, &state), 0u);
  EXPECT_EQ(state, 1u);
  ASSERT_EQ(DevSlotGetState(2, &state), 0u);
  EXPECT_EQ(state, 8u);
  ASSERT_EQ(DevSlotGetState(40, &state), 0u);
  EXPECT_EQ(state, 8u);
  EXPECT_EQ(DevSlotGetState(1, nullptr), 0xE0601004u);

  // A second refresh files nothing new.
  r = RefreshSlots();
  EXPECT_TRUE(r.added.empty());
  EXPECT_TRUE(r.removed.empty());
}

TEST_F(SlotTest, ReplugAtTheSamePortKeepsTheSlot) {
  const uint32_t first = bench_.Plug(vt::HidToken(1, {4}));
  const uint32_t second = bench_.Plug(vt::HidToken(1, {5}));
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  Start();
  Refresh r = RefreshSlots();
  ASSERT_EQ(r.added, (std::vector<u32>{1, 2}));
  char before[4096] = {};
  u32 length = sizeof before;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_PATH, before, &length), 0u);

  ASSERT_EQ(bench_.Unplug(first), 0);
  r = RefreshSlots();
  EXPECT_EQ(r.removed, std::vector<u32>{1});
  EXPECT_TRUE(r.added.empty());
  u32 state = 0;
  ASSERT_EQ(DevSlotGetState(1, &state), 0u);
  EXPECT_EQ(state, 8u);

  // Out and in between two refreshes: removed and added in one refresh.
  ASSERT_EQ(bench_.Replug(first), 0);
  r = RefreshSlots();
  EXPECT_EQ(r.added, std::vector<u32>{1});
  ASSERT_EQ(bench_.Unplug(first), 0);
  ASSERT_EQ(bench_.Replug(first), 0);
  r = RefreshSlots();
  EXPECT_EQ(r.removed, std::vector<u32>{1});
  EXPECT_EQ(r.added, std::vector<u32>{1});
  char after[4096] = {};
  length = sizeof after;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_PATH, after, &length), 0u);
  EXPECT_STREQ(before, after);
}

TEST_F(SlotTest, ResetClosesTheHandleAndKeepsTheMutex) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {4})), 0u);
  Start();
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  // The slot mutex of slot 1 carries the index 00.
  char name[64];
  std::snprintf(name, sizeof name, "KvDevMutex_%08X_00", product_);
  KV_HANDLE mutex = nullptr;
  ASSERT_EQ(KvMutexOpen(name, &mutex), 0u);
  ASSERT_EQ(KvMutexDestroy(mutex), 0u);

  ASSERT_EQ(DevSlotReset(1), 0u);
  EXPECT_EQ(DevSlotReset(1), 0xE0601001u);
  EXPECT_EQ(DevSlotReset(2), 0xE0601001u);
  EXPECT_EQ(DevSlotReset(33), 0xE0601002u);
  u32 flags = 0, length = 4;
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_FLAGS, &flags, &length), 0u);
  EXPECT_EQ(flags & (KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED), 0u);
  EXPECT_EQ(DevSlotLock(1, 0), 0u);
  EXPECT_EQ(DevSlotUnlock(1), 0u);
  EXPECT_EQ(DevSlotLock(2, 0), 0xE0601001u);  // never filed: no mutex
  // The next refresh files the token again in its slot.
  EXPECT_EQ(RefreshSlots().added, std::vector<u32>{1});
}

TEST_F(SlotTest, AttributeBuffersAreReusedAndZeroed) {
  Start();
  ASSERT_EQ(DevSlotSetAttr(3, 256, nullptr, 288), 0u);
  u8* first = nullptr;
  u32 length = 0;
  ASSERT_EQ(DevSlotGetAttr(3, 256, &first, &length), 0u);
  ASSERT_EQ(length, 288u);
  EXPECT_EQ(Bytes(first, first + 288), Bytes(288, 0));
  std::memset(first, 0xA5, 288);

  const Bytes data(100, 0x11);
  ASSERT_EQ(DevSlotSetAttr(3, 256, data.data(), 100), 0u);
  u8* second = nullptr;
  ASSERT_EQ(DevSlotGetAttr(3, 256, &second, &length), 0u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(Bytes(second, second + 100), data);
  EXPECT_EQ(Bytes(second + 100, second + 288), Bytes(188, 0));

  // A larger value takes a new buffer of its size.
  const Bytes large(400, 0x22);
  ASSERT_EQ(DevSlotSetAttr(3, 256, large.data(), 400), 0u);
  ASSERT_EQ(DevSlotGetAttr(3, 256, &second, &length), 0u);
  EXPECT_EQ(length, 400u);
  EXPECT_EQ(Bytes(second, second + 400), large);

  ASSERT_EQ(DevSlotSetAttr(3, 256, nullptr, 0), 0u);
  length = 7;
  EXPECT_EQ(DevSlotGetAttr(3, 256, &second, &length), 0xE0601004u);
  EXPECT_EQ(length, 0u);
  length = 7;
  EXPECT_EQ(DevSlotGetAttr(3, 263, &second, &length), 0xE0601004u);
  EXPECT_EQ(length, 0u);
  for (const u32 id : {6u, 8u, 255u, 264u}) {
    length = 4;
    u32 value = 0;
    EXPECT_EQ(DevSlotGetAttr(3, id, &value, &length), 0xE0601004u) << id;
  }
  EXPECT_EQ(DevSlotSetAttr(3, 3, "x", 2), 0xE0601004u);
  // Left set: DevSlotFinal frees it (the leak check of the sanitizer run).
  ASSERT_EQ(DevSlotSetAttr(3, 261, data.data(), 100), 0u);
}

// A record left with its device's half command (the drain mark of an ended
// exchanger, not present: a restored mark) waits for that device. Another
// token filed first takes a record that never had a device, and the marked
// device gets its slot back.
TEST_F(SlotTest, RecordWithHalfCommandWaitsForItsDevice) {
  const uint32_t marked = bench_.Plug(vt::HidToken(1, {4}));
  ASSERT_NE(marked, 0u);
  Start();
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  const uint32_t other = bench_.Plug(vt::HidToken(1, {5}));
  ASSERT_NE(other, 0u);
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{2});
  ASSERT_EQ(bench_.Unplug(marked), 0);
  ASSERT_EQ(bench_.Unplug(other), 0);
  ASSERT_EQ(RefreshSlots().removed, (std::vector<u32>{1, 2}));
  BlkDevSlotTag* const first = DevSlotRecord(0);
  BlkDevSlotTag* const second = DevSlotRecord(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(DevSlotFlagsLoad(&first->flags) & KV_DEV_SLOT_PRESENT, 0u);
  // The other token's record as a new table has it: never filed.
  std::memset(second->path, 0, sizeof second->path);
  second->kind = 0;
  second->identity = 0;
  std::memset(&first->exchanger, 0, sizeof first->exchanger);
  DevSlotFlagsSet(&first->flags, KV_DEV_SLOT_DRAIN);

  ASSERT_EQ(bench_.Replug(other), 0);
  EXPECT_EQ(RefreshSlots().added, std::vector<u32>{2});
  ASSERT_EQ(bench_.Replug(marked), 0);
  EXPECT_EQ(RefreshSlots().added, std::vector<u32>{1});
}

// Other processes of the user can write the shared table: a path that fills
// its field without an end is read no further than the field.
TEST_F(SlotTest, UnendedSharedPathStaysInsideItsField) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {4})), 0u);
  Start();
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  BlkDevSlotTag* record = DevSlotRecord(0);
  ASSERT_NE(record, nullptr);
  std::memset(record->path, 'A', sizeof record->path);
  std::memset(record->description, 'B', sizeof record->description);
  std::vector<char> path(3 * KV_DEV_PATH_SIZE, '\0');
  u32 length = static_cast<u32>(path.size());
  ASSERT_EQ(DevSlotGetAttr(1, KV_DEV_ATTR_PATH, path.data(), &length), 0u);
  EXPECT_EQ(std::strlen(path.data()), KV_DEV_PATH_SIZE - 1);
  EXPECT_EQ(std::string(path.data()).find('B'), std::string::npos);
  // Filing another token compares against the record without running past it.
  EXPECT_EQ(DevSlotAdd("elsewhere", nullptr, 0x4B56C101u, 1), 0u);
}

// A process's stat as the kernel writes it: the fields that tell whether the
// process of a filer or of a drain mark still runs, with a command name that
// may hold anything.
TEST(ProcStatTest, FieldsAfterTheCommandName) {
  // Fields 4 to 8, the flags (9), fields 10 to 21, the start time (22) and
  // what follows.
  const auto stat = [](const std::string& head, const char* state, const char* flags,
                       const char* start) {
    return head + " " + state + " 1 2 3 0 -1 " + flags + " 0 0 0 0 0 0 0 0 20 0 1 0 " + start +
           " 1000 200 18446744073709551615\n";
  };
  struct Case {
    const char* what;
    std::string text;
    u32 parsed;
    BlkDevProcStateTag state;
  };
  const Case cases[] = {
      {"running", stat("812 (kvtool)", "S", "4194560", "12345"), 1, {1, 0, 12345}},
      {"a name with spaces and parentheses", stat("812 (a) Z ()", "R", "4194560", "12345"), 1,
       {1, 0, 12345}},
      {"a name that looks like the fields", stat("812 (x) S 1 2 3 0 -1 4 0)", "S", "0", "77"), 1,
       {1, 0, 77}},
      {"zombie", stat("812 (kvtool)", "Z", "4194316", "12345"), 1, {0, 1, 12345}},
      {"dead", stat("812 (kvtool)", "X", "4194560", "12345"), 1, {0, 0, 12345}},
      {"its end begun", stat("812 (kvtool)", "R", "4194564", "12345"), 1, {1, 1, 12345}},
      // A later process of the same id: only its start time tells it apart.
      {"the same id reused", stat("812 (kvtool)", "S", "4194560", "99999"), 1, {1, 0, 99999}},
      {"a start time past 32 bits", stat("812 (kvtool)", "S", "0", "4294967301"), 1, {1, 0, 5}},
      {"ends before the start time", "812 (kvtool) S 1 2 3 0 -1 4194560 0 0 0", 0, {0, 0, 0}},
      {"no end of the name", "812 (kvtool S 1 2 3 0 -1 4194560", 0, {0, 0, 0}},
      {"nothing", "", 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlkDevProcStateTag state{7, 7, 7};
    // An exact copy on the heap: a read past the text is the sanitizer's.
    std::vector<char> text(c.text.begin(), c.text.end());
    EXPECT_EQ(DevParseProcStat(text.data(), static_cast<u32>(text.size()), &state), c.parsed);
    EXPECT_EQ(state.running, c.state.running);
    EXPECT_EQ(state.exiting, c.state.exiting);
    EXPECT_EQ(state.started, c.state.started);
  }
  // This process's own stat: it runs, its end has not begun.
  FILE* file = std::fopen("/proc/self/stat", "r");
  ASSERT_NE(file, nullptr);
  char own[1024];
  const size_t length = std::fread(own, 1, sizeof own, file);
  std::fclose(file);
  BlkDevProcStateTag state{};
  ASSERT_EQ(DevParseProcStat(own, static_cast<u32>(length), &state), 1u);
  EXPECT_EQ(state.running, 1u);
  EXPECT_EQ(state.exiting, 0u);
  EXPECT_NE(state.started, 0u);
}
