// The driver's application operations over the scripted token: the creation
// form chosen by the exact default name or the creation mode, the record the
// token receives, names and PINs that do not fit refused before any command,
// openings counted, deletion of an application this process never opened,
// the information record, logout and the list.
#include <cctype>
#include <cstring>
#include <string>

#include "CosAppCreation.h"
#include "CosContextFixture.h"
#include "CosFunList.h"
#include "CosPacked.h"
#include "KvProfile.h"

using namespace costest;

namespace {

// Driver error codes are compared as whole values. A refusal by the token comes back as 0xE061
// followed by its status word, so 6A89 is expected as 0xE0616A89; the 0xE060 codes here are
// returned without such a status.
constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kAlreadyOpen = 0xE0603109u;
constexpr u32 kNotOpen = 0xE0603107u;
// The two names sit on either side of the name limit: 33 characters are refused by creation,
// opening and deletion alike, 32 are accepted.
const std::string kName33(33, 'N');
const std::string kName32(32, 'N');

// EXPECT_EQ is used because the ASSERT macros return without a value, which a function returning a
// reference does not allow.
const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

// Tests queue the token's answers in the order the commands will use them, call the driver, then
// compare the bytes in Sent() with two sets of records: ctx_ for this process and state_ for what
// processes share. The two sets have their own indexes, so an application may sit at 3 in one and
// at 1 in the other.
class AppsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    // The token information at hand, with creation values A to C.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    state_->stInfo.u4AppParamA = 0x12;
    // All ones stands for a value the token did not give: creation must send 0 in its place, while
    // A and C go out unchanged.
    state_->stInfo.u4AppParamB = 0xFFFFFFFFu;
    state_->stInfo.u4AppParamC = 0x3456;
  }
  // A creation the token accepts, then its opening.
  u32 Create(const std::string& name, u32* index, const std::string& so = "87654321",
             const std::string& user = "123456") {
    // The order matters: the first answer accepts the creation, the second answers the opening
    // that follows it and carries the application id 0x0102.
    Queue(Ok());
    Queue(Ok(OpenAnswer(0x0102)));
    return CosAppCreate(kSlot, name.c_str(), reinterpret_cast<const u8*>(so.data()),
                        static_cast<u32>(so.size()), 10, reinterpret_cast<const u8*>(user.data()),
                        static_cast<u32>(user.size()), 6, 0xFF, index);
  }
  u32 Counter10() const { return state_->au4Counter[COS_COUNTER_10]; }
};

TEST_F(AppsTest, CreationSendsTheRecordAndOpensTheApplication) {
  u32 index = 0;
  ASSERT_EQ(Create("Mine", &index), 0u);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].mode, kChannel);
  // The command is decoded into fields, which mean something only once valid has been asserted.
  const SentCreation created = ReadCreation(Sent()[0].command);
  ASSERT_TRUE(created.valid);
  EXPECT_FALSE(created.tagged);
  EXPECT_EQ(created.name, "Mine");
  EXPECT_EQ(created.soPin, "87654321");
  EXPECT_EQ(created.soRetry, 10u);
  EXPECT_EQ(created.userPin, "123456");
  EXPECT_EQ(created.userRetry, 6u);
  EXPECT_EQ(created.rights, 0xFFu);
  EXPECT_EQ(created.a, 0x12u);
  EXPECT_EQ(created.b, 0u);  // the token gave none
  EXPECT_EQ(created.c, 0x3456u);
  // The opening carries the bare name: 00 00 04 is the data length and 4D 69 6E 65 is "Mine"
  // without its terminator.
  EXPECT_EQ(Sent()[1].command, Hex("80 26 00 00 00 00 04 4D 69 6E 65"));
  EXPECT_EQ(ctx_->astApp[index].u4OpenCount, 1u);
  EXPECT_STREQ(ctx_->astApp[index].szName, "Mine");
  // Readers of the token information fetch it again.
  EXPECT_EQ(state_->u4InfoFlags & COS_INFO_FLAG_VALID, 0u);

  // A second creation of a name open in this process sends nothing (with
  // the token information at hand again).
  state_->u4InfoFlags = COS_INFO_FLAG_VALID;
  EXPECT_EQ(CosAppCreate(kSlot, "Mine", reinterpret_cast<const u8*>("87654321"), 8, 10,
                         reinterpret_cast<const u8*>("123456"), 6, 6, 0xFF, &index),
            kAlreadyOpen);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(AppsTest, TheTaggedFormIsForTheExactDefaultNameOrTheCreationMode) {
  const std::string exact = Profile().szDefaultAppName;
  ASSERT_FALSE(exact.empty());
  std::string otherCase = exact;
  // Swapping the case of each letter gives a name that differs from the default in nothing else,
  // as "Abc" would become "aBC". The assertion after the loop catches a default name without
  // letters, which would make this case meaningless.
  for (char& c : otherCase)
    c = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  ASSERT_NE(otherCase, exact);
  struct Case {
    std::string name;
    u32 mode;
    bool tagged;
  };
  const Case cases[] = {{exact, 0, true},    {otherCase, 0, false}, {exact + "X", 0, false},
                        {"Other", 0, false}, {"Other", 1, true},    {otherCase, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " mode " + std::to_string(c.mode));
    // Each case sets its mode, 0 included, so that none inherits the mode of the case before.
    ASSERT_EQ(CosSetParamEx4(kSlot, c.mode), 0u);
    Token().sent.clear();
    // An accepted creation clears this flag, so every pass has to set it again.
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    u32 index = 0;
    ASSERT_EQ(Create(c.name, &index), 0u);
    const SentCreation created = ReadCreation(Sent().at(0).command);
    ASSERT_TRUE(created.valid);
    EXPECT_EQ(created.tagged, c.tagged);
    EXPECT_EQ(created.name, c.name);
    if (c.tagged) {
      EXPECT_EQ(created.first, 0u);
      EXPECT_EQ(created.second, 0x10103u);
    }
    // The last close tells the token.
    Queue(Ok());
    // The close is needed for the next passes: "Other" and the swapped name occur twice, and a
    // name still open here would be refused as already open.
    ASSERT_EQ(CosAppClose(kSlot, index), 0u);
    ASSERT_EQ(Sent().back().command[1], 0x28);
  }
}

TEST_F(AppsTest, NamesAndPinsThatDoNotFitAreRefusedBeforeAnyCommand) {
  u32 index = 0;
  // Sixteen digits and the terminator fill the array, so the length 17 used below is one too many
  // for the driver yet still lies within the buffer.
  const u8 pin[17] = "1234567890123456";
  EXPECT_EQ(CosAppCreate(kSlot, kName33.c_str(), pin, 8, 10, pin, 8, 6, 0xFF, &index),
            kBadArgument);
  EXPECT_EQ(CosAppCreate(kSlot, "", pin, 8, 10, pin, 8, 6, 0xFF, &index), kBadArgument);
  EXPECT_EQ(CosAppCreate(kSlot, nullptr, pin, 8, 10, pin, 8, 6, 0xFF, &index), kBadArgument);
  EXPECT_EQ(CosAppCreate(kSlot, "A", pin, 17, 10, pin, 8, 6, 0xFF, &index), kBadArgument);
  EXPECT_EQ(CosAppCreate(kSlot, "A", pin, 8, 10, pin, 17, 6, 0xFF, &index), kBadArgument);
  EXPECT_EQ(CosAppCreate(kSlot, "A", nullptr, 8, 10, pin, 8, 6, 0xFF, &index), kBadArgument);
  // Creation insists on a place for the index, whereas opening accepts null there.
  EXPECT_EQ(CosAppCreate(kSlot, "A", pin, 8, 10, pin, 8, 6, 0xFF, nullptr), kBadArgument);
  EXPECT_EQ(CosAppOpen(kSlot, kName33.c_str(), &index), kBadArgument);
  EXPECT_EQ(CosAppDelete(kSlot, kName33.c_str()), kBadArgument);
  EXPECT_TRUE(Sent().empty());

  // 32 characters and 16-byte PINs fill their fields exactly.
  Queue(Ok());
  Queue(Ok(OpenAnswer(9)));
  ASSERT_EQ(CosAppCreate(kSlot, kName32.c_str(), pin, 16, 10, pin, 16, 6, 0xFF, &index), 0u);
  const SentCreation created = ReadCreation(Sent().at(0).command);
  EXPECT_EQ(created.name, kName32);
  EXPECT_EQ(created.soPin, "1234567890123456");
}

TEST_F(AppsTest, ARefusedCreationOpensNothing) {
  Queue(Sw(0x6A89));
  // The odd start value shows that a failed creation leaves the caller's index untouched.
  u32 index = 77;
  EXPECT_EQ(CosAppCreate(kSlot, "Taken", reinterpret_cast<const u8*>("87654321"), 8, 10,
                         reinterpret_cast<const u8*>("123456"), 6, 6, 0xFF, &index),
            0xE0616A89u);
  EXPECT_EQ(index, 77u);
  EXPECT_EQ(Sent().size(), 1u);
  for (const BlkCosSharedAppTag& shared : state_->astApp) EXPECT_EQ(shared.szName[0], '\0');
}

TEST_F(AppsTest, OpenedTwiceAndClosedOnceTheTokenSeesNoClose) {
  Queue(Ok(OpenAnswer(0x0102)));
  u32 first = 0, second = 0;
  ASSERT_EQ(CosAppOpen(kSlot, "APP", &first), 0u);
  ASSERT_EQ(CosAppOpen(kSlot, "APP", &second), 0u);
  EXPECT_EQ(first, second);
  // An opening without an index still counts, so three closes are needed: the count goes from 3 to
  // 2 to 1 in silence, and only the step to 0 sends a command.
  EXPECT_EQ(CosAppOpen(kSlot, "APP", nullptr), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  u32 id = 0;
  ASSERT_EQ(CosGetAppId(kSlot, first, &id), 0u);
  EXPECT_EQ(id, 0x0102u);
  ASSERT_EQ(CosAppClose(kSlot, first), 0u);
  ASSERT_EQ(CosAppClose(kSlot, first), 0u);
  EXPECT_EQ(Sent().size(), 1u);
  Queue(Ok());
  ASSERT_EQ(CosAppClose(kSlot, first), 0u);
  // The close names the application by its id, two bytes with the high one first: 0x0102 becomes
  // 01 02.
  EXPECT_EQ(Sent().back().command, Hex("80 28 00 00 00 00 02 01 02"));
  EXPECT_EQ(CosGetAppId(kSlot, first, &id), kNotOpen);
  // An index outside the table has its own error, distinct from that of a valid index with nothing
  // open.
  EXPECT_EQ(CosGetAppId(kSlot, 256, &id), COS_ERR_BAD_INDEX);
}

TEST_F(AppsTest, DeletingAnApplicationNotOpenHereStillDeletesAndRaisesTheCounter) {
  // Another process holds it: only the shared record knows it.
  std::strcpy(state_->astApp[4].szName, "THEIRS");
  state_->astApp[4].u4AppId = 0x0304;
  state_->astApp[4].u4OpenCount = 1;
  std::strcpy(state_->astCnt[2].szName, "KEYS");
  // The container is tied to the application by this id alone, and has to disappear with it.
  state_->astCnt[2].u4AppId = 0x0304;
  const u32 before = Counter10();
  Queue(Ok());
  ASSERT_EQ(CosAppDelete(kSlot, "THEIRS"), 0u);
  EXPECT_EQ(Sent().back().command, Hex("80 24 00 00 00 00 06 54 48 45 49 52 53"));
  EXPECT_EQ(Counter10(), before + 1);
  EXPECT_EQ(state_->astApp[4].szName[0], '\0');
  EXPECT_EQ(state_->astCnt[2].szName[0], '\0');

  // A refusal drops nothing and raises nothing.
  std::strcpy(state_->astApp[4].szName, "THEIRS");
  Queue(Sw(0x6A8B));
  EXPECT_EQ(CosAppDelete(kSlot, "THEIRS"), 0xE0616A8Bu);
  EXPECT_STREQ(state_->astApp[4].szName, "THEIRS");
  EXPECT_EQ(Counter10(), before + 1);
}

TEST_F(AppsTest, DeletingAnApplicationOpenHereDropsItsRecords) {
  // This process holds the application at 3 and the shared state at 1; both records must be
  // emptied, cached PIN included.
  OpenApp(3, "OWN", 0x0506, 1);
  std::memset(ctx_->astApp[3].au1PinCache1, 0xAA, COS_PIN_CACHE_SIZE);
  Queue(Ok());
  ASSERT_EQ(CosAppDelete(kSlot, "OWN"), 0u);
  EXPECT_EQ(ctx_->astApp[3].szName[0], '\0');
  EXPECT_EQ(ctx_->astApp[3].au1PinCache1[0], 0u);
  EXPECT_EQ(state_->astApp[1].szName[0], '\0');
  u32 id = 0;
  EXPECT_EQ(CosGetAppId(kSlot, 3, &id), kNotOpen);
}

TEST_F(AppsTest, InformationCarriesTheNameAndTheOpenAnswersExtraWords) {
  Queue(Ok(Hex("00 00 00 FF 00 00 00 00 01 02 01 07")));
  u32 index = 0;
  ASSERT_EQ(CosAppOpen(kSlot, kName32.c_str(), &index), 0u);
  u8 info[49];
  // The filler proves that all 49 bytes are written, the zero ones too.
  std::memset(info, 0xEE, sizeof info);
  ASSERT_EQ(CosAppGetInfo(kSlot, index, info), 0u);
  Bytes expected(49, 0);
  // The record's own size, as the low byte of a word at 4. The name field takes 33 bytes from 8 to
  // 40, terminator included, so the next word starts unaligned at 41 and the last at 45.
  expected[4] = 49;
  std::memcpy(&expected[8], kName32.data(), 32);
  expected[41] = 1;  // the answer was longer than 10 bytes
  expected[45] = 7;  // its byte 11
  EXPECT_EQ(Bytes(info, info + 49), expected);
  EXPECT_EQ(CosAppGetInfo(kSlot, index, nullptr), kBadArgument);
  EXPECT_EQ(CosAppGetInfo(kSlot, 9, info), kNotOpen);
}

TEST_F(AppsTest, LogoutOfTheUserPinWipesEveryApplicationsCachedUserPins) {
  OpenApp(1, "ONE", 0x0101, 0);
  OpenApp(2, "TWO", 0x0202, 1);
  for (u32 i : {1u, 2u}) {
    std::memset(ctx_->astApp[i].au1PinCache1, 0xAA, COS_PIN_CACHE_SIZE);
    std::memset(ctx_->astApp[i].au1PinCache6, 0xBB, COS_PIN_CACHE_SIZE);
  }
  for (u32 i : {0u, 1u}) {
    std::memset(state_->astApp[i].au1PinCache1, 0xAA, COS_PIN_CACHE_SIZE);
    state_->astApp[i].u4Flags = COS_APP_FLAG_PIN_INFO | COS_APP_FLAG_FP_INFO;
  }
  // PIN type 1 wipes the matching caches of both applications, but only the application named by
  // the index loses its PIN information flag. The caches of type 6 stay as they are.
  ASSERT_EQ(CosAppLogout(kSlot, 1, 1), 0u);
  EXPECT_EQ(V(state_->astApp[0].u4Flags), COS_APP_FLAG_FP_INFO);
  EXPECT_EQ(V(state_->astApp[1].u4Flags), COS_APP_FLAG_PIN_INFO | COS_APP_FLAG_FP_INFO);
  for (u32 i : {1u, 2u}) {
    EXPECT_EQ(Bytes(ctx_->astApp[i].au1PinCache1, ctx_->astApp[i].au1PinCache1 + 72), Bytes(72, 0));
    EXPECT_EQ(ctx_->astApp[i].au1PinCache6[0], 0xBB);
  }
  EXPECT_EQ(state_->astApp[1].au1PinCache1[0], 0u);

  std::strcpy(state_->astFp[0].szAppName, "ONE");
  // Type 6 clears the other flag, wipes the second cache in both applications and drops the
  // fingerprint record kept under this application's name.
  ASSERT_EQ(CosAppLogout(kSlot, 1, 6), 0u);
  EXPECT_EQ(V(state_->astApp[0].u4Flags), 0u);
  EXPECT_EQ(ctx_->astApp[2].au1PinCache6[0], 0u);
  EXPECT_EQ(state_->astFp[0].szAppName[0], '\0');
  EXPECT_EQ(CosAppLogout(kSlot, 1, 2), kBadArgument);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(AppsTest, TheListFollowsTheOutputBufferRule) {
  // Seven bytes: "APP" and "B", each ended by a NUL, and one more NUL to end the list.
  const Bytes list = Concat({Hex("41 50 50 00 42 00 00")});
  Queue(Ok(list));
  u32 length = 0;
  ASSERT_EQ(CosAppEnum(kSlot, nullptr, &length), 0u);
  EXPECT_EQ(length, list.size());
  // The token is asked on every call, the size query included, so each needs its own queued
  // answer.
  Queue(Ok(list));
  u8 small[3];
  length = sizeof small;
  // Three bytes cannot hold the list; the call fails but still reports the 7 bytes needed.
  EXPECT_EQ(CosAppEnum(kSlot, small, &length), KV_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, list.size());
  Queue(Ok(list));
  u8 out[16];
  length = sizeof out;
  ASSERT_EQ(CosAppEnum(kSlot, out, &length), 0u);
  EXPECT_EQ(Bytes(out, out + length), list);
  // No application: a list of one NUL.
  Queue(Sw(0x6A88));
  length = sizeof out;
  ASSERT_EQ(CosAppEnum(kSlot, out, &length), 0u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(CosAppEnum(kSlot, out, nullptr), kBadArgument);
}

}  // namespace
