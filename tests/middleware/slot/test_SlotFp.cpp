// The slot layer's fingerprint operations on the virtual token, with the
// card-OS driver's fingerprint operations answered by scripted handlers
// below the slot layer, which record exactly what the slot layer hands the
// driver (ipc_SlotFpDialog runs the real driver on the token's sensor): the
// arguments refused before anything else, the registered-index checks that
// decide whether the driver is called at all, and the output rules of the
// lists and aliases.
#include <cstring>
#include <string>
#include <vector>

#include "SlotLayerFixture.h"
#include "SlotServices.h"

namespace {

using slottest::SlotLayerTest;

// Records what the slot layer passes down as one line of text per driver call, and compares those
// lines with expected ones built by the same helpers. SetUp installs the handlers in the driver's
// table, resets the shared globals, starts the layer, plugs one token and composes the handle the
// tests use. A test calls a SlotFp function, checks the result, then takes the log through Calls,
// which empties it, so a comparison covers just the calls since the last taking. g_registered and
// g_enumResult steer the list handler.
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kAlreadyRegistered = 0xE0603109u;
constexpr u32 kShortRecord = 0xE060300Cu;
constexpr u32 kBufferTooSmall = 0xE0600005u;

// The handlers are installed as bare function addresses with no context argument, so their log and
// script live in globals.
std::vector<std::string> g_calls;
std::vector<u8> g_registered;
u32 g_enumResult = 0;

// Joins the values in decimal, with no comma before the first: {1, 2, 6, 16} gives 1,2,6,16, and
// 0x12345678 shows as 305419896.
std::string Args(std::initializer_list<u32> values) {
  std::string out;
  for (const u32 v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The count is logged before it is overwritten, so the line shows the capacity the slot layer
// offered. A scripted failure is logged as well.
u32 ScriptedEnum(u32 slot, u32 app, u32 type, u8* ids, u32* count) {
  g_calls.push_back("enum " + Args({slot, app, type, *count}));
  if (g_enumResult != 0) return g_enumResult;
  if (*count < g_registered.size()) return 0xE060300Cu;
  std::memcpy(ids, g_registered.data(), g_registered.size());
  *count = static_cast<u32>(g_registered.size());
  return 0;
}

// The alias is appended to a std::string and so must not be null here.
u32 ScriptedRegister(u32 slot, u32 app, u32 type, u32 index, u32 option, const char* alias) {
  g_calls.push_back("register " + Args({slot, app, type, index, option}) + " " + alias);
  return 0;
}

u32 ScriptedUnregister(u32 slot, u32 app, u32 type, u32 index) {
  g_calls.push_back("unregister " + Args({slot, app, type, index}));
  return 0;
}

u32 ScriptedEnumAlias(u32 slot, u32 app, u32 type, void* record) {
  g_calls.push_back("aliases " + Args({slot, app, type}));
  u8* out = static_cast<u8*>(record);
  // This also overwrites the size field at offset 4, so a size of 233 read back afterwards cannot
  // come from this handler.
  std::memset(out, 0xAB, 233);
  return 0;
}

u32 ScriptedGetAlias(u32 slot, u32 app, u32 type, u32 index, char* out, u32* length) {
  g_calls.push_back("alias " + Args({slot, app, type, index, *length}));
  const char alias[] = "sixteen-letters!";
  if (*length < 16) return 0xE0600005u;
  // Copies the 16 letters without the terminator, so the one the caller finds must be added above
  // the driver.
  std::memcpy(out, alias, 16);
  *length = 16;
  return 0;
}

class SlotFpTest : public SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpEnum>(&ScriptedEnum);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpRegister>(&ScriptedRegister);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpUnregister>(&ScriptedUnregister);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpEnumAlias>(&ScriptedEnumAlias);
    kvtest::SetCosEntry<COS_FUN_INDEX_CosFpGetAlias>(&ScriptedGetAlias);
    g_calls.clear();
    // The tests rely on 1 and 4 being taken and on 0, 2 and 9 being free.
    g_registered = {1, 4};
    g_enumResult = 0;
    Start();
    device_ = bench_.Plug(slottest::Token(2));
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
    // The shift binds before the or: slot 1 gives 0x0201, which the driver sees split into slot 1
    // and application 2.
    handle_ = slot_ | 2u << 8;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
  }
  // The 16 is the capacity the slot layer offers on its own account, whatever buffer its caller
  // passed, even none.
  std::string Enum(u32 type) { return "enum " + Args({slot_, 2, type, 16}); }

  u32 device_ = 0;
  u32 slot_ = 0;
  u32 handle_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(SlotFpTest, RegisterChecksTypeIndexAliasAndTheRegisteredList) {
  const struct {
    const char* name;
    u32 type;
    u8 index;
    const char* alias;
    u32 rv;
    bool reachesDriver;
  } cases[] = {
      {"type 5", 5, 0, "A", kBadArgument, false},
      {"no alias", 6, 0, nullptr, kBadArgument, false},
      {"index 10", 6, 10, "A", kBadArgument, false},
      {"alias of 17", 6, 0, "0123456789ABCDEFG", kBadArgument, false},
      {"registered index", 7, 4, "A", kAlreadyRegistered, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SlotFpRegister(handle_, c.type, c.index, 9, c.alias), c.rv);
    // A refused argument must leave the log empty, while a taken index costs one list query and no
    // register command.
    EXPECT_EQ(Calls(), c.reachesDriver ? Lines{Enum(c.type)} : Lines{});
  }
  // An alias of 16 letters on a free index reaches the driver whole.
  ASSERT_EQ(SlotFpRegister(handle_, 6, 9, 0x12345678u, "0123456789ABCDEF"), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(6), "register " + Args({slot_, 2, 6, 9, 0x12345678u}) +
                                          " 0123456789ABCDEF"}));
  // The list's error is the answer.
  g_enumResult = 0xE0616A88u;
  EXPECT_EQ(SlotFpRegister(handle_, 6, 0, 0, "A"), 0xE0616A88u);
  EXPECT_EQ(Calls(), (Lines{Enum(6)}));
}

TEST_F(SlotFpTest, UnregisterSendsOnlyForRegisteredFingersOrAll) {
  // Index 10 is out of range, yet 255 below is accepted because it stands for all fingers.
  EXPECT_EQ(SlotFpUnregister(handle_, 6, 10), kBadArgument);
  EXPECT_EQ(SlotFpUnregister(handle_, 8, 1), kBadArgument);
  EXPECT_EQ(Calls(), Lines{});
  // Not registered: nothing to remove, no command.
  EXPECT_EQ(SlotFpUnregister(handle_, 6, 2), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(6)}));
  EXPECT_EQ(SlotFpUnregister(handle_, 6, 4), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(6), "unregister " + Args({slot_, 2, 6, 4})}));
  EXPECT_EQ(SlotFpUnregister(handle_, 7, 255), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(7), "unregister " + Args({slot_, 2, 7, 255})}));
  // Nothing registered at all: 255 sends nothing either.
  g_registered.clear();
  EXPECT_EQ(SlotFpUnregister(handle_, 7, 255), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(7)}));
}

TEST_F(SlotFpTest, ListFollowsTheOutputRuleForBytes) {
  u32 count = 0;
  EXPECT_EQ(SlotFpEnum(handle_, 6, nullptr, nullptr), kBadArgument);
  ASSERT_EQ(SlotFpEnum(handle_, 6, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  u8 ids[2] = {};
  // One byte is too few for two fingers: the call fails but sets count to 2, which the next call
  // uses as its capacity.
  count = 1;
  EXPECT_EQ(SlotFpEnum(handle_, 6, ids, &count), kBufferTooSmall);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(SlotFpEnum(handle_, 6, ids, &count), 0u);
  EXPECT_EQ(std::vector<u8>(ids, ids + 2), (std::vector<u8>{1, 4}));
  // The type goes to the driver unchecked.
  (void)Calls();
  EXPECT_EQ(SlotFpEnum(handle_, 9, nullptr, &count), 0u);
  EXPECT_EQ(Calls(), (Lines{Enum(9)}));
}

TEST_F(SlotFpTest, AliasRecordAndAliasText) {
  // Seven bytes longer than the 233 the handler fills, so a write past the record shows in the
  // zeros behind it.
  u8 record[240];
  std::memset(record, 0, sizeof record);
  u32 size = 232;
  std::memcpy(record + 4, &size, 4);
  EXPECT_EQ(SlotFpEnumAlias(handle_, 6, reinterpret_cast<BlkFpEnumInfoTag*>(record)), kShortRecord);
  // The size is still 232, so getting the argument error shows that the type is judged before the
  // size.
  EXPECT_EQ(SlotFpEnumAlias(handle_, 5, reinterpret_cast<BlkFpEnumInfoTag*>(record)), kBadArgument);
  EXPECT_EQ(Calls(), Lines{});
  size = 240;
  std::memcpy(record + 4, &size, 4);
  ASSERT_EQ(SlotFpEnumAlias(handle_, 7, reinterpret_cast<BlkFpEnumInfoTag*>(record)), 0u);
  std::memcpy(&size, record + 4, 4);
  EXPECT_EQ(size, 233u);
  EXPECT_EQ(record[0], 0xAB);
  EXPECT_EQ(record[232], 0xAB);
  EXPECT_EQ(record[233], 0u);  // nothing past the record
  EXPECT_EQ(Calls(), (Lines{"aliases " + Args({slot_, 2, 7})}));

  u32 length = 0;
  EXPECT_EQ(SlotFpGetAlias(handle_, 6, 1, nullptr, nullptr), kBadArgument);
  // The length query answers 17, the longest alias plus its terminator, without asking the driver.
  ASSERT_EQ(SlotFpGetAlias(handle_, 6, 1, nullptr, &length), 0u);
  EXPECT_EQ(length, 17u);
  EXPECT_EQ(Calls(), Lines{});
  char text[17];
  length = 16;
  EXPECT_EQ(SlotFpGetAlias(handle_, 6, 1, text, &length), kBufferTooSmall);
  EXPECT_EQ(length, 17u);
  ASSERT_EQ(SlotFpGetAlias(handle_, 7, 4, text, &length), 0u);
  EXPECT_EQ(length, 17u);
  EXPECT_STREQ(text, "sixteen-letters!");
  // The driver is offered 16, without the terminator's place. Only the last line is compared,
  // since the log may also hold a call from the refused attempt above.
  EXPECT_EQ(Calls().back(), "alias " + Args({slot_, 2, 7, 4, 16}));
}

}  // namespace
