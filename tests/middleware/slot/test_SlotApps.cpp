// Application operations of the slot layer on the virtual token (device
// type 2): created, listed under the output-buffer rule, opened twice and
// closed once without a close command, described, translated into the
// token's ids and deleted; names of 33 characters and PINs outside the
// profile's ranges refused without a command; reserved names kept out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CosFunList.h"
#include "KvProfile.h"
#include "SlotAppInternal.h"
#include "SlotLayerFixture.h"

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kBadIdArgument = 0xE0600007u;
constexpr u8 kInsCloseApp = 0x28;
constexpr u8 kInsDeleteApp = 0x24;
const std::string kSo = "87654321";
const std::string kUser = "123456";

using slottest::Profile;

// Runs each test against one plugged token and checks that the slot layer lists exactly one slot,
// which must then be the token's. The bench is asked by device_, the slot layer by slot_; the two
// numbers belong to different interfaces and must not be mixed.
class SlotAppsTest : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    SlotLayerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    Start();
    device_ = bench_.Plug(slottest::Token(2));
    ASSERT_NE(device_, 0u);
    const std::vector<u32> slots = List();
    ASSERT_EQ(slots.size(), 1u);
    slot_ = slots[0];
  }
  // Passes both PINs with their lengths, but the name as a NUL-terminated string. The 10 and 6 are
  // the retry counts of the SO PIN and the user PIN.
  u32 Create(const std::string& name, u32* handle, const std::string& so = kSo,
             const std::string& user = kUser) {
    return SlotAppCreate(slot_, name.c_str(), reinterpret_cast<const u8*>(so.data()),
                         static_cast<u32>(so.size()), 10, reinterpret_cast<const u8*>(user.data()),
                         static_cast<u32>(user.size()), 6, 0xFF, handle);
  }
  std::vector<std::string> Names() { return slottest::AppNames(slot_); }
  // Two equal readings around a group of calls show that none of them sent a command to the token,
  // which an error code alone could not prove.
  size_t Logged() { return bench_.CommandLog(device_).size(); }

  uint32_t device_ = 0;
  u32 slot_ = 0;
};

TEST_F(SlotAppsTest, CreatedListedOpenedTwiceClosedOnceDescribedAndDeleted) {
  u32 handle = 0;
  ASSERT_EQ(Create("SECOND", &handle), 0u);
  // An application handle holds the slot in bits 0 to 7 and a non-zero application part in bits 8
  // to 15, with nothing above: slot 1 with application part 3 would be 0x301.
  EXPECT_EQ(handle & 0xFFu, slot_);
  EXPECT_NE(handle >> 8, 0u);
  EXPECT_EQ(handle >> 16, 0u);

  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{Profile().szDefaultAppName, "SECOND"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // The list under the output-buffer rule.
  u32 length = 0;
  ASSERT_EQ(SlotAppEnum(slot_, nullptr, &length), 0u);
  // Each name is followed by a NUL and one more NUL ends the list, hence the 3 for two names. With
  // a default name of five characters that makes 5 + 6 + 3 = 14 bytes.
  const u32 needed = static_cast<u32>(expected[0].size() + expected[1].size() + 3);
  EXPECT_EQ(length, needed);
  u8 small[4];
  // On entry the length is the buffer's capacity, here 4; after the refusal it holds the size
  // needed, so a caller can allocate and ask again.
  length = sizeof small;
  EXPECT_EQ(SlotAppEnum(slot_, small, &length), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(SlotAppEnum(slot_, small, nullptr), kBadArgument);

  // Created is open once; one more opening, one close: still open, no
  // close command.
  u32 opened = 0;
  ASSERT_EQ(SlotAppOpen(slot_, "SECOND", &opened), 0u);
  EXPECT_EQ(opened, handle);
  ASSERT_EQ(SlotAppClose(handle), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 0u);

  u8 info[49] = {};
  ASSERT_EQ(SlotAppGetInfo(handle, info), 0u);
  EXPECT_EQ(info[4], 49u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 8), "SECOND");
  EXPECT_EQ(SlotAppGetInfo(handle, nullptr), kBadArgument);

  u32 id = 0;
  ASSERT_EQ(SlotGetIdViaHandle(handle, 0, 0, &id), 0u);
  EXPECT_EQ(id, slot_);
  ASSERT_EQ(SlotGetIdViaHandle(handle, 1, 1, &id), 0u);
  // The id the token itself answers when the application is opened.
  ASSERT_EQ(SlotLock(slot_), 0u);
  BlkCosOpenAppTag open{};
  // The command goes straight to the token, past the slot layer, so it gives an independent value
  // to compare the translated id with. The slot's lock is held around it.
  ASSERT_EQ(CosApduOpenApp(slot_, "SECOND", 6, &open), 0u);
  EXPECT_EQ(SlotUnlock(slot_), 0u);
  EXPECT_EQ(id, static_cast<u32>(open.u2AppId));
  EXPECT_EQ(SlotGetIdViaHandle(handle, 0, 2, &id), kBadIdArgument);
  EXPECT_EQ(SlotGetIdViaHandle(handle, 2, 0, &id), kBadIdArgument);
  EXPECT_EQ(SlotGetIdViaHandle(handle, 1, 3, &id), kBadIdArgument);
  EXPECT_EQ(SlotGetIdViaHandle(handle, 1, 1, nullptr), kBadIdArgument);

  ASSERT_EQ(SlotAppClose(handle), 0u);
  // The second close ends the last remaining use, so now the close command goes out; a count of 0
  // would mean that the application stays open on the token.
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), 1u);

  // Deleted while not open in this process.
  ASSERT_EQ(SlotAppDelete(slot_, "SECOND"), 0u);
  EXPECT_EQ(bench_.CommandCount(device_, kInsDeleteApp), 1u);
  names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "SECOND"), 0);
  EXPECT_EQ(SlotAppDelete(slot_, "SECOND"), 0xE0616A88u);
  EXPECT_EQ(SlotAppOpen(slot_, "SECOND", &opened), 0xE0616A88u);
}

TEST_F(SlotAppsTest, NamesOfThirtyThreeCharactersAreRefusedEverywhere) {
  const std::string name33(33, 'Q');
  const size_t before = Logged();
  u32 handle = 0;
  EXPECT_EQ(Create(name33, &handle), kBadArgument);
  EXPECT_EQ(SlotAppOpen(slot_, name33.c_str(), &handle), kBadArgument);
  EXPECT_EQ(SlotAppDelete(slot_, name33.c_str()), kBadArgument);
  EXPECT_EQ(Create("", &handle), kBadArgument);
  EXPECT_EQ(SlotAppOpen(slot_, nullptr, &handle), kBadArgument);
  EXPECT_EQ(SlotAppOpen(slot_, "X", nullptr), kBadArgument);
  EXPECT_EQ(Logged(), before);

  // Thirty-two characters are a name.
  const std::string name32(32, 'Q');
  // The limit is inclusive. Finding the full name once in the list also shows that it came back
  // neither cut nor run together with its neighbour.
  ASSERT_EQ(Create(name32, &handle), 0u);
  const std::vector<std::string> names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), name32), 1);
}

TEST_F(SlotAppsTest, PinsOutsideTheProfilesRangesAreRefusedWithoutACommand) {
  const BlkProfileTag& profile = Profile();
  // One character outside each end: a minimum of 4, say, gives 3 characters here. The refusals
  // below that use these strings spoil one PIN and keep the other valid, so the error can be
  // traced to that PIN.
  const std::string shortSo(profile.u4SoPinMinLen - 1, '1');
  const std::string longSo(profile.u4SoPinMaxLen + 1, '1');
  const std::string shortUser(profile.u4UserPinMinLen - 1, '2');
  const std::string longUser(profile.u4UserPinMaxLen + 1, '2');
  const size_t before = Logged();
  u32 handle = 0;
  EXPECT_EQ(Create("P", &handle, shortSo, kUser), kBadArgument);
  EXPECT_EQ(Create("P", &handle, longSo, kUser), kBadArgument);
  EXPECT_EQ(Create("P", &handle, kSo, shortUser), kBadArgument);
  EXPECT_EQ(Create("P", &handle, kSo, longUser), kBadArgument);
  EXPECT_EQ(SlotAppCreate(slot_, "P", nullptr, 8, 10, reinterpret_cast<const u8*>("123456"), 6, 6,
                          0xFF, &handle),
            kBadArgument);
  EXPECT_EQ(Logged(), before);
  // At both ends of the ranges.
  ASSERT_EQ(Create("LOW", &handle, std::string(profile.u4SoPinMinLen, '1'),
                   std::string(profile.u4UserPinMinLen, '2')),
            0u);
  ASSERT_EQ(Create("HIGH", &handle, std::string(profile.u4SoPinMaxLen, '1'),
                   std::string(profile.u4UserPinMaxLen, '2')),
            0u);
}

TEST_F(SlotAppsTest, ReservedNamesAreRefusedAndLeftOutOfTheList) {
  const std::string reserved = std::string(Profile().szReservedAppPrefix) + "x";
  u32 handle = 0;
  EXPECT_EQ(Create(reserved, &handle), kBadArgument);
  // One made on the token directly stays out of the list.
  ASSERT_EQ(SlotLock(slot_), 0u);
  u32 index = 0;
  // The driver's own creation accepts the prefix, so the token really holds this name and the
  // listing below tests the filter, not the refusal above.
  EXPECT_EQ(CosAppCreate(slot_, reserved.c_str(), reinterpret_cast<const u8*>(kSo.data()), 8, 10,
                         reinterpret_cast<const u8*>(kUser.data()), 6, 6, 0xFF, &index),
            0u);
  EXPECT_EQ(SlotUnlock(slot_), 0u);
  const std::vector<std::string> names = Names();
  EXPECT_EQ(names, std::vector<std::string>{Profile().szDefaultAppName});
}

using Bytes = std::vector<u8>;

// Gives the status through rv and the cleaned bytes as the result, empty on an error. A case must
// compare both, since an accepted list without names is empty too. The 64 bytes hold the longest
// expected answer, 32 characters and two NULs.
Bytes Cleaned(const Bytes& list, u32* rv) {
  u8 out[64];
  u32 length = sizeof out;
  *rv = SlotAppListClean(list.data(), static_cast<u32>(list.size()), out, &length);
  return *rv == 0 ? Bytes(out, out + length) : Bytes{};
}

// Copies by the string's size, so embedded NULs survive. The literals below therefore carry
// explicit counts: the first list is 6 bytes, and without the count the string would end after the
// A.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SlotAppListTest, TheTokensListIsCheckedBeforeItIsCopied) {
  const std::string reserved = std::string(Profile().szReservedAppPrefix) + "x";
  const std::string name32(32, 'n');
  struct Case {
    const char* what;
    Bytes list;
    u32 rv;
    Bytes cleaned;
  };
  // An accepted list comes back in one form, a NUL after each name and one to close, whether or
  // not the token sent the closing NUL. With no name left it is zero bytes long. An overlong or
  // unterminated name fails the whole list instead of being skipped.
  const Case cases[] = {
      {"two names and the end", Text(std::string("A\0BC\0\0", 6)), 0,
       Text(std::string("A\0BC\0\0", 6))},
      {"the end of the answer ends the list", Text(std::string("A\0BC\0", 5)), 0,
       Text(std::string("A\0BC\0\0", 6))},
      {"a lone NUL", Bytes{0}, 0, Bytes{}},
      {"nothing", Bytes{}, 0, Bytes{}},
      {"only reserved names", Text(reserved + std::string("\0\0", 2)), 0, Bytes{}},
      {"a reserved name between",
       Text("A" + std::string("\0", 1) + reserved + std::string("\0B\0", 3)), 0,
       Text(std::string("A\0B\0\0", 5))},
      {"32 characters", Text(name32 + std::string("\0", 1)), 0,
       Text(name32 + std::string("\0\0", 2))},
      {"33 characters", Text(name32 + "n" + std::string("\0", 1)), 0xE0602001u, Bytes{}},
      {"a name without its NUL", Text(std::string("A\0BC", 4)), 0xE0602001u, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 rv = 0;
    const Bytes cleaned = Cleaned(c.list, &rv);
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(cleaned, c.cleaned);
  }
}

}  // namespace
