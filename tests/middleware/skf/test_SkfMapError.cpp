// The exit mapping of the SKF bodies: the table in its order, the build's
// map-error hook before it, the slot lock released on the way, and the PIN
// functions' retry rule.
#include <gtest/gtest.h>

#include "SkfInternal.h"

namespace {

// One input and the code it must map to; the input stands first so that a failing row can be named
// by it.
struct Row {
  u32 result;
  u32 sar;
};

TEST(SkfMapError, TableRowsInTheirOrder) {
  // The PIN results split on their last hex digit: 0xE06163C0 has no tries left and gives
  // 0x0A000025, while 0xE06163C1 to 0xE06163CF give 0x0A000024. 0xE06163D0 lies one past that
  // range and gets the general 0x0A000001.
  const Row rows[] = {
      {0, 0},
      {0x0A000023, 0x0A000023},  // a SAR code passes
      {0x0AFFFFFF, 0x0AFFFFFF},
      {0x0A000000, 0x0A000000},
      {0xE06163C0, 0x0A000025},
      {0xE0616983, 0x0A000025},
      {0xE06163C1, 0x0A000024},
      {0xE06163C3, 0x0A000024},
      {0xE06163CF, 0x0A000024},
      {0xE06163D0, 0x0A000001},
      {0xE0616982, 0x0A00002D},  // SAR_USER_NOT_LOGGED_IN
      {0xE0603001, 0x0A000003},
      {0xE0603005, 0x0A000005},
      {0xE0603004, 0x0A000006},
      {0xE0601000, 0x0A00000C},
      {0xE0603002, 0x0A00000E},
      {0xE0603008, 0x0A00000F},
      {0xE0600004, 0x0A000010},
      {0xE0600003, 0x0A000011},
      {0xE0600005, 0x0A000020},
      {0xE0603007, 0x0A000001},  // cancelled by the user
      {0xE0603000, 0x0A000001},
      {0xE0600007, 0x0A000001},
      {0x0B000000, 0x0A000001},
      {0xE060300D, 0x0A000001},  // claimed only by the hook
  };
  for (const Row& row : rows) {
    // SkfErrorMap is the bare table, so 0xE060300D comes out here as 0x0A000001, although
    // SkfMapError turns it into 0x0A00002D.
    EXPECT_EQ(SkfErrorMap(row.result), row.sar) << std::hex << row.result;
  }
}

TEST(SkfMapError, HookClaimsTheUncachedPinFirst) {
  SkfLockToken token = 0;
  EXPECT_EQ(SkfMapError("KvSKF_Test", 0xE060300D, &token), 0x0A00002Du);
  EXPECT_EQ(SkfMapError("KvSKF_Test", 0xE0616982, &token), 0x0A00002Du);
  // A result the hook does not claim still reaches the table.
  EXPECT_EQ(SkfMapError("KvSKF_Test", 0xE0603007, &token), 0x0A000001u);
}

TEST(SkfMapError, BodyThatLockedNothingStillMaps) {
  SkfLockToken token = 0;
  EXPECT_EQ(SkfMapError("KvSKF_Test", 0xE0603004, &token), 0x0A000006u);
  EXPECT_EQ(token, 0u);
  // Success with a null token pointer is accepted too.
  EXPECT_EQ(SkfMapError("KvSKF_Test", 0, nullptr), 0u);
}

TEST(SkfMapError, PinRetryRule) {
  struct PinRow {
    u32 result;
    u32 sar;
    u32 retry;  // 99: left as the body left it
  };
  // The count is the low digit of a 63Cx result: 0xE06163C5 yields 5 and 0xE06163CF yields 15.
  // Unlike SkfMapError, results outside the PIN rows come back unmapped, so a later mapping still
  // sees the original code.
  const PinRow rows[] = {
      {0xE06163C0, 0x0A000025, 0},  {0xE0616983, 0x0A000025, 0}, {0xE06163C1, 0x0A000024, 1},
      {0xE06163C5, 0x0A000024, 5},  {0xE06163CF, 0x0A000024, 15}, {0xE06163D0, 0xE06163D0, 99},
      {0xE0616982, 0xE0616982, 99}, {0, 0, 99},
  };
  for (const PinRow& row : rows) {
    // Set afresh for each row, so a count written as 0 can be told from one left alone.
    u32 retry = 99;
    EXPECT_EQ(SkfPinRetryResult(row.result, &retry), row.sar) << std::hex << row.result;
    EXPECT_EQ(retry, row.retry) << std::hex << row.result;
  }
  // The retry pointer is optional; the result is mapped without it.
  EXPECT_EQ(SkfPinRetryResult(0xE06163C2, nullptr), 0x0A000024u);
}

TEST(SkfHandleArg, WideInputIsNoHandleAndOutputIsZeroExtended) {
  SkfHandle handle = 7;
  if (sizeof(void*) > 4) {
    // The low half alone would pass as a handle, so a conversion that merely truncated would miss
    // the extra bit 32.
    const uintptr_t wide = static_cast<uintptr_t>(1) << 32 | 0x01000005u;
    EXPECT_EQ(SkfHandleFromArg(reinterpret_cast<SkfHandleArg>(wide), &handle), 0x0A000005u);
    // A refused argument leaves the output as it was.
    EXPECT_EQ(handle, 7u);
    // Only the upper bits are set here; truncation would turn this into 0.
    const uintptr_t top = ~static_cast<uintptr_t>(0) & ~static_cast<uintptr_t>(0xFFFFFFFFu);
    EXPECT_EQ(SkfHandleFromArg(reinterpret_cast<SkfHandleArg>(top), &handle), 0x0A000005u);
  }
  EXPECT_EQ(SkfHandleFromArg(reinterpret_cast<SkfHandleArg>(uintptr_t{0xFFFFFFFFu}), &handle), 0u);
  EXPECT_EQ(handle, 0xFFFFFFFFu);
  // With bit 31 set, sign extension would show up as ones in the upper half of a 64-bit pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(SkfHandleToArg(0x80ABCDEFu)), uintptr_t{0x80ABCDEFu});
}

TEST(SkfDeviceNames, BothCasesAndTheirChecks) {
  // Seven prefix letters, eight hex digits and the terminator fill the 16 bytes exactly.
  char name[16];
  SkfDeviceName(10, 0, name);
  EXPECT_STREQ(name, "VERARAD0000000A");
  SkfDeviceName(26, 1, name);
  EXPECT_STREQ(name, "VERARAD0000001a");
  u32 slot = 0;
  EXPECT_EQ(SkfParseDeviceName("VERARAD0000000a", 1, &slot), 0u);
  EXPECT_EQ(slot, 10u);
  EXPECT_EQ(SkfParseDeviceName("VERARAD0000000A", 1, &slot), 0u);
  EXPECT_EQ(slot, 10u);
  // One character too many, one too few, and a wrong prefix are each refused.
  EXPECT_EQ(SkfParseDeviceName("VERARAD0000000A1", 0, &slot), 0x0A000006u);
  EXPECT_EQ(SkfParseDeviceName("VERARAD0000000", 1, &slot), 0x0A000006u);
  EXPECT_EQ(SkfParseDeviceName("XERARAD0000000A", 0, &slot), 0x0A000006u);
  // A character that is no hexadecimal digit counts as 0 when connecting,
  // and is refused when asking the state.
  EXPECT_EQ(SkfParseDeviceName("VERARAD00000z0A", 0, &slot), 0u);
  // The z sits in the 256s place and adds nothing, which leaves 0x0A.
  EXPECT_EQ(slot, 10u);
  EXPECT_EQ(SkfParseDeviceName("VERARAD00000z0A", 1, &slot), 0x0A000006u);
}

}  // namespace
